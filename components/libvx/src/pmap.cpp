// The process memory map. Only the lookup by path exists yet, and it finds
// nothing: no map holds any mapping until the targets fill one.
#include "vx/pmap.h"

struct vx_bf *vx_pmap_bf_path(struct vx_pmap *, const char *, const char **resolved)
{
	if (resolved != nullptr)
		*resolved = nullptr;
	return nullptr;
}
