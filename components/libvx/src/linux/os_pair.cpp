// Linux debug-file pairing hook. The debug-file search is not built yet:
// no file is ever paired.
#include "vx/os.h"

struct vx_bf *vx_os_bf_pair(struct vx_bf *, uint32_t)
{
	return nullptr;
}
