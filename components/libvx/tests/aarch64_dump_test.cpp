// AArch64 crash dumps made from a real crash: a cross-compiled program
// crashed under qemu-user, its core rewritten as a Linux ARM64 minidump and
// opened through the core target. The registers, the mapped files and the
// walk through the program's call-frame information agree with
// gdb-multiarch on qemu's core. A native crash rewritten the same way from
// the kernel's core joins them where a dump's own shape is under test.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "aarch64_dump.h"
#include "core_fixtures.h"
#include "vx/frame.h"
#include "vx/pmap.h"

using namespace vxi::test;
namespace fs = std::filesystem;

namespace {

const char *const kChain = R"(
#include <stdio.h>
__attribute__((noinline)) void leaf(volatile int *p) { *p = 1; }
__attribute__((noinline)) void mid(volatile int *p) { leaf(p); puts("not reached"); }
__attribute__((noinline)) void top(volatile int *p) { mid(p); puts("not reached"); }
int main(void) { top(0); return 0; }
)";

TEST(Aarch64Dump, RegistersMapsAndCfiWalkAgreeWithGdbMultiarch)
{
	if (!have_tool("gdb-multiarch"))
		GTEST_SKIP() << "gdb-multiarch is not installed";
	TempDir dir;
	VX_AARCH64_DUMP(d, dir, "chain", kChain, "-O0 -no-pie");
	CoreProcess cp(d.dump, d.program);
	ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
	ASSERT_EQ(cp.process.arch->arch_type, VX_ARCH_T_AARCH64);
	ASSERT_EQ(cp.process.n_threads, 1u);
	vx_thread *t = cp.process.threads;

	// Every general register, sp and pc.
	std::string out = gdb_multiarch(d, "-ex 'info registers'");
	std::map<std::string, uint64_t> gdb;
	std::smatch m;
	for (auto it = out.cbegin(); std::regex_search(it, out.cend(), m, std::regex(R"((\w+)\s+(0x[0-9a-f]+))"));
	     it = m.suffix().first)
		gdb[m[1]] = std::stoull(m[2], nullptr, 16);
	const vx_register_set &regs = t->cursor.registers;
	for (int i = 0; i <= 30; i++)
		EXPECT_EQ(regs.md.gp[i], gdb["x" + std::to_string(i)]) << "x" << i;
	EXPECT_EQ(regs.sp, gdb["sp"]);
	EXPECT_EQ(regs.ip, gdb["pc"]);

	// The C library is mapped from the sysroot's file where gdb has it.
	out = gdb_multiarch(d, "-ex 'info sharedlibrary'");
	ASSERT_TRUE(std::regex_search(out, m, std::regex(R"((0x[0-9a-f]+) +0x[0-9a-f]+ [^\n]* (/\S*libc\.so\.6))")))
	    << out;
	vx_pmap_entry *libc = vx_pmap_find(vx_pmap_get(&cp.process, VX_PMAP_EXECUTABLE), std::stoull(m[1], nullptr, 16));
	ASSERT_NE(libc, nullptr);
	EXPECT_EQ(fs::canonical(vx_pmap_pe_path(libc)), fs::canonical(m[2].str()));

	// leaf, mid, top, main: the program's known chain, as gdb has it.
	std::vector<uint64_t> want = gdb_multiarch_backtrace(d);
	ASSERT_GE(want.size(), 4u) << gdb_multiarch(d, "-ex bt");
	std::vector<uint64_t> ours = unwound_pcs(t);
	ASSERT_GE(ours.size(), 4u);
	for (size_t i = 0; i < 4; i++)
		EXPECT_EQ(ours[i], want[i]) << "frame " << i;

	// qemu's AArch64 ELF core itself is not read (the README says so):
	// the core target takes the x86-64 register notes only.
	CoreProcess elf_core(d.core, d.program);
	EXPECT_FALSE(elf_core.attached);
	EXPECT_STREQ(elf_core.error.message, "failed to load target");
}

// Three threads: two blocked in the C library under worker, one crashing
// three calls deep. worker and main come after the crashing code.
const char *const kThreads = R"(
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
static sem_t ready, never;
__attribute__((noinline)) void store_null(volatile int *p) { *p = 1; }
__attribute__((noinline)) void level2(volatile int *p) { store_null(p); puts("not reached"); }
__attribute__((noinline)) void level1(volatile int *p) { level2(p); puts("not reached"); }
__attribute__((noinline)) void blocked(void) { sem_post(&ready); sem_wait(&never); puts("not reached"); }
__attribute__((noinline)) void *worker(void *arg) { blocked(); return arg; }
int main(void)
{
	pthread_t t[2];
	sem_init(&ready, 0, 0);
	sem_init(&never, 0, 0);
	for (int i = 0; i < 2; i++) {
		pthread_create(&t[i], NULL, worker, NULL);
		sem_wait(&ready);
	}
	level1(0);
	return 0;
}
)";

// The names a walk of the thread gives its frames that are functions of
// the program, innermost first.
std::vector<std::string> program_frames(vx_thread *thread, const std::set<std::string> &program)
{
	std::vector<std::string> out;
	std::vector<uint64_t> pcs = unwound_pcs(thread);
	for (size_t i = 0; i < pcs.size(); i++) {
		// A return address may follow the call that ends its function.
		const char *name = vx_symbol_name_address(&thread->cursor, i == 0 ? pcs[i] : pcs[i] - 1);
		if (name != nullptr && program.count(name))
			out.push_back(name);
	}
	return out;
}

// An in-process crash handler writes the 256 bytes of code around the
// crashing pc: a range inside the program's text mapping, which the dump's
// map cuts into three pieces under one mapped-file entry. The window and
// the code after it (worker, main) still belong to the program's file:
// every thread walks its known chain, as in the same dump without the
// window, and on x86-64 as gdb walks the kernel's core. (gdb-multiarch
// cannot place a position-independent program on qemu's core.)
TEST(Aarch64Dump, CodeAroundTheCrashingPcKeepsEveryThreadsFrames)
{
	const std::set<std::string> program = {"store_null", "level2", "level1", "blocked", "worker", "main"};
	const std::vector<std::string> crashed = {"store_null", "level2", "level1", "main"};
	const std::vector<std::string> waiting = {"blocked", "worker"};
	const struct {
		bool x86_64;
		const char *flags;
	} cases[] = {{false, "-O0 -pthread"}, {false, "-O2 -pthread"}, {true, "-O0 -pthread"}, {true, "-O2 -pthread"}};
	std::string skipped;
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.x86_64 ? "x86-64 " : "aarch64 ") + c.flags);
		TempDir dir;
		Aarch64Dump d = c.x86_64 ? make_x86_64_dump(dir, "threads", kThreads, c.flags, "--code-window 256")
		                         : make_aarch64_dump(dir, "threads", kThreads, c.flags, "--code-window 256");
		if (d.skip) {
			skipped += d.why + "; ";
			continue;
		}
		ASSERT_TRUE(d.ok()) << d.why;
		Aarch64Dump control = rewrite_aarch64_dump(d, dir, "control", "--code-window 0");
		ASSERT_TRUE(control.ok()) << control.why;
		// gdb's frames in the program (its C library frames include inlined ones).
		GdbView view;
		if (c.x86_64 && have_tool("gdb"))
			view = gdb_view(d.program, d.core);
		auto in_program = [&](const std::vector<uint64_t> &pcs) {
			std::vector<uint64_t> out;
			for (uint64_t pc : pcs)
				for (const GdbMapping &m : view.mappings)
					if (fs::path(m.path).filename() == d.program.filename() && m.start <= pc && pc < m.end)
						out.push_back(pc);
			return out;
		};
		std::map<pid_t, std::vector<uint64_t>> gdb_pcs;
		for (const GdbThread &t : view.threads)
			gdb_pcs[t.tid] = in_program(t.backtrace);
		EXPECT_EQ(gdb_pcs.size(), c.x86_64 && have_tool("gdb") ? 3u : 0u);
		for (const Aarch64Dump *dump : {&d, &control}) {
			SCOPED_TRACE(dump->dump.filename());
			CoreProcess cp(dump->dump, dump->program);
			ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
			ASSERT_EQ(cp.process.n_threads, 3u);
			for (vx_thread *t = cp.process.threads; t != nullptr; t = t->linkage) {
				SCOPED_TRACE("thread " + std::to_string(t->tid));
				bool faulting = t == vx_process_fault_get(&cp.process);
				EXPECT_EQ(program_frames(t, program), faulting ? crashed : waiting);
				std::vector<uint64_t> pcs = unwound_pcs(t);
				EXPECT_LT(pcs.size(), 64u);
				// gdb stops at main; the walk goes on to _start.
				std::vector<uint64_t> ours = in_program(pcs), &want = gdb_pcs[t->tid];
				if (!view.threads.empty()) {
					ours.resize(std::min(ours.size(), want.size()));
					EXPECT_EQ(ours, want);
				}
			}
		}
	}
	if (!skipped.empty())
		GTEST_SKIP() << skipped;
}

// The program crashes on the first instruction of first_insn (at -O2 a
// store of zero through its argument).
const char *const kFirstInsn = R"(
__attribute__((noinline)) void first_insn(int *p) { *p = 0; }
int *volatile where; /* null, unknown to the compiler */
int main(void) { first_insn(where); return 0; }
)";

// nm's names of the functions of a file (aliases too), by address.
std::map<uint64_t, std::set<std::string>> nm_functions(const fs::path &file)
{
	std::map<uint64_t, std::set<std::string>> out;
	std::istringstream in(run("aarch64-linux-gnu-nm " + quote(file.string())).out);
	std::string line;
	static const std::regex row(R"(^([0-9a-f]+) [TtWwi] (\S+)$)");
	std::smatch m;
	while (std::getline(in, line))
		if (std::regex_match(line, m, row))
			out[std::stoull(m[1], nullptr, 16)].insert(m[2]);
	return out;
}

// AArch64 files carry mapping symbols ($x, $d) at the starts of code and
// data; a pc at a function's first instruction is named after the function,
// and so is every function start of a static program, as nm names them.
TEST(Aarch64Dump, FunctionStartsAreNamedAfterTheirFunctions)
{
	TempDir dir;
	VX_AARCH64_DUMP(d, dir, "first", kFirstInsn, "-O2 -static");
	CoreProcess cp(d.dump, d.program);
	ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
	vx_unwind_cursor *cursor = &cp.process.threads->cursor;
	auto functions = nm_functions(d.program);
	ASSERT_GT(functions.size(), 100u);
	ASSERT_TRUE(functions[cursor->registers.ip].count("first_insn")) << std::hex << cursor->registers.ip;
	const char *frame0 = vx_symbol_name_address(cursor, cursor->registers.ip);
	ASSERT_NE(frame0, nullptr);
	EXPECT_STREQ(frame0, "first_insn");
	size_t wrong = 0;
	std::ostringstream first_wrong;
	for (const auto &[address, names] : functions) {
		const char *name = vx_symbol_name_address(cursor, address);
		if (name != nullptr && names.count(name))
			continue;
		if (wrong++ < 5)
			first_wrong << std::hex << address << ": " << (name ? name : "(none)") << ", nm: " << *names.begin() << "\n";
	}
	EXPECT_EQ(wrong, 0u) << "of " << functions.size() << " function starts:\n" << first_wrong.str();
}

// The program fills memory of its own at 0x800000 with a known pattern,
// then crashes. Linked at 0x400000, its text would land in that memory if
// its base were taken for its load bias.
const char *const kMarker = R"(
#include <sys/mman.h>
#define MARKER ((char *)0x800000)
#define MARKER_SIZE 0x20000
int main(void)
{
	char *m = mmap(MARKER, MARKER_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
	    -1, 0);
	if (m != MARKER)
		return 2;
	for (int i = 0; i < MARKER_SIZE; i++)
		m[i] = (char)(i * 7 + 1);
	*(volatile int *)0 = 1;
	return 0;
}
)";

// A dump's module list says where each object's lowest page starts, which
// is the load bias only for an object linked at 0. A program linked at a
// fixed address keeps its text where it ran: the memory it mapped itself
// reads as it wrote it and belongs to no file. Without an auxiliary vector
// the program is placed by its module's base: its lowest page still reads
// as its ELF header, its text still lies above it.
TEST(Aarch64Dump, AProgramsModuleBaseIsWhereItsLowestPageStarts)
{
	constexpr uint64_t kMarkerAt = 0x800000, kMarkerSize = 0x20000;
	const struct {
		bool x86_64;
		const char *flags;
	} cases[] = {{false, "-O0 -no-pie"}, {false, "-O0 -pie -fPIE"}, {true, "-O0 -no-pie"}, {true, "-O0 -pie -fPIE"}};
	std::string skipped;
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.x86_64 ? "x86-64 " : "aarch64 ") + c.flags);
		TempDir dir;
		Aarch64Dump d = c.x86_64 ? make_x86_64_dump(dir, "marker", kMarker, c.flags)
		                         : make_aarch64_dump(dir, "marker", kMarker, c.flags);
		if (d.skip) {
			skipped += d.why + "; ";
			continue;
		}
		ASSERT_TRUE(d.ok()) << d.why;
		Aarch64Dump no_auxv = rewrite_aarch64_dump(d, dir, "no_auxv", "--no-auxv");
		ASSERT_TRUE(no_auxv.ok()) << no_auxv.why;
		for (const Aarch64Dump *dump : {&d, &no_auxv}) {
			SCOPED_TRACE(dump->dump.filename());
			CoreProcess cp(dump->dump, dump->program);
			ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
			std::vector<uint8_t> marker(kMarkerSize);
			vx_error error{};
			EXPECT_EQ(vx_process_read(&cp.process, kMarkerAt, marker.data(), marker.size(), &error),
			    static_cast<ssize_t>(kMarkerSize))
			    << vx_error_message(&error);
			size_t wrong = 0;
			for (size_t i = 0; i < marker.size(); i++)
				wrong += marker[i] != static_cast<uint8_t>(i * 7 + 1);
			EXPECT_EQ(wrong, 0u);
			vx_pmap *map = vx_pmap_get(&cp.process, VX_PMAP_EXECUTABLE);
			for (uint64_t at = kMarkerAt; at < kMarkerAt + kMarkerSize; at += 0x1000) {
				vx_pmap_entry *entry = vx_pmap_find(map, at);
				EXPECT_TRUE(entry != nullptr && vx_pmap_entry_anon(entry))
				    << std::hex << at << ": " << (entry != nullptr ? vx_pmap_pe_path(entry) : "no entry");
			}
			vx_pmap_asset *program = vx_pmap_asset_from_path(map, dump->program.c_str());
			ASSERT_NE(program, nullptr);
			char magic[4] = {};
			EXPECT_EQ(vx_process_read(&cp.process, program->base, magic, sizeof magic, &error), 4);
			EXPECT_EQ(std::string(magic, sizeof magic), "\x7f" "ELF") << std::hex << program->base;
			// The crash is in main, in the program's text wherever it was loaded.
			vx_thread *crashed = vx_process_fault_get(&cp.process);
			ASSERT_NE(crashed, nullptr);
			const char *frame0 = vx_symbol_name_address(&crashed->cursor, crashed->cursor.registers.ip);
			EXPECT_STREQ(frame0 != nullptr ? frame0 : "(none)", "main");
		}
	}
	if (!skipped.empty())
		GTEST_SKIP() << skipped;
}

} // namespace
