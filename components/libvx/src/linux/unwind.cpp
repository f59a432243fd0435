// Linux has no operating-system unwinder: every step goes on to the
// architecture's fallback, and every frame is a normal one.
#include "vx/vx_unwind.h"

enum vx_unwind_result vx_os_unwind(struct vx_unwind_cursor *, struct vx_error *)
{
	return VX_UNWIND_RESULT_FAILURE;
}

enum vx_unwind_frame_type vx_os_unwind_frame_type(struct vx_unwind_cursor *)
{
	return VX_UNWIND_FRAME_NORMAL;
}
