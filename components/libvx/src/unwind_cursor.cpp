// Unwind cursors bound to a process.
#include <cstring>

#include "vx/vx_unwind.h"

void vx_unwind_cursor_init_process(struct vx_unwind_cursor *cursor, struct vx_process *process)
{
	memset(cursor, 0, sizeof *cursor);
	cursor->process = process;
}
