// The DWARF expression stack machine: location and value expressions
// evaluated for one frame of a stopped process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vx/arch.h"
#include "vx/dwarf.h"
#include "vx/error.h"

struct vx_unwind_cursor;

// Expression bytes: evaluation runs while cursor is below u_end.
struct vx_dwarf_cursor {
	const uint8_t *start;
	const uint8_t *cursor;
	const uint8_t *end;
	const uint8_t *u_end;
};

// Kind bits of a stack entry: what its value is.
enum : uint32_t {
	VX_DWARF_EXPR_SIGNED = 1,   // a signed constant (with VALUE)
	VX_DWARF_EXPR_REGISTER = 4, // a DWARF register number
	VX_DWARF_EXPR_ADDRESS = 8,  // a memory address
	VX_DWARF_EXPR_VALUE = 16,   // the value itself
	VX_DWARF_EXPR_PIECE = 32,   // a piece marker: value is its size in bytes
	VX_DWARF_EXPR_LOCAL = 64,   // a pointer into the debugger's own memory
	VX_DWARF_EXPR_ENTRY = 128,  // computed in the caller's frame
};

struct vx_dwarf_expr_value {
	uint32_t flags;
	uint64_t value;
};

enum vx_dwarf_expr_result {
	VX_DWARF_EXPR_NONE = 1,
	VX_DWARF_EXPR_IMM = 2,
	VX_DWARF_EXPR_MEM = 3,
	VX_DWARF_EXPR_CMP = 4,
};

enum { VX_DWARF_EXPR_STACK = 256 };

// Bit of the flags out-parameter: the thread-local operation ran.
enum : unsigned long { VX_DWARF_EXPR_F_TLS = 1 };

// One evaluation; callers keep it on their own stack.
struct vx_dwarf_expr {
	enum vx_dwarf_expr_result rt; // declared kind, untouched by the evaluator
	enum vx_dwarf_debug_class class_;
	struct vx_dwarf_cursor cursor;
	struct vx_unwind_cursor *un;
	vx_register_mask_t reg_mask;
	uint32_t head;
	struct vx_dwarf_expr_value stack[VX_DWARF_EXPR_STACK];
};

// What an expression needs of its file.
struct vx_dwarf_expr_context {
	enum vx_dwarf_debug_class class_;
	uint64_t relocate;
	uint64_t tls_base;
	uint64_t *link_map;
	// The object DW_OP_push_object_address pushes (an array's descriptor
	// while its bounds and data location are evaluated); without one the
	// operation is unsupported.
	bool has_object = false;
	uint64_t object = 0;
};

bool vx_dwarf_expr(struct vx_dwarf_expr *er, const struct vx_dwarf_expr_context *context,
    const struct vx_dwarf_cursor *ds, struct vx_unwind_cursor *un, const struct vx_dwarf_expr_value *prefill,
    size_t n_prefill, unsigned long *flags, struct vx_error *error);
bool vx_dwarf_expr_dwarf(struct vx_dwarf_expr *er, struct vx_dwarf *dwarf, const struct vx_dwarf_cursor *ds,
    struct vx_unwind_cursor *un, const struct vx_dwarf_expr_value *prefill, size_t n_prefill,
    unsigned long *flags, struct vx_error *error);
// The top entry's value and kind bits; false on an empty stack.
bool vx_dwarf_expr_ull_type(const struct vx_dwarf_expr *er, uint64_t *v, uint64_t *flags);
// The top value when its kind shares a bit with mask; a piece marker on top
// is refused ("type mismatch"): pieces are not assembled.
bool vx_dwarf_expr_ull(const struct vx_dwarf_expr *er, uint64_t *v, uint64_t mask, struct vx_error *error);
// Copies at most 256 values onto the stack; false when n is larger.
bool vx_dwarf_expr_set(struct vx_dwarf_expr *er, const struct vx_dwarf_expr_value *values, size_t n,
    enum vx_dwarf_debug_class class_, struct vx_unwind_cursor *un);
