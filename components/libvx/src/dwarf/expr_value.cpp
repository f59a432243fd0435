// Typed readers of an evaluated expression's answer: the top stack entry
// taken as an integer (optionally a bit-field of it), a float, a double or
// a block of bytes (long double, complex numbers).
#include <cstring>

#include "vx/dwarf_expr.h"
#include "vx/internal/log.h"
#include "vx/internal/variable.h"
#include "vx/process.h"
#include "vx/register.h"
#include "vx/variable.h"
#include "vx/vx_unwind.h"

namespace vxi::variable {

const vx_arch *state_arch(const struct vx_dwarf_expr *er)
{
	if (er->un == nullptr || er->un->process == nullptr)
		return nullptr;
	return er->un->process->arch;
}

// The content of the DWARF register an entry names, when the cursor knows it.
bool register_content(const struct vx_dwarf_expr *er, uint64_t number, uint64_t &out)
{
	const vx_arch *arch = state_arch(er);
	if (arch == nullptr || number > INT64_MAX)
		return false;
	vx_register_id_t id = arch->dwarf_register_id(static_cast<int64_t>(number));
	if (id < 0 || static_cast<size_t>(id) >= arch->n_registers || !vx_register_set_valid(&er->un->registers, id))
		return false;
	out = er->un->registers.md.gp[id];
	return true;
}

const char *register_name(const struct vx_dwarf_expr *er, uint64_t number)
{
	const vx_arch *arch = state_arch(er);
	if (arch == nullptr || number > INT64_MAX)
		return "unknown";
	vx_register_id_t id = arch->dwarf_register_id(static_cast<int64_t>(number));
	if (id < 0 || static_cast<size_t>(id) >= arch->n_registers || arch->register_name_lut == nullptr)
		return "unknown";
	return arch->register_name_lut[id];
}

} // namespace vxi::variable

using vxi::variable::register_content;
using vxi::variable::register_name;
using vxi::variable::state_arch;

namespace {

unsigned long long ull(uint64_t v)
{
	return static_cast<unsigned long long>(v);
}

bool fail(vx_error *error, const char *message, uint64_t detail = 0)
{
	vx_error_set(error, message, detail);
	return false;
}

// The top entry, or null (failed with `empty`) on an empty stack.
const vx_dwarf_expr_value *top_of(const struct vx_dwarf_expr *er, const char *empty, vx_error *error)
{
	if (er->head == 0) {
		vx_error_set(error, empty, 0);
		return nullptr;
	}
	return &er->stack[er->head - 1];
}

// A register entry's content; failed with `unknown` when the cursor lacks it.
bool register_entry(const struct vx_dwarf_expr *er, uint64_t number, uint64_t &out, const char *unknown,
    vx_error *error)
{
	return register_content(er, number, out) || fail(error, unknown, number);
}

// Exactly n bytes of the debugged process at address.
bool memory(const struct vx_dwarf_expr *er, uint64_t address, void *out, size_t n, vx_error *error)
{
	if (n == 0)
		return true;
	vx_process *process = er->un != nullptr ? er->un->process : nullptr;
	ssize_t got = vx_process_read(process, address, out, n, error);
	if (got < 0 || static_cast<size_t>(got) < n) {
		if (error != nullptr && error->message == nullptr)
			vx_error_set(error, "short read", address);
		return false;
	}
	return true;
}

uint64_t little_endian(const uint8_t *bytes, size_t n)
{
	uint64_t v = 0;
	for (size_t i = n; i-- > 0;)
		v = v << 8 | bytes[i];
	return v;
}

// The steps the two integer readers share: the raw value under the mask,
// then the bit-field. `who` names the reader in messages.
bool integer(const struct vx_dwarf_expr *er, uint64_t &value, uint64_t &mask, uint64_t n_bit, uint32_t bit_size,
    uint32_t bit_offset, bool is_signed, vx_error *error)
{
	const char *who = is_signed ? "vx_dwarf_expr_value_ll" : "vx_dwarf_expr_value_ull";
	vx_log_debug_in(who, "%u / %u / %u", unsigned(n_bit), bit_size, bit_offset);
	uint64_t bytes = (n_bit + 7) / 8;
	if (n_bit > 64)
		return fail(error, "unsupported bit count", is_signed ? bytes : n_bit);
	mask = bytes == 8 ? ~uint64_t(0) : (uint64_t(1) << n_bit) - 1;
	const vx_dwarf_expr_value *top = top_of(er, "empty stack", error);
	if (top == nullptr)
		return false;
	if (top->flags & VX_DWARF_EXPR_REGISTER) {
		uint64_t content = 0;
		if (!register_entry(er, top->value, content, "uninitialized register", error))
			return false;
		value = content & mask;
		if (is_signed)
			vx_log_debug_in(who, "Register (%s): %llu (%#llx)", register_name(er, top->value), ull(value),
			    ull(value));
		else
			vx_log_debug_in(who, "Register (%s): %lld (%u bits) (%#llx)", register_name(er, top->value),
			    static_cast<long long>(value), unsigned(n_bit), ull(value));
	} else if (top->flags & VX_DWARF_EXPR_VALUE) {
		value = top->value & mask;
		vx_log_debug_in(who, "Value: %#llx", ull(value));
	} else if (top->flags & VX_DWARF_EXPR_ADDRESS) {
		uint8_t raw[8] = {};
		if (!memory(er, top->value, raw, bytes, error))
			return false;
		value = little_endian(raw, bytes) & mask;
		if (is_signed)
			vx_log_debug_in(who, "Address: %#llx (%#llx)", ull(top->value), ull(value));
		else
			vx_log_debug_in(who, "Address: %#llx (%u bits) (%#llx)", ull(top->value), unsigned(n_bit),
			    ull(value));
	} else if (top->flags & VX_DWARF_EXPR_LOCAL) {
		value = little_endian(reinterpret_cast<const uint8_t *>(top->value), bytes) & mask;
	} else {
		return fail(error, "unsupported representation", top->flags);
	}
	if (bit_size == 0)
		return true;
	// A field must lie inside its storage unit: no shift reaches 64.
	if (bit_size > 64 || bit_offset > n_bit || bit_size > n_bit - bit_offset)
		return fail(error, "unsupported bit-field", bit_size);
	mask = bit_size == 64 ? ~uint64_t(0) : (uint64_t(1) << bit_size) - 1;
	value = (value >> (n_bit - (bit_offset + bit_size))) & mask;
	return true;
}

// The float and double readers: the register, memory and data-pointer
// cases of a value of `size` bytes.
struct FloatReader {
	const char *who;
	uint64_t largest;
	size_t size;
	bool data;                 // a pointer to data may be read
	const char *register_fail; // the text of an unknown register
};

double as_double(const void *out, size_t size)
{
	if (size == sizeof(float))
		return *static_cast<const float *>(out);
	return *static_cast<const double *>(out);
}

bool floating(const struct vx_dwarf_expr *er, void *out, uint64_t n_bit, const FloatReader &r, vx_error *error)
{
	if (n_bit > r.largest)
		return fail(error, "unsupported bit count", n_bit);
	const vx_dwarf_expr_value *top = top_of(er, "empty stack", error);
	if (top == nullptr)
		return false;
	if (top->flags & VX_DWARF_EXPR_REGISTER) {
		uint64_t content = 0;
		if (!register_entry(er, top->value, content, r.register_fail, error))
			return false;
		memcpy(out, &content, r.size); // the low bytes on a little-endian host
		vx_log_debug_in(r.who, "Register: %f (%u bits)", as_double(out, r.size), unsigned(n_bit));
		return true;
	}
	if (top->flags & VX_DWARF_EXPR_ADDRESS) {
		if (!memory(er, top->value, out, r.size, error))
			return false;
		vx_log_debug_in(r.who, "Address: %#llx (%u bits) (%f)", ull(top->value), unsigned(n_bit),
		    as_double(out, r.size));
		return true;
	}
	if ((top->flags & VX_DWARF_EXPR_LOCAL) && r.data) {
		memcpy(out, reinterpret_cast<const void *>(top->value), r.size);
		vx_log_debug_in(r.who, "Block: %#llx (%u bits / %zu bytes) (%f)", ull(top->value), unsigned(n_bit), r.size,
		    as_double(out, r.size));
		return true;
	}
	return fail(error, "unsupported DWARF state");
}

// Long doubles and complex numbers: s bytes from memory or the data. Data
// (a constant's block) holds the type's own bytes, which may be fewer.
bool block(const struct vx_dwarf_expr *er, void *out, size_t s, uint64_t n_bit, vx_error *error)
{
	const char *who = "_vx_dwarf_expr_value";
	if (n_bit > 8 * s + 7)
		return fail(error, "unsupported bit count", n_bit);
	const vx_dwarf_expr_value *top = top_of(er, "empty DWARF stack", error);
	if (top == nullptr)
		return false;
	if (top->flags & VX_DWARF_EXPR_REGISTER)
		return fail(error, "unsupported storage");
	if (top->flags & VX_DWARF_EXPR_LOCAL) {
		vx_log_debug_in(who, "Block: %#llx (%u bits / %zu bytes)", ull(top->value), unsigned(n_bit), s);
		size_t n = (n_bit + 7) / 8 < s ? static_cast<size_t>((n_bit + 7) / 8) : s;
		memset(out, 0, s);
		memcpy(out, reinterpret_cast<const void *>(top->value), n);
		return true;
	}
	if (top->flags & VX_DWARF_EXPR_ADDRESS) {
		vx_log_debug_in(who, "Address: %#llx (%u bits / %u bytes)", ull(top->value), unsigned(n_bit),
		    unsigned(s));
		return memory(er, top->value, out, s, error);
	}
	return fail(error, "unsupported representation", top->flags);
}

} // namespace

bool vx_dwarf_expr_value_ll(struct vx_dwarf_expr *er, int64_t *v, uint64_t n_bit, uint32_t bit_size,
    uint32_t bit_offset, struct vx_error *error)
{
	uint64_t value = 0, mask = 0;
	if (!integer(er, value, mask, n_bit, bit_size, bit_offset, true, error))
		return false;
	uint64_t top_bit = bit_size != 0 ? bit_size - 1 : (n_bit != 0 ? n_bit - 1 : 0);
	if (top_bit < 64 && (value >> top_bit & 1))
		value -= mask + 1; // with an all-ones mask this adds nothing
	*v = static_cast<int64_t>(value);
	return true;
}

bool vx_dwarf_expr_value_ull(struct vx_dwarf_expr *er, uint64_t *v, uint64_t n_bit, uint32_t bit_size,
    uint32_t bit_offset, struct vx_error *error)
{
	uint64_t mask = 0;
	return integer(er, *v, mask, n_bit, bit_size, bit_offset, false, error);
}

bool vx_dwarf_expr_value_flt(struct vx_dwarf_expr *er, float *v, uint64_t n_bit, struct vx_error *error)
{
	static const FloatReader r{"vx_dwarf_expr_value_flt", 39, sizeof(float), false, "uninitialized register"};
	return floating(er, v, n_bit, r, error);
}

bool vx_dwarf_expr_value_dbl(struct vx_dwarf_expr *er, double *v, uint64_t n_bit, struct vx_error *error)
{
	static const FloatReader r{"vx_dwarf_expr_value_dbl", 71, sizeof(double), true, "failed to recover register"};
	return floating(er, v, n_bit, r, error);
}

bool vx_dwarf_expr_value_ldbl(struct vx_dwarf_expr *er, long double *v, uint64_t n_bit, struct vx_error *error)
{
	return block(er, v, 16, n_bit, error);
}

bool vx_dwarf_expr_value_cflt(struct vx_dwarf_expr *er, float _Complex *v, uint64_t n_bit, struct vx_error *error)
{
	return block(er, v, 8, n_bit, error);
}

bool vx_dwarf_expr_value_cdbl(struct vx_dwarf_expr *er, double _Complex *v, uint64_t n_bit, struct vx_error *error)
{
	return block(er, v, 16, n_bit, error);
}

bool vx_dwarf_expr_value_cldbl(struct vx_dwarf_expr *er, long double _Complex *v, uint64_t n_bit,
    struct vx_error *error)
{
	return block(er, v, 32, n_bit, error);
}
