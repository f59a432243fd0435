// The process-wide asset object: loaded asset files, the type cache taken
// from them, and the global-variable caches with their pending load requests.
#pragma once

#include <cstdint>

extern "C" {
#include <ck_hs.h>
}

#include "vx/array.h"
#include "vx/tc.h"
#include "vx/vx.h"

struct vx_process;
struct vx_asset_file;
struct vx_gvc;
typedef struct vx_gvc vx_gvc_t;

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
};

bool vx_asset_init(struct vx_asset *asset);
struct vx_asset *vx_asset_monolithic_instance(void);
bool vx_asset_monolithic_init(const struct vx_config *config);
void vx_asset_process(struct vx_asset *asset, struct vx_process *process);
bool vx_asset_gv_register(struct vx_asset *asset, const struct vx_config_load *load);
// The type cache when one has been loaded (section code 1), else null.
struct vx_tc *vx_asset_type_cache(struct vx_asset *asset);
// Attaches the caches read from file again after its mapping moved or its
// sections shifted.
void vx_asset_file_moved(struct vx_asset *asset, struct vx_asset_file *file);
