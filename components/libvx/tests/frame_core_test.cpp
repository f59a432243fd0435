// Whole-thread walks over real cores: frames (pc and CFA) of every thread
// against gdb, signal information behind signal frames and recorded by the
// kernel, and symbol names of frame addresses against nm.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <regex>
#include <sstream>

#include "core_fixtures.h"
#include "elf_fixtures.h"
#include "frame_oracle.h"
#include "vx/frame.h"
#include "vx/process.h"

using namespace vxi::test;
namespace fs = std::filesystem;

namespace {

// A stack trace released when it goes.
struct Trace {
	vx trace{};
	~Trace() { vx_deinit(&trace); }
	vx_frame &operator[](size_t i) { return trace.frame[i]; }
	size_t size() const { return trace.n_frame; }
};

std::string describe(Trace &t)
{
	std::ostringstream s;
	for (size_t i = 0; i < t.size(); i++)
		s << "#" << i << " pc " << std::hex << t[i].cursor.registers.ip << " cfa " << t[i].cfa << std::dec << "\n";
	return s.str();
}

// Our frames of one thread against gdb's: the pc of every frame, the CFA of
// every frame that has a caller (the outermost has none) and the links.
// gdb stops at main; the walk goes on to the program's entry there.
void expect_agrees(Trace &t, const std::vector<GdbFrame> &gdb, pid_t tid)
{
	SCOPED_TRACE("thread " + std::to_string(tid) + "\n" + describe(t));
	ASSERT_FALSE(gdb.empty());
	if (gdb.back().function == "main")
		ASSERT_GE(t.size(), gdb.size());
	else
		ASSERT_EQ(t.size(), gdb.size());
	for (size_t i = 0; i < gdb.size(); i++) {
		EXPECT_EQ(t[i].cursor.registers.ip, gdb[i].pc) << "frame " << i;
		if (gdb[i].cfa != 0) {
			EXPECT_EQ(t[i].cfa, gdb[i].cfa) << "frame " << i;
		}
		if (i + 1 < t.size()) {
			EXPECT_EQ(t[i].next, &t[i + 1]);
			EXPECT_EQ(t[i + 1].previous, &t[i]);
			EXPECT_EQ(t[i + 1].cursor.callee, &t[i].cursor);
			EXPECT_EQ(t[i].cursor.caller, &t[i + 1].cursor);
		}
	}
}

TEST(FrameCore, EveryThreadOfGcoreCoresAgreesWithGdb)
{
	if (!have_tool("gdb") || !have_tool("gcore"))
		GTEST_SKIP() << "gdb and gcore are needed";
	init_library();
	TempDir dir;
	for (const char *flags : {"-O0", "-O2 -fomit-frame-pointer"}) {
		SCOPED_TRACE(flags);
		fs::path program = make_threaded(dir, std::string("t") + (flags[2] == '0' ? "0" : "2"), flags);
		std::string why;
		auto core = make_core(dir, program, CoreMode::sleep, &why);
		ASSERT_TRUE(core) << why;
		auto gdb = gdb_frames(program, *core);
		CoreProcess cp(*core, program);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		ASSERT_EQ(gdb.size(), cp.process.n_threads);
		for (const auto &[tid, frames] : gdb) {
			vx_thread *thread = vx_process_thread_get(&cp.process, tid);
			ASSERT_NE(thread, nullptr);
			Trace t;
			ASSERT_TRUE(vx_thread_unwind(&t.trace, thread, 0));
			expect_agrees(t, frames, tid);
			// The walk keeps the started cursor as the thread's own.
			EXPECT_EQ(thread->cursor.flags & 10u, 10u);
			EXPECT_EQ(thread->cursor.registers.ip, t[0].cursor.registers.ip);
		}
	}
}

// Two threads wait inside an SA_SIGINFO handler: one entered it by a fault
// at 0x1234, the other by pthread_kill; the handler keeps its siginfo
// pointer for gdb. argv: mode (unused), ready-file path.
const char *const kSignalSource = R"(
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

static volatile int handled;
static pthread_t other;

__attribute__((noinline)) void wait_here(void) { for (;;) pause(); }
static void handler(int sig, siginfo_t *info, void *uc)
{
	(void)sig; (void)uc;
	volatile siginfo_t *keep = info;
	(void)keep;
	__atomic_add_fetch(&handled, 1, __ATOMIC_SEQ_CST);
	wait_here();
}
__attribute__((noinline)) void fault(void) { *(volatile int *)0x1234 = 1; }
__attribute__((noinline)) void spin(void) { for (;;) pause(); }
static void *worker(void *arg) { (void)arg; fault(); return 0; }
static void *sleeper(void *arg) { (void)arg; spin(); return 0; }

int main(int argc, char **argv)
{
	(void)argc;
	struct sigaction sa = {0};
	sa.sa_sigaction = handler;
	sa.sa_flags = SA_SIGINFO;
	sigaction(SIGSEGV, &sa, 0);
	sigaction(SIGUSR1, &sa, 0);
	pthread_t t;
	pthread_create(&t, 0, worker, 0);
	pthread_create(&other, 0, sleeper, 0);
	usleep(20000);
	pthread_kill(other, SIGUSR1);
	while (handled < 2)
		usleep(1000);
	FILE *f = fopen(argv[2], "w");
	if (f) { fputs("ready", f); fclose(f); }
	wait_here();
}
)";

struct SiginfoSeen {
	int signo = 0, code = 0;
	uint64_t addr = 0; // the first word of the union: si_addr, or si_pid and si_uid
};

TEST(FrameCore, SignalFrameAnswersTheSiginfoTheKernelPushed)
{
	if (!have_tool("gdb") || !have_tool("gcore"))
		GTEST_SKIP() << "gdb and gcore are needed";
	init_library();
	TempDir dir;
	SourceCore c = source_core(dir, "sig", "gcc", kSignalSource, "-O0 -g -pthread", CoreMode::sleep);
	ASSERT_TRUE(c.core) << c.why;
	const fs::path &program = c.program, &core = *c.core;
	auto gdb = gdb_frames(program, core);
	// gdb's reading of each handler's siginfo argument.
	std::map<pid_t, SiginfoSeen> expected;
	{
		std::string out = gdb_batch(program, core,
		    {"thread apply all -s frame apply all -s -q printf \"SI %d %d %lu\\n\", info->si_signo, "
		     "info->si_code, *(unsigned long *)&info->_sifields"});
		static const std::regex thread(R"(^Thread \d+ \(Thread 0x[0-9a-f]+ \(LWP (\d+)\)\).*)");
		static const std::regex si(R"(^SI (-?\d+) (-?\d+) (\d+)$)");
		pid_t tid = 0;
		for (const std::string &line : lines_of(out)) {
			std::smatch m;
			if (std::regex_match(line, m, thread))
				tid = std::stoi(m[1].str());
			else if (std::regex_match(line, m, si))
				expected[tid] = {std::stoi(m[1].str()), std::stoi(m[2].str()), std::stoull(m[3].str())};
		}
	}
	ASSERT_EQ(expected.size(), 2u);
	CoreProcess cp(core, program);
	ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
	std::vector<int> signals;
	for (const auto &[tid, seen] : expected) {
		SCOPED_TRACE("thread " + std::to_string(tid));
		const std::vector<GdbFrame> &frames = gdb[tid];
		auto restorer = std::find_if(frames.begin(), frames.end(),
		    [](const GdbFrame &f) { return f.function == "__restore_rt"; });
		ASSERT_NE(restorer, frames.end());
		size_t k = static_cast<size_t>(restorer - frames.begin()) + 1; // the interrupted frame
		Trace t;
		ASSERT_TRUE(vx_thread_unwind(&t.trace, vx_process_thread_get(&cp.process, tid), 0));
		ASSERT_GT(t.size(), k) << describe(t);
		// Down to the trampoline the frames are gdb's.
		for (size_t i = 0; i < k; i++) {
			EXPECT_EQ(t[i].cursor.registers.ip, frames[i].pc) << "frame " << i;
			EXPECT_EQ(t[i].cfa, frames[i].cfa) << "frame " << i;
		}
		for (size_t i = 0; i < t.size(); i++) {
			siginfo_t si{};
			enum vx_process_siginfo_result r = vx_frame_siginfo(&si, &t[i]);
			if (i != k) {
				EXPECT_EQ(r, VX_PROCESS_SIGINFO_NONE) << "frame " << i;
				continue;
			}
			ASSERT_EQ(r, VX_PROCESS_SIGINFO_SUCCESS) << vx_error_message(&t[i].error);
			EXPECT_TRUE(t[i].cursor.flags & VX_UNWIND_CURSOR_F_SIGNAL);
			EXPECT_FALSE(t[i].cursor.flags & VX_UNWIND_CURSOR_F_SIGINFO);
			EXPECT_EQ(si.si_signo, seen.signo);
			EXPECT_EQ(si.si_code, seen.code);
			uint64_t word;
			memcpy(&word, reinterpret_cast<const char *>(&si) + offsetof(siginfo_t, si_addr), sizeof word);
			EXPECT_EQ(word, seen.addr);
			signals.push_back(si.si_signo);
		}
	}
	std::sort(signals.begin(), signals.end());
	EXPECT_EQ(signals, (std::vector<int>{SIGUSR1, SIGSEGV}));
}

TEST(FrameCore, KernelCoreMarksTheFaultingFrameWithTheThreadsSiginfo)
{
	if (!have_tool("gdb"))
		GTEST_SKIP() << "gdb is not installed";
	init_library();
	TempDir dir;
	// A worker faults inside its SIGUSR1 handler, which pthread_kill ran.
	fs::path program = make_threaded(dir, "handler", "-O0");
	std::string why;
	auto core = make_core(dir, program, CoreMode::handler_fault, &why);
	if (!core)
		GTEST_SKIP() << why;
	GdbView view = gdb_view(program, *core);
	auto faulted = std::find_if(view.threads.begin(), view.threads.end(), [](const GdbThread &t) { return t.current; });
	ASSERT_NE(faulted, view.threads.end());
	CoreProcess cp(*core, program);
	ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
	for (const GdbThread &g : view.threads) {
		SCOPED_TRACE("thread " + std::to_string(g.tid));
		Trace t;
		ASSERT_TRUE(vx_thread_unwind(&t.trace, vx_process_thread_get(&cp.process, g.tid), 0));
		ASSERT_GT(t.size(), 0u);
		siginfo_t si{};
		enum vx_process_siginfo_result r = vx_frame_siginfo(&si, &t[0]);
		if (!g.current) {
			EXPECT_EQ(r, VX_PROCESS_SIGINFO_NONE);
			EXPECT_FALSE(t[0].cursor.flags & VX_UNWIND_CURSOR_F_SIGINFO);
			continue;
		}
		EXPECT_EQ(t[0].cursor.flags & (VX_UNWIND_CURSOR_F_SIGNAL | VX_UNWIND_CURSOR_F_SIGINFO),
		    VX_UNWIND_CURSOR_F_SIGNAL | VX_UNWIND_CURSOR_F_SIGINFO);
		ASSERT_EQ(r, VX_PROCESS_SIGINFO_SUCCESS);
		EXPECT_EQ(si.si_signo, view.signo);
		EXPECT_EQ(si.si_code, view.code);
		// Behind the handler, the frame pthread_kill interrupted answers
		// from the signal frame on the stack. signal() installs no
		// SA_SIGINFO handler, so the kernel did not write that siginfo:
		// it holds whatever the stack held before, and only the answer
		// itself is checked.
		size_t signal_frames = 0;
		for (size_t i = 1; i < t.size(); i++) {
			if (!(t[i].cursor.flags & VX_UNWIND_CURSOR_F_SIGNAL))
				continue;
			signal_frames++;
			ASSERT_EQ(vx_frame_siginfo(&si, &t[i]), VX_PROCESS_SIGINFO_SUCCESS) << vx_error_message(&t[i].error);
		}
		EXPECT_EQ(signal_frames, 1u) << describe(t);
	}
}

const char *const kNamesSource = R"(
#include <cstdio>
#include <unistd.h>

namespace shapes {
template <typename T> struct Box {
	T value;
	__attribute__((noinline)) void hold(int depth);
};
__attribute__((noinline)) void wait_forever(const char *ready)
{
	if (FILE *f = fopen(ready, "w")) { fputs("ready", f); fclose(f); }
	for (;;)
		pause();
}
const char *ready_path;
template <typename T> void Box<T>::hold(int depth)
{
	if (depth > 0)
		hold(depth - 1);
	else
		wait_forever(ready_path);
	value = T();
}
} // namespace shapes

static __attribute__((noinline)) void start(long n) { shapes::Box<long> b{n}; b.hold(2); }

int main(int argc, char **argv)
{
	shapes::ready_path = argv[argc - 1];
	start(argc);
}
)";

// nm -C's symbols of a file: address -> (size, demangled name).
std::map<uint64_t, std::pair<uint64_t, std::string>> nm_symbols(const fs::path &file)
{
	std::map<uint64_t, std::pair<uint64_t, std::string>> symbols;
	static const std::regex line(R"(^([0-9a-f]+) ([0-9a-f]+) [tTwW] (.*)$)");
	for (const std::string &l : lines_of(run("nm -C -S --defined-only " + quote(file.string())).out)) {
		std::smatch m;
		if (std::regex_match(l, m, line))
			symbols[std::stoull(m[1].str(), nullptr, 16)] = {std::stoull(m[2].str(), nullptr, 16), m[3].str()};
	}
	return symbols;
}

TEST(FrameCore, SymbolNamesOfFrameAddressesAreNmsDemangledNames)
{
	if (!have_tool("gcore") || !have_tool("nm"))
		GTEST_SKIP() << "gcore and nm are needed";
	init_library();
	TempDir dir;
	SourceCore c = source_core(dir, "names", "g++", kNamesSource, "-O1 -g -no-pie -fno-pie", CoreMode::sleep, "c++");
	ASSERT_TRUE(c.core) << c.why;
	auto symbols = nm_symbols(c.program);
	ASSERT_FALSE(symbols.empty());
	CoreProcess cp(*c.core, c.program);
	ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
	Trace t;
	ASSERT_TRUE(vx_thread_unwind(&t.trace, vx_process_thread_get(&cp.process, cp.process.pid), 0));
	std::vector<std::string> ours;
	for (size_t i = 0; i < t.size(); i++) {
		// A return address may lie just past its call's function.
		uint64_t pc = t[i].cursor.registers.ip - (i > 0 ? 1 : 0);
		const char *name = vx_symbol_name_address(&t[i].cursor, pc);
		auto it = symbols.upper_bound(pc);
		if (it == symbols.begin() || pc >= std::prev(it)->first + std::prev(it)->second.first) {
			// Outside the program: the C library's frames have names too.
			EXPECT_NE(name, nullptr) << "frame " << i;
			continue;
		}
		ASSERT_NE(name, nullptr) << "frame " << i;
		EXPECT_EQ(std::string(name), std::prev(it)->second.second) << "frame " << i;
		ours.push_back(name);
	}
	EXPECT_EQ(ours, (std::vector<std::string>{"shapes::wait_forever(char const*)", "shapes::Box<long>::hold(int)",
	                    "shapes::Box<long>::hold(int)", "shapes::Box<long>::hold(int)", "start(long)", "main", "_start"}))
	    << describe(t);
	// No mapping, no name.
	EXPECT_EQ(vx_symbol_name_address(&t[0].cursor, 0x10), nullptr);
	vx_unwind_cursor bare{};
	EXPECT_EQ(vx_symbol_name_address(&bare, t[0].cursor.registers.ip), nullptr);
}

} // namespace
