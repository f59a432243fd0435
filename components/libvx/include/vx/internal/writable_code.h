// Code a program made writable while its frames are live (a JIT toggling
// its pages between writable and executable): where a return address into
// data may still be a caller's.
#pragma once

#include <cstdint>

struct vx_process;
struct vx_pmap;
struct vx_pmap_entry;

// Whether some thread of the process, attached or not, has its stack
// pointer in [base, base + length): every thread the process lists, and
// every thread a core records or a live process's task directory holds.
bool vx_os_thread_sp_in(struct vx_process *process, uint64_t base, uint64_t length);

namespace vxi::unwind {

// Whether a return address of the process that an exact map puts in no
// code may return to code made writable: address - 1 lies in an anonymous
// writable mapping that is no stack (no thread's stack pointer in it, not
// [stack]), no file's bss and not [heap], and the bytes before the address
// decode as a call.
bool returns_to_writable_code(struct vx_process *process, struct vx_pmap *map, uint64_t address);

} // namespace vxi::unwind

namespace vxi::md {

// Whether the bytes before a return address, before[0..6] the seven bytes
// that end at it, end with an x86-64 call: call rel32 or call r/m (ff /2).
bool x86_64_follows_call(const uint8_t before[7]);

} // namespace vxi::md
