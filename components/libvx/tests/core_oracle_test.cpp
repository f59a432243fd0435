// Kernel and gcore cores of a threaded program opened as processes and
// checked against gdb: threads, registers, the faulting thread and its
// signal, mapped files with their offsets, memory, and the fallback
// unwinder's frames on frame-pointer builds.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core_fixtures.h"
#include "elf_fixtures.h"
#include "vx/pmap.h"
#include "vx/process.h"
#include "vx/vx_unwind.h"

using namespace vxi::test;
namespace fs = std::filesystem;

namespace {

// One build of the threaded program, the core made from it in the given mode, and gdb's reading of
// that core; the core and gdb view stay empty until the core exists.
struct Fixture {
	std::string name;
	fs::path program;
	fs::path core;
	CoreMode mode;
	GdbView gdb;
};

// Register ids by gdb's names.
const std::map<std::string, vx_register_id_t> kNames = {
    {"rax", 0}, {"rdx", 1}, {"rcx", 2}, {"rbx", 3}, {"rsi", 4}, {"rdi", 5}, {"rbp", 6}, {"rsp", 7},
    {"r8", 8}, {"r9", 9}, {"r10", 10}, {"r11", 11}, {"r12", 12}, {"r13", 13}, {"r14", 14}, {"r15", 15},
    {"rip", 16}, {"cs", 17}, {"ss", 18}, {"ds", 19}, {"es", 20}, {"fs", 21}, {"gs", 22}, {"eflags", 23},
};

// Builds, cores and gdb views are made once per suite and shared by every test; a test is skipped
// when no fixture could be made.
class CoreOracle : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// dir is made before the gdb check so TearDownTestSuite always has a directory to delete;
		// without gdb no fixture is added and every test skips in SetUp.
		dir = new TempDir();
		if (!have_tool("gdb"))
			return;
		const struct {
			const char *name, *flags;
			CoreMode mode;
		} builds[] = {
		    {"fp_crash", "-O0 -fno-omit-frame-pointer", CoreMode::worker_crash},
		    {"fp_handler", "-O0 -fno-omit-frame-pointer", CoreMode::handler_fault},
		    {"fp_gcore", "-O0 -fno-omit-frame-pointer", CoreMode::sleep},
		    {"omit_crash", "-O2 -fomit-frame-pointer", CoreMode::worker_crash},
		    {"noseparate_gcore", "-O0 -Wl,-z,noseparate-code", CoreMode::sleep},
		};
		for (const auto &b : builds) {
			Fixture f{b.name, make_threaded(*dir, b.name, b.flags), {}, b.mode, {}};
			// gdb must unwind the program's frames by their frame pointers
			// too, as the fallback does.
			run("objcopy --remove-section .eh_frame --remove-section .eh_frame_hdr " + quote(f.program.string()));
			std::string why;
			// A core that cannot be made adds its build name and reason to skipped and drops that
			// build only, so the other builds still run.
			auto core = make_core(*dir, f.program, b.mode, &why);
			if (!core) {
				skipped += std::string(b.name) + ": " + why + "; ";
				continue;
			}
			f.core = *core;
			f.gdb = gdb_view(f.program, f.core);
			fixtures->push_back(std::move(f));
		}
	}
	static void TearDownTestSuite()
	{
		// The fixtures hold paths under dir, so they are cleared before dir is deleted.
		fixtures->clear();
		delete dir;
		dir = nullptr;
	}
	// GTEST_SKIP here skips the test body, so the tests below may assume at least one fixture,
	// e.g. fixtures->front().
	void SetUp() override
	{
		if (fixtures->empty())
			GTEST_SKIP() << "no cores: " << skipped;
	}
	static TempDir *dir;
	static std::unique_ptr<std::vector<Fixture>> fixtures;
	static std::string skipped;
};

TempDir *CoreOracle::dir;
// fixtures is made at static initialization so SetUpTestSuite can push into it without creating
// it.
std::unique_ptr<std::vector<Fixture>> CoreOracle::fixtures = std::make_unique<std::vector<Fixture>>();
std::string CoreOracle::skipped;

TEST_F(CoreOracle, ThreadsRegistersFaultAndSignalAgreeWithGdb)
{
	for (const Fixture &f : *fixtures) {
		SCOPED_TRACE(f.name);
		// The capture lives for the whole iteration so that contains() below sees what was logged
		// while attaching.
		LogCapture log;
		CoreProcess cp(f.core, f.program);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		// libthread_db finds what it looks up in libc's read-only data, which
		// the core leaves to the file, as it does under gdb.
		EXPECT_FALSE(LogCapture::contains("warning: failed to initialize thread_db: "));
		ASSERT_EQ(f.gdb.threads.size(), 5u);
		EXPECT_EQ(cp.process.n_threads, f.gdb.threads.size());
		for (const GdbThread &g : f.gdb.threads) {
			vx_thread *t = vx_process_thread_get(&cp.process, g.tid);
			ASSERT_NE(t, nullptr) << g.tid;
			size_t compared = 0;
			// Registers gdb did not print are skipped; at least 17 must be compared, and each
			// compared one must be valid in the thread's set.
			for (const auto &[name, id] : kNames) {
				auto it = g.registers.find(name);
				if (it == g.registers.end())
					continue;
				EXPECT_TRUE(vx_register_set_valid(&t->cursor.registers, id)) << name;
				EXPECT_EQ(t->cursor.registers.md.gp[id], it->second) << g.tid << " " << name;
				compared++;
			}
			EXPECT_GE(compared, 17u);
			// ip and sp are kept apart from the gp array, so they are checked against gdb's rip
			// and rsp separately.
			EXPECT_EQ(t->cursor.registers.ip, g.registers.at("rip"));
			EXPECT_EQ(t->cursor.registers.sp, g.registers.at("rsp"));
			siginfo_t si;
			vx_error e{};
			vx_process_siginfo_result r = vx_process_thread_siginfo(t, &si, &e);
			// A thread faults only in a crash core and only if gdb marks it current; in a gcore
			// (sleep) core no thread faults, and siginfo answers NONE for each thread.
			bool faulting = f.mode != CoreMode::sleep && g.current;
			EXPECT_EQ(vx_process_fault_get(&cp.process) == t, faulting) << g.tid;
			EXPECT_EQ(r, faulting ? VX_PROCESS_SIGINFO_SUCCESS : VX_PROCESS_SIGINFO_NONE) << g.tid;
			if (faulting) {
				EXPECT_EQ(si.si_signo, f.gdb.signo);
				EXPECT_EQ(si.si_signo, SIGSEGV);
				EXPECT_EQ(si.si_code, f.gdb.code);
			}
			// Every thread has its thread_db handle; link map 0 names no module.
			uint64_t tls = 0;
			// Link map 0 names no module, so the lookup fails; failing for another reason than a
			// missing handle shows the thread got its thread_db handle.
			EXPECT_FALSE(vx_thread_tls_base(t, 0, &tls, &e));
			EXPECT_STRNE(e.message, "No thread_db handle");
		}
		if (f.mode == CoreMode::sleep) {
			EXPECT_EQ(vx_process_fault_get(&cp.process), nullptr);
		}
	}
}

// eu-readelf -n: the thread records in order, the first with a signal
// faulting, the process id and the signal information.
TEST_F(CoreOracle, NotesAgreeWithEuReadelf)
{
	if (!have_tool("eu-readelf"))
		GTEST_SKIP() << "eu-readelf is not installed";
	// cursig comes from a thread record, tid from the pid line of the same record, psinfo gives
	// the process id, and signal is the signal-information note.
	static const std::regex cursig(R"(^\s+info\.si_signo: \d+, .*cursig: (\d+)$)");
	static const std::regex tid(R"(^\s+pid: (\d+), ppid:.*)");
	static const std::regex psinfo(R"(^\s+uid: \d+, gid: \d+, pid: (\d+),.*)");
	static const std::regex signal(R"(^\s+si_signo: (\d+), si_errno: \d+, si_code: (-?\d+)$)");
	for (const Fixture &f : *fixtures) {
		SCOPED_TRACE(f.name);
		std::vector<std::pair<pid_t, int>> records;
		pid_t pid = 0;
		// last_sig holds the cursig of the record being read, so the pid line that follows it is
		// paired with that record's signal.
		int signo = 0, code = 0, last_sig = 0;
		for (const std::string &line : lines_of(run("eu-readelf -n " + quote(f.core.string())).out)) {
			std::smatch m;
			if (std::regex_match(line, m, cursig))
				last_sig = std::stoi(m[1].str());
			else if (std::regex_match(line, m, tid))
				records.emplace_back(std::stoi(m[1].str()), last_sig);
			else if (std::regex_match(line, m, psinfo))
				pid = std::stoi(m[1].str());
			else if (std::regex_match(line, m, signal) && signo == 0)
				signo = std::stoi(m[1].str()), code = std::stoi(m[2].str());
		}
		ASSERT_EQ(records.size(), 5u);
		CoreProcess cp(f.core, f.program);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		EXPECT_EQ(cp.process.pid, pid);
		vx_thread *faulting = nullptr;
		for (auto [t, sig] : records) {
			ASSERT_NE(vx_process_thread_get(&cp.process, t), nullptr) << t;
			// The faulting thread is the first record, in note order, with a nonzero signal; every
			// later record is still checked to exist.
			if (sig > 0 && faulting == nullptr)
				faulting = vx_process_thread_get(&cp.process, t);
		}
		EXPECT_EQ(vx_process_fault_get(&cp.process), faulting);
		// With no faulting record or no parsed signal line there is nothing to compare siginfo
		// against.
		if (faulting != nullptr && signo != 0) {
			siginfo_t si;
			vx_error e{};
			ASSERT_EQ(vx_process_thread_siginfo(faulting, &si, &e), VX_PROCESS_SIGINFO_SUCCESS);
			EXPECT_EQ(si.si_signo, signo);
			EXPECT_EQ(si.si_code, code);
		}
	}
}

TEST_F(CoreOracle, MappedFilesAndMemoryAgreeWithGdb)
{
	for (const Fixture &f : *fixtures) {
		SCOPED_TRACE(f.name);
		CoreProcess cp(f.core, f.program);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		vx_pmap *map = vx_pmap_get(&cp.process, VX_PMAP_EXECUTABLE);
		// Addresses to compare; `must` ones the core target has to serve:
		// dumped pages, the text of the executable and libraries, and the
		// file part of a partly dumped library mapping, also across the seam.
		std::vector<uint64_t> addresses;
		std::vector<bool> must;
		size_t files = 0;
		// Only mappings with an absolute path are files; anonymous and bracketed areas are
		// skipped.
		for (const GdbMapping &m : f.gdb.mappings) {
			if (m.path.empty() || m.path[0] != '/')
				continue;
			files++;
			vx_pmap_entry *e = vx_pmap_find(map, m.start);
			ASSERT_NE(e, nullptr) << std::hex << m.start << " " << m.path;
			// The file offset at gdb's start comes from the entry: with base 0x400000, offset
			// 0x1000 and start 0x401000 it is 0x1000 + 0x1000 = 0x2000, which must equal gdb's
			// offset.
			EXPECT_EQ(e->offset + (m.start - e->base), m.offset) << std::hex << m.start << " " << m.path;
			bool first = m.offset == 0, text = (e->mode & VX_PMAP_MODE_EXEC) != 0;
			bool library = m.path.find(".so") != std::string::npos;
			// Four probes per mapping, each flagged by whether the core target must serve it: 0x40
			// in (first page or text), 0x1040 in and 8 bytes before the first page's end, whose
			// 16-byte read crosses the seam (text or a library's first mapping), and 16 bytes
			// before the end (text).
			const std::pair<uint64_t, bool> picks[] = {{m.start + 0x40, first || text},
			    {m.start + 0x1040, text || (first && library)}, {m.start + 0x1000 - 8, text || (first && library)},
			    {m.end - 16, text}};
			for (auto [at, needed] : picks) {
				// A probe is kept only if its 16 bytes lie inside the mapping; a one-page mapping
				// drops the 0x1040 probe.
				if (at >= m.start && at + 16 <= m.end) {
					addresses.push_back(at);
					must.push_back(needed);
				}
			}
		}
		EXPECT_GE(files, 6u);
		for (const GdbThread &g : f.gdb.threads) {
			addresses.push_back(g.registers.at("rsp"));
			must.push_back(true);
		}
		// gdb returns fewer than two words for an address it could not read; such addresses are
		// skipped below.
		auto expected = gdb_words(f.program, f.core, addresses, 2);
		size_t read = 0;
		for (size_t i = 0; i < addresses.size(); i++) {
			if (expected[i].size() != 2)
				continue;
			uint64_t words[2] = {};
			vx_error e{};
			ssize_t n = vx_process_read(&cp.process, addresses[i], words, sizeof words, &e);
			// A short read fails only where the address was marked as one the core must serve.
			if (n != 16) {
				EXPECT_FALSE(must[i]) << std::hex << addresses[i] << " " << vx_error_message(&e);
				continue;
			}
			EXPECT_EQ(words[0], expected[i][0]) << std::hex << addresses[i];
			EXPECT_EQ(words[1], expected[i][1]) << std::hex << addresses[i];
			read++;
		}
		// More than half of all probes, must or not, have to read the same as under gdb.
		EXPECT_GT(read, addresses.size() / 2);
	}
}

// The program's own frames, innermost first, as the fallback unwinder
// walks them, beside gdb's on frame-pointer builds.
TEST_F(CoreOracle, FallbackFramesAgreeWithGdbOnFramePointerBuilds)
{
	size_t checked = 0;
	for (const Fixture &f : *fixtures) {
		// rfind at position 0 is a prefix test: only the fp_ builds are compared.
		if (f.name.rfind("fp_", 0) != 0)
			continue;
		SCOPED_TRACE(f.name);
		CoreProcess cp(f.core, f.program);
		ASSERT_TRUE(cp.attached);
		vx_pmap *map = vx_pmap_get(&cp.process, VX_PMAP_EXECUTABLE);
		// A pc is in the program when its mapping's path equals the program's canonical path.
		auto in_program = [&](uint64_t pc) {
			vx_pmap_entry *e = vx_pmap_find(map, pc);
			return e != nullptr && fs::path(vx_pmap_pe_path(e)) == fs::canonical(f.program);
		};
		for (const GdbThread &g : f.gdb.threads) {
			// Threads whose innermost frame gdb places outside the program have no program frames
			// to compare.
			if (g.backtrace.empty() || !in_program(g.backtrace[0]))
				continue;
			vx_thread *t = vx_process_thread_get(&cp.process, g.tid);
			ASSERT_NE(t, nullptr);
			vx_unwind_cursor cursor;
			vx_error e{};
			ASSERT_TRUE(vx_unwind_cursor_init_thread(&cursor, t, &e));
			std::vector<uint64_t> ours{cursor.registers.ip};
			// Steps out of the program's own frames (it has no call-frame
			// information) are the fallback's; the C library's below them
			// are its own.
			while (ours.size() < 64 && vx_process_unwind(&cursor, &e) == VX_UNWIND_RESULT_SUCCESS) {
				// ours.back() is the pc this step started from, so the flag is checked for steps
				// out of a program frame only.
				if (in_program(ours.back())) {
					EXPECT_TRUE(cursor.flags & VX_UNWIND_CURSOR_F_FALLBACK);
				}
				ours.push_back(cursor.registers.ip);
			}
			size_t n = 0;
			// n counts gdb's leading frames in the program; only those are compared, innermost
			// first.
			while (n < g.backtrace.size() && in_program(g.backtrace[n]))
				n++;
			ASSERT_GE(ours.size(), n);
			for (size_t i = 0; i < n; i++)
				EXPECT_EQ(ours[i], g.backtrace[i]) << "frame " << i << " of " << g.tid;
			checked += n;
		}
	}
	EXPECT_GE(checked, 4u);
}

TEST_F(CoreOracle, OmittedFramePointersStillEndTheWalk)
{
	for (const Fixture &f : *fixtures) {
		SCOPED_TRACE(f.name);
		CoreProcess cp(f.core, f.program);
		ASSERT_TRUE(cp.attached);
		// Every thread, faulting or not, is walked through the linkage list.
		for (vx_thread *t = cp.process.threads; t != nullptr; t = t->linkage) {
			vx_unwind_cursor cursor;
			vx_error e{};
			ASSERT_TRUE(vx_unwind_cursor_init_thread(&cursor, t, &e));
			int steps = 0;
			// The walk must end on its own within 1000 steps, also in the build without frame
			// pointers.
			while (steps < 1000 && vx_process_unwind(&cursor, &e) == VX_UNWIND_RESULT_SUCCESS)
				steps++;
			EXPECT_LT(steps, 1000);
		}
	}
}

TEST_F(CoreOracle, ExecutableUnderAnotherPathAndASysrootCopy)
{
	const Fixture &f = fixtures->front();
	TempDir other;
	fs::path renamed = other / "renamed";
	fs::copy_file(f.program, renamed);
	fs::path canonical = fs::canonical(f.program);
	uint64_t text = 0;
	// The program's mapping at file offset 0x1000 gives the text address looked up after renaming.
	for (const GdbMapping &m : f.gdb.mappings)
		if (fs::path(m.path) == canonical && m.offset == 0x1000)
			text = m.start;
	ASSERT_NE(text, 0u);
	{
		// The core still names the original path; the renamed copy must be used for the mapping at
		// the same base.
		CoreProcess cp(f.core, renamed);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		EXPECT_EQ(cp.process.n_threads, 5u);
		vx_pmap_entry *e = vx_pmap_find(vx_pmap_get(&cp.process, VX_PMAP_EXECUTABLE), text);
		ASSERT_NE(e, nullptr);
		EXPECT_EQ(fs::path(vx_pmap_pe_path(e)).filename(), "renamed");
		EXPECT_EQ(e->base, text);
		ASSERT_NE(cp.process.executable, nullptr);
	}
	// Copies of the executable and every library under a sysroot.
	TempDir sysroot;
	std::set<std::string> copied;
	for (const GdbMapping &m : f.gdb.mappings) {
		// insert().second is false for a path already copied, so each file is copied once.
		if (m.path.empty() || m.path[0] != '/' || !copied.insert(m.path).second)
			continue;
		// substr(1) drops the leading slash so the path joins under the sysroot instead of
		// replacing it.
		fs::path to = sysroot.path() / m.path.substr(1);
		fs::create_directories(to.parent_path());
		fs::copy_file(fs::canonical(m.path), to);
	}
	vx_process_options options{};
	std::string root = sysroot.path().string();
	// map_path points into root, which lives as long as cp in this scope.
	options.map_path = root.c_str();
	options.tailcall_limit = 8;
	CoreProcess cp(f.core, sysroot.path() / canonical.relative_path(), &options);
	ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
	size_t libraries = 0;
	for (const GdbMapping &m : f.gdb.mappings) {
		// Only each library's first mapping (offset 0) is checked to resolve to a file under the
		// sysroot.
		if (m.path.find(".so") == std::string::npos || m.offset != 0)
			continue;
		vx_bf *bf = vx_pmap_bf_addr(vx_pmap_get(&cp.process, VX_PMAP_EXECUTABLE), m.start);
		ASSERT_NE(bf, nullptr) << m.path;
		// rfind with position 0 tests that the path starts with the canonical sysroot.
		EXPECT_EQ(std::string(bf->path).rfind(fs::canonical(sysroot.path()).string(), 0), 0u) << bf->path;
		libraries++;
	}
	EXPECT_GE(libraries, 2u);
}

TEST_F(CoreOracle, ExecutableThatIsNotAnExecutableImageFailsTheAttach)
{
	const Fixture &f = fixtures->front();
	TempDir other;
	write_file(other / "text", std::string("not a program\n"));
	// An ELF image whose only segment is writable data, beside a plain text file: neither is an
	// executable image.
	ElfImage image;
	ElfSegment data;
	data.flags = PF_R | PF_W;
	data.vaddr = 0x600000;
	data.data = Bytes(64, 1);
	image.segments.push_back(data);
	write_file(other / "noexec", image.build());
	for (const char *name : {"text", "noexec"}) {
		LogCapture log;
		CoreProcess cp(f.core, other / name);
		// The core itself opens; only the attach fails, with the message and log line checked
		// below.
		ASSERT_TRUE(cp.opened) << name;
		EXPECT_FALSE(cp.attached) << name;
		EXPECT_STREQ(cp.error.message, "failed to executable maps") << name;
		EXPECT_TRUE(LogCapture::contains("Unable to open the executable file")) << name;
	}
}

} // namespace
