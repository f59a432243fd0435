/*
 * Holds the sources of crash programs whose stacks end in awkward places, and the helpers that
 * build them, take kernel cores of them and compare the library's walks of those cores with gdb's.
 * build_and_crash and build_go produce a program, crash_core names and takes its core, and
 * expect_walks_match_gdb walks each core thread with walk_thread and checks pc and CFA frame by
 * frame against gdb_frames, after an optional GdbEdit. Go threads get their own checks:
 * go_thread_ends trims gdb's zero return address, and expect_go_main_thread_ends_at_its_start
 * requires the walk to stop at runtime.newproc.abi0.
 */
#include "stack_end_fixtures.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "core_fixtures.h"
#include "vx/frame.h"
#include "vx/pmap.h"
#include "vx/vx_unwind.h"

namespace fs = std::filesystem;

namespace vxi::test {

// Modes 0 and 1 leave f null, 2 and 3 aim it at an unmapped address and at the data buffer, and 4
// installs the handler that faults again. The three noinline callers each do work after their
// call, so distinct frames stay above the bad call. The usleep gives the waiter time to reach
// pause before the crash.
const char *const kBadCallSource = R"SRC(
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

typedef void (*fn_t)(int);
volatile int sink;
volatile int *volatile null_pointer;
char data_buffer[64] = {1, 2, 3};

__attribute__((noinline)) void jump(fn_t f, int i)
{
	f(i);
	sink += i;
}
__attribute__((noinline)) void middle(fn_t f, int i) { jump(f, i + sink); sink++; }
__attribute__((noinline)) void outer(fn_t f, int i) { middle(f, i + sink); sink++; }

void handler(int s) { sink = s; *null_pointer = s; }

void *waiter(void *arg)
{
	for (;;)
		pause();
	return arg;
}

int main(int argc, char **argv)
{
	int mode = argc > 1 ? atoi(argv[1]) : 0;
	fn_t f = 0;
	if (mode == 2)
		f = (fn_t)0xdead0000;
	if (mode == 3)
		f = (fn_t)(void *)data_buffer;
	if (mode == 4)
		signal(SIGSEGV, handler);
	pthread_t t;
	pthread_create(&t, 0, waiter, 0);
	usleep(50000); /* the waiter is inside pause */
	outer(f, mode);
	return sink;
}
)SRC";

// The volatile 64 KiB array and the addition after the recursive call keep recurse from turning
// into a loop, so the main stack really grows until it overflows. The handler then needs the
// separately mapped 64 KiB alternate stack to run at all.
const char *const kOverflowSource = R"SRC(
#include <signal.h>
#include <sys/mman.h>

volatile int *volatile null_pointer;
volatile int sink;

__attribute__((noinline)) void in_handler(int s) { sink = s; *null_pointer = s; }
void handler(int s) { in_handler(s); }

/* 64 KiB a frame: an 8 MiB stack overflows after about 128 calls. */
__attribute__((noinline)) long recurse(long n)
{
	volatile char big[65536];
	big[n & 0xffff] = (char)n;
	return recurse(n + 1) + big[(n * 7) & 0xffff];
}

int main(void)
{
	stack_t st = {0};
	st.ss_size = 65536;
	st.ss_sp = mmap(0, st.ss_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	sigaltstack(&st, 0);
	struct sigaction sa = {0};
	sa.sa_handler = handler;
	sa.sa_flags = SA_ONSTACK;
	sigaction(SIGSEGV, &sa, 0);
	return (int)recurse(0);
}
)SRC";

// The anonymous mapping is filled while writable, then switched to read and execute before the
// call, so the trap comes from code that no symbol or unwind table covers.
const char *const kJitSource = R"SRC(
#include <string.h>
#include <sys/mman.h>

volatile int sink;

static const unsigned char code[] = {
	0x55,                   /* push %rbp */
	0x48, 0x89, 0xe5,       /* mov %rsp,%rbp */
	0x48, 0x89, 0x6d, 0x00, /* mov %rbp,0x0(%rbp): the saved rbp points at itself */
	0x0f, 0x0b,             /* ud2 */
};

__attribute__((noinline)) void run_jit(void (*f)(void))
{
	f();
	sink++;
}
__attribute__((noinline)) void outer(void (*f)(void)) { run_jit(f); sink++; }

int main(void)
{
	void *buffer = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	memcpy(buffer, code, sizeof code);
	mprotect(buffer, 4096, PROT_READ | PROT_EXEC);
	outer((void (*)(void))buffer);
	return sink;
}
)SRC";

// The goroutine with i == 1 locks its OS thread and sleeps in nanosleep forever; the others block
// on an unbuffered channel that nothing sends on. With at least three arguments, argv[2] gets the
// ready file after a 50 ms wait.
const char *const kGoSource = R"SRC(
package main

import (
	"os"
	"runtime"
	"syscall"
	"time"
)

var sink int

//go:noinline
func leaf(ch chan int, i int) {
	sink += i
	if i == 1 {
		runtime.LockOSThread()
		for {
			ts := syscall.Timespec{Sec: 3600}
			syscall.Nanosleep(&ts, nil)
		}
	}
	<-ch
}

//go:noinline
func middle(ch chan int, i int) { leaf(ch, i+1) }

func main() {
	ch := make(chan int)
	for i := 0; i < 4; i++ {
		go middle(ch, i)
	}
	time.Sleep(50 * time.Millisecond)
	if len(os.Args) > 2 {
		os.WriteFile(os.Args[2], []byte("ready"), 0o644)
	}
	time.Sleep(time.Hour)
}
)SRC";

// Below the main thread's frames lie what the runtime left on the
// process's first stack: rt0_go's call of newproc, the g0 variable, argc,
// the auxiliary vector.
const char *const kGoIdleSource = R"SRC(
package main
import (
	"os"
	"runtime"
	"syscall"
	"time"
	"unsafe"
)
func init() { runtime.LockOSThread() }
func main() {
	ch := make(chan int)
	for i := 0; i < 4; i++ {
		go func() { <-ch }()
	}
	time.Sleep(50 * time.Millisecond)
	if len(os.Args) > 1 && os.Args[1] == "quit" {
		go func() {
			var act [4]uint64 // SIG_DFL: the kernel writes the core, no handler runs
			syscall.RawSyscall6(syscall.SYS_RT_SIGACTION, uintptr(syscall.SIGQUIT), uintptr(unsafe.Pointer(&act)), 0, 8, 0, 0)
			syscall.Kill(os.Getpid(), syscall.SIGQUIT)
		}()
	} else if len(os.Args) > 1 {
		os.WriteFile(os.Args[1], []byte("ready"), 0o644)
	}
	time.Sleep(time.Hour)
}
)SRC";

// A walk that must end where gdb's goes on into what the runtime left on
// the stack.
void expect_go_main_thread_ends_at_its_start(vx_process *process, const std::vector<OracleFrame> *gdb)
{
	// Only the thread whose tid equals the pid, the main thread, is checked.
	vx_thread *t = vx_process_thread_get(process, process->pid);
	ASSERT_NE(t, nullptr);
	vx_error e{};
	std::vector<WalkFrame> ours = walk_thread(t, &e);
	ASSERT_FALSE(ours.empty());
	vx_pmap *map = vx_pmap_get(process, VX_PMAP_EXECUTABLE);
	for (size_t i = 1; i < ours.size(); i++) {
		// Each caller's pc is a return address, so pc - 1 is looked up to land inside the call's
		// own mapping; frame 0 is skipped.
		vx_pmap_entry *code = vx_pmap_find(map, ours[i].pc - 1);
		EXPECT_TRUE(code != nullptr && (code->mode & VX_PMAP_MODE_EXEC)) << "frame " << i;
	}
	// The walk's last frame must be rt0_go's call site, so nothing the runtime left further down
	// is taken as a frame.
	const char *last = vx_symbol_name_address(&t->cursor, ours.back().pc - 1);
	ASSERT_NE(last, nullptr);
	EXPECT_STREQ(last, "runtime.newproc.abi0");
	if (gdb == nullptr)
		return;
	// With gdb's frames given, gdb must list strictly more frames than ours, and each of ours must
	// carry gdb's pc at the same index.
	ASSERT_GT(gdb->size(), ours.size()) << "gdb goes on past the runtime's frame" << describe(ours, *gdb);
	for (size_t i = 0; i < ours.size(); i++)
		EXPECT_EQ(ours[i].pc, (*gdb)[i].pc) << "frame " << i << describe(ours, *gdb);
}

GdbEdit go_thread_ends(size_t &kept)
{
	// The lambda captures kept by reference, so the caller's counter must outlive every use of the
	// returned GdbEdit.
	return [&kept](std::vector<OracleFrame> &g) {
		// Keeps a walk only when its last frame has pc 0 and the frame before it is goexit, mcall
		// or clone; that 0 frame is then dropped. For example, [..., runtime.goexit, 0] becomes
		// [..., runtime.goexit] and kept goes up by one.
		if (g.size() < 2 || g.back().pc != 0)
			return false;
		const std::string &last = g[g.size() - 2].name;
		if (last != "runtime.goexit" && last != "runtime.mcall" && last != "runtime.clone")
			return false;
		g.pop_back();
		kept++;
		return true;
	};
}

std::optional<fs::path> build_go(const TempDir &dir, const std::string &name, std::string *why)
{
	// Same as the four-argument form, with kGoSource as the text.
	return build_go(dir, name, kGoSource, why);
}

std::optional<fs::path> build_go(const TempDir &dir, const std::string &name, const std::string &text,
    std::string *why)
{
	if (!have_tool("go")) {
		*why = "go is not installed";
		return std::nullopt;
	}
	fs::path source = dir / (name + ".go"), out = dir / name;
	write_file(source, text);
	// The caches and GOPATH live under dir, with the proxy and modules turned off and cgo
	// disabled, so the build reaches no network and writes nothing outside dir.
	std::string env = "GOCACHE=" + quote((dir / "gocache").string()) + " GOPATH=" + quote((dir / "gopath").string()) +
	    " GOPROXY=off GO111MODULE=off GOFLAGS= CGO_ENABLED=0";
	RunResult r = run("cd " + quote(dir.path().string()) + " && env " + env + " go build -o " + quote(out.string()) +
	    " " + quote(source.string()));
	// A zero exit status without the output file still counts as a failure; why then carries go's
	// stderr.
	if (r.status != 0 || !fs::exists(out)) {
		*why = "go build failed: " + r.err;
		return std::nullopt;
	}
	return out;
}

std::optional<fs::path> crash_core(const TempDir &dir, const fs::path &program, const std::vector<std::string> &args,
    std::string *why)
{
	// The core's name joins the program's file name, ".crash" and each argument with dots. Program
	// bad with args {"2"} gives bad.crash.2, so runs with different arguments keep separate cores.
	std::string name = program.filename().string() + ".crash";
	for (const std::string &a : args)
		name += "." + a;
	return kernel_core(dir / name, program, args, why);
}

std::vector<std::string> frame_names(vx_thread *thread, const std::vector<uint64_t> &pcs)
{
	std::vector<std::string> names;
	for (size_t i = 0; i < pcs.size(); i++) {
		// Frame 0's pc is where execution stopped and is looked up as it is. Every later pc is a
		// return address and is looked up one byte earlier, so a call that ends its function still
		// names the caller.
		const char *name = vx_symbol_name_address(&thread->cursor, pcs[i] - (i > 0 ? 1 : 0));
		names.push_back(name != nullptr ? name : "??");
	}
	return names;
}

std::vector<uint64_t> stack_walk_pcs(vx_thread *thread, size_t limit)
{
	struct vx stack = {};
	std::vector<uint64_t> pcs;
	// An unwind that fails marks the test failed. Only each frame's ip is kept, and the trace is
	// released before returning.
	EXPECT_TRUE(vx_thread_unwind(&stack, thread, limit));
	for (size_t i = 0; i < stack.n_frame; i++)
		pcs.push_back(stack.frame[i].cursor.registers.ip);
	vx_deinit(&stack);
	return pcs;
}

std::string build_name(const Build &b)
{
	// Joins the two with no separator, so "gcc" with flags "-O2" gives "gcc-O2".
	return b.compiler + b.flags;
}

std::optional<fs::path> build_and_crash(const TempDir &dir, const std::string &name, const char *source,
    const Build &b, fs::path &program)
{
	program = dir / (name + build_name(b));
	// -g is always appended so gdb and the library have debug info to compare.
	if (!compile(b.compiler, source, b.flags + " -g", program)) {
		ADD_FAILURE() << "cannot build " << program;
		return std::nullopt;
	}
	std::string why;
	// The core comes from a run with no arguments; a failure to get one fails the test with
	// crash_core's reason.
	auto core = crash_core(dir, program, {}, &why);
	EXPECT_TRUE(core) << why;
	return core;
}

size_t expect_walks_match_gdb(const fs::path &program, const fs::path &core, size_t limit, const GdbEdit &expected)
{
	// gdb walks past main and the entry point so its frames reach as deep as this library's.
	auto gdb = gdb_frames(program, core, true);
	CoreProcess cp(core, program);
	EXPECT_TRUE(cp.attached) << vx_error_message(&cp.error);
	if (!cp.attached)
		return 0;
	// gdb must report exactly as many threads as the core holds.
	EXPECT_EQ(gdb.size(), static_cast<size_t>(cp.process.n_threads));
	size_t compared = 0;
	for (auto &[tid, g] : gdb) {
		// A GdbEdit that answers false leaves the thread out entirely; one that answers true may
		// already have rewritten g.
		if (expected && !expected(g))
			continue;
		vx_thread *t = vx_process_thread_get(&cp.process, tid);
		EXPECT_NE(t, nullptr) << tid;
		if (t == nullptr)
			continue;
		vx_error e{};
		std::vector<WalkFrame> ours = walk_thread(t, &e, limit);
		std::string trace = "thread " + std::to_string(tid) + ": " + vx_error_message(&e) + describe(ours, g);
		EXPECT_EQ(ours.size(), g.size()) << trace;
		for (size_t i = 0; i < std::min(ours.size(), g.size()); i++) {
			// Frames are compared only over the shorter walk, so a length mismatch is reported
			// once and neither vector is read past its end.
			EXPECT_EQ(ours[i].pc, g[i].pc) << "frame " << i << " " << trace;
			// The outermost frame has no caller to give it a CFA.
			if (g[i].cfa != 0 && i + 1 < g.size()) {
				// A CFA is checked only where gdb gives a nonzero one.
				EXPECT_EQ(ours[i].cfa, g[i].cfa) << "frame " << i << " " << trace;
			}
		}
		// compared grows by the overlap of the two walks: 7 of ours against 6 of gdb's adds 6.
		compared += std::min(ours.size(), g.size());
	}
	return compared;
}

} // namespace vxi::test
