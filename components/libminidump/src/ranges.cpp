// Sorted lookup over the MemoryList and Memory64List ranges.
#include "ranges.h"

#include <algorithm>
#include <new>
#include <vector>

#include "bytes.h"

struct minidump_range_index {
	struct range {
		uint64_t start;
		uint64_t size;
		uint64_t data_offset;
		uint64_t max_end; // largest end of this and every earlier range
		uint64_t order;   // position in its list
		bool data_in_file;
	};
	std::vector<range> list[2]; // MemoryList, Memory64List
};

namespace md {
namespace {

using range = minidump_range_index::range;

uint64_t end_of(uint64_t start, uint64_t size)
{
	return size > UINT64_MAX - start ? UINT64_MAX : start + size;
}

void sort_ranges(std::vector<range> &v)
{
	std::sort(v.begin(), v.end(), [](const range &a, const range &b) {
		return a.start != b.start ? a.start < b.start : a.order < b.order;
	});
	uint64_t max_end = 0;
	for (range &r : v) {
		max_end = std::max(max_end, end_of(r.start, r.size));
		r.max_end = max_end;
	}
}

// Calls visit with each MemoryList range in list order until it returns
// false.
template <typename Visit>
void each_memory_range(const minidump *dump, Visit visit)
{
	minidump_raw_memory_iterator it;
	MINIDUMP_MEMORY_DESCRIPTOR d;
	if (!minidump_raw_memory_iterator_init(&it, dump))
		return;
	for (uint64_t i = 0; minidump_raw_memory_iterator_next(&it, &d) == MINIDUMP_ITER_OK; i++)
		if (!visit(range{d.StartOfMemoryRange, d.Memory.DataSize, d.Memory.Rva, 0, i,
		        range_ok(d.Memory.Rva, d.Memory.DataSize, dump->dump_size)}))
			return;
}

// The same over the Memory64List, whose ranges' data follow each other.
template <typename Visit>
void each_memory64_range(const minidump *dump, Visit visit)
{
	minidump_raw_memory64_iterator it;
	MINIDUMP_MEMORY_DESCRIPTOR64 d;
	uint64_t offset;
	if (dump->memory64_list == nullptr || !minidump_raw_memory64_iterator_init(&it, dump) ||
	    !md::read(dump, md::offset_of(dump, dump->memory64_list) + 8, offset))
		return;
	bool in_file = true;
	for (uint64_t i = 0; minidump_raw_memory64_iterator_next(&it, &d) == MINIDUMP_ITER_OK; i++) {
		in_file = in_file && range_ok(offset, d.DataSize, dump->dump_size);
		if (!visit(range{d.StartOfMemoryRange, d.DataSize, offset, 0, i, in_file}))
			return;
		// Once the running offset leaves the file, no later range is in it.
		offset = in_file ? offset + d.DataSize : offset;
	}
}

bool holds(const range &r, uint64_t address)
{
	return address >= r.start && address < end_of(r.start, r.size);
}

void found(const range &r, range_hit &hit)
{
	hit = {r.start, r.size, r.data_offset, r.data_in_file};
}

// Without an index: the first range in list order, as the lists are
// stored. Memory loads take this way, since they allocate nothing.
bool scan_range(const minidump *dump, uint64_t address, range_hit &hit)
{
	bool hit_one = false;
	auto look = [&](const range &r) {
		if (holds(r, address)) {
			found(r, hit);
			hit_one = true;
		}
		return !hit_one;
	};
	each_memory_range(dump, look);
	if (!hit_one)
		each_memory64_range(dump, look);
	return hit_one;
}

} // namespace

minidump_range_index *build_range_index(const minidump *dump)
{
	auto *index = new (std::nothrow) minidump_range_index;
	if (index == nullptr)
		return nullptr;
	try {
		each_memory_range(dump, [index](const range &r) {
			index->list[0].push_back(r);
			return true;
		});
		each_memory64_range(dump, [index](const range &r) {
			index->list[1].push_back(r);
			return true;
		});
	} catch (const std::bad_alloc &) {
		delete index;
		return nullptr;
	}
	sort_ranges(index->list[0]);
	sort_ranges(index->list[1]);
	return index;
}

void free_range_index(minidump_range_index *index)
{
	delete index;
}

bool find_range(const minidump *dump, uint64_t address, range_hit &hit)
{
	if (dump->ranges == nullptr)
		return scan_range(dump, address, hit);
	for (const auto &v : dump->ranges->list) {
		// The last range starting at or below the address, then back while
		// an earlier range may still reach it; the lowest list position wins.
		auto it = std::upper_bound(v.begin(), v.end(), address,
		    [](uint64_t a, const range &r) { return a < r.start; });
		const range *best = nullptr;
		for (auto i = it; i != v.begin();) {
			--i;
			if (i->max_end <= address)
				break;
			if (holds(*i, address) && (best == nullptr || i->order < best->order))
				best = &*i;
		}
		if (best != nullptr) {
			found(*best, hit);
			return true;
		}
	}
	return false;
}

} // namespace md
