// The subprogram DIE of a PC: through .debug_aranges, the process's
// subprogram cache, or a scan of the unit headers.
#include "vx/dwarf_frame.h"
#include "vx/internal/dwarf.h"
#include "vx/internal/log.h"
#include "vx/process.h"

using namespace vxi::dwarf;

namespace {

enum : uint64_t {
	AT_language = 0x13,
	TAG_label = 0x0a,
	LANG_Mips_Assembler = 0x8001,
};

// The aranges warning is given once per run.
bool aranges_warned = false;

// Whether the unit DIE (read alone, for the unit at cu) covers pc: through
// its low/high pair or its range list, walked in the unit's format.
bool unit_die_covers(vx_dwarf *dwarf, vx_dwarf_cu *cu, vx_dwarf_die *die, uint64_t pc)
{
	if (vx_dwarf_block_pc(die, pc, dwarf, 0))
		return true;
	vx_dwarf_attr_pair pair{};
	uint64_t offset;
	if (!vx_dwarf_die_attr_get(die, AT_ranges, &pair.die, &pair.attribute) || !ranges_attr_offset(pair, offset))
		return false;
	// The unit's own DW_AT_low_pc (relocated) is the base of its list; the
	// bounds are then load addresses like pc.
	uint64_t c_base = 0, needle = pc;
	vx_dwarf_die_attr *low;
	const vx_dwarf_attribute *low_spec;
	if (vx_dwarf_die_attr_get(die, AT_low_pc, &low, &low_spec) && low->value != 0)
		c_base = low->value;
	else
		needle = pc - dwarf->relocate;
	uint64_t lo, hi;
	return vx_dwarf_ranges(dwarf, cu, c_base, offset, &needle, &lo, &hi);
}

// Reads the unit DIE of a created unit alone and tests it.
bool unit_covers(vx_dwarf *dwarf, vx_dwarf_cu *cu, uint64_t pc)
{
	if (cu->low_pc != 0)
		return cu->low_pc <= pc && pc < cu->high_pc;
	vx_dwarf_section &s = dwarf->debug_info;
	if (cu->die_offset >= static_cast<uint64_t>(s.end - s.start) || cu->end > static_cast<uint64_t>(s.end - s.start))
		return false;
	s.cursor = s.start + cu->die_offset;
	s.u_end = s.start + cu->end;
	vx_dwarf_die *die = vx_dwarf_die_read(&s, nullptr, dwarf, cu->start, cu->abbrev_offset, cu->class_,
	    cu->addr_size, cu->version, 0);
	if (die == nullptr)
		return false;
	bool hit = unit_die_covers(dwarf, cu, die, pc);
	vx_dwarf_die_destroy(nullptr, die);
	return hit;
}

bool is_unit(const vx_dwarf_die *die)
{
	return die->tag == TAG_compile_unit || die->tag == TAG_partial_unit;
}

bool assembler_unit(vx_dwarf_die *unit)
{
	vx_dwarf_die_attr *v;
	const vx_dwarf_attribute *a;
	return vx_dwarf_die_attr_get(unit, AT_language, &v, &a) &&
	    (a->form_class & (VX_DWARF_FORM_CLASS_CONSTANT | VX_DWARF_FORM_CLASS_LEB128)) && v->value == LANG_Mips_Assembler;
}

// The label with the greatest low_pc not above pc; a later one wins a tie.
vx_dwarf_die *assembler_label(vx_dwarf_die *unit, uint64_t pc)
{
	vx_dwarf_die *best = nullptr;
	uint64_t best_low = 0;
	for (vx_dwarf_die *d = unit->children.first; d != nullptr; d = d->linkage) {
		if (d->tag != TAG_label)
			continue;
		vx_dwarf_die_attr *v;
		const vx_dwarf_attribute *a;
		if (!vx_dwarf_die_attr_get(d, AT_low_pc, &v, &a)) {
			vx_log_debug_in("vx_dwarf_cu_resolve_pc_assembly", "Label DIE %#llx has no low_pc attribute.",
			    static_cast<unsigned long long>(d->offset));
			continue;
		}
		if (v->value <= pc && (best == nullptr || v->value >= best_low)) {
			best = d;
			best_low = v->value;
		}
	}
	return best;
}

bool subprogram_matches(vx_dwarf_cu *cu, vx_dwarf_die *die, uint64_t pc)
{
	uint64_t low = 0, high = 0;
	if (vx_dwarf_die_low_high(die, &low, &high) && high != 0) {
		bool in = low <= pc && pc < high;
		vx_log_debug_in("vx_dwarf_cu_resolve_pc", "[PC %#llx] DIE %#llx has PCs %#llx-%#llx: %s",
		    static_cast<unsigned long long>(pc), static_cast<unsigned long long>(die->offset),
		    static_cast<unsigned long long>(low), static_cast<unsigned long long>(high), in ? "match" : "no match");
		return in;
	}
	vx_dwarf_attr_pair pair{};
	uint64_t offset;
	if (!(die->flags & VX_DWARF_DIE_F_RANGES) || !vx_dwarf_die_attr_get(die, AT_ranges, &pair.die, &pair.attribute) ||
	    !ranges_attr_offset(pair, offset))
		return false;
	return vx_dwarf_in_range(cu->dwarf, cu, 0, offset, pc - cu->dwarf->relocate);
}

} // namespace

struct vx_dwarf_die *vx_dwarf_cu_resolve_pc(struct vx_dwarf_cu *cu, uint64_t pc)
{
	if (cu->low_pc != 0 && (pc < cu->low_pc || pc >= cu->high_pc))
		return nullptr;
	for (vx_dwarf_die *top = cu->die.first; top != nullptr; top = top->linkage) {
		if (!is_unit(top)) {
			vx_log_debug("DIE not CU (%#llx).", static_cast<unsigned long long>(top->offset));
			continue;
		}
		// An assembler unit names its code by labels; one without a label
		// at or below the pc may still describe it by subprograms.
		if (assembler_unit(top)) {
			if (vx_dwarf_die *label = assembler_label(top, pc))
				return label;
		}
		// Every subprogram the unit holds, those nested in namespaces and
		// classes included.
		for (vx_dwarf_die *sp = cu->subprograms.first; sp != nullptr; sp = sp->aux.slinkage)
			if (subprogram_matches(cu, sp, pc))
				return sp;
	}
	vx_log_debug("%#llx => NULL", static_cast<unsigned long long>(pc));
	return nullptr;
}

struct vx_dwarf_cu *vx_dwarf_cu_pc(struct vx_dwarf *dwarf, uint64_t pc, struct vx_dwarf_die **die)
{
	const vx_dwarf_section &s = dwarf->debug_info;
	if (s.start == nullptr)
		return nullptr;
	uint64_t size = static_cast<uint64_t>(s.end - s.start);
	vx_dwarf_cu *found = nullptr, *last = nullptr;
	for (uint64_t offset = 0; offset < size && found == nullptr;) {
		uint64_t next;
		if (!unit_next(&s, offset, next))
			break;
		// Versions 2 to 5: the unit's header parse checks them.
		vx_dwarf_cu *cu = vx_dwarf_cu_create(dwarf, offset, 0);
		if (cu != nullptr) {
			last = cu;
			if (unit_covers(dwarf, cu, pc))
				found = cu;
		}
		offset = next;
	}
	if (found == nullptr)
		found = last;
	if (found == nullptr || !vx_dwarf_cu_load(found)) {
		if (found != nullptr)
			vx_log_error("Failed to load DIEs for CU @ %#llx", static_cast<unsigned long long>(found->start));
		return nullptr;
	}
	vx_dwarf_die *sp = vx_dwarf_cu_resolve_pc(found, pc);
	if (sp == nullptr)
		return nullptr;
	if (die != nullptr)
		*die = sp;
	return found;
}

bool vx_dwarf_frame_die(struct vx_dwarf *dwarf, uint64_t pc, uint32_t flags, struct vx_dwarf_cu **cu_out,
    struct vx_dwarf_die **die_out, struct vx_process *process)
{
	vx_dwarf_cu *cu = nullptr;
	vx_dwarf_die *die = nullptr;
	if ((flags & VX_DWARF_FRAME_ARANGES) && dwarf->debug_aranges.start != nullptr) {
		vx_dwarf_aranges *tuple = vx_dwarf_aranges_resolve_pc(dwarf, pc);
		if (tuple == nullptr)
			return false;
		vx_log_debug("DIE offset: %#llx", static_cast<unsigned long long>(tuple->die_offset));
		if (tuple->cu == nullptr || process == nullptr) {
			if (tuple->cu == nullptr) {
				vx_log_debug("Loading compilation unit.");
				tuple->cu = vx_dwarf_cu_create(dwarf, tuple->die_offset, VX_DWARF_CU_CREATE_LOAD);
				if (tuple->cu == nullptr)
					return false;
			}
			cu = tuple->cu;
			if (!vx_dwarf_cu_load(cu))
				return false;
			die = vx_dwarf_cu_resolve_pc(cu, pc);
		} else {
			cu = tuple->cu;
			die = vx_process_subprogram_get(process, cu, pc);
			vx_log_debug("[cu %#llx] Cached DIE for PC %#llx %s", static_cast<unsigned long long>(cu->start),
			    static_cast<unsigned long long>(pc), die != nullptr ? "found" : "not found");
		}
	} else {
		if (!aranges_warned) {
			aranges_warned = true;
			vx_log_warning("debug_aranges disabled or not found.");
		}
		die = process != nullptr ? vx_process_subprogram_get(process, nullptr, pc) : nullptr;
		// The process cache covers every file; a DIE of another file is no
		// answer here.
		if (die != nullptr && die->dwarf != dwarf)
			die = nullptr;
		if (die != nullptr) {
			vx_log_debug("[%#llx] Found cached entry", static_cast<unsigned long long>(pc));
			cu = die->cu;
		} else {
			vx_log_debug("[%#llx] No cached entry; scanning", static_cast<unsigned long long>(pc));
			cu = vx_dwarf_cu_pc(dwarf, pc, &die);
			if (cu == nullptr) {
				vx_log_debug("No DIE found for %#llx.", static_cast<unsigned long long>(pc));
				return false;
			}
		}
	}
	if (process != nullptr && cu != nullptr)
		vx_process_cu_cache(process, cu);
	if (cu_out != nullptr)
		*cu_out = cu;
	if (die_out != nullptr)
		*die_out = die;
	vx_log_debug("CU has completed loading.");
	return true;
}
