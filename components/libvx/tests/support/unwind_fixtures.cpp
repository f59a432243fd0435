/*
 * Provides the C and C++ programs used for unwinding tests, parsers that turn gdb and eu-stack
 * output into reference frames for each core thread, two ways of walking a thread with the
 * library's cursor, and the checks that tie them together. expect_builds_agree compiles each
 * UnwindBuild and makes its cores through make_unwind_cores. It then hands each core to
 * expect_core_agrees, which compares the cursor walk with gdb's pcs, CFAs and signal frames, with
 * eu-stack's pcs, with an in-place walk and with vx_thread_unwind. Counts build up in one
 * CoreCheck across all cores.
 */
#include "unwind_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "core_fixtures.h"
#include "elf_fixtures.h"
#include "fixture.h"
#include "vx/frame.h"
#include "vx/vx_unwind.h"

namespace fs = std::filesystem;

namespace vxi::test {

// Main and four workers meet at a five-way barrier, then each worker stops in its own shape.
// Worker 0 goes through outer, middle, realigned and leaf; 1 calls a noreturn function; 2 is in a
// SIGUSR1 handler; 3 raises SIGUSR1 from a SIGUSR2 handler running on an alternate stack. argv[1]
// picks the crash: 1 is a null store in leaf, 2 a null store in the handler not on the alternate
// stack, 3 and 4 a call through a PLT entry whose GOT page was made unreadable, and 4 also
// overwrites GOT[1] first.
const char *const kUnwindCSource = R"SRC(
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

static int mode;
static pthread_barrier_t barrier;
volatile int *volatile null_pointer;
volatile int sink;
extern void *_GLOBAL_OFFSET_TABLE_[];

__attribute__((noinline)) void wait_here(void)
{
	for (;;)
		pause();
}

/* The call is the function's last instruction: the return address lies
   past the function's end. */
__attribute__((noreturn, noinline)) void forever(void)
{
	for (;;)
		pause();
}
__attribute__((noinline)) void ends_in_noreturn(long i)
{
	sink += i;
	forever();
}

static __thread int on_alternate_stack;

__attribute__((noinline)) void in_handler(int s)
{
	sink = s;
	if (mode == 2 && !on_alternate_stack) {
		usleep(100000); /* every other thread waits first */
		*null_pointer = s;
	}
	wait_here();
}
void handler(int s) { in_handler(s); }
/* On the alternate stack: a second signal nests inside this handler. */
void alternate_handler(int s)
{
	on_alternate_stack = s;
	pthread_kill(pthread_self(), SIGUSR1);
	sink++;
}

__attribute__((noinline)) void through_plt(void)
{
	uintptr_t page = (uintptr_t)&_GLOBAL_OFFSET_TABLE_[3] & ~(uintptr_t)4095;
	if (mode == 4) {
		/* The resolver meets a link map it cannot read. */
		mprotect((void *)((uintptr_t)_GLOBAL_OFFSET_TABLE_ & ~(uintptr_t)4095), 4096, PROT_READ | PROT_WRITE);
		_GLOBAL_OFFSET_TABLE_[1] = (void *)16;
		getppid();
	}
	/* The entry's jump cannot read its GOT slot. */
	mprotect((void *)page, 4096, PROT_NONE);
	getppid();
}

__attribute__((noinline)) void leaf(long i)
{
	if (mode == 1 || mode >= 3)
		usleep(100000); /* every other thread waits first */
	if (mode == 1)
		*null_pointer = (int)i;
	if (mode >= 3)
		through_plt();
	wait_here();
	sink++;
}
/* An over-aligned local and a variable-length array: the stack is realigned
   through a register, and the CFA is an expression over the saved one. */
__attribute__((noinline)) void realigned(long i)
{
	_Alignas(64) volatile char buf[64];
	volatile char vla[(i & 7) + 8];
	buf[0] = (char)i;
	vla[0] = buf[0];
	leaf(i + vla[0]);
	sink++;
}
__attribute__((noinline)) void middle(long i) { realigned(i + sink); sink++; }
__attribute__((noinline)) void outer(long i) { middle(i + sink); sink++; }

void *worker(void *arg)
{
	long i = (long)arg;
	pthread_barrier_wait(&barrier);
	if (i == 0)
		outer(i);
	else if (i == 1)
		ends_in_noreturn(i);
	else if (i == 2)
		pthread_kill(pthread_self(), SIGUSR1);
	else {
		stack_t st = {0};
		st.ss_size = 65536;
		st.ss_sp = mmap(0, st.ss_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		sigaltstack(&st, 0);
		pthread_kill(pthread_self(), SIGUSR2);
	}
	wait_here();
	return 0;
}

int main(int argc, char **argv)
{
	mode = argc > 1 ? atoi(argv[1]) : 0;
	signal(SIGUSR1, handler);
	struct sigaction sa = {0};
	sa.sa_handler = alternate_handler;
	sa.sa_flags = SA_ONSTACK;
	sigaction(SIGUSR2, &sa, 0);
	pthread_barrier_init(&barrier, 0, 5);
	pthread_t t[4];
	for (long i = 0; i < 4; i++)
		pthread_create(&t[i], 0, worker, (void *)i);
	pthread_barrier_wait(&barrier);
	usleep(20000);
	if (argc > 2) {
		FILE *f = fopen(argv[2], "w");
		if (f) { fputs("ready", f); fclose(f); }
	}
	wait_here();
}
)SRC";

// Four std::thread workers stop in different places: recurse<3> down to a virtual Square::run
// reached through a unique_ptr, a call to a noreturn function, a SIGUSR1 handler, and a wait
// inside a catch block. Mode 1 faults in run and mode 2 in the handler. main joins the first
// thread, which never returns, so the process lives until it crashes or is killed.
const char *const kUnwindCxxSource = R"SRC(
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

static int mode;
volatile int *volatile null_pointer;
volatile int sink;

__attribute__((noinline)) void wait_here()
{
	for (;;)
		pause();
}
[[noreturn]] __attribute__((noinline)) void forever()
{
	for (;;)
		pause();
}
__attribute__((noinline)) void ends_in_noreturn(long i)
{
	sink += i;
	forever();
}

struct Shape {
	virtual ~Shape() = default;
	virtual void run(long i) = 0;
};
struct Square : Shape {
	__attribute__((noinline)) void run(long i) override
	{
		if (mode == 1) {
			usleep(100000); // every other thread waits first
			*null_pointer = static_cast<int>(i);
		}
		wait_here();
		sink++;
	}
};

template <int N> __attribute__((noinline)) void recurse(long i)
{
	sink += N;
	recurse<N - 1>(i + sink);
	sink++;
}
template <> __attribute__((noinline)) void recurse<0>(long i)
{
	std::unique_ptr<Shape> s(new Square);
	s->run(i);
}

static __thread int on_alternate_stack;

__attribute__((noinline)) void in_handler(int s)
{
	sink = s;
	if (mode == 2 && !on_alternate_stack) {
		usleep(100000);
		*null_pointer = s;
	}
	wait_here();
}
extern "C" void handler(int s) { in_handler(s); }

__attribute__((noinline)) void in_catch(long i)
{
	try {
		if (sink + i >= 0)
			throw std::runtime_error("caught");
	} catch (const std::exception &) {
		wait_here();
	}
}

int main(int argc, char **argv)
{
	mode = argc > 1 ? std::atoi(argv[1]) : 0;
	signal(SIGUSR1, handler);
	std::vector<std::thread> threads;
	threads.emplace_back([] { recurse<3>(0); });
	threads.emplace_back(ends_in_noreturn, 1);
	threads.emplace_back([] { pthread_kill(pthread_self(), SIGUSR1); wait_here(); });
	threads.emplace_back(in_catch, 2);
	usleep(50000);
	if (argc > 2) {
		if (FILE *f = std::fopen(argv[2], "w")) {
			std::fputs("ready", f);
			std::fclose(f);
		}
	}
	threads.front().join();
}
)SRC";

namespace {

// Walks every thread's frames: pc, "frame at" and gdb's frame type.
const char *const kFramesScript = R"SRC(
import gdb, re
gdb.execute("set width 0")
gdb.execute("set pagination off")
for th in sorted(gdb.selected_inferior().threads(), key=lambda t: t.ptid[1]):
    th.switch()
    print("THREAD %d" % th.ptid[1])
    f = gdb.newest_frame()
    while f is not None:
        f.select()
        m = re.search(r"frame at (0x[0-9a-f]+)", gdb.execute("info frame", to_string=True))
        print("FRAME %#x %s %d %s" % (f.pc(), m.group(1) if m else "0x0", f.type(), f.name()))
        f = f.older()
)SRC";

} // namespace

// Writes the script next to the core and runs gdb in batch mode with a 120-second timeout,
// discarding stderr. Its THREAD and FRAME lines are parsed into frames per thread id, so a gdb
// failure leaves the map empty or partial.
std::map<pid_t, std::vector<OracleFrame>> gdb_frames(const fs::path &program, const fs::path &core, bool past_main)
{
	fs::path script = core;
	script += ".frames.py";
	write_file(script, std::string(kFramesScript));
	// past_main lets gdb carry on beyond main and the program's entry point.
	std::string options = past_main ? "-ex 'set backtrace past-main on' -ex 'set backtrace past-entry on' " : "";
	std::string out = run("timeout 120 gdb -nx -batch " + options + "-x " + quote(script.string()) + " " +
	    quote(program.string()) + " " + quote(core.string()) + " 2>/dev/null")
	                      .out;
	static const std::regex thread(R"(^THREAD (\d+)$)");
	static const std::regex frame(R"(^FRAME (0x[0-9a-f]+) (0x[0-9a-f]+) (\d+) (.*)$)");
	std::map<pid_t, std::vector<OracleFrame>> all;
	std::vector<OracleFrame> *current = nullptr;
	for (const std::string &line : lines_of(out)) {
		std::smatch m;
		if (std::regex_match(line, m, thread)) {
			// FRAME lines before any THREAD line are dropped, because current is still null.
			current = &all[std::stoi(m[1].str())];
		} else if (current != nullptr && std::regex_match(line, m, frame)) {
			// gdb.INLINE_FRAME 2 and gdb.TAILCALL_FRAME 3 have no stack of
			// their own.
			int type = std::stoi(m[3].str());
			if (type == 2 || type == 3)
				continue;
			// Each kept frame holds the pc, the "frame at" address (0 when info frame printed
			// none), whether gdb typed the frame as a signal trampoline, and its name.
			current->push_back({std::stoull(m[1].str(), nullptr, 16), std::stoull(m[2].str(), nullptr, 16),
			    type == 4, m[4].str()}); // gdb.SIGTRAMP_FRAME
		}
	}
	return all;
}

// Runs eu-stack quietly on the core with a 60-second timeout and keeps only the hex address of
// each "#n" line under each "TID n:" header.
std::map<pid_t, std::vector<uint64_t>> eu_stack_pcs(const fs::path &program, const fs::path &core)
{
	std::string out =
	    run("timeout 60 eu-stack -q --core " + quote(core.string()) + " -e " + quote(program.string()) + " 2>/dev/null")
	        .out;
	static const std::regex thread(R"(^TID (\d+):$)");
	static const std::regex frame(R"(^#\d+\s+(0x[0-9a-f]+).*$)");
	std::map<pid_t, std::vector<uint64_t>> all;
	std::vector<uint64_t> *current = nullptr;
	for (const std::string &line : lines_of(out)) {
		std::smatch m;
		if (std::regex_match(line, m, thread))
			current = &all[std::stoi(m[1].str())];
		else if (current != nullptr && std::regex_match(line, m, frame))
			current->push_back(std::stoull(m[1].str(), nullptr, 16));
	}
	return all;
}

// Gives each frame its own cursor. Before each step it copies the previous cursor into the next
// and links the two both ways as callee and caller, then steps the copy with vx_process_unwind.
// The walk stops at limit frames or at the first step that does not succeed.
std::vector<WalkFrame> walk_thread(vx_thread *thread, vx_error *error, size_t limit)
{
	// The vector is sized once and never grows, so the callee and caller pointers into it stay
	// valid for the whole walk.
	std::vector<vx_unwind_cursor> cursors(limit);
	std::vector<WalkFrame> frames;
	if (limit == 0 || !vx_unwind_cursor_init_thread(&cursors[0], thread, error))
		return frames;
	// A frame's cfa stays 0 until a caller is found, so the last frame of every walk keeps 0.
	frames.push_back({cursors[0].registers.ip, 0, cursors[0].flags});
	for (size_t i = 1; i < limit; i++) {
		vx_unwind_cursor &last = cursors[i - 1], &next = cursors[i];
		next = last;
		next.callee = &last;
		next.caller = nullptr;
		last.caller = &next;
		if (vx_process_unwind(&next, error) != VX_UNWIND_RESULT_SUCCESS)
			break;
		// The stepped cursor's fp becomes the cfa of the frame just left: frame 0 gets cursor 1's
		// fp, frame 1 gets cursor 2's, and so on.
		frames.back().cfa = next.registers.fp;
		frames.push_back({next.registers.ip, 0, next.flags});
	}
	return frames;
}

// Steps one cursor again and again instead of building a linked chain; expect_core_agrees requires
// it to find the same frames as walk_thread.
std::vector<WalkFrame> walk_thread_in_place(vx_thread *thread, vx_error *error, size_t limit)
{
	std::vector<WalkFrame> frames;
	vx_unwind_cursor cursor;
	if (limit == 0 || !vx_unwind_cursor_init_thread(&cursor, thread, error))
		return frames;
	frames.push_back({cursor.registers.ip, 0, cursor.flags});
	while (frames.size() < limit && vx_process_unwind(&cursor, error) == VX_UNWIND_RESULT_SUCCESS) {
		frames.back().cfa = cursor.registers.fp;
		frames.push_back({cursor.registers.ip, 0, cursor.flags});
	}
	return frames;
}

// A failing build, after-command or core mode is appended to problems as "name: reason; " and
// skipped, so one failure does not stop the other builds.
std::vector<UnwindCore> make_unwind_cores(const TempDir &dir, const std::vector<UnwindBuild> &builds,
    std::string &problems)
{
	std::vector<UnwindCore> cores;
	for (const UnwindBuild &b : builds) {
		fs::path program = dir / b.name;
		// A compiler name containing "++" makes the source compile as C++.
		bool cxx = b.compiler.find("++") != std::string::npos;
		if (!compile(b.compiler, b.source, b.flags + " -g -pthread", program, cxx ? "c++" : "c")) {
			problems += b.name + ": does not compile; ";
			continue;
		}
		if (!b.after.empty()) {
			std::string command = b.after;
			// after is a shell command in which the first "%s" is replaced by the quoted program
			// path.
			command.replace(command.find("%s"), 2, quote(program.string()));
			if (run(command).status != 0) {
				problems += b.name + ": " + command + " failed; ";
				continue;
			}
		}
		for (CoreMode mode : b.modes) {
			std::string why;
			auto core = make_core(dir, program, mode, &why);
			if (!core)
				problems += b.name + ": " + why + "; ";
			else
				cores.push_back({b.name + "/" + std::to_string(static_cast<int>(mode)), program, *core});
		}
	}
	return cores;
}

// Lists both walks side by side in hex, one line per index up to the longer walk, with the index
// in decimal. An index only one walk reaches shows only that side.
std::string describe(const std::vector<WalkFrame> &ours, const std::vector<OracleFrame> &gdb)
{
	std::ostringstream s;
	s << std::hex;
	for (size_t i = 0; i < std::max(ours.size(), gdb.size()); i++) {
		s << "\n  #" << std::dec << i << std::hex;
		if (i < ours.size())
			s << " ours pc " << ours[i].pc << " cfa " << ours[i].cfa << " flags " << ours[i].flags;
		if (i < gdb.size())
			s << " | gdb pc " << gdb[i].pc << " cfa " << gdb[i].cfa << " " << gdb[i].name;
	}
	return s.str();
}


void expect_core_agrees(const fs::path &program, const fs::path &core, CoreCheck &check)
{
	// gdb runs here without past_main, so it stops where it normally does, and ours must reach at
	// least that far.
	auto gdb = gdb_frames(program, core);
	auto eu = eu_stack_pcs(program, core);
	CoreProcess cp(core, program);
	ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
	EXPECT_EQ(gdb.size(), static_cast<size_t>(cp.process.n_threads));
	for (const auto &[tid, g] : gdb) {
		vx_thread *t = vx_process_thread_get(&cp.process, tid);
		ASSERT_NE(t, nullptr) << tid;
		vx_error e{};
		std::vector<WalkFrame> ours = walk_thread(t, &e);
		std::string trace = "thread " + std::to_string(tid) + ": " + vx_error_message(&e) + describe(ours, g);
		ASSERT_GE(ours.size(), g.size()) << trace;
		for (size_t i = 0; i < g.size(); i++) {
			SCOPED_TRACE("frame " + std::to_string(i));
			EXPECT_EQ(ours[i].pc, g[i].pc) << trace;
			if (g[i].cfa != 0) { // gdb's outermost frame has none
				EXPECT_EQ(ours[i].cfa, g[i].cfa) << trace;
			}
			// The frame a signal interrupted is a signal frame: its pc is
			// where it stopped, not a return address.
			bool interrupted = i > 0 && g[i - 1].sigtramp;
			// gdb marks the trampoline frame itself, so the signal flag belongs on the frame after
			// it: if gdb's frame 2 is a sigtramp, frame 3 must carry the flag.
			EXPECT_EQ((ours[i].flags & VX_UNWIND_CURSOR_F_SIGNAL) != 0, interrupted) << trace;
			check.signal_frames += interrupted;
		}
		// Frames after the first must not have come from the fallback; frame 0 is left out of this
		// check.
		for (size_t i = 1; i < ours.size(); i++)
			EXPECT_FALSE(ours[i].flags & VX_UNWIND_CURSOR_F_FALLBACK) << "frame " << i << " " << trace;
		std::vector<uint64_t> pcs;
		for (const WalkFrame &f : ours)
			pcs.push_back(f.pc);
		// eu-stack must give the very same pcs over the whole walk, including frames beyond gdb's.
		// A tid missing from eu-stack's output compares against an empty vector.
		EXPECT_EQ(pcs, eu[tid]) << trace;
		// A cursor stepped in place finds the same frames.
		vx_error in_place_error{};
		std::vector<WalkFrame> in_place = walk_thread_in_place(t, &in_place_error);
		ASSERT_EQ(in_place.size(), ours.size()) << trace;
		for (size_t i = 0; i < ours.size(); i++) {
			EXPECT_EQ(in_place[i].pc, ours[i].pc) << "frame " << i << " " << trace;
			EXPECT_EQ(in_place[i].cfa, ours[i].cfa) << "frame " << i << " " << trace;
			// F_CALLER is left out of this comparison, since the two walks set up caller links
			// differently.
			EXPECT_EQ(in_place[i].flags & ~uint32_t{VX_UNWIND_CURSOR_F_CALLER},
			    ours[i].flags & ~uint32_t{VX_UNWIND_CURSOR_F_CALLER}) << "frame " << i << " " << trace;
		}
		// The stack-trace walk finds the same frames and CFAs.
		struct vx stack = {};
		// The stack-trace walk, called with 0, must succeed and give the same number of frames,
		// the same ips and the same CFAs as the cursor walk.
		ASSERT_TRUE(vx_thread_unwind(&stack, t, 0)) << trace;
		EXPECT_EQ(stack.n_frame, ours.size()) << trace;
		for (size_t i = 0; i < std::min(stack.n_frame, ours.size()); i++) {
			EXPECT_EQ(stack.frame[i].cursor.registers.ip, ours[i].pc) << "frame " << i << " " << trace;
			EXPECT_EQ(stack.frame[i].cfa, ours[i].cfa) << "frame " << i << " " << trace;
		}
		vx_deinit(&stack);
		check.threads++;
		check.frames += ours.size();
	}
}

// The core comparisons need both gdb and eu-stack installed.
bool have_unwind_oracles() { return have_tool("gdb") && have_tool("eu-stack"); }

// Builds every program and its cores in one temporary directory and fails the test with any
// collected problems. It then checks each core that was made and returns the counts of cores,
// threads, frames and signal frames.
CoreCheck expect_builds_agree(const std::vector<UnwindBuild> &builds)
{
	CoreCheck check;
	TempDir dir;
	std::string problems;
	std::vector<UnwindCore> cores = make_unwind_cores(dir, builds, problems);
	EXPECT_TRUE(problems.empty()) << problems;
	for (const UnwindCore &c : cores) {
		SCOPED_TRACE(c.name);
		expect_core_agrees(c.program, c.core, check);
		check.cores++;
	}
	return check;
}

} // namespace vxi::test
