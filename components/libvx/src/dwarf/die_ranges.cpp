// The code a DIE covers: its low/high pair or its range list, with the
// overall range of the list cached in the DIE.
#include "vx/internal/dwarf.h"
#include "vx/internal/log.h"

using namespace vxi::dwarf;

namespace {

// The relocated DW_AT_low_pc of a unit DIE; 0 for other DIEs or none.
uint64_t unit_die_low(vx_dwarf_die *die)
{
	if (die == nullptr || (die->tag != TAG_compile_unit && die->tag != TAG_partial_unit) ||
	    !(die->flags & VX_DWARF_DIE_F_LOW_PC))
		return 0;
	vx_dwarf_die_attr *v;
	const vx_dwarf_attribute *a;
	return vx_dwarf_die_attr_get(die, AT_low_pc, &v, &a) ? v->value : 0;
}

} // namespace

namespace vxi::dwarf {

ListSpace list_space(const vx_dwarf *dwarf, const vx_dwarf_cu *cu, uint64_t c_base)
{
	if (c_base != 0)
		return {c_base - dwarf->relocate, dwarf->relocate};
	// A loaded unit keeps its unit DIE, whose DW_AT_low_pc is the base even
	// when the unit's code is given by a range list.
	uint64_t unit = cu != nullptr ? unit_die_low(cu->die.first) : 0;
	if (unit == 0 && cu != nullptr)
		unit = cu->low_pc;
	return {unit != 0 ? unit - dwarf->relocate : 0, 0};
}

bool ranges_attr_offset(const vx_dwarf_attr_pair &pair, uint64_t &offset)
{
	switch (pair.attribute->form) {
	case FORM_sec_offset:
	case FORM_data4:
	case FORM_data8:
		offset = pair.die->value;
		return true;
	default:
		// rnglistx and anything else name no list this reader can walk.
		return false;
	}
}

} // namespace vxi::dwarf

namespace {

// The relocated DW_AT_low_pc of the unit DIE above the DIE, or 0.
uint64_t unit_base(vx_dwarf_die *die)
{
	vx_dwarf_die *top = die->parent;
	for (unsigned depth = 0; top != nullptr && depth < kMaxDieDepth; depth++) {
		if (top->tag == TAG_compile_unit || top->tag == TAG_partial_unit)
			return unit_die_low(top);
		top = top->parent;
	}
	return 0;
}

// The DIE's own range-list offset; false when it has none to walk.
bool die_list_offset(vx_dwarf_die *die, uint64_t &offset)
{
	vx_dwarf_attr_pair pair{};
	if (!vx_dwarf_die_attr_get(die, AT_ranges, &pair.die, &pair.attribute))
		return false;
	return ranges_attr_offset(pair, offset);
}

} // namespace

bool vx_dwarf_die_ranges(struct vx_dwarf_die *die, uint64_t c_base, uint64_t offset, const uint64_t *needle,
    uint64_t *low, uint64_t *high)
{
	if ((die->flags & VX_DWARF_DIE_F_NO_RANGE) || !(die->flags & VX_DWARF_DIE_F_RANGES))
		return false;
	if ((die->flags & VX_DWARF_DIE_F_PC_CACHED) && needle == nullptr) {
		if (low != nullptr)
			*low = die->cache.low_pc;
		if (high != nullptr)
			*high = die->cache.high_pc;
		return true;
	}
	// Lists are relative to the base of the unit the DIE belongs to.
	if (c_base == 0)
		c_base = unit_base(die);
	if (offset == 0 && !die_list_offset(die, offset)) {
		vx_log_debug("DIE %#llx: no ranges", static_cast<unsigned long long>(die->offset));
		return false;
	}
	uint64_t lo, hi;
	if (!vx_dwarf_ranges(die->dwarf, die->cu, c_base, offset, needle, &lo, &hi))
		return false;
	if (low != nullptr)
		*low = lo;
	if (high != nullptr)
		*high = hi;
	if (die->flags & VX_DWARF_DIE_F_PC_CACHED)
		return true;
	if (lo != ~uint64_t(0) && hi != 0) {
		die->cache.low_pc = lo;
		die->cache.high_pc = hi;
		die->flags |= VX_DWARF_DIE_F_PC_CACHED;
		vx_log_debug("DIE %#llx: Cached overall range %#llx - %#llx", static_cast<unsigned long long>(die->offset),
		    static_cast<unsigned long long>(lo), static_cast<unsigned long long>(hi));
		return true;
	}
	vx_log_debug("DIE %#llx: Failed to calculate range", static_cast<unsigned long long>(die->offset));
	die->flags |= VX_DWARF_DIE_F_NO_RANGE;
	return false;
}

bool vxi::dwarf::die_ranges_walk(vx_dwarf_die *die, const RangeVisit &visit)
{
	uint64_t offset;
	if (!(die->flags & VX_DWARF_DIE_F_RANGES) || !die_list_offset(die, offset))
		return false;
	return ranges_walk(die->dwarf, die->cu, unit_base(die), offset, visit);
}

bool vx_dwarf_die_has_ranges(struct vx_dwarf_die *die)
{
	return vx_dwarf_die_ranges(die, 0, 0, nullptr, nullptr, nullptr);
}

bool vx_dwarf_die_ranges_low_pc(struct vx_dwarf_die *die, uint64_t *low)
{
	return vx_dwarf_die_ranges(die, 0, 0, nullptr, low, nullptr);
}

bool vx_dwarf_block_pc(struct vx_dwarf_die *die, uint64_t pc, struct vx_dwarf *dwarf, uint64_t c_base)
{
	uint64_t low = 0, high = 0;
	if (die->flags & VX_DWARF_DIE_F_LOW_PC) {
		if (!vx_dwarf_die_low_high(die, &low, &high)) {
			vx_log_debug("Failed to read low/high PC for DIE %#llx / %s", static_cast<unsigned long long>(die->offset),
			    die->cache.name ? die->cache.name : "(null)");
			return false;
		}
		if (high != 0) {
			bool in = low <= pc && pc < high;
			vx_log_debug("Checking range %#llx - %#llx for PC %#llx: %d", static_cast<unsigned long long>(low),
			    static_cast<unsigned long long>(high), static_cast<unsigned long long>(pc), in ? 1 : 0);
			return in;
		}
	}
	// Without a base from the caller the list is read from the DIE's own
	// low, else from its unit's base, so it compares relocated PCs as the
	// low/high test does.
	if (c_base == 0)
		c_base = low != 0 ? low : unit_base(die);
	if (!(die->flags & VX_DWARF_DIE_F_RANGES))
		return false;
	vx_dwarf_attr_pair pair{};
	if (!vx_dwarf_die_attr_get(die, AT_ranges, &pair.die, &pair.attribute)) {
		vx_log_warning("Failed to find expected ranges attribute");
		return false;
	}
	uint64_t offset;
	if (!ranges_attr_offset(pair, offset))
		return false;
	return vx_dwarf_in_range(dwarf, die->cu, c_base, offset, pc);
}
