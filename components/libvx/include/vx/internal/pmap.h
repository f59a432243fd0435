// Pieces of the process memory map shared between its source files.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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
	// Files mapped at more than one load bias (a library loaded again in
	// another linker namespace): each copy is an asset of its own, with the
	// bias its mappings agree on. Only one of them answers the path in the
	// table; `copies` lists them all.
	std::vector<std::vector<vx_pmap_asset *>> groups;
	std::vector<vx_pmap_asset *> copies;
	std::unordered_map<const vx_pmap_asset *, uint64_t> copy_bias;
	bool linking = false; // the linker list is being applied
	// How the caller sees a live process's files, looked at once.
	struct LiveView {
		bool process = false;   // the map is read from a live process
		bool known = false;     // the rest below is filled in
		bool same = false;      // the caller's root and mount namespace
		bool same_namespace = false; // the caller's mount namespace
		std::string root;       // readlink of /proc/PID/root
		std::string executable; // readlink of /proc/PID/exe, without " (deleted)"
		// Paths whose maps text ended in " (deleted)", which the map's
		// path has lost.
		std::unordered_set<std::string> marked;
	} live;
};

namespace vxi::pmap {

// The asset keyed exactly by key, or null.
vx_pmap_asset *table_get(vx_pmap *map, const char *key);
// Adds key for asset; false when present or on failure. The key bytes must
// outlive the table.
bool table_put(vx_pmap *map, const char *key, vx_pmap_asset *asset);
// Makes key name asset, added or in place of the asset it named; the key
// bytes must outlive the table.
bool table_set(vx_pmap *map, const char *key, vx_pmap_asset *asset);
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
// The part of path after its last slash.
const char *base_name(const char *path);

// Keeps a mapping of the asset if it is among the asset's lowest few.
void placement_add(vx_pmap *map, const vx_pmap_asset *asset, const vx_pmap_placement &p);
// Where the asset's file lies in the process (its `map`): the load bias its
// lowest mappings and the file's load segments agree on, plus the file's
// base.
uint64_t load_map(vx_pmap *map, vx_pmap_asset *asset, struct vx_bf *bf);
// Mappings sharing one load bias: indexes into the mappings given.
struct BiasGroup {
	uint64_t bias;
	std::vector<size_t> members;
};
// The mappings of one path grouped by the load bias that explains them
// through the file's load segments, the largest group first; mappings no
// bias explains are in none.
std::vector<BiasGroup> bias_groups(struct vx_bf *bf, const std::vector<vx_pmap_placement> &mappings);

// A new asset for another copy of asset's file, in no table key and with no
// mapping yet; null when out of memory.
vx_pmap_asset *asset_copy(vx_pmap *map, const vx_pmap_asset *asset);
void asset_free(vx_pmap_asset *asset);
// Splits every path mapped at more than one load bias into one asset per
// copy. Needs the sorted entries.
void copies_split(vx_pmap *map);
// Once the linker list can be read (the executable known), applies it so
// that a path mapped more than once answers with the base namespace's copy.
void copies_settle(vx_pmap *map);
// From one entry of the base linker list (name, l_addr, link map address):
// the copy of name's file at that bias becomes the one its path answers
// with and gets the link map. The copy's file, or null when name's file has
// no copies or none at that bias.
struct vx_bf *copy_choose(vx_pmap *map, const char *name, uint64_t bias, uint64_t link_map);
// Whether the file belongs to a copy of a file mapped more than once.
bool copy_of(vx_pmap *map, const struct vx_bf *bf);

// Marks the map as read from a live process (by its maps reader): its
// files are then the ones it maps, found through the process
// (pmap_live.cpp).
void live_set(vx_pmap *map);
bool live(const vx_pmap *map);
// A path as /proc shows it, without the " (deleted)" of a file gone from it.
std::string undeleted(std::string_view path);
// Notes that the maps text of path ended in " (deleted)": the file may also
// really be named so.
void mark_deleted(vx_pmap *map, const std::string &path);
// The file of a live process's asset (opened with flags), from the first
// source holding the very file mapped: the executable through
// /proc/PID/exe; else a sysroot's copy, the process's mapping, its root,
// the caller's path (never for a path inside a root the caller does not
// share), under each name the maps text can stand for, each but the
// mapping checked against the process's memory. Null when no source holds
// it.
struct vx_bf *live_open(vx_pmap_asset *asset, uint32_t flags);
// Whether a candidate from source is the file the process maps (a refusal
// is warned of): whole by its own headers, then equal by build id, else
// by its ELF and program headers, to the first page the process maps of
// the file. One that cannot be compared is refused.
bool live_checked(const vx_pmap_asset *asset, struct vx_bf *bf, const std::string &source);

// Sets a file's map and its paired file's.
void map_set(struct vx_bf *bf, uint64_t map);

} // namespace vxi::pmap
