// The architectures' fallback unwinders and per-process set-up, which their
// constant descriptions point at.
#pragma once

#include "vx/error.h"
#include "vx/register.h"
#include "vx/unwind_result.h"

struct vx_process;
struct vx_unwind_cursor;

enum vx_unwind_result x86_64_fallback_unwind(struct vx_unwind_cursor *cursor, struct vx_error *error);
enum vx_unwind_result aarch64_fallback_unwind(struct vx_unwind_cursor *cursor, struct vx_error *error);
bool aarch64_process_init(struct vx_process *process, struct vx_error *error);
// The mask that strips pointer-authentication bits from a return address
// of the process (computed once, kept in its arch_md record).
uint64_t aarch64_ptrauth_mask(struct vx_process *process);

// The AArch64 per-process record (the process's arch_md).
struct vx_aarch64_process {
	uint64_t valid; // non-zero once mask is computed
	uint64_t mask;  // pointer-authentication mask
};

namespace vxi::md {

// The AArch64 link register (x30) and pc in the register set.
constexpr vx_register_id_t kAarch64Lr = 30, kAarch64Pc = 32;

// Clears every validity bit (the strict personality keeps only what a
// fallback sets).
void registers_clear(struct vx_register_set *set);

// How far the x86-64 function holding a frame's pc has set up its frame,
// read from its first bytes: unknown (no symbol holds the pc, or its bytes
// cannot be read), none (it begins with no push %rbp; mov %rsp,%rbp),
// before_push (the pc is at or before the push), on_mov (the push is done,
// the mov is not) or done.
enum class Prologue { unknown, none, before_push, on_mov, done };
Prologue x86_64_prologue(struct vx_unwind_cursor *cursor);

} // namespace vxi::md
