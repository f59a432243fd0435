// The "__unwind_info" lookup: the first-level index, then a regular or
// compressed second-level page, to the encoding of the function holding a
// pc. Every array is checked against the section before it is searched.
#include "vx/internal/log.h"
#include "vx/internal/macho_unwind.h"

#include "vx/cursor.h"

using vxi::Cursor;

namespace {

constexpr uint32_t kIndexEntrySize = 12;
constexpr uint32_t kRegularPage = 2;
constexpr uint32_t kCompressedPage = 3;
constexpr const char *kNoIndex = "Unable to locate index page for %#llx";
constexpr const char *kNoOpcode = "Unable to locate op code for rva %#llx";

struct header {
	uint32_t common_offset, common_count;
	uint32_t index_offset, index_count;
};

// Entry i of n covers [start(i), start(i + 1)), the last one up to limit.
// Returns the entry holding pc, or n. start() reads inside checked arrays.
template <typename Start>
uint32_t find_range(uint32_t n, uint64_t limit, uint64_t pc, Start start)
{
	uint32_t low = 0, high = n;
	while (low < high) {
		uint32_t mid = low + (high - low) / 2;
		uint64_t next = mid + 1 < n ? start(mid + 1) : limit;
		if (pc < start(mid))
			high = mid;
		else if (pc < next)
			return mid;
		else
			low = mid + 1;
	}
	return n;
}

bool array_fits(const Cursor &c, uint64_t offset, uint64_t count, uint64_t size)
{
	return vxi::range_ok(offset, count * size, c.size());
}

uint32_t u32_at(const Cursor &c, uint64_t offset)
{
	uint32_t v = 0;
	c.peek_at(offset, v);
	return v;
}

uint16_t u16_at(const Cursor &c, uint64_t offset)
{
	uint16_t v = 0;
	c.peek_at(offset, v);
	return v;
}

void page_out_of_bounds(uint32_t kind, uint32_t page)
{
	if (kind == kCompressedPage)
		vx_log_warning_in("vx_macho_unwind", "secondary compressed page offset (%#x) out of bounds", page);
	else
		vx_log_warning_in("vx_macho_unwind", "secondary regular page offset (%#x) out of bounds", page);
}

// Regular page: {function offset, encoding} entries of 8 bytes after an
// 8-byte head {kind, entry offset u16, entry count u16}.
bool search_regular(const Cursor &info, uint32_t page, uint64_t pc, uint64_t limit, macho_unwind_found *found)
{
	uint64_t at = uint64_t{page} + u16_at(info, page + 4);
	uint32_t count = u16_at(info, page + 6);
	if (!array_fits(info, page, 1, 8) || !array_fits(info, at, count, 8)) {
		page_out_of_bounds(kRegularPage, page);
		return false;
	}
	auto start = [&](uint32_t i) { return uint64_t{u32_at(info, at + uint64_t{i} * 8)}; };
	uint32_t i = find_range(count, limit, pc, start);
	if (i == count)
		return false;
	found->func_offset = u32_at(info, at + uint64_t{i} * 8);
	found->encoding = u32_at(info, at + uint64_t{i} * 8 + 4);
	return true;
}

// Compressed page: a 12-byte head {kind, entry offset u16, entry count u16,
// encodings offset u16, encodings count u16}; entries of 4 bytes hold a
// 24-bit function offset from the index entry's and an 8-bit encoding
// index into the common encodings, then into the page's own.
bool search_compressed(const Cursor &info, const header &h, uint32_t page, uint32_t base, uint64_t pc,
    uint64_t limit, macho_unwind_found *found)
{
	uint64_t at = uint64_t{page} + u16_at(info, page + 4);
	uint32_t count = u16_at(info, page + 6);
	uint64_t encodings = uint64_t{page} + u16_at(info, page + 8);
	uint32_t n_encodings = u16_at(info, page + 10);
	if (!array_fits(info, page, 1, 12) || !array_fits(info, at, count, 4) ||
	    !array_fits(info, encodings, n_encodings, 4)) {
		page_out_of_bounds(kCompressedPage, page);
		return false;
	}
	auto start = [&](uint32_t i) { return uint64_t{u32_at(info, at + uint64_t{i} * 4) & 0xFFFFFF}; };
	uint32_t i = find_range(count, limit - base, pc - base, start);
	if (i == count)
		return false;
	uint32_t entry = u32_at(info, at + uint64_t{i} * 4);
	uint32_t index = entry >> 24;
	if (index < h.common_count) {
		if (!array_fits(info, h.common_offset, uint64_t{index} + 1, 4))
			return false;
		found->encoding = u32_at(info, h.common_offset + uint64_t{index} * 4);
	} else if (index - h.common_count < n_encodings) {
		found->encoding = u32_at(info, encodings + uint64_t{index - h.common_count} * 4);
	} else {
		return false;
	}
	found->func_offset = base + (entry & 0xFFFFFF);
	return true;
}

} // namespace

bool macho_unwind_lookup(std::span<const uint8_t> bytes, uint64_t pc, macho_unwind_found *found,
    vx_error *error)
{
	Cursor info(bytes);
	header h{};
	if (!info.seek(4) || !info.u32(h.common_offset) || !info.u32(h.common_count) || !info.seek(20) ||
	    !info.u32(h.index_offset) || !info.u32(h.index_count)) {
		vx_error_set(error, kNoIndex, pc);
		return false;
	}
	// The last index entry is a sentinel ending the one before it: fewer
	// than two entries index nothing.
	if (h.index_count < 2 || !array_fits(info, h.index_offset, h.index_count, kIndexEntrySize)) {
		vx_error_set(error, kNoIndex, pc);
		return false;
	}
	auto index_start = [&](uint32_t i) {
		return uint64_t{u32_at(info, h.index_offset + uint64_t{i} * kIndexEntrySize)};
	};
	uint32_t n = h.index_count - 1;
	uint32_t i = find_range(n, index_start(n), pc, index_start);
	if (i == n) {
		vx_error_set(error, kNoIndex, pc);
		return false;
	}
	uint64_t entry = h.index_offset + uint64_t{i} * kIndexEntrySize;
	uint32_t base = u32_at(info, entry);
	uint32_t page = u32_at(info, entry + 4);
	uint64_t limit = index_start(i + 1);
	if (!array_fits(info, page, 1, 4)) {
		page_out_of_bounds(kRegularPage, page);
		vx_error_set(error, kNoOpcode, pc);
		return false;
	}
	uint32_t kind = u32_at(info, page);
	bool ok;
	if (kind == kRegularPage) {
		ok = search_regular(info, page, pc, limit, found);
	} else if (kind == kCompressedPage) {
		ok = search_compressed(info, h, page, base, pc, limit, found);
	} else {
		vx_error_set(error, "Unexpected second level page kind (%u)", kind);
		return false;
	}
	if (!ok || found->encoding == 0) {
		vx_error_set(error, kNoOpcode, pc);
		return false;
	}
	return true;
}

uint64_t macho_unwind_pc(uint64_t ip, uint64_t map, bool outer_normal_frame)
{
	return ip - map - (outer_normal_frame ? 1 : 0);
}
