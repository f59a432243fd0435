// Register values of one frame of one thread.
#pragma once

#include <cstdint>

#include "vx/bitmap.h"

typedef uint64_t vx_register_gp_t;

enum { VX_REGISTER_CAPACITY = 37 };

struct vx_register_set {
	vx_register_gp_t fp;
	vx_register_gp_t sp;
	vx_register_gp_t ip;
	struct {
		struct vx_bitmap a_gp; // bit i set: register id i is known
		vx_register_gp_t gp[VX_REGISTER_CAPACITY];
	} md;
};
