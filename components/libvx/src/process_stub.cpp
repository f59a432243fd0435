// Stand-ins until the process object exists: no process is ever attached,
// so nothing can be read from one and it has no system identification.
#include "vx/process.h"

ssize_t vx_process_read(struct vx_process *, uint64_t, void *, size_t, struct vx_error *error)
{
	vx_error_set(error, "no process attached", 0);
	return 0;
}

const char *vx_process_uname_type(struct vx_process *, enum vx_utsname_type)
{
	return nullptr;
}

struct vx_process *vx_process_unw(void *)
{
	return nullptr;
}
