// Reading a global-variable-cache section in place: attaching with every
// record checked, bounds-checked record access, the object list.
#include <cstdlib>
#include <cstring>

#include "vx/bf.h"
#include "vx/gvc.h"
#include "vx/internal/log.h"

namespace {

// Copies bytes instead of casting, so fields need no alignment inside the section.
template <typename T> T get(const uint8_t *at)
{
	T v;
	memcpy(&v, at, sizeof v);
	return v;
}

bool in_strtab(const vx_gvc_t *c, uint32_t offset)
{
	return offset < c->strtab.length;
}

bool list_ok(uint32_t start, uint32_t n, uint32_t base, uint32_t total)
{
	// Checks that [start, start + n) lies inside [base, base + total) using subtractions only, so
	// no sum can wrap. Example: base 10, total 10, start 15: 5 entries fit, 6 do not.
	return start >= base && start - base <= total && n <= total - (start - base);
}

// Every record must point inside the section: asset files come from shared
// directories and are not trusted.
bool records_valid(const vx_gvc_t *c)
{
	uint32_t n_entry = c->entries.n_entry, n_cu = c->cus.n_entry;
	vx_gvc_file f;
	for (uint32_t i = 0; i < c->files.n_entry; i++) {
		if (!vx_gvc_file_get(c, i, &f))
			return false;
		// Per-file lists lie in the first n_entry slots of the reverse lookup and per-CU lists in
		// the next n_entry slots, as the base arguments show.
		if (!list_ok(f.reverse_offset, f.n_entry, 0, n_entry)) {
			vx_log_error_in("vx_gvc_init", "file %u reverse entry list is out-of-bounds", i);
			return false;
		}
	}
	vx_gvc_cu u;
	for (uint32_t i = 0; i < n_cu; i++) {
		if (!vx_gvc_cu_get(c, i, &u) || u.file >= c->files.n_entry ||
		    !list_ok(u.reverse_offset, u.n_entry, n_entry, n_entry)) {
			vx_log_error_in("vx_gvc_init", "CU reverse entry index %u is out-of-bounds", i);
			return false;
		}
	}
	vx_gvc_entry e;
	for (uint32_t i = 0; i < n_entry; i++) {
		if (!vx_gvc_entry_get(c, i, &e))
			return false;
	}
	uint32_t r;
	// Every slot of both lists must name an existing entry, since iterators take these values as
	// entry indices.
	for (uint32_t i = 0; i < 2 * n_entry; i++) {
		if (!vx_gvc_reverse_entry_get(c, i, &r) || r >= n_entry) {
			vx_log_error_in("vx_gvc_init", "reverse entry index %u is out-of-bounds", i);
			return false;
		}
	}
	for (uint32_t i = 0; i < n_cu; i++) {
		// The basename table after the two lists holds CU indices, which chunk_cu reads directly.
		memcpy(&r, c->reverse_lookup.start + 4 * (size_t{c->cu_basename_offset} + i), 4);
		if (r >= n_cu) {
			vx_log_error_in("vx_gvc_init", "CU reverse entry index %u is out-of-bounds", r);
			return false;
		}
	}
	return true;
}

} // namespace

bool vx_gvc_entry_get(const vx_gvc_t *c, uint32_t index, struct vx_gvc_entry *out)
{
	if (index >= c->entries.n_entry) {
		vx_log_error_in("vx_gvc_entry_get", "entry index %u is out-of-bounds", index);
		return false;
	}
	const uint8_t *at = c->entries.start + size_t{VX_GVC_ENTRY_SIZE} * index;
	*out = {get<uint32_t>(at), get<uint32_t>(at + 4), get<uint64_t>(at + 8)};
	// A bad symbol offset or CU index makes the record unreadable, so callers never index the
	// string or CU table with it.
	if (!in_strtab(c, out->symbol_offset) || out->cu >= c->cus.n_entry) {
		vx_log_error_in("vx_gvc_entry_get", "entry %u has out-of-bounds string table offset or CU index", index);
		return false;
	}
	return true;
}

bool vx_gvc_cu_get(const vx_gvc_t *c, uint32_t index, struct vx_gvc_cu *out)
{
	if (index >= c->cus.n_entry) {
		vx_log_error_in("vx_gvc_cu_get", "CU index %u is out-of-bounds", index);
		return false;
	}
	const uint8_t *at = c->cus.start + size_t{VX_GVC_CU_SIZE} * index;
	*out = {get<uint32_t>(at), get<uint32_t>(at + 4), get<uint32_t>(at + 8), get<uint64_t>(at + 12),
	    get<uint32_t>(at + 20), get<uint32_t>(at + 24)};
	if (!in_strtab(c, out->name_offset) || !in_strtab(c, out->basename_offset)) {
		vx_log_error_in("vx_gvc_cu_get", "CU %u has out-of-bounds string table offset", index);
		return false;
	}
	return true;
}

bool vx_gvc_file_get(const vx_gvc_t *c, uint32_t index, struct vx_gvc_file *out)
{
	if (index >= c->files.n_entry) {
		vx_log_error_in("vx_gvc_file_get", "file index %u is out-of-bounds", index);
		return false;
	}
	const uint8_t *at = c->files.start + size_t{VX_GVC_FILE_SIZE} * index;
	out->path_offset = get<uint32_t>(at);
	memcpy(out->build_id, at + 4, sizeof out->build_id);
	// The build ID length is one byte at offset 27; it is rejected below when larger than the ID
	// buffer, which keeps the memcmp in file_open inside it.
	out->build_length = at[27];
	out->build_time = get<uint64_t>(at + 28);
	out->n_entry = get<uint32_t>(at + 36);
	out->reverse_offset = get<uint32_t>(at + 40);
	if (!in_strtab(c, out->path_offset) || out->build_length > sizeof out->build_id) {
		vx_log_error_in("vx_gvc_file_get", "file %u has out-of-bounds string table offset", index);
		return false;
	}
	return true;
}

bool vx_gvc_reverse_entry_get(const vx_gvc_t *c, uint32_t index, uint32_t *out)
{
	// The bound covers the two per-entry lists only; the CU basename table beyond them is read
	// directly through cu_basename_offset.
	if (index >= 2 * c->entries.n_entry) {
		vx_log_error_in("vx_gvc_reverse_entry_get", "reverse entry index %u is out-of-bounds", index);
		return false;
	}
	memcpy(out, c->reverse_lookup.start + 4 * size_t{index}, 4);
	return true;
}

bool vx_gvc_init(vx_gvc_t *cache, struct vx_asset *asset, const void *data, size_t length)
{
	*cache = {};
	const auto *d = static_cast<const uint8_t *>(data);
	if (length < VX_GVC_HEADER_SIZE) {
		vx_log_error("global variable cache data is too small for header");
		return false;
	}
	uint32_t n_file = get<uint32_t>(d), n_cu = get<uint32_t>(d + 4), n_entry = get<uint32_t>(d + 8),
	         strtab_len = get<uint32_t>(d + 12);
	vx_log_debug("Have %u files, %u CUs, %u entries", n_file, n_cu, n_entry);
	// Computed in 64 bits so four 32-bit counts cannot wrap the sum.
	uint64_t size = VX_GVC_HEADER_SIZE + 44 * uint64_t{n_file} + 32 * uint64_t{n_cu} + 24 * uint64_t{n_entry} + strtab_len;
	if (length < size) {
		vx_log_error("global variable cache section is too small for data specified in header");
		return false;
	}
	if (d[size - 1] != 0) {
		vx_log_error("global variables cache string table does not end with null byte");
		return false;
	}
	cache->data = d;
	// The regions follow each other: header, file records, CU records, entries, a reverse lookup
	// of 2 * n_entry + n_cu slots, then the string table.
	cache->files = {d + VX_GVC_HEADER_SIZE, n_file};
	cache->cus = {cache->files.start + size_t{VX_GVC_FILE_SIZE} * n_file, n_cu};
	cache->entries = {cache->cus.start + size_t{VX_GVC_CU_SIZE} * n_cu, n_entry};
	cache->reverse_lookup = {cache->entries.start + size_t{VX_GVC_ENTRY_SIZE} * n_entry, 2 * n_entry + n_cu};
	cache->cu_basename_offset = 2 * n_entry;
	cache->strtab = {reinterpret_cast<const char *>(cache->reverse_lookup.start + 4 * size_t{cache->reverse_lookup.n_entry}),
	    strtab_len};
	cache->asset = asset;
	// Records are validated before the handle array exists, so a rejected cache has nothing to
	// release.
	if (!records_valid(cache)) {
		*cache = {};
		return false;
	}
	// One slot per file, null meaning not opened yet; at least one element is requested so a cache
	// without files still gets an array.
	cache->bfs = static_cast<vx_bf **>(calloc(n_file != 0 ? n_file : 1, sizeof(vx_bf *)));
	if (cache->bfs == nullptr) {
		vx_log_error("failed to create global variable cache file list");
		*cache = {};
		return false;
	}
	return true;
}

void vx_gvc_close(vx_gvc_t *cache)
{
	// Only slots holding real handles are closed; null and VX_GVC_BF_FAILED slots were never
	// opened, and a zeroed cache has no array at all.
	for (uint32_t i = 0; cache->bfs != nullptr && i < cache->files.n_entry; i++) {
		if (cache->bfs[i] != nullptr && cache->bfs[i] != VX_GVC_BF_FAILED)
			vx_bf_close(cache->bfs[i]);
	}
	free(cache->bfs);
	cache->bfs = nullptr;
}

const char **vx_gvc_object_list(vx_gvc_t *cache, uint32_t *count)
{
	uint32_t n = cache->files.n_entry;
	// The strings point into the string table, so the caller frees only the array; the count is
	// written only on success.
	auto **list = static_cast<const char **>(calloc(n != 0 ? n : 1, sizeof(char *)));
	if (list == nullptr)
		return nullptr;
	for (uint32_t i = 0; i < n; i++) {
		vx_gvc_file f;
		if (!vx_gvc_file_get(cache, i, &f)) {
			vx_log_error("Invalid file entry %u.", i);
			free(list);
			return nullptr;
		}
		list[i] = cache->strtab.data + f.path_offset;
	}
	*count = n;
	return list;
}
