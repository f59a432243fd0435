// Placeholder for the thread-debugging bridge, which is not built yet: every
// call fails, so targets take their no-thread_db paths.
#include "vx/internal/td.h"

bool vx_td_init(void **agent, struct vx_process *, bool, struct vx_error *error)
{
	*agent = nullptr;
	vx_error_set(error, "thread_db bridge unavailable", 0);
	return false;
}

bool vx_td_tls_base(struct vx_process *, const void *, uint64_t, uint64_t *, struct vx_error *error)
{
	vx_error_set(error, "thread_db bridge unavailable", 0);
	return false;
}
