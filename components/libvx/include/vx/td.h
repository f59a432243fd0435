// The bridge to the system's thread-debugging library (libthread_db): the
// library's agent for a process, per-thread handles, registers and
// thread-local storage. The proc_service callbacks it calls back into are
// exported by every program that links this library.
#pragma once

#include <cstdint>

#include "vx/error.h"

struct vx_process;
struct vx_thread;

struct vx_td {
	void *agent; // td_thragent_t *, null when there is none
};

// The library's thread handle (td_thrhandle_t), kept per thread by a target.
struct vx_td_thread {
	unsigned char handle[16];
};

enum : uint32_t { VX_TD_F_STOP_ALL = 1 };
bool vx_td_init(struct vx_td *td, struct vx_process *process, uint32_t flags, struct vx_error *error);
void vx_td_deinit(struct vx_td *td);
bool vx_td_thread_init(const void *handle, struct vx_thread *thread, struct vx_error *error);
bool vx_td_tls_base(struct vx_thread *thread, const void *td_thread, uint64_t link_map, uint64_t *base,
    struct vx_error *error);
int vx_td_thread_stop(const void *handle, void *process);
int vx_td_thread_snapshot(const void *handle, void *process);
