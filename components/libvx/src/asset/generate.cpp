// Running a cache builder's per-file step over an object and its needed
// shared objects.
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <sys/stat.h>
#include <unordered_set>
#include <vector>

#include "vx/asset_gen.h"
#include "vx/bf.h"
#include "vx/internal/log.h"
#include "vx/so.h"

namespace {

enum class Needed { ok, failed, error };
struct NeededResult {
	Needed kind;
	std::string path; // the file, or the needed name without one
};

// PLACEHOLDER for the shared-object search: needed names are looked up in
// the object's runpath (else rpath), then the system library directories;
// no custom paths or directories, no class check. The search proper
// replaces this walk.
std::vector<std::string> search_dirs(const vx_so_resolver &r)
{
	std::vector<std::string> dirs;
	const char *list = r.runpath != nullptr && r.runpath[0] != '\0' ? r.runpath : r.rpath;
	for (const char *p = list; p != nullptr && *p != '\0';) {
		const char *colon = strchr(p, ':');
		size_t n = colon != nullptr ? static_cast<size_t>(colon - p) : strlen(p);
		if (n > 0)
			dirs.emplace_back(p, n);
		p = colon != nullptr ? colon + 1 : p + n;
	}
	for (const char *d : {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64", "/lib",
	         "/usr/lib"})
		dirs.emplace_back(d);
	return dirs;
}

bool needed_names(vx_bf *bf, std::vector<std::string> &names, std::vector<std::string> &dirs)
{
	vx_so_resolver r{};
	char *list = vx_bf_shared_objects(bf, &r);
	dirs = search_dirs(r);
	if (r.flag & VX_SO_F_RPATH_OWNED)
		free(r.rpath);
	if (r.flag & VX_SO_F_RUNPATH_OWNED)
		free(r.runpath);
	for (const char *p = list; p != nullptr && *p != '\0'; p += strlen(p) + 1)
		names.emplace_back(p);
	free(list);
	return true;
}

std::string find_in(const std::string &name, const std::vector<std::string> &dirs)
{
	if (name.find('/') != std::string::npos)
		return name;
	struct stat st;
	for (const std::string &d : dirs) {
		std::string path = d + "/" + name;
		if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
			return path;
	}
	return {};
}

// Breadth first over needed objects up to depth levels (0: no limit).
void needed_walk(vx_bf *top, uint32_t depth, std::vector<NeededResult> &out)
{
	struct Item {
		std::string path;
		uint32_t level;
	};
	std::deque<Item> queue{{top->path, 0}};
	std::unordered_set<std::string> seen{top->path};
	while (!queue.empty()) {
		Item item = queue.front();
		queue.pop_front();
		if (depth != 0 && item.level >= depth)
			continue;
		vx_bf *bf = item.level == 0 ? top : vx_bf_open(item.path.c_str(), 1, 0);
		if (bf == nullptr)
			continue;
		std::vector<std::string> names, dirs;
		needed_names(bf, names, dirs);
		if (bf != top)
			vx_bf_close(bf);
		for (const std::string &name : names) {
			std::string path = find_in(name, dirs);
			if (path.empty()) {
				out.push_back({Needed::failed, name});
				continue;
			}
			if (!seen.insert(path).second)
				continue;
			out.push_back({Needed::ok, path});
			queue.push_back({path, item.level + 1});
		}
	}
}

} // namespace

bool vx_ac_bf(struct vx_bf *bf, const char *alias, struct vx_so_resolver *resolver, struct vx_array_cu *cu_list,
    vx_ac_bf_process_cb_t callback, void *closure)
{
	const char *who = "vx_ac_bf_impl";
	if (!callback(bf, alias, cu_list, closure)) {
		vx_log_debug_in(who, "callback failed %s", bf->path);
		return false;
	}
	if (resolver->levels == 1)
		return true;
	std::vector<NeededResult> results;
	try {
		needed_walk(bf, resolver->levels == 0 ? 0 : resolver->levels - 1, results);
	} catch (const std::bad_alloc &) {
		return false;
	}
	bool ok = true;
	for (const NeededResult &r : results) {
		if (r.kind == Needed::failed) {
			vx_log_debug_in(who, "Failed to resolve shared object: %s", r.path.c_str());
			continue;
		}
		vx_log_debug_in(who, "Resolved object: %s", r.path.c_str());
		vx_bf *lib = vx_bf_open(r.path.c_str(), 1, 0);
		if (lib == nullptr) {
			vx_log_warning_in(who, "failed to open: %s", r.path.c_str());
			continue;
		}
		if (!callback(lib, nullptr, cu_list, closure)) {
			vx_log_debug_in(who, "callback failed  %s", r.path.c_str());
			ok = false;
		}
		vx_bf_close(lib);
	}
	return ok;
}

bool vx_ac_cu_filter(const char *cu_name, void *closure)
{
	auto *list = static_cast<vx_array_cu *>(closure);
	if (list == nullptr || vx_array_cu_size(list) == 0)
		return true;
	if (cu_name == nullptr)
		return false;
	for (uint32_t i = 0; i < vx_array_cu_size(list); i++) {
		const char *p = vx_array_cu_data(list)[i];
		if (p == nullptr)
			continue;
		if (p[0] == '/' ? strcmp(p, cu_name) == 0 : strstr(cu_name, p) != nullptr)
			return true;
	}
	return false;
}
