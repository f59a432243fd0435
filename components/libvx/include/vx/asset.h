// The process-wide asset object: loaded asset files, the type cache taken
// from them, and the global-variable caches with their pending load requests.
#pragma once

#include <cstdint>

extern "C" {
#include <ck_hs.h>
}

#include "vx/array.h"
#include "vx/asset_file.h"
#include "vx/gvc.h"
#include "vx/tc.h"
#include "vx/vx.h"

struct vx_process;
struct vx_asset_file;

VX_ARRAY_DEFINE(gvc, vx_gvc_t *)

// A queued request to load the global variables of one object.
struct vx_asset_gv_record {
	char *object; // null or empty: the process's executable
	char **cus;
	uint32_t n_cu;
	vx_gvc_t *cache; // set once loaded
	struct vx_asset_gv_record *next;
};

struct vx_asset {
	struct vx_process *process;
	uint64_t loaded; // OR of the section codes loaded so far
	struct {
		struct vx_asset_file **files;
		uint32_t n_file;
		uint32_t file_capacity;
	} files;
	struct {
		ck_hs_t loaded; // vx_asset_gv_record by object path
		struct vx_asset_gv_record *pending; // newest first
		struct vx_array_gvc *caches;
	} globals;
	struct vx_tc type_cache;
	// Where the type cache was read from, so it can follow its file.
	const struct vx_asset_file *tc_origin;
	uint64_t tc_origin_offset;
};

struct vx_variable;

// A global-variable query (object, CU and symbol may each be null).
struct vx_gv_query {
	const char *symbol;
	const char *object;
	const char *cu;
	void *closure;                  // handed back with each variable found
	struct vx_variable **populate; // when set, receives the last variable found
	uint32_t flags;                 // VX_GV_QUERY_F_*
};

// Query flags.
enum : uint32_t {
	VX_GV_QUERY_F_ASSET = 1,    // search the asset index
	VX_GV_QUERY_F_SYMTAB = 2,   // search the symbol tables when the index gave nothing
	VX_GV_QUERY_F_TLS = 4,      // a thread-local variable is wanted
	VX_GV_QUERY_F_RUNTIME = 8,  // build an index at run time from queued load requests
	VX_GV_QUERY_F_OPTIONAL = 16, // a failed query does not fail the whole resolution
};

enum vx_asset_gv_cache_type { VX_ASSET_GV_CACHE_ALL = 0, VX_ASSET_GV_CACHE_SINGLE = 1, VX_ASSET_GV_CACHE_NONE = 2 };
enum vx_asset_gv_state { VX_ASSET_GV_STATE_INIT = 0, VX_ASSET_GV_STATE_DISK = 1, VX_ASSET_GV_STATE_RUNTIME = 2 };
enum vx_asset_gv_iterator_result {
	VX_ASSET_GV_ITERATOR_OK = 0,
	VX_ASSET_GV_ITERATOR_ERROR = 1,
	VX_ASSET_GV_ITERATOR_DONE = 2,
};
enum vx_asset_gv_load_result { VX_ASSET_GV_LOAD_OK = 0, VX_ASSET_GV_LOAD_NONE = 1, VX_ASSET_GV_LOAD_ERROR = 2 };

struct vx_asset_gv_iterator {
	struct vx_asset *asset;
	struct vx_gv_query query;
	enum vx_asset_gv_cache_type cache_type;
	uint32_t ix;
	bool match;
	enum vx_asset_gv_state state;
	struct vx_gvc_iterator gvc_iter;
};

enum vx_asset_dir_type {
	VX_ASSET_DIR_MANUAL_PATH = 0,
	VX_ASSET_DIR_MANUAL = 1,
	VX_ASSET_DIR_GLOBAL = 2,
	VX_ASSET_DIR_LOCAL = 3,
	VX_ASSET_DIR_NONE = 4,
};
enum vx_asset_file_type {
	VX_ASSET_FILE_BUILD_ID = 0,
	VX_ASSET_FILE_NAME_FULL = 1,
	VX_ASSET_FILE_NAME_BASE = 2,
	VX_ASSET_FILE_NONE = 3,
};
enum vx_asset_path_confirm {
	VX_ASSET_PATH_CONFIRM_NONE = 0,
	VX_ASSET_PATH_CONFIRM_FAIL = 1,
	VX_ASSET_PATH_CONFIRM_SUCCESS = 2,
};

struct vx_asset_path_iterator {
	enum vx_asset_dir_type dir_type;
	enum vx_asset_file_type file_type;
	const struct vx_asset_key *key;
	uint32_t suffix_index;
	char path[VX_ASSET_PATH_MAX];
	enum vx_asset_path_confirm path_confirm;
	char dir[VX_ASSET_PATH_MAX]; // the current directory, "/"-terminated
};

void vx_asset_path_iterator_init(struct vx_asset_path_iterator *it, const struct vx_asset_key *key);
// The next candidate path (it->path), or false at the end.
bool vx_asset_path_iterator_next(struct vx_asset_path_iterator *it);
bool vx_asset_load(struct vx_asset *asset, uint64_t codes, const struct vx_asset_key *key);
void vx_asset_close(struct vx_asset *asset);

bool vx_asset_gv_iterator_init(struct vx_asset_gv_iterator *it, struct vx_asset *asset, const struct vx_gv_query *query);
enum vx_asset_gv_iterator_result vx_asset_gv_iterator_next(struct vx_asset_gv_iterator *it,
    struct vx_gvc_iterator_entry *entry);
void vx_asset_gv_iterator_deinit(struct vx_asset_gv_iterator *it);
enum vx_asset_gv_load_result vx_asset_gv_load(struct vx_asset *asset, const struct vx_gv_query *query, vx_gvc_t **out);

bool vx_asset_init(struct vx_asset *asset);
struct vx_asset *vx_asset_monolithic_instance(void);
bool vx_asset_monolithic_init(const struct vx_config *config);
void vx_asset_process(struct vx_asset *asset, struct vx_process *process);
bool vx_asset_gv_register(struct vx_asset *asset, const struct vx_config_load *load);
// The type cache when one has been loaded (section code 1), else null.
struct vx_tc *vx_asset_type_cache(struct vx_asset *asset);
// Points the caches read from file at its mapping again after the mapping
// moved, or after the section whose header was at removed (length shift
// with its header) was cut out; a cache of that section is dropped.
void vx_asset_file_moved(struct vx_asset *asset, struct vx_asset_file *file, uint64_t removed, uint64_t shift);
