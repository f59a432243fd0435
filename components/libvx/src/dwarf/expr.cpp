// The evaluation loop of the DWARF expression stack machine: dispatch by
// opcode over a fixed table, the stack-full check before every operation,
// and the readers of the answer on top of the stack.
#include <array>
#include <cstring>

#include "vx/internal/dwarf_expr.h"
#include "vx/internal/log.h"
#include "vx/process.h"
#include "vx/vx_unwind.h"

namespace vxi::dwarf::expr {

const char kInvalid[] = "invalid DWARF expression";
const char kUnsupported[] = "unsupported operation";

// Accumulates 7 bits per byte, low group first, and drops bits past 64. For example, 0xe5 0x8e
// 0x26 gives 0x65 + (0x0e << 7) + (0x26 << 14) = 624485. If the code ends mid-number, the bits
// read so far are returned.
uint64_t Eval::uleb()
{
	uint64_t v = 0;
	unsigned shift = 0;
	// Starts with the high bit set so the loop reads at least one byte.
	uint8_t b = 0x80;
	while ((b & 0x80) && code.u8(b)) {
		if (shift < 64)
			v |= uint64_t(b & 0x7f) << shift;
		shift += 7;
	}
	return v;
}

int64_t Eval::sleb()
{
	uint64_t v = 0;
	unsigned shift = 0;
	uint8_t b = 0x80, last = 0;
	while ((b & 0x80) && code.u8(b)) {
		if (shift < 64)
			v |= uint64_t(b & 0x7f) << shift;
		shift += 7;
		last = b;
	}
	// Sign-extends from bit 6 of the last byte. A single 0x7f gives 0x7f, then ~0 << 7 is ORed in,
	// giving -1. The shift < 64 test avoids an undefined full-width shift.
	if (shift < 64 && (last & 0x40))
		v |= ~uint64_t(0) << shift;
	return static_cast<int64_t>(v);
}

namespace {

using Table = std::array<Handler, 0xf8>;

const Table &table()
{
	// Built once on first use. Each ops_ group fills its own slots, slots left null are reported
	// unsupported, and the assignments below override whatever the groups set at those indices.
	static const Table t = [] {
		Table t{};
		ops_stack(t.data());
		ops_arith(t.data());
		ops_branch(t.data());
		ops_frame(t.data());
		ops_memory(t.data());
		ops_entry(t.data());
		// Known operations this evaluator declines; convert's operand is
		// read first.
		t[0x9e] = [](Eval &ev, uint8_t op) { return ev.fail(kUnsupported, op); };
		// Pushes the context's object as an address when the context supplies one.
		t[0x97] = [](Eval &ev, uint8_t op) {
			if (!ev.ctx.has_object)
				return ev.fail(kUnsupported, op);
			ev.push(VX_DWARF_EXPR_ADDRESS, ev.ctx.object);
			return true;
		};
		t[0xf7] = [](Eval &ev, uint8_t op) {
			// Reading the operand first leaves the code position past it before the failure.
			vx_log_debug_in("vx_dwarf_expr", "DW_OP_convert %#lx", (unsigned long)ev.uleb());
			return ev.fail(kUnsupported, op);
		};
		return t;
	}();
	return t;
}

bool run(Eval &ev)
{
	const Table &t = table();
	uint32_t budget = kBudget;
	while (!ev.done && !ev.code.at_end()) {
		// The budget counts executed operations, so branches that loop forever end as an invalid
		// expression.
		if (budget-- == 0)
			return ev.fail(kInvalid);
		uint8_t op = 0;
		ev.code.u8(op);
		vx_log_debug_in("vx_dwarf_expr", "OP: %#x", op);
		// Opcodes beyond the table are unsupported.
		Handler h = op < t.size() ? t[op] : nullptr;
		if (h == nullptr)
			return ev.fail(kUnsupported, op);
		// Checked before every handler, so each handler starts with at least one free stack slot.
		if (ev.er.head >= VX_DWARF_EXPR_STACK)
			return ev.fail("expression stack is full");
		if (!h(ev, op))
			return false;
	}
	return true;
}

bool cursor_sane(const vx_dwarf_cursor *ds)
{
	if (ds == nullptr)
		return false;
	// A null start is accepted only for a fully null cursor; otherwise the cursor must lie between
	// start and end.
	if (ds->start == nullptr)
		return ds->cursor == nullptr && ds->u_end == nullptr;
	return ds->start <= ds->cursor && ds->cursor <= ds->u_end;
}

} // namespace

bool evaluate(struct vx_dwarf_expr *er, const struct vx_dwarf_expr_context *context, const struct vx_dwarf_cursor *ds,
    struct vx_unwind_cursor *un, const struct vx_dwarf_expr_value *prefill, size_t n_prefill, unsigned long *flags,
    struct vx_error *error, unsigned nesting)
{
	if (flags != nullptr)
		*flags = 0;
	if (er == nullptr || context == nullptr || un == nullptr || un->process == nullptr ||
	    un->process->arch == nullptr || !cursor_sane(ds)) {
		vx_error_set(error, kInvalid, 0);
		return false;
	}
	if (un->flags & VX_UNWIND_CURSOR_F_FRAME)
		vx_log_debug("Enter: off %#llx (fb=%#llx) (cfa=%#llx)",
		    (unsigned long long)(ds->cursor - ds->start), (unsigned long long)un->fb,
		    (unsigned long long)un->cfa);
	else
		vx_log_debug("Enter: off %#llx (No frame context)", (unsigned long long)(ds->cursor - ds->start));

	er->cursor = *ds;
	if (prefill != nullptr) {
		if (!vx_dwarf_expr_set(er, prefill, n_prefill, context->class_, un)) {
			vx_error_set(error, "failed to prefill", 0);
			return false;
		}
	} else {
		er->head = 0;
		er->un = un;
		er->class_ = context->class_;
	}
	er->reg_mask = 0;

	size_t size = static_cast<size_t>(ds->u_end - ds->start);
	// Evaluation runs over the whole buffer from start, positioned at the cursor's offset, so
	// branch targets are taken against the buffer start.
	Eval ev{*er, *context, un->process->arch, flags, error, vxi::Cursor(ds->start, size), nesting};
	ev.code.seek(static_cast<uint64_t>(ds->cursor - ds->start));
	bool ok = run(ev);
	// Written back before the result is checked, so even on failure the caller sees where
	// evaluation stopped.
	er->cursor.cursor = ds->start + ev.code.offset();
	if (!ok)
		return false;
	// A location followed by a piece of one register's width is the bare
	// location.
	if (er->head == 2 && (er->stack[1].flags & VX_DWARF_EXPR_PIECE) &&
	    er->stack[1].value == ev.arch->register_width)
		er->head = 1;
	return true;
}

} // namespace vxi::dwarf::expr

using namespace vxi::dwarf::expr;

bool vx_dwarf_expr(struct vx_dwarf_expr *er, const struct vx_dwarf_expr_context *context,
    const struct vx_dwarf_cursor *ds, struct vx_unwind_cursor *un, const struct vx_dwarf_expr_value *prefill,
    size_t n_prefill, unsigned long *flags, struct vx_error *error)
{
	// Nesting starts at 0 for a top-level evaluation.
	return evaluate(er, context, ds, un, prefill, n_prefill, flags, error, 0);
}

bool vx_dwarf_expr_dwarf(struct vx_dwarf_expr *er, struct vx_dwarf *dwarf, const struct vx_dwarf_cursor *ds,
    struct vx_unwind_cursor *un, const struct vx_dwarf_expr_value *prefill, size_t n_prefill,
    unsigned long *flags, struct vx_error *error)
{
	// Builds the evaluation context from the object's class, relocation, TLS base and link map.
	const vx_dwarf_expr_context context{dwarf->class_, dwarf->relocate, dwarf->tls_base, &dwarf->link_map};
	return vx_dwarf_expr(er, &context, ds, un, prefill, n_prefill, flags, error);
}

bool vx_dwarf_expr_ull_type(const struct vx_dwarf_expr *er, uint64_t *v, uint64_t *flags)
{
	// Returns the top value and its flags without any type check; false on an empty stack.
	if (er->head == 0)
		return false;
	*v = er->stack[er->head - 1].value;
	*flags = er->stack[er->head - 1].flags;
	return true;
}

bool vx_dwarf_expr_ull(const struct vx_dwarf_expr *er, uint64_t *v, uint64_t mask, struct vx_error *error)
{
	if (er->head == 0)
		return false;
	const vx_dwarf_expr_value &top = er->stack[er->head - 1];
	// Rejects a piece, or a value whose flags share no bit with the mask.
	if ((top.flags & VX_DWARF_EXPR_PIECE) || (top.flags & mask) == 0) {
		vx_error_set(error, "type mismatch", 0);
		return false;
	}
	*v = top.value;
	return true;
}

bool vx_dwarf_expr_set(struct vx_dwarf_expr *er, const struct vx_dwarf_expr_value *values, size_t n,
    enum vx_dwarf_debug_class class_, struct vx_unwind_cursor *un)
{
	if (n > VX_DWARF_EXPR_STACK)
		return false;
	// The copy is skipped for n of 0, which simply empties the stack.
	if (n != 0)
		memcpy(er->stack, values, n * sizeof(*values));
	er->head = static_cast<uint32_t>(n);
	er->class_ = class_;
	er->un = un;
	return true;
}
