// Waiting for seized threads to stop after their interrupt, passing back at
// once the signals they stop for first; letting them go; waiting, before
// the attach, for a process to leave uninterruptible sleep.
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
const char vx_target_process_blocked_message[] =
    "thread blocked in the kernel past the attach's deadline; it stays attached until the next attach or "
    "release made from this thread";

namespace {

vx_target_process_t *target_of(vx_process *process)
{
	return static_cast<vx_target_process_t *>(process->target.target->md);
}

vx_target_process_thread *thread_data(vx_process *process, pid_t tid)
{
	vx_thread *thread = vx_process_thread_get(process, tid);
	return thread != nullptr ? static_cast<vx_target_process_thread *>(thread->target) : nullptr;
}

enum class Poll { quiet, news, done };

Poll fail(vx_target_process_stop_wait &wait, const char *message, uint64_t detail)
{
	vx_error_set(&wait.error, message, detail);
	return Poll::done;
}

// The thread is in its stop: ready, unless the process changed its program.
Poll finish(vx_process *process, vx_target_process_stop_wait &wait)
{
	vx_log_debug("Thread %ju stopped", static_cast<uintmax_t>(wait.tid));
	vx_target_process_os_stopped_set(process, wait.tid, true);
	if (target_of(process)->flags & VX_TARGET_PROCESS_F_EXEC)
		vx_error_set(&wait.error, vx_target_process_exec_message, 0);
	else
		wait.stopped = true;
	return Poll::done;
}

// A ptrace-stop of the awaited thread. The event comes first: the
// interrupt's stop and a group-stop carry PTRACE_EVENT_STOP whatever their
// signal, and neither signal is one to deliver.
Poll stopped_with(vx_process *process, vx_target_process_stop_wait &wait, int status)
{
	pid_t tid = wait.tid;
	int s = WSTOPSIG(status), event = status >> 16;
	vx_log_debug("Process %ju stopped with signal %d, event %d", static_cast<uintmax_t>(tid), s, event);
	if (event == PTRACE_EVENT_EXEC) {
		vx_log_debug("Process %ju executed a new program", static_cast<uintmax_t>(tid));
		target_of(process)->flags |= VX_TARGET_PROCESS_F_EXEC;
		return finish(process, wait);
	}
	if (event != 0)
		return finish(process, wait);
	// A signal taken before the interrupt: passed back from its stop, with
	// the siginfo it was sent or raised with. Any stop clears a pending
	// interrupt: asked again, its stop follows the delivery.
	vx_os_pt(VX_PT_INTERRUPT, process->pid, tid, nullptr, nullptr);
	if (vx_os_pt(VX_PT_CONTINUE, process->pid, tid, nullptr, reinterpret_cast<void *>(static_cast<intptr_t>(s))) != 0)
		return errno == ESRCH ? fail(wait, "process already exited with code", 0)
		                      : fail(wait, "failed to continue", static_cast<uint64_t>(errno));
	vx_log_debug("Thread %ju: signal %d delivered", static_cast<uintmax_t>(tid), s);
	return Poll::news;
}

// One look at the awaited thread.
Poll poll(vx_process *process, vx_target_process_stop_wait &wait)
{
	pid_t tid = wait.tid, pid = process->pid;
	int status = 0;
	pid_t got;
	do
		got = waitpid(tid, &status, __WALL | WNOHANG);
	while (got < 0 && errno == EINTR);
	if (got < 0) {
		if (errno != ECHILD)
			return fail(wait, "waitpid", static_cast<uint64_t>(errno));
		// Reaped already (by an exec of another thread), or, for the
		// pid, taken over by an untraced thread that executed a program.
		if (vx_target_process_os_gone(pid, tid))
			return fail(wait, "process already exited with code", 0);
		if (tid == pid) {
			target_of(process)->flags |= VX_TARGET_PROCESS_F_EXEC;
			return fail(wait, vx_target_process_exec_message, 0);
		}
		return Poll::quiet;
	}
	if (got != tid)
		return Poll::quiet;
	if (WIFEXITED(status) || WIFSIGNALED(status))
		return fail(wait, "process already exited with code", (status >> 8) & 0xff);
	if (!WIFSTOPPED(status))
		return fail(wait, "process stopped with unexpected status", static_cast<uint64_t>(status));
	return stopped_with(process, wait, status);
}

// The deadline passed with no stop: stopped all the same when its
// registers can be read (its stop reported to an earlier wait).
void give_up(vx_process *process, vx_target_process_stop_wait &wait)
{
	struct user_regs_struct regs;
	if (vx_os_getregs(wait.tid, &regs) == 0) {
		finish(process, wait);
		return;
	}
	bool blocked = vx_target_process_os_blocked(wait.tid);
	vx_log_debug("Thread %ju did not stop%s", static_cast<uintmax_t>(wait.tid), blocked ? ": blocked in the kernel" : "");
	vx_error_set(&wait.error, blocked ? vx_target_process_blocked_message : "thread did not stop",
	    static_cast<uint64_t>(wait.tid));
}

} // namespace

bool vx_target_process_os_stopped(struct vx_process *process, pid_t tid)
{
	if (tid == process->pid)
		return target_of(process)->flags & VX_TARGET_PROCESS_F_STOPPED;
	vx_target_process_thread *data = thread_data(process, tid);
	return data != nullptr && (data->flags & VX_TARGET_PROCESS_THREAD_F_STOPPED);
}

void vx_target_process_os_stopped_set(struct vx_process *process, pid_t tid, bool on)
{
	vx_target_process_t *target = target_of(process);
	if (tid == process->pid)
		target->flags = on ? target->flags | VX_TARGET_PROCESS_F_STOPPED
		                   : target->flags & ~uint32_t{VX_TARGET_PROCESS_F_STOPPED};
	if (vx_target_process_thread *data = thread_data(process, tid))
		data->flags = on ? data->flags | VX_TARGET_PROCESS_THREAD_F_STOPPED
		                 : data->flags & ~uint32_t{VX_TARGET_PROCESS_THREAD_F_STOPPED};
}

bool vx_target_process_os_gone(pid_t pid, pid_t tid)
{
	return syscall(SYS_tgkill, pid, tid, 0) != 0 && errno == ESRCH;
}

void vx_target_process_os_nap(void)
{
	struct timespec t = {0, 500 * 1000};
	while (nanosleep(&t, &t) != 0 && errno == EINTR) {
	}
}

long vx_target_process_os_now_ms(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool vx_target_process_os_seize(pid_t tid)
{
	if (vx_os_pt(VX_PT_SEIZE, 0, tid, nullptr, reinterpret_cast<void *>(static_cast<intptr_t>(PTRACE_O_TRACEEXEC))) != 0)
		return false;
	// A thread that ends first reports its exit to the stop wait.
	vx_os_pt(VX_PT_INTERRUPT, 0, tid, nullptr, nullptr);
	return true;
}

// Each round polls only the threads still awaited, napping only when none
// of them had news: the waits overlap, and a round costs what is left.
void vx_target_process_os_stop_many(struct vx_process *process, struct vx_target_process_stop_wait *waits, size_t n,
    long deadline_ms)
{
	std::vector<vx_target_process_stop_wait *> left;
	left.reserve(n);
	for (size_t i = 0; i < n; i++) {
		waits[i].stopped = false;
		waits[i].error = {};
		if (vx_target_process_os_stopped(process, waits[i].tid)) {
			waits[i].stopped = true;
			continue;
		}
		vx_log_debug("Stop target: %ju", static_cast<uintmax_t>(waits[i].tid));
		left.push_back(&waits[i]);
	}
	while (!left.empty()) {
		bool news = false;
		size_t kept = 0;
		for (vx_target_process_stop_wait *wait : left) {
			Poll p = poll(process, *wait);
			news |= p != Poll::quiet;
			if (p != Poll::done)
				left[kept++] = wait;
		}
		left.resize(kept);
		if (left.empty() || news)
			continue;
		if (vx_target_process_os_now_ms() >= deadline_ms) {
			for (vx_target_process_stop_wait *wait : left)
				give_up(process, *wait);
			return;
		}
		vx_target_process_os_nap();
	}
}

bool vx_target_process_os_stop(struct vx_process *process, pid_t tid, int timeout_ms, struct vx_error *error)
{
	vx_target_process_stop_wait wait = {tid, false, {}};
	vx_target_process_os_stop_many(process, &wait, 1, vx_target_process_os_now_ms() + timeout_ms);
	if (!wait.stopped)
		*error = wait.error;
	return wait.stopped;
}
