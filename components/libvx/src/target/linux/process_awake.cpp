// Before a thread is attached: waiting for it to leave an uninterruptible
// sleep it was already in (a vfork), and telling a process that the cgroup
// v1 freezer holds, which would not stop until thawed.
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "vx/internal/log.h"
#include "vx/target_process.h"

namespace {

// The path of pid's cgroup in the v1 freezer hierarchy, empty when none.
std::string freezer_cgroup(pid_t pid)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%ju/cgroup", static_cast<uintmax_t>(pid));
	FILE *f = fopen(path, "re");
	if (f == nullptr)
		return {};
	std::string found;
	char line[4096];
	while (found.empty() && fgets(line, sizeof line, f) != nullptr) {
		// hierarchy-id:controllers:path, the controllers a comma list.
		char *controllers = strchr(line, ':');
		char *at = controllers != nullptr ? strchr(controllers + 1, ':') : nullptr;
		if (at == nullptr)
			continue;
		std::string list(controllers + 1, at);
		if (("," + list + ",").find(",freezer,") == std::string::npos)
			continue;
		found = at + 1;
		found.erase(found.find_last_not_of('\n') + 1);
	}
	fclose(f);
	return found;
}

// Where the v1 freezer hierarchy is mounted, empty when it is not.
std::string freezer_mount()
{
	FILE *f = fopen("/proc/self/mountinfo", "re");
	if (f == nullptr)
		return {};
	std::string found;
	char line[4096];
	while (found.empty() && fgets(line, sizeof line, f) != nullptr) {
		// ... mount-point ... - fstype source super-options
		char point[4096], type[64], options[1024];
		const char *dash = strstr(line, " - ");
		if (dash == nullptr || sscanf(line, "%*s %*s %*s %*s %4095s", point) != 1 ||
		    sscanf(dash + 3, "%63s %*s %1023s", type, options) != 2)
			continue;
		if (strcmp(type, "cgroup") == 0 && ("," + std::string(options) + ",").find(",freezer,") != std::string::npos)
			found = point;
	}
	fclose(f);
	return found;
}

} // namespace

bool vx_target_process_os_v1_frozen(pid_t pid)
{
	std::string cgroup = freezer_cgroup(pid), mount = cgroup.empty() ? std::string() : freezer_mount();
	if (mount.empty())
		return false;
	FILE *f = fopen((mount + cgroup + "/freezer.state").c_str(), "re");
	if (f == nullptr)
		return false;
	char state[32] = {};
	bool frozen = fscanf(f, "%31s", state) == 1 && (strcmp(state, "FROZEN") == 0 || strcmp(state, "FREEZING") == 0);
	fclose(f);
	return frozen;
}

bool vx_target_process_os_awake(pid_t pid, pid_t only, int *budget_ms, struct vx_error *error)
{
	// Clock time, not polls: each poll reads the stat file of every thread.
	long start = vx_target_process_os_now_ms();
	for (bool first = true;; first = false) {
		pid_t tid = only != 0 ? (vx_target_process_os_blocked(only) ? only : 0) : vx_target_process_os_uninterruptible(pid);
		long spent = vx_target_process_os_now_ms() - start;
		if (tid == 0) {
			*budget_ms = spent >= *budget_ms ? 0 : *budget_ms - static_cast<int>(spent);
			return true;
		}
		// Frozen, it sleeps until someone thaws it: no use waiting.
		if (first && vx_target_process_os_v1_frozen(pid)) {
			vx_error_set(error, "process frozen by the cgroup v1 freezer", static_cast<uint64_t>(pid));
			return false;
		}
		if (spent >= *budget_ms) {
			vx_log_debug("Thread %ju stays in uninterruptible sleep", static_cast<uintmax_t>(tid));
			vx_error_set(error, "process in uninterruptible sleep", static_cast<uint64_t>(tid));
			return false;
		}
		vx_target_process_os_nap();
	}
}
