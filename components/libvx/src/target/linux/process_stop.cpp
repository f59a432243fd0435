// Waiting for a traced process or thread to stop, and telling a group-stop
// from a signal-delivery-stop so the detach can deliver the signal again;
// waiting, before the attach, for a process to leave uninterruptible sleep.
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstring>
#include <ctime>

#include "vx/internal/log.h"
#include "vx/process.h"
#include "vx/target_process.h"

namespace {

constexpr const char kFn[] = "vx_target_process_os_stop";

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

enum class Stop { done, fail };

// A stop with signal s: decides what the detach must deliver again.
Stop classify(vx_process *process, pid_t tid, int s)
{
	vx_target_process_t *target = target_of(process);
	if (target->flags & VX_TARGET_PROCESS_F_STOPPED)
		return Stop::done;
	vx_target_process_md *md = md_of(process);
	if (job_control(s)) {
		siginfo_t si;
		if (ptrace(PTRACE_GETSIGINFO, tid, nullptr, &si) != 0) {
			if (errno == ESRCH) {
				vx_log_debug_in(kFn, "Process %ju was killed from under us", static_cast<uintmax_t>(tid));
				return Stop::fail;
			}
			if (errno == EINVAL) {
				if (md != nullptr)
					md->inject = s;
				vx_log_debug_in(kFn, "Process %ju is in group-stop state; re-injecting SIGSTOP",
				    static_cast<uintmax_t>(tid));
				return Stop::done;
			}
			vx_log_debug_in(kFn, "Failed to read signal information from process %ju: %s",
			    static_cast<uintmax_t>(tid), strerror(errno));
			return Stop::done;
		}
	}
	if (md != nullptr && s != SIGSTOP)
		md->inject = s;
	vx_log_debug_in(kFn, "Process %ju is in signal-delivery-stop state", static_cast<uintmax_t>(tid));
	return Stop::done;
}

} // namespace

bool vx_target_process_os_stop(struct vx_process *process, pid_t tid, int timeout_ms, struct vx_error *error)
{
	vx_target_process_t *target = target_of(process);
	if (tid == target->pid && (target->flags & VX_TARGET_PROCESS_F_STOPPED)) {
		vx_log_debug("Process %ju is already stopped", static_cast<uintmax_t>(tid));
		return true;
	}
	vx_target_process_thread *data = thread_data(process, tid);
	if (data != nullptr && (data->flags & VX_TARGET_PROCESS_THREAD_F_STOPPED)) {
		vx_log_debug("Thread %ju is already stopped", static_cast<uintmax_t>(tid));
		return true;
	}
	vx_log_debug("Stop target: %ju", static_cast<uintmax_t>(tid));
	long budget = timeout_ms;
	unsigned polls = 0;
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
			if (classify(process, tid, s) == Stop::fail)
				return false;
			break;
		} else {
			vx_log_debug("No matched event: %d != %ju", got, static_cast<uintmax_t>(tid));
		}
		// ECHILD retries spend the budget too, so a vanished child ends in a
		// time-out rather than a loop.
		if (budget <= 0) {
			struct user_regs_struct regs;
			if (vx_os_getregs(tid, &regs) == 0)
				break;
			vx_error_set(error, "timed out", 0);
			return false;
		}
		nap();
		if (++polls % 2 == 0)
			budget--;
	}
	vx_log_debug("Thread %ju stopped", static_cast<uintmax_t>(tid));
	target->flags |= VX_TARGET_PROCESS_F_STOPPED;
	if ((data = thread_data(process, tid)) != nullptr)
		data->flags |= VX_TARGET_PROCESS_THREAD_F_STOPPED;
	return true;
}

bool vx_target_process_os_awake(pid_t pid, int *budget_ms, struct vx_error *error)
{
	// Clock time, not polls: each poll reads the stat file of every thread.
	long start = now_ms();
	for (;;) {
		pid_t tid = vx_target_process_os_uninterruptible(pid);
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
