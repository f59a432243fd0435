// The call-frame instruction interpreter: builds the rule row of a location.
#include <cinttypes>

#include "vx/bf.h"
#include "vx/internal/dwarf_unwind.h"
#include "vx/internal/log.h"

namespace {

// Interprets DWARF call-frame instructions into a row of rules: one for the CFA and one per
// register. vx_dwarf_unwind_parse_rule decodes each instruction's operands from a local window by
// its opcode's operand shape, then commits the window to the parse cursor. It executes the
// instruction on a machine that edits the caller's row, the location, and the remember and restore
// stack kept in the parse cursor, and returns after each location change.
// vx_dwarf_unwind_rule_scan decodes the same operands without executing anything, to reject an
// expression block that runs past its entry.
constexpr const char *kRuleFn = "vx_dwarf_unwind_parse_rule";

// Operands of one instruction, decoded before any check so that a failing
// instruction is still skipped whole.
struct operands {
	uint64_t reg = 0;
	uint64_t reg2 = 0;
	uint64_t u = 0;
	int64_t s = 0;
	const uint8_t *block = nullptr;
	uint64_t block_size = 0;
	uint64_t field = 0; // run-time address of a DW_CFA_set_loc operand
};

// Operand layouts: R is one ULEB register, RU a register and a ULEB, RS a register and an SLEB, RR
// two registers, and U or S one ULEB or SLEB. B is a ULEB length followed by that many bytes, RB a
// register before such a block, ADDR one address, and D1, D2 and D4 unsigned values of that many
// bytes.
enum shape : uint8_t { NONE, R, RU, RS, RR, U, S, B, RB, ADDR, D1, D2, D4 };

// Covers opcodes below 0x40 only. The default gives no operands, and known_opcode keeps both
// callers from decoding an opcode that has no case here.
shape opcode_shape(uint8_t op)
{
	switch (op) {
	case 0x00: case 0x0a: case 0x0b: case 0x2d: return NONE;
	case 0x01: return ADDR;
	case 0x02: return D1;
	case 0x03: return D2;
	case 0x04: return D4;
	case 0x05: case 0x0c: case 0x14: return RU;
	case 0x06: case 0x07: case 0x08: case 0x0d: return R;
	case 0x09: return RR;
	case 0x0e: case 0x2e: return U;
	case 0x0f: return B;
	case 0x10: case 0x16: return RB;
	case 0x11: case 0x12: case 0x15: return RS;
	case 0x13: return S;
	default: return NONE;
	}
}

// A cut operand and a block longer than the bytes left are told apart because
// vx_dwarf_unwind_rule_scan rejects only the second.
enum class decoded { ok, truncated, expression_past_entry };

// DW_CFA_set_loc's operand is a pointer like the FDE's pc begin: in the
// CIE's pointer encoding in .eh_frame, an address of the CIE's address size
// in .debug_frame; the entry's length format plays no part.
bool read_address(vxi::Cursor &c, const vx_dwarf_unwind_parse_cursor *pc, const vx_dwarf_unwind_cie *cie, operands &o)
{
	if (!(pc->flags & VX_DWARF_UNWIND_P_EH))
		return c.uint_n(vx_dwarf_unwind_cie_address_width(cie), o.u);
	o.field = pc->section_addr + c.offset();
	// A read error is dropped; decode reports it only as a truncated instruction.
	vx_error ignored{};
	return vx_dwarf_unwind_read_pointer(pc, c, &cie->ptr_encoding, &o.u, &ignored);
}

decoded decode(vxi::Cursor &c, shape sh, const vx_dwarf_unwind_parse_cursor *pc, const vx_dwarf_unwind_cie *cie,
    operands &o)
{
	bool ok = false;
	switch (sh) {
	case NONE: ok = true; break;
	case R: ok = c.uleb128(o.reg); break;
	case RU: ok = c.uleb128(o.reg) && c.uleb128(o.u); break;
	case RS: ok = c.uleb128(o.reg) && c.sleb128(o.s); break;
	case RR: ok = c.uleb128(o.reg) && c.uleb128(o.reg2); break;
	case U: ok = c.uleb128(o.u); break;
	case S: ok = c.sleb128(o.s); break;
	case B:
	case RB:
		if ((sh == RB && !c.uleb128(o.reg)) || !c.uleb128(o.block_size))
			return decoded::truncated;
		// Example: a block length of 10 with 4 bytes left is expression_past_entry, not truncated.
		// Otherwise the block is recorded as a pointer into the instruction bytes and skipped.
		if (o.block_size > c.remaining())
			return decoded::expression_past_entry;
		o.block = c.here();
		ok = c.skip(o.block_size);
		break;
	case ADDR: ok = read_address(c, pc, cie, o); break;
	case D1: ok = c.uint_n(1, o.u); break;
	case D2: ok = c.uint_n(2, o.u); break;
	case D4: ok = c.uint_n(4, o.u); break;
	}
	return ok ? decoded::ok : decoded::truncated;
}

// Opcodes from 0x40 carry their kind in the top two bits and a 6-bit operand in the low six, and
// only kind 2 has a further ULEB. Example: 0x86 is kind 2 for register 6, followed by a ULEB
// offset.
shape shape_of(uint8_t op) { return op >= 0x40 ? (op >> 6 == 2 ? U : NONE) : opcode_shape(op); }

bool fail(vx_error *error, const char *message, uint64_t value)
{
	vx_error_set(error, message, value);
	return false;
}

// Holds one call's interpreter state: the parse cursor, whose stack keeps remembered rows; the
// CIE, for factors and default rules; the row being edited; and the location, which may be null.
struct machine {
	vx_dwarf_unwind_parse_cursor *pc;
	const vx_dwarf_unwind_cie *cie;
	vx_dwarf_unwind_rule_data *rules;
	uint64_t *location;
	vx_error *error;

	const char *name(int64_t id) const
	{
		// Ids out of range print as ? in the logs.
		return id >= 0 && static_cast<size_t>(id) < pc->arch->n_registers ? pc->arch->register_name_lut[id] : "?";
	}

	// A register operand mapped to its id; false when the architecture has none.
	bool reg(uint64_t dwarf, vx_register_id_t &id, const char *message = "invalid register")
	{
		// The id must also be below VX_DWARF_UNWIND_REGISTERS, because it indexes the fixed-size
		// reg_procs row.
		id = pc->arch->dwarf_register_id(static_cast<int64_t>(dwarf));
		if (id < 0 || static_cast<size_t>(id) >= pc->arch->n_registers || id >= VX_DWARF_UNWIND_REGISTERS)
			return fail(error, message, dwarf);
		return true;
	}

	// A CFA base register, kept as read but bounded by the register count.
	bool cfa_reg(uint64_t dwarf, vx_register_id_t &id)
	{
		if (dwarf >= pc->arch->n_registers)
			return fail(error, "invalid register", dwarf);
		id = static_cast<vx_register_id_t>(dwarf);
		return true;
	}

	bool set_loc(uint64_t value)
	{
		// A row built without a location cannot move it, so any location instruction fails there.
		if (location == nullptr)
			return fail(error, "unexpected CFA location update", 0);
		*location = value;
		return true;
	}

	// DW_CFA_set_loc: its operand resolved as the FDE's pc begin is.
	bool set_loc_operand(const operands &o)
	{
		// With no location this reports the same error as set_loc.
		if (location == nullptr)
			return set_loc(0);
		uint64_t address = o.u;
		// In .eh_frame the operand is resolved like the pc begin, with the CIE's pointer encoding,
		// the operand's address and the FDE. In .debug_frame only the file's relocation is added.
		if (pc->flags & VX_DWARF_UNWIND_P_EH) {
			if (!vx_dwarf_unwind_resolve_code_address(pc, o.field, o.u, &cie->ptr_encoding, pc->fde, &address, error))
				return false;
		} else if (pc->unwind != nullptr) {
			address += vx_bf_relocate(pc->unwind->bf);
		}
		vx_log_debug_in(kRuleFn, "DW_CFA_set_loc %#llx", static_cast<unsigned long long>(address));
		return set_loc(address);
	}

	// Replaces the register's whole rule. The offset is stored as decoded, and the passed flags
	// mark whether it is factored and whether the rule yields a value.
	bool offset_rule(uint64_t dwarf, int64_t offset, uint32_t flags)
	{
		vx_register_id_t id;
		if (!reg(dwarf, id))
			return false;
		auto &p = rules->reg_procs[id];
		p = {};
		p.op = VX_DWARF_UNWIND_CFA_OFFSET;
		p.md.offset.offset = offset;
		p.flags = flags;
		vx_log_debug_in(kRuleFn, "DW_CFA_offset %s %lld", name(id), static_cast<long long>(offset));
		return true;
	}

	bool simple_rule(uint64_t dwarf, vx_dwarf_unwind_op op)
	{
		vx_register_id_t id;
		if (!reg(dwarf, id))
			return false;
		rules->reg_procs[id] = {};
		rules->reg_procs[id].op = op;
		return true;
	}

	// Resets the register to its entry in the CIE's default_rule row.
	bool restore(uint64_t dwarf, const char *message)
	{
		vx_register_id_t id;
		if (!reg(dwarf, id, message))
			return false;
		rules->reg_procs[id] = cie->default_rule.reg_procs[id];
		return true;
	}

	// Sets the CFA to register plus offset, dropping whatever rule it had before.
	bool def_cfa(uint64_t dwarf, int64_t offset, uint32_t flags)
	{
		vx_register_id_t id;
		if (!cfa_reg(dwarf, id))
			return false;
		auto &p = rules->cfa_proc;
		p = {};
		p.op = VX_DWARF_UNWIND_REG_OFFSET;
		p.md.offset.reg = id;
		p.md.offset.offset = offset;
		p.flags = flags;
		vx_log_debug_in(kRuleFn, "DW_CFA_def_cfa %s %lld", name(id), static_cast<long long>(offset));
		return true;
	}

	// Changes only the offset of a register-plus-offset CFA, and sets or clears the factor flag to
	// match; any other CFA rule is an error.
	bool cfa_offset(int64_t offset, bool factored, const char *message)
	{
		auto &p = rules->cfa_proc;
		if (p.op != VX_DWARF_UNWIND_REG_OFFSET)
			return fail(error, message, p.op);
		p.md.offset.offset = offset;
		if (factored)
			p.flags |= VX_DWARF_UNWIND_PROC_FACTOR;
		else
			p.flags &= ~VX_DWARF_UNWIND_PROC_FACTOR;
		return true;
	}

	// Stores the block's pointer and size, not its bytes, so the rule refers back into the
	// instruction bytes.
	bool vm(vx_dwarf_unwind_proc &p, const operands &o, uint32_t flags)
	{
		p = {};
		p.op = VX_DWARF_UNWIND_VM;
		p.md.vm.data = o.block;
		p.md.vm.size = o.block_size;
		p.flags = flags;
		return true;
	}

	// For opcodes from 0x40 the top two bits choose advance, offset or restore; all other opcodes
	// go by their full value. Example: 0x48 with code factor 4 moves the location by 8 * 4 = 32.
	bool execute(uint8_t op, const operands &o)
	{
		uint64_t cf = cie->code_factor;
		switch (op >> 6) {
		case 1:
			vx_log_debug_in(kRuleFn, "DW_CFA_advance_loc %llu", static_cast<unsigned long long>((op & 0x3f) * cf));
			return set_loc(*location_or_zero() + (op & 0x3f) * cf);
		case 2: return offset_rule(op & 0x3f, static_cast<int64_t>(o.u), VX_DWARF_UNWIND_PROC_FACTOR);
		case 3: return restore(op & 0x3f, "invalid restore register index");
		default: break;
		}
		vx_register_id_t id;
		switch (op) {
		case 0x00: return true;
		case 0x01: return set_loc_operand(o);
		// The 1-, 2- and 4-byte advances all scale their delta by the code factor.
		case 0x02: case 0x03: case 0x04: return set_loc(*location_or_zero() + o.u * cf);
		case 0x05: return offset_rule(o.reg, static_cast<int64_t>(o.u), VX_DWARF_UNWIND_PROC_FACTOR);
		case 0x06: return restore(o.reg, "invalid restore register index");
		case 0x07: return simple_rule(o.reg, VX_DWARF_UNWIND_INVALIDATE);
		case 0x08: return simple_rule(o.reg, VX_DWARF_UNWIND_COPY);
		// The first register takes the value of the second, with a zero offset left by the reset.
		case 0x09: {
			vx_register_id_t second;
			if (!reg(o.reg, id) || !reg(o.reg2, second))
				return false;
			auto &p = rules->reg_procs[id];
			p = {};
			p.op = VX_DWARF_UNWIND_REG_OFFSET;
			p.md.offset.reg = second;
			p.flags = VX_DWARF_UNWIND_PROC_VALUE;
			vx_log_debug_in(kRuleFn, "DW_CFA_register %s %s", name(id), name(second));
			return true;
		}
		// Pushes a copy of the whole row, CFA included. The stack lives in the parse cursor, which
		// callers empty before each entry, and holds at most VX_DWARF_UNWIND_STACK rows.
		case 0x0a:
			if (pc->stack.ix >= VX_DWARF_UNWIND_STACK)
				return fail(error, "CFA rule stack exceeded maximum size", 0);
			pc->stack.rules[pc->stack.ix++] = *rules;
			vx_log_debug_in(kRuleFn, "DW_CFA_remember_state");
			return true;
		// Pops the last remembered row over the current one, CFA included.
		case 0x0b:
			if (pc->stack.ix == 0)
				return fail(error, "CFA rule stack empty", 0);
			*rules = pc->stack.rules[--pc->stack.ix];
			return true;
		case 0x0c: return def_cfa(o.reg, static_cast<int64_t>(o.u), VX_DWARF_UNWIND_PROC_VALUE);
		// Changes only the base register and keeps the offset.
		case 0x0d:
			if (rules->cfa_proc.op != VX_DWARF_UNWIND_REG_OFFSET)
				return fail(error,
				    "operation VX_DW_CFA_def_cfa_register applied to CFA operations not based on register offsets",
				    rules->cfa_proc.op);
			if (!cfa_reg(o.reg, id))
				return false;
			rules->cfa_proc.md.offset.reg = id;
			return true;
		case 0x0e:
			return cfa_offset(static_cast<int64_t>(o.u), false,
			    "operation VX_DW_CFA_def_cfa_offset applied to CFA operations not based on register offsets");
		// The old flags are read before vm clears the rule, so they carry over with VALUE added.
		case 0x0f: return vm(rules->cfa_proc, o, rules->cfa_proc.flags | VX_DWARF_UNWIND_PROC_VALUE);
		case 0x10: return reg(o.reg, id) && vm(rules->reg_procs[id], o, 0);
		case 0x11: return offset_rule(o.reg, o.s, VX_DWARF_UNWIND_PROC_FACTOR);
		case 0x12: return def_cfa(o.reg, o.s, VX_DWARF_UNWIND_PROC_VALUE | VX_DWARF_UNWIND_PROC_FACTOR);
		case 0x13:
			return cfa_offset(o.s, true,
			    "operation VX_DW_CFA_def_cfa_offset_sf applied to CFA operations not based on register offsets");
		case 0x14: return offset_rule(o.reg, static_cast<int64_t>(o.u), VX_DWARF_UNWIND_PROC_VALUE | VX_DWARF_UNWIND_PROC_FACTOR);
		case 0x15: return offset_rule(o.reg, o.s, VX_DWARF_UNWIND_PROC_VALUE | VX_DWARF_UNWIND_PROC_FACTOR);
		case 0x16: return reg(o.reg, id) && vm(rules->reg_procs[id], o, VX_DWARF_UNWIND_PROC_VALUE);
		// Accepted with no effect on AArch64 only; on any other architecture it fails.
		case 0x2d:
			if (pc->arch->arch_type == VX_ARCH_T_AARCH64) {
				vx_log_debug_in(kRuleFn, "DW_CFA_AARCH64_negate_ra_state");
				return true;
			}
			vx_log_debug_in(kRuleFn, "DW_CFA_GNU_window_save: unsupported CFA");
			return fail(error, "invalid CFA operation", op);
		// Its operand was already consumed, and the row is left unchanged.
		case 0x2e: return true;
		default: return fail(error, "invalid CFA operation", op);
		}
	}

	// location_or_zero lets an advance form its sum without a null location; set_loc then reports
	// the error.
	uint64_t zero = 0;
	uint64_t *location_or_zero() { return location != nullptr ? location : &zero; }
};

// Opcodes from 0x40 are always accepted; below that, only 0x00 to 0x16, 0x2d and 0x2e.
bool known_opcode(uint8_t op)
{
	return op >= 0x40 || op <= 0x16 || op == 0x2d || op == 0x2e;
}

} // namespace

// Zeroes the CFA rule and every register rule.
void vx_dwarf_unwind_rule_data_init(vx_dwarf_unwind_rule_data *rules) { *rules = {}; }

// Runs instructions from the cursor up to u_end, editing rules; location may be null when the row
// has no location. It returns true right after an instruction that moves the location, leaving the
// cursor after it, so the caller can test the new location and call again to go on. It also
// returns true at the end of the instructions.
bool vx_dwarf_unwind_parse_rule(vx_dwarf_unwind_parse_cursor *pc, const vx_dwarf_unwind_cie *cie,
    vx_dwarf_unwind_rule_data *rules, uint64_t *location, vx_dwarf_debug_class /*class_*/, vx_error *error)
{
	machine m{pc, cie, rules, location, error};
	while (pc->cursor.cursor < pc->cursor.u_end) {
		vxi::Cursor c = vxi::cfi_window(pc->cursor);
		uint64_t at = c.offset();
		uint8_t op = 0;
		c.u8(op);
		vx_log_debug_in(kRuleFn, "%#llx unwind op %#x (code=%#x mod=%#x)", static_cast<unsigned long long>(at), op,
		    op >> 6, op & 0x3f);
		operands o;
		// An unknown opcode still consumes its byte before failing.
		if (!known_opcode(op)) {
			vxi::cfi_commit(pc->cursor, c);
			return fail(error, "invalid CFA operation", op);
		}
		decoded d = decode(c, shape_of(op), pc, cie, o);
		if (d != decoded::ok) {
			// Operands running past the entry: nothing more to execute.
			pc->cursor.cursor = pc->cursor.u_end;
			if (d == decoded::expression_past_entry)
				return fail(error, "expression runs past its entry", o.block_size);
			return fail(error, "truncated CFA instruction", op);
		}
		// A failing instruction has still consumed its operands.
		vxi::cfi_commit(pc->cursor, c);
		// True for the advance opcodes from 0x40 and for 0x01 to 0x04.
		bool is_loc = op >= 0x40 ? op >> 6 == 1 : op >= 0x01 && op <= 0x04;
		if (!m.execute(op, o))
			return false;
		if (is_loc)
			return true;
	}
	return true;
}

// Decodes every instruction in the window without executing it or moving the parse cursor. Unknown
// opcodes pass as single bytes. Only a block longer than the bytes left fails; a cut operand ends
// the scan with success.
bool vx_dwarf_unwind_rule_scan(const vx_dwarf_unwind_parse_cursor *pc, const vx_dwarf_unwind_cie *cie, vx_error *error)
{
	vxi::Cursor c = vxi::cfi_window(pc->cursor);
	uint8_t op;
	while (c.u8(op)) {
		operands o;
		decoded d = known_opcode(op) ? decode(c, shape_of(op), pc, cie, o) : decoded::ok;
		if (d == decoded::expression_past_entry)
			return fail(error, "expression runs past its entry", o.block_size);
		// The bytes of a cut operand are no instructions, as the interpreter
		// stops there too.
		if (d == decoded::truncated)
			break;
	}
	return true;
}
