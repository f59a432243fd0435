// Separate debug files: the search by debug link, directory, full path and
// build id under "/usr/lib/debug".
#pragma once

#include <cstdint>

struct vx_bf;

// Searches under the sysroot, then, when nothing is found and the sysroot
// fallback is on, without it. The result is a counted reference or null.
struct vx_bf *vx_bf_pair_gnu(struct vx_bf *bf, uint32_t flags);
// The search under one root (null: "/"). A root ends in "/".
struct vx_bf *bf_pair_gnu(struct vx_bf *bf, const char *root, uint32_t flags);
