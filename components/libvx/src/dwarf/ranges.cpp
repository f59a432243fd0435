// Range lists: .debug_ranges for units of versions 2-4, .debug_rnglists
// for version 5. A walk tests a needle and gathers the overall bounds; it
// allocates nothing and never reads outside the section.
#include "vx/internal/dwarf.h"
#include "vx/internal/log.h"

using namespace vxi::dwarf;

namespace {

// Entry codes of DWARF 5 .debug_rnglists; rle_entry switches on these values read from the first
// byte of each entry.
enum : uint8_t {
	RLE_end_of_list = 0,
	RLE_base_addressx = 1,
	RLE_startx_endx = 2,
	RLE_startx_length = 3,
	RLE_offset_pair = 4,
	RLE_base_address = 5,
	RLE_start_end = 6,
	RLE_start_length = 7,
};

// One decoded entry: a range in the list's own terms (before the bias),
// a new base, or how the list ends.
struct Entry {
	// A base entry carries the new base in low; unsupported entries have had their operands read,
	// so the walk can go on past them; an unknown code stops the walk, since its operand length
	// cannot be known; truncated means an operand ran off the section.
	enum Kind { range, base, end, unsupported, unknown, truncated } kind;
	uint8_t code;
	uint64_t low, high;
};

// One .debug_ranges entry.
Entry pair_entry(vxi::Cursor &c, unsigned width, uint64_t base)
{
	uint64_t a, b;
	switch (pair_read(c, width, a, b)) {
	case PairKind::truncated:
		return {Entry::truncated, 0, 0, 0};
	case PairKind::end:
		return {Entry::end, 0, 0, 0};
	case PairKind::base:
		// For a base-selection pair the new base is the second word that pair_read filled.
		return {Entry::base, 0, b, 0};
	case PairKind::range:
		break;
	}
	// Both words are offsets from the current base, e.g. base 0x1000 with a=0x10, b=0x20 gives
	// [0x1010, 0x1020).
	return {Entry::range, 0, base + a, base + b};
}

// One .debug_rnglists entry.
Entry rle_entry(vxi::Cursor &c, unsigned address_size, uint64_t base)
{
	uint8_t kind;
	uint64_t a = 0, b = 0;
	if (!c.u8(kind))
		return {Entry::truncated, 0, 0, 0};
	bool ok = true;
	switch (kind) {
	case RLE_end_of_list:
		return {Entry::end, kind, 0, 0};
	case RLE_base_addressx:
		ok = c.uleb128(a);
		// The operand is consumed so the cursor lands on the next entry, but the index is not
		// resolved, so no range comes of it.
		return {ok ? Entry::unsupported : Entry::truncated, kind, 0, 0};
	case RLE_startx_endx:
	case RLE_startx_length:
		ok = c.uleb128(a) && c.uleb128(b);
		return {ok ? Entry::unsupported : Entry::truncated, kind, 0, 0};
	case RLE_offset_pair:
		ok = c.uleb128(a) && c.uleb128(b);
		// Offsets from the current base; if a read failed the sums are discarded, because ok then
		// yields truncated.
		a += base;
		b += base;
		break;
	case RLE_base_address:
		ok = c.uint_n(address_size, a);
		return {ok ? Entry::base : Entry::truncated, kind, a, 0};
	case RLE_start_end:
		ok = c.uint_n(address_size, a) && c.uint_n(address_size, b);
		break;
	case RLE_start_length:
		ok = c.uint_n(address_size, a) && c.uleb128(b);
		// The second operand is a length, e.g. a=0x400, b=0x10 gives [0x400, 0x410).
		b += a;
		break;
	default:
		// An unknown code has no known operand length, so no later entry can be found.
		return {Entry::unknown, kind, 0, 0};
	}
	return {ok ? Entry::range : Entry::truncated, kind, a, b};
}

} // namespace

namespace vxi::dwarf {

bool ranges_walk(vx_dwarf *dwarf, vx_dwarf_cu *cu, uint64_t c_base, uint64_t offset, const RangeVisit &visit)
{
	if (cu == nullptr) {
		vx_log_warning_in("vx_dwarf_ranges", "Unexpected NULL compilation unit");
		return false;
	}
	// The unit's version alone picks the section, and with it the entry encoding used below.
	bool v5 = cu->version >= 5;
	const vx_dwarf_section &s = v5 ? dwarf->debug_rnglists : dwarf->debug_ranges;
	if (s.start == nullptr) {
		if (v5)
			vx_log_error_in("vx_dwarf_ranges", "Ranges search but lacking debug_rnglists section.");
		else
			vx_log_error_in("vx_dwarf_ranges", "Ranges search but lacking debug_ranges section.");
		return false;
	}
	vxi::Cursor c(s.start, static_cast<size_t>(s.end - s.start));
	// An offset past the section leaves the cursor at its end: the loop never runs, and the walk
	// succeeds having visited nothing.
	if (!c.seek(offset))
		c.seek(c.size());
	ListSpace space = list_space(dwarf, cu, c_base);
	uint64_t base = space.base;
	unsigned width = pair_width(dwarf);
	// Any address size other than 8 is read as 4 bytes.
	unsigned address_size = cu->addr_size == 8 ? 8 : 4;
	while (!c.at_end()) {
		Entry e = v5 ? rle_entry(c, address_size, base) : pair_entry(c, width, base);
		if (e.kind == Entry::end)
			break;
		switch (e.kind) {
		case Entry::truncated:
			return false;
		case Entry::unknown:
			vx_log_error_in("vx_dwarf_ranges", "Unexpected range list entry kind (%hhu)", e.code);
			return false;
		case Entry::unsupported:
			vx_log_warning_in("vx_dwarf_ranges", "Unsupported range list entry kind (%hhu)", e.code);
			continue;
		case Entry::base:
			base = e.low;
			vx_log_debug_in("vx_dwarf_ranges", "Base: %#llx", static_cast<unsigned long long>(base));
			continue;
		default:
			break;
		}
		// The bias is added only here, so a base entry sets an unbiased base and each range is
		// biased exactly once.
		uint64_t l = e.low + space.bias, h = e.high + space.bias;
		vx_log_debug_in("vx_dwarf_ranges", "Ranges at %#llx has PCs %#llx - %#llx",
		    static_cast<unsigned long long>(offset), static_cast<unsigned long long>(l),
		    static_cast<unsigned long long>(h));
		// A visitor that returns false ends the walk early, and that still counts as success.
		if (!visit(l, h))
			return true;
	}
	return true;
}

} // namespace vxi::dwarf

bool vx_dwarf_ranges(struct vx_dwarf *dwarf, struct vx_dwarf_cu *cu, uint64_t c_base, uint64_t offset,
    const uint64_t *needle, uint64_t *low, uint64_t *high)
{
	// Bounds are gathered only when a caller asks for them; otherwise the first range holding the
	// needle ends the walk.
	bool bounds = low != nullptr || high != nullptr;
	bool matched = false;
	// With no ranges visited, low comes back all ones and high zero.
	uint64_t lo = ~uint64_t(0), hi = 0;
	bool walked = vxi::dwarf::ranges_walk(dwarf, cu, c_base, offset, [&](uint64_t l, uint64_t h) {
		// Ranges are half-open: the needle must be at or above l and below h.
		if (!matched && needle != nullptr && l <= *needle && *needle < h) {
			matched = true;
			if (!bounds)
				return false;
		}
		lo = l < lo ? l : lo;
		hi = h > hi ? h : hi;
		return true;
	});
	if (!walked)
		return false;
	if (matched && !bounds)
		return true;
	if (low != nullptr)
		*low = lo;
	if (high != nullptr)
		*high = hi;
	// Without a needle, a completed walk succeeds; with one, success means some range held it.
	return needle == nullptr || matched;
}

bool vx_dwarf_in_range(struct vx_dwarf *dwarf, struct vx_dwarf_cu *cu, uint64_t c_base, uint64_t offset, uint64_t pc)
{
	// No bounds are asked for, so the walk stops at the first range that holds pc.
	return vx_dwarf_ranges(dwarf, cu, c_base, offset, &pc, nullptr, nullptr);
}
