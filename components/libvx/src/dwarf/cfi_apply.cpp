// Rule application: the caller's registers from the row that covers a pc.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "vx/dwarf_expr.h"
#include "vx/internal/dwarf_unwind.h"
#include "vx/internal/log.h"
#include "vx/internal/md_unwind.h"
#include "vx/process.h"
#include "vx/register.h"
#include "vx/vx_unwind.h"

namespace {

// Function name attached to the log lines of rule application.
constexpr const char *kProcFn = "vx_dwarf_unwind_apply_proc";
using vxi::md::kAarch64Lr;
using vxi::md::kAarch64Pc;

bool fail(vx_error *error, const char *message, uint64_t value)
{
	vx_error_set(error, message, value);
	return false;
}

// Reads a register of the frame being unwound from, as held in the cursor. A register not marked
// valid there yields false rather than a stale value.
bool callee_value(const vx_unwind_cursor *cursor, vx_register_id_t r, uint64_t &out)
{
	if (!vx_register_set_valid(&cursor->registers, r))
		return false;
	out = cursor->registers.md.gp[r];
	return true;
}

// The number itself, or the word it addresses.
bool final_value(vx_unwind_cursor *cursor, uint32_t flags, uint64_t value, uint64_t &out, vx_error *error)
{
	// With VALUE the computed number is itself the register's value. Otherwise it is the address
	// of a saved 8-byte slot, and a short read fails with "incomplete read" at that address.
	if (flags & VX_DWARF_UNWIND_PROC_VALUE) {
		out = value;
		return true;
	}
	uint64_t word = 0;
	vx_error rerr{};
	if (vx_process_read(cursor->process, value, &word, sizeof word, &rerr) != static_cast<ssize_t>(sizeof word)) {
		vx_error_set(error, "incomplete read", value);
		vx_log_error_in(kProcFn, "Failed to read register value from %#llx: %s", static_cast<unsigned long long>(value),
		    error->message);
		return false;
	}
	out = word;
	return true;
}

// The CFA's rule is evaluated under the id one past the registers, which
// has no entry in the architecture's names.
vx_register_id_t cfa_id(const vx_arch *arch)
{
	return static_cast<vx_register_id_t>(arch->n_registers);
}

const char *register_label(const vx_arch *arch, vx_register_id_t r)
{
	if (r == cfa_id(arch))
		return "CFA";
	// The CFA pseudo-id is tested first because it equals n_registers, one past the name table;
	// any other id outside the table prints as "?".
	return r >= 0 && static_cast<size_t>(r) < arch->n_registers ? arch->register_name_lut[r] : "?";
}

// The rule's offset, multiplied by the CIE's data factor when FACTOR is set. The multiplication is
// done in unsigned arithmetic and cast back, so it wraps instead of overflowing. Example: offset 2
// with data factor -8 gives -16.
int64_t scaled(const vx_dwarf_unwind_proc *p, const vx_dwarf_unwind_fde *fde)
{
	int64_t f = (p->flags & VX_DWARF_UNWIND_PROC_FACTOR) ? fde->cie->data_factor : 1;
	return static_cast<int64_t>(static_cast<uint64_t>(p->md.offset.offset) * static_cast<uint64_t>(f));
}

// Shared by every rule applied in one step: the row, the CFA once it is computed, and the
// registers restored so far, which the aarch64 pc rule reads for x30.
struct frame_state {
	const vx_dwarf_unwind_rule_data *rules;
	uint64_t cfa;
	const vx_register_set *out; // what this step computed so far
};

// The expression's result with the CFA computed so far pushed first (0
// while the CFA itself is computed).
bool vm_value(vx_unwind_cursor *cursor, const frame_state &st, struct vx_dwarf_unwind *unwind,
    const vx_dwarf_unwind_proc *p, uint64_t &out, vx_error *error)
{
	// The evaluator's context is built from the unwinder's, with link_map copied to a local
	// because the context holds only its address. A failed evaluation keeps the evaluator's error;
	// a result that cannot be read as an integer becomes "invalid DWARF expression".
	const vx_dwarf_unwind_expr_context &c = unwind->parse.expr_context;
	uint64_t link_map = c.link_map;
	vx_dwarf_expr_context context{c.class_, c.relocate, c.tls_base, &link_map};
	const uint8_t *start = p->md.vm.data;
	vx_dwarf_cursor ds{start, start, start + p->md.vm.size, start + p->md.vm.size};
	vx_dwarf_expr_value cfa{VX_DWARF_EXPR_VALUE, st.cfa};
	auto er = std::make_unique<struct vx_dwarf_expr>();
	uint64_t kind = 0;
	if (!vx_dwarf_expr(er.get(), &context, &ds, cursor, &cfa, 1, nullptr, error))
		return false;
	if (!vx_dwarf_expr_ull_type(er.get(), &out, &kind))
		return fail(error, "invalid DWARF expression", 0);
	return true;
}

// Computes one value from rule p, either for register r or for the CFA (r is then cfa_id). For a
// register, a false return makes step_fde leave it out of the restored set; for the CFA, it fails
// the whole step.
bool apply_proc(vx_unwind_cursor *cursor, const frame_state &st, struct vx_dwarf_unwind *unwind,
    const vx_dwarf_unwind_proc *p, const vx_dwarf_unwind_fde *fde, vx_register_id_t r, uint64_t &out,
    vx_error *error)
{
	const vx_arch *arch = cursor->process->arch;
	switch (p->op) {
	case VX_DWARF_UNWIND_DEFAULT: {
		vx_log_debug_in(kProcFn, "DEFAULT");
		if (arch->arch_type == VX_ARCH_T_AARCH64 && r == kAarch64Pc) {
			// The return address: x30 as this step restored it when the
			// frame saved it, else the callee's live x30. Either may be
			// signed (pac-ret signs x30 before it is saved, and the live
			// x30 of a frame past its paciasp), so the pointer-authentication
			// bits are stripped before it becomes the caller's pc.
			bool found = false;
			// When the row has its own rule for x30, its restored value is in st.out only if x30
			// was stored earlier in this step's loop. Otherwise the valid check fails and the code
			// falls through to the inherit logic below.
			if (st.rules->reg_procs[kAarch64Lr].op != VX_DWARF_UNWIND_DEFAULT) {
				if (vx_register_set_valid(st.out, kAarch64Lr)) {
					out = st.out->md.gp[kAarch64Lr];
					found = true;
				}
			} else {
				found = callee_value(cursor, kAarch64Lr, out);
			}
			if (found) {
				out &= aarch64_ptrauth_mask(cursor->process);
				return true;
			}
		}
		// Other registers without a rule keep the callee's value only when the process reports
		// them as inherited; otherwise they are unavailable.
		bool inherit = false;
		if (!vx_process_should_inherit_reg(cursor->process, r, &inherit, error))
			return false;
		if (!inherit) {
			vx_log_debug_in(kProcFn, "Invalidating register %s as default", register_label(arch, r));
			return fail(error, "register is unavailable", static_cast<uint64_t>(r));
		}
		if (!callee_value(cursor, r, out))
			return fail(error, "failed to copy value of register", static_cast<uint64_t>(r));
		return true;
	}
	// An undefined rule: the register has no recoverable value in the caller.
	case VX_DWARF_UNWIND_INVALIDATE:
		vx_log_debug_in(kProcFn, "INVALIDATE");
		return fail(error, "no unwind information", 0);
	// Same value: the caller's register equals the callee's.
	case VX_DWARF_UNWIND_COPY:
		vx_log_debug_in(kProcFn, "COPY");
		if (!callee_value(cursor, r, out))
			return fail(error, "failed to copy value of register", static_cast<uint64_t>(r));
		return true;
	// Example: CFA 0x7ffc0020, offset 2 and data factor -8 read the slot at 0x7ffc0010; with VALUE
	// set, that address is itself the result.
	case VX_DWARF_UNWIND_CFA_OFFSET:
		vx_log_debug_in(kProcFn, "CFA_OFFSET");
		return final_value(cursor, p->flags, st.cfa + static_cast<uint64_t>(scaled(p, fde)), out, error);
	case VX_DWARF_UNWIND_VM:
		vx_log_debug_in(kProcFn, "VM");
		// The expression's result goes through final_value like the offset rules, so an expression
		// without VALUE yields the address of the slot to read.
		return vm_value(cursor, st, unwind, p, out, error) && final_value(cursor, p->flags, out, out, error);
	// The base is the callee's value of another register; e.g. sp 0x1000 with an unscaled offset
	// of 16 gives 0x1010.
	case VX_DWARF_UNWIND_REG_OFFSET: {
		vx_log_debug_in(kProcFn, "REG_OFFSET");
		uint64_t base;
		if (!callee_value(cursor, p->md.offset.reg, base))
			return fail(error, "failed to read value of register", static_cast<uint64_t>(p->md.offset.reg));
		return final_value(cursor, p->flags, base + static_cast<uint64_t>(scaled(p, fde)), out, error);
	}
	}
	// Reached for an op outside the enumerated cases.
	return fail(error, "Unrecognized unwind procedure", p->op);
}

// Dumps the FDE's instruction bytes for debugging, capped by the 129-byte buffer. The first byte
// takes two characters and each later one three, so at most 43 bytes are shown (n reaches 128) and
// the terminator still fits.
void log_instructions(const vx_dwarf_unwind_fde *fde)
{
	char hex[129];
	size_t n = 0;
	for (const uint8_t *p = fde->cursor.cursor; p < fde->cursor.u_end && n + 3 < sizeof hex; p++)
		n += static_cast<size_t>(snprintf(hex + n, sizeof hex - n, n ? " %02x" : "%02x", *p));
	hex[n] = '\0';
	vx_log_debug_in("vx_dwarf_unwind_apply_fde", "FDE %#llx instructions @ %#llx: %s",
	    static_cast<unsigned long long>(fde->offset),
	    static_cast<unsigned long long>(fde->cursor.cursor - fde->cursor.start), hex);
}

// The CIE's return-address column undefined: the frame is the outermost
// one (the pc has no rule of its own to tell).
bool return_address_undefined(const vx_arch *arch, const vx_dwarf_unwind_fde *fde,
    const vx_dwarf_unwind_rule_data &rules)
{
	vx_register_id_t ra = fde->cie->return_reg;
	// The column must name both an architecture register and a slot of the rule table; any other
	// value means the outermost check does not apply.
	if (ra < 0 || static_cast<size_t>(ra) >= arch->n_registers || ra >= VX_DWARF_UNWIND_REGISTERS)
		return false;
	return rules.reg_procs[ra].op == VX_DWARF_UNWIND_INVALIDATE;
}

} // namespace

// Builds a private parse cursor over the FDE's instruction bytes, so neither the FDE nor
// unwind->parse is advanced. The row starts as the CIE's initial rules and location starts at the
// FDE's range start; parse_rule updates both. A rule that fails to parse is only logged, and the
// loop goes on.
void vx_dwarf_unwind_row(struct vx_dwarf_unwind *unwind, vx_process *process, const vx_arch *arch,
    const vx_dwarf_unwind_fde *fde, uint64_t pc, vx_dwarf_unwind_rule_data *rules)
{
	// The CIE's initial row, then the FDE's instructions up to pc.
	auto holder = std::make_unique<vx_dwarf_unwind_parse_cursor>();
	vx_dwarf_unwind_parse_cursor *pcur = holder.get();
	pcur->unwind = unwind;
	pcur->process = process;
	pcur->arch = arch;
	pcur->cursor = fde->cursor;
	pcur->section_offset = unwind->parse.section_offset;
	pcur->section_addr = unwind->parse.section_addr;
	pcur->flags = unwind->parse.flags;
	pcur->fde = fde;
	*rules = fde->cie->default_rule;
	uint64_t location = fde->range.start;
	// Example: range start 0x1000 and pc 0x1002. When an instruction moves location to 0x1004 the
	// loop stops, so the rules after that advance, which hold from 0x1004 on, are never applied.
	while (pcur->cursor.cursor < pcur->cursor.u_end) {
		vx_error rerr{};
		if (!vx_dwarf_unwind_parse_rule(pcur, fde->cie, rules, &location, fde->class_, &rerr))
			vx_log_debug_in("vx_dwarf_unwind_apply_fde", "Failed to read rule from FDE %#llx: %s",
			    static_cast<unsigned long long>(fde->offset), rerr.message);
		// The rules in hand are the row up to this location.
		if (location > pc)
			break;
	}
}

// One unwind step through an FDE. It builds the row at the cursor's lookup pc, and an undefined
// return column ends the walk with DONE. It then computes the CFA and applies each register's rule
// with it. Only a CFA failure fails the step; a register whose rule fails is simply absent from
// out.
enum vx_unwind_result vx_dwarf_unwind_step_fde(vx_unwind_cursor *cursor, struct vx_dwarf_unwind *unwind,
    const vx_dwarf_unwind_fde *fde, vx_register_set *out, vx_error *error)
{
	const vx_arch *arch = cursor->process->arch;
	uint64_t pc = vx_unwind_cursor_lookup_pc(cursor);
	log_instructions(fde);
	vx_dwarf_unwind_rule_data rules;
	vx_dwarf_unwind_row(unwind, cursor->process, arch, fde, pc, &rules);
	if (return_address_undefined(arch, fde, rules)) {
		vx_log_debug_in("vx_dwarf_unwind_apply_fde", "Return address undefined at PC %#llx: outermost frame",
		    static_cast<unsigned long long>(pc));
		return VX_UNWIND_RESULT_DONE;
	}
	*out = {};
	// The CFA is computed first, with 0 in st.cfa, because the register rules need its value.
	frame_state st{&rules, 0, out};
	uint64_t cfa;
	if (!apply_proc(cursor, st, unwind, &rules.cfa_proc, fde, cfa_id(arch), cfa,
		error)) {
		vx_log_debug_in("vx_dwarf_unwind_apply_fde", "Failed to unwind CFA from PC %#llx: %s",
		    static_cast<unsigned long long>(pc), error->message);
		return VX_UNWIND_RESULT_FAILURE;
	}
	vx_log_debug_in("vx_dwarf_unwind_apply_fde", "Unwound CFA %#llx from PC %#llx", static_cast<unsigned long long>(cfa),
	    static_cast<unsigned long long>(pc));
	st.cfa = cfa;
	// Registers are visited in id order, bounded by both the architecture and the rule table. Each
	// failure is logged with its own error, so the caller's error is left untouched.
	for (size_t r = 0; r < arch->n_registers && r < VX_DWARF_UNWIND_REGISTERS; r++) {
		uint64_t value;
		vx_error rerr{};
		auto id = static_cast<vx_register_id_t>(r);
		if (apply_proc(cursor, st, unwind, &rules.reg_procs[r], fde, id, value, &rerr)) {
			vx_register_set_store(out, arch, id, value);
			vx_log_debug_in("vx_dwarf_unwind_apply_fde", "Unwound register %s to %#llx from PC %#llx",
			    arch->register_name_lut[r], static_cast<unsigned long long>(value), static_cast<unsigned long long>(pc));
		} else {
			vx_log_debug_in("vx_dwarf_unwind_apply_fde", "Failed to unwind register %u from PC %#llx: %s",
			    static_cast<unsigned>(r), static_cast<unsigned long long>(pc), rerr.message);
		}
	}
	// The stack pointer is set to the CFA last, replacing whatever its own rule gave.
	vx_register_set_store(out, arch, arch->sp_register_id, cfa);
	return VX_UNWIND_RESULT_SUCCESS;
}

// DONE (the outermost frame) is reported as false with "no unwind information", the same as a
// failure.
bool vx_dwarf_unwind_apply_fde(vx_unwind_cursor *cursor, struct vx_dwarf_unwind *unwind, const vx_dwarf_unwind_fde *fde,
    vx_register_set *out, vx_error *error)
{
	enum vx_unwind_result r = vx_dwarf_unwind_step_fde(cursor, unwind, fde, out, error);
	if (r == VX_UNWIND_RESULT_DONE)
		vx_error_set(error, "no unwind information", 0);
	return r == VX_UNWIND_RESULT_SUCCESS;
}

// Unwinds from the FDE at a byte offset into the section. The offset is checked against the whole
// section length, the CIEs are initialized, and a parse cursor is placed at the offset with
// CIE_ON_DEMAND set. The entry there must be an FDE; any parse error is replaced by a generic one
// carrying the offset.
bool vx_dwarf_unwind_apply_fde_from_offset(vx_unwind_cursor *cursor, struct vx_dwarf_unwind *unwind, uint32_t offset,
    vx_register_set *out, vx_error *error)
{
	if (offset >= static_cast<uint64_t>(unwind->parse.cursor.end - unwind->parse.cursor.start))
		return fail(error, "invalid FDE offset exceeded eh_frame section length", offset);
	if (!vx_dwarf_unwind_cies_init(unwind, error))
		return false;
	auto pc = std::make_unique<vx_dwarf_unwind_parse_cursor>();
	pc->unwind = unwind;
	pc->process = cursor->process;
	pc->arch = cursor->process->arch;
	pc->cursor = unwind->parse.cursor;
	pc->cursor.cursor = pc->cursor.start + offset;
	pc->section_offset = unwind->parse.section_offset;
	pc->section_addr = unwind->parse.section_addr;
	pc->flags = unwind->parse.flags | VX_DWARF_UNWIND_P_CIE_ON_DEMAND;
	auto entry = std::make_unique<vx_dwarf_unwind_entry>();
	vx_dwarf_unwind_parse_type type;
	vx_error perr{};
	if (vx_dwarf_unwind_parse_entry(pc.get(), VX_DWARF_UNWIND_PARSE_T_FDE, entry.get(), &type, &perr) !=
	    VX_DWARF_UNWIND_PARSE_SUCCESS)
		return fail(error, "failed to parse FDE lookup", offset);
	return vx_dwarf_unwind_apply_fde(cursor, unwind, &entry->fde, out, error);
}
