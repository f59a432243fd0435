// An AArch64 crash dump unwound with SYMB files: a thread of a program
// crashes in a library built with signed return addresses (pac-ret) whose
// function scale keeps doubles in d8-d11 across a call; qemu-user's core is
// written as an ARM64 minidump. The libraries (that one, the C library and
// the loader) are present only as SYMB files written from their own
// symbols, lines and CFI rows (rules for v8-v11; ".ra: x30" where the
// return address is not saved, as in the thread start), so every frame of
// the thread comes from STACK CFI.
// gdb-multiarch cannot be the oracle (qemu's core has no pointer-
// authentication mask, so it stops at the first signed return address):
// the chain is the source's, each caller's pc must return from a call of
// its callee in the disassembly, and the walk must end at the thread
// start, under either personality.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "aarch64_dump.h"
#include "core_fixtures.h"
#include "elf_fixtures.h"
#include "symb_builder.h"
#include "vx/pmap.h"

namespace fs = std::filesystem;
using namespace symb::test;
using namespace vxi::test;

namespace {

const char *const kLibrary = R"(volatile int *volatile target;
volatile double sink;
__attribute__((noipa)) void crash(int n) { *target = n; }
__attribute__((noinline)) double scale(double a, double b, int n)
{
	double c = a * 3.0, d = b / 7.0;
	crash(n);
	sink = c;
	return c * d + a - b;
}
void *worker(void *arg)
{
	int n = (int)(long)arg;
	return (void *)(long)(scale(n * 1.5, n + 0.25, n) + 1);
}
)";

const char *const kProgram = R"(#include <pthread.h>
void *worker(void *);
int main(void)
{
	pthread_t t;
	pthread_create(&t, 0, worker, (void *)3);
	pthread_join(t, 0);
	return 0;
}
)";

// The calls of a program by the address of their return: the target of
// each "bl" (0 for an indirect "blr"), from its disassembly.
std::map<uint64_t, uint64_t> calls(const fs::path &program)
{
	std::istringstream in(run("aarch64-linux-gnu-objdump -d --no-show-raw-insn " + quote(program.string())).out);
	static const std::regex call(R"(^\s*([0-9a-f]+):\s+(bl\s+([0-9a-f]+)|blr\s+x\d+)\b.*$)");
	std::map<uint64_t, uint64_t> out;
	std::smatch m;
	for (std::string line; std::getline(in, line);)
		if (std::regex_match(line, m, call))
			out[std::stoull(m[1], nullptr, 16) + 4] = m[3].matched ? std::stoull(m[3], nullptr, 16) : 0;
	return out;
}

// Where a module's records are: the function holding a module-relative
// address, and the start of the CFI range holding it (its FDE's function).
const Function *function_at(const Module &m, uint64_t address)
{
	for (const Function &f : m.functions)
		if (address - f.address < f.size)
			return &f;
	return nullptr;
}

const CfiRule *rule_at(const Module &m, uint64_t address)
{
	for (const CfiRule &r : m.cfi)
		if (address - r.base < r.size)
			return &r;
	return nullptr;
}

bool has_rule(const Module &m, uint64_t low, uint64_t high, const std::string &text)
{
	for (const CfiRule &r : m.cfi) {
		if (r.base < low || r.base >= high)
			continue;
		if (r.rule.find(text) != std::string::npos)
			return true;
		for (const auto &[address, delta] : r.deltas)
			if (delta.find(text) != std::string::npos)
				return true;
	}
	return false;
}

// The [start, end) of a dynamic symbol of a library.
std::pair<uint64_t, uint64_t> dynamic_symbol(const fs::path &library, const std::string &name)
{
	std::istringstream in(run("nm -D -S --defined-only " + quote(library.string())).out);
	static const std::regex sym(R"(^([0-9a-f]+) ([0-9a-f]+) [tTwW] (\S+)$)");
	std::smatch m;
	for (std::string line; std::getline(in, line);)
		if (std::regex_match(line, m, sym) && m[3].str().substr(0, m[3].str().find('@')) == name) {
			uint64_t start = std::stoull(m[1], nullptr, 16);
			return {start, start + std::stoull(m[2], nullptr, 16)};
		}
	return {0, 0};
}

// One module of the crashed process, as the test knows it: its records,
// its calls by return address, and where the process has it.
struct Known {
	std::string name;
	Module module;
	std::map<uint64_t, uint64_t> returns;
	uint64_t base = 0;
};

void copy_into(const fs::path &root, const fs::path &path, const fs::path &from)
{
	fs::create_directories((root / path.relative_path()).parent_path());
	fs::copy_file(from, root / path.relative_path());
}

} // namespace

// The library, the C library and the loader exist only as SYMB files
// under the sysroot (the map path), the program (at 0x400000) as itself:
// only its text is an executable file mapping, and the return addresses
// into the libraries must keep every bit the mask leaves them.
TEST(SymbAarch64Dump, ThreadWalkByStackCfiEndsAtTheThreadStart)
{
	init_library();
	if (!have_tool("aarch64-linux-gnu-gcc") || !have_tool("aarch64-linux-gnu-objdump"))
		GTEST_SKIP() << "no AArch64 cross tools";
	TempDir dir;
	fs::path base = fs::canonical(dir.path());
	fs::path lib = base / "libwork.so";
	ASSERT_TRUE(compile("aarch64-linux-gnu-gcc", kLibrary, "-O2 -g -fPIC -shared -mbranch-protection=pac-ret", lib));
	Aarch64Dump d = make_aarch64_dump(dir, "prog", kProgram,
	    "-O2 -no-pie -pthread -L" + base.string() + " -Wl,-rpath," + base.string() + " -Wl,--no-as-needed -lwork");
	if (d.skip)
		GTEST_SKIP() << d.why;
	ASSERT_TRUE(d.ok()) << d.why;
	fs::path libc = fs::path(kAarch64Sysroot) / "lib/libc.so.6", loader = fs::path(kAarch64Sysroot) / "lib/ld-linux-aarch64.so.1";

	Known work{"libwork.so", module_from_elf(lib), calls(lib)};
	Known c{"libc.so.6", module_from_elf(libc), calls(libc)};
	// What the test is about is in the rules: scale saves d8-d11 (rules for
	// v8-v11) and signs its return address; the thread start returns
	// through x30.
	const Function *scale = nullptr;
	for (const Function &f : work.module.functions)
		if (f.name == "scale")
			scale = &f;
	ASSERT_NE(scale, nullptr);
	ASSERT_TRUE(has_rule(work.module, scale->address, scale->address + scale->size, "v8: "));
	ASSERT_TRUE(run("aarch64-linux-gnu-objdump -d " + quote(lib.string())).out.find("paciasp") != std::string::npos);
	// The thread start is the local function right after __clone.
	auto clone = dynamic_symbol(libc, "__clone");
	ASSERT_LT(clone.first, clone.second);
	const CfiRule *thread_start = nullptr;
	for (const CfiRule &r : c.module.cfi)
		if (r.base >= clone.second && r.base < clone.second + 16)
			thread_start = &r;
	ASSERT_NE(thread_start, nullptr);
	ASSERT_EQ(thread_start->rule, ".cfa: sp 0 + .ra: x30");
	ASSERT_TRUE(thread_start->deltas.empty());

	fs::path root = base / "root";
	copy_into(root, d.program, d.program);
	const std::pair<fs::path, Module> files[] = {{lib, work.module}, {libc, c.module}, {loader, module_from_elf(loader)}};
	for (const auto &[at, module] : files) {
		fs::create_directories((root / at.relative_path()).parent_path());
		write_file((root / at.relative_path()).string() + ".symb", write_symb(module));
	}

	for (vx_personality personality : {VX_PERSONALITY_GDB, VX_PERSONALITY_STRICT}) {
		SCOPED_TRACE(personality == VX_PERSONALITY_GDB ? "gdb" : "strict");
		vx_process_options options{};
		options.personality = personality;
		options.map_path = root.c_str();
		CoreProcess cp(d.dump, root / d.program.relative_path(), &options);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		ASSERT_EQ(cp.process.arch->arch_type, VX_ARCH_T_AARCH64);
		vx_thread *t = cp.process.faulted;
		ASSERT_NE(t, nullptr);
		for (Known *k : {&work, &c}) {
			vx_bf *bf = vx_pmap_bf_name(vx_pmap_get(&cp.process, VX_PMAP_EXECUTABLE), k->name.c_str(), 0, nullptr);
			ASSERT_NE(bf, nullptr) << k->name;
			ASSERT_EQ(bf->adapter->format, VX_BF_FORMAT_SYMB) << k->name;
			k->base = bf->base.vaddr_64 + bf->map;
		}

		// Each frame: its module and module-relative pc (the call's byte
		// for a caller).
		std::vector<uint32_t> flags;
		std::vector<uint64_t> pcs = unwound_pcs(t, 64, &flags);
		struct Frame {
			const Known *module;
			uint64_t relative;
			std::string name;
		};
		std::vector<Frame> frames;
		std::ostringstream chain;
		for (uint64_t pc : pcs) {
			uint64_t at = pc - (frames.empty() ? 0 : 1);
			Frame f{nullptr, 0, "?"};
			for (const Known *k : {&work, &c})
				if (at >= k->base && rule_at(k->module, at - k->base) != nullptr)
					f = {k, at - k->base, k->name};
			if (f.module == &work && function_at(work.module, f.relative) != nullptr)
				f.name = function_at(work.module, f.relative)->name;
			frames.push_back(f);
			chain << std::hex << pc << " " << f.name << "\n";
		}
		// crash, scale, worker in the library; start_thread, then the
		// thread start, where the walk ends.
		ASSERT_EQ(frames.size(), 5u) << chain.str();
		// The stack holds the return address into worker signed: scale's
		// frame record (x29 in the leaf) has it with bits above the address.
		uint64_t saved = 0;
		vx_error error{};
		ASSERT_EQ(vx_process_read(&cp.process, t->cursor.registers.md.gp[29] + 8, &saved, 8, &error), 8);
		EXPECT_EQ(saved & 0xffffffffffff, pcs[2]);
		EXPECT_NE(saved, pcs[2]) << "the return address is not signed";
		EXPECT_EQ(frames[0].name, "crash");
		EXPECT_EQ(frames[1].name, "scale");
		EXPECT_EQ(frames[2].name, "worker");
		EXPECT_EQ(frames[3].module, &c) << chain.str();
		ASSERT_EQ(frames[4].module, &c) << chain.str();
		EXPECT_EQ(rule_at(c.module, frames[4].relative), thread_start) << chain.str();
		for (size_t k = 1; k < frames.size(); k++) {
			SCOPED_TRACE("frame " + std::to_string(k) + "\n" + chain.str());
			EXPECT_EQ(flags[k] & VX_UNWIND_CURSOR_F_FALLBACK, 0u) << "by the fallback";
			// A caller's pc returns from a call of its callee: a direct call
			// of a function (not of a PLT stub) names the callee's start.
			const Known *caller = frames[k].module;
			ASSERT_NE(caller, nullptr);
			auto call = caller->returns.find(frames[k].relative + 1);
			ASSERT_NE(call, caller->returns.end());
			const CfiRule *target = rule_at(caller->module, call->second);
			if (call->second != 0 && target != nullptr) {
				EXPECT_EQ(frames[k - 1].module, caller);
				EXPECT_EQ(target, rule_at(caller->module, frames[k - 1].relative));
			}
		}
	}
}
