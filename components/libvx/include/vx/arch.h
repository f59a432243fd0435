// Architecture descriptions: register numbering, masks and the hooks each
// processor needs when a process is debugged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vx/error.h"
#include "vx/unwind_result.h"

struct vx_process;
struct vx_unwind_cursor;

enum vx_arch_type {
	VX_ARCH_T_UNKNOWN = 0,
	VX_ARCH_T_X86_64 = 1,
	VX_ARCH_T_AARCH64 = 2,
};

typedef int32_t vx_register_id_t;
typedef uint64_t vx_register_mask_t; // bit i: register id i

struct vx_arch {
	enum vx_arch_type arch_type;
	const char *const *register_name_lut; // name of each register id
	size_t n_registers;                   // ids 0 .. n_registers - 1 are valid
	vx_register_mask_t callee_saved_mask;
	vx_register_mask_t scratch_mask;
	vx_register_mask_t primary_mask; // frame, stack and instruction pointers
	size_t register_width;           // bytes per register
	vx_register_id_t sp_register_id;
	vx_register_id_t fp_register_id;
	vx_register_id_t ip_register_id;
	// Per-process set-up when a process's architecture is chosen; may be null.
	bool (*process_init)(struct vx_process *process, struct vx_error *error);
	// A DWARF register number to a register id; n_registers when unmapped.
	vx_register_id_t (*dwarf_register_id)(int64_t dwarf_register);
	// The last-resort unwinder; may be null.
	enum vx_unwind_result (*fallback_unwind)(struct vx_unwind_cursor *cursor, struct vx_error *error);
};

extern const struct vx_arch x86_64_arch;
extern const struct vx_arch aarch64_arch;

// The description of a type; UNKNOWN gives the host's, any other value null.
const struct vx_arch *vx_arch_get(enum vx_arch_type type);
// The host's description.
const struct vx_arch *vx_arch_get_live(void);
// The type a uname machine name stands for (case ignored); null or an
// unknown name gives UNKNOWN.
enum vx_arch_type vx_arch_type_from_uname_machine(const char *machine);
