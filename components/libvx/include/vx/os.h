// Operating-system hooks of the library.
#pragma once

#include <cstdint>

struct vx_bf;

// The separate debug file of bf, opened with flags, or null.
struct vx_bf *vx_os_bf_pair(struct vx_bf *bf, uint32_t flags);
