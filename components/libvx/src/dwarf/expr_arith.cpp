// Arithmetic, logic and comparisons. Values are computed as unsigned 64-bit
// numbers, so wrap-around, negation of the most negative value and shifts
// are defined; the result keeps the kind bits of the entry it overwrites.
#include <cstdint>

#include "vx/internal/dwarf_expr.h"

namespace vxi::dwarf::expr {
namespace {

constexpr uint64_t kMin = uint64_t(1) << 63;

bool negative(uint64_t v)
{
	return v & kMin;
}

// Signed order without converting out-of-range values.
bool less(uint64_t a, uint64_t b)
{
	return (a ^ kMin) < (b ^ kMin);
}

bool unary(Eval &ev, uint8_t op)
{
	if (!ev.needs(1) || !ev.usable(ev.top()))
		return false;
	uint64_t &v = ev.top().value;
	switch (op) {
	case 0x19: v = negative(v) ? 0 - v : v; break; // abs: the most negative stays
	case 0x1f: v = 0 - v; break;
	case 0x20: v = ~v; break;
	}
	return true;
}

// Signed division on two's-complement bits; INT64_MIN / -1 wraps to INT64_MIN.
uint64_t divide(uint64_t a, uint64_t b)
{
	uint64_t ua = negative(a) ? 0 - a : a;
	uint64_t ub = negative(b) ? 0 - b : b;
	uint64_t q = ua / ub;
	return negative(a) != negative(b) ? 0 - q : q;
}

bool binary(Eval &ev, uint8_t op)
{
	if (!ev.needs(2) || !ev.usable(ev.top()) || !ev.usable(ev.top(1)))
		return false;
	uint64_t b = ev.top().value;
	uint64_t &a = ev.top(1).value;
	switch (op) {
	case 0x1a: a &= b; break;
	case 0x21: a |= b; break;
	case 0x27: a ^= b; break;
	case 0x22: a += b; break;
	case 0x1c: a -= b; break;
	case 0x1e: a *= b; break;
	case 0x24: a <<= b % 64; break;
	case 0x25: a >>= b % 64; break;
	case 0x26: a = negative(a) ? ~(~a >> (b % 64)) : a >> (b % 64); break;
	case 0x1b:
		if (b == 0)
			return ev.fail("DW_OP_div by zero");
		a = divide(a, b);
		break;
	case 0x1d:
		if (b == 0)
			return ev.fail("DW_OP_mod by zero");
		a %= b;
		break;
	case 0x29: a = a == b; break;
	case 0x2a: a = !less(a, b); break;
	case 0x2b: a = less(b, a); break;
	case 0x2c: a = !less(b, a); break;
	case 0x2d: a = less(a, b); break;
	case 0x2e: a = a != b; break;
	}
	ev.er.head--;
	return true;
}

bool plus_uconst(Eval &ev, uint8_t)
{
	uint64_t add = ev.uleb();
	if (!ev.needs(1) || !ev.usable(ev.top()))
		return false;
	ev.top().value += add;
	return true;
}

} // namespace

void ops_arith(Handler *t)
{
	for (uint8_t op : {0x19, 0x1f, 0x20})
		t[op] = unary;
	for (uint8_t op : {0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x21, 0x22, 0x24, 0x25, 0x26, 0x27})
		t[op] = binary;
	for (uint8_t op = 0x29; op <= 0x2e; op++)
		t[op] = binary;
	t[0x23] = plus_uconst;
}

} // namespace vxi::dwarf::expr
