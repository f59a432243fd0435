// Letting seized threads go from their stops, and the threads that could
// not be let go because they were blocked in the kernel: kept per tracing
// thread (only it may detach them) until they have stopped.
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "vx/internal/log.h"
#include "vx/process.h"
#include "vx/target_process.h"

namespace {

struct Leftover {
	pid_t pid;
	unsigned long long start; // the process's start time, telling a reused pid
	pid_t tid;
};

// Per tracing thread: a tracee answers to the thread that attached it.
thread_local std::vector<Leftover> leftovers;

// Field 22 of /proc/<pid>/stat, 0 when unreadable.
unsigned long long start_time(pid_t pid)
{
	char path[64], text[1024];
	snprintf(path, sizeof path, "/proc/%ju/stat", static_cast<uintmax_t>(pid));
	const char *at = vx_target_process_os_stat_fields(path, text, sizeof text);
	// at is field 3, the state.
	for (int field = 3; at != nullptr && field < 22; field++) {
		at = strchr(at, ' ');
		if (at != nullptr)
			at++;
	}
	unsigned long long value = 0;
	if (at != nullptr)
		sscanf(at, "%llu", &value);
	return value;
}

// True when the leftover needs no more keeping: gone, or let go now.
bool leftover_done(const Leftover &l)
{
	int status = 0;
	pid_t got;
	do
		got = waitpid(l.tid, &status, __WALL | WNOHANG);
	while (got < 0 && errno == EINTR);
	if (got < 0 || start_time(l.pid) != l.start)
		return true; // no longer ours, or its process is gone
	if (got == l.tid && !WIFSTOPPED(status))
		return true;
	// A signal it stopped for is passed on by the detach; the interrupt's
	// stop passes none.
	int s = got == l.tid && (status >> 16) == 0 ? WSTOPSIG(status) : 0;
	if (vx_os_pt(VX_PT_DETACH, l.pid, l.tid, nullptr, reinterpret_cast<void *>(static_cast<intptr_t>(s))) == 0) {
		vx_log_debug("Thread %ju, left attached, let go", static_cast<uintmax_t>(l.tid));
		return true;
	}
	return vx_target_process_os_gone(l.pid, l.tid);
}

// A thread killed in its stop can no longer be detached, and its exit is
// reported to this tracer alone: taken here, the process can be reaped by
// its parent. True when it is gone or let go.
bool killed_take(vx_process *process, pid_t tid, long deadline_ms)
{
	vx_target_process_os_stopped_set(process, tid, false);
	struct vx_error error = {};
	long left = deadline_ms - vx_target_process_os_now_ms();
	vx_target_process_os_stop(process, tid, left > 0 ? static_cast<int>(left) : 0, &error);
	if (vx_target_process_os_stopped(process, tid))
		return vx_os_pt(VX_PT_DETACH, process->pid, tid, nullptr, nullptr) == 0;
	return (error.message != nullptr && strcmp(error.message, "process already exited with code") == 0) ||
	       vx_target_process_os_gone(process->pid, tid);
}

} // namespace

// A traced thread that exited stays a zombie until its tracer takes its
// exit, and holds its process's exit from the parent until then.
void vx_target_process_os_reap(pid_t tid)
{
	while (waitpid(tid, nullptr, __WALL | WNOHANG) < 0 && errno == EINTR) {
	}
}

void vx_target_process_os_leftovers_release(void)
{
	size_t kept = 0;
	for (const Leftover &l : leftovers)
		if (!leftover_done(l))
			leftovers[kept++] = l;
	leftovers.resize(kept);
}

bool vx_target_process_os_release(struct vx_process *process, pid_t tid, long deadline_ms)
{
	pid_t pid = process->pid;
	if (!vx_target_process_os_stopped(process, tid)) {
		// The kernel detaches a thread only from a stop.
		if (vx_target_process_os_gone(pid, tid)) {
			vx_target_process_os_reap(tid);
			return true;
		}
		struct vx_error error = {};
		long left = deadline_ms - vx_target_process_os_now_ms();
		if (!vx_target_process_os_stop(process, tid, left > 0 ? static_cast<int>(left) : 0, &error) &&
		    !vx_target_process_os_stopped(process, tid)) {
			if (vx_target_process_os_gone(pid, tid)) {
				vx_target_process_os_reap(tid);
				return true;
			}
			// Its interrupt stays pending: it stops as soon as it can, and is
			// let go by the next attach or release of this thread.
			vx_log_warning("Thread %ju did not stop: %s", static_cast<uintmax_t>(tid), vx_error_message(&error));
			leftovers.push_back({pid, start_time(pid), tid});
			return false;
		}
	}
	// Stopped by the interrupt or by job control (which the detach keeps):
	// no signal to pass on.
	long rc = vx_os_pt(VX_PT_DETACH, pid, tid, nullptr, nullptr);
	int e = errno;
	if (rc != 0 && vx_target_process_os_gone(pid, tid)) {
		// Ended by an exec of another thread: only its exit is left to take.
		vx_target_process_os_reap(tid);
		rc = 0;
	} else if (rc != 0 && e == ESRCH && killed_take(process, tid, deadline_ms)) {
		rc = 0;
	}
	vx_target_process_os_stopped_set(process, tid, false);
	return rc == 0;
}

void vx_target_process_os_release_all(struct vx_process *process, const pid_t *tids, size_t n, long deadline_ms)
{
	// The stops still due are waited for together before any detach.
	std::vector<vx_target_process_stop_wait> due;
	for (size_t i = 0; i < n; i++)
		if (!vx_target_process_os_stopped(process, tids[i]) && !vx_target_process_os_gone(process->pid, tids[i]))
			due.push_back({tids[i], false, {}});
	if (!due.empty())
		vx_target_process_os_stop_many(process, due.data(), due.size(), deadline_ms);
	for (size_t i = 0; i < n; i++)
		if (!vx_target_process_os_release(process, tids[i], deadline_ms))
			vx_log_warning_in("vx_target_process_detach", "Detach from %ju may have failed.  Please tend to it.",
			    static_cast<uintmax_t>(tids[i]));
}
