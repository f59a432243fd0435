// Questions asked of a decoded DIE: attributes, origins, names, ranges.
#include "vx/internal/dwarf.h"
#include "vx/internal/log.h"
#include "vx/type.h"

namespace {

using namespace vxi::dwarf;

// The DIE named by DW_AT_abstract_origin or DW_AT_specification in the
// object the reference points into, loading its unit when nothing has. A
// DIE of the same unit, or of a unit kept for the object's lifetime, is
// remembered; one of a unit someone else loaded lives only as long as that
// unit, so it is looked up again each time instead. A miss that only waits
// on a unit load under way is not remembered either.
vx_dwarf_die *origin_resolve(vx_dwarf_die *die)
{
	if (die->ao == VX_DWARF_DIE_AO_FAILED)
		return nullptr;
	if (die->ao != nullptr)
		return die->ao;
	vx_dwarf *owner = die->dwarf;
	if (owner != nullptr && (die->flags & VX_DWARF_DIE_F_AO_ALTERNATE))
		owner = owner->alternate;
	bool pending = false;
	vx_dwarf_die *hit = die_reach(owner, die->cache.ao_offset, &pending);
	if (hit == nullptr) {
		if (!pending)
			die->ao = VX_DWARF_DIE_AO_FAILED;
	} else if ((hit->cu == die->cu && hit->dwarf == die->dwarf) ||
	    (hit->cu != nullptr && (hit->cu->state & VX_DWARF_CU_KEPT)))
		die->ao = hit;
	return hit;
}

bool own_attr_get(vx_dwarf_die *die, uint64_t name1, uint64_t name2, vx_dwarf_die_attr **value,
    const vx_dwarf_attribute **attribute)
{
	const vx_dwarf_attributes &specs = die->abbrev->attributes;
	for (uint32_t i = 0; i < specs.length; i++) {
		if (specs.entry[i].name == name1 || specs.entry[i].name == name2) {
			if (value != nullptr)
				*value = &die->attr[i];
			if (attribute != nullptr)
				*attribute = &specs.entry[i];
			return true;
		}
	}
	return false;
}

// The type unit a DIE of .debug_types was read in, or null for a DIE of
// a compilation unit: references inside a type unit are read relative to it.
vx_dwarf_sig8 *type_unit_of(vx_dwarf_die *die)
{
	if (die->cu != nullptr || die->dwarf == nullptr)
		return nullptr;
	vx_dwarf_die *top = die;
	for (unsigned depth = 0; top->parent != nullptr && depth <= kMaxDieDepth; depth++)
		top = top->parent;
	vx_dwarf_sig8 *found = nullptr;
	if (top->tag == TAG_type_unit)
		sig8_each(die->dwarf, [&](vx_dwarf_sig8 *unit) {
			if (unit->die == top)
				found = unit;
		});
	return found;
}

vx_type *type_build(vx_dwarf_die *die)
{
	vx_type *type = nullptr;
	if (!vx_dwarf_type_get(&type, die->dwarf, &die->cache.type, type_unit_of(die)))
		return nullptr;
	return type;
}

} // namespace

struct vx_dwarf_die *vx_dwarf_die_abstract_origin(struct vx_dwarf_die *die)
{
	if (!(die->flags & VX_DWARF_DIE_F_ABSTRACT_ORIGIN))
		return nullptr;
	return origin_resolve(die);
}

struct vx_dwarf_die *vx_dwarf_die_origin(struct vx_dwarf_die *die)
{
	if (!(die->flags & (VX_DWARF_DIE_F_ABSTRACT_ORIGIN | VX_DWARF_DIE_F_SPECIFICATION)))
		return nullptr;
	return origin_resolve(die);
}

bool vx_dwarf_die_attr_get(struct vx_dwarf_die *die, uint64_t name, struct vx_dwarf_die_attr **value,
    const struct vx_dwarf_attribute **attribute)
{
	for (unsigned step = 0; die != nullptr && step < kMaxOriginChain; step++) {
		if (own_attr_get(die, name, name, value, attribute))
			return true;
		if (!(die->flags & VX_DWARF_DIE_F_SPECIFICATION))
			return false;
		die = origin_resolve(die);
	}
	return false;
}

bool vx_dwarf_die_either_attr_get(struct vx_dwarf_die *die, uint64_t name1, uint64_t name2,
    struct vx_dwarf_die_attr **value, const struct vx_dwarf_attribute **attribute)
{
	return own_attr_get(die, name1, name2, value, attribute);
}

bool vx_dwarf_die_low_high(struct vx_dwarf_die *die, uint64_t *low, uint64_t *high)
{
	if (!(die->flags & VX_DWARF_DIE_F_LOW_PC) || (die->flags & VX_DWARF_DIE_F_NO_RANGE))
		return false;
	if (!(die->flags & VX_DWARF_DIE_F_PC_CACHED)) {
		vx_dwarf_die_attr *v;
		const vx_dwarf_attribute *a;
		die->cache.low_pc = vx_dwarf_die_attr_get(die, AT_low_pc, &v, &a) ? v->value : 0;
		die->cache.high_pc = 0;
		if (vx_dwarf_die_attr_get(die, AT_high_pc, &v, &a)) {
			die->cache.high_pc = v->value;
			// A constant is a length from low_pc; an address is the end.
			if (a->form_class & (VX_DWARF_FORM_CLASS_CONSTANT | VX_DWARF_FORM_CLASS_LEB128))
				die->cache.high_pc += die->cache.low_pc;
		}
		vx_log_debug("DIE %#llx: Cached range %#llx - %#llx", static_cast<unsigned long long>(die->offset),
		    static_cast<unsigned long long>(die->cache.low_pc),
		    static_cast<unsigned long long>(die->cache.high_pc));
		if (die->cache.high_pc != 0)
			die->flags |= VX_DWARF_DIE_F_PC_CACHED;
	}
	if (low != nullptr)
		*low = die->cache.low_pc;
	if (high != nullptr)
		*high = die->cache.high_pc;
	return true;
}

struct vx_type *vx_dwarf_die_type_get(struct vx_dwarf_die *die)
{
	for (unsigned step = 0; die != nullptr && step < kMaxOriginChain; step++) {
		vx_log_debug("DIE %#llx: Type: %d", static_cast<unsigned long long>(die->offset),
		    (die->flags & VX_DWARF_DIE_F_TYPE) ? 1 : 0);
		if (die->flags & VX_DWARF_DIE_F_TYPE)
			return type_build(die);
		if (!(die->flags & (VX_DWARF_DIE_F_SPECIFICATION | VX_DWARF_DIE_F_ABSTRACT_ORIGIN)))
			return nullptr;
		die = origin_resolve(die);
	}
	return nullptr;
}

// The name along the DW_AT_specification and DW_AT_abstract_origin chain:
// an out-of-line method's origin often holds only a DW_AT_specification
// pointing at the declaration, which holds the name.
const char *vx_dwarf_die_name(struct vx_dwarf_die *die)
{
	for (unsigned step = 0; die != nullptr && step < kMaxOriginChain; step++) {
		if (die->cache.name != nullptr)
			return die->cache.name;
		if (!(die->flags & (VX_DWARF_DIE_F_SPECIFICATION | VX_DWARF_DIE_F_ABSTRACT_ORIGIN)))
			return nullptr;
		die = origin_resolve(die);
	}
	return nullptr;
}

bool vx_dwarf_attribute_flag_value(const struct vx_dwarf_attr_pair *pair, bool *out)
{
	if (pair->attribute->form == FORM_flag) {
		*out = pair->die->value != 0;
		return true;
	}
	if (pair->attribute->form == FORM_flag_present) {
		*out = true;
		return true;
	}
	return false;
}

bool vx_dwarf_tag_is_type(uint64_t tag)
{
	switch (tag) {
	case 0x01: case 0x02: case 0x04: case 0x0f: case 0x10: case 0x12: case 0x13:
	case 0x15: case 0x16: case 0x17: case 0x1f: case 0x24: case 0x26: case 0x2d:
	case 0x35: case 0x37: case 0x38: case 0x3b: case 0x40: case 0x42:
		return true;
	default:
		return false;
	}
}

static void vx_dwarf_die_attr_print(uint32_t level, const vx_dwarf_attribute &spec, const vx_dwarf_die_attr &v)
{
	VX_LOG_AT(level, __func__, "name(%#llx) = value(%#llx, %#llx)", static_cast<unsigned long long>(spec.name),
	    static_cast<unsigned long long>(v.value), static_cast<unsigned long long>(v.length));
}

void vx_dwarf_die_print(uint32_t level, const struct vx_dwarf_die *die)
{
	if (!(vx_global_config.log_mask & level))
		return;
	VX_LOG_AT(level, __func__, "Tag: %#llx", static_cast<unsigned long long>(die->tag));
	// The heading of the attribute list goes under the attribute printer's
	// name, as its lines do.
	VX_LOG_AT(level, "vx_dwarf_die_attr_print", "Attributes:");
	const vx_dwarf_attributes &specs = die->abbrev->attributes;
	for (uint32_t i = 0; i < specs.length; i++)
		vx_dwarf_die_attr_print(level, specs.entry[i], die->attr[i]);
}
