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
#include <cstring>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "fixture.h"
#include "live_child.h"
#include "session_walk.h"
#include "stack_end_fixtures.h"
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
// "park": the number of extra threads, all waiting in parked();
// "fault": a thread reads address 0 over and over, recovering with
//   siglongjmp; counts (below) its recovered faults and the SIGSEGVs that
//   were no fault of its own (si_code not above 0);
// "data": a thread is sent SIGUSR1 and SIGRTMIN by a sibling
//   (pthread_sigqueue, a sequence number as value, each waited for) and
//   SIGRTMIN+1 by a thread-directed timer every millisecond; counts the
//   signals handled, those with a wrong si_code, value or sender, and the
//   sequence numbers lost or repeated.
// The counts are longs in the file READY.counts: handled, wrong, lost.
const char *busy_source()
{
	return R"(#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

enum { HANDLED, WRONG, LOST };
static volatile long *counts;
static void counts_map(const char *ready)
{
	char path[4096];
	snprintf(path, sizeof path, "%s.counts", ready);
	int fd = open(path, O_CREAT | O_RDWR | O_TRUNC, 0644);
	if (fd < 0 || ftruncate(fd, 4096) != 0)
		exit(4);
	counts = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	close(fd);
	if (counts == MAP_FAILED)
		exit(4);
}

static sigjmp_buf fault_env;
static void on_fault(int s, siginfo_t *si, void *uc)
{
	(void)s; (void)uc;
	if (si->si_code > 0) {
		counts[HANDLED]++;
		siglongjmp(fault_env, 1);
	}
	counts[WRONG]++;
}
static void *faulter(void *arg)
{
	for (;;)
		if (sigsetjmp(fault_env, 1) == 0)
			(void)*(volatile int *)arg;
	return arg;
}

enum { TIMER_VALUE = 0x7157 };
static pthread_t data_thread;
static volatile pid_t data_tid;
static volatile long data_seen[2];
static void on_data(int s, siginfo_t *si, void *uc)
{
	(void)uc;
	if (s == SIGRTMIN + 1) {
		if (si->si_code != SI_TIMER || si->si_value.sival_int != TIMER_VALUE)
			counts[WRONG]++;
		return;
	}
	int k = s != SIGUSR1;
	if (si->si_code != SI_QUEUE || si->si_pid != getpid()) {
		counts[WRONG]++;
		return;
	}
	if (si->si_value.sival_int != data_seen[k] + 1)
		counts[LOST]++;
	data_seen[k] = si->si_value.sival_int;
	counts[HANDLED]++;
}
static void *data_target(void *arg) { data_tid = syscall(SYS_gettid); for (;;) pause(); return arg; }
static void *data_sender(void *arg)
{
	for (int seq = 1;; seq++) {
		for (int k = 0; k < 2; k++) {
			union sigval v = {.sival_int = seq};
			pthread_sigqueue(data_thread, k ? SIGRTMIN : SIGUSR1, v);
			while (data_seen[k] < seq)
				sched_yield();
		}
	}
	return arg;
}
static void data_start(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_sigaction = on_data;
	sa.sa_flags = SA_SIGINFO | SA_RESTART;
	sigaction(SIGUSR1, &sa, 0);
	sigaction(SIGRTMIN, &sa, 0);
	sigaction(SIGRTMIN + 1, &sa, 0);
	pthread_create(&data_thread, 0, data_target, 0);
	while (data_tid == 0)
		usleep(100);
	struct sigevent ev;
	memset(&ev, 0, sizeof ev);
	ev.sigev_notify = SIGEV_THREAD_ID;
	ev._sigev_un._tid = data_tid;
	ev.sigev_signo = SIGRTMIN + 1;
	ev.sigev_value.sival_int = TIMER_VALUE;
	timer_t timer;
	struct itimerspec every = {{0, 1000000}, {0, 1000000}};
	if (timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0 || timer_settime(timer, 0, &every, 0) != 0)
		exit(5);
	pthread_t t;
	pthread_create(&t, 0, data_sender, 0);
}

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
	} else if (strcmp(mode, "fault") == 0) {
		counts_map(argv[1]);
		struct sigaction sa;
		memset(&sa, 0, sizeof sa);
		sa.sa_sigaction = on_fault;
		sa.sa_flags = SA_SIGINFO;
		sigaction(SIGSEGV, &sa, 0);
		pthread_create(&t, 0, faulter, 0);
	} else if (strcmp(mode, "data") == 0) {
		counts_map(argv[1]);
		data_start();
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

// A busy Go program: goroutines computing and passing messages, making
// garbage for the collector, and one dereferencing nil and recovering, over
// and over. argv[1] the READY path; READY.stop makes it exit, 0 when it
// has recovered a fault.
const char *go_busy_source()
{
	return R"(package main

import (
	"os"
	"sync/atomic"
	"time"
)

var nilp *int
var faults int64

func compute(in <-chan []int, out chan<- int) {
	for v := range in {
		s := 0
		for i := range v {
			v[i] = i
			s += v[i] * v[i]
		}
		out <- s
	}
}

func fault() {
	defer func() { recover() }()
	*nilp++
}

func main() {
	in, out := make(chan []int), make(chan int)
	for i := 0; i < 4; i++ {
		go compute(in, out)
	}
	go func() {
		for {
			in <- make([]int, 4096)
		}
	}()
	go func() {
		for range out {
		}
	}()
	go func() {
		for {
			fault()
			atomic.AddInt64(&faults, 1)
		}
	}()
	os.WriteFile(os.Args[1], nil, 0o644)
	for {
		if _, err := os.Stat(os.Args[1] + ".stop"); err == nil {
			if atomic.LoadInt64(&faults) == 0 {
				os.Exit(3)
			}
			os.Exit(0)
		}
		time.Sleep(10 * time.Millisecond)
	}
}
)";
}

// The counts of a "fault" or "data" child.
struct Counts {
	long handled = 0, wrong = 0, lost = 0;
};

Counts counts_of(const LiveChild &c)
{
	std::vector<long> v = child_counters(c, 3);
	return {v[0], v[1], v[2]};
}

using Check = std::function<bool(LiveChild &, std::string &, bool)>;

// After each release of a "fault" or "data" child: no signal wrong or lost,
// and the handled ones still rising (within a second, on a loaded machine).
Check counts_check()
{
	auto seen = std::make_shared<std::pair<pid_t, long>>(0, -1);
	return [seen](LiveChild &c, std::string &why, bool last) {
		if (seen->first != c.pid())
			*seen = {c.pid(), -1}; // started again
		if (last) // what the last release let go has come
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		Counts n = counts_of(c);
		for (int i = 0; i < 1000 && n.handled <= seen->second; i++) {
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
			n = counts_of(c);
		}
		if (n.wrong != 0 || n.lost != 0) {
			why = std::to_string(n.wrong) + " signals wrong, " + std::to_string(n.lost) + " lost (" +
			      std::to_string(n.handled) + " handled)";
			return false;
		}
		if (n.handled <= seen->second) {
			why = "no signal handled since the release, " + std::to_string(n.handled) + " in all";
			return false;
		}
		seen->second = n.handled;
		return true;
	};
}

// The pid of the grandchild of pid: the program under `unshare --fork` and
// a shell. 0 when there is none.
pid_t grandchild(pid_t pid)
{
	for (int level = 0; level < 2 && pid > 0; level++) {
		std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
		pid_t next = 0;
		pid = in >> next ? next : 0;
	}
	return pid;
}

class LiveRounds : public LiveSuite<LiveRounds> {
protected:
	static void SetUpTestSuite()
	{
		begin("busy", busy_source());
	}

	// Every task stopped, traced by us and in the thread list, but those
	// on their way out, which no tracer can hold.
	bool all_held(pid_t pid, std::string &why)
	{
		for (const auto &[tid, s] : proc_thread_states(pid)) {
			if (gone(s) || vx_target_process_os_exiting(pid, tid))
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

	// A round on a process that keeps executing itself: an attach that meets
	// the exec fails (counted in failed) and leaves the process running; one
	// that does not succeeds.
	bool exec_round(pid_t pid, std::string &why, int &failed)
	{
		vx_error error{};
		if (attach(pid, error))
			return all_held(pid, why);
		failed++;
		// Failing is right only when the process changed its program.
		std::string message = vx_error_message(&error);
		if (message.find("executed a new program") == std::string::npos &&
		    message.find("process already exited") == std::string::npos) {
			why = "attach failed: " + message;
			return false;
		}
		return true;
	}

	// Runs rounds for about the given time (VX_LIVE_ROUNDS_MS overrides it,
	// for measuring): each round returns false with why on a fault, after
	// which the child is started again. check, when given, looks at the
	// child after each release, and once more after the last (last set).
	// Reports rounds and faults.
	void rounds(const char *name, int ms, const std::function<bool(LiveChild &, std::string &)> &start,
	    const std::function<bool(LiveChild &, std::string &)> &round,
	    const std::function<bool(LiveChild &, std::string &, bool last)> &check = {})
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
				if (ok && check)
					ok = check(*child, why, false);
			}
			if (!ok) {
				if (faults++ == 0)
					first = why;
				child = std::make_unique<LiveChild>();
				ASSERT_TRUE(start(*child, why)) << why;
			}
		}
		if (check && !check(*child, why, true) && faults++ == 0)
			first = why + " (after the last round)";
		printf("[ rounds ] %s: %d rounds, %d faults\n", name, n, faults);
		EXPECT_EQ(faults, 0) << name << ": " << faults << " of " << n << " rounds; first: " << first;
	}
};

// Threads creating threads during the attach: every task is held when the
// attach returns, and every one is let go at the release.
TEST_F(LiveRounds, ThreadsCreatedDuringTheAttachAreHeld)
{
	rounds(
	    "spawning threads", 2000,
	    [&](LiveChild &c, std::string &) { return c.start(*program_, 0, "spawn", {}, kMoving); },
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
		    [&](LiveChild &c, std::string &) { return c.start(*program_, sig, "signal", {}, kMoving); },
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
	    [&](LiveChild &c, std::string &) { return c.start(*program_, 300, "exec", {}, kMoving); },
	    [&](LiveChild &c, std::string &why) { return exec_round(c.pid(), why, failed); });
	printf("[ rounds ] %d attaches met an exec\n", failed);
}

// The same under `unshare --pid --fork --mount-proc`, behind a shell so that
// the program is not pid 1 of its namespace (which ignores a SIGTRAP it has
// no handler for), attached by its pid outside: the exec's trap, sent from
// the pid the namespace gives it, is told and never delivered.
TEST_F(LiveRounds, ExecInAPidNamespaceFailsCleanly)
{
	if (!have_tool("unshare") || run("unshare --pid --fork --mount-proc --kill-child true").status != 0)
		GTEST_SKIP() << "unshare --pid --fork --mount-proc --kill-child is not permitted here";
	// Ending unshare ends the shell, the namespace's init, and with it the
	// program.
	const std::vector<std::string> prefix = {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "sh", "-c",
	    "\"$0\" \"$@\"; echo $? >\"$1.exit\""};
	pid_t inner = 0;
	int failed = 0;
	rounds(
	    "re-executing process in a pid namespace", 2500,
	    [&](LiveChild &c, std::string &why) {
		    if (!c.start(*program_, 300, "exec", prefix, kMoving))
			    return false;
		    inner = grandchild(c.pid());
		    why = "no program under unshare and its shell";
		    return inner > 0;
	    },
	    [&](LiveChild &, std::string &why) { return exec_round(inner, why, failed); },
	    [&](LiveChild &c, std::string &why, bool) {
		    fs::path exit = c.ready();
		    exit += ".exit";
		    if (fs::exists(exit)) {
			    std::ifstream in(exit);
			    int status = -1;
			    in >> status;
			    why = "the program ended with status " + std::to_string(status);
			    return false;
		    }
		    return released(inner, why);
	    });
	printf("[ rounds ] %d attaches met an exec\n", failed);
}

// A process killed at any moment of the attach, or while attached: the
// threads it leaves as zombies, reported to this tracer alone, are taken by
// the attach or the release, so that the parent can reap the process once
// the call has returned, rather than waiting on it while the caller runs.
TEST_F(LiveRounds, ProcessKilledDuringTheAttachIsLeftToItsParent)
{
	struct Case {
		const char *name;
		int number;
		const char *mode;
		const Rests &rests;
	} cases[] = {
	    {"parked threads", 8, "park", kParked},
	    {"signals every 20us", SIGUSR1, "signal", kMoving},
	    {"threads creating threads", 0, "spawn", kMoving},
	};
	unsigned seed = 1;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		int n = 0, held = 0;
		std::string first;
		for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
		     std::chrono::steady_clock::now() < end || n < 6; n++) {
			LiveChild child;
			ASSERT_TRUE(child.start(*program_, c.number, c.mode, {}, c.rests));
			pid_t pid = child.pid();
			int delay_us = static_cast<int>(rand_r(&seed) % 3000);
			std::thread killer([pid, delay_us] {
				std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
				kill(pid, SIGKILL);
			});
			vx_error error{};
			attach(pid, error);
			killer.join();
			close();
			int status = 0;
			pid_t got = 0;
			for (int i = 0; i < 2000 && (got = waitpid(pid, &status, WNOHANG)) == 0; i++)
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			if (got == 0 && held++ == 0)
				first = "round " + std::to_string(n) + ", killed after " + std::to_string(delay_us) + "us";
		}
		printf("[ rounds ] killed %s: %d rounds, %d held\n", c.name, n, held);
		EXPECT_EQ(held, 0) << held << " of " << n << " processes could not be reaped; first: " << first;
	}
}

// A thread that faults on a null read over and over and recovers with
// siglongjmp: a fault the attach meets is raised once, with its own
// siginfo, and no SIGSEGV that is not a fault ever reaches the handler.
TEST_F(LiveRounds, FaultsMetDuringTheAttachAreRaisedOnce)
{
	rounds(
	    "thread recovering from faults", 2500,
	    [&](LiveChild &c, std::string &) { return c.start(*program_, 0, "fault", {}, kMoving); },
	    [&](LiveChild &c, std::string &why) { return attach_round(c, why); }, counts_check());
}

// Signals that carry data, queued to a thread with sequence numbers and
// sent by its timer: each met during the attach reaches the thread once,
// with the code and value it was sent with.
TEST_F(LiveRounds, SignalsMetDuringTheAttachKeepTheirData)
{
	rounds(
	    "signals carrying data", 2500,
	    [&](LiveChild &c, std::string &) { return c.start(*program_, 0, "data", {}, kMoving); },
	    [&](LiveChild &c, std::string &why) { return attach_round(c, why); }, counts_check());
}

// A busy Go program recovering nil dereferences as panics lives through the
// rounds and exits 0 when told.
TEST_F(LiveRounds, GoProgramRecoveringFaultsLives)
{
	if (!have_tool("go"))
		GTEST_SKIP() << "go (golang-go) not installed";
	std::string why;
	std::optional<fs::path> program = build_go(dir_, "gobusy", go_busy_source(), &why);
	ASSERT_TRUE(program) << why;
	rounds(
	    "Go program recovering nil dereferences", 2500,
	    [&](LiveChild &c, std::string &) { return c.start(*program, 0, nullptr, {}, kMoving); },
	    [&](LiveChild &c, std::string &why) { return attach_round(c, why); },
	    [&](LiveChild &c, std::string &why, bool last) {
		    if (!last)
			    return true;
		    fs::path stop = c.ready();
		    stop += ".stop";
		    write_file(stop, "");
		    int status = 0;
		    if (!c.reap(5000, status)) {
			    why = "did not exit when told";
			    return false;
		    }
		    why = "ended with wait status " + std::to_string(status);
		    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
	    });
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
