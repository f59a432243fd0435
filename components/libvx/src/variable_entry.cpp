// Entry values: the value a parameter had on entry to its function, taken
// from the call site in the caller's frame.
#include "vx/dwarf_expr.h"
#include "vx/dwarf_frame.h"
#include "vx/frame.h"
#include "vx/internal/dwarf.h"
#include "vx/resolve.h"
#include "vx/variable.h"
#include "vx/vx_unwind.h"

namespace {

// The subprogram whose scope holds the variable's DIE, through the inlined
// calls it lies in: their code has that function's entry. Null when unknown.
vx_dwarf_die *function_of(const vx_variable *v)
{
	vx_dwarf_die *die = v->die;
	for (unsigned depth = 0; die != nullptr && depth <= vxi::dwarf::kMaxDieDepth; depth++, die = die->parent)
		if (die->tag == vxi::dwarf::TAG_subprogram)
			return die;
	return nullptr;
}

// The frame whose entry an inline frame's code has: up its parents to the
// first frame that is not inlined, the physical frame (no parent) or a
// tail-call frame, never past the latter: code inlined into a tail-call
// frame's function has that function's entry.
vx_frame *concrete_frame(vx_frame *frame)
{
	for (unsigned depth = 0; frame != nullptr && frame->parent != nullptr && depth <= vxi::dwarf::kMaxDieDepth;
	     depth++) {
		if (frame->flags & VX_FRAME_F_TAIL_CALL)
			return frame;
		frame = frame->parent;
	}
	return frame;
}

} // namespace

bool vx_variable_entry_value(struct vx_variable *v, struct vx_dwarf_expr *er, struct vx_error *error)
{
	vx_frame *frame = v->context.type == VX_VARIABLE_CONTEXT_FRAME ? concrete_frame(v->context.frame) : nullptr;
	if (frame == nullptr || frame->next == nullptr) {
		vx_error_set(error, "DW_OP_entry_value requires frame", 0);
		return false;
	}
	vx_frame *caller = frame->next;
	vx_resolver r{};
	// Every flag, the file adapter's inline and .debug_aranges ones
	// included: a frame is resolved once, so the caller keeps its inline
	// frames and lookups whichever resolution comes first.
	constexpr unsigned long every = VX_RESOLVE_PMAP | VX_RESOLVE_SYMBOL | VX_RESOLVE_LINE | VX_RESOLVE_FRAME |
	    VX_RESOLVE_INLINE | VX_RESOLVE_ARANGES;
	if (!(vx_resolve_frame(&r, caller, every) & VX_RESOLVE_FRAME)) {
		vx_error_set(error, "failed to resolve caller frame", 0);
		return false;
	}
	// Entered by a tail call: the call at the caller's return address is
	// of the first tail-call frame's function, and the frames between keep
	// no registers of their own to compute a call of theirs.
	if (frame->flags & VX_FRAME_F_TAIL_CALLER) {
		vx_error_set(error, "unable to locate call site", caller->cursor.registers.ip);
		return false;
	}
	// The call site is found at the caller's return address and its value
	// expressions run in the caller's frame, so the state takes the caller
	// frame's cursor.
	vx_unwind_cursor_frame(&caller->cursor, caller->frame_base, caller->cfa);
	er->un = &caller->cursor;
	return vx_dwarf_cs_entry_val_of(caller->cursor.process, er, function_of(v), error);
}
