// Shared-object search state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vx/bf_types.h"
#include "vx/error.h"
#include "vx/lut.h"

struct vx_bf;
struct vx_process;

enum vx_so_linking_type {
	VX_SO_STATIC = 0,
	VX_SO_DYNAMIC = 1,
};

enum : uint32_t {
	VX_SO_F_RPATH_OWNED = 1,
	VX_SO_F_RUNPATH_OWNED = 2,
};

struct vx_so_resolver {
	enum vx_bf_class linking_class; // class a candidate must have
	uint32_t linking_type;          // vx_so_linking_type
	void *custom_paths;             // name -> replacement path
	struct vx_lut custom_dirs;      // extra directories (strings)
	uint32_t n_custom_dir;
	char *rpath;   // colon-separated; owned when flag has VX_SO_F_RPATH_OWNED
	char *runpath; // owned when flag has VX_SO_F_RUNPATH_OWNED
	uint32_t flag;
	uint32_t levels;
	void *listings; // directory listings read so far, kept for this resolver
};

enum vx_so_iterator_result {
	VX_SO_ITER_OK = 0,
	VX_SO_ITER_DONE = 1,
	VX_SO_ITER_ERROR = 2,
	VX_SO_ITER_FAILED = 3, // this entry is not resolved
};

enum : uint32_t {
	VX_SO_NODE_UNRESOLVED = 1,
	VX_SO_NODE_RESOLVED = 2,
};

struct vx_so_needed_entry {
	const char *so_path; // valid until the next call
};

struct vx_so_needed_iterator {
	struct vx_bf **bf;
	size_t bf_count;
	struct vx_so_resolver resolver; // the iterator's own copy
	size_t bf_index;
	char *obj_path;
	char *rpath, *runpath; // taken over from the caller's resolver at start
	uint32_t depth;        // 0: unlimited
	uint32_t level;
	void *helper_list; // paths whose dependencies are still to be read
	void *yield_list;  // found entries
	void *yield;       // the entry handed out last
	void *helper;
	void *lookup; // every path put on the yield stack
};

struct vx_so_preloaded_entry {
	const char *so_path;
};

struct vx_so_preloaded_iterator {
	size_t index;
	struct vx_process *process;
	char *parse_string;
	char *cursor; // next item in parse_string
	char *tmp;    // 4096-byte path buffer
	struct vx_so_resolver resolver;
};

bool vx_so_resolver_init(struct vx_so_resolver *resolver);
bool vx_so_resolver_set_class(struct vx_so_resolver *resolver, int class_);
bool vx_so_resolver_custom_dir_add(struct vx_so_resolver *resolver, const char *path);
bool vx_so_resolver_custom_path_add(struct vx_so_resolver *resolver, const char *name, const char *path);
void vx_so_resolver_destroy(struct vx_so_resolver *resolver);
// Writes the found path (at most 4096 bytes with the NUL) into buffer.
bool vx_so_resolve(char *buffer, struct vx_so_resolver *resolver, const char *name);

bool vx_so_needed_iterator_init(struct vx_so_needed_iterator *iter, struct vx_bf **files, size_t count,
    const struct vx_so_resolver *resolver, uint32_t depth);
enum vx_so_iterator_result vx_so_needed_iterator_next(struct vx_so_needed_iterator *iter,
    struct vx_so_needed_entry *entry, struct vx_error *error);
void vx_so_needed_iterator_deinit(struct vx_so_needed_iterator *iter);

bool vx_so_preloaded_iterator_init(struct vx_so_preloaded_iterator *iter, struct vx_process *process);
enum vx_so_iterator_result vx_so_preloaded_iterator_next(struct vx_so_preloaded_iterator *iter,
    struct vx_so_preloaded_entry *entry, struct vx_error *error);
void vx_so_preloaded_iterator_deinit(struct vx_so_preloaded_iterator *iter);
const char *vx_so_preloaded_path(const struct vx_so_preloaded_entry *entry);
