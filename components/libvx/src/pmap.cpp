// The process memory map: mappings sorted by base, one asset per mapped path
// whose file opens lazily with the architecture check.
#include "vx/pmap.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "vx/bf.h"
#include "vx/internal/log.h"
#include "vx/internal/pmap.h"
#include "vx/process.h"

namespace {

// Seed for hashing the path keys of the asset table, passed to ck_ht_init.
constexpr uint64_t kAssetSeed = 6002834;
// Path given to mappings that have none; vx_pmap_map tests for it by pointer as well as by first
// character.
constexpr const char kAnonymous[] = "<anonymous>";

void *vx_pmap_malloc(size_t size)
{
	return malloc(size);
}

void vx_pmap_free(void *p, size_t, bool)
{
	free(p);
}

// The realloc slot is null, so the table is given only malloc and free; this free ignores the size
// and defer arguments.
struct ck_malloc vx_pmap_allocator = {vx_pmap_malloc, nullptr, vx_pmap_free};

// Keys are measured modulo 65536 to fit the table's 16-bit key length; the lookup, the store and
// the removal in vx_pmap_map all measure through here, so one key always hashes alike.
uint16_t key_length(const char *key)
{
	return static_cast<uint16_t>(strlen(key) % 65536);
}

const char *arch_name(enum vx_arch_type type)
{
	switch (type) {
	case VX_ARCH_T_X86_64:
		return "x86_64";
	case VX_ARCH_T_AARCH64:
		return "aarch64";
	default:
		return "unknown";
	}
}

// flags go to the asset; resolved stays empty when the canonical path equals the one given and no
// sysroot was used.
struct Resolution {
	uint32_t flags = 0;
	std::string resolved; // empty: none kept
};

// One try of a candidate path: its canonical form (or that of its ".symb"
// companion) must be a regular file.
bool resolve_candidate(const char *candidate, bool sysroot, Resolution &out)
{
	char canonical[PATH_MAX];
	uint32_t flags = 0;
	if (realpath(candidate, canonical) == nullptr) {
		// errno is saved before the .symb try and the logging, which may overwrite it.
		int cause = errno;
		bool found = false;
		if (strlen(candidate) < 4093) {
			std::string symb = std::string(candidate) + ".symb";
			if (realpath(symb.c_str(), canonical) != nullptr) {
				flags |= VX_PMAP_ASSET_F_SYMB;
				vx_log_debug("Falling back to symb file %s", canonical);
				found = true;
			}
		}
		if (!found) {
			vx_log_debug("Failed to resolve %s: %s", candidate, vx_strerror(cause));
			return false;
		}
	}
	struct stat st;
	// realpath has already followed symlinks, so lstat sees the file itself.
	if (lstat(canonical, &st) != 0) {
		vx_log_debug("Failed to stat map file %s: %s", canonical, vx_strerror(errno));
		return false;
	}
	bool regular = S_ISREG(st.st_mode);
	vx_log_debug("File %s [resolved to %s] has mode %#llx%s", candidate, canonical,
	    static_cast<unsigned long long>(st.st_mode & S_IFMT), regular ? "" : ", ignoring non-file");
	if (!regular)
		return false;
	if (sysroot)
		flags |= VX_PMAP_ASSET_F_SYSROOT;
	out.flags = flags;
	out.resolved.clear();
	// For example, "/usr/lib/libfoo.so" resolving to "/usr/lib/libfoo.so.1" keeps the latter; a
	// path that is already canonical keeps nothing, and asset_path then falls back to the path as
	// mapped.
	if (sysroot || strcmp(canonical, candidate) != 0)
		out.resolved = canonical;
	return true;
}

// Tries the path under vx_sysroot first, then the path itself unless vx_sysroot_fallback is off;
// when neither resolves, the result is marked unusable with no resolved path.
Resolution resolve(const char *path)
{
	Resolution r;
	if (vx_sysroot != nullptr) {
		char candidate[8192];
		// A slash is inserted for relative paths: sysroot "/sr" with "lib/x.so" gives
		// "/sr/lib/x.so"; a candidate cut short by the buffer is not tried.
		int n = snprintf(candidate, sizeof candidate, "%s%s%s", vx_sysroot, path[0] == '/' ? "" : "/", path);
		if (n > 0 && static_cast<size_t>(n) < sizeof candidate && resolve_candidate(candidate, true, r))
			return r;
		if (!vx_sysroot_fallback) {
			r.flags = VX_PMAP_ASSET_F_UNUSABLE;
			return r;
		}
	}
	if (!resolve_candidate(path, false, r)) {
		r.flags = VX_PMAP_ASSET_F_UNUSABLE;
		r.resolved.clear();
	}
	return r;
}

// The path is stored inline after the struct and also serves as the table key, so the key lives as
// long as the asset; ref starts at 1 for the mapping being added.
vx_pmap_asset *asset_create(vx_pmap *map, const char *path, vx_pmap_mode_t mode, uint64_t base,
    const Resolution &r)
{
	size_t n = strlen(path);
	auto *asset = static_cast<vx_pmap_asset *>(calloc(1, sizeof(vx_pmap_asset) + n + 1));
	if (asset == nullptr)
		return nullptr;
	memcpy(asset->path, path, n + 1);
	asset->pmap = map;
	asset->base = base;
	asset->ref = 1;
	asset->mode = mode;
	asset->flags = r.flags;
	// A plain free suffices here, because the asset has no file yet and is not yet in the table.
	if (!r.resolved.empty() && (asset->resolved_path = strdup(r.resolved.c_str())) == nullptr) {
		free(asset);
		return nullptr;
	}
	// If the put fails, asset_free releases the asset together with its resolved path.
	if (!vxi::pmap::table_put(map, asset->path, asset)) {
		vxi::pmap::asset_free(asset);
		return nullptr;
	}
	return asset;
}

} // namespace

namespace vxi::pmap {

vx_pmap_asset *table_get(vx_pmap *map, const char *key)
{
	// A map with no table, such as one zeroed by a failed init, finds nothing.
	if (map == nullptr || map->cache.file.map == nullptr)
		return nullptr;
	uint16_t n = key_length(key);
	ck_ht_hash_t h;
	ck_ht_entry_t entry;
	ck_ht_hash(&h, &map->cache.file, key, n);
	ck_ht_entry_key_set(&entry, key, n);
	if (!ck_ht_get_spmc(&map->cache.file, h, &entry))
		return nullptr;
	return static_cast<vx_pmap_asset *>(ck_ht_entry_value(&entry));
}

// put adds the key only; set also replaces the asset it names.
static bool table_store(vx_pmap *map, const char *key, vx_pmap_asset *asset, bool replace)
{
	uint16_t n = key_length(key);
	ck_ht_hash_t h;
	ck_ht_entry_t entry;
	ck_ht_hash(&h, &map->cache.file, key, n);
	ck_ht_entry_set(&entry, h, key, n, asset);
	return replace ? ck_ht_set_spmc(&map->cache.file, h, &entry) : ck_ht_put_spmc(&map->cache.file, h, &entry);
}

bool table_put(vx_pmap *map, const char *key, vx_pmap_asset *asset)
{
	return table_store(map, key, asset, false);
}

bool table_set(vx_pmap *map, const char *key, vx_pmap_asset *asset)
{
	return table_store(map, key, asset, true);
}

const char *asset_path(const vx_pmap_asset *asset)
{
	return asset->resolved_path != nullptr ? asset->resolved_path : asset->path;
}

// Returns a pointer into path itself: "/usr/lib/libz.so" gives "libz.so", and a path with no slash
// is returned whole.
const char *base_name(const char *path)
{
	const char *slash = strrchr(path, '/');
	return slash != nullptr ? slash + 1 : path;
}

// This releases only the record; removing its keys from the table is left to the caller.
void asset_free(vx_pmap_asset *asset)
{
	if (asset->bf != nullptr)
		vx_bf_close(asset->bf);
	free(asset->resolved_path);
	free(asset);
}

// The copy keeps path, mode and flags but starts with ref 0, base 0, no file and no table key;
// split in pmap_copies.cpp sets its base, load and references.
vx_pmap_asset *asset_copy(vx_pmap *map, const vx_pmap_asset *asset)
{
	size_t n = strlen(asset->path);
	auto *copy = static_cast<vx_pmap_asset *>(calloc(1, sizeof(vx_pmap_asset) + n + 1));
	if (copy == nullptr)
		return nullptr;
	memcpy(copy->path, asset->path, n + 1);
	copy->pmap = map;
	copy->mode = asset->mode;
	copy->flags = asset->flags;
	if (asset->resolved_path != nullptr && (copy->resolved_path = strdup(asset->resolved_path)) == nullptr) {
		free(copy);
		return nullptr;
	}
	return copy;
}

} // namespace vxi::pmap

bool vx_pmap_init(struct vx_pmap *map, struct vx_process *process)
{
	*map = {};
	map->process = process;
	// Each later failure undoes the earlier steps and zeroes the map, so vx_pmap_deinit on a
	// failed map finds nothing to free.
	map->cache.address = static_cast<vx_pmap_entry *>(calloc(16, sizeof(vx_pmap_entry)));
	if (map->cache.address == nullptr)
		return false;
	map->cache.address_capacity = 16;
	if (!ck_ht_init(&map->cache.file, CK_HT_MODE_BYTESTRING, nullptr, &vx_pmap_allocator, 16, kAssetSeed)) {
		free(map->cache.address);
		*map = {};
		return false;
	}
	map->priv = new (std::nothrow) vx_pmap_private();
	if (map->priv == nullptr) {
		ck_ht_destroy(&map->cache.file);
		free(map->cache.address);
		*map = {};
		return false;
	}
	return true;
}

void vx_pmap_deinit(struct vx_pmap *map)
{
	// Each asset is released once, whatever its count: alias keys and
	// repeated mappings all name the same record.
	std::unordered_set<vx_pmap_asset *> assets;
	// Copies are gathered as well, since a copy need not be named by any key; the set drops any
	// asset found both ways.
	vxi::pmap::table_each(map, [&](const char *, vx_pmap_asset *asset) {
		assets.insert(asset);
		return true;
	});
	if (map->priv != nullptr)
		assets.insert(map->priv->copies.begin(), map->priv->copies.end());
	for (vx_pmap_asset *asset : assets)
		vxi::pmap::asset_free(asset);
	if (map->cache.file.map != nullptr)
		ck_ht_destroy(&map->cache.file);
	if (map->priv != nullptr) {
		// Retired files and alias key strings belong to priv and are released here.
		for (struct vx_bf *bf : map->priv->retired)
			vx_bf_close(bf);
		for (char *key : map->priv->alias_keys)
			free(key);
		delete map->priv;
	}
	free(map->cache.address);
	*map = {};
}

bool vx_pmap_map(struct vx_pmap *map, vx_pmap_mode_t mode, const char *path, uint64_t base, uint64_t length,
    uint64_t offset)
{
	// A null or empty path is filed under kAnonymous, and names starting with '[' or '<', such as
	// "[stack]", count as anonymous too.
	if (path == nullptr || path[0] == '\0')
		path = kAnonymous;
	bool anonymous = path == kAnonymous || path[0] == '[' || path[0] == '<';
	if (anonymous)
		mode |= VX_PMAP_MODE_ANON;

	vx_pmap_asset *asset = vxi::pmap::table_get(map, path);
	// A path mapped again reuses its asset: ref counts its mappings, and base and load follow the
	// lowest mapping seen. Resolution is skipped for anonymous paths and for live maps.
	bool created = asset == nullptr;
	if (!created) {
		asset->ref++;
		// For example, a first mapping at 0x2000 of offset 0x1000, followed by one at 0x1000 of
		// offset 0, leaves base 0x1000 and load 0x1000.
		if (base < asset->base) {
			asset->base = base;
			asset->load = base - offset;
		}
	} else if ((asset = asset_create(map, path, mode, base,
	                anonymous || vxi::pmap::live(map) ? Resolution{} : resolve(path))) == nullptr) {
		return false;
	} else {
		asset->load = base - offset;
	}

	auto &c = map->cache;
	if (c.address_length == c.address_capacity) {
		// The new capacity is computed in 64 bits so that a value past UINT32_MAX is refused
		// rather than wrapped; 16 grows to 34.
		uint64_t capacity = uint64_t{c.address_capacity} * 2 + 2;
		void *grown = capacity > UINT32_MAX ? nullptr : realloc(c.address, capacity * sizeof(vx_pmap_entry));
		if (grown == nullptr) {
			// The mapping is not recorded, so its reference is taken back; an asset created by
			// this call drops to 0 and is removed from the table before it is freed, so the table
			// keeps no pointer to it.
			if (--asset->ref == 0) {
				ck_ht_hash_t h;
				ck_ht_entry_t entry;
				ck_ht_hash(&h, &c.file, asset->path, key_length(asset->path));
				ck_ht_entry_key_set(&entry, asset->path, key_length(asset->path));
				ck_ht_remove_spmc(&c.file, h, &entry);
				vxi::pmap::asset_free(asset);
			}
			return false;
		}
		c.address = static_cast<vx_pmap_entry *>(grown);
		c.address_capacity = static_cast<uint32_t>(capacity);
	}
	vx_log_debug("Mapping [%s] to %#llx..%#llx mode %#llx at offset %llx", path, static_cast<unsigned long long>(base),
	    static_cast<unsigned long long>(base + length), static_cast<unsigned long long>(mode),
	    static_cast<unsigned long long>(offset));
	// Entries are appended unsorted; vx_pmap_const sorts them, and vx_pmap_find depends on that
	// order. basename points into the asset's path.
	c.address[c.address_length++] = {base, length, mode, map, asset, vxi::pmap::base_name(asset->path), offset};
	vxi::pmap::placement_add(map, asset, {base, offset, mode});
	return true;
}

bool vx_pmap_const(struct vx_pmap *map)
{
	auto &c = map->cache;
	// Entries are sorted by base, then by length for equal bases; copies_split runs afterwards, so
	// it sees the entries in base order.
	std::sort(c.address, c.address + c.address_length, [](const vx_pmap_entry &a, const vx_pmap_entry &b) {
		return a.base != b.base ? a.base < b.base : a.length < b.length;
	});
	vxi::pmap::copies_split(map);
	// A file opened while its mappings were still being added is placed
	// again with all of them.
	auto place = [&](vx_pmap_asset *asset) {
		if (asset->bf != nullptr)
			vxi::pmap::map_set(asset->bf, vxi::pmap::load_map(map, asset, asset->bf));
	};
	vxi::pmap::table_each(map, [&](const char *, vx_pmap_asset *asset) {
		place(asset);
		return true;
	});
	if (map->priv != nullptr)
		for (vx_pmap_asset *asset : map->priv->copies)
			place(asset);
	return true;
}

struct vx_pmap *vx_pmap_get(struct vx_process *process, enum vx_pmap_type type)
{
	return process->target.target->adapter->pmap_get(process, type);
}

struct vx_bf *vx_pmap_bf(struct vx_pmap_asset *asset)
{
	// The file is opened at most once: attempt is set before any check, so a failed or refused
	// open is not retried, and later calls return the null bf.
	if (asset->bf != nullptr || asset->attempt != 0)
		return asset->bf;
	asset->attempt = 1;
	const char *path = vxi::pmap::asset_path(asset);
	uint32_t flags = VX_BF_F_PAIR;
	if (vx_global_config.load_assets)
		flags |= VX_BF_F_LOAD_ASSETS;
	// Anonymous and relative paths, as well as unusable assets, get no file.
	if (path[0] != '/' || (asset->flags & VX_PMAP_ASSET_F_UNUSABLE))
		return nullptr;
	struct vx_bf *bf;
	if (vxi::pmap::live(asset->pmap)) {
		// Found through the process: named by the path it maps.
		bf = vxi::pmap::live_open(asset, flags);
	} else {
		if (asset->flags & VX_PMAP_ASSET_F_SYSROOT)
			flags |= VX_BF_F_NO_SYSROOT;
		bf = vx_bf_open(path, flags, S_IFREG);
	}
	if (bf == nullptr) {
		vx_log_debug("%s is not an object file.", path);
		return nullptr;
	}
	const struct vx_arch *arch = asset->pmap->process != nullptr ? asset->pmap->process->arch : nullptr;
	// With no process or no arch, any file is accepted; a mismatch leaves the asset unusable, so
	// it is never offered again.
	if (arch != nullptr && vx_bf_get_arch_type(bf) != arch->arch_type) {
		vx_log_error("%s: wrong arch type (%s) for the core (%s)", path, arch_name(vx_bf_get_arch_type(bf)),
		    arch_name(arch->arch_type));
		vx_bf_close(bf);
		asset->flags |= VX_PMAP_ASSET_F_UNUSABLE;
		return nullptr;
	}
	asset->bf = bf;
	// Placed by its mappings' offsets and its segments, so that a file
	// mapped from a later segment only still gets its load address.
	vxi::pmap::map_set(bf, vxi::pmap::load_map(asset->pmap, asset, bf));
	vx_log_debug("Loaded %s (%s) [mode %#llx] with base %#llx", path, asset->path,
	    static_cast<unsigned long long>(asset->mode), static_cast<unsigned long long>(asset->base));
	return bf;
}

namespace {

// The first mapping that starts above the address (or the table's end).
vx_pmap_entry *first_above(vx_pmap *map, uint64_t address)
{
	auto &c = map->cache;
	// This is an upper_bound over the entries sorted by base, as vx_pmap_const leaves them.
	return std::upper_bound(c.address, c.address + c.address_length, address,
	    [](uint64_t a, const vx_pmap_entry &e) { return a < e.base; });
}

} // namespace

struct vx_pmap_entry *vx_pmap_find(struct vx_pmap *map, uint64_t address)
{
	if (map == nullptr)
		return nullptr;
	vx_pmap_entry *it = first_above(map, address);
	if (it == map->cache.address)
		return nullptr;
	vx_pmap_entry *e = it - 1;
	// The entry before the first one above is the last one starting at or below address; with base
	// 0x1000 and length 0x1000, 0x1fff is inside (0xfff < length) and 0x2000 is not.
	if (address - e->base >= e->length)
		return nullptr;
	// Opening here gives a found entry's asset its one open attempt, which vx_pmap_bf_addr relies
	// on.
	vx_pmap_bf(e->asset);
	return e;
}

struct vx_pmap_entry *vx_pmap_find_above(struct vx_pmap *map, uint64_t address)
{
	if (map == nullptr)
		return nullptr;
	vx_pmap_entry *it = first_above(map, address);
	// Strictly above: an entry starting at address itself is passed over, and there is nullptr
	// past the last entry.
	return it != map->cache.address + map->cache.address_length ? it : nullptr;
}

struct vx_bf *vx_pmap_bf_addr(struct vx_pmap *map, uint64_t address)
{
	vx_pmap_entry *e = vx_pmap_find(map, address);
	return e != nullptr ? e->asset->bf : nullptr;
}

struct vx_bf *vx_pmap_bf_path(struct vx_pmap *map, const char *path, const char **resolved)
{
	vx_pmap_asset *asset = vxi::pmap::table_get(map, path);
	if (resolved != nullptr)
		*resolved = asset != nullptr ? vxi::pmap::asset_path(asset) : nullptr;
	return asset != nullptr ? vx_pmap_bf(asset) : nullptr;
}

struct vx_pmap_asset *vx_pmap_asset_from_path(struct vx_pmap *map, const char *path)
{
	return vxi::pmap::table_get(map, path);
}

struct vx_bf *vx_pmap_asset_bf(const struct vx_pmap_asset *asset)
{
	return asset->bf;
}

const char *vx_pmap_entry_path(const struct vx_pmap_entry *entry)
{
	return vxi::pmap::asset_path(entry->asset);
}

const char *vx_pmap_pe_path(const struct vx_pmap_entry *entry)
{
	return entry->asset->path;
}

struct vx_bf *vx_pmap_pe_bf(const struct vx_pmap_entry *entry)
{
	return entry->asset->bf;
}

bool vx_pmap_entry_readable(const struct vx_pmap_entry *entry)
{
	return entry->mode & VX_PMAP_MODE_READ;
}

bool vx_pmap_entry_anon(const struct vx_pmap_entry *entry)
{
	return entry->mode & VX_PMAP_MODE_ANON;
}

uint64_t vx_pmap_align_end_addr(uint64_t address)
{
	uint64_t page = vx_md_pagesize() != 0 ? vx_md_pagesize() : 4096;
	// Rounds address + 1 down to a page start, taking the page size as a power of two: with pages
	// of 0x1000, 0x1fff gives 0x2000 and 0x1000 gives 0x1000.
	return (address + 1) & ~(page - 1);
}

void vx_pmap_asset_refuse(struct vx_pmap *map, const char *real_path)
{
	// An asset mapped several times is met once per mapping; after the first visit its bf is null
	// and it is only marked again. Setting attempt to 1 keeps vx_pmap_bf from reopening it.
	for (uint32_t i = 0; i < map->cache.address_length; i++) {
		vx_pmap_asset *asset = map->cache.address[i].asset;
		if (asset == nullptr || strcmp(vxi::pmap::asset_path(asset), real_path) != 0)
			continue;
		asset->flags |= VX_PMAP_ASSET_F_UNUSABLE;
		asset->attempt = 1;
		if (asset->bf != nullptr) {
			vx_bf_close(asset->bf);
			asset->bf = nullptr;
		}
	}
}
