// Unwind cursors: bound to a process or started from a thread.
#include <cstring>

#include "vx/process.h"
#include "vx/vx_unwind.h"

// Zeroes every field and sets only the process, so no flag is set; vx_unwind_cursor_steppable
// refuses this cursor because it has no registers.
void vx_unwind_cursor_init_process(struct vx_unwind_cursor *cursor, struct vx_process *process)
{
	memset(cursor, 0, sizeof *cursor);
	cursor->process = process;
}

bool vx_unwind_cursor_init_thread(struct vx_unwind_cursor *cursor, struct vx_thread *thread, struct vx_error *error)
{
	memset(cursor, 0, sizeof *cursor);
	// Takes a copy of the registers in the thread's own cursor, so stepping this cursor does not
	// change the thread's registers.
	cursor->registers = thread->cursor.registers;
	cursor->thread = thread;
	cursor->flags = VX_UNWIND_CURSOR_F_REGISTERS | VX_UNWIND_CURSOR_F_THREAD;
	cursor->process = thread->process;
	cursor->type = thread->process->unwind.type;
	// This is set before the adapter check, so it stays set even when initialisation fails below.
	thread->current = &thread->cursor;
	if (thread->process->unwind.adapter.cursor_init == nullptr) {
		vx_error_set(error, "invalid unwind type", 0); // the target installed no unwinder
		return false;
	}
	// The result of the process's unwinder decides success; any remaining setup is left to it.
	return thread->process->unwind.adapter.cursor_init(cursor, error);
}

void vx_unwind_cursor_frame(struct vx_unwind_cursor *cursor, uint64_t fb, uint64_t cfa)
{
	cursor->fb = fb;
	cursor->cfa = cfa;
	cursor->flags |= VX_UNWIND_CURSOR_F_FRAME;
}

void vx_unwind_cursor_frame_clear(struct vx_unwind_cursor *cursor)
{
	// Only the flag is cleared: fb and cfa keep their old values.
	cursor->flags &= ~uint32_t{VX_UNWIND_CURSOR_F_FRAME};
}

bool vx_unwind_cursor_at_return(const struct vx_unwind_cursor *cursor)
{
	// Only a normal frame can sit at a return address; any other frame type keeps its ip as it is.
	if (cursor->frame_type != VX_UNWIND_FRAME_NORMAL)
		return false;
	// A callee that has its own callee, or the caller flag, marks the ip as a return address.
	return (cursor->callee != nullptr && cursor->callee->callee != nullptr) ||
	    (cursor->flags & VX_UNWIND_CURSOR_F_CALLER) != 0;
}

uint64_t vx_unwind_cursor_lookup_pc(const struct vx_unwind_cursor *cursor)
{
	// At a return address the ip points past the call, so 1 is taken off: an ip of 0x1004 is
	// looked up as 0x1003, inside the call instruction.
	return cursor->registers.ip - (vx_unwind_cursor_at_return(cursor) ? 1 : 0);
}

bool vx_unwind_cursor_steppable(const struct vx_unwind_cursor *cursor, struct vx_error *error)
{
	// The process is checked before the registers, so a cursor with neither reports only the
	// missing process.
	if (cursor->process == nullptr) {
		vx_error_set(error, "No process context", 0);
		return false;
	}
	if (!(cursor->flags & VX_UNWIND_CURSOR_F_REGISTERS)) {
		vx_error_set(error, "cannot unwind frame without registers", 0);
		return false;
	}
	return true;
}
