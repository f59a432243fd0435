// Frame resolution arrives with the frame resolver; until then nothing
// resolves.
#include "vx/frame.h"
#include "vx/resolve.h"

unsigned long vx_resolve_frame(struct vx_resolver *r, struct vx_frame *frame, unsigned long)
{
	*r = {};
	r->frame = frame;
	return 0;
}
