// Queries over a global-variable cache: by symbol, unit (full or base
// name), object, or any combination; results optionally loaded.
#include <cstdlib>
#include <cstring>

#include "vx/asset.h"
#include "vx/bf.h"
#include "vx/dwarf.h"
#include "vx/gvc.h"
#include "vx/internal/log.h"
#include "vx/process.h"

namespace {

// Callers pass offsets taken from records that vx_gvc_entry_get, vx_gvc_cu_get or vx_gvc_file_get
// already checked against the string table length, so no bound is checked here.
const char *str(const vx_gvc_t *c, uint32_t offset)
{
	return c->strtab.data + offset;
}

// The entry index at a position of the current range.
bool entry_index(const vx_gvc_iterator *it, uint32_t position, uint32_t &out)
{
	// A plain iterator walks the entry table itself, so its positions are entry indices; CU and
	// object iterators walk slices of the reverse lookup, whose values are entry indices.
	if (it->type == VX_GVC_ITERATOR_NORMAL) {
		out = position;
		return true;
	}
	return vx_gvc_reverse_entry_get(it->cache, position, &out);
}

bool symbol_at(const vx_gvc_iterator *it, uint32_t position, const char *&out)
{
	uint32_t index;
	vx_gvc_entry e;
	if (!entry_index(it, position, index) || !vx_gvc_entry_get(it->cache, index, &e))
		return false;
	out = str(it->cache, e.symbol_offset);
	return true;
}

// Narrows [index, end_index) to the run of entries with the query's symbol.
void filter_symbol(vx_gvc_iterator *it)
{
	if (it->symbol == nullptr)
		return;
	// The binary search relies on the range being sorted by symbol. Example: positions 4 to 8 hold
	// a, b, b, b, c and the query is b; mid is 6, widening reaches 5 and 8, so the range becomes
	// [5, 8).
	uint32_t lo = it->index, hi = it->end_index;
	const char *s;
	while (lo < hi) {
		uint32_t mid = lo + (hi - lo) / 2;
		if (!symbol_at(it, mid, s))
			break;
		int c = strcmp(it->symbol, s);
		if (c == 0) {
			// The hit may sit anywhere inside a run of equal symbols, so both edges widen one step
			// at a time, never past the searched range.
			uint32_t first = mid, last = mid + 1;
			while (first > it->index && symbol_at(it, first - 1, s) && strcmp(it->symbol, s) == 0)
				first--;
			while (last < it->end_index && symbol_at(it, last, s) && strcmp(it->symbol, s) == 0)
				last++;
			it->index = first;
			it->end_index = last;
			return;
		}
		if (c < 0)
			hi = mid;
		else
			lo = mid + 1;
	}
	// A miss, or a record that cannot be read, leaves an empty range, which vx_gvc_iterator_next
	// treats as an exhausted chunk.
	it->index = it->end_index = 0;
}

// Binary search over n sorted names; the run [first, last) equal to key.
template <typename NameAt> bool find_run(uint32_t n, const char *key, NameAt name_at, uint32_t &first, uint32_t &last)
{
	uint32_t lo = 0, hi = n;
	while (lo < hi) {
		uint32_t mid = lo + (hi - lo) / 2;
		const char *s = name_at(mid);
		if (s == nullptr)
			return false;
		int c = strcmp(key, s);
		if (c == 0) {
			first = mid;
			last = mid + 1;
			while (first > 0 && (s = name_at(first - 1)) != nullptr && strcmp(key, s) == 0)
				first--;
			while (last < n && (s = name_at(last)) != nullptr && strcmp(key, s) == 0)
				last++;
			return true;
		}
		if (c < 0)
			hi = mid;
		else
			lo = mid + 1;
	}
	return false;
}

// The CU record at a chunk position.
bool chunk_cu(const vx_gvc_iterator *it, uint32_t position, vx_gvc_cu &cu)
{
	uint32_t index = position;
	// With the basename flag, positions index the CU indices sorted by base name that start at
	// cu_basename_offset in the reverse lookup; without it, the position is the CU index itself.
	if (it->flags & VX_GVC_ITER_F_BASENAME) {
		const vx_gvc_t *c = it->cache;
		if (position >= c->cus.n_entry) {
			vx_log_error_in("vx_gvc_iterator_next", "CU reverse entry index %u is out-of-bounds", position);
			return false;
		}
		memcpy(&index, c->reverse_lookup.start + 4 * (size_t{c->cu_basename_offset} + position), 4);
	}
	return vx_gvc_cu_get(it->cache, index, &cu);
}

// The opened file of a record, opening and checking it once.
vx_bf *file_open(vx_gvc_t *c, uint32_t index)
{
	const char *who = "vx_gvc_iterator_next";
	vx_gvc_file f;
	if (!vx_gvc_file_get(c, index, &f))
		return nullptr;
	// The slot lives in the cache's per-file array, so its value is shared by every entry of that
	// file: null means not tried yet, VX_GVC_BF_FAILED means a failed attempt that is never
	// retried.
	vx_bf *&slot = c->bfs[index];
	if (slot == VX_GVC_BF_FAILED)
		return nullptr;
	if (slot != nullptr)
		return slot;
	const char *path = str(c, f.path_offset);
	// Through the process's memory map when the cache belongs to an asset
	// with a process; the slot then holds one more reference of that file.
	vx_bf *bf;
	vx_process *process = c->asset != nullptr ? c->asset->process : nullptr;
	if (process != nullptr) {
		bf = vx_process_backing_file_path(process, path, nullptr);
		if (bf != nullptr)
			bf->ref++;
	} else {
		bf = vx_bf_open(path, 1, 0);
	}
	// Marked failed before the outcome is known; only the success path below replaces it with the
	// handle.
	slot = VX_GVC_BF_FAILED;
	if (bf == nullptr) {
		vx_log_error_in(who, "Failed to load file %s into global variable cache", path);
	} else if (bf->build.length != f.build_length || memcmp(bf->build.id, f.build_id, f.build_length) != 0) {
		vx_log_error_in(who, "Failed to load file %s into cache.  Build ID does not match cached value", path);
		// A handle whose build ID differs from the cached one is closed, so a changed object is
		// never used for lookups.
		vx_bf_close(bf);
		bf = nullptr;
	}
	if (bf == nullptr) {
		vx_log_error_in(who, "Failed to load file %s for global variable cache", path);
		return nullptr;
	}
	slot = bf;
	return bf;
}

bool load(vx_gvc_iterator *it, const vx_gvc_cu &cu, const vx_gvc_entry &e, vx_gvc_iterator_entry *out)
{
	const char *who = "vx_gvc_iterator_next";
	if (cu.file >= it->cache->files.n_entry) {
		vx_log_error_in(who, "file index %u is out-of-bounds", cu.file);
		return false;
	}
	vx_bf *bf = file_open(it->cache, cu.file);
	if (bf == nullptr)
		return false;
	vx_dwarf *dwarf = vx_bf_dwarf(bf);
	if (dwarf == nullptr) {
		vx_log_error_in(who, "Failed to initialize DWARF record for file %s", bf->path);
		return false;
	}
	// The CU at the cached offset is created and loaded first, and only then is the entry's DIE
	// looked up by its offset.
	vx_dwarf_cu *unit = vx_dwarf_cu_create(dwarf, cu.offset, VX_DWARF_CU_CREATE_LOAD);
	if (unit == nullptr || !vx_dwarf_cu_load(unit)) {
		vx_log_error_in(who, "Failed to load CU with offset %#llx from file %s", static_cast<unsigned long long>(cu.offset),
		    bf->path);
		return false;
	}
	vx_dwarf_die *die = vx_dwarf_die_get(dwarf, e.offset);
	if (die == nullptr) {
		vx_log_error_in(who, "Failed to load DIE with offset %#llx from CU offset %#llx in file %s",
		    static_cast<unsigned long long>(e.offset), static_cast<unsigned long long>(cu.offset), bf->path);
		return false;
	}
	out->bf = bf;
	out->dwarf = dwarf;
	out->cu = unit;
	out->die = die;
	out->flags |= VX_GVC_ENTRY_F_LOADED;
	return true;
}

} // namespace

bool vx_gvc_iterator_init(struct vx_gvc_iterator *it, vx_gvc_t *cache, const char *object, const char *cu,
    const char *symbol, uint32_t flags)
{
	*it = {};
	it->cache = cache;
	it->type = VX_GVC_ITERATOR_NORMAL;
	// Only the load flag is taken from the caller; the basename flag is set below, solely from the
	// form of the CU name.
	it->flags = flags & VX_GVC_ITER_F_LOAD;
	if (symbol != nullptr && (it->symbol = strdup(symbol)) == nullptr)
		return false;
	uint32_t first = 0, last = 0;
	if (cu != nullptr) {
		it->type = VX_GVC_ITERATOR_CU;
		// The object name is kept only in CU mode, where vx_gvc_iterator_next uses it to skip
		// entries of other files.
		if (object != nullptr && (it->obj_name = strdup(object)) == nullptr) {
			vx_gvc_iterator_deinit(it);
			return false;
		}
		bool found;
		// A name with a slash is matched against full CU names in CU order; otherwise it is
		// matched through the basename table, with the flag set first because chunk_cu reads it.
		if (strchr(cu, '/') != nullptr) {
			found = find_run(cache->cus.n_entry, cu, [&](uint32_t i) -> const char * {
				vx_gvc_cu c;
				return vx_gvc_cu_get(cache, i, &c) ? str(cache, c.name_offset) : nullptr;
			}, first, last);
		} else {
			it->flags |= VX_GVC_ITER_F_BASENAME;
			found = find_run(cache->cus.n_entry, cu, [&](uint32_t i) -> const char * {
				vx_gvc_cu c;
				return chunk_cu(it, i, c) ? str(cache, c.basename_offset) : nullptr;
			}, first, last);
		}
		// Without a match the chunk range stays empty, so init still succeeds and the first next
		// call returns false.
		if (found) {
			it->chunk_index = first;
			it->chunk_end_index = last;
		}
		return true;
	}
	if (object != nullptr) {
		it->type = VX_GVC_ITERATOR_OBJECT;
		if (find_run(cache->files.n_entry, object, [&](uint32_t i) -> const char * {
			    vx_gvc_file f;
			    return vx_gvc_file_get(cache, i, &f) ? str(cache, f.path_offset) : nullptr;
		    }, first, last)) {
			it->chunk_index = first;
			// Only the first file of a matching run is walked, even when several files share the
			// path.
			it->chunk_end_index = first + 1;
		}
		return true;
	}
	it->index = 0;
	it->end_index = cache->entries.n_entry;
	filter_symbol(it);
	return true;
}

bool vx_gvc_iterator_next(struct vx_gvc_iterator *it, struct vx_gvc_iterator_entry *out)
{
	vx_gvc_t *c = it->cache;
	// Cleared on every call so the loaded flag of the previous entry never carries over.
	out->flags = 0;
	for (;;) {
		while (it->index < it->end_index) {
			uint32_t index;
			vx_gvc_entry e;
			vx_gvc_cu cu;
			vx_gvc_file f;
			if (!entry_index(it, it->index, index) || !vx_gvc_entry_get(c, index, &e) || !vx_gvc_cu_get(c, e.cu, &cu) ||
			    !vx_gvc_file_get(c, cu.file, &f))
				return false;
			out->symbol = str(c, e.symbol_offset);
			out->path = str(c, f.path_offset);
			out->cu_name = str(c, cu.name_offset);
			if (it->obj_name != nullptr && strcmp(it->obj_name, out->path) != 0) {
				vx_log_debug("Skipping entry %s / %s / %s because it didn't match object filter %s", out->path,
				    out->cu_name, out->symbol, it->obj_name);
				it->index++;
				continue;
			}
			if ((it->flags & VX_GVC_ITER_F_LOAD) && !load(it, cu, e, out))
				return false;
			it->index++;
			return true;
		}
		// The plain iterator has a single range; CU and object iterators move on to their next
		// chunk.
		if (it->type == VX_GVC_ITERATOR_NORMAL || it->chunk_index >= it->chunk_end_index)
			return false;
		uint32_t start, n;
		if (it->type == VX_GVC_ITERATOR_CU) {
			vx_gvc_cu cu;
			if (!chunk_cu(it, it->chunk_index, cu))
				return false;
			start = cu.reverse_offset;
			n = cu.n_entry;
		} else {
			vx_gvc_file f;
			if (!vx_gvc_file_get(c, it->chunk_index, &f))
				return false;
			start = f.reverse_offset;
			n = f.n_entry;
		}
		// The chunk counter moves before the symbol filter, so a chunk the filter empties just
		// loops to the following chunk.
		it->chunk_index++;
		it->index = start;
		it->end_index = start + n;
		filter_symbol(it);
	}
}

void vx_gvc_iterator_deinit(struct vx_gvc_iterator *it)
{
	// Pointers are nulled so a second call frees nothing; opened files belong to the cache and are
	// closed by vx_gvc_close.
	free(it->symbol);
	free(it->obj_name);
	it->symbol = nullptr;
	it->obj_name = nullptr;
}
