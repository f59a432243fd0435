// Decoding a located variable by its value type: integers, enumerators,
// floats, complex numbers, and the members of a tuple.
#include <cstring>

#include "vx/internal/log.h"
#include "vx/internal/variable.h"
#include "vx/process.h"
#include "vx/register.h"
#include "vx/vx_unwind.h"

namespace {

using vxi::variable::ull;

bool fail(vx_variable *v, const char *message, uint64_t detail = 0)
{
	vx_error_set(&v->error, message, detail);
	v->state |= VX_VARIABLE_STATE_FAILED;
	return false;
}

// Whether an enumeration's underlying type (its DW_ATE code) is unsigned.
bool unsigned_encoding(uint32_t encoding)
{
	return encoding == 2 || encoding == 7 || encoding == 8 || encoding == 0x10;
}

const char *enum_label(const vx_type *type, int64_t value)
{
	for (uint32_t i = 0; i < type->k.en.length; i++)
		if (type->k.en.map[i].value == value)
			return type->k.en.map[i].label;
	return nullptr;
}

bool enumerator(vx_variable *v, struct vx_dwarf_expr &er, const vx_type *base)
{
	int64_t value = 0;
	if (unsigned_encoding(base->encoding.value)) {
		uint64_t u = 0;
		if (!vx_dwarf_expr_value_ull(&er, &u, base->encoding.n_bit, v->bit_size, v->bit_offset, &v->error))
			return false;
		value = static_cast<int64_t>(u);
	} else if (!vx_dwarf_expr_value_ll(&er, &value, base->encoding.n_bit, v->bit_size, v->bit_offset,
	               &v->error)) {
		return false;
	}
	v->value.v.enm.value = value;
	v->value.v.enm.label = enum_label(base, value);
	return true;
}

// Appends the members of the tuple and of its base classes.
bool synthesize(vx_variable *v, vx_type *base)
{
	for (uint32_t i = 0; i < base->k.tpl.fields.length; i++)
		if (!vx_dwarf_type_member(v, 0, &base->k.tpl.fields.map[i]))
			return fail(v, "type extraction failure");
	for (uint32_t i = 0; i < base->k.tpl.parents.length; i++)
		if (!vx_dwarf_type_parent(v, v->address, &base->k.tpl.parents.map[i], &v->error))
			return fail(v, "failed to process base classes");
	return true;
}

bool held_tuple(vx_variable *v, vx_type *base, const uint8_t *bytes, uint64_t length);

// A member of a tuple held in the debugger's memory is decoded at once:
// later there is nothing in the process to read it from.
void held_member(vx_variable *m, const uint8_t *bytes, uint64_t length)
{
	struct vx_dwarf_expr er;
	er.head = 0;
	er.un = vx_variable_cursor(m);
	if (!vxi::variable::locate_held_member(m, er, bytes, length))
		return;
	vx_type *base = vx_type_base(m->type);
	vx_variable_type type;
	if (base->h.kind == VX_TYPE_KIND_BOTTOM || base->h.kind == VX_TYPE_KIND_FUNCTION) {
		m->value.type = base->h.kind == VX_TYPE_KIND_BOTTOM ? VX_VARIABLE_TYPE_BOTTOM : VX_VARIABLE_TYPE_FUNCTION;
		m->state |= VX_VARIABLE_STATE_RESOLVED;
		return;
	}
	if (!vxi::variable::value_type(m, base, type))
		return;
	if (type == VX_VARIABLE_TYPE_ARRAY) {
		fail(m, "unsupported type"); // elements are read from memory
		return;
	}
	m->value.type = type;
	vxi::variable::decode(m, er, false);
}

// Tuples held in the debugger's memory nest at most this deep: each level
// of their decoding holds an evaluation state on the stack, and only
// crafted DWARF makes a tuple that holds itself.
constexpr unsigned kMaxHeldNesting = 16;

bool held_tuple(vx_variable *v, vx_type *base, const uint8_t *bytes, uint64_t length)
{
	static thread_local unsigned depth = 0;
	if (depth >= kMaxHeldNesting)
		return fail(v, "tuple nests too deep");
	if (!synthesize(v, base))
		return false;
	vx_variable_tuple &tpl = v->value.v.tpl;
	depth++;
	for (uint32_t i = 0; i < tpl.length; i++)
		held_member(&tpl.variable[i], bytes, length);
	depth--;
	return true;
}

// A tuple not in memory: in the debugger's memory (a constant block, or a
// member of a tuple held that way), or in a register whose bytes hold the
// whole tuple, least significant first.
bool tuple_elsewhere(vx_variable *v, struct vx_dwarf_expr &er, vx_type *base)
{
	uint64_t size = (base->encoding.n_bit + 7) / 8;
	if (er.head != 0 && (er.stack[er.head - 1].flags & VX_DWARF_EXPR_LOCAL)) {
		const auto *bytes = reinterpret_cast<const uint8_t *>(er.stack[er.head - 1].value);
		return held_tuple(v, base, bytes, size);
	}
	vx_unwind_cursor *un = er.un;
	if (un == nullptr || !(un->flags & VX_UNWIND_CURSOR_F_REGISTERS))
		return fail(v, "failed to find tuple base address without registers");
	uint64_t number = 0;
	if (!vx_dwarf_expr_ull(&er, &number, VX_DWARF_EXPR_REGISTER, &v->error))
		return fail(v, "no base address found");
	const vx_arch *arch = un->process != nullptr ? un->process->arch : nullptr;
	vx_register_id_t id = arch != nullptr && number <= INT64_MAX
	    ? arch->dwarf_register_id(static_cast<int64_t>(number))
	    : -1;
	if (id < 0 || static_cast<size_t>(id) >= arch->n_registers || !vx_register_set_valid(&un->registers, id))
		return fail(v, "register not found", number);
	uint8_t bytes[sizeof(vx_register_gp_t)];
	uint64_t width = arch->register_width < sizeof(bytes) ? arch->register_width : sizeof(bytes);
	if (size > width)
		return fail(v, "unsupported type");
	vx_register_gp_t content = un->registers.md.gp[id];
	memcpy(bytes, &content, sizeof(bytes)); // little-endian host: least significant byte first
	vx_log_debug_in("vx_variable_value", "Tuple in register %llu: %#llx", ull(number), ull(content));
	return held_tuple(v, base, bytes, size);
}

} // namespace

namespace vxi::variable {

bool value_type(vx_variable *v, const vx_type *base, vx_variable_type &out)
{
	uint64_t bytes = (base->encoding.n_bit + 7) / 8;
	switch (base->h.kind) {
	case VX_TYPE_KIND_ENUM: out = VX_VARIABLE_TYPE_ENUM; return true;
	case VX_TYPE_KIND_POINTER: out = VX_VARIABLE_TYPE_REFERENCE; return true;
	case VX_TYPE_KIND_TUPLE: out = VX_VARIABLE_TYPE_TUPLE; return true;
	case VX_TYPE_KIND_ARRAY: out = VX_VARIABLE_TYPE_ARRAY; return true;
	case VX_TYPE_KIND_BASE: break;
	default: return fail(v, "unsupported type");
	}
	switch (base->encoding.value) {
	case 2: case 7: case 8: case 0x10:
		out = VX_VARIABLE_TYPE_ULL;
		return true;
	case 5: case 6:
		out = VX_VARIABLE_TYPE_LL;
		return true;
	case 4:
		if (bytes != 4 && bytes != 8 && bytes != 16)
			return fail(v, "unsupported float size", base->encoding.n_bit);
		out = bytes == 4 ? VX_VARIABLE_TYPE_FLT : bytes == 8 ? VX_VARIABLE_TYPE_DBL : VX_VARIABLE_TYPE_LDBL;
		return true;
	case 3:
		if (bytes != 8 && bytes != 16 && bytes != 32)
			return fail(v, "unsupported complex float size", base->encoding.n_bit);
		out = bytes == 8 ? VX_VARIABLE_TYPE_CFLT : bytes == 16 ? VX_VARIABLE_TYPE_CDBL : VX_VARIABLE_TYPE_CLDBL;
		return true;
	default:
		return fail(v, "unsupported encoding", base->encoding.value);
	}
}

bool decode(vx_variable *v, struct vx_dwarf_expr &er, bool in_memory)
{
	vx_type *base = vx_type_base(v->type);
	uint64_t n_bit = base->encoding.n_bit;
	struct vx_variable_value &val = v->value;
	bool ok = true;
	switch (val.type) {
	case VX_VARIABLE_TYPE_LL:
		ok = vx_dwarf_expr_value_ll(&er, &val.v.ll, n_bit, v->bit_size, v->bit_offset, &v->error);
		break;
	case VX_VARIABLE_TYPE_ULL:
	case VX_VARIABLE_TYPE_REFERENCE:
		ok = vx_dwarf_expr_value_ull(&er, &val.v.ull, n_bit, v->bit_size, v->bit_offset, &v->error);
		break;
	case VX_VARIABLE_TYPE_FLT: ok = vx_dwarf_expr_value_flt(&er, &val.v.flt, n_bit, &v->error); break;
	case VX_VARIABLE_TYPE_DBL: ok = vx_dwarf_expr_value_dbl(&er, &val.v.dbl, n_bit, &v->error); break;
	case VX_VARIABLE_TYPE_LDBL: ok = vx_dwarf_expr_value_ldbl(&er, &val.v.ldbl, n_bit, &v->error); break;
	case VX_VARIABLE_TYPE_CFLT: ok = vx_dwarf_expr_value_cflt(&er, &val.v.cflt, n_bit, &v->error); break;
	case VX_VARIABLE_TYPE_CDBL: ok = vx_dwarf_expr_value_cdbl(&er, &val.v.cdbl, n_bit, &v->error); break;
	case VX_VARIABLE_TYPE_CLDBL: ok = vx_dwarf_expr_value_cldbl(&er, &val.v.cldbl, n_bit, &v->error); break;
	case VX_VARIABLE_TYPE_ENUM: ok = enumerator(v, er, base); break;
	case VX_VARIABLE_TYPE_TUPLE:
		val.v.tpl = {};
		if (!(in_memory ? synthesize(v, base) : tuple_elsewhere(v, er, base)))
			return false;
		break;
	case VX_VARIABLE_TYPE_ARRAY:
		// Elements are read from the array's address: an array in pieces,
		// in a register or computed has none, and must not read address 0.
		if (!in_memory)
			return fail(v, "no base address found");
		if (base->k.arr.dim == nullptr && vxi::variable::signed_char_type(base->k.arr.type))
			v->hint |= VX_VARIABLE_HINT_SIGNED_CHAR;
		break;
	default:
		return fail(v, "unsupported type");
	}
	if (!ok)
		return false; // a reader's failure: a later call tries again
	v->state |= VX_VARIABLE_STATE_RESOLVED;
	return true;
}

} // namespace vxi::variable
