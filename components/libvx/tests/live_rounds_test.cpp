// Attach and release, round after round, on busy children whose faults show
// only now and then: threads that keep creating threads, threads that keep
// receiving signals, a process that keeps executing itself again and a
// program whose file was deleted or replaced. After every release each task
// must be untraced and in the state it had before, and still so a moment
// later.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "fixture.h"
#include "live_child.h"
#include "session_walk.h"
#include "vx/bf.h"
#include "vx/pmap.h"
#include "vx/process.h"
#include "vx/target_process.h"
#include "vx/vx.h"

namespace fs = std::filesystem;
using namespace vxi::test;

namespace {

// argv[1] the READY path, argv[2] a number, argv[3] the mode:
// "spawn": 8 threads each creating and joining 4 short-lived threads, over
//   and over;
// "signal": the number is a signal; a thread sends it to the main thread
//   and to a worker every 20 microseconds, both handling it;
// "exec": executes itself again after the number of microseconds;
// "park": the number of extra threads, all waiting in parked().
const char *busy_source()
{
	return R"(#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static void touch(const char *path) { close(open(path, O_CREAT | O_WRONLY, 0644)); }

__attribute__((noinline)) void parked(void) { for (;;) pause(); }
static void *parker(void *arg) { parked(); return arg; }

static void *short_lived(void *arg) { return arg; }
static void *spawner(void *arg)
{
	for (;;) {
		pthread_t t[4];
		for (int i = 0; i < 4; i++)
			pthread_create(&t[i], 0, short_lived, 0);
		for (int i = 0; i < 4; i++)
			pthread_join(t[i], 0);
	}
	return arg;
}

static int sig;
static volatile pid_t main_tid, worker_tid;
static volatile long hits;
static void on_signal(int s) { (void)s; hits++; }
static void *worker(void *arg) { worker_tid = syscall(SYS_gettid); parked(); return arg; }
static void *sender(void *arg)
{
	pid_t pid = getpid();
	for (;;) {
		syscall(SYS_tgkill, pid, main_tid, sig);
		syscall(SYS_tgkill, pid, worker_tid, sig);
		usleep(20);
	}
	return arg;
}

int main(int argc, char **argv)
{
	if (argc < 4)
		return 2;
	int n = atoi(argv[2]);
	const char *mode = argv[3];
	pthread_t t;
	if (strcmp(mode, "spawn") == 0) {
		for (int i = 0; i < 8; i++)
			pthread_create(&t, 0, spawner, 0);
	} else if (strcmp(mode, "signal") == 0) {
		struct sigaction sa;
		memset(&sa, 0, sizeof sa);
		sa.sa_handler = on_signal;
		sa.sa_flags = SA_RESTART;
		sig = n;
		sigaction(sig, &sa, 0);
		main_tid = syscall(SYS_gettid);
		pthread_create(&t, 0, worker, 0);
		while (worker_tid == 0)
			usleep(100);
		pthread_create(&t, 0, sender, 0);
	} else if (strcmp(mode, "exec") == 0) {
		touch(argv[1]);
		usleep(n);
		execv("/proc/self/exe", argv);
		return 3;
	} else {
		for (int i = 0; i < n; i++)
			pthread_create(&t, 0, parker, 0);
	}
	touch(argv[1]);
	parked();
}
)";
}

// The tasks of a child that is not stopped: each running or sleeping (for
// a moment uninterruptibly, as while executing a program).
bool running(char state)
{
	return state == 'R' || state == 'S' || state == 'D';
}

// A task that ended while it was read, or is ending.
bool gone(const ThreadState &s)
{
	return s.state == 'Z' || s.state == 'X' || s.state == '?' || s.tracer < 0;
}

// Every task of pid untraced and running or sleeping, as before the attach;
// the first one that is not is described in why.
bool released(pid_t pid, std::string &why)
{
	for (const auto &[tid, s] : proc_thread_states(pid)) {
		if (gone(s))
			continue;
		if (s.tracer != 0 || !running(s.state)) {
			why = "task " + std::to_string(tid) + " " + s.state + " traced by " + std::to_string(s.tracer);
			return false;
		}
	}
	return true;
}

// The child is alive (it is ours, so a death is seen by waitpid).
bool alive(pid_t pid, std::string &why)
{
	int status = 0;
	pid_t got = waitpid(pid, &status, WNOHANG);
	if (got == 0)
		return true;
	why = got == pid && WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
	                                        : "gone, status " + std::to_string(status);
	return false;
}

class LiveRounds : public ::testing::Test, protected LiveSession {
protected:
	static void SetUpTestSuite()
	{
		vx_config config{};
		ASSERT_TRUE(vx_init(&config));
		vx_global_config.log_mask = getenv("VX_LIVE_LOG") ? ~0u : 0;
		program_ = new fs::path(dir_.path() / "busy");
		compile("gcc", busy_source(), "-g -O0 -pthread", *program_);
	}
	static void TearDownTestSuite() { delete program_; }
	void TearDown() override { close(); }

	// Every task stopped, traced by us and in the thread list.
	bool all_held(pid_t pid, std::string &why)
	{
		for (const auto &[tid, s] : proc_thread_states(pid)) {
			if (gone(s))
				continue;
			if (s.state != 't' || s.tracer != getpid() || vx_process_thread_get(&process_, tid) == nullptr) {
				why = "task " + std::to_string(tid) + " " + s.state + " traced by " + std::to_string(s.tracer) +
				      (vx_process_thread_get(&process_, tid) == nullptr ? ", not listed" : "");
				return false;
			}
		}
		return true;
	}

	// A file mapped by the process is opened under the name path.
	bool program_named(const std::string &path)
	{
		vx_pmap *map = vx_pmap_get(&process_, VX_PMAP_EXECUTABLE);
		for (uint32_t i = 0; map != nullptr && i < map->cache.address_length; i++) {
			vx_pmap_asset *asset = map->cache.address[i].asset;
			vx_bf *bf = asset != nullptr ? vx_pmap_bf(asset) : nullptr;
			if (bf != nullptr && path == bf->path)
				return true;
		}
		return false;
	}

	// A round that attaches the whole process and finds every task held.
	bool attach_round(LiveChild &c, std::string &why)
	{
		vx_error error{};
		if (!attach(c.pid(), error)) {
			why = std::string("attach failed: ") + vx_error_message(&error);
			return false;
		}
		return all_held(c.pid(), why);
	}

	// Runs rounds for about the given time (VX_LIVE_ROUNDS_MS overrides it,
	// for measuring): each round returns false with why on a fault, after
	// which the child is started again. Reports rounds and faults.
	void rounds(const char *name, int ms, const std::function<bool(LiveChild &, std::string &)> &start,
	    const std::function<bool(LiveChild &, std::string &)> &round)
	{
		if (const char *e = getenv("VX_LIVE_ROUNDS_MS"))
			ms = atoi(e);
		auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
		int n = 0, faults = 0;
		std::string first;
		auto child = std::make_unique<LiveChild>();
		std::string why;
		ASSERT_TRUE(start(*child, why)) << why;
		while (std::chrono::steady_clock::now() < end || n < 3) {
			n++;
			why.clear();
			bool ok = round(*child, why);
			close();
			if (ok) {
				std::string state;
				ok = alive(child->pid(), why) && released(child->pid(), why);
				if (ok) {
					std::this_thread::sleep_for(std::chrono::milliseconds(10));
					ok = alive(child->pid(), why) && released(child->pid(), why);
					if (!ok)
						why += " (a moment later)";
				}
			}
			if (!ok) {
				if (faults++ == 0)
					first = why;
				child = std::make_unique<LiveChild>();
				ASSERT_TRUE(start(*child, why)) << why;
			}
		}
		printf("[ rounds ] %s: %d rounds, %d faults\n", name, n, faults);
		EXPECT_EQ(faults, 0) << name << ": " << faults << " of " << n << " rounds; first: " << first;
	}

	static TempDir dir_;
	static fs::path *program_;
};

TempDir LiveRounds::dir_;
fs::path *LiveRounds::program_;

// Threads creating threads during the attach: every task is held when the
// attach returns, and every one is let go at the release.
TEST_F(LiveRounds, ThreadsCreatedDuringTheAttachAreHeld)
{
	rounds(
	    "spawning threads", 2000,
	    [&](LiveChild &c, std::string &) { return c.start(*program_, 0, "spawn"); },
	    [&](LiveChild &c, std::string &why) { return attach_round(c, why); });
}

// A thread attached alone, after an attach of the process alone, is in its
// stop when the call returns, and a release right after lets it go from it,
// whether the thread's own (the first one) or the process's.
TEST_F(LiveRounds, ThreadAttachedAloneIsStoppedBeforeTheCallReturns)
{
	rounds(
	    "threads attached alone", 1500,
	    [&](LiveChild &c, std::string &) { return c.start(*program_, 3, "park"); },
	    [&](LiveChild &c, std::string &why) {
		    pid_t pid = c.pid();
		    vx_process_options options{};
		    options.tid = &pid;
		    options.n_tid = 1;
		    vx_error error{};
		    if (!attach(c.pid(), error, &options)) {
			    why = std::string("attach failed: ") + vx_error_message(&error);
			    return false;
		    }
		    pid_t last = 0;
		    for (pid_t tid : proc_tasks(c.pid())) {
			    if (tid == c.pid())
				    continue;
			    if (!vx_process_thread_attach(&process_, tid, &error)) {
				    why = std::string("thread attach failed: ") + vx_error_message(&error);
				    return false;
			    }
			    if (last == 0 && !vx_process_thread_detach(vx_process_thread_get(&process_, tid), 0, &error)) {
				    why = std::string("thread detach failed: ") + vx_error_message(&error);
				    return false;
			    }
			    last = tid;
		    }
		    if (char s = proc_state(last); s != 't') {
			    why = "thread " + std::to_string(last) + " not stopped: " + s;
			    return false;
		    }
		    return true;
	    });
}

// A signal sent to a thread while it is being attached is delivered after
// the release, and the attach's own stop signal is not left behind.
TEST_F(LiveRounds, SignalsArrivingDuringTheAttachAreKept)
{
	for (int sig : {SIGUSR1, SIGRTMIN}) {
		SCOPED_TRACE(sig);
		rounds(
		    sig == SIGUSR1 ? "SIGUSR1 every 20us" : "SIGRTMIN every 20us", 1500,
		    [&](LiveChild &c, std::string &) { return c.start(*program_, sig, "signal"); },
		    [&](LiveChild &c, std::string &why) { return attach_round(c, why); });
	}
}

// A process executing itself over and over: an attach that meets the exec
// fails and leaves the process running; one that does not succeeds.
TEST_F(LiveRounds, ExecDuringTheAttachFailsCleanly)
{
	int failed = 0;
	rounds(
	    "re-executing process", 2000,
	    [&](LiveChild &c, std::string &) { return c.start(*program_, 300, "exec"); },
	    [&](LiveChild &c, std::string &why) {
		    vx_error error{};
		    if (attach(c.pid(), error))
			    return all_held(c.pid(), why);
		    failed++;
		    // Failing is right only when the process changed its program.
		    std::string message = vx_error_message(&error);
		    if (message.find("executed a new program") == std::string::npos &&
		        message.find("process already exited") == std::string::npos) {
			    why = "attach failed: " + message;
			    return false;
		    }
		    return true;
	    });
	printf("[ rounds ] %d attaches met an exec\n", failed);
}

// A program whose file was deleted or replaced after it started is read
// through its process: the attach succeeds and every thread's frames are
// named from it, or from its separate debug file found by the path it had.
TEST_F(LiveRounds, ProgramDeletedOrReplacedIsReadThroughTheProcess)
{
	struct Case {
		const char *name;
		bool replace;    // another file takes its path; else it is deleted
		bool debug_file; // stripped, its symbols in a separate debug file
	} cases[] = {
	    {"deleted", false, false},
	    {"replaced", true, false},
	    {"deleted, separate debug file", false, true},
	    {"replaced, separate debug file", true, true},
	};
	if (!have_tool("objcopy"))
		GTEST_SKIP() << "objcopy not installed";
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		fs::path dir = dir_.path() / (std::string("gone.") + std::to_string(&c - cases));
		fs::create_directories(dir);
		fs::path program = dir / "busy", staged = dir / "staged";
		fs::copy_file(*program_, staged, fs::copy_options::overwrite_existing);
		if (c.debug_file) {
			std::string p = quote(staged.string()), d = quote((dir / "busy.debug").string());
			ASSERT_EQ(run("objcopy --only-keep-debug " + p + " " + d).status, 0);
			ASSERT_EQ(run("objcopy --strip-all --add-gnu-debuglink=" + d + " " + p).status, 0);
		}
		rounds(
		    c.name, 500,
		    [&](LiveChild &child, std::string &) {
			    fs::copy_file(staged, program, fs::copy_options::overwrite_existing);
			    if (!child.start(program, 2, "park"))
				    return false;
			    fs::remove(program);
			    if (c.replace)
				    write_file(program, "#!/bin/sh\necho a newer build\n");
			    return true;
		    },
		    [&](LiveChild &child, std::string &why) {
			    vx_error error{};
			    if (!attach(child.pid(), error)) {
				    why = std::string("attach failed: ") + vx_error_message(&error);
				    return false;
			    }
			    SessionCounts counts = session_walk(&process_);
			    if (counts.threads != 3 || !counts.names.count("parked") || !counts.names.count("main")) {
				    why = "threads " + std::to_string(counts.threads) + ", names:";
				    for (const std::string &n : counts.names)
					    why += " " + n;
				    return false;
			    }
			    // Named by the path it had: the link it was read through
			    // names no file its debug file or a user could find.
			    std::string had = (fs::canonical(dir) / "busy").string();
			    if (!program_named(had)) {
				    why = "no file of the process named " + had;
				    return false;
			    }
			    return all_held(child.pid(), why);
		    });
	}
}

} // namespace
