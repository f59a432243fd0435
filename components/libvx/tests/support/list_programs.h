// A threaded program that corrupts the lists its process keeps in memory
// (the thread library's list of thread descriptors, the dynamic linker's
// list of objects) and then blocks or crashes; and what a test reads of
// each of its threads: the names of its frames and its thread-local
// variable.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vx/process.h"

namespace vxi::test {

// argv: the ready file, a word the program ignores, a mode, and "crash" to
// crash in leaf() (called from main) once ready, else to block in pause().
// The main thread stores 1 in the __thread variable tls_var, its one worker
// 2. Modes: "control" (nothing corrupted); "self" (the main thread's node of
// the thread list points to itself); "forged" (it leads into a loop of two
// forged nodes); "unjoined" (3000 threads exit unjoined after the worker, so
// the worker's descriptor is the last of 3,002); "name" (libc's link-map
// name is ld.so's); "bias" (libc's link-map bias is junk: its first call
// binds to an unmapped address); "shift" (libc's bias is a page off);
// "linkloop" (the linker list's last entry
// leads back to its first).
extern const char *const kListsSource;
// How it is compiled: lazy binding, so the junk bias is used.
extern const char *const kListsFlags;

// Per thread, "main" or "worker": the function names of its walk ("??"
// where none).
std::map<std::string, std::vector<std::string>> walk_names_by_role(vx_process *process);
// Per thread: tls_var's value, or "error: " and the message when its
// address cannot be found.
std::map<std::string, std::string> tls_by_role(vx_process *process);

// What a test sees of the program in one mode: whether and how fast it was
// attached, and per thread role its walk's names and its tls_var.
struct ListView {
	bool attached = false;
	double seconds = 0;
	std::string error;
	std::map<std::string, std::vector<std::string>> names;
	std::map<std::string, std::string> tls;
};
// The program blocked in pause(), attached live; the test fails unless its
// every thread is left with the state and tracer it had before. The child
// is ended by its pid.
ListView live_view(const std::filesystem::path &program, const char *mode);
// The kernel's core of the program crashing in leaf() (in work/mode).
ListView core_view(const std::filesystem::path &work, const std::filesystem::path &program, const char *mode);

// Ends a stuck attach after the seconds: kills pid, a live child whose
// reads then fail, or, with none, ends the test program with a message.
class Deadline {
public:
	explicit Deadline(int seconds, pid_t pid = -1);
	~Deadline();
	Deadline(const Deadline &) = delete;
	Deadline &operator=(const Deadline &) = delete;

private:
	std::mutex mutex_;
	std::condition_variable done_cv_;
	bool done_ = false;
	std::thread watch_;
};

} // namespace vxi::test
