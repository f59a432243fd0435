// Variables made from others without reading values: casts, typed access
// at an address, dereferences and indexed elements.
#include <cstring>

#include "vx/error.h"
#include "vx/internal/log.h"
#include "vx/internal/type.h"
#include "vx/internal/variable.h"
#include "vx/type.h"
#include "vx/variable.h"

namespace {

const char *nz(const char *s)
{
	return s != nullptr ? s : "(null)";
}

// The result starts unresolved, with the source's context, of type t.
void derive(vx_variable *v, const vx_variable *source, vx_type *t)
{
	// The source may be the result's own parent record; copy first.
	vx_variable_context context = source->context;
	vx_dwarf *dwarf = source->dwarf;
	uint64_t c_base = source->c_base;
	memset(static_cast<void *>(v), 0, sizeof *v);
	v->context = context;
	v->dwarf = dwarf;
	v->c_base = c_base;
	v->type = t;
	v->die = t->die;
	if (vxi::variable::signed_char_type(t))
		v->hint |= VX_VARIABLE_HINT_SIGNED_CHAR;
}

// The result, of type t, at address (as the place it was read from too).
void place(vx_variable *v, const vx_variable *source, vx_type *t, uint64_t address, const char *func)
{
	const char *name = source->name;
	derive(v, source, t);
	v->address = v->reference = address;
	vx_log_debug_in(func, "*[%s] = %#llx", nz(name), static_cast<unsigned long long>(address));
}

// Bytes from one element of the array to the next along its outermost
// dimension.
uint64_t element_step(const vx_type *array)
{
	const vx_type_arr &a = array->k.arr;
	if (a.dim != nullptr)
		return a.block;
	uint64_t extent = a.end > a.start ? uint64_t{a.end - a.start} : 0;
	return extent != 0 ? a.block / extent : vxi::dwarf::type_byte_size(a.type);
}

} // namespace

void vx_variable_cast(struct vx_variable *v, const struct vx_variable *variable, struct vx_type *t)
{
	uint64_t address = variable->address, reference = variable->reference;
	const char *name = variable->name;
	derive(v, variable, t);
	v->address = address;
	v->reference = reference;
	vx_log_debug("CAST: [%s] = %#llx", nz(name), static_cast<unsigned long long>(address));
}

bool vx_variable_type_deref_at(struct vx_variable *v, const struct vx_variable *variable, struct vx_type *t,
    uint64_t address)
{
	place(v, variable, t, address, __func__);
	return true;
}

bool vx_variable_deref_at(struct vx_variable *v, const struct vx_variable *variable, uint64_t address,
    struct vx_error *error)
{
	vx_type *base = variable->type != nullptr ? vx_type_base(variable->type) : nullptr;
	vx_type *target;
	if (base != nullptr && base->h.kind == VX_TYPE_KIND_POINTER)
		target = base->k.target;
	else if (base != nullptr && base->h.kind == VX_TYPE_KIND_ARRAY)
		target = base->k.arr.type;
	else {
		vx_error_set(error, "dereferencing non-reference", 0);
		return false;
	}
	// A pointer to void names no type: the shared bottom stands for it.
	if (target == nullptr)
		target = vx_type_bottom();
	place(v, variable, target, address, __func__);
	return true;
}

bool vx_variable_deref(struct vx_variable *v, const struct vx_variable *variable, struct vx_error *error)
{
	return vx_variable_deref_at(v, variable, vx_variable_ref(variable), error);
}

bool vx_variable_xderef_mask(struct vx_variable *d, const struct vx_variable *i, size_t n, uint64_t mask,
    struct vx_error *error)
{
	vx_type *base = i->type != nullptr ? vx_type_base(i->type) : vx_type_bottom();
	uint64_t address;
	if (base->h.kind == VX_TYPE_KIND_POINTER) {
		// Through the pointer's value, wherever the pointer is held (memory,
		// a register, an implicit value): its own address plays no part.
		if (!(i->state & VX_VARIABLE_STATE_RESOLVED)) {
			vx_log_error("Dereferencing pointer with no value.");
			return false;
		}
		// Element n of what the pointer points at, a whole array included.
		vx_type *pointee = base->k.target != nullptr ? base->k.target : vx_type_bottom();
		uint64_t step = vxi::dwarf::type_byte_size(pointee);
		address = vx_variable_ref(i) + n * step;
	} else if (i->address == 0) {
		vx_log_error("Dereferencing variable with no address.");
		return false;
	} else if (base->h.kind == VX_TYPE_KIND_ARRAY) {
		address = i->address + n * element_step(base);
	} else {
		vx_type *step = base;
		if (base->h.kind == VX_TYPE_KIND_FUNCTION)
			step = base->k.target != nullptr ? vx_type_base(base->k.target) : vx_type_bottom();
		address = i->address + n * (step->encoding.n_bit / 8);
	}
	return vx_variable_deref_at(d, i, address & mask, error);
}

bool vx_variable_xderef(struct vx_variable *d, const struct vx_variable *i, size_t n, struct vx_error *error)
{
	return vx_variable_xderef_mask(d, i, n, ~uint64_t{0}, error);
}
