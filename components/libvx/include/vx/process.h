// The debugged process as other layers reach it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "vx/error.h"

struct vx_process;

enum vx_utsname_type {
	VX_UTSNAME_SYSNAME = 0,
	VX_UTSNAME_NODENAME = 1,
	VX_UTSNAME_RELEASE = 2,
	VX_UTSNAME_VERSION = 3,
	VX_UTSNAME_MACHINE = 4,
};

// Reads the process's memory: the byte count read (the full length on
// success) or -1, with the cause in error.
ssize_t vx_process_read(struct vx_process *process, uint64_t address, void *buffer, size_t length,
    struct vx_error *error);
// One field of the process's system identification, or null.
const char *vx_process_uname_type(struct vx_process *process, enum vx_utsname_type type);
// The process most recently attached (the argument is not looked at).
struct vx_process *vx_process_unw(void *any);
