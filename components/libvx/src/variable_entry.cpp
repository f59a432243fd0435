// Entry values: the value a parameter had on entry to its function, taken
// from the call site in the caller's frame.
#include "vx/dwarf_expr.h"
#include "vx/frame.h"
#include "vx/resolve.h"
#include "vx/variable.h"
#include "vx/vx_unwind.h"

bool vx_variable_entry_value(struct vx_variable *v, struct vx_dwarf_expr *er, struct vx_error *error)
{
	vx_frame *frame = v->context.type == VX_VARIABLE_CONTEXT_FRAME ? v->context.frame : nullptr;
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
	// The call site is found at the caller's return address and its value
	// expressions run in the caller's frame, so the state takes the caller
	// frame's cursor.
	vx_unwind_cursor_frame(&caller->cursor, caller->frame_base, caller->cfa);
	er->un = &caller->cursor;
	return vx_dwarf_cs_entry_val(caller->cursor.process, er, error);
}
