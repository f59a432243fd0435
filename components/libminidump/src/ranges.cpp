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

void add_memory_list(const minidump *dump, std::vector<range> &v)
{
	minidump_raw_memory_iterator it;
	MINIDUMP_MEMORY_DESCRIPTOR d;
	if (!minidump_raw_memory_iterator_init(&it, dump))
		return;
	for (uint64_t i = 0; minidump_raw_memory_iterator_next(&it, &d) == MINIDUMP_ITER_OK; i++)
		v.push_back({d.StartOfMemoryRange, d.Memory.DataSize, d.Memory.Rva, 0, i,
		    range_ok(d.Memory.Rva, d.Memory.DataSize, dump->dump_size)});
}

void add_memory64_list(const minidump *dump, std::vector<range> &v)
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
		v.push_back({d.StartOfMemoryRange, d.DataSize, offset, 0, i, in_file});
		// Once the running offset leaves the file, no later range is in it.
		offset = in_file ? offset + d.DataSize : offset;
	}
}

} // namespace

minidump_range_index *build_range_index(const minidump *dump)
{
	auto *index = new (std::nothrow) minidump_range_index;
	if (index == nullptr)
		return nullptr;
	try {
		add_memory_list(dump, index->list[0]);
		add_memory64_list(dump, index->list[1]);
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
		return false;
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
			if (address < end_of(i->start, i->size) && (best == nullptr || i->order < best->order))
				best = &*i;
		}
		if (best != nullptr) {
			hit = {best->start, best->size, best->data_offset, best->data_in_file};
			return true;
		}
	}
	return false;
}

} // namespace md
