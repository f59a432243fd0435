// Pieces of the process memory map shared between its source files.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "vx/pmap.h"

// One mapping of a path: its start, file offset and mode.
struct vx_pmap_placement {
	uint64_t base, offset;
	vx_pmap_mode_t mode;
};

struct vx_pmap_private {
	std::vector<char *> alias_keys;      // copies of alias names used as keys
	std::vector<struct vx_bf *> retired; // files replaced by vx_pmap_alias_set
	// realpath answers of the alias search ("" when it failed).
	std::unordered_map<std::string, std::string> realpath_cache;
	// The lowest few mappings of each path, which its file's load bias is
	// found from.
	std::unordered_map<const vx_pmap_asset *, std::vector<vx_pmap_placement>> placements;
};

namespace vxi::pmap {

// The asset keyed exactly by key, or null.
vx_pmap_asset *table_get(vx_pmap *map, const char *key);
// Adds key for asset; false when present or on failure. The key bytes must
// outlive the table.
bool table_put(vx_pmap *map, const char *key, vx_pmap_asset *asset);
// Calls fn(key, asset) for every key of the table, in table order, until fn
// returns false.
template <typename F>
void table_each(vx_pmap *map, F fn)
{
	ck_ht_iterator_t it = CK_HT_ITERATOR_INITIALIZER;
	ck_ht_entry_t *e;
	while (ck_ht_next(&map->cache.file, &it, &e)) {
		if (!fn(static_cast<const char *>(ck_ht_entry_key(e)), static_cast<vx_pmap_asset *>(ck_ht_entry_value(e))))
			return;
	}
}

// The mapped or resolved path an asset's file is opened from.
const char *asset_path(const vx_pmap_asset *asset);

// Keeps a mapping of the asset if it is among the asset's lowest few.
void placement_add(vx_pmap *map, const vx_pmap_asset *asset, const vx_pmap_placement &p);
// Where the asset's file lies in the process (its `map`): the load bias its
// lowest mappings and the file's load segments agree on, plus the file's
// base.
uint64_t load_map(vx_pmap *map, vx_pmap_asset *asset, struct vx_bf *bf);
// Sets a file's map and its paired file's.
void map_set(struct vx_bf *bf, uint64_t map);

} // namespace vxi::pmap
