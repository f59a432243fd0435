// Linux pairs a file with its debug file by the GNU conventions.
#include "vx/bf_pair.h"
#include "vx/os.h"

struct vx_bf *vx_os_bf_pair(struct vx_bf *bf, uint32_t flags)
{
	return vx_bf_pair_gnu(bf, flags);
}
