// Frame helpers shared by the stack walk and the frame release.
#pragma once

#include "vx/frame.h"

// Makes the frame's inlined and variable lists empty lists of its own.
void vx_frame_lists_init(struct vx_frame *frame);

// The symbol of the frame's process that contains the address: that of the
// file mapped executable there, or null.
struct vx_bf_symbol *vx_symbol_at(struct vx_unwind_cursor *cursor, uint64_t address);
