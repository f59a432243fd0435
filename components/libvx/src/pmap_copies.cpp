// Files mapped more than once at different load biases: a library loaded
// again into another linker namespace (dlmopen) is mapped a second time
// under the same path, and so is that namespace's own libc. Each copy is an
// image of its own, with its own file object and bias; a lookup by name
// answers with the copy of the base namespace, the one at the bias the base
// linker list gives.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vx/bf.h"
#include "vx/internal/log.h"
#include "vx/internal/pmap.h"
#include "vx/process.h"

namespace {

using vxi::pmap::base_name;

// The lowest mapping of an asset among the entries (sorted by base), as its
// base and load.
void lowest_set(vx_pmap_asset *asset, const std::vector<vx_pmap_entry *> &entries)
{
	for (const vx_pmap_entry *e : entries)
		if (e->asset == asset) {
			asset->base = e->base;
			asset->load = e->base - e->offset;
			return;
		}
}

// Splits one asset by the biases its mappings agree on; the copy with the
// most mappings (of equals the lowest) keeps the asset, with a file it may
// have opened already, and so do mappings no bias explains. A view of the
// file that the program mapped itself (a symbolizer reading its own
// binary) is a copy of a mapping or two: it never takes the path from the
// image the loader placed.
void split(vx_pmap *map, vx_pmap_asset *asset, const std::vector<vx_pmap_entry *> &entries)
{
	std::vector<vx_pmap_placement> placed;
	placed.reserve(entries.size());
	for (const vx_pmap_entry *e : entries)
		placed.push_back({e->base, e->offset, e->mode});
	// Only the load segments are read: the file opens in full (with its
	// debug file) when it is first needed.
	const char *path = vxi::pmap::asset_path(asset);
	if (path[0] != '/' || (asset->flags & VX_PMAP_ASSET_F_UNUSABLE))
		return;
	struct vx_bf *bf = asset->bf;
	if (bf == nullptr)
		bf = vxi::pmap::live(map)
		    ? vxi::pmap::live_open(asset, 0)
		    : vx_bf_open(path, (asset->flags & VX_PMAP_ASSET_F_SYSROOT) ? uint32_t{VX_BF_F_NO_SYSROOT} : 0, S_IFREG);
	if (bf == nullptr)
		return;
	std::vector<vxi::pmap::BiasGroup> groups = vxi::pmap::bias_groups(bf, placed);
	if (bf != asset->bf)
		vx_bf_close(bf);
	if (groups.size() < 2)
		return;
	size_t keeper = 0; // the groups come largest first
	std::vector<vx_pmap_asset *> copies(groups.size(), nullptr);
	copies[keeper] = asset;
	auto &priv = *map->priv;
	auto drop = [&] {
		for (vx_pmap_asset *made : copies)
			if (made != asset)
				vxi::pmap::asset_free(made);
	};
	try {
		for (size_t g = 0; g < groups.size(); g++)
			if (copies[g] == nullptr && (copies[g] = vxi::pmap::asset_copy(map, asset)) == nullptr)
				throw std::bad_alloc();
		for (size_t g = 0; g < groups.size(); g++)
			priv.copy_bias[copies[g]] = groups[g].bias;
		priv.copies.reserve(priv.copies.size() + copies.size());
		priv.groups.push_back(copies);
	} catch (...) {
		drop();
		throw;
	}
	priv.copies.insert(priv.copies.end(), copies.begin(), copies.end());
	for (size_t g = 0; g < groups.size(); g++) {
		for (size_t i : groups[g].members) {
			vx_pmap_entry *e = entries[i];
			e->asset = copies[g];
			e->basename = base_name(copies[g]->path);
			asset->ref--;
			copies[g]->ref++;
		}
	}
	priv.placements.erase(asset);
	for (const vx_pmap_entry *e : entries)
		vxi::pmap::placement_add(map, e->asset, {e->base, e->offset, e->mode});
	for (vx_pmap_asset *copy : copies) {
		lowest_set(copy, entries);
		vx_log_debug("%s: a copy at load bias %#llx from %#llx", copy->path,
		    static_cast<unsigned long long>(priv.copy_bias[copy]), static_cast<unsigned long long>(copy->base));
	}
}

// Whether two of the mappings start at one file offset, as every copy
// after the first maps its first page again. Most libraries' data lies at
// another distance from its offset than their text: without this, each
// would be opened here to be found one copy.
bool offset_repeats(const std::vector<vx_pmap_entry *> &entries)
{
	std::vector<uint64_t> offsets;
	offsets.reserve(entries.size());
	for (const vx_pmap_entry *e : entries)
		offsets.push_back(e->offset);
	std::sort(offsets.begin(), offsets.end());
	return std::adjacent_find(offsets.begin(), offsets.end()) != offsets.end();
}

// The file a linker list name stands for, as an asset's path names it.
std::string file_of(const char *name)
{
	if (name[0] != '/')
		return name;
	char canonical[PATH_MAX];
	return realpath(name, canonical) != nullptr ? canonical : name;
}

bool same_file(const std::string &file, const vx_pmap_asset *asset)
{
	const char *path = vxi::pmap::asset_path(asset);
	return file[0] == '/' ? file == path : file == base_name(path);
}

} // namespace

namespace vxi::pmap {

void copies_split(vx_pmap *map)
{
	if (map->priv == nullptr)
		return;
	auto &c = map->cache;
	try {
		// A file all of whose mappings lie at one distance from their
		// offsets, or that maps no file offset twice, is one copy; other
		// files are looked at with their segments.
		std::unordered_map<vx_pmap_asset *, std::vector<vx_pmap_entry *>> mappings;
		std::vector<vx_pmap_asset *> suspects;
		std::unordered_set<vx_pmap_asset *> known;
		for (uint32_t i = 0; i < c.address_length; i++) {
			vx_pmap_entry &e = c.address[i];
			if (e.mode & VX_PMAP_MODE_ANON)
				continue;
			std::vector<vx_pmap_entry *> &mine = mappings[e.asset];
			if (!mine.empty() && e.base - e.offset != mine.front()->base - mine.front()->offset &&
			    known.insert(e.asset).second)
				suspects.push_back(e.asset);
			mine.push_back(&e);
		}
		for (vx_pmap_asset *asset : suspects)
			if (offset_repeats(mappings[asset]))
				split(map, asset, mappings[asset]);
	} catch (...) {
		// Out of memory: the paths not split yet keep one asset each.
	}
}

void copies_settle(vx_pmap *map)
{
	if (map->priv == nullptr || map->priv->groups.empty() || map->priv->linking ||
	    (map->flags & (VX_PMAP_F_LINKER_LOADED | VX_PMAP_F_LINKER_FAILED)) || map->process == nullptr ||
	    map->process->executable == nullptr)
		return;
	vx_pmap_linker_load(map);
}

struct vx_bf *copy_choose(vx_pmap *map, const char *name, uint64_t bias, uint64_t link_map)
{
	if (map->priv == nullptr || map->priv->groups.empty())
		return nullptr;
	std::string file = file_of(name);
	for (const std::vector<vx_pmap_asset *> &group : map->priv->groups) {
		if (!same_file(file, group.front()))
			continue;
		for (vx_pmap_asset *copy : group) {
			auto at = map->priv->copy_bias.find(copy);
			if (at == map->priv->copy_bias.end() || at->second != bias)
				continue;
			// Every key that named a copy of the file names this one now.
			try {
				std::vector<const char *> keys;
				table_each(map, [&](const char *key, vx_pmap_asset *asset) {
					if (std::find(group.begin(), group.end(), asset) != group.end() && asset != copy)
						keys.push_back(key);
					return true;
				});
				for (const char *key : keys)
					table_set(map, strcmp(key, copy->path) == 0 ? copy->path : key, copy);
			} catch (...) {
				// Out of memory: the path answers with the copy it had.
			}
			struct vx_bf *bf = vx_pmap_bf(copy);
			if (bf != nullptr)
				vx_bf_link_map_set(bf, link_map);
			return bf;
		}
	}
	return nullptr;
}

bool copy_of(vx_pmap *map, const struct vx_bf *bf)
{
	if (map->priv == nullptr || bf == nullptr)
		return false;
	for (const vx_pmap_asset *copy : map->priv->copies)
		if (copy->bf == bf)
			return true;
	return false;
}

} // namespace vxi::pmap
