// Pieces shared by the frame resolution's source files.
#pragma once

#include "vx/dwarf.h"

struct vx_frame;

namespace vxi::dwarf {

// The base of a subprogram's unit when the unit DIE is its parent, else 0.
uint64_t frame_c_base(vx_dwarf_die *die);
// A subprogram's declaration line, from its specification when it has none.
uint64_t frame_decl_line(vx_dwarf_die *die);

// Inserts the tail-call frames between the physical frame and its callee.
void tail_calls_insert(vx_frame *frame, uint32_t flags);

} // namespace vxi::dwarf
