// Programs whose threads wait or fault in the places that are hard to unwind
// (signal handlers, PLT entries, the lazy-binding resolver, noreturn calls as
// a function's last instruction), and the frames gdb and eu-stack find in
// their cores: the oracles of end-to-end unwinding.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core_fixtures.h"
#include "fixture.h"
#include "vx/process.h"

namespace vxi::test {

// C and C++ programs run by make_core: argv[1] a CoreMode number (sleep,
// worker_crash, handler_fault, plt_fault, resolver_fault; the C++ one knows
// the first three), argv[2] the file written once every thread waits.
extern const char *const kUnwindCSource;
extern const char *const kUnwindCxxSource;

// One physical frame as gdb sees it: its pc and the "frame at" value of
// `info frame` (0 for the outermost frame, whose caller is undefined).
struct OracleFrame {
	uint64_t pc = 0;
	uint64_t cfa = 0;
	bool sigtramp = false; // gdb's signal-trampoline frame
	std::string name;
};
// gdb's frames of every thread, by thread id, innermost first; inline and
// tail-call frames (gdb's own, made from debugging information) are left
// out. past_main: the frames beyond main and the entry point too, up to
// where gdb finds the outermost frame.
std::map<pid_t, std::vector<OracleFrame>> gdb_frames(const std::filesystem::path &program,
    const std::filesystem::path &core, bool past_main = false);
// eu-stack's pcs of every thread, by thread id.
std::map<pid_t, std::vector<uint64_t>> eu_stack_pcs(const std::filesystem::path &program,
    const std::filesystem::path &core);

// One frame of a walk: its pc, its CFA (the caller's stack pointer after the
// step; 0 for the last frame) and the flags of its cursor.
struct WalkFrame {
	uint64_t pc = 0;
	uint64_t cfa = 0;
	uint32_t flags = 0;
};
// Our frames and gdb's side by side, one line each, for failure messages.
std::string describe(const std::vector<WalkFrame> &ours, const std::vector<OracleFrame> &gdb);
// Walks a thread as the stack-trace walk does: every step on a cursor of
// its own, copied from and linked to its callee's, through
// vx_process_unwind; at most `limit` frames.
std::vector<WalkFrame> walk_thread(struct vx_thread *thread, struct vx_error *error, size_t limit = 256);
// The same walk on one cursor stepped in place.
std::vector<WalkFrame> walk_thread_in_place(struct vx_thread *thread, struct vx_error *error, size_t limit = 256);

// One build of a fixture program and the cores made of it.
struct UnwindBuild {
	std::string name, compiler, source, flags;
	std::vector<CoreMode> modes;
	std::string after = {}; // a command run on the program before its cores, with "%s" its path
};
struct UnwindCore {
	std::string name; // build/mode
	std::filesystem::path program, core;
};
// Compiles each build (with -g -pthread) and makes its cores; what could not
// be made is added to `problems`.
std::vector<UnwindCore> make_unwind_cores(const TempDir &dir, const std::vector<UnwindBuild> &builds,
    std::string &problems);

// What a check of one core saw.
struct CoreCheck {
	size_t cores = 0, threads = 0, frames = 0, signal_frames = 0;
};
// Every frame of every thread of the core, walked both ways and by the
// stack-trace walk, against gdb (pc, CFA, signal frames) and eu-stack (pc);
// every step follows call-frame information. Failures are reported through
// gtest.
void expect_core_agrees(const std::filesystem::path &program, const std::filesystem::path &core, CoreCheck &check);
// True when gdb and eu-stack are there to ask.
bool have_unwind_oracles();
// Makes the cores of the builds and checks each (expect_core_agrees).
CoreCheck expect_builds_agree(const std::vector<UnwindBuild> &builds);

} // namespace vxi::test
