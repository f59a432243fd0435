// Walking the elements of an array value: one element variable at a time,
// nesting into inner dimensions; an outermost bound may be an expression
// evaluated in the array's frame.
#include <cstring>

#include "vx/dwarf_expr.h"
#include "vx/frame.h"
#include "vx/internal/log.h"
#include "vx/internal/variable.h"
#include "vx/variable.h"
#include "vx/vx_unwind.h"

namespace {

unsigned long long ull(uint64_t v)
{
	return static_cast<unsigned long long>(v);
}

constexpr uint64_t AT_upper_bound = 0x2f;

// One bound of a dimension in the array's frame: a constant as it stands,
// an expression evaluated (known false when it leaves an empty stack);
// false when it cannot be had.
bool bound_value(const vx_dwarf_attr_pair &bound, vx_variable *array, uint64_t *v, bool *known)
{
	*known = true;
	const vx_dwarf_attribute *a = bound.attribute;
	if (a->form_class & (VX_DWARF_FORM_CLASS_CONSTANT | VX_DWARF_FORM_CLASS_LEB128)) {
		*v = bound.die->value;
		return true;
	}
	if (!(a->form_class & (VX_DWARF_FORM_CLASS_BLOCK | VX_DWARF_FORM_CLASS_EXPRLOC))) {
		vx_log_debug_in("vx_variable_array_iterator_init", "Unsupported form: %#llx", ull(a->form));
		return false;
	}
	vx_log_debug_in("vx_variable_array_iterator_init", "Variable expression detected.");
	vx_unwind_cursor *un = vx_variable_cursor(array);
	if (array->context.type == VX_VARIABLE_CONTEXT_FRAME && array->context.frame != nullptr)
		vx_unwind_cursor_frame(un, array->context.frame->frame_base, array->context.frame->cfa);
	const auto *start = reinterpret_cast<const uint8_t *>(bound.die->value);
	const vx_dwarf_cursor code{start, start, start + bound.die->length, start + bound.die->length};
	struct vx_dwarf_expr er;
	vx_error error{};
	if (array->dwarf == nullptr || !vx_dwarf_expr_dwarf(&er, array->dwarf, &code, un, nullptr, 0, nullptr, &error)) {
		vx_log_warning_in("vx_variable_array_iterator_init", "Failed to evaluate expression.");
		return false;
	}
	uint64_t kind = 0;
	*v = 0;
	*known = vx_dwarf_expr_ull_type(&er, v, &kind);
	return true;
}

// The outermost dimension's count from its bounds, evaluated per variable;
// false when one cannot be evaluated.
bool deferred_end(vx_variable_array_iterator *it, vx_variable *array)
{
	const vx_type_arr *arr = it->arr;
	uint64_t v = 0;
	bool known = false, low_known = false;
	if (!bound_value(arr->ub, array, &v, &known))
		return false;
	if (!known) {
		// An empty stack leaves the type's count.
	} else if (arr->ub.attribute->name != AT_upper_bound) {
		// A count of 0 keeps the type's.
		if (v != 0 && v <= UINT32_MAX)
			it->end = static_cast<uint32_t>(v);
	} else {
		uint64_t low = static_cast<uint64_t>(arr->lower);
		low_known = true;
		if (arr->lb.die != nullptr && !bound_value(arr->lb, array, &low, &low_known))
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

} // namespace

bool vx_variable_array_length(struct vx_variable *array, size_t *length)
{
	if (array->value.type != VX_VARIABLE_TYPE_ARRAY)
		return false;
	*length = outermost(array)->end;
	return true;
}

bool vx_variable_array_iterator_init(struct vx_variable_array_iterator *it, struct vx_variable *array)
{
	if (array->value.type != VX_VARIABLE_TYPE_ARRAY)
		return false;
	it->offset = 0;
	it->base = 0;
	it->array = array;
	it->arr = outermost(array);
	it->end = it->arr->end;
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
