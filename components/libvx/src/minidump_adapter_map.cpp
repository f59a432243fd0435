// The memory map of a minidump: its LinuxMaps entries cut into pieces that
// point at the dump's memory ranges (and gaps without data), or, without
// maps, the ranges themselves.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "vx/cursor.h"
#include "vx/internal/log.h"
#include "vx/internal/minidump.h"

namespace {

struct raw_range {
	uint64_t start;
	uint64_t size;    // never past 2^64: a range that wraps is left out
	uint64_t offset;  // of the data in the file
	uint64_t max_end; // largest end of this and every range before it
	uint64_t end() const { return start + size; }
};

struct minidump_raw_mem_map {
	std::vector<raw_range> raw;   // MemoryList, by start address
	std::vector<raw_range> raw64; // Memory64List, by start address
};

struct minidump_map_linux_iterator {
	struct minidump_linux_maps_iterator maps_iter;
	struct minidump_linux_maps_entry map_entry; // base and size shrink as pieces go out
	bool entry_left;
	uint32_t p_flags;
	const raw_range *raw_entry; // the range after a gap piece
};

struct minidump_map_iterator {
	minidump_map_linux_iterator *lnx;
	struct {
		size_t raw_curr;
		size_t raw64_curr;
	} raw;
	minidump_raw_mem_map *raw_mem;
};

minidump_map_iterator *state_of(const struct vx_bf_map_iterator *it)
{
	minidump_map_iterator *s;
	memcpy(&s, it->scratch, sizeof(s));
	return s;
}

// Sorted by address, each range knowing the highest end below it, so that
// the lowest range reaching an address is one binary search away.
void by_start(std::vector<raw_range> &v)
{
	std::stable_sort(v.begin(), v.end(), [](const raw_range &a, const raw_range &b) { return a.start < b.start; });
	uint64_t max_end = 0;
	for (raw_range &r : v) {
		max_end = std::max(max_end, r.end());
		r.max_end = max_end;
	}
}

// A range with data whose addresses stay below 2^64: one that wraps (or
// ends exactly there) would give a piece with more data than addresses.
bool usable(uint64_t start, uint64_t size)
{
	return size > 0 && size <= UINT64_MAX - start;
}

// The ranges whose data lies in the file, each list sorted by address.
void collect_ranges(const struct minidump *d, minidump_raw_mem_map &m)
{
	struct minidump_raw_memory_iterator it;
	minidump_raw_memory_iterator_init(&it, d);
	MINIDUMP_MEMORY_DESCRIPTOR r;
	while (minidump_raw_memory_iterator_next(&it, &r) == MINIDUMP_ITER_OK)
		if (usable(r.StartOfMemoryRange, r.Memory.DataSize) &&
		    vxi::range_ok(r.Memory.Rva, r.Memory.DataSize, d->dump_size))
			m.raw.push_back({r.StartOfMemoryRange, r.Memory.DataSize, r.Memory.Rva, 0});
	by_start(m.raw);

	uint64_t offset;
	struct minidump_raw_memory64_iterator it64;
	minidump_raw_memory64_iterator_init(&it64, d);
	MINIDUMP_MEMORY_DESCRIPTOR64 r64;
	vxi::Cursor c(d->mem, d->dump_size);
	if (d->memory64_list == nullptr || !c.peek_at(reinterpret_cast<const uint8_t *>(d->memory64_list) - d->mem + 8, offset))
		return;
	// Each range's data follows the previous one's, in list order.
	while (minidump_raw_memory64_iterator_next(&it64, &r64) == MINIDUMP_ITER_OK &&
	    vxi::range_ok(offset, r64.DataSize, d->dump_size)) {
		if (usable(r64.StartOfMemoryRange, r64.DataSize))
			m.raw64.push_back({r64.StartOfMemoryRange, r64.DataSize, offset, 0});
		offset += r64.DataSize;
	}
	by_start(m.raw64);
}

// The lowest-addressed range of v overlapping [base, end), or null. Every
// range before the first whose max_end passes base ends at or below base;
// that one reaches past base and, starting no higher than any later range,
// is the answer when it starts below end. A small range nested in a larger
// one thus never hides the larger.
const raw_range *lowest_overlap(const std::vector<raw_range> &v, uint64_t base, uint64_t end)
{
	auto i = std::partition_point(v.begin(), v.end(), [base](const raw_range &r) { return r.max_end <= base; });
	if (i == v.end() || i->start >= end)
		return nullptr;
	return &*i;
}

vx_bf_iterator_result raw_next(const struct minidump *d, minidump_map_iterator *s, struct vx_bf_map *map)
{
	const raw_range *r;
	if (s->raw.raw_curr < s->raw_mem->raw.size())
		r = &s->raw_mem->raw[s->raw.raw_curr++];
	else if (s->raw.raw64_curr < s->raw_mem->raw64.size())
		r = &s->raw_mem->raw64[s->raw.raw64_curr++];
	else
		return VX_BF_ITER_DONE;
	(void)d;
	*map = {r->start, r->end(), r->offset, r->size, 4};
	return VX_BF_ITER_OK;
}

// How many lines the Linux maps stream has; with all false, stops at one.
uint32_t maps_lines(const struct minidump *d, bool all)
{
	uint32_t lines = 0;
	struct minidump_procfile_iterator pf;
	minidump_procfile_iterator_init(&pf, d, LINUX_PROCMAPS);
	const char *line;
	while ((all || lines == 0) && minidump_procfile_iterator_next(&pf, &line) == MINIDUMP_ITER_OK)
		lines++;
	minidump_procfile_iterator_deinit(&pf);
	return lines;
}

} // namespace

bool minidump_has_maps(const struct vx_bf *bf)
{
	return maps_lines(minidump_of(bf), false) > 0;
}

bool minidump_map_iterator_init(struct vx_bf_map_iterator *it, struct vx_bf *bf, uint32_t *count)
{
	const struct minidump *d = minidump_of(bf);
	memset(it->scratch, 0, sizeof(it->scratch));
	it->bf = bf;
	if (count != nullptr)
		*count = 0;
	auto *s = new (std::nothrow) minidump_map_iterator{};
	if (s == nullptr)
		return false;
	try {
		// The maps lines, all of them when a count is asked for.
		uint32_t lines = maps_lines(d, count != nullptr);

		s->raw_mem = new minidump_raw_mem_map;
		collect_ranges(d, *s->raw_mem);
		for (const raw_range &r : s->raw_mem->raw)
			vx_log_debug("Raw map entry: %#llx..%#llx @ %#llx", static_cast<unsigned long long>(r.start),
			    static_cast<unsigned long long>(r.end()), static_cast<unsigned long long>(r.offset));
		vx_log_debug("Found %lu raw and %lu 64-bit raw map entries",
		    static_cast<unsigned long>(s->raw_mem->raw.size()), static_cast<unsigned long>(s->raw_mem->raw64.size()));
		if (lines > 0) {
			s->lnx = new minidump_map_linux_iterator{};
			minidump_linux_maps_iterator_init(&s->lnx->maps_iter, d);
		}
		if (count != nullptr)
			*count = lines > 0 ? lines : static_cast<uint32_t>(s->raw_mem->raw.size() + s->raw_mem->raw64.size());
	} catch (const std::bad_alloc &) {
		memcpy(it->scratch, &s, sizeof(s));
		minidump_map_iterator_deinit(it);
		return false;
	}
	memcpy(it->scratch, &s, sizeof(s));
	return true;
}

enum vx_bf_iterator_result minidump_map_iterator_next(struct vx_bf_map_iterator *it, struct vx_bf_map *map)
{
	minidump_map_iterator *s = state_of(it);
	const struct minidump *d = minidump_of(it->bf);
	if (s->lnx == nullptr)
		return raw_next(d, s, map);
	minidump_map_linux_iterator *l = s->lnx;
	struct minidump_linux_maps_entry &e = l->map_entry;
	if (!l->entry_left) {
		enum minidump_iterator_res r = minidump_linux_maps_iterator_next(&l->maps_iter, &e);
		if (r != MINIDUMP_ITER_OK)
			return minidump_bf_result(r);
		l->entry_left = true;
		l->raw_entry = nullptr;
		l->p_flags = (e.perms & MD_PERM_R ? 4 : 0) | (e.perms & MD_PERM_W ? 2 : 0) | (e.perms & MD_PERM_X ? 1 : 0);
	}
	uint64_t end = e.base + e.size;
	// The lowest-addressed range of either list that overlaps the rest of
	// the entry (MemoryList first when both start at the same place).
	const raw_range *range = l->raw_entry;
	if (range == nullptr) {
		const raw_range *a = lowest_overlap(s->raw_mem->raw, e.base, end);
		const raw_range *b = lowest_overlap(s->raw_mem->raw64, e.base, end);
		range = a == nullptr ? b : b == nullptr ? a : std::max(b->start, e.base) < std::max(a->start, e.base) ? b : a;
		if (range != nullptr)
			vx_log_debug("base %#llx size %#llx: found entry={start=%#llx size=%#llx offset=%#llx}",
			    static_cast<unsigned long long>(e.base), static_cast<unsigned long long>(e.size),
			    static_cast<unsigned long long>(range->start), static_cast<unsigned long long>(range->size),
			    static_cast<unsigned long long>(range->offset));
	}
	uint64_t piece, offset = 0, data_size = 0;
	if (range == nullptr) {
		piece = e.size;
	} else if (range->start > e.base) {
		piece = range->start - e.base; // a gap up to the range
		l->raw_entry = range;
	} else {
		piece = std::min(end, range->end()) - e.base;
		offset = range->offset + (e.base - range->start);
		data_size = piece;
		l->raw_entry = nullptr;
	}
	vx_log_debug("base=%#llx virt_size=%#llx offset=%#llx data_size=%#llx raw_entry=%#llx raw64_entry=%#llx",
	    static_cast<unsigned long long>(e.base), static_cast<unsigned long long>(piece),
	    static_cast<unsigned long long>(offset), static_cast<unsigned long long>(data_size),
	    static_cast<unsigned long long>(range != nullptr ? range->start : 0), 0ULL);
	*map = {e.base, e.base + piece, offset, data_size, l->p_flags};
	if (piece < e.size) {
		e.base += piece;
		e.size -= piece;
	} else {
		l->entry_left = false;
	}
	return VX_BF_ITER_OK;
}

void minidump_map_iterator_deinit(struct vx_bf_map_iterator *it)
{
	minidump_map_iterator *s = state_of(it);
	if (s == nullptr)
		return;
	if (s->lnx != nullptr)
		minidump_linux_maps_iterator_deinit(&s->lnx->maps_iter);
	delete s->lnx;
	delete s->raw_mem;
	delete s;
	memset(it->scratch, 0, sizeof(it->scratch));
}
