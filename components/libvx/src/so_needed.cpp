// The transitive DT_NEEDED closure of a set of files, depth first, each path
// yielded once.
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "vx/bf.h"
#include "vx/internal/log.h"
#include "vx/internal/so.h"
#include "vx/so.h"

namespace {

// Size of the buffer that each needed name is resolved into.
constexpr size_t kPathMax = 4096;

struct Node {
	std::string path;
	uint32_t flag;  // VX_SO_NODE_*
	uint32_t level; // the depth of the entry: its parent's level + 1
};

// helper and yield are both stacks, so the last pushed comes out first. lookup holds every path
// that went through yield_push.
struct State {
	std::vector<Node> helper; // objects whose dependencies are still to be read
	std::vector<Node> yield;
	std::unordered_set<std::string> lookup;
	std::string last; // the path handed out last
};

State *state_of(vx_so_needed_iterator *it)
{
	return static_cast<State *>(it->helper_list);
}

void yield_push(State &s, std::string path, uint32_t flag, uint32_t level)
{
	// A path already seen is dropped, so its first push decides its flag and level.
	if (!s.lookup.insert(path).second)
		return;
	s.yield.push_back({std::move(path), flag, level});
}

// Reads one object's needed list onto the yield stack.
bool dependencies_read(vx_so_needed_iterator *it, const Node &object)
{
	State &s = *state_of(it);
	vx_so_resolver *r = &it->resolver;
	// Drops any rpath and runpath left by the previous object, freeing them only if owned, before
	// this object's own are read.
	vxi::so::paths_clear(r);
	vx_bf *bf = vx_bf_open(object.path.c_str(), 0, 0);
	char *names = nullptr;
	if (bf == nullptr)
		vx_log_debug_in("vx_so_needed_iterator_next", "vx_bf_open failed");
	else if (!vx_so_resolver_set_class(r, bf->class_))
		vx_log_debug_in("vx_so_needed_iterator_next", "vx_so_resolver_set_class failed");
	else if ((names = vx_bf_shared_objects(bf, r)) == nullptr)
		vx_log_debug_in("vx_so_needed_iterator_next", "failed to find shared objects for file: %s",
		    object.path.c_str());
	if (names == nullptr) {
		if (bf != nullptr)
			vx_bf_close(bf);
		// The failed object is pushed directly, not through yield_push, so next reports it as
		// FAILED even if its path was seen before.
		s.yield.push_back({object.path, VX_SO_NODE_UNRESOLVED, object.level});
		return false;
	}
	const char *interpreter = vx_bf_get_interp_path(bf);
	std::string interp = interpreter != nullptr ? interpreter : "";
	char buffer[kPathMax];
	uint32_t level = object.level + 1;
	// names is a run of NUL-terminated strings ended by an empty one.
	for (const char *name = names; *name != '\0'; name += strlen(name) + 1) {
		if (vx_so_resolve(buffer, r, name)) {
			yield_push(s, buffer, VX_SO_NODE_RESOLVED, level);
			// The interpreter is pushed after each resolved name, but lookup keeps only its first
			// push.
			if (!interp.empty())
				yield_push(s, interp, VX_SO_NODE_RESOLVED, level);
		} else {
			yield_push(s, name, VX_SO_NODE_UNRESOLVED, level);
		}
	}
	free(names);
	// rpath and runpath may point into the object: it stays open until its
	// names are resolved.
	vxi::so::paths_clear(r);
	vx_bf_close(bf);
	return true;
}

} // namespace

bool vx_so_needed_iterator_init(struct vx_so_needed_iterator *iter, struct vx_bf **files, size_t count,
    const struct vx_so_resolver *resolver, uint32_t depth)
{
	// Zeroing first means deinit can be called after any failure below.
	memset(iter, 0, sizeof *iter);
	if (files == nullptr || count == 0)
		return false;
	bool ok = resolver != nullptr ? vxi::so::resolver_copy(&iter->resolver, resolver) :
					 vx_so_resolver_init(&iter->resolver);
	if (!ok) {
		vx_log_error("allocation failure");
		return false;
	}
	iter->bf = files;
	iter->bf_count = count;
	iter->depth = depth;
	iter->level = 1;
	try {
		auto *s = new State;
		iter->helper_list = s;
		for (size_t i = 0; i < count; i++) {
			if (files[i] == nullptr) {
				vx_log_debug("NULL object in list");
				vx_so_needed_iterator_deinit(iter);
				return false;
			}
			// Roots go on the helper stack at level 0: they are read but never handed out
			// themselves, and the last file is read first.
			s->helper.push_back({files[i]->path, VX_SO_NODE_RESOLVED, 0});
		}
	} catch (const std::bad_alloc &) {
		vx_log_error("allocation failure");
		vx_so_needed_iterator_deinit(iter);
		return false;
	}
	if (resolver != nullptr) {
		// These strings are borrowed. No ownership flag is set, so neither paths_clear nor deinit
		// frees them.
		iter->resolver.rpath = resolver->rpath;
		iter->resolver.runpath = resolver->runpath;
	}
	return true;
}

enum vx_so_iterator_result vx_so_needed_iterator_next(struct vx_so_needed_iterator *iter,
    struct vx_so_needed_entry *entry, struct vx_error *error)
{
	State &s = *state_of(iter);
	try {
		for (;;) {
			// Each pass reads one object, until an object leaves something to hand out or nothing
			// is left to read.
			while (s.yield.empty()) {
				if (s.helper.empty())
					return VX_SO_ITER_DONE;
				Node object = std::move(s.helper.back());
				s.helper.pop_back();
				if (!dependencies_read(iter, object))
					vx_log_debug("failed to process object: %s", object.path.c_str());
				// Counts the objects read, not the depth.
				iter->level++;
			}
			Node node = std::move(s.yield.back());
			s.yield.pop_back();
			// Deeper than asked: neither yielded nor read.
			if (iter->depth != 0 && node.level > iter->depth)
				continue;
			// last owns the string behind entry->so_path, so that pointer is valid only until the
			// next call.
			s.last = node.path;
			entry->so_path = s.last.c_str();
			if (node.flag == VX_SO_NODE_UNRESOLVED) {
				vx_log_debug("failed to resolve: %s", node.path.c_str());
				return VX_SO_ITER_FAILED;
			}
			// A depth of 0 means no limit. With depth 1, the level-1 entries are handed out but
			// never read. With depth 2, their own needed objects are read as well.
			if (iter->depth == 0 || node.level < iter->depth)
				s.helper.push_back(std::move(node));
			return VX_SO_ITER_OK;
		}
	} catch (const std::bad_alloc &) {
		vx_error_set(error, "internal allocation failure", 0);
		return VX_SO_ITER_ERROR;
	}
}

void vx_so_needed_iterator_deinit(struct vx_so_needed_iterator *iter)
{
	delete state_of(iter);
	iter->helper_list = nullptr;
	// rpath and runpath were the caller's: never freed here.
	if (!(iter->resolver.flag & VX_SO_F_RPATH_OWNED))
		iter->resolver.rpath = nullptr;
	if (!(iter->resolver.flag & VX_SO_F_RUNPATH_OWNED))
		iter->resolver.runpath = nullptr;
	if (iter->resolver.custom_paths != nullptr)
		vx_so_resolver_destroy(&iter->resolver);
}
