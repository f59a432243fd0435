// Locating a variable and decoding its value once, by the kind and base
// encoding of its type.
#include "vx/internal/variable.h"

#include "vx/dwarf_expr.h"
#include "vx/frame.h"
#include "vx/internal/log.h"
#include "vx/process.h"
#include "vx/vx_unwind.h"

namespace {

using vxi::variable::ull;

constexpr const char *kFn = "vx_variable_value";

// DWARF attribute and form codes, compared with an attribute's name, or with its spec's form.
enum : uint64_t {
	AT_location = 0x02,
	AT_byte_size = 0x0b,
	AT_bit_offset = 0x0c,
	AT_bit_size = 0x0d,
	AT_data_member_location = 0x38,
	AT_data_bit_offset = 0x6b,
	FORM_exprloc = 0x18,
};

// Forms whose value is expression bytes (kBlockish) and forms whose value is an integer
// (kConstant).
constexpr uint32_t kBlockish = VX_DWARF_FORM_CLASS_BLOCK | VX_DWARF_FORM_CLASS_EXPRLOC;
constexpr uint32_t kConstant = VX_DWARF_FORM_CLASS_CONSTANT | VX_DWARF_FORM_CLASS_LEB128;

// Marks the variable failed so that later vx_variable_value calls return false at once. Returns
// false so callers can return its result directly.
bool fail(vx_variable *v, const char *message, uint64_t detail = 0)
{
	vx_error_set(&v->error, message, detail);
	v->state |= VX_VARIABLE_STATE_FAILED;
	return false;
}

const char *text(const char *s)
{
	return s != nullptr ? s : "";
}

vx_dwarf_debug_class dwarf_class(const vx_variable *v)
{
	// With no debug-info object attached, the 64-bit class is assumed for the expression stack.
	return v->dwarf != nullptr ? v->dwarf->class_ : VX_DWARF_DEBUG_CLASS_64;
}

// What the location step produced.
enum class Located { set_up, evaluated, failed };

// One location pass for one variable. Each step leaves the result in er, either as a single seeded
// entry (set_up) or as an evaluated expression (evaluated). Only failed stops vx_variable_value.
struct Locate {
	vx_variable *v;
	vx_unwind_cursor *un;
	struct vx_dwarf_expr &er;
	bool held = false;          // the parent's bytes are in the debugger: offsets from 0
	uint64_t parent_address = 0; // where the member's tuple starts

	Located prefill(uint32_t kind, uint64_t value)
	{
		// A failure here returns failed without calling fail, so the variable's error may be
		// empty.
		const vx_dwarf_expr_value entry{kind, value};
		return vx_dwarf_expr_set(&er, &entry, 1, dwarf_class(v), un) ? Located::set_up : Located::failed;
	}

	// The expression bytes of a block or exprloc attribute.
	static vx_dwarf_cursor bytes(const vx_dwarf_die_attr *a)
	{
		// The cursor spans the a->length bytes at a->value, starting at the first.
		const auto *start = reinterpret_cast<const uint8_t *>(a->value);
		return {start, start, start + a->length, start + a->length};
	}

	Located element();
	Located member();
	Located bit_fields();
	Located location();
	Located constant();
	Located run();
};

Located Locate::element()
{
	vx_variable *parent = v->parent;
	uint64_t size = vx_type_base(v->type)->encoding.n_bit / 8;
	vx_log_debug_in(kFn, "Array: (%u bits) Offset: %#llx Parent: %#llx", unsigned(size * 8), ull(v->offset),
	    ull(parent != nullptr ? parent->address : 0));
	// offset counts from 1. Example: parent at 0x1000, base 0x10, a 32-bit element (size 4) at
	// offset 3 gives 0x1000 + 0x10 + 2*4 = 0x1018. A sub-byte element type gives size 0.
	uint64_t address = (parent != nullptr ? parent->address : 0) + v->base + (v->offset - 1) * size;
	return prefill(VX_DWARF_EXPR_ADDRESS, address);
}

// A member: its place from the parent's address, then its bit-field.
Located Locate::member()
{
	vx_variable *parent = v->parent;
	vx_log_debug_in(kFn, "[%s] parent object.", text(parent->name));
	// A held parent's bytes are in a buffer, so its address of 0 is expected and offsets count
	// from 0.
	if (parent->address == 0 && !held) {
		fail(v, "parent lacks memory location");
		return Located::failed;
	}
	parent_address = held ? 0 : parent->address;
	uint64_t base = parent_address + v->inheritance_offset;
	// Seeded first, so a member with no location attribute sits at the parent's address plus the
	// inheritance offset.
	Located r = prefill(VX_DWARF_EXPR_ADDRESS, base);
	vx_dwarf_die_attr *a = nullptr;
	const vx_dwarf_attribute *spec = nullptr;
	if (v->die != nullptr && vx_dwarf_die_attr_get(v->die, AT_data_member_location, &a, &spec)) {
		if (spec->form_class & kConstant) {
			vx_log_debug_in(kFn, "[%s] Constant: %#llx", text(v->name), ull(a->value));
			// Example: base 0x2000 and a constant of 8 place the member at 0x2008.
			r = prefill(VX_DWARF_EXPR_ADDRESS, base + a->value);
		} else {
			vx_log_debug_in(kFn, "[%s] block: %#llx", text(v->name), ull(a->value));
			// A block's expression runs with base as its one initial stack entry.
			const vx_dwarf_expr_value entry{VX_DWARF_EXPR_ADDRESS, base};
			const vx_dwarf_cursor code = (spec->form_class & kBlockish) ? bytes(a) : vx_dwarf_cursor{};
			// Any form that is neither constant nor block also fails here. An empty error gets a
			// generic message so the recorded failure says something.
			if (v->dwarf == nullptr || !(spec->form_class & kBlockish) ||
			    !vx_dwarf_expr_dwarf(&er, v->dwarf, &code, un, &entry, 1, nullptr, &v->error)) {
				if (v->error.message == nullptr)
					vx_error_set(&v->error, "invalid DWARF expression", 0);
				vx_log_debug_in(kFn, "Failed to evaluate location: %s", text(v->error.message));
				fail(v, v->error.message, v->error.error);
				return Located::failed;
			}
			vx_log_debug_in(kFn, "Block success.");
			r = Located::evaluated;
		}
	} else if (v->die != nullptr && vx_dwarf_die_attr_get(v->die, AT_data_bit_offset, &a, nullptr)) {
		// Only logged here; bit_fields turns it into a unit address and bit offset.
		vx_log_debug_in(kFn, "[%s] Bit offset: %#llx", text(v->name), ull(a->value));
	} else {
		vx_log_debug_in(kFn, "[%s] Static: %#llx", text(v->name), ull(base));
	}
	return r == Located::failed ? r : bit_fields();
}

// The bit-field attributes of a member. DW_AT_data_bit_offset counts from
// the start of the tuple, least significant bit first; it becomes the
// storage unit of the member's type that holds the field and the position
// from that unit's most significant bit.
Located Locate::bit_fields()
{
	// With no DIE, the member keeps the address member() seeded.
	if (v->die == nullptr)
		return Located::set_up;
	vx_dwarf_die_attr *a = nullptr;
	if (vx_dwarf_die_attr_get(v->die, AT_bit_size, &a, nullptr)) {
		vx_log_debug_in(kFn, "Bit size: %#llx", ull(a->value));
		// Values above 32 bits are clamped to UINT32_MAX.
		v->bit_size = a->value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(a->value);
	}
	if (vx_dwarf_die_attr_get(v->die, AT_byte_size, &a, nullptr))
		vx_log_debug_in(kFn, "Byte size: %#llx", ull(a->value));
	// DW_AT_bit_offset already gives the position from the storage unit's most significant bit, so
	// it is stored as is, and the address is left as member() set it.
	if (vx_dwarf_die_attr_get(v->die, AT_bit_offset, &a, nullptr)) {
		vx_log_debug_in(kFn, "Bit offset: %#llx", ull(a->value));
		v->bit_offset = a->value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(a->value);
		return Located::set_up;
	}
	// A member with a byte location, or without DW_AT_data_bit_offset, keeps its seeded address.
	if (vx_dwarf_die_attr_get(v->die, AT_data_member_location, nullptr, nullptr) ||
	    !vx_dwarf_die_attr_get(v->die, AT_data_bit_offset, &a, nullptr))
		return Located::set_up;
	uint64_t unit = vx_type_base(v->type)->encoding.n_bit;
	// The unit must be whole bytes, at most 64 bits, and hold the field.
	if (unit == 0 || unit > 64 || unit % 8 != 0 || v->bit_size == 0 || v->bit_size > unit) {
		fail(v, "unsupported bit-field", v->bit_size);
		return Located::failed;
	}
	uint64_t bit = a->value;
	// The aligned unit holding the field's first bit, else (a packed field
	// crossing it) the unit starting at the field's first byte.
	uint64_t start = bit / unit * unit;
	if (bit - start + v->bit_size > unit)
		start = bit / 8 * 8;
	uint64_t local = bit - start;
	// Even the unit at the field's first byte may be too small. Example: unit 8, bit 3, size 7
	// gives start 0 and local 3, and 3 + 7 > 8.
	if (local + v->bit_size > unit) {
		fail(v, "unsupported bit-field", v->bit_size);
		return Located::failed;
	}
	// Example: unit 32, bit 30, size 4. The aligned start 0 gives 30 + 4 > 32, so start becomes 24
	// and local becomes 6. bit_offset is then 32 - 6 - 4 = 22, at byte 3 of the tuple.
	v->bit_offset = static_cast<uint32_t>(unit - local - v->bit_size);
	// Replaces member()'s address with the unit's byte address. parent_address is 0 for a held
	// parent.
	return prefill(VX_DWARF_EXPR_ADDRESS, parent_address + v->inheritance_offset + start / 8);
}

// DW_AT_location: an expression or a location list.
Located Locate::location()
{
	const vx_dwarf_attr_pair &pair = v->location.value;
	const vx_dwarf_attribute *spec = pair.attribute;
	if (spec->form_class & kBlockish) {
		if (spec->form == FORM_exprloc)
			vx_log_debug_in(kFn, "[%#llx] Variable location FORM_exprloc.", ull(spec->form));
		else if (un != nullptr && (un->flags & VX_UNWIND_CURSOR_F_FRAME))
			vx_log_debug_in(kFn, "[%#llx] Variable location FORM_block (%#llx/%#llx).", ull(spec->form),
			    ull(un->fb), ull(un->cfa));
		else
			vx_log_debug_in(kFn, "[%#llx] Variable location FORM_block (No frame context).", ull(spec->form));
		const vx_dwarf_cursor code = bytes(pair.die);
		unsigned long flags = 0;
		// flags reports what the evaluation met. TLS is recorded before the failure check, so even
		// a failed evaluation marks the variable thread-local.
		bool evaluated = vx_dwarf_expr_dwarf(&er, v->dwarf, &code, un, nullptr, 0, &flags, &v->error);
		// Thread-local even when there is no thread to evaluate it in: the
		// global-variable resolver sorts variables by this.
		if (flags & VX_DWARF_EXPR_F_TLS)
			v->tls = true;
		if (!evaluated) {
			vx_log_debug_in(kFn, "Failed to evaluate: %s", text(v->error.message));
			fail(v, v->error.message, v->error.error);
			return Located::failed;
		}
		return Located::evaluated;
	}
	if (spec->form_class & VX_DWARF_FORM_CLASS_SECTION_OFFSET) {
		vx_log_debug_in(kFn, "[%#llx] Variable location FORM_data: %#llx", ull(spec->form), ull(pair.die->value));
		vx_dwarf_cu *cu = v->die != nullptr ? v->die->cu : nullptr;
		// A section-offset value is a location list, looked up against the DIE's compilation unit
		// and c_base.
		if (!vx_dwarf_loc(&er, pair.die->value, cu, v->dwarf, v->c_base, un, nullptr, 0, &v->error)) {
			fail(v, v->error.message, v->error.error);
			return Located::failed;
		}
		// A single result flagged as an entry value is resolved through vx_variable_entry_value
		// from the caller's call site. Its failure fails the variable.
		if (er.head == 1 && (er.stack[0].flags & VX_DWARF_EXPR_ENTRY) &&
		    !vx_variable_entry_value(v, &er, &v->error)) {
			fail(v, v->error.message, v->error.error);
			return Located::failed;
		}
		vx_log_debug_in(kFn, "FORM_data success.");
		return Located::evaluated;
	}
	fail(v, "variable location form unsupported", spec->form);
	return Located::failed;
}

// DW_AT_const_value: a constant, or a block holding the value's bytes.
Located Locate::constant()
{
	const vx_dwarf_attr_pair &pair = v->location.value;
	const vx_dwarf_attribute *spec = pair.attribute;
	vx_log_debug_in(kFn, "%s: const value form %#llx, value %#llx", text(v->name), ull(spec->form),
	    ull(pair.die->value));
	if (spec->form_class & kConstant)
		return prefill(VX_DWARF_EXPR_VALUE, pair.die->value);
	if (spec->form_class & VX_DWARF_FORM_CLASS_BLOCK) {
		// The block must hold exactly the type's size rounded up to bytes: a 12-bit type needs 2
		// bytes. Its entry then points at the block's bytes.
		uint64_t bytes = (vx_type_base(v->type)->encoding.n_bit + 7) / 8;
		if (pair.die->length != bytes) {
			fail(v, "unexpected length", pair.die->length);
			return Located::failed;
		}
		return prefill(VX_DWARF_EXPR_LOCAL, pair.die->value);
	}
	fail(v, "unsupported const value form", spec->form);
	return Located::failed;
}

Located Locate::run()
{
	// The first matching case wins, in this order: override address, reference, array element,
	// member, own DW_AT_location, then constant. An element that also has a parent is therefore
	// placed by element().
	if (v->override_address != 0)
		return prefill(VX_DWARF_EXPR_ADDRESS, v->override_address);
	if (v->reference != 0)
		return prefill(VX_DWARF_EXPR_ADDRESS, v->reference);
	if (v->offset != 0)
		return element();
	if (v->parent != nullptr)
		return member();
	const vx_dwarf_attr_pair &pair = v->location.value;
	bool usable = pair.die != nullptr && pair.attribute != nullptr;
	// Needs the location flag, an attribute that really is DW_AT_location, and debug info to
	// evaluate it with.
	if (usable && (v->location.flags & VX_DWARF_DIE_F_LOCATION) && pair.attribute->name == AT_location &&
	    v->dwarf != nullptr)
		return location();
	if (usable && (v->location.flags & VX_DWARF_DIE_F_CONST_VALUE))
		return constant();
	fail(v, "no location associated with variable");
	return Located::failed;
}

} // namespace

namespace vxi::variable {

// Places a member of a tuple whose bytes are held in a buffer of length bytes. member() computes
// the offset from 0, the member's bytes must fit in the buffer, and the top entry then points into
// the buffer.
bool locate_held_member(vx_variable *m, struct vx_dwarf_expr &er, const uint8_t *bytes, uint64_t length)
{
	m->error = {nullptr, 0};
	if (m->type == nullptr)
		return fail(m, "no type information available");
	m->bit_offset = 0;
	m->bit_size = 0;
	Locate locate{m, vx_variable_cursor(m), er};
	locate.held = true;
	if (locate.member() == Located::failed) {
		m->state |= VX_VARIABLE_STATE_FAILED;
		return false;
	}
	uint64_t offset = 0;
	if (!vx_dwarf_expr_ull(&er, &offset, VX_DWARF_EXPR_ADDRESS, &m->error))
		return fail(m, "unsupported type");
	uint64_t size = (vx_type_base(m->type)->encoding.n_bit + 7) / 8;
	// offset is checked first so that length - offset cannot wrap. Example: length 16, offset 12
	// and an 8-byte type fail, since 8 > 4.
	if (offset > length || size > length - offset)
		return fail(m, "unsupported type");
	er.stack[er.head - 1] = {VX_DWARF_EXPR_LOCAL, reinterpret_cast<uintptr_t>(bytes + offset)};
	return true;
}

} // namespace vxi::variable

// Memoized by state: a failed or resolved variable returns at once without being located again.
// Otherwise the steps run in order: set up the cursor, reset the bit fields, settle types that
// have no value, locate, choose the value type, take the address, and decode.
bool vx_variable_value(struct vx_variable *v)
{
	vx_log_debug("Locating value of variable [%s]", text(v->name));
	if (v->state & VX_VARIABLE_STATE_FAILED)
		return false;
	if (v->state & VX_VARIABLE_STATE_RESOLVED)
		return true;
	v->error = {nullptr, 0};
	vx_unwind_cursor *un = vx_variable_cursor(v);
	// Sets the cursor's frame base and CFA from the variable's frame, for the location expressions
	// that use them.
	if (v->context.type == VX_VARIABLE_CONTEXT_FRAME && v->context.frame != nullptr)
		vx_unwind_cursor_frame(un, v->context.frame->frame_base, v->context.frame->cfa);
	// Reset because the member steps set these only when the DIE has the attributes.
	v->bit_offset = 0;
	v->bit_size = 0;
	if (v->type == nullptr)
		return fail(v, "no type information available");
	vx_type *base = vx_type_base(v->type);
	// Bottom and function types are resolved without a location or any decoding.
	if (base->h.kind == VX_TYPE_KIND_BOTTOM || base->h.kind == VX_TYPE_KIND_FUNCTION) {
		v->value.type = base->h.kind == VX_TYPE_KIND_BOTTOM ? VX_VARIABLE_TYPE_BOTTOM : VX_VARIABLE_TYPE_FUNCTION;
		v->state |= VX_VARIABLE_STATE_RESOLVED;
		return true;
	}
	struct vx_dwarf_expr er;
	// The stack starts empty, and expressions evaluate against this cursor.
	er.head = 0;
	er.un = un;
	Locate locate{v, un, er};
	Located where = locate.run();
	if (where == Located::failed) {
		if (!(v->state & VX_VARIABLE_STATE_FAILED))
			v->state |= VX_VARIABLE_STATE_FAILED; // nothing set up: the error may be empty
		return false;
	}
	vx_variable_type type;
	if (!vxi::variable::value_type(v, base, type))
		return false;
	v->value.type = type;
	uint64_t address = 0;
	// in_memory tells decode whether the located result is an address. v->address changes only
	// when it is.
	bool in_memory = vx_dwarf_expr_ull(&er, &address, VX_DWARF_EXPR_ADDRESS, &v->error);
	if (in_memory)
		v->address = address;
	vx_log_debug("Resolved: %#llx (%d)", ull(v->address), int(type));
	return vxi::variable::decode(v, er, in_memory);
}
