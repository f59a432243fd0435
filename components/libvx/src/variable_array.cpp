// Walking the elements of an array value: one element variable at a time,
// nesting into inner dimensions; an outermost bound may be an expression
// evaluated in the array's frame.
#include <cstring>

#include "vx/dwarf_expr.h"
#include "vx/frame.h"
#include "vx/internal/log.h"
#include "vx/internal/type.h"
#include "vx/internal/variable.h"
#include "vx/variable.h"
#include "vx/vx_unwind.h"

namespace {

unsigned long long ull(uint64_t v)
{
	return static_cast<unsigned long long>(v);
}

// The integer held by the variable a bound names, read in the array's
// context.
bool referenced_value(const vx_dwarf_attr_pair &attr, vx_variable *array, uint64_t *v)
{
	vx_dwarf_die *die = vx_dwarf_die_get(array->dwarf, attr.die->value);
	if (die == nullptr) {
		vx_log_debug_in("vx_variable_array_iterator_init", "No variable at %#llx.", ull(attr.die->value));
		return false;
	}
	vx_variable bound{};
	bound.type = vx_dwarf_die_type_get(die);
	bound.die = die;
	bound.dwarf = array->dwarf;
	bound.context = array->context;
	bound.c_base = array->c_base;
	bound.location.flags = die->flags;
	bound.location.value = die->cache.location;
	bool ok = bound.type != nullptr && vx_variable_value(&bound) &&
	    (bound.value.type == VX_VARIABLE_TYPE_LL || bound.value.type == VX_VARIABLE_TYPE_ULL);
	if (ok)
		*v = bound.value.type == VX_VARIABLE_TYPE_LL ? static_cast<uint64_t>(bound.value.v.ll) : bound.value.v.ull;
	else
		vx_log_debug_in("vx_variable_array_iterator_init", "Bound variable not read.");
	vx_variable_deinit(&bound);
	return ok;
}

// One attribute of the array's type (a bound, a stride, the data location)
// for this variable: a constant as it stands, an expression evaluated in
// the array's frame with the array variable's address as the object (a
// Fortran array's descriptor), a variable's value read; known is false
// when the expression leaves an empty stack. False when it cannot be had.
bool attr_value(const vx_dwarf_attr_pair &attr, vx_variable *array, uint64_t *v, bool *known)
{
	*known = true;
	const vx_dwarf_attribute *a = attr.attribute;
	if (a->form_class & (VX_DWARF_FORM_CLASS_CONSTANT | VX_DWARF_FORM_CLASS_LEB128)) {
		*v = attr.die->value;
		return true;
	}
	if (a->form_class & VX_DWARF_FORM_CLASS_UNIT_REFERENCE)
		return referenced_value(attr, array, v);
	if (!(a->form_class & (VX_DWARF_FORM_CLASS_BLOCK | VX_DWARF_FORM_CLASS_EXPRLOC))) {
		vx_log_debug_in("vx_variable_array_iterator_init", "Unsupported form: %#llx", ull(a->form));
		return false;
	}
	vx_log_debug_in("vx_variable_array_iterator_init", "Variable expression detected.");
	vx_unwind_cursor *un = vx_variable_cursor(array);
	if (array->context.type == VX_VARIABLE_CONTEXT_FRAME && array->context.frame != nullptr)
		vx_unwind_cursor_frame(un, array->context.frame->frame_base, array->context.frame->cfa);
	const auto *start = reinterpret_cast<const uint8_t *>(attr.die->value);
	const vx_dwarf_cursor code{start, start, start + attr.die->length, start + attr.die->length};
	struct vx_dwarf_expr er;
	vx_error error{};
	vx_dwarf *dwarf = array->dwarf;
	if (dwarf == nullptr) {
		vx_log_warning_in("vx_variable_array_iterator_init", "Failed to evaluate expression.");
		return false;
	}
	const vx_dwarf_expr_context context{dwarf->class_, dwarf->relocate, dwarf->tls_base, &dwarf->link_map,
	    array->address != 0, array->address};
	if (!vx_dwarf_expr(&er, &context, &code, un, nullptr, 0, nullptr, &error)) {
		vx_log_warning_in("vx_variable_array_iterator_init", "Failed to evaluate expression.");
		return false;
	}
	uint64_t kind = 0;
	*v = 0;
	*known = vx_dwarf_expr_ull_type(&er, v, &kind);
	return true;
}

// Where the elements are when the type says (DW_AT_data_location: a
// Fortran array's descriptor points at them): the iterator's base becomes
// their offset from the variable's address. False when the array has no
// data (not allocated, or not associated).
bool data_location(vx_variable_array_iterator *it, vx_variable *array)
{
	vx_dwarf_die *die = vx_type_base(array->type)->die;
	vx_dwarf_die_attr *v;
	const vx_dwarf_attribute *a;
	if (die == nullptr || !vx_dwarf_die_attr_get(die, vxi::dwarf::AT_data_location, &v, &a))
		return true;
	uint64_t data = 0;
	bool known = false;
	if (!attr_value({v, a}, array, &data, &known) || !known || data == 0) {
		vx_log_debug_in("vx_variable_array_iterator_init", "Array data not found.");
		return false;
	}
	it->base = data - array->address;
	return true;
}

// Elements lie one element size apart, or the array is not read: a stride
// of another size (a section of a larger array) would read other elements.
bool contiguous(const vx_type_arr *arr, vx_variable *array)
{
	if (arr->stride.die == nullptr)
		return true;
	uint64_t stride = 0;
	bool known = false;
	if (!attr_value(arr->stride, array, &stride, &known))
		return false;
	if (known && stride * 8 != vx_type_sizeof(arr->type)) {
		vx_log_warning_in("vx_variable_array_iterator_init", "Array elements are %llu bytes apart, not contiguous.",
		    ull(stride));
		return false;
	}
	return true;
}

// The outermost dimension's count from its bounds, evaluated per variable;
// false when one cannot be evaluated.
bool deferred_end(vx_variable_array_iterator *it, vx_variable *array)
{
	const vx_type_arr *arr = it->arr;
	uint64_t v = 0;
	bool known = false;
	if (!attr_value(arr->ub, array, &v, &known))
		return false;
	if (!known) {
		// An empty stack leaves the type's count.
	} else if (arr->ub.attribute->name != vxi::dwarf::AT_upper_bound) {
		// A count of 0 keeps the type's.
		if (v != 0 && v <= UINT32_MAX)
			it->end = static_cast<uint32_t>(v);
	} else {
		uint64_t low = static_cast<uint64_t>(arr->lower);
		bool low_known = true;
		if (arr->lb.die != nullptr && !attr_value(arr->lb, array, &low, &low_known))
			return false;
		// upper − lower + 1 indices; none when the upper is below the lower.
		auto upper = static_cast<int64_t>(v), lower = static_cast<int64_t>(low);
		// An unknown lower bound keeps the type's count, as an unknown
		// upper bound does.
		if (low_known && upper < lower)
			it->end = 0;
		else if (low_known && static_cast<uint64_t>(upper) - static_cast<uint64_t>(lower) < UINT32_MAX)
			it->end = static_cast<uint32_t>(static_cast<uint64_t>(upper) - static_cast<uint64_t>(lower) + 1);
	}
	vx_log_debug_in("vx_variable_array_iterator_init", "Upper-bound: %#llx", ull(v));
	return true;
}

vx_type_arr *outermost(vx_variable *array)
{
	return &vx_type_base(array->type)->k.arr;
}

// Only a resolved array has elements to walk: one whose value failed (in
// pieces, with no address) keeps its value type but has no place to read.
bool resolved_array(const vx_variable *array)
{
	return array->value.type == VX_VARIABLE_TYPE_ARRAY && (array->state & VX_VARIABLE_STATE_RESOLVED);
}

} // namespace

bool vx_variable_array_length(struct vx_variable *array, size_t *length)
{
	if (!resolved_array(array))
		return false;
	*length = outermost(array)->end;
	return true;
}

bool vx_variable_array_iterator_init(struct vx_variable_array_iterator *it, struct vx_variable *array)
{
	if (!resolved_array(array))
		return false;
	it->offset = 0;
	it->base = 0;
	it->array = array;
	it->arr = outermost(array);
	it->end = it->arr->end;
	if (!data_location(it, array) || !contiguous(it->arr, array))
		return false;
	if (it->arr->ub.die == nullptr)
		return true;
	return deferred_end(it, array);
}

enum vx_variable_array_action vx_variable_array_iterate(struct vx_variable_array_iterator *it,
    struct vx_variable *element, size_t *offset)
{
	if (it->offset >= it->end)
		return VX_VARIABLE_ARRAY_END;
	vx_type_arr *arr = it->arr;
	vx_log_debug("[%u] %u %u", arr->depth, it->offset, it->end);
	if (arr->dim != nullptr) {
		*offset = it->offset++;
		return VX_VARIABLE_ARRAY_NEST;
	}
	vx_variable *array = it->array;
	memset(element, 0, sizeof(*element));
	element->parent = array;
	element->type = arr->type;
	element->context = array->context;
	element->dwarf = array->dwarf;
	element->c_base = array->c_base;
	if (vxi::variable::signed_char_type(arr->type))
		element->hint |= VX_VARIABLE_HINT_SIGNED_CHAR;
	element->base = it->base;
	element->offset = uint64_t{it->offset} + 1 - arr->start;
	vx_log_debug("Offset: [%llu] %u %u %u %u %llu", ull(element->offset), it->offset, arr->depth, arr->start,
	    arr->end, ull(it->base));
	*offset = it->offset++;
	return VX_VARIABLE_ARRAY_VALUE;
}

bool vx_variable_array_iterator_nest(struct vx_variable_array_iterator *n, struct vx_variable_array_iterator *parent)
{
	vx_type_arr *inner = parent->arr->dim;
	if (inner == nullptr || parent->offset == 0)
		return false;
	n->arr = inner;
	n->array = parent->array;
	n->end = inner->end;
	n->offset = 0;
	n->base = uint64_t{parent->offset - 1} * parent->arr->block + parent->base;
	return true;
}
