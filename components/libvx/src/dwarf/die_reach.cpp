// A DIE reference into another unit of the same object: the unit holding
// it is loaded on first use and kept for the object's lifetime.
#include "vx/internal/dwarf.h"
#include "vx/internal/log.h"

namespace {

// Unit loads started here and not yet finished, on this thread.
thread_local unsigned nested_loads = 0;

// Loads the unit starting at `start`. Its first loader for a reference
// keeps the reference it takes: origins' locations and the types built
// from them point into the unit's DIEs until the object is destroyed.
void unit_keep(vx_dwarf *dwarf, uint64_t start)
{
	vx_dwarf_cu *cu = vx_dwarf_cu_create(dwarf, start, VX_DWARF_CU_CREATE_LOAD);
	if (cu == nullptr)
		return;
	if (vx_dwarf_cu_load(cu) && !(cu->state & VX_DWARF_CU_KEPT)) {
		cu->state |= VX_DWARF_CU_KEPT;
		return;
	}
	vx_dwarf_cu_release(cu);
}

} // namespace

namespace vxi::dwarf {

vx_dwarf_die *die_reach(vx_dwarf *dwarf, uint64_t offset, bool *pending)
{
	if (pending != nullptr)
		*pending = false;
	if (dwarf == nullptr)
		return nullptr;
	if (vx_dwarf_die *die = die_lookup(dwarf, offset))
		return die;
	uint64_t start = 0;
	if (unit_holding(dwarf, offset, start) && !(unit_state(dwarf, start) & VX_DWARF_CU_LOADED)) {
		if ((unit_state(dwarf, start) & VX_DWARF_CU_LOADING) || nested_loads >= kMaxNestedLoads) {
			vx_log_debug("DIE %#llx: the load of its unit at %#llx waits on loads under way (%u)",
			    static_cast<unsigned long long>(offset), static_cast<unsigned long long>(start), nested_loads);
			if (pending != nullptr)
				*pending = true;
			return nullptr;
		}
		// A reference may be followed while another unit is being read (a
		// unit DIE's specification): that read goes on where it was.
		vx_dwarf_section &s = dwarf->debug_info;
		auto cursor = s.cursor;
		auto u_end = s.u_end;
		nested_loads++;
		unit_keep(dwarf, start);
		nested_loads--;
		s.cursor = cursor;
		s.u_end = u_end;
	}
	return vx_dwarf_die_get(dwarf, offset);
}

} // namespace vxi::dwarf
