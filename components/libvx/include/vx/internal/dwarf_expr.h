// The evaluator's internals: one evaluation's working state and the
// operation handlers, grouped by concern over several files.
#pragma once

#include <cstdint>

#include "vx/cursor.h"
#include "vx/dwarf_expr.h"

namespace vxi::dwarf::expr {

extern const char kInvalid[];  // "invalid DWARF expression"
extern const char kUnsupported[];

// Operations one evaluation may run before it is taken as looping.
constexpr uint32_t kBudget = 100000;
// Entry values nested inside entry values: compilers write one level, and
// each level holds a whole evaluation state on the C stack.
constexpr unsigned kMaxEntryNesting = 8;

struct Eval {
	struct vx_dwarf_expr &er;
	const vx_dwarf_expr_context &ctx;
	const vx_arch *arch;
	unsigned long *flags;
	vx_error *error;
	vxi::Cursor code; // [start, u_end) of the expression
	unsigned nesting = 0; // entry values this evaluation runs inside
	bool done = false;

	bool fail(const char *message, uint64_t detail = 0)
	{
		vx_error_set(error, message, detail);
		return false;
	}
	// Fewer than n entries: "invalid DWARF expression".
	bool needs(uint32_t n) { return er.head >= n || fail(kInvalid); }
	vx_dwarf_expr_value &top(uint32_t depth = 0) { return er.stack[er.head - 1 - depth]; }
	void push(uint32_t bits, uint64_t value) { er.stack[er.head++] = {bits, value}; }
	vx_dwarf_expr_value pop() { return er.stack[--er.head]; }
	void reg_bit(uint64_t n)
	{
		if (n < arch->n_registers && n < 64)
			er.reg_mask |= vx_register_mask_t(1) << n;
	}
	// Whether the entry's value may be computed with: a register that holds
	// an entry value names the caller's register, not a number.
	bool usable(const vx_dwarf_expr_value &v)
	{
		const uint32_t entry_reg = VX_DWARF_EXPR_ENTRY | VX_DWARF_EXPR_REGISTER;
		return (v.flags & entry_reg) != entry_reg || fail(kInvalid);
	}

	// Operands: fixed widths must fit before u_end; LEB128 stops there.
	bool fixed(unsigned width, uint64_t &out) { return code.uint_n(width, out) || fail(kInvalid); }
	uint64_t uleb();
	int64_t sleb();
};

using Handler = bool (*)(Eval &ev, uint8_t op);

// vx_dwarf_expr at a nesting level of entry values.
bool evaluate(struct vx_dwarf_expr *er, const struct vx_dwarf_expr_context *context, const struct vx_dwarf_cursor *ds,
    struct vx_unwind_cursor *un, const struct vx_dwarf_expr_value *prefill, size_t n_prefill, unsigned long *flags,
    struct vx_error *error, unsigned nesting);

// Fills the handler slots of one concern.
void ops_stack(Handler *table);
void ops_arith(Handler *table);
void ops_branch(Handler *table);
void ops_frame(Handler *table);
void ops_memory(Handler *table);
void ops_entry(Handler *table);

} // namespace vxi::dwarf::expr
