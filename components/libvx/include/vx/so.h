// Shared-object search state.
#pragma once

#include <cstdint>

#include "vx/bf_types.h"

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
	struct ck_ht *custom_paths;     // name -> replacement path
	char **custom_dirs;
	uint32_t n_custom_dir;
	char *rpath;   // colon-separated; owned when flag has VX_SO_F_RPATH_OWNED
	char *runpath; // owned when flag has VX_SO_F_RUNPATH_OWNED
	uint32_t flag;
	uint32_t levels;
};
