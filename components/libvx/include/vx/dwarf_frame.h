// Frame resolution in DWARF: the subprogram of a PC, a frame's name, frame
// base, variables, inline and tail-call frames; call-site callees, entry
// values and tail-call chains.
#pragma once

#include <cstdint>

#include "vx/dwarf.h"

struct vx_frame;
struct vx_process;
struct vx_variable;
struct vx_variable_context;
struct vx_dwarf_expr;
struct vx_error;
struct vx_unwind_cursor;

// Resolution flags as vx_dwarf_resolve_frame receives them; other bits are
// passed through.
enum : uint32_t {
	VX_DWARF_FRAME_INLINE = 1,   // resolve inlined subroutines
	VX_DWARF_FRAME_SCOPED = 4,   // inside an inline or tail-call frame: no tail-call search
	VX_DWARF_FRAME_ARANGES = 16, // use .debug_aranges when present
	VX_DWARF_FRAME_ORIGIN = 32,  // scanning an abstract origin: located variables only
};

enum vx_dwarf_variable_result {
	VX_DWARF_VARIABLE_OK = 0,
	VX_DWARF_VARIABLE_IGNORE = 1,
	VX_DWARF_VARIABLE_ERROR = 2,
};

bool vx_dwarf_resolve_frame(struct vx_frame *frame, struct vx_dwarf *dwarf, uint32_t flags);
bool vx_dwarf_frame_die(struct vx_dwarf *dwarf, uint64_t pc, uint32_t flags, struct vx_dwarf_cu **cu,
    struct vx_dwarf_die **die, struct vx_process *process);
struct vx_dwarf_cu *vx_dwarf_cu_pc(struct vx_dwarf *dwarf, uint64_t pc, struct vx_dwarf_die **die);
struct vx_dwarf_die *vx_dwarf_cu_resolve_pc(struct vx_dwarf_cu *cu, uint64_t pc);
void vx_dwarf_frame_scan(struct vx_dwarf_die *scope, struct vx_frame *frame, struct vx_frame *physical,
    struct vx_dwarf *dwarf, uint64_t c_base, uint64_t pc, uint32_t flags);
enum vx_dwarf_variable_result vx_dwarf_variable_die(struct vx_variable **out, struct vx_dwarf_die *die,
    const struct vx_variable_context *context, struct vx_dwarf *dwarf, uint64_t c_base);

// Call sites: the callee of a record, the value a parameter register was
// given at a call site, and the tail calls between a caller and its callee.
struct vx_dwarf_die *vx_dwarf_cs_target(struct vx_dwarf_call_site *cs, struct vx_process *process);
// The callee as the call made it, a target expression evaluated in the
// caller's frame (and refused when it reads call-clobbered registers);
// null when unknown.
struct vx_dwarf_die *vx_dwarf_cs_callee(struct vx_dwarf_call_site *cs, struct vx_process *process,
    struct vx_unwind_cursor *caller);
// True when the call site definitely calls another function than
// `function`; an unknown callee or function is no proof.
bool vx_dwarf_cs_calls_other(struct vx_dwarf_call_site *cs, struct vx_process *process,
    struct vx_unwind_cursor *caller, struct vx_dwarf_die *function);
bool vx_dwarf_cs_param_expr(struct vx_dwarf *dwarf, struct vx_dwarf_die *cs_die, struct vx_dwarf_expr *er,
    struct vx_error *error);
// chain: allocated for the caller (free), count records; with a direct call
// ambiguous is set and count is 0.
bool vx_dwarf_cs_tailcall_chain(struct vx_process *process, uint64_t ret_pc, uint64_t callee_pc,
    struct vx_dwarf_call_site ***chain, uint32_t *count, bool *ambiguous, uint32_t *position);
