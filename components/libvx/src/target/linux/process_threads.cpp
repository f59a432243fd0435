// Thread enumeration of a live process from /proc/<pid>/task, with each
// thread's scheduler state from its status file, and the search for a thread
// in uninterruptible sleep.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/user.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vx/internal/log.h"
#include "vx/process.h"
#include "vx/register.h"
#include "vx/target_process.h"

namespace {

constexpr const char kFn[] = "vx_target_process_os_thread_init";
// What the passes over the task list may take together, their stop waits
// left out: threads that keep appearing while others are stopped make the
// attach fail past it.
constexpr long kPassesMs = 3000;
// As long as a thread may take to leave uninterruptible sleep before its
// attach.
constexpr int kAwakeMs = 1000;

bool tid_parse(const char *name, pid_t &tid)
{
	char *end = nullptr;
	errno = 0;
	long value = strtol(name, &end, 10);
	if (errno != 0 || end == name || *end != '\0' || value <= 0 || value > INT32_MAX)
		return false;
	tid = static_cast<pid_t>(value);
	return true;
}

bool registers_get(pid_t tid, vx_register_set &set)
{
	struct user_regs_struct regs;
	if (vx_os_pt(VX_PT_GETREGS, 0, tid, nullptr, &regs) != 0)
		return false;
	memset(&set, 0, sizeof set);
	vx_register_set_init(&set, reinterpret_cast<const uint64_t *>(&regs));
	return true;
}

enum class Take { skipped, attached, end, fail };

// Reads lines of a status file until one starting with key: true with it
// in line.
bool status_find(FILE *f, const char *key, char *line, int size)
{
	size_t n = strlen(key);
	while (fgets(line, size, f) != nullptr)
		if (strncmp(line, key, n) == 0)
			return true;
	return false;
}

// One directory entry: a thread attached is added to begun, its stop not
// yet waited for.
Take thread_take(vx_process *process, const char *dir, const char *name, std::vector<vx_target_process_stop_wait> &begun,
    struct vx_error *fail)
{
	char path[4096];
	if (snprintf(path, sizeof path, "%s/%s", dir, name) >= static_cast<int>(sizeof path)) {
		vx_log_warning_in(kFn, "Skipping thread: failed to write path (%s)", name);
		return Take::skipped;
	}
	struct stat st;
	if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
		vx_log_warning_in(kFn, "Skipping thread: failed to stat (%s)", path);
		return Take::skipped;
	}
	pid_t tid;
	if (!tid_parse(name, tid)) {
		vx_log_warning_in(kFn, "Failed to parse tid: %s; skipping", name);
		return Take::skipped;
	}
	// Taken in an earlier pass: the include list, used up as it matches,
	// is not asked again.
	if (vx_process_thread_get(process, tid) != nullptr)
		return Take::skipped;
	int include = vx_process_include(process, tid);
	if (include == 0) {
		vx_log_debug_in(kFn, "[%ju] Skipping thread; not in include list", static_cast<uintmax_t>(tid));
		return Take::skipped;
	}
	if (include < 0) {
		vx_log_debug_in(kFn, "[%ju] Skipping thread; all requested threads have been attached",
		    static_cast<uintmax_t>(tid));
		return Take::end;
	}
	enum vx_target_process_state state;
	struct vx_error error = {};
	if (!vx_target_process_os_state(tid, &state, &error) || state == VX_TARGET_PROCESS_STATE_ZOMBIE ||
	    state == VX_TARGET_PROCESS_STATE_UNKNOWN) {
		vx_log_debug_in(kFn, "Skipped unknown/zombie thread %ju", static_cast<uintmax_t>(tid));
		return Take::skipped;
	}
	// A thread in uninterruptible sleep cannot stop until it wakes: it is
	// waited for as the process is before its attach.
	int budget = kAwakeMs;
	if (state == VX_TARGET_PROCESS_STATE_UNINTERRUPTIBLE && tid != process->pid &&
	    !vx_target_process_os_awake(process->pid, tid, &budget, fail))
		return Take::fail;
	vx_log_debug_in(kFn, "[%ju] Processing thread", static_cast<uintmax_t>(tid));
	if (!vx_target_process_os_thread_begin(process, tid, &error)) {
		// Only a thread that is gone may be missing from the list.
		if (strcmp(error.message, "thread exited") == 0) {
			vx_log_debug_in(kFn, "[%ju] Thread exited before its attach", static_cast<uintmax_t>(tid));
			return Take::skipped;
		}
		vx_log_error_in(kFn, "[%ju] Failed to attach to thread", static_cast<uintmax_t>(tid));
		*fail = error;
		return Take::fail;
	}
	// The process's own thread was seized with the process.
	if (tid != process->pid)
		begun.push_back({tid, false, {}});
	return Take::attached;
}

// The threads a pass attached, once their stops came: each one in its stop
// has its registers read; false, with fail set, when one cannot be held.
bool threads_held(vx_process *process, std::vector<vx_target_process_stop_wait> &begun, long deadline_ms,
    struct vx_error *fail)
{
	vx_target_process_os_stop_many(process, begun.data(), begun.size(), deadline_ms);
	bool held = true;
	for (const vx_target_process_stop_wait &wait : begun) {
		pid_t tid = wait.tid;
		// The process's own stop is needed whatever its thread list holds.
		struct vx_error error = wait.error;
		bool ended = tid == process->pid ? wait.stopped : vx_target_process_os_thread_end(process, wait, &error);
		if (!ended) {
			// Still listed: attached but not stopped, or stopped by an exec.
			if (tid == process->pid || vx_process_thread_get(process, tid) != nullptr) {
				if (held)
					*fail = error;
				held = false;
			} else {
				vx_log_debug_in(kFn, "[%ju] Thread exited during its attach", static_cast<uintmax_t>(tid));
			}
			continue;
		}
		vx_thread *thread = vx_process_thread_get(process, tid);
		if (thread != nullptr && !registers_get(tid, thread->cursor.registers))
			vx_log_error_in(kFn, "[%ju] Failed to get general registers: %s", static_cast<uintmax_t>(tid),
			    strerror(errno));
	}
	return held;
}

// The state letter of /proc/<pid>/task/<tid>/stat.
char stat_state(pid_t pid, pid_t tid)
{
	char path[96], text[256];
	snprintf(path, sizeof path, "/proc/%ju/task/%ju/stat", static_cast<uintmax_t>(pid), static_cast<uintmax_t>(tid));
	const char *fields = vx_target_process_os_stat_fields(path, text, sizeof text);
	return fields != nullptr ? fields[0] : '?';
}

} // namespace

const char *vx_target_process_os_stat_fields(const char *path, char *text, size_t size)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return nullptr;
	ssize_t n;
	do
		n = read(fd, text, size - 1);
	while (n < 0 && errno == EINTR);
	close(fd);
	if (n <= 0)
		return nullptr;
	text[n] = '\0';
	// The command may hold any byte: its closing parenthesis is the last.
	const char *close_paren = strrchr(text, ')');
	return close_paren != nullptr && close_paren[1] == ' ' ? close_paren + 2 : nullptr;
}

pid_t vx_target_process_os_task_find(pid_t pid, const std::function<bool(pid_t tid)> &accept)
{
	char dir[64];
	snprintf(dir, sizeof dir, "/proc/%ju/task", static_cast<uintmax_t>(pid));
	DIR *d = opendir(dir);
	if (d == nullptr)
		return 0;
	pid_t found = 0;
	for (struct dirent *e; found == 0 && (e = readdir(d)) != nullptr;) {
		pid_t tid;
		if (tid_parse(e->d_name, tid) && accept(tid))
			found = tid;
	}
	closedir(d);
	return found;
}

pid_t vx_target_process_os_uninterruptible(pid_t pid)
{
	return vx_target_process_os_task_find(pid, [pid](pid_t tid) { return stat_state(pid, tid) == 'D'; });
}

// Threads not yet stopped may create threads after a pass has gone by: the
// task list is read again until a pass, begun once every thread attached
// so far had stopped, finds none new. Each pass ends with its threads
// stopped, so every pass after the first is such a pass. The process's own
// stop is awaited with the first pass's threads.
bool vx_target_process_os_thread_init(struct vx_process *process, long deadline_ms, bool *fatal,
    struct vx_error *error)
{
	*fatal = false;
	char dir[64];
	snprintf(dir, sizeof dir, "/proc/%ju/task", static_cast<uintmax_t>(process->pid));
	long passes_ms = 0;
	std::vector<vx_target_process_stop_wait> begun = {{process->pid, false, {}}};
	for (unsigned pass = 0;; pass++) {
		long started = vx_target_process_os_now_ms();
		DIR *d = opendir(dir);
		if (d == nullptr) {
			vx_error_set(error, "failed to open file", static_cast<uint64_t>(errno));
			*fatal = pass > 0;
			return false;
		}
		unsigned found = 0;
		Take take = Take::skipped;
		for (struct dirent *e; take != Take::end && take != Take::fail && (e = readdir(d)) != nullptr;) {
			if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
				continue;
			take = thread_take(process, dir, e->d_name, begun, error);
			found += take == Take::attached;
		}
		if (closedir(d) != 0)
			vx_log_debug("Failed to close %s", dir);
		passes_ms += vx_target_process_os_now_ms() - started;
		// Every thread of the pass is attached before any is waited for,
		// so that their stops come together.
		struct vx_error held_error = {};
		if (!threads_held(process, begun, deadline_ms, &held_error) && take != Take::fail) {
			*error = held_error;
			take = Take::fail;
		}
		begun.clear();
		if (take == Take::fail) {
			*fatal = true;
			return false;
		}
		if (take == Take::end || found == 0)
			return true;
		if (pass > 0 && passes_ms >= kPassesMs) {
			vx_error_set(error, "threads kept appearing during the attach", pass + 1);
			*fatal = true;
			return false;
		}
		vx_log_debug_in(kFn, "Pass %u attached %u threads; listing again", pass + 1, found);
	}
}

bool vx_target_process_os_blocked(pid_t tid)
{
	enum vx_target_process_state state;
	struct vx_error ignored = {};
	return vx_target_process_os_state(tid, &state, &ignored) && state == VX_TARGET_PROCESS_STATE_UNINTERRUPTIBLE;
}

bool vx_target_process_os_state(pid_t tid, enum vx_target_process_state *state, struct vx_error *error)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%ju/status", static_cast<uintmax_t>(tid));
	FILE *f = fopen(path, "re");
	if (f == nullptr) {
		vx_error_set(error, "failed to open status file", static_cast<uint64_t>(errno));
		return false;
	}
	static const struct {
		const char *text;
		enum vx_target_process_state state;
	} table[] = {
		{"T (stop", VX_TARGET_PROCESS_STATE_STOPPED},
		{"t (", VX_TARGET_PROCESS_STATE_TRACED},
		{"T (trac", VX_TARGET_PROCESS_STATE_TRACED},
		{"Z (", VX_TARGET_PROCESS_STATE_ZOMBIE},
		{"R (", VX_TARGET_PROCESS_STATE_RUNNING},
		{"S (", VX_TARGET_PROCESS_STATE_SLEEPING},
		{"D (", VX_TARGET_PROCESS_STATE_UNINTERRUPTIBLE},
		{"X (", VX_TARGET_PROCESS_STATE_DEAD},
	};
	*state = VX_TARGET_PROCESS_STATE_UNKNOWN;
	char line[128];
	if (status_find(f, "State:", line, sizeof line)) {
		vx_log_debug("Status %s", line);
		for (const auto &row : table) {
			if (strstr(line, row.text) != nullptr) {
				*state = row.state;
				break;
			}
		}
	}
	fclose(f);
	return true;
}
