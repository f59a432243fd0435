// The process memory map: one entry per mapping, one opened file per path.
#pragma once

struct vx_bf;
struct vx_pmap;

// The opened file of the mapping keyed exactly by path, or null. resolved,
// when given, receives the path the file was opened from.
struct vx_bf *vx_pmap_bf_path(struct vx_pmap *map, const char *path, const char **resolved);
