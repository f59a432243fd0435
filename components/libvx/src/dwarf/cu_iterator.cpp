// Walking the units of .debug_info in section order, and handing a unit's
// DIEs to the process caches.
#include <cstdlib>

#include "vx/internal/dwarf.h"
#include "vx/internal/log.h"
#include "vx/process.h"

using namespace vxi::dwarf;

void vx_dwarf_cu_iterator_init(vx_dwarf_cu_iterator_t *it, struct vx_dwarf *dwarf,
    vx_dwarf_cu_iterator_filter_t filter, void *closure, uint32_t flags)
{
	it->dwarf = dwarf;
	// The iterator cursor and the object's shared unit cursor both start at .debug_info. Without
	// that section the cursor is null and next returns null at once.
	it->cursor = dwarf->debug_info.start;
	dwarf->cu.cursor = it->cursor;
	it->last = nullptr;
	it->filter = filter;
	it->filter_closure = closure;
	it->flags = flags;
}

namespace {

// Creates the unit at the iterator's cursor, stepping over units that
// cannot be read but whose length keeps them inside the section.
vx_dwarf_cu *next_unit(vx_dwarf_cu_iterator_t *it)
{
	const vx_dwarf_section &s = it->dwarf->debug_info;
	while (it->cursor != nullptr && it->cursor < s.end) {
		uint64_t at = static_cast<uint64_t>(it->cursor - s.start);
		vx_dwarf_cu *cu = vx_dwarf_cu_create(it->dwarf, at, 0);
		uint64_t next;
		if (cu != nullptr)
			next = cu->end;
		else if (!unit_next(&s, at, next))
			return nullptr;
		// A unit end that does not move forward sends the cursor to the section end, which ends
		// the walk.
		if (next <= at)
			next = static_cast<uint64_t>(s.end - s.start);
		it->cursor = s.start + next;
		if (cu != nullptr)
			return cu;
	}
	return nullptr;
}

} // namespace

struct vx_dwarf_cu *vx_dwarf_cu_iterator_next(vx_dwarf_cu_iterator_t *it)
{
	const vx_dwarf_section &s = it->dwarf->debug_info;
	if (it->cursor == nullptr || it->cursor >= s.end)
		return nullptr;
	// The previous unit's reference is dropped unless KEEP is set. Units rejected by the filter
	// are released straight away.
	if (!(it->flags & VX_DWARF_CU_ITERATOR_KEEP))
		vx_dwarf_cu_release(it->last);
	it->last = nullptr;
	for (;;) {
		vx_dwarf_cu *cu = next_unit(it);
		if (cu == nullptr)
			return nullptr;
		if (it->filter != nullptr && !it->filter(cu->name, it->filter_closure)) {
			vx_log_debug("Skipping CU %s", cu->name ? cu->name : "(null)");
			vx_dwarf_cu_release(cu);
			continue;
		}
		it->last = cu;
		// A unit that fails to load stays as last, so the next call or close releases it.
		if (!vx_dwarf_cu_load(cu)) {
			vx_log_error("Failed to load DIE information for CU %#llx", static_cast<unsigned long long>(cu->start));
			return nullptr;
		}
		return cu;
	}
}

void vx_dwarf_cu_iterator_close(vx_dwarf_cu_iterator_t *it)
{
	if (!(it->flags & VX_DWARF_CU_ITERATOR_KEEP))
		vx_dwarf_cu_release(it->last);
	it->last = nullptr;
}

bool vx_dwarf_cu_types_hoist(struct vx_process *process, struct vx_dwarf_cu *cu)
{
	// Stops at the first type the process cache refuses. Types cached before it stay cached.
	for (vx_dwarf_die *die = cu->types.first; die != nullptr; die = die->aux.tlinkage) {
		if (!vx_process_cache_type(process, die, nullptr))
			return false;
	}
	return true;
}

void vx_dwarf_cu_subprograms_hoist(const struct vx_process_options *options,
    struct vx_process_cu_subprograms *low_high, struct vx_process_cu_subprograms *ranges, struct vx_dwarf_cu *cu)
{
	// A DIE with low/high pc goes to low_high. One with only ranges goes to ranges when the
	// options allow it. Any other DIE is only logged.
	for (vx_dwarf_die *die = cu->subprograms.first; die != nullptr; die = die->aux.slinkage) {
		if (vx_dwarf_die_low_high(die, nullptr, nullptr)) {
			vx_process_subprograms_append(low_high, die);
		} else if (vx_dwarf_die_has_ranges(die)) {
			if (options->use_subprogram_ranges)
				vx_process_subprograms_append(ranges, die);
			else
				vx_log_debug("DIE %#llx has ranges but they are being ignored",
				    static_cast<unsigned long long>(die->offset));
		} else {
			vx_log_debug("DIE %#llx has no ranges", static_cast<unsigned long long>(die->offset));
		}
	}
}
