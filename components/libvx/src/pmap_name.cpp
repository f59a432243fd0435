// Finding mapped objects by name: base-name matches, the alias search for
// names the dynamic linker uses, symbols and the linker's own list.
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vx/bf.h"
#include "vx/internal/log.h"
#include "vx/internal/pmap.h"
#include "vx/process.h"

namespace {

using vxi::pmap::base_name;

// An empty prefix matches any text.
bool begins_with(const char *text, const char *prefix)
{
	return strncmp(text, prefix, strlen(prefix)) == 0;
}

// realpath of dir joined with name, asked of the system once per pair; an
// empty answer means it failed.
const std::string &joined_realpath(vx_pmap *map, const char *path, const char *name)
{
	// path must hold a slash. The directory keeps its trailing slash, so "/usr/lib/libc.so.6"
	// joined with "libm.so.6" gives "/usr/lib/libm.so.6".
	const char *slash = strrchr(path, '/');
	std::string joined(path, static_cast<size_t>(slash - path) + 1);
	joined += name;
	// A failed realpath leaves the cached string empty, so a failure is not asked again.
	auto [it, fresh] = map->priv->realpath_cache.try_emplace(joined);
	if (fresh) {
		char canonical[PATH_MAX];
		if (realpath(joined.c_str(), canonical) != nullptr)
			it->second = canonical;
		else
			vx_log_debug("realpath: %s (%s -> %s)", vx_strerror(errno), path, name);
	}
	return it->second;
}

// The asset a relative name stands for, seen from one asset: its own when its
// base name is or begins with the name, else the asset keyed by the
// canonical form of the name next to it.
vx_pmap_asset *alias_match(vx_pmap *map, vx_pmap_asset *asset, const char *name)
{
	const char *path = vxi::pmap::asset_path(asset);
	const char *tail = base_name(path);
	// A prefix counts as a match: the name "libc.so" returns the asset at "/usr/lib/libc.so.6".
	if (strcmp(tail, name) == 0 || begins_with(tail, name))
		return asset;
	const std::string &canonical = joined_realpath(map, path, name);
	// Only a canonical path that is itself a table key yields an asset.
	vx_pmap_asset *target = canonical.empty() ? nullptr : vxi::pmap::table_get(map, canonical.c_str());
	if (target != nullptr)
		vx_log_debug("Attempt: %s -> %s", name, canonical.c_str());
	return target;
}

// The linker names objects by the path it opened (/lib/... on a merged-/usr
// system) while the kernel's maps give the canonical one (/usr/lib/...).
struct vx_bf *canonical_bf(vx_pmap *map, const char *path, const char **resolved)
{
	if (path[0] != '/')
		return nullptr;
	// Joining the path's own base name to its directory gives realpath of the path itself. For
	// example, "/lib/libc.so.6" becomes "/usr/lib/libc.so.6" where /lib links to /usr/lib.
	const std::string &canonical = joined_realpath(map, path, base_name(path));
	// A canonical path equal to the original would only repeat the lookup that already failed.
	if (canonical.empty() || canonical == path)
		return nullptr;
	return vx_pmap_bf_path(map, canonical.c_str(), resolved);
}

// Always returns true, so the linker walk goes on past names that match nothing. An empty name
// stands for the executable, whose link-map entry is set only once.
bool linker_load_cb(const char *name, uint64_t bias, uint64_t entry, uint64_t, void *closure)
{
	auto *map = static_cast<vx_pmap *>(closure);
	if (name[0] == '\0') {
		struct vx_bf *exec = map->process != nullptr ? map->process->executable : nullptr;
		if (exec != nullptr && exec->link_map == 0)
			vx_bf_link_map_set(exec, entry);
		return true;
	}
	char candidate[4096];
	bool sysroot = vx_sysroot != nullptr;
	const char *path = name;
	if (sysroot) {
		snprintf(candidate, sizeof candidate, "%s%s", vx_sysroot, name);
		path = candidate;
	}
	// Makes at most two passes: the sysroot-prefixed name first, then the bare name when
	// vx_sysroot_fallback allows it.
	for (;;) {
		// A file mapped more than once: the base list's entry is the copy at
		// its l_addr, whatever path the other copies share.
		struct vx_bf *copy = vxi::pmap::copy_choose(map, path, bias, entry);
		const char *resolved = nullptr;
		// Lookups are tried in order: the path as a key, then its canonical form, then the alias
		// search.
		struct vx_bf *bf = vx_pmap_bf_path(map, path, &resolved);
		if (bf == nullptr)
			bf = canonical_bf(map, path, &resolved);
		if (bf == nullptr)
			bf = vx_pmap_alias_bf(map, path);
		if (bf != nullptr || copy != nullptr) {
			vx_log_debug("File %s [resolved to %s] has linker base %#llx", path, resolved != nullptr ? resolved : path,
			    static_cast<unsigned long long>(bias));
			// A file that copy_of reports as a copy gets no link-map entry here.
			if (bf != nullptr && !vxi::pmap::copy_of(map, bf))
				vx_bf_link_map_set(bf, entry);
			return true;
		}
		// The pointer comparison tells the sysroot-prefixed first pass apart from the retry.
		if (!(sysroot && vx_sysroot_fallback && path == candidate))
			break;
		vx_log_debug("No mapped file at %s, retrying with %s", candidate, name);
		path = name;
	}
	vx_log_debug("No mapped file with name %s", path);
	return true;
}

} // namespace

// An absolute name is an exact key lookup. Otherwise, the first asset whose base name equals name
// wins and stops the scan. With VX_PMAP_NAME_PARTIAL, the first prefix match is kept in reserve;
// for example, "ssl" matches "libssl.so.3" through the lib prefix.
struct vx_pmap_asset *vx_pmap_asset_name(struct vx_pmap *map, const char *name, uint32_t flags)
{
	vxi::pmap::copies_settle(map);
	if (name[0] == '/')
		return vxi::pmap::table_get(map, name);
	vx_pmap_asset *exact = nullptr, *partial = nullptr;
	vxi::pmap::table_each(map, [&](const char *, vx_pmap_asset *asset) {
		const char *tail = base_name(asset->path);
		if (strcmp(tail, name) == 0) {
			exact = asset;
			return false;
		}
		if ((flags & VX_PMAP_NAME_PARTIAL) && partial == nullptr &&
		    (begins_with(tail, name) || (begins_with(tail, "lib") && begins_with(tail + 3, name))))
			partial = asset;
		return true;
	});
	return exact != nullptr ? exact : partial;
}

struct vx_bf *vx_pmap_bf_name(struct vx_pmap *map, const char *name, uint32_t flags, const char **path)
{
	vx_pmap_asset *asset = vx_pmap_asset_name(map, name, flags);
	// The path is set even on a miss, to null.
	if (path != nullptr)
		*path = asset != nullptr ? asset->path : nullptr;
	return asset != nullptr ? vx_pmap_bf(asset) : nullptr;
}

// Scans only assets with absolute paths and takes the first alias_match. The name then becomes an
// extra key for that asset, so later lookups hit the table directly. unique_next skips such keys
// because they differ from the asset's own path.
struct vx_bf *vx_pmap_alias_bf(struct vx_pmap *map, const char *name)
{
	if (name[0] == '/') {
		vx_log_debug("Alias search on absolute path.");
		return nullptr;
	}
	vx_pmap_asset *found = nullptr;
	vxi::pmap::table_each(map, [&](const char *, vx_pmap_asset *asset) {
		if (vxi::pmap::asset_path(asset)[0] != '/')
			return true;
		found = alias_match(map, asset, name);
		return found == nullptr;
	});
	if (found == nullptr)
		return nullptr;
	vx_log_debug("%s -> %s", name, vxi::pmap::asset_path(found));
	// alias_keys owns the key, and ref grows only when table_put succeeds. If strdup fails, the
	// file is still returned but the name is not remembered.
	char *key = strdup(name);
	if (key != nullptr) {
		try {
			map->priv->alias_keys.push_back(key);
			if (vxi::pmap::table_put(map, key, found))
				found->ref++;
		} catch (...) {
			free(key);
		}
	}
	return vx_pmap_bf(found);
}

// Fails without touching the asset when name is not a key or alias cannot be opened.
bool vx_pmap_alias_set(struct vx_pmap *map, const char *name, const char *alias)
{
	vx_pmap_asset *asset = vxi::pmap::table_get(map, name);
	if (asset == nullptr) {
		vx_log_warning("No pmap asset matching name %s", name);
		return false;
	}
	struct vx_bf *bf = vx_bf_open(alias, VX_BF_F_PAIR, S_IFREG);
	if (bf == nullptr) {
		vx_log_error("Failed to open alias file %s", alias);
		return false;
	}
	if (asset->bf != nullptr) {
		// The replaced file stays open until the map goes: the process
		// caches and the call-site index point into its DWARF.
		try {
			// If recording the old file fails, the new one is closed and the asset keeps its old
			// file.
			map->priv->retired.push_back(asset->bf);
		} catch (...) {
			vx_bf_close(bf);
			return false;
		}
		// The new file takes over the old file's mapping. With no old file, it gets its mapping
		// from load_map instead.
		vx_bf_copy_mapping(bf, asset->bf);
	} else {
		vxi::pmap::map_set(bf, vxi::pmap::load_map(map, asset, bf));
	}
	asset->bf = bf;
	asset->attempt = 1;
	return true;
}

// The host comes from one of three places: object (by name, then alias search), the object
// vx_os_pmap_alias names for the symbol, or the first asset with an open file defining it. Assets
// without an open file are not opened.
struct vx_bf_symbol *vx_pmap_symbol_name(struct vx_pmap *map, const char *object, const char *symbol,
    const char **object_path, struct vx_bf **host, uint64_t *address)
{
	if (host != nullptr)
		*host = nullptr;
	vxi::pmap::copies_settle(map);
	struct vx_bf *bf = nullptr;
	struct vx_bf_symbol *found = nullptr;
	if (object != nullptr) {
		bf = vx_pmap_bf_name(map, object, VX_PMAP_NAME_PARTIAL, nullptr);
		if (bf == nullptr) {
			vx_log_debug("Alias search: %s", object);
			bf = vx_pmap_alias_bf(map, object);
		}
		if (bf == nullptr)
			return nullptr;
		found = vx_bf_symbol_name_get(bf, symbol);
	} else if (const char *alias = vx_os_pmap_alias(symbol)) {
		bf = vx_pmap_bf_name(map, alias, 0, nullptr);
		found = bf != nullptr ? vx_bf_symbol_name_get(bf, symbol) : nullptr;
	} else {
		vxi::pmap::table_each(map, [&](const char *, vx_pmap_asset *asset) {
			if (asset->bf == nullptr)
				return true;
			found = vx_bf_symbol_name_get(asset->bf, symbol);
			bf = asset->bf;
			return found == nullptr;
		});
	}
	// TLS addresses are kept as they are. Other symbols are moved to where the file is mapped:
	// 0x1234 in a file with vaddr 0 mapped at 0x7f0000000000 gives 0x7f0000001234.
	if (found == nullptr)
		return nullptr;
	*address = (found->flags & VX_BF_SYMBOL_F_TLS) ? found->address : found->address + bf->map - bf->base.vaddr_64;
	if (host != nullptr)
		*host = bf;
	// object_path is filled only when the caller named no object.
	if (object == nullptr && object_path != nullptr)
		*object_path = bf->path;
	return found;
}

// Flags record the outcome, so the walk runs at most once per map and a failure is not retried.
// The linking flag is set only during the walk.
bool vx_pmap_linker_load(struct vx_pmap *map)
{
	if (map->flags & VX_PMAP_F_LINKER_LOADED)
		return true;
	if (map->flags & VX_PMAP_F_LINKER_FAILED)
		return false;
	if (map->priv != nullptr)
		map->priv->linking = true;
	bool loaded = vx_process_linker_load(map->process, linker_load_cb, map);
	if (map->priv != nullptr)
		map->priv->linking = false;
	if (!loaded) {
		vx_log_debug("Unable to determine dynamically linked files.");
		map->flags |= VX_PMAP_F_LINKER_FAILED;
		return false;
	}
	map->flags |= VX_PMAP_F_LINKER_LOADED;
	return true;
}
