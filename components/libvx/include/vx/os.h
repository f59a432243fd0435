// Operating-system hooks that the binary-file and process layers call by
// fixed names; this build provides the Linux ones.
#pragma once

#include <sys/types.h>

#include <csignal>

#include <cstddef>
#include <cstdint>

#include "vx/error.h"
#include "vx/target.h"

struct vx_bf;
struct vx_frame;

// Layout of the dynamic linker's debug record and of one entry of its list
// of loaded objects, in bytes.
struct vx_ld_link_offsets {
	uint32_t entry_size;        // the debug record
	uint32_t map_offset;        // its list head
	uint32_t map_l_addr_offset; // list entry: load bias
	uint32_t map_name_offset;   // list entry: name pointer
	uint32_t map_ld_offset;     // list entry: dynamic section
	uint32_t map_next_offset;   // list entry: next entry
};

// The separate debug file of bf, or null (a counted reference).
struct vx_bf *vx_os_bf_pair(struct vx_bf *bf, uint32_t flags);
// The default library directories, in search order.
const char *const *vx_os_lib_paths(size_t *count);
// The executable path of a live process, NUL-terminated in buffer.
bool vx_os_readexec(pid_t pid, char *buffer, size_t size, struct vx_error *error);
// Null when the system has no known layout.
const struct vx_ld_link_offsets *vx_os_ld_link_offsets(void);
// Adjusts a thread-local address computed from tls_base; Linux needs none.
bool vx_os_tls_adjust(uint64_t tls_base, uint64_t *address);
// The signal information the kernel saved in the signal frame that lies
// behind a signal frame's callee (the rt_sigreturn trampoline).
enum vx_process_siginfo_result vx_os_siginfo(siginfo_t *si, struct vx_frame *frame, struct vx_error *error);
