// Child processes for the live-process tests: a threaded program started by
// the test, a READY file handshake, and an end by pid whatever happens.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "vx/process.h"

namespace vxi::test {

// The program the children run: argv[1] the READY path, argv[2] the number
// of extra threads, argv[3] a mode: "segv" to wait in vfork with a SIGSEGV
// handler (writing READY.segv when it runs), "raise" to stop itself with
// raise(SIGSTOP) once READY is written, "exit-main" to end the main thread
// alone (pthread_exit) once READY is written. Every thread stores its index
// plus one in the __thread variable tls_var and blocks in pause().
const char *live_child_source();

// The system calls a program's threads are left blocked in. Once READY is
// written, start waits until every thread of the program rests: blocked in
// one of them, stopped, or ended (the "exit-main" main thread). With a
// prefix that waits for the program (unshare --fork, a shell), the program
// is the one its waiting parents lead to.
using Rests = std::vector<long>;
// pause(), and vfork() where the "segv" mode's main thread waits.
inline const Rests kParked = {SYS_pause, SYS_vfork};
// None: READY alone is waited for, for a program whose threads never rest.
inline const Rests kMoving = {};

class LiveChild {
public:
	// Starts program in a mode (above, null for none), behind the command
	// words of prefix when there are any, and waits for READY and for its
	// threads to rest in rests; false (with the test failed) when they did
	// not.
	bool start(const std::filesystem::path &program, int threads, const char *mode = nullptr,
	    const std::vector<std::string> &prefix = {}, const Rests &rests = kParked);
	// Waits up to ms for the child to exit by itself: true, with its wait
	// status, once it is reaped.
	bool reap(int ms, int &status);
	~LiveChild();
	LiveChild() = default;
	LiveChild(const LiveChild &) = delete;
	LiveChild &operator=(const LiveChild &) = delete;
	pid_t pid() const { return pid_; }
	const std::filesystem::path &ready() const { return ready_; }
	// Waits until every thread of the program rests in rests again (after
	// a release, say); false, with the test failed, when one does not.
	bool settle(const Rests &rests = kParked);
	// Lets the vfork child of the "segv" mode exit.
	void release();
	void end();

private:
	pid_t pid_ = -1;
	std::filesystem::path ready_;
};

// A live process attached through the registry; the target stays open
// until close(), which detaches with the flags given.
class LiveSession {
protected:
	bool attach(pid_t pid, vx_error &error, const vx_process_options *options = nullptr);
	void close(int flags = 0);

	vx_target target_{};
	vx_process process_{};
	bool opened_ = false, attached_ = false;
};

// The first n counters (longs) the child keeps in READY.counts, zeros for
// those past what it wrote.
std::vector<long> child_counters(const LiveChild &child, size_t n);

// The set-up of a live test suite: the library initialised (logging all
// when VX_LIVE_LOG is set, nothing otherwise) and source (unless null)
// compiled with gcc and the flags into program.
void live_suite_begin(const std::filesystem::path &program, const char *source,
    const char *flags = "-g -O0 -pthread");

// The fixture of a live test suite (Suite, the suite itself, gives each its
// own program): its set-up compiles source into program_, every test ends
// with the process closed.
template <class Suite>
class LiveSuite : public ::testing::Test, protected LiveSession {
protected:
	static void begin(const char *name, const char *source, const char *flags = "-g -O0 -pthread")
	{
		program_ = new std::filesystem::path(dir_.path() / name);
		live_suite_begin(*program_, source, flags);
	}
	static void TearDownTestSuite() { delete program_; }
	void TearDown() override { close(); }

	static inline TempDir dir_;
	static inline std::filesystem::path *program_;
};

// The state letter of /proc/PID/stat, '?' when unreadable.
char proc_state(pid_t pid);
// TracerPid of /proc/PID/status, -1 when unreadable.
int proc_tracer(pid_t pid);
// The thread ids of /proc/PID/task.
std::vector<pid_t> proc_tasks(pid_t pid);
// Each thread's state letter and TracerPid, by thread id.
struct ThreadState {
	char state;
	int tracer;
	bool operator==(const ThreadState &) const = default;
};
inline std::ostream &operator<<(std::ostream &out, const ThreadState &s)
{
	return out << s.state << " traced by " << s.tracer;
}
std::map<pid_t, ThreadState> proc_thread_states(pid_t pid);
// Polls, ms milliseconds at most, until every thread of pid has the state
// and tracer of want.
bool wait_thread_states(pid_t pid, const std::map<pid_t, ThreadState> &want, int ms);
// Waits up to ms for the state letter; true when it came.
bool proc_wait_state(pid_t pid, char state, int ms);
// The system call the thread is blocked in (/proc/PID/task/TID/syscall,
// which needs the rights to trace it), -1 when it runs, is blocked outside
// one, or cannot be read.
long proc_syscall(pid_t pid, pid_t tid);
// Waits up to ms for the thread to block in the system call.
bool wait_syscall(pid_t pid, pid_t tid, long number, int ms = 5000);

} // namespace vxi::test
