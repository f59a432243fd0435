// A frame made from an unwind cursor, everything else cleared. (Kept here
// until the stack-trace object lands with its own; then this file goes.)
#include <sys/queue.h>

#include "vx/frame.h"

void vx_frame_init(struct vx_frame *frame, const struct vx_unwind_cursor *cursor)
{
	*frame = {};
	frame->cursor = *cursor;
	TAILQ_INIT(&frame->inlined.head);
	TAILQ_INIT(&frame->variables);
}
