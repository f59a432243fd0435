// Why the kernel refuses a thread to ptrace or /proc: the process's main
// thread has exited while others run on, another tracer holds the thread,
// or the thread is on its way out. All answer EPERM (or ESRCH), so the
// thread's status and stat files tell.
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vx/internal/error_text.h"
#include "vx/internal/log.h"
#include "vx/target_process.h"

namespace {

// The kernel's PF_EXITING task flag: set once a thread has begun to exit.
constexpr unsigned long kExiting = 0x4;

// The fields of a status file read here; absent ones stay as they are.
struct Status {
	char state = '?';
	long threads = 0;
	long tracer = 0;
};

// A decimal field "Key:\tN"; false when the value does not parse whole.
bool number_parse(const char *text, long &out)
{
	char *end = nullptr;
	errno = 0;
	long value = strtol(text, &end, 10);
	if (errno != 0 || end == text || (*end != '\n' && *end != '\0') || value < 0 || value > INT_MAX)
		return false;
	out = value;
	return true;
}

void status_line(const char *line, Status &status)
{
	if (strncmp(line, "State:", 6) == 0) {
		const char *at = line + 6 + strspn(line + 6, " \t");
		if (*at != '\0' && *at != '\n')
			status.state = *at;
	} else if (strncmp(line, "Threads:", 8) == 0) {
		number_parse(line + 8, status.threads);
	} else if (strncmp(line, "TracerPid:", 10) == 0) {
		number_parse(line + 10, status.tracer);
	}
}

// /proc/<pid>/task/<tid>/<name>.
std::string task_path(pid_t pid, pid_t tid, const char *name)
{
	return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/" + name;
}

// The task's status file; false when it cannot be opened.
bool status_read(pid_t pid, pid_t tid, Status &status)
{
	FILE *f = fopen(task_path(pid, tid, "status").c_str(), "re");
	if (f == nullptr)
		return false;
	// Only whole lines' beginnings are fields: a long line (the groups)
	// comes in several pieces.
	char line[256];
	for (bool start = true; fgets(line, sizeof line, f) != nullptr;) {
		if (start)
			status_line(line, status);
		start = strchr(line, '\n') != nullptr;
	}
	fclose(f);
	return true;
}

// A thread of pid other than pid itself that has not exited; 0 when none.
pid_t live_thread(pid_t pid)
{
	return vx_target_process_os_task_find(pid, [pid](pid_t tid) {
		Status status;
		return tid != pid && status_read(pid, tid, status) && status.state != 'Z' && status.state != 'X' &&
		       status.state != '?';
	});
}

} // namespace

bool vx_target_process_os_leader_exited(pid_t pid, struct vx_error *error)
{
	Status status;
	if (!status_read(pid, pid, status) || status.state != 'Z' || status.threads <= 1)
		return false;
	pid_t live = live_thread(pid);
	if (live == 0)
		return false;
	vx_log_debug("Process %ju: its main thread has exited; thread %ju runs on", static_cast<uintmax_t>(pid),
	    static_cast<uintmax_t>(live));
	vx_error_set(error,
	    vx_error_text("main thread exited while other threads run",
	        "main thread of process %ju exited while other threads run; attach one of them instead, such as %ju",
	        static_cast<uintmax_t>(pid), static_cast<uintmax_t>(live)),
	    static_cast<uint64_t>(live));
	return true;
}

bool vx_target_process_os_traced(pid_t pid, pid_t tid, struct vx_error *error)
{
	Status status;
	if (!status_read(pid, tid, status) || status.tracer == 0)
		return false;
	vx_log_debug("Thread %ju is traced by %ju", static_cast<uintmax_t>(tid), static_cast<uintmax_t>(status.tracer));
	const char *text =
	    status.tracer == getpid()
	        ? vx_error_text("thread still traced by this process", "thread %ju still traced by this process (%ju)",
	              static_cast<uintmax_t>(tid), static_cast<uintmax_t>(status.tracer))
	        : vx_error_text("thread traced by another tracer", "thread %ju traced by another tracer (process %ju)",
	              static_cast<uintmax_t>(tid), static_cast<uintmax_t>(status.tracer));
	vx_error_set(error, text, static_cast<uint64_t>(tid));
	return true;
}

bool vx_target_process_os_exiting(pid_t pid, pid_t tid)
{
	char text[1024];
	const char *fields = vx_target_process_os_stat_fields(task_path(pid, tid, "stat").c_str(), text, sizeof text);
	if (fields == nullptr) // gone, or reaped since it was opened
		return true;
	// The flags are the ninth field; the fields start at the state.
	unsigned long flags = 0;
	return sscanf(fields, "%*c %*d %*d %*d %*d %*d %lu", &flags) == 1 && (flags & kExiting) != 0;
}
