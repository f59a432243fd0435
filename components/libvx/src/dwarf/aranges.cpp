// The .debug_aranges index: PC to unit. It is parsed only as far as a
// lookup needs; once the section has been read to its end the tuples are
// sorted and every lookup is a binary search.
#include <cstdlib>

#include "acf/an_qsort.h"
#include "vx/internal/dwarf.h"
#include "vx/internal/log.h"

using namespace vxi::dwarf;

// Orders tuples by start address alone; tuples with equal starts compare equal, so the sort leaves
// no defined order among them.
int vx_dwarf_aranges_sort_compare(const struct vx_dwarf_aranges *a, const struct vx_dwarf_aranges *b)
{
	return a->address < b->address ? -1 : (a->address > b->address ? 1 : 0);
}

AN_QSORT_DEFINE(an_qsort_aranges, struct vx_dwarf_aranges, vx_dwarf_aranges_sort_compare)

namespace {

using Aranges = decltype(vx_dwarf::aranges);

// The section's byte length, used below as the upper bound for the aligned tuple offset.
uint64_t section_size(const vx_dwarf_section &s)
{
	return static_cast<uint64_t>(s.end - s.start);
}

// Reads the set header at the cursor. A set that does not fit in the
// section disables the index like any other header error.
bool vx_dwarf_aranges_header(vx_dwarf *dwarf)
{
	vx_dwarf_section &s = dwarf->debug_aranges;
	Aranges &a = dwarf->aranges;
	// Reading starts at the section's current position and may run up to the section end, since
	// the set's own length is not yet known.
	vxi::Cursor c = section_cursor(&s, s.end);
	uint64_t at = c.offset();
	uint32_t l32;
	uint64_t length;
	a.class_ = VX_DWARF_DEBUG_CLASS_32;
	// The initial 32-bit length word selects the format: 0xffffffff means a 64-bit length follows
	// and offsets in the set are 8 bytes wide.
	bool ok = c.u32(l32);
	length = l32;
	if (ok && l32 == 0xffffffff) {
		a.class_ = VX_DWARF_DEBUG_CLASS_64;
		ok = c.u64(length);
	}
	// A length larger than the bytes left means the set does not fit in the section; returning
	// false makes the caller put the index into the FAIL state.
	if (!ok || length > c.remaining()) {
		vx_log_warning("Address range set at %#llx runs past the section end", static_cast<unsigned long long>(at));
		return false;
	}
	// u_end marks where this set ends; resolve_set reads tuples only up to it, and the RESOLVE
	// state moves the cursor there when the set is finished.
	s.u_end = s.start + c.offset() + length;
	vxi::Cursor set;
	// The header fields are read from a slice bounded by the set length, so a short set fails here
	// instead of reading into the next set.
	c.slice(c.offset(), length, set);
	uint16_t version = 0;
	uint8_t address_size = 0, segment_size = 0;
	uint64_t die_offset = 0;
	// The unit offset has the same width as the length format: 4 bytes for 32-bit sets and 8 bytes
	// for 64-bit sets.
	unsigned offset_size = a.class_ == VX_DWARF_DEBUG_CLASS_64 ? 8 : 4;
	if (!set.u16(version) || version < 2 || version > 5) {
		vx_log_warning("DWARF version %u is unsupported.", static_cast<unsigned>(version));
		return false;
	}
	if (!set.uint_n(offset_size, die_offset) || !set.u8(address_size) || !set.u8(segment_size)) {
		vx_log_warning("Address range set at %#llx runs past the section end", static_cast<unsigned long long>(at));
		return false;
	}
	if (address_size != 4 && address_size != 8) {
		vx_log_warning("Only 32-bit and 64-bit architectures are supported (%u)", static_cast<unsigned>(address_size));
		return false;
	}
	if (segment_size != 0) {
		vx_log_warning("Segmented .debug_range is currently unsupported.");
		return false;
	}
	a.version = version;
	a.die_offset = die_offset;
	a.address_size = address_size;
	// Tuples are aligned to twice the address size from the section start.
	uint64_t first = c.offset() + set.offset();
	uint64_t aligned;
	// If aligning overflows or passes the section end, the cursor is placed at the end, so the
	// state below becomes STOP and no tuple is read.
	if (!vxi::align_up(first, 2 * uint64_t{address_size}, aligned) || aligned > section_size(s))
		aligned = section_size(s);
	s.cursor = s.start + aligned;
	a.state = s.cursor >= s.end ? VX_DWARF_DEBUG_STATE_STOP : VX_DWARF_DEBUG_STATE_RESOLVE;
	return true;
}

bool vx_dwarf_aranges_tuple_add(vx_dwarf *dwarf, uint64_t address, uint64_t length)
{
	Aranges &a = dwarf->aranges;
	vx_log_debug("Map: address(%#llx) + length(%#llx) = %#llx", static_cast<unsigned long long>(address),
	    static_cast<unsigned long long>(length), static_cast<unsigned long long>(a.die_offset));
	// The array grows from a capacity of 0 to 2, then 6, then 14. If realloc fails, the old array
	// and its length stay valid and the caller marks the index FAIL.
	if (a.length == a.capacity) {
		size_t capacity = 2 * (a.length + 1);
		void *grown = realloc(a.entry, capacity * sizeof(*a.entry));
		if (grown == nullptr)
			return false;
		a.entry = static_cast<vx_dwarf_aranges *>(grown);
		a.capacity = capacity;
	}
	// Each tuple takes the unit offset of the set header most recently read.
	a.entry[a.length++] = vx_dwarf_aranges{address, length, a.die_offset, nullptr};
	return true;
}

bool covers(const vx_dwarf_aranges &t, uint64_t rel)
{
	// Checks the half-open range [address, address + length). Subtracting avoids overflow in
	// address + length. Example: address 0x1000 with length 0x10 covers 0x100f but not 0x1010. A
	// zero length never covers.
	return t.address <= rel && rel - t.address < t.length;
}

// Reads the current set's tuples; a tuple covering rel is returned at once
// and the next call goes on after it. At the end of the set `done` is set.
vx_dwarf_aranges *resolve_set(vx_dwarf *dwarf, uint64_t rel, bool &done)
{
	vx_dwarf_section &s = dwarf->debug_aranges;
	Aranges &a = dwarf->aranges;
	vxi::Cursor c = section_cursor(&s, s.u_end);
	unsigned width = a.address_size == 8 ? 8 : 4;
	uint64_t address, length;
	// Only tuples that fit before the set's end are read.
	while (c.uint_n(width, address) && c.uint_n(width, length)) {
		// The position is saved after each tuple, so a call that returns early on a hit resumes
		// after that tuple on the next lookup.
		s.cursor = s.start + c.offset();
		if (address == 0 && length == 0)
			break;
		if (!vx_dwarf_aranges_tuple_add(dwarf, address, length)) {
			a.state = VX_DWARF_DEBUG_STATE_FAIL;
			return nullptr;
		}
		// The state stays RESOLVE after a hit. Later lookups keep adding tuples until the whole
		// section has been read.
		if (covers(a.entry[a.length - 1], rel))
			return &a.entry[a.length - 1];
	}
	done = true;
	return nullptr;
}

vx_dwarf_aranges *search(vx_dwarf *dwarf, uint64_t rel)
{
	Aranges &a = dwarf->aranges;
	// Only valid after the sort in STOP. When rel is at or past a tuple that does not cover it,
	// the search moves right.
	size_t lo = 0, hi = a.length;
	while (lo < hi) {
		size_t mid = lo + (hi - lo) / 2;
		const vx_dwarf_aranges &t = a.entry[mid];
		if (rel < t.address)
			hi = mid;
		else if (covers(t, rel))
			return &a.entry[mid];
		else
			lo = mid + 1;
	}
	return nullptr;
}

} // namespace

struct vx_dwarf_aranges *vx_dwarf_aranges_resolve_pc(struct vx_dwarf *dwarf, uint64_t pc)
{
	// rel is relative to the load bias. If pc is below relocate, the unsigned subtraction wraps
	// and the result matches no tuple.
	uint64_t rel = pc - dwarf->relocate;
	vx_log_debug("Address range for %llx / %llx / %#llx", static_cast<unsigned long long>(pc),
	    static_cast<unsigned long long>(dwarf->relocate), static_cast<unsigned long long>(rel));
	Aranges &a = dwarf->aranges;
	// With no .debug_aranges section, the state is not touched and every lookup returns null.
	if (dwarf->debug_aranges.start == nullptr)
		return nullptr;
	// Each break goes back to the switch in the new state. The loop ends only at a hit, at a
	// completed search, or in FAIL.
	for (;;) {
		switch (a.state) {
		case VX_DWARF_DEBUG_STATE_HEADER:
			if (dwarf->debug_aranges.cursor >= dwarf->debug_aranges.end)
				a.state = VX_DWARF_DEBUG_STATE_STOP;
			else if (!vx_dwarf_aranges_header(dwarf))
				a.state = VX_DWARF_DEBUG_STATE_FAIL;
			break;
		case VX_DWARF_DEBUG_STATE_RESOLVE: {
			bool done = false;
			vx_dwarf_aranges *hit = resolve_set(dwarf, rel, done);
			if (hit != nullptr) {
				vx_log_debug("Short-circuit for %llx", static_cast<unsigned long long>(rel));
				return hit;
			}
			// The cursor moves to the set end even when a terminator came first, so any padding
			// after it is skipped.
			if (done) {
				vx_dwarf_section &s = dwarf->debug_aranges;
				s.cursor = s.u_end;
				vx_log_debug("Next header.");
				a.state = s.cursor >= s.end ? VX_DWARF_DEBUG_STATE_STOP : VX_DWARF_DEBUG_STATE_HEADER;
			}
			break;
		}
		case VX_DWARF_DEBUG_STATE_STOP:
			// The sort runs once, only after every set has been read. It covers tuples added
			// during earlier early-returning lookups as well.
			if (a.length > 1)
				an_qsort_aranges(a.entry, a.length);
			a.state = VX_DWARF_DEBUG_STATE_COMPLETED;
			break;
		case VX_DWARF_DEBUG_STATE_COMPLETED: {
			vx_dwarf_aranges *hit = search(dwarf, rel);
			if (hit != nullptr)
				vx_log_debug("DIE offset for %llx is %llx", static_cast<unsigned long long>(rel),
				    static_cast<unsigned long long>(hit->die_offset));
			else
				vx_log_debug("DIE offset for %llx not found (%zu).", static_cast<unsigned long long>(rel), a.length);
			return hit;
		}
		// FAIL is permanent: once a header or an allocation fails, all later lookups return null.
		case VX_DWARF_DEBUG_STATE_FAIL:
		default:
			return nullptr;
		}
	}
}
