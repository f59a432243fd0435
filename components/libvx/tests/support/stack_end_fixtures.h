// Programs whose cores end their stacks in the hard places: a call through
// a bad function pointer, a stack overflow caught on an alternate signal
// stack, code made at run time, a Go program; and the comparison of a
// core's walk with gdb's frames past main.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "unwind_fixtures.h"

namespace vxi::test {

// argv[1]: 1 calls through a null pointer, 2 to an unmapped address, 3 into
// a writable data buffer, 4 through a null pointer under a SIGSEGV handler
// that faults in turn. A second thread waits in pause meanwhile.
extern const char *const kBadCallSource;
// The main thread recurses in 64 KiB frames until its stack overflows; the
// SIGSEGV handler runs on an alternate signal stack and faults in turn.
extern const char *const kOverflowSource;
// Calls code it made in an executable buffer, which points its saved frame
// pointer at itself and traps.
extern const char *const kJitSource;
// Goroutines wait on a channel, one in a system call on a thread of its
// own; argv[2] is written once they wait.
extern const char *const kGoSource;
// Every goroutine waits and the main goroutine, locked to the main thread,
// sleeps: the main thread waits on the stack the process started on.
// argv[1] "quit" ends it with SIGQUIT's default action (a kernel core of
// every thread where it waits), else names the ready file.
extern const char *const kGoIdleSource;
// kGoIdleSource's main thread walked: every frame's code executable, the
// last runtime.newproc.abi0 (rt0_go's call, below it what the runtime left
// on the stack); with gdb's frames of the thread, ours are gdb's up to there
// and gdb goes on.
void expect_go_main_thread_ends_at_its_start(struct vx_process *process, const std::vector<OracleFrame> *gdb);

// Builds the Go source (kGoSource, or the text given) into dir/name with
// go's caches in dir and no network; nullopt with the reason when go is
// missing or fails.
std::optional<std::filesystem::path> build_go(const TempDir &dir, const std::string &name, std::string *why);
std::optional<std::filesystem::path> build_go(const TempDir &dir, const std::string &name, const std::string &text,
    std::string *why);

// A kernel core of the program run with the arguments, in a fresh work
// directory under dir.
std::optional<std::filesystem::path> crash_core(const TempDir &dir, const std::filesystem::path &program,
    const std::vector<std::string> &args, std::string *why);


// The function name of each frame of a walk (a caller's by its return
// address less one), "??" where none.
std::vector<std::string> frame_names(struct vx_thread *thread, const std::vector<uint64_t> &pcs);
// The pcs of the library's stack walk of the thread (at most limit frames).
std::vector<uint64_t> stack_walk_pcs(struct vx_thread *thread, size_t limit = 256);

// A compiler and the flags a test program is built with.
struct Build {
	std::string compiler, flags;
};
// The build's name in file names and traces: "gcc-O2", ...
std::string build_name(const Build &b);

// The program built from source into dir/(name + build name), and the core
// the kernel writes when it crashes without arguments; nullopt, the test
// failed, when either fails.
std::optional<std::filesystem::path> build_and_crash(const TempDir &dir, const std::string &name, const char *source,
    const Build &b, std::filesystem::path &program);

// Every thread of the core walked (at most `limit` frames) against gdb's
// frames past main: the same number of frames, the same pc, and the same
// CFA where gdb knows one. `expected` may rewrite gdb's frames of a thread
// first (what this library does differently on purpose), or answer false to
// leave the thread out. Answers the number of frames compared.
using GdbEdit = std::function<bool(std::vector<OracleFrame> &)>;
size_t expect_walks_match_gdb(const std::filesystem::path &program, const std::filesystem::path &core,
    size_t limit = 256, const GdbEdit &expected = nullptr);
// Keeps only gdb's walks of Go threads that the runtime ends with a return
// address of 0 (goexit, mcall, clone), with that 0 left out, and counts
// them in kept; any other thread's stack top may hold a stale word.
GdbEdit go_thread_ends(size_t &kept);

} // namespace vxi::test
