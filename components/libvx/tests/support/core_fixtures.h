// Core files of a threaded test program (written by the kernel or by gcore)
// opened as processes, and gdb's view of the same cores as the oracle.
#pragma once

#include <elf.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "vx/process.h"
#include "vx/target.h"

namespace vxi::test {

// The program headers of an ELF64 core held in memory.
std::vector<Elf64_Phdr> core_program_headers(const std::vector<uint8_t> &core);
// Writes the core's first size bytes to a file: the core cut short, as a
// size limit or a full disk leaves it.
void write_cut_core(const std::filesystem::path &to, const std::vector<uint8_t> &core, uint64_t size);

// How the program ends up in its core.
enum class CoreMode {
	sleep,         // every thread waits; gcore writes the core
	worker_crash,  // one worker dereferences null
	handler_fault, // one worker faults inside its SIGUSR1 handler
	plt_fault,     // a call faults inside its PLT entry (the GOT unreadable)
	resolver_fault, // the lazy-binding resolver faults (a bad link map)
};

// The threaded C program: `threads` workers, each calling outer -> middle ->
// leaf; argv: mode number, ready-file path.
extern const char *const kThreadedSource;

// Compiles kThreadedSource with gcc and the flags (plus -pthread).
std::filesystem::path make_threaded(const TempDir &dir, const std::string &name, const std::string &flags,
    int threads = 4);

// Runs the program in `mode` and returns the core written for it (kernel for
// the crash modes, gcore for sleep), or nullopt with the reason. Every child
// is ended by its pid.
std::optional<std::filesystem::path> make_core(const TempDir &dir, const std::filesystem::path &program,
    CoreMode mode, std::string *why);

// The core the kernel writes when the program, started with the arguments
// in the work directory (with `environment`, NAME=value words, added),
// crashes; nullopt with the reason when it writes none. The program is
// ended by its pid when it outlives a deadline.
std::optional<std::filesystem::path> kernel_core(const std::filesystem::path &work,
    const std::filesystem::path &program, const std::vector<std::string> &args, std::string *why,
    const std::string &environment = "");

// gcore's core of the running process pid, written at prefix.PID; the
// process is then ended by its pid (killed and reaped) either way.
std::optional<std::filesystem::path> gcore_and_end(pid_t pid, const std::filesystem::path &prefix, std::string *why);
// gcore's core of the running process pid, written at prefix.PID; the
// process goes on.
std::optional<std::filesystem::path> gcore_of(pid_t pid, const std::filesystem::path &prefix, std::string *why);

// A test program compiled from source (compile's arguments, its name under
// dir) and the core make_core writes for it in mode; no core, with the
// reason in why, when either step failed.
struct SourceCore {
	std::filesystem::path program;
	std::optional<std::filesystem::path> core;
	std::string why;
};
SourceCore source_core(const TempDir &dir, const std::string &name, const std::string &compiler,
    const std::string &source, const std::string &flags, CoreMode mode, const std::string &language = "c");

// A core opened through the registry and attached as a process; both are
// released when it goes.
struct CoreProcess {
	vx_target target{};
	vx_process process{};
	vx_error error{};
	bool opened = false, attached = false;
	CoreProcess(const std::filesystem::path &core, const std::filesystem::path &executable,
	    const vx_process_options *options = nullptr);
	~CoreProcess();
	CoreProcess(const CoreProcess &) = delete;
	CoreProcess &operator=(const CoreProcess &) = delete;
};

// gdb's reading of one core.
struct GdbThread {
	pid_t tid = 0;
	bool current = false; // gdb's selected thread: the faulting one
	std::map<std::string, uint64_t> registers;
	std::vector<uint64_t> backtrace; // pc of each frame
};
struct GdbMapping {
	uint64_t start, end, offset;
	std::string path;
};
struct GdbView {
	std::vector<GdbThread> threads;
	std::vector<GdbMapping> mappings;
	int signo = 0;
	int code = 0;
};
// gdb -batch with the commands (-ex '...' words) on the program and core: its output.
std::string gdb(const std::filesystem::path &program, const std::filesystem::path &core, const std::string &commands);
GdbView gdb_view(const std::filesystem::path &program, const std::filesystem::path &core);
// What gdb printed for each command after "$N = ", in order; "" where it
// printed no value. Arrays and strings print whole.
std::vector<std::string> gdb_prints(const std::filesystem::path &program, const std::filesystem::path &core,
    const std::vector<std::string> &commands);
// gdb's x/Ngx at each address: the words, empty where gdb cannot read.
std::vector<std::vector<uint64_t>> gdb_words(const std::filesystem::path &program,
    const std::filesystem::path &core, const std::vector<uint64_t> &addresses, int count);

} // namespace vxi::test
