// Member variables of a tuple value: one per data member, and those of every
// base class placed at the base-class subobject's address.
#include <cstdlib>
#include <cstring>

#include "vx/dwarf_expr.h"
#include "vx/frame.h"
#include "vx/internal/log.h"
#include "vx/variable.h"
#include "vx/vx_unwind.h"

namespace {

unsigned long long ull(uint64_t v)
{
	return static_cast<unsigned long long>(v);
}

const char *text(const char *s)
{
	return s != nullptr ? s : "";
}

vx_variable_accessibility accessibility(const vx_dwarf_die *die)
{
	// These are the DW_ACCESS codes for public, protected and private; a null DIE or any other
	// code gives none.
	switch (die != nullptr ? die->cache.accessibility : 0) {
	case 1: return VX_VARIABLE_ACCESS_PUBLIC;
	case 2: return VX_VARIABLE_ACCESS_PROTECTED;
	case 3: return VX_VARIABLE_ACCESS_PRIVATE;
	default: return VX_VARIABLE_ACCESS_NONE;
	}
}

// Room for one more member: the capacity grows to 2 x capacity + 2.
bool member_room(vx_variable_tuple &tpl)
{
	// Capacity grows 0, 2, 6, 14 and so on. Both limits are checked before realloc, and a failed
	// realloc leaves the old array and capacity in place.
	if (tpl.length < tpl.capacity)
		return true;
	uint64_t next = 2 * uint64_t{tpl.capacity} + 2;
	if (next > UINT32_MAX || next > SIZE_MAX / sizeof(vx_variable))
		return false;
	void *p = realloc(tpl.variable, next * sizeof(vx_variable));
	if (p == nullptr)
		return false;
	tpl.variable = static_cast<vx_variable *>(p);
	tpl.capacity = static_cast<uint32_t>(next);
	return true;
}

// The address of the base-class subobject: a constant offset, or an
// expression of the derived subobject's address.
bool parent_base(vx_variable *v, uint64_t child_base, const vx_type_parent *p, uint64_t &out, vx_error *error)
{
	const char *parent = text(p->type != nullptr ? p->type->name : nullptr);
	const char *type = text(v->type != nullptr ? v->type->name : nullptr);
	const vx_dwarf_attribute *spec = p->offset.attribute;
	const vx_dwarf_die_attr *a = p->offset.die;
	// A parent with no offset attribute cannot be placed and fails with an error.
	if (spec == nullptr || a == nullptr) {
		vx_error_set(error, "invalid DWARF expression", 0);
		return false;
	}
	// A constant offset is added to the derived address: with child_base 0x1000 and offset 0x10
	// the base subobject is at 0x1010.
	if (spec->form_class & (VX_DWARF_FORM_CLASS_CONSTANT | VX_DWARF_FORM_CLASS_LEB128)) {
		out = child_base + a->value;
		vx_log_debug_in("vx_dwarf_type_parent", "[%s <- %s] constant offset of %#llx", parent, type, ull(a->value));
		return true;
	}
	// Inside a frame, the cursor is given that frame's base and CFA so the expression can read the
	// frame.
	vx_unwind_cursor *un = vx_variable_cursor(v);
	if (v->context.type == VX_VARIABLE_CONTEXT_FRAME && v->context.frame != nullptr)
		vx_unwind_cursor_frame(un, v->context.frame->frame_base, v->context.frame->cfa);
	struct vx_dwarf_expr er;
	// The derived subobject's address is the one value pushed before the expression runs.
	const vx_dwarf_expr_value entry{VX_DWARF_EXPR_ADDRESS, child_base};
	const auto *start = reinterpret_cast<const uint8_t *>(a->value);
	const vx_dwarf_cursor code{start, start, start + a->length, start + a->length};
	bool blockish = spec->form_class & (VX_DWARF_FORM_CLASS_BLOCK | VX_DWARF_FORM_CLASS_EXPRLOC);
	// Only block and exprloc forms are evaluated; any other form, or a variable without DWARF,
	// fails.
	if (!blockish || v->dwarf == nullptr ||
	    !vx_dwarf_expr_dwarf(&er, v->dwarf, &code, un, &entry, 1, nullptr, error)) {
		vx_log_error_in("vx_dwarf_type_parent", "[%s <- %s] Failed to evaluate inheritance offset", parent, type);
		return false;
	}
	if (!vx_dwarf_expr_ull(&er, &out, VX_DWARF_EXPR_ADDRESS, error))
		return false;
	vx_log_debug_in("vx_dwarf_type_parent", "[%s <- %s] Inheritance offset evaluated to %#llx", parent, type,
	    ull(out - child_base));
	return true;
}

} // namespace

bool vx_dwarf_type_member(struct vx_variable *variable, uint32_t inheritance_offset, struct vx_type_tuple *t)
{
	vx_log_debug("Synthesize [%s.%s] from %#llx.", text(variable->name), text(t->label), ull(variable->address));
	vx_variable_tuple &tpl = variable->value.v.tpl;
	if (!member_room(tpl)) {
		vx_log_warning("Failed to allocate member.");
		return false;
	}
	// The slot is zeroed and then filled; the member inherits the context, DWARF and base of its
	// parent variable. The length grows only after the slot is complete.
	vx_variable &m = tpl.variable[tpl.length];
	memset(&m, 0, sizeof(m));
	m.parent = variable;
	m.type = t->type;
	m.name = t->label;
	m.die = t->die;
	m.context = variable->context;
	m.dwarf = variable->dwarf;
	m.c_base = variable->c_base;
	m.inheritance_offset = inheritance_offset;
	m.accessibility = accessibility(t->die);
	tpl.length++;
	return true;
}

bool vx_dwarf_type_parent(struct vx_variable *variable, uint64_t child_base, struct vx_type_parent *p,
    struct vx_error *error)
{
	// Base classes nest as deep as the DWARF says; a cycle or a wide
	// lattice of them (only crafted DWARF makes one) is cut off.
	static thread_local unsigned depth = 0, calls = 0;
	// The call count restarts at each outermost call, so the 100000 limit is per top-level request
	// and per thread.
	if (depth == 0)
		calls = 0;
	if (depth >= 64 || ++calls > 100000 || p->type == nullptr) {
		vx_error_set(error, "invalid DWARF expression", 0);
		return false;
	}
	uint64_t base = 0;
	if (!parent_base(variable, child_base, p, base, error))
		return false;
	vx_type *type = p->type;
	vx_log_debug("[%s <- %s] %s has parent base of %#llx (child base is %#llx)", text(type->name),
	    text(variable->type != nullptr ? variable->type->name : nullptr), text(variable->name), ull(base),
	    ull(variable->address));
	// A parent that is not a tuple is still placed, but adds no members.
	if (type->h.kind != VX_TYPE_KIND_TUPLE)
		return true;
	for (uint32_t i = 0; i < type->k.tpl.fields.length; i++)
		if (!vx_dwarf_type_member(variable, static_cast<uint32_t>(base - variable->address), &type->k.tpl.fields.map[i]))
			return false;
	// Grandparents are placed relative to this parent's base; depth counts only the recursive
	// calls.
	depth++;
	bool ok = true;
	for (uint32_t i = 0; ok && i < type->k.tpl.parents.length; i++)
		ok = vx_dwarf_type_parent(variable, base, &type->k.tpl.parents.map[i], error);
	depth--;
	return ok;
}
