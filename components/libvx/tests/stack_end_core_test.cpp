// End to end: where a walk goes wrong, on kernel cores and gcore cores of
// the crashes people meet, against gdb's frames past main: calls through a
// null, unmapped or data pointer (with and without a handler catching the
// fault), a stack overflow caught on an alternate signal stack, code made
// at run time whose frame pointer points at itself, and a Go program whose
// threads mark their outermost frame with a return address of 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <regex>

#include "aarch64_dump.h"
#include "core_fixtures.h"
#include "elf_fixtures.h"
#include "stack_end_fixtures.h"
#include "vx/frame.h"
#include "vx/pmap.h"
#include "vx/resolve.h"
#include "vx/vx_unwind.h"

using namespace vxi::test;
namespace fs = std::filesystem;

namespace {

const Build kBuilds[] = {{"gcc", "-O0"}, {"gcc", "-O2"}, {"clang-14", "-O0"}, {"clang-14", "-O2"}};

bool have_tools()
{
	return have_tool("gdb") && have_tool("clang-14");
}

// One more step of the process unwinder from a thread's outermost frame
// (where the walk ended): its result, whether the fallback answered and the
// frame's name.
struct OutermostStep {
	enum vx_unwind_result result = VX_UNWIND_RESULT_FAILURE;
	bool fallback = false;
	const char *name = nullptr;
};

OutermostStep step_past_the_end(vx_thread *t)
{
	OutermostStep out;
	vx_error e{};
	std::vector<vx_unwind_cursor> chain(256);
	if (!vx_unwind_cursor_init_thread(&chain[0], t, &e))
		return out;
	size_t n = 1;
	for (; n < chain.size(); n++) {
		chain[n] = chain[n - 1];
		chain[n].callee = &chain[n - 1];
		if (vx_process_unwind(&chain[n], &e) != VX_UNWIND_RESULT_SUCCESS)
			break;
	}
	if (n == chain.size() || n < 2)
		return out;
	vx_unwind_cursor last = chain[n - 1];
	last.callee = &chain[n - 2];
	out.result = vx_unwind_vx(&last, &e);
	out.fallback = (last.flags & VX_UNWIND_CURSOR_F_FALLBACK) != 0;
	out.name = vx_symbol_name_address(&chain[n - 1], chain[n - 1].registers.ip - 1);
	return out;
}

// Every thread's outermost frame: one more step ends in the file's own
// unwinder (DONE, no fallback); the main thread's is the entry point.
void expect_outermost_frames_end_in_their_files(vx_process *process)
{
	for (vx_thread *t = process->threads; t != nullptr; t = t->linkage) {
		OutermostStep last = step_past_the_end(t);
		EXPECT_EQ(last.result, VX_UNWIND_RESULT_DONE) << "thread " << t->tid;
		EXPECT_FALSE(last.fallback);
		if (t->tid == process->pid) {
			ASSERT_NE(last.name, nullptr);
			EXPECT_STREQ(last.name, "_start");
		}
	}
}

// The cores of the bad-call program, made once for the tests that read them.
struct BadCallCore {
	std::string name;
	fs::path program, core;
	int mode;
};

class StackEndCore : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		if (!have_tools())
			return;
		dir_ = new TempDir;
		for (const Build &b : kBuilds) {
			fs::path program = *dir_ / ("bad" + build_name(b));
			if (!compile(b.compiler, kBadCallSource, b.flags + " -g -pthread", program))
				continue;
			for (int mode : {1, 2, 3, 4}) {
				std::string why;
				auto core = crash_core(*dir_, program, {std::to_string(mode)}, &why);
				if (!core)
					problems_ += build_name(b) + " mode " + std::to_string(mode) + ": " + why + "; ";
				else
					cores_.push_back({build_name(b) + " mode " + std::to_string(mode), program, *core, mode});
			}
		}
	}
	static void TearDownTestSuite()
	{
		delete dir_;
		dir_ = nullptr;
		cores_.clear();
	}
	void SetUp() override
	{
		if (!have_tools())
			GTEST_SKIP() << "gdb and clang-14 are needed";
		ASSERT_TRUE(problems_.empty()) << problems_;
	}
	static TempDir *dir_;
	static std::vector<BadCallCore> cores_;
	static std::string problems_;
};

TempDir *StackEndCore::dir_ = nullptr;
std::vector<BadCallCore> StackEndCore::cores_;
std::string StackEndCore::problems_;

// After a call through a null, unmapped or data pointer the caller is
// found at the return address the call pushed, with its stack pointer above
// it; under a handler the frame of pc 0 is unwound from the signal frame.
TEST_F(StackEndCore, CallThroughABadPointerUnwindsLikeGdb)
{
	ASSERT_EQ(cores_.size(), 16u);
	size_t frames = 0;
	for (const BadCallCore &c : cores_) {
		SCOPED_TRACE(c.name);
		frames += expect_walks_match_gdb(c.program, c.core);
	}
	// Per core: the waiting thread's frames and the crashed one's: jump,
	// middle, outer (unless inlined), main and the three below main after
	// the bad frame.
	EXPECT_GT(frames, 16u * 11u);
}

// A signal trampoline's pc is its first byte (the handler returns there):
// it is named at that pc, the frame it interrupted at its own pc, and the
// handler's caller at its return address less one.
TEST_F(StackEndCore, SignalTrampolineIsNamedAtItsPc)
{
	size_t trampolines = 0;
	for (const BadCallCore &c : cores_) {
		if (c.mode != 4)
			continue;
		SCOPED_TRACE(c.name);
		CoreProcess cp(c.core, c.program);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		auto gdb = gdb_frames(c.program, c.core, true);
		for (const auto &[tid, g] : gdb) {
			vx_thread *t = vx_process_thread_get(&cp.process, tid);
			ASSERT_NE(t, nullptr);
			struct vx stack = {};
			ASSERT_TRUE(vx_thread_unwind(&stack, t, 0));
			for (size_t i = 0; i < std::min(stack.n_frame, g.size()); i++) {
				if (!g[i].sigtramp)
					continue;
				vx_resolver r{};
				unsigned long bits = vx_resolve_frame(&r, &stack.frame[i], VX_RESOLVE_SYMBOL);
				ASSERT_TRUE(bits & VX_RESOLVE_SYMBOL) << "frame " << i;
				EXPECT_STREQ(r.symbol.name, "__restore_rt") << "frame " << i;
				EXPECT_EQ(r.address, g[i].pc);
				trampolines++;
				// The interrupted frame is the pc 0 the call jumped to; its
				// caller is jump, found at its return address less one.
				ASSERT_LT(i + 2, stack.n_frame);
				EXPECT_EQ(stack.frame[i + 1].cursor.registers.ip, 0u);
				vx_resolver caller{};
				ASSERT_TRUE(vx_resolve_frame(&caller, &stack.frame[i + 2], VX_RESOLVE_SYMBOL) & VX_RESOLVE_SYMBOL);
				EXPECT_STREQ(caller.symbol.name, "jump");
			}
			vx_deinit(&stack);
		}
	}
	EXPECT_EQ(trampolines, 4u);
}

// The entry point and a thread's start mark the end of the stack by leaving
// the return address undefined: the file's own unwinder says so (DONE), so
// that no other unwinder is asked for a caller.
TEST_F(StackEndCore, UndefinedReturnAddressIsTheFileUnwindersEnd)
{
	const BadCallCore &c = cores_.front();
	CoreProcess cp(c.core, c.program);
	ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
	ASSERT_EQ(cp.process.n_threads, 2u);
	expect_outermost_frames_end_in_their_files(&cp.process);
}

TEST(StackEndOverflow, OverflowCaughtOnAnAlternateStackWalksToTheEntryPoint)
{
	if (!have_tools())
		GTEST_SKIP() << "gdb and clang-14 are needed";
	TempDir dir;
	size_t frames = 0;
	for (const Build &b : {kBuilds[0], kBuilds[1], kBuilds[3]}) {
		SCOPED_TRACE(build_name(b));
		fs::path program;
		auto core = build_and_crash(dir, "overflow", kOverflowSource, b, program);
		ASSERT_TRUE(core);
		frames += expect_walks_match_gdb(program, *core, 1024);
	}
	// About 128 recursive frames each, and the handler's.
	EXPECT_GT(frames, 3u * 120u);
}

// Code whose saved frame pointer points at itself: the caller found through
// it unwinds to itself again. The walk ends at the first step that does not
// move; gdb finds the same frames, past a stack word it takes for a frame
// of the unknown code (left out here).
TEST(StackEndJit, SelfPointingFramePointerEndsTheWalk)
{
	if (!have_tools())
		GTEST_SKIP() << "gdb and clang-14 are needed";
	TempDir dir;
	for (const Build &b : kBuilds) {
		SCOPED_TRACE(build_name(b));
		fs::path program;
		auto core = build_and_crash(dir, "jit", kJitSource, b, program);
		ASSERT_TRUE(core);
		CoreProcess cp(*core, program);
		ASSERT_TRUE(cp.attached);
		vx_process *process = &cp.process;
		size_t n = expect_walks_match_gdb(program, *core, 256, [process](std::vector<OracleFrame> &g) {
			std::erase_if(g, [process](const OracleFrame &f) {
				vx_pmap_entry *e = vx_pmap_find(vx_pmap_get(process, VX_PMAP_EXECUTABLE), f.pc);
				return e == nullptr || !(e->mode & VX_PMAP_MODE_EXEC);
			});
			// gdb takes the unknown code for frameless; its CFA is that guess.
			if (!g.empty())
				g.front().cfa = 0;
			return true;
		});
		// At -O0 the caller's CFA comes from the frame pointer: the JIT
		// code and its caller, then the step that does not move.
		if (b.flags == "-O0") {
			EXPECT_EQ(n, 2u);
		}
	}
}

// A Go thread ends in a frame whose return address is 0 (goexit, mcall,
// clone): gdb shows that 0 as one more frame; the walk ends before it. (A
// thread whose stack was reused may hold a stale word there instead; gdb
// then follows garbage, and such a thread is left out.)
TEST(StackEndGo, ThreadsEndAtTheirZeroReturnAddress)
{
	if (!have_tool("gdb") || !have_tool("gcore") || !have_tool("go"))
		GTEST_SKIP() << "gdb, gcore and go (golang-go) are needed";
	TempDir dir;
	std::string why;
	auto program = build_go(dir, "goprog", &why);
	ASSERT_TRUE(program) << why;
	auto core = make_core(dir, *program, CoreMode::sleep, &why);
	ASSERT_TRUE(core) << why;
	size_t zeros = 0;
	// Only the threads whose outermost frame is one the runtime ends with a
	// return address of 0: on a scheduler thread the top of the stack may
	// hold a stale word instead, which gdb follows into garbage.
	size_t n = expect_walks_match_gdb(*program, *core, 256, go_thread_ends(zeros));
	// The main goroutine's thread, sysmon and the idle threads of the
	// scheduler.
	EXPECT_GE(zeros, 4u);
	EXPECT_GT(n, 4u * 5u);
}

// From a kernel core: the main thread ends at its start, and every other
// thread where the runtime marks its end.
TEST(StackEndGo, MainThreadEndsAtTheRuntimesFirstFrame)
{
	if (!have_tool("gdb") || !have_tool("go"))
		GTEST_SKIP() << "gdb and go (golang-go) are needed";
	TempDir dir;
	std::string why;
	auto program = build_go(dir, "goidle", kGoIdleSource, &why);
	ASSERT_TRUE(program) << why;
	auto core = kernel_core(dir / "quit", *program, {"quit"}, &why);
	ASSERT_TRUE(core) << why;
	auto gdb = gdb_frames(*program, *core, true);
	{
		CoreProcess cp(*core, *program);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		expect_go_main_thread_ends_at_its_start(&cp.process, &gdb[cp.process.pid]);
	}
	size_t zeros = 0;
	expect_walks_match_gdb(*program, *core, 256, go_thread_ends(zeros));
	EXPECT_GE(zeros, 2u);
}

// AArch64's entry point and a thread's start leave x30, the return-address
// column, undefined: the walk ends there, once, whatever the personality
// (its default rule would otherwise hand the callee's pc and sp on and
// repeat the frame).
const char *const kAarch64Threads = R"(
#include <pthread.h>
#include <unistd.h>
volatile int *volatile null_pointer;
__attribute__((noinline)) void *waiter(void *arg) { for (;;) pause(); return arg; }
__attribute__((noinline)) void crash(void) { *null_pointer = 1; }
int main(void)
{
	pthread_t t[2];
	for (int i = 0; i < 2; i++)
		pthread_create(&t[i], 0, waiter, 0);
	usleep(100000);
	crash();
	return 0;
}
)";

// gdb-multiarch's pcs of every thread of qemu's core, past main, by thread id.
std::map<pid_t, std::vector<uint64_t>> gdb_multiarch_threads(const Aarch64Dump &d)
{
	std::string out = gdb_multiarch(d, "-ex 'set backtrace past-main on' -ex 'set backtrace past-entry on' "
	                                   "-ex 'thread apply all frame apply all -q p/x $pc'");
	std::map<pid_t, std::vector<uint64_t>> all;
	std::vector<uint64_t> *current = nullptr;
	static const std::regex thread(R"(^Thread \d+ .*\(LWP (\d+)\)\)?:$)");
	static const std::regex value(R"(^\$\d+ = (0x[0-9a-f]+)$)");
	std::smatch m;
	for (const std::string &line : lines_of(out)) {
		if (std::regex_match(line, m, thread))
			current = &all[std::stoi(m[1])];
		else if (current != nullptr && std::regex_match(line, m, value))
			current->push_back(std::stoull(m[1], nullptr, 16));
	}
	return all;
}

TEST(StackEndAarch64, EveryThreadEndsOnceAtItsStart)
{
	if (!have_tool("gdb-multiarch"))
		GTEST_SKIP() << "gdb-multiarch is not installed";
	TempDir dir;
	VX_AARCH64_DUMP(d, dir, "threads", kAarch64Threads, "-O2 -no-pie -pthread");
	auto gdb = gdb_multiarch_threads(d);
	ASSERT_EQ(gdb.size(), 3u);
	for (vx_personality personality : {VX_PERSONALITY_GDB, VX_PERSONALITY_STRICT}) {
		SCOPED_TRACE(personality);
		vx_process_options options{};
		options.personality = personality;
		CoreProcess cp(d.dump, d.program, &options);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		ASSERT_EQ(cp.process.n_threads, 3u);
		for (const auto &[tid, want] : gdb) {
			SCOPED_TRACE(tid);
			vx_thread *t = vx_process_thread_get(&cp.process, tid);
			ASSERT_NE(t, nullptr);
			// _start or thread_start last, once.
			EXPECT_EQ(unwound_pcs(t, 256), want);
		}
	}
	// Each ends because the file's unwinder finds x30 undefined there (a
	// step to a copy of the frame would be refused too, but later).
	CoreProcess cp(d.dump, d.program);
	ASSERT_TRUE(cp.attached);
	expect_outermost_frames_end_in_their_files(&cp.process);
}

} // namespace
