// Compact unwinding of Mach-O images: the "__unwind_info" lookup, and the
// register computation of one step over a register set, the frame's
// memory and the process's register inheritance reached through callbacks.
#pragma once

#include <cstdint>
#include <span>

#include "vx/arch.h"
#include "vx/error.h"
#include "vx/register.h"
#include "vx/vx_unwind.h"

struct vx_bf;

// Encoding modes (encoding & MACHO_UNWIND_MODE_MASK).
enum : uint32_t {
	MACHO_UNWIND_MODE_MASK = 0x0F000000,
	MACHO_UNWIND_X86_64_RBP_FRAME = 0x01000000,
	MACHO_UNWIND_X86_64_FRAMELESS_IMMEDIATE = 0x02000000,
	MACHO_UNWIND_X86_64_FRAMELESS_INDIRECT = 0x03000000,
	MACHO_UNWIND_X86_64_DWARF = 0x04000000,
	MACHO_UNWIND_ARM64_FRAMELESS = 0x02000000,
	MACHO_UNWIND_ARM64_DWARF = 0x03000000,
	MACHO_UNWIND_ARM64_FRAME = 0x04000000,
	MACHO_UNWIND_HEADER_SIZE = 28,
	MACHO_UNWIND_VERSION = 1,
};

// What the lookup finds for a pc: the function's encoding and its
// image-relative start.
struct macho_unwind_found {
	uint32_t encoding;
	uint32_t func_offset;
};

// Looks up the image-relative pc in the bytes of "__unwind_info"; false
// with the error filled when no function covers it.
bool macho_unwind_lookup(std::span<const uint8_t> info, uint64_t pc, struct macho_unwind_found *found,
    struct vx_error *error);

// The image-relative pc a frame is looked up at: the innermost frame (and
// one interrupted by a signal) at its ip, every outer normal frame at
// ip - 1, so that a call ending its function finds that function.
uint64_t macho_unwind_pc(uint64_t ip, uint64_t map, bool outer_normal_frame);

// One frame being unwound: its registers, where its function lies, and how
// to read its memory and ask whether the caller inherits a register.
struct macho_unwind_frame {
	const struct vx_arch *arch;
	const struct vx_register_set *callee;
	uint64_t map; // the image's load address
	uint32_t func_offset;
	uint32_t encoding;
	void *closure;
	// 8 bytes of the frame's memory; false with the error filled.
	bool (*read)(void *closure, uint64_t address, uint64_t *value, struct vx_error *error);
	// Whether the caller keeps the callee's value of a register; false
	// when that cannot be asked.
	bool (*inherit)(void *closure, vx_register_id_t id, bool *inherit, struct vx_error *error);
};

// Reads one saved register from memory into set.
bool load_reg_from_stack(const struct macho_unwind_frame *frame, uint64_t address, struct vx_register_set *set,
    vx_register_id_t id);
// Copies the callee's value of a register into caller when the caller
// inherits it.
bool write_caller_reg_default(const struct macho_unwind_frame *frame, struct vx_register_set *caller,
    vx_register_id_t id);

// write_caller_reg_default for every register of the architecture.
void macho_unwind_inherit_all(const struct macho_unwind_frame *frame, struct vx_register_set *caller);

// The caller's registers by the frame's encoding, for the frame modes of
// x86-64 and AArch64; DWARF-mode encodings are not handled here.
enum vx_unwind_result macho_unwind_registers(const struct macho_unwind_frame *frame,
    struct vx_register_set *caller, struct vx_error *error);
enum vx_unwind_result decode_x86_64_frameless_opcode(const struct macho_unwind_frame *frame,
    struct vx_register_set *caller, struct vx_error *error);

// The offset in "__eh_frame" of a DWARF-mode encoding; false for the other
// modes.
bool macho_unwind_dwarf_fde(enum vx_arch_type arch, uint32_t encoding, uint32_t *fde_offset);

// Per-image state of the compact unwinder.
enum : uint32_t {
	MACHO_UNWIND_DWARF_READY = 1,
	MACHO_UNWIND_DWARF_FAILED = 2,
};

struct macho_unwind {
	const uint8_t *start;
	const uint8_t *end;
	struct vx_bf *bf;
	struct vx_unwind_cursor *unwind_cursor;
	struct vx_register_set caller_regs;
	uint32_t func_offset;
	void *dwarf_unwind;
	uint32_t state;
};

void *vx_macho_unwind_bf(struct vx_bf *bf);
// One frame of a cursor whose ip lies in the image.
enum vx_unwind_result vx_macho_unwind(void *state, struct vx_unwind_cursor *cursor, struct vx_error *error);
// One step of an image's frame but for the cursor: the function holding
// the frame's ip is looked up (ip - 1 for an outer normal frame), its
// encoding decoded into caller, DWARF-mode functions handed to the DWARF
// unwinder. frame gives the registers, memory and inheritance; its map,
// func_offset and encoding are filled here.
enum vx_unwind_result macho_unwind_frame_step(struct macho_unwind *state, struct macho_unwind_frame *frame,
    bool outer_normal_frame, struct vx_register_set *caller, struct vx_error *error);
void vx_macho_unwind_list_deinit(void *state);
// Hands a DWARF-mode function to the DWARF unwinder of "__eh_frame".
enum vx_unwind_result unwind_dwarf(struct macho_unwind *state, const struct macho_unwind_frame *frame,
    uint32_t fde_offset, struct vx_register_set *caller, struct vx_error *error);
