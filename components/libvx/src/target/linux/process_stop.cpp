// Waiting for traced threads to stop after their attach, delivering at once
// the signals they take first and telling a group-stop from a
// signal-delivery-stop; letting them go; waiting, before the attach, for a
// process to leave uninterruptible sleep.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "vx/internal/log.h"
#include "vx/process.h"
#include "vx/target_process.h"

const char vx_target_process_exec_message[] = "the process executed a new program during the attach";

namespace {

constexpr const char kFn[] = "vx_target_process_os_stop";
constexpr int kReleaseStopMs = 1000;

vx_target_process_t *target_of(vx_process *process)
{
	return static_cast<vx_target_process_t *>(process->target.target->md);
}

vx_target_process_md *md_of(vx_process *process)
{
	return static_cast<vx_target_process_md *>(process->target.md);
}

vx_target_process_thread *thread_data(vx_process *process, pid_t tid)
{
	vx_thread *thread = vx_process_thread_get(process, tid);
	return thread != nullptr ? static_cast<vx_target_process_thread *>(thread->target) : nullptr;
}

// Where the signals of tid are kept: the main thread's in the process's
// data (it may have no thread object), the others' in their thread's.
vx_target_process_kept *kept_of(vx_process *process, pid_t tid)
{
	if (tid == process->pid)
		return md_of(process) != nullptr ? &md_of(process)->main : nullptr;
	vx_target_process_thread *data = thread_data(process, tid);
	return data != nullptr ? &data->kept : nullptr;
}

bool stopped(vx_process *process, pid_t tid)
{
	if (tid == process->pid)
		return target_of(process)->flags & VX_TARGET_PROCESS_F_STOPPED;
	vx_target_process_thread *data = thread_data(process, tid);
	return data != nullptr && (data->flags & VX_TARGET_PROCESS_THREAD_F_STOPPED);
}

void stopped_set(vx_process *process, pid_t tid, bool on)
{
	vx_target_process_t *target = target_of(process);
	if (tid == process->pid)
		target->flags = on ? target->flags | VX_TARGET_PROCESS_F_STOPPED
		                   : target->flags & ~uint32_t{VX_TARGET_PROCESS_F_STOPPED};
	if (vx_target_process_thread *data = thread_data(process, tid))
		data->flags = on ? data->flags | VX_TARGET_PROCESS_THREAD_F_STOPPED
		                 : data->flags & ~uint32_t{VX_TARGET_PROCESS_THREAD_F_STOPPED};
}

void nap()
{
	struct timespec t = {0, 500 * 1000};
	while (nanosleep(&t, &t) != 0 && errno == EINTR) {
	}
}

long now_ms()
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool job_control(int s)
{
	return s == SIGSTOP || s == SIGTSTP || s == SIGTTIN || s == SIGTTOU;
}

bool tid_gone(pid_t pid, pid_t tid)
{
	return syscall(SYS_tgkill, pid, tid, 0) != 0 && errno == ESRCH;
}

// The thread's own pending signals (SigPnd of its status file) hold
// SIGSTOP: the attach's, not yet taken.
bool sigstop_pending(pid_t pid, pid_t tid)
{
	char path[96];
	snprintf(path, sizeof path, "/proc/%ju/task/%ju/status", static_cast<uintmax_t>(pid), static_cast<uintmax_t>(tid));
	FILE *f = fopen(path, "re");
	if (f == nullptr)
		return false;
	bool pending = false;
	char line[128];
	while (fgets(line, sizeof line, f) != nullptr) {
		unsigned long long mask;
		if (sscanf(line, "SigPnd: %llx", &mask) == 1) {
			pending = mask & (1ull << (SIGSTOP - 1));
			break;
		}
	}
	fclose(f);
	return pending;
}

enum class Stop { done, resume, deliver, fail };

// A stop with signal s of a thread being attached.
Stop classify(vx_process *process, pid_t tid, int s)
{
	siginfo_t si;
	if (ptrace(PTRACE_GETSIGINFO, tid, nullptr, &si) != 0) {
		if (errno == ESRCH) {
			vx_log_debug_in(kFn, "Process %ju was killed from under us", static_cast<uintmax_t>(tid));
			return Stop::fail;
		}
		if (errno == EINVAL && job_control(s)) {
			// The process was stopped before: it stays so at detach.
			if (md_of(process) != nullptr)
				md_of(process)->inject = s;
			vx_log_debug_in(kFn, "Process %ju is in group-stop state; re-injecting SIGSTOP",
			    static_cast<uintmax_t>(tid));
			return Stop::done;
		}
		vx_log_debug_in(kFn, "Failed to read signal information from process %ju: %s",
		    static_cast<uintmax_t>(tid), strerror(errno));
		return Stop::done;
	}
	// The trap the kernel sends a traced thread, from its own process as
	// its pid namespace numbers it, once it has executed a new program:
	// never delivered.
	if (s == SIGTRAP && si.si_code == SI_USER && si.si_pid == target_of(process)->ns_pid) {
		vx_log_debug_in(kFn, "Process %ju executed a new program", static_cast<uintmax_t>(tid));
		target_of(process)->flags |= VX_TARGET_PROCESS_F_EXEC;
		return sigstop_pending(process->pid, tid) ? Stop::resume : Stop::done;
	}
	vx_log_debug_in(kFn, "Process %ju is in signal-delivery-stop state", static_cast<uintmax_t>(tid));
	// Another signal came first: delivered at once, as it would have been
	// without the attach, and the attach's SIGSTOP, still queued, is waited
	// for.
	return s == SIGSTOP ? Stop::done : Stop::deliver;
}

// The state of one awaited thread.
struct Await {
	vx_target_process_stop_wait *wait;
	unsigned others = 0; // signals delivered in this wait
	bool done = false;
};

enum class Poll { quiet, news, done };

void fail(Await &a, const char *message, uint64_t detail)
{
	vx_error_set(&a.wait->error, message, detail);
	a.done = true;
}

// The thread is in its stop: ready, unless the process changed its program.
void finish(vx_process *process, Await &a)
{
	pid_t tid = a.wait->tid;
	vx_log_debug("Thread %ju stopped", static_cast<uintmax_t>(tid));
	stopped_set(process, tid, true);
	a.done = true;
	if (target_of(process)->flags & VX_TARGET_PROCESS_F_EXEC)
		vx_error_set(&a.wait->error, vx_target_process_exec_message, 0);
	else
		a.wait->stopped = true;
}

// A stop of the awaited thread with signal s.
Poll stopped_with(vx_process *process, Await &a, int s, bool patient)
{
	pid_t tid = a.wait->tid;
	vx_log_debug("Process %ju stopped with signal %d", static_cast<uintmax_t>(tid), s);
	Stop next = classify(process, tid, s);
	if (next == Stop::fail) {
		fail(a, "process already exited with code", 0);
		return Poll::done;
	}
	if (next == Stop::done) {
		finish(process, a);
		return Poll::done;
	}
	int deliver = next == Stop::deliver ? s : 0;
	// A thread that other threads keep signalling may not reach the SIGSTOP
	// while they run: when not patient, its second other signal ends the
	// wait, leaving it in that stop, to be resumed with that signal once
	// every thread is stopped.
	vx_target_process_kept *kept = kept_of(process, tid);
	if (deliver != 0 && ++a.others >= 2 && !patient && kept != nullptr &&
	    !(target_of(process)->flags & VX_TARGET_PROCESS_F_EXEC)) {
		kept->signal = deliver;
		kept->stop_queued = true;
		finish(process, a);
		return Poll::done;
	}
	// Passed back from the stop it was taken in, the signal keeps the
	// siginfo it was sent or raised with.
	if (vx_os_pt(VX_PT_CONTINUE, target_of(process)->pid, tid, nullptr,
	        reinterpret_cast<void *>(static_cast<intptr_t>(deliver))) != 0) {
		fail(a, "failed to continue", static_cast<uint64_t>(errno));
		return Poll::done;
	}
	if (deliver != 0)
		vx_log_debug("Thread %ju: signal %d delivered", static_cast<uintmax_t>(tid), deliver);
	return Poll::news;
}

// One look at the awaited thread.
Poll poll(vx_process *process, Await &a, bool patient)
{
	pid_t tid = a.wait->tid, pid = target_of(process)->pid;
	int status = 0;
	pid_t got;
	do
		got = waitpid(tid, &status, __WALL | WNOHANG);
	while (got < 0 && errno == EINTR);
	if (got < 0) {
		if (errno != ECHILD) {
			fail(a, "waitpid", static_cast<uint64_t>(errno));
			return Poll::done;
		}
		// A thread reaped already (by an exec of another) is gone.
		if (tid != pid && tid_gone(pid, tid)) {
			fail(a, "process already exited with code", 0);
			return Poll::done;
		}
		vx_log_debug("Received child stop notification; retrying");
		return Poll::quiet;
	}
	if (got != tid) {
		vx_log_debug("No matched event: %d != %ju", got, static_cast<uintmax_t>(tid));
		return Poll::quiet;
	}
	if (WIFEXITED(status) || WIFSIGNALED(status)) {
		fail(a, "process already exited with code", (status >> 8) & 0xff);
		return Poll::done;
	}
	if (!WIFSTOPPED(status)) {
		fail(a, "process stopped with unexpected status", static_cast<uint64_t>(status));
		return Poll::done;
	}
	return stopped_with(process, a, WSTOPSIG(status), patient);
}

// The budget is spent and the thread had no news: stopped all the same
// when its registers can be read.
void give_up(vx_process *process, Await &a)
{
	pid_t tid = a.wait->tid;
	struct user_regs_struct regs;
	if (vx_os_getregs(tid, &regs) != 0) {
		fail(a, "timed out", 0);
		return;
	}
	if (sigstop_pending(target_of(process)->pid, tid))
		if (vx_target_process_kept *kept = kept_of(process, tid))
			kept->stop_queued = true;
	finish(process, a);
}

// Polls every awaited thread before any nap, napping only when none of
// them had news, so that their waits overlap within one budget.
void stop_wait(vx_process *process, vx_target_process_stop_wait *waits, size_t n, int timeout_ms, bool patient)
{
	std::vector<Await> awaits;
	awaits.reserve(n);
	for (size_t i = 0; i < n; i++) {
		waits[i].stopped = false;
		waits[i].error = {};
		if (stopped(process, waits[i].tid)) {
			vx_log_debug("Thread %ju is already stopped", static_cast<uintmax_t>(waits[i].tid));
			waits[i].stopped = true;
			continue;
		}
		vx_log_debug("Stop target: %ju", static_cast<uintmax_t>(waits[i].tid));
		awaits.push_back(Await{&waits[i]});
	}
	long budget = timeout_ms;
	unsigned naps = 0;
	size_t left = awaits.size();
	while (left > 0) {
		bool news = false;
		for (Await &a : awaits) {
			if (a.done)
				continue;
			Poll p = poll(process, a, patient);
			news |= p != Poll::quiet;
			left -= p == Poll::done;
		}
		if (news)
			continue;
		// ECHILD retries spend the budget too, so a vanished child ends in
		// a time-out rather than a loop.
		if (budget <= 0) {
			for (Await &a : awaits)
				if (!a.done)
					give_up(process, a);
			return;
		}
		nap();
		if (++naps % 2 == 0)
			budget--;
	}
}

} // namespace

bool vx_target_process_os_stop(struct vx_process *process, pid_t tid, int timeout_ms, struct vx_error *error)
{
	vx_target_process_stop_wait wait = {tid, false, {}};
	stop_wait(process, &wait, 1, timeout_ms, false);
	if (!wait.stopped)
		*error = wait.error;
	return wait.stopped;
}

void vx_target_process_os_stop_many(struct vx_process *process, struct vx_target_process_stop_wait *waits, size_t n,
    int timeout_ms)
{
	stop_wait(process, waits, n, timeout_ms, false);
}

void vx_target_process_os_settle(struct vx_process *process, pid_t tid)
{
	vx_target_process_kept *kept = kept_of(process, tid);
	if (kept == nullptr || !kept->stop_queued || !stopped(process, tid))
		return;
	// Resumed with the signal of the stop it was left in, if any: delivered
	// with its own siginfo, as the wait would have.
	int deliver = kept->signal;
	*kept = {};
	stopped_set(process, tid, false);
	vx_target_process_stop_wait wait = {tid, false, {}};
	if (vx_os_pt(VX_PT_CONTINUE, process->pid, tid, nullptr, reinterpret_cast<void *>(static_cast<intptr_t>(deliver))) !=
	    0) {
		vx_error_set(&wait.error, "failed to continue", static_cast<uint64_t>(errno));
	} else {
		stop_wait(process, &wait, 1, kReleaseStopMs, true);
	}
	if (!wait.stopped)
		vx_log_debug("Thread %ju: the attach's stop was not taken: %s", static_cast<uintmax_t>(tid),
		    vx_error_message(&wait.error));
}

bool vx_target_process_os_release(struct vx_process *process, pid_t tid)
{
	pid_t pid = process->pid;
	vx_target_process_os_settle(process, tid);
	if (!stopped(process, tid)) {
		// The kernel detaches a thread only from its stop, and the attach's
		// SIGSTOP must not stay queued to stop the process later.
		struct vx_error error = {};
		if (tid_gone(pid, tid))
			return true;
		if (!vx_target_process_os_stop(process, tid, kReleaseStopMs, &error) && !stopped(process, tid)) {
			if (tid_gone(pid, tid)) {
				waitpid(tid, nullptr, __WALL | WNOHANG);
				return true;
			}
			// Still not stopped: a SIGCONT withdraws every stop signal
			// queued to the process, ours among them.
			vx_log_warning("Thread %ju did not stop: %s", static_cast<uintmax_t>(tid), vx_error_message(&error));
			syscall(SYS_tgkill, pid, tid, SIGCONT);
			return false;
		}
	}
	vx_target_process_kept none = {};
	vx_target_process_kept *kept = kept_of(process, tid);
	if (kept == nullptr)
		kept = &none;
	// 0 (the settle above cleared it) but for a thread that the stop wait
	// just above left in the stop of another signal: passed back from that
	// very stop.
	if (kept->signal != 0)
		vx_log_debug("Thread %ju: delivering signal %d at detach", static_cast<uintmax_t>(tid), kept->signal);
	long rc = vx_os_pt(VX_PT_DETACH, pid, tid, nullptr, reinterpret_cast<void *>(static_cast<intptr_t>(kept->signal)));
	if (rc != 0 && tid_gone(pid, tid)) {
		// Ended by an exec of another thread: only its exit is left to take.
		waitpid(tid, nullptr, __WALL | WNOHANG);
		rc = 0;
	}
	*kept = {};
	stopped_set(process, tid, false);
	return rc == 0;
}

namespace {

// tid, when it is in uninterruptible sleep; 0 when not (or unreadable).
pid_t thread_uninterruptible(pid_t tid)
{
	enum vx_target_process_state state;
	struct vx_error ignored = {};
	return vx_target_process_os_state(tid, &state, &ignored) && state == VX_TARGET_PROCESS_STATE_UNINTERRUPTIBLE
	           ? tid
	           : 0;
}

} // namespace

bool vx_target_process_os_awake(pid_t pid, pid_t only, int *budget_ms, struct vx_error *error)
{
	// Clock time, not polls: each poll reads the stat file of every thread.
	long start = now_ms();
	for (;;) {
		pid_t tid = only != 0 ? thread_uninterruptible(only) : vx_target_process_os_uninterruptible(pid);
		long spent = now_ms() - start;
		if (tid == 0) {
			*budget_ms = spent >= *budget_ms ? 0 : *budget_ms - static_cast<int>(spent);
			return true;
		}
		if (spent >= *budget_ms) {
			vx_log_debug("Thread %ju stays in uninterruptible sleep", static_cast<uintmax_t>(tid));
			vx_error_set(error, "process in uninterruptible sleep", static_cast<uint64_t>(tid));
			return false;
		}
		nap();
	}
}
