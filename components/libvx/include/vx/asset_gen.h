// Generation of asset caches over an object and the shared objects it
// needs, restricted to compilation units whose names match given patterns.
#pragma once

#include "vx/array.h"

struct vx_bf;
struct vx_so_resolver;

// The per-file step of a cache builder: file, path to record for it (or
// null), CU pattern list (may be null), closure.
typedef bool (*vx_ac_bf_process_cb_t)(struct vx_bf *bf, const char *alias, struct vx_array_cu *cu_list,
    void *closure);

bool vx_ac_bf(struct vx_bf *bf, const char *alias, struct vx_so_resolver *resolver, struct vx_array_cu *cu_list,
    vx_ac_bf_process_cb_t callback, void *closure);
// The CU-name filter handed to the CU iterator, with the pattern list as
// closure.
bool vx_ac_cu_filter(const char *cu_name, void *cu_list);
