// Constants, stack moves and the operations that only tag the top entry.
#include <utility>

#include "vx/internal/dwarf_expr.h"
#include "vx/internal/log.h"

namespace vxi::dwarf::expr {
namespace {

constexpr const char *kFn = "vx_dwarf_expr";

unsigned width_of(uint8_t op)
{
	// 0x08/0x09 give 1 byte, 0x0a/0x0b 2, 0x0c/0x0d 4 and 0x0e/0x0f 8.
	return 1u << ((op - 0x08) / 2); // const1u/s .. const8u/s
}

bool const_fixed(Eval &ev, uint8_t op)
{
	unsigned width = width_of(op);
	uint64_t v = 0;
	if (!ev.fixed(width, v))
		return false;
	if (op & 1) { // signed forms: sign-extend from the operand's width
		unsigned shift = 64 - 8 * width;
		// shift is 0 for 8-byte operands, which need no extension; const1s 0x80 has bit 7 set and
		// becomes 0xffffffffffffff80.
		if (shift != 0 && (v >> (8 * width - 1) & 1))
			v |= ~uint64_t(0) << (8 * width);
		ev.push(VX_DWARF_EXPR_SIGNED | VX_DWARF_EXPR_VALUE, v);
	} else {
		ev.push(VX_DWARF_EXPR_VALUE, v);
	}
	return true;
}

bool constu(Eval &ev, uint8_t)
{
	ev.push(VX_DWARF_EXPR_VALUE, ev.uleb());
	return true;
}

bool consts(Eval &ev, uint8_t)
{
	// The SLEB128 value is kept as its two's-complement bits.
	ev.push(VX_DWARF_EXPR_SIGNED | VX_DWARF_EXPR_VALUE, static_cast<uint64_t>(ev.sleb()));
	return true;
}

bool lit(Eval &ev, uint8_t op)
{
	vx_log_debug_in(kFn, "DW_OP_lit%u", unsigned(op - 0x30));
	// DW_OP_lit0..31: 0x35 pushes 5.
	ev.push(VX_DWARF_EXPR_VALUE, op - 0x30u);
	return true;
}

bool dup(Eval &ev, uint8_t)
{
	// Fails on an empty stack rather than reading below it.
	if (ev.er.head == 0)
		return ev.fail("DW_OP_dup: stack is empty");
	ev.push(ev.top().flags, ev.top().value);
	return true;
}

bool drop(Eval &ev, uint8_t)
{
	// Dropping from an empty stack is a no-op, not a failure.
	if (ev.er.head != 0)
		ev.er.head--;
	return true;
}

bool over(Eval &ev, uint8_t)
{
	if (!ev.needs(2))
		return false;
	vx_dwarf_expr_value v = ev.top(1);
	ev.push(v.flags, v.value);
	return true;
}

bool pick(Eval &ev, uint8_t)
{
	uint64_t index = 0;
	if (!ev.fixed(1, index))
		return false;
	// Index 0 is the top entry, so head entries allow indices 0..head-1.
	if (index >= ev.er.head)
		return ev.fail("DW_OP_pick: invalid index");
	vx_dwarf_expr_value v = ev.top(static_cast<uint32_t>(index));
	ev.push(v.flags, v.value);
	return true;
}

bool swap(Eval &ev, uint8_t)
{
	if (!ev.needs(2))
		return false;
	std::swap(ev.top(), ev.top(1));
	return true;
}

bool rot(Eval &ev, uint8_t)
{
	if (!ev.needs(3))
		return false;
	// The top moves to third place and the other two rise: bottom-to-top a b c becomes c a b.
	vx_dwarf_expr_value first = ev.top();
	ev.top() = ev.top(1);
	ev.top(1) = ev.top(2);
	ev.top(2) = first;
	return true;
}

bool nop(Eval &ev, uint8_t)
{
	uint8_t next = 0;
	// Consumes a run of following DW_OP_nop bytes in this one call.
	while (ev.code.peek_at(ev.code.offset(), next) && next == 0x96)
		ev.code.skip(1);
	return true;
}

bool piece(Eval &ev, uint8_t)
{
	uint64_t size = ev.uleb();
	vx_log_debug_in(kFn, "DW_OP_piece: %lx", (unsigned long)size);
	// The ULEB128 size is pushed as its own PIECE entry after the entry it describes.
	ev.push(VX_DWARF_EXPR_PIECE, size);
	return true;
}

bool stack_value(Eval &ev, uint8_t)
{
	if (!ev.needs(1))
		return false;
	vx_log_debug_in(kFn, "DW_OP_stack_value");
	ev.top().flags |= VX_DWARF_EXPR_VALUE;
	// A piece right after it continues a composite value; anything else
	// after it is not read.
	uint8_t next = 0;
	// Also done at the end of the code, where the peek fails.
	ev.done = !(ev.code.peek_at(ev.code.offset(), next) && next == 0x93);
	return true;
}

} // namespace

void ops_stack(Handler *t)
{
	// Opcodes 0x08..0x0f are the const1u..const8s pairs; 0x30..0x4f are lit0..lit31.
	for (uint8_t op = 0x08; op <= 0x0f; op++)
		t[op] = const_fixed;
	t[0x10] = constu;
	t[0x11] = consts;
	t[0x12] = dup;
	t[0x13] = drop;
	t[0x14] = over;
	t[0x15] = pick;
	t[0x16] = swap;
	t[0x17] = rot;
	for (unsigned op = 0x30; op <= 0x4f; op++)
		t[op] = lit;
	t[0x93] = piece;
	t[0x96] = nop;
	t[0x9f] = stack_value;
}

} // namespace vxi::dwarf::expr
