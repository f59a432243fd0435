// Linux names mapped objects by their paths alone.
#include "vx/pmap.h"

const char *vx_os_pmap_alias(const char *)
{
	return nullptr;
}
