// Operations that read the frame: register locations, register-relative
// addresses, the frame base and the CFA.
#include "vx/internal/dwarf_expr.h"
#include "vx/internal/log.h"
#include "vx/register.h"
#include "vx/vx_unwind.h"

namespace vxi::dwarf::expr {
namespace {

constexpr const char *kFn = "vx_dwarf_expr";

// Pushes a register location, not its content: DW_OP_reg0..31 (0x50..0x6f) carry the DWARF number
// in the opcode, so 0x53 names register 3, while DW_OP_regx (0x90) reads it as a ULEB128 operand.
bool reg(Eval &ev, uint8_t op)
{
	uint64_t n = op == 0x90 ? ev.uleb() : uint64_t(op - 0x50);
	ev.reg_bit(n);
	ev.push(VX_DWARF_EXPR_REGISTER, n);
	return true;
}

// The value of DWARF register n in the frame, mapped to the register set.
bool reg_value(Eval &ev, uint64_t n, uint64_t &value, vx_register_id_t &id)
{
	const vx_unwind_cursor *un = ev.er.un;
	// Starts at n_registers, which the check below rejects, so a number above INT64_MAX that
	// cannot be passed to dwarf_register_id fails with it.
	id = static_cast<vx_register_id_t>(ev.arch->n_registers);
	if (n <= INT64_MAX)
		id = ev.arch->dwarf_register_id(static_cast<int64_t>(n));
	// The mapped id must lie below the architecture's register count and hold a valid value in the
	// cursor's register set.
	if (id < 0 || static_cast<size_t>(id) >= ev.arch->n_registers || !vx_register_set_valid(&un->registers, id))
		return ev.fail("invalid register", n);
	value = un->registers.md.gp[id];
	return true;
}

bool breg(Eval &ev, uint8_t op)
{
	// DW_OP_breg0..31 (0x70..0x8f) take the register from the opcode and DW_OP_bregx (0x92) from a
	// ULEB128; both then read an SLEB128 offset before any check.
	uint64_t n = op == 0x92 ? ev.uleb() : uint64_t(op - 0x70);
	int64_t offset = ev.sleb();
	if (!(ev.er.un->flags & VX_UNWIND_CURSOR_F_REGISTERS))
		return ev.fail(op == 0x92 ? "operation DW_OP_bregx unsupported without register values"
		                          : "operation DW_OP_breg unsupported without register values");
	uint64_t value = 0;
	vx_register_id_t id = 0;
	if (!reg_value(ev, n, value, id))
		return false;
	// breg marks its DWARF number, bregx the register it maps to.
	ev.reg_bit(op == 0x92 ? static_cast<uint64_t>(id) : n);
	// Unsigned addition wraps, so a negative offset subtracts: content 0x1000 with offset -16
	// gives 0xff0.
	uint64_t address = value + static_cast<uint64_t>(offset);
	vx_log_debug_in(kFn, "DW_OP_breg%u %#llx + %#llx = %#llx", unsigned(n), (unsigned long long)value,
	    (unsigned long long)offset, (unsigned long long)address);
	ev.push(VX_DWARF_EXPR_ADDRESS, address);
	return true;
}

bool fbreg(Eval &ev, uint8_t)
{
	int64_t offset = ev.sleb();
	const vx_unwind_cursor *un = ev.er.un;
	if (!(un->flags & VX_UNWIND_CURSOR_F_FRAME))
		return ev.fail("DW_OP_fbreg unsupported without frame context");
	// The same wrap rule applies against the cursor's frame base fb.
	uint64_t address = un->fb + static_cast<uint64_t>(offset);
	vx_log_debug_in(kFn, "DW_OP_fbreg: %#lx %ld %#llx = %#llx", (unsigned long)un->fb, (long)offset,
	    (unsigned long long)offset, (unsigned long long)address);
	ev.push(VX_DWARF_EXPR_ADDRESS, address);
	return true;
}

bool call_frame_cfa(Eval &ev, uint8_t)
{
	const vx_unwind_cursor *un = ev.er.un;
	if (!(un->flags & VX_UNWIND_CURSOR_F_FRAME))
		return ev.fail("DW_OP_call_frame_cfa unsupported without frame context");
	vx_log_debug_in(kFn, "DW_OP_call_frame_cfa: %#lx", (unsigned long)un->cfa);
	ev.push(VX_DWARF_EXPR_ADDRESS, un->cfa);
	return true;
}

} // namespace

void ops_frame(Handler *t)
{
	// The table is indexed by opcode; regx and bregx share the handlers of their opcode-encoded
	// forms.
	for (unsigned op = 0x50; op <= 0x6f; op++)
		t[op] = reg;
	t[0x90] = reg;
	for (unsigned op = 0x70; op <= 0x8f; op++)
		t[op] = breg;
	t[0x92] = breg;
	t[0x91] = fbreg;
	t[0x9c] = call_frame_cfa;
}

} // namespace vxi::dwarf::expr
