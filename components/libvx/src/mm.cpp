// Segment memory map of a dead process. Entries are appended unsorted while
// a target builds the map and sorted by start at the first read.
#include "vx/mm.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <span>
#include <vector>

#include "vx/cursor.h"
#include "vx/internal/bf.h"
#include "vx/internal/log.h"
#include "vx/pmap.h"

namespace {

std::span<vx_mm_entry> entries(vx_mm *mm)
{
	return {mm->entries, mm->n_entry};
}

vx_mm_entry *append(vx_mm *mm, uint64_t start, uint64_t end, size_t offset, size_t data_size, vx_error *error)
{
	if (mm->n_entry == mm->capacity) {
		uint32_t capacity = mm->capacity == 0 ? 1 : mm->capacity * 2;
		void *grown = capacity > mm->capacity ? realloc(mm->entries, sizeof(vx_mm_entry) * capacity) : nullptr;
		if (grown == nullptr) {
			vx_error_set(error, "failed to grow map", 0);
			return nullptr;
		}
		mm->entries = static_cast<vx_mm_entry *>(grown);
		mm->capacity = capacity;
	}
	// Each field set, the path buffer only at its first byte: an entry is
	// mostly path buffer, and a core has one entry per segment.
	vx_mm_entry *e = &mm->entries[mm->n_entry++];
	e->path[0] = '\0';
	e->bf = nullptr;
	e->data = {};
	e->flags = 0;
	e->start = start;
	e->end = end;
	e->offset = offset;
	e->data_size = data_size;
	mm->flags &= ~VX_MM_F_SORTED;
	return e;
}

// Puts every entry at its place in one move, following the cycles of the
// permutation; order[k] is the index of the entry that belongs at k.
void permute(std::span<vx_mm_entry> all, std::vector<uint32_t> &order, vx_mm_entry &spare)
{
	for (uint32_t k = 0; k < all.size(); k++) {
		if (order[k] == k)
			continue;
		spare = all[k];
		uint32_t at = k;
		while (order[at] != k) {
			uint32_t from = order[at];
			all[at] = all[from];
			order[at] = at;
			at = from;
		}
		all[at] = spare;
		order[at] = at;
	}
}

// Segments mostly arrive in address order. Otherwise the entries, large
// for their path buffers, are sorted by index and each moved once.
void sort_entries(vx_mm *mm)
{
	std::span<vx_mm_entry> all = entries(mm);
	auto by_start = [](const vx_mm_entry &a, const vx_mm_entry &b) { return a.start < b.start; };
	if (!std::is_sorted(all.begin(), all.end(), by_start)) {
		try {
			std::vector<uint32_t> order(all.size());
			std::iota(order.begin(), order.end(), 0u);
			std::stable_sort(order.begin(), order.end(),
			    [&](uint32_t a, uint32_t b) { return all[a].start < all[b].start; });
			auto spare = std::make_unique<vx_mm_entry>();
			permute(all, order, *spare);
		} catch (const std::bad_alloc &) {
			std::sort(all.begin(), all.end(), by_start);
		}
	}
	mm->flags |= VX_MM_F_SORTED;
}

vx_mm_entry *find(vx_mm *mm, uint64_t address)
{
	std::span<vx_mm_entry> all = entries(mm);
	auto it = std::upper_bound(all.begin(), all.end(), address,
	    [](uint64_t a, const vx_mm_entry &e) { return a < e.start; });
	if (it == all.begin())
		return nullptr;
	--it;
	return address < it->end ? &*it : nullptr;
}

// Points the entry's window into the whole mapping of its file, mapping
// the first file read whole: one mapping serves every segment of a core,
// where a mapping per segment costs a system call each way. False when the
// file is another one, cannot be mapped, or does not hold the window
// (then the entry maps its own window, or fails as before).
bool view(vx_mm *mm, vx_mm_entry *e)
{
	if (!(mm->flags & VX_MM_F_WHOLE_TRIED)) {
		mm->flags |= VX_MM_F_WHOLE_TRIED;
		auto size = static_cast<uint64_t>(e->bf->st.st_size);
		// Mapped only: a file that cannot be mapped is not read whole
		// into memory; its entries read their own windows.
		if (size <= SIZE_MAX && vx_bf_mmap_pages(&mm->whole, e->bf, static_cast<size_t>(size), 0) != nullptr)
			mm->whole_bf = e->bf;
	}
	if (e->bf != mm->whole_bf || !vxi::range_ok(e->offset, e->data_size, mm->whole.data.size))
		return false;
	e->data = {};
	e->data.data.address = static_cast<uint8_t *>(mm->whole.data.address) + e->offset;
	e->data.data.size = e->data_size;
	return true;
}

// Maps the entry's data on first use, an entry without file data too: its
// file must open and its window must lie in the file. A failure is final
// for the entry.
bool load(vx_mm *mm, vx_mm_entry *e, vx_error *error)
{
	if (e->data.data.address != nullptr)
		return true;
	if (e->flags & VX_MM_ENTRY_F_FAILED) {
		vx_error_set(error, "failed to load memory map entry", 0);
		return false;
	}
	if (e->bf == nullptr) {
		e->bf = vx_pmap_bf_path(mm->pmap, e->path, nullptr);
		if (e->bf == nullptr) {
			vx_log_error_in("vx_mm_read", "Failed to load bf %s from process map", e->path);
			e->flags |= VX_MM_ENTRY_F_FAILED;
			vx_error_set(error, "failed to load memory map entry", 0);
			return false;
		}
	}
	if (!view(mm, e) && vx_bf_mmap(&e->data, e->bf, e->data_size, e->offset) == nullptr) {
		e->flags |= VX_MM_ENTRY_F_FAILED;
		vx_error_set(error, "failed to load memory map entry", 0);
		return false;
	}
	return true;
}

} // namespace

bool vx_mm_init(struct vx_mm *mm, struct vx_pmap *pmap, uint32_t capacity)
{
	*mm = {};
	mm->pmap = pmap;
	if (capacity == 0)
		return true;
	mm->entries = static_cast<vx_mm_entry *>(calloc(capacity, sizeof(vx_mm_entry)));
	if (mm->entries == nullptr)
		return false;
	mm->capacity = capacity;
	return true;
}

bool vx_mm_insert_bf(struct vx_mm *mm, struct vx_bf *bf, uint64_t start, uint64_t end, size_t offset,
    size_t data_size, struct vx_error *error)
{
	vx_mm_entry *e = append(mm, start, end, offset, data_size, error);
	if (e == nullptr)
		return false;
	e->bf = bf;
	return true;
}

bool vx_mm_insert_path(struct vx_mm *mm, const char *path, uint64_t start, uint64_t end, size_t offset,
    size_t data_size, struct vx_error *error)
{
	if (strnlen(path, VX_BF_PATH_MAX) >= VX_BF_PATH_MAX) {
		vx_error_set(error, "memory path exceeds maximum length", VX_BF_PATH_MAX);
		return false;
	}
	vx_mm_entry *e = append(mm, start, end, offset, data_size, error);
	if (e == nullptr)
		return false;
	strcpy(e->path, path);
	return true;
}

ssize_t vx_mm_read(struct vx_mm *mm, uint64_t address, void *buffer, size_t length, struct vx_error *error)
{
	if (!(mm->flags & VX_MM_F_SORTED))
		sort_entries(mm);
	vx_mm_entry *e = find(mm, address);
	if (e == nullptr) {
		vx_error_set(error, "failed to find memory map entry", address);
		return -1;
	}
	if (!load(mm, e, error))
		return -1;
	// address < end here, so end - address cannot wrap.
	if (length > e->end - address || length > static_cast<size_t>(SSIZE_MAX)) {
		vx_error_set(error, "read spans memory map entries", 0);
		return -1;
	}

	auto *out = static_cast<uint8_t *>(buffer);
	uint64_t r = address - e->start;
	size_t copied = 0;
	if (r < e->data_size) {
		copied = static_cast<size_t>(std::min<uint64_t>(length, e->data_size - r));
		memcpy(out, static_cast<const uint8_t *>(e->data.data.address) + r, copied);
	}
	memset(out + copied, 0, length - copied);
	return static_cast<ssize_t>(length);
}

void vx_mm_deinit(struct vx_mm *mm)
{
	for (vx_mm_entry &e : entries(mm)) {
		if (e.data.mmap.region != nullptr)
			vx_bf_munmap(&e.data);
	}
	vx_bf_munmap(&mm->whole);
	free(mm->entries);
	*mm = {};
}
