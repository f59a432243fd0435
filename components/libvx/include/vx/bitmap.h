// A small fixed bitmap.
#pragma once

#include <cstdint>

struct vx_bitmap {
	uint32_t n_bits;
	uint32_t map[2];
};
