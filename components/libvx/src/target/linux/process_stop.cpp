// Waiting for a traced thread to stop after its attach, keeping for it the
// signals it took first and telling a group-stop from a signal-delivery-stop;
// letting it go with them; waiting, before the attach, for a process to
// leave uninterruptible sleep.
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

void keep(vx_process *process, pid_t tid, int s)
{
	vx_target_process_kept *kept = kept_of(process, tid);
	if (kept == nullptr)
		return;
	if (kept->signal == 0)
		kept->signal = s;
	else if (s != kept->signal && s < 32)
		kept->more |= 1u << s;
	// The same standard signal again would have merged with the first
	// had both been pending; a real-time one after another cannot come,
	// SIGSTOP being taken before any.
}

enum class Stop { done, wait_more, fail };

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
	// The trap the kernel sends a traced thread, from its own process,
	// once it has executed a new program: never delivered.
	if (s == SIGTRAP && si.si_code == SI_USER && si.si_pid == process->pid) {
		vx_log_debug_in(kFn, "Process %ju executed a new program", static_cast<uintmax_t>(tid));
		target_of(process)->flags |= VX_TARGET_PROCESS_F_EXEC;
		return sigstop_pending(process->pid, tid) ? Stop::wait_more : Stop::done;
	}
	vx_log_debug_in(kFn, "Process %ju is in signal-delivery-stop state", static_cast<uintmax_t>(tid));
	if (s == SIGSTOP)
		return Stop::done;
	// Another signal came first: kept for this thread, and the attach's
	// SIGSTOP, still queued, is waited for.
	keep(process, tid, s);
	return Stop::wait_more;
}

void queued_stop_set(vx_process *process, pid_t tid)
{
	if (vx_target_process_kept *kept = kept_of(process, tid))
		kept->stop_queued = true;
}

// Polls for the thread's stops until the attach's SIGSTOP is taken. A thread
// that other threads keep signalling may not reach it while they run: when
// not patient, its second other signal ends the wait and the SIGSTOP is
// left to be taken once every thread is stopped.
bool stop_wait(vx_process *process, pid_t tid, int timeout_ms, bool patient, struct vx_error *error)
{
	vx_target_process_t *target = target_of(process);
	long budget = timeout_ms;
	unsigned polls = 0, others = 0;
	for (;;) {
		int status = 0;
		pid_t got = waitpid(tid, &status, __WALL | WNOHANG);
		if (got < 0) {
			if (errno == EINTR)
				continue;
			if (errno != ECHILD) {
				vx_error_set(error, "waitpid", static_cast<uint64_t>(errno));
				return false;
			}
			// A thread reaped already (by an exec of another) is gone.
			if (tid != target->pid && tid_gone(target->pid, tid)) {
				vx_error_set(error, "process already exited with code", 0);
				return false;
			}
			vx_log_debug("Received child stop notification; retrying");
		} else if (got == tid) {
			if (WIFEXITED(status) || WIFSIGNALED(status)) {
				vx_error_set(error, "process already exited with code", (status >> 8) & 0xff);
				return false;
			}
			if (!WIFSTOPPED(status)) {
				vx_error_set(error, "process stopped with unexpected status", static_cast<uint64_t>(status));
				return false;
			}
			int s = WSTOPSIG(status);
			vx_log_debug("Process %ju stopped with signal %d", static_cast<uintmax_t>(tid), s);
			Stop next = classify(process, tid, s);
			if (next == Stop::fail) {
				vx_error_set(error, "process already exited with code", 0);
				return false;
			}
			if (next == Stop::done)
				break;
			if (!(target->flags & VX_TARGET_PROCESS_F_EXEC) && ++others >= 2 && !patient) {
				queued_stop_set(process, tid);
				break;
			}
			if (vx_os_pt(VX_PT_CONTINUE, target->pid, tid, nullptr, nullptr) != 0) {
				vx_error_set(error, "failed to continue", static_cast<uint64_t>(errno));
				return false;
			}
			continue;
		} else {
			vx_log_debug("No matched event: %d != %ju", got, static_cast<uintmax_t>(tid));
		}
		// ECHILD retries spend the budget too, so a vanished child ends in a
		// time-out rather than a loop.
		if (budget <= 0) {
			struct user_regs_struct regs;
			if (vx_os_getregs(tid, &regs) == 0) {
				if (sigstop_pending(target->pid, tid))
					queued_stop_set(process, tid);
				break;
			}
			vx_error_set(error, "timed out", 0);
			return false;
		}
		nap();
		if (++polls % 2 == 0)
			budget--;
	}
	vx_log_debug("Thread %ju stopped", static_cast<uintmax_t>(tid));
	stopped_set(process, tid, true);
	if (target->flags & VX_TARGET_PROCESS_F_EXEC) {
		vx_error_set(error, vx_target_process_exec_message, 0);
		return false;
	}
	return true;
}

} // namespace

bool vx_target_process_os_stop(struct vx_process *process, pid_t tid, int timeout_ms, struct vx_error *error)
{
	if (stopped(process, tid)) {
		vx_log_debug("Thread %ju is already stopped", static_cast<uintmax_t>(tid));
		return true;
	}
	vx_log_debug("Stop target: %ju", static_cast<uintmax_t>(tid));
	return stop_wait(process, tid, timeout_ms, false, error);
}

void vx_target_process_os_settle(struct vx_process *process, pid_t tid)
{
	vx_target_process_kept *kept = kept_of(process, tid);
	if (kept == nullptr || !kept->stop_queued || !stopped(process, tid))
		return;
	kept->stop_queued = false;
	stopped_set(process, tid, false);
	struct vx_error error = {};
	if (vx_os_pt(VX_PT_CONTINUE, process->pid, tid, nullptr, nullptr) != 0 ||
	    !stop_wait(process, tid, kReleaseStopMs, true, &error))
		vx_log_debug("Thread %ju: the attach's stop was not taken: %s", static_cast<uintmax_t>(tid),
		    vx_error_message(&error));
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
	for (int s = 1; s < 32; s++)
		if (kept->more & (1u << s))
			syscall(SYS_tgkill, pid, tid, s);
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
