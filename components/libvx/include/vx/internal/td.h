// The thread-debugging bridge as the targets call it.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "vx/error.h"

struct vx_process;

// Creates the thread-library agent of the process in *agent.
bool vx_td_init(void **agent, struct vx_process *process, bool stop_all, struct vx_error *error);
// The thread-local storage base of a module for a thread-library handle.
bool vx_td_tls_base(struct vx_process *process, const void *td_thread, uint64_t link_map, uint64_t *tls_base,
    struct vx_error *error);
