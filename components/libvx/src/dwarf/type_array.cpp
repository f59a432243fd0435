// Array types and their dimension records.
#include <algorithm>
#include <span>
#include <vector>

#include "vx/internal/type.h"

namespace vxi::dwarf {

namespace {

constexpr uint64_t kOrderColumnMajor = 1;

unsigned long long ull(uint64_t v)
{
	return static_cast<unsigned long long>(v);
}

vx_type_arr *dim_alloc(vx_dwarf_die *die)
{
	TypeStore *store = type_store(die->dwarf);
	if (store == nullptr)
		return nullptr;
	try {
		return &store->dims.emplace_back();
	} catch (const std::bad_alloc &) {
		return nullptr;
	}
}

bool constant(const vx_dwarf_attribute *a)
{
	return (a->form_class & (VX_DWARF_FORM_CLASS_CONSTANT | VX_DWARF_FORM_CLASS_LEB128)) != 0;
}

bool expression(const vx_dwarf_attribute *a)
{
	return (a->form_class & (VX_DWARF_FORM_CLASS_BLOCK | VX_DWARF_FORM_CLASS_EXPRLOC)) != 0;
}

// A bound that names the variable holding it (gfortran's explicit-shape
// dummy and automatic arrays): read per variable, as an expression is.
bool variable_reference(vx_dwarf_die *die, const vx_dwarf_attribute *a, const vx_dwarf_die_attr *v)
{
	constexpr uint64_t TAG_formal_parameter = 0x05;
	if (!(a->form_class & VX_DWARF_FORM_CLASS_UNIT_REFERENCE))
		return false;
	vx_dwarf_die *target = vx_dwarf_die_get(die->dwarf, v->value);
	return target != nullptr && (target->tag == TAG_variable || target->tag == TAG_formal_parameter) &&
	    (target->flags & VX_DWARF_DIE_F_LOCATION);
}

// DWARF's lowest index of an array when the subrange gives none: 1 in the
// languages that count from one (Fortran, Ada, Pascal, Modula, Cobol,
// PL/I, Julia), else 0.
int64_t default_lower_bound(vx_dwarf_die *die)
{
	vx_dwarf_die *unit = die;
	while (unit->parent != nullptr)
		unit = unit->parent;
	vx_dwarf_die_attr *v;
	const vx_dwarf_attribute *a;
	if (!vx_dwarf_die_attr_get(unit, AT_language, &v, &a) || !constant(a))
		return 0;
	switch (v->value) {
	case 0x03: case 0x05: case 0x06: case 0x07: case 0x08: case 0x09: case 0x0a: case 0x0d: case 0x0e:
	case 0x0f: case 0x17: case 0x1f: case 0x22: case 0x23:
		return 1;
	default:
		return 0;
	}
}

// The index count from upper − lower + 1; none when the upper bound is
// below the lower.
uint32_t extent(int64_t lower, int64_t upper)
{
	if (upper < lower)
		return 0;
	return static_cast<uint32_t>(static_cast<uint64_t>(upper) - static_cast<uint64_t>(lower) + 1);
}

// Reads one subrange's bounds into arr; false for a bound of a form that
// cannot be used. A lower bound that is an expression defers the count to
// the variable, with whatever upper bound it has.
bool dim_bound(vx_dwarf_die *die, vx_type_arr *arr)
{
	vx_dwarf_die_attr *v;
	const vx_dwarf_attribute *a;
	bool upper = true;
	if (!vx_dwarf_die_attr_get(die, AT_upper_bound, &v, &a)) {
		upper = false;
		if (!vx_dwarf_die_attr_get(die, AT_count, &v, &a)) {
			vx_log_debug_in("vx_dwarf_type_arr_dim", "No upper bound, assuming zero size.");
			return true;
		}
	}
	vx_log_debug_in("vx_dwarf_type_arr_dim", "Upper bound: form(%#llx) value(%#llx)", ull(a->form),
	    ull(v->value));
	arr->lower = 0;
	vx_dwarf_die_attr *sv;
	const vx_dwarf_attribute *sa;
	if (vx_dwarf_die_attr_get(die, AT_byte_stride, &sv, &sa))
		arr->stride = {sv, sa};
	vx_dwarf_die_attr *lv;
	const vx_dwarf_attribute *la;
	if (!upper) {
		// A count needs no lower bound.
	} else if (!vx_dwarf_die_attr_get(die, AT_lower_bound, &lv, &la)) {
		arr->lower = default_lower_bound(die);
	} else if (constant(la)) {
		arr->lower = static_cast<int64_t>(lv->value);
	} else if (expression(la) || variable_reference(die, la, lv)) {
		arr->lb = {lv, la};
	} else {
		vx_log_debug_in("vx_dwarf_type_arr_dim", "Unsupported form: %#llx", ull(la->form));
		return false;
	}
	if (constant(a) && arr->lb.die == nullptr) {
		arr->end = upper ? extent(arr->lower, static_cast<int64_t>(v->value)) : static_cast<uint32_t>(v->value);
	} else if (constant(a) || expression(a) || variable_reference(die, a, v)) {
		vx_log_debug_in("vx_dwarf_type_arr_dim", "Deferring array type synthesis.");
		arr->ub = {v, a};
	} else {
		vx_log_debug_in("vx_dwarf_type_arr_dim", "Unsupported form: %#llx", ull(a->form));
		return false;
	}
	vx_log_debug_in("vx_dwarf_type_arr_dim", "Array dimensions: (%u, %u)", arr->start, arr->end);
	return true;
}

bool deferred(const vx_type_arr *arr)
{
	return arr->ub.die != nullptr;
}

bool multi_vla(vx_type_arr *arr)
{
	vx_log_warning_in("vx_dwarf_type_arr_dim",
	    "Multi-dimensional variable length arrays are currently unsupported.");
	arr->ub.die = nullptr;
	return false;
}

bool overflow()
{
	vx_log_warning_in("vx_dwarf_type_arr_dim", "Array size overflows 64 bits.");
	return false;
}

// A subrange and the ones that follow it, in the order the type lists them.
std::vector<vx_dwarf_die *> subrange_chain(vx_dwarf_die *first)
{
	std::vector<vx_dwarf_die *> subranges;
	for (vx_dwarf_die *d = first; d != nullptr; d = d->linkage)
		subranges.push_back(d);
	return subranges;
}

} // namespace

bool vx_dwarf_type_arr(vx_type *type, const TypeScope &scope)
{
	type->h.kind = VX_TYPE_KIND_ARRAY;
	vx_dwarf_die *first = type->die->children.first;
	if (first == nullptr || first->tag != TAG_subrange_type) {
		type_get_log(VX_LOG_WARNING, "Array bounds could not be determined.");
		type_fail(type);
		return true;
	}
	vx_type *element = vx_type_bottom();
	vx_dwarf_die_attr *v;
	const vx_dwarf_attribute *a;
	if (vx_dwarf_die_attr_get(type->die, AT_type, &v, &a)) {
		vx_dwarf_attr_pair pair{v, a};
		if (!vx_dwarf_type_get(&element, scope.dwarf, &pair, scope.root)) {
			type_get_log(VX_LOG_WARNING, "Failed to determine base type.");
			type_fail(type);
			return true;
		}
	}
	// A column-major array (Fortran) lists its fastest-varying dimension
	// first: its dimensions are built outermost first, as C lists them.
	std::vector<vx_dwarf_die *> subranges = subrange_chain(first);
	if (vx_dwarf_die_attr_get(type->die, AT_ordering, &v, &a) && constant(a) && v->value == kOrderColumnMajor)
		std::reverse(subranges.begin(), subranges.end());
	if (!type_arr_dims(subranges, element, &type->k.arr))
		type_fail(type);
	return true;
}

} // namespace vxi::dwarf

// Every dimension is built from its subrange in order (the subrange's
// following siblings are the inner dimensions); then the byte sizes are
// set from the innermost outwards. An element's size is its whole size,
// so an element that is itself an array (through a typedef) steps by its
// full extent; its own dimensions are shared as the innermost ones but
// never multiplied into this array's steps.
bool vx_dwarf_type_arr_dim(struct vx_dwarf_die *die, struct vx_type *element, struct vx_type_arr *arr)
{
	return vxi::dwarf::type_arr_dims(vxi::dwarf::subrange_chain(die), element, arr);
}

bool vxi::dwarf::type_arr_dims(std::span<vx_dwarf_die *const> subranges, vx_type *element, vx_type_arr *arr)
{
	using namespace vxi::dwarf;
	std::vector<vx_type_arr *> dims;
	vx_type_arr *record = arr;
	vx_dwarf_die *die = subranges.front();
	for (size_t i = 0; i < subranges.size(); i++) {
		vx_dwarf_die *d = subranges[i];
		*record = {};
		record->type = element;
		record->depth = dims.empty() ? 0 : 1;
		if (!dims.empty())
			dims.back()->dim = record;
		dims.push_back(record);
		if (!dim_bound(d, record))
			return false;
		if (i + 1 == subranges.size())
			break;
		if (deferred(record))
			return multi_vla(record);
		vx_log_debug_in("vx_dwarf_type_arr_dim", "Adding array dimension.");
		record = dim_alloc(d);
		if (record == nullptr) {
			vx_log_warning("Failed to allocate array dimension.");
			return false;
		}
	}
	vx_type_arr *inner = dims.back();
	vx_type *base = vx_type_base(element);
	uint64_t step = vxi::dwarf::type_byte_size(element);
	if (base->h.kind == VX_TYPE_KIND_ARRAY) {
		if (deferred(inner))
			return multi_vla(inner);
		vx_log_debug_in("vx_dwarf_type_arr_dim", "Adding array dimension.");
		vx_type_arr *copy = dim_alloc(die);
		if (copy == nullptr) {
			vx_log_warning("Failed to allocate array dimension.");
			return false;
		}
		*copy = base->k.arr;
		copy->depth = 1;
		inner->dim = copy;
		inner->block = step;
	} else {
		vx_log_debug_in("vx_dwarf_type_arr_dim", "Adding base type.");
		if (__builtin_mul_overflow(uint64_t{inner->end - inner->start}, step, &inner->block))
			return overflow();
	}
	// Outer steps: the element size times the extents of this array's own
	// deeper dimensions.
	for (size_t i = dims.size() - 1; i-- > 0;) {
		vx_type_arr *below = dims[i + 1];
		uint64_t extent = below->end - below->start;
		if (__builtin_mul_overflow(step, extent, &step))
			return overflow();
		dims[i]->block = step;
		vx_log_debug_in("vx_dwarf_type_arr_dim", "Array dimension: %llu bytes.",
		    static_cast<unsigned long long>(step));
	}
	return true;
}
