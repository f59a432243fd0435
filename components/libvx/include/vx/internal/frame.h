// Frame helpers shared by the stack walk and the frame release.
#pragma once

#include "vx/frame.h"

// Makes the frame's inlined and variable lists empty lists of its own.
void vx_frame_lists_init(struct vx_frame *frame);
