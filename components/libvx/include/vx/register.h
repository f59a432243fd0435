// Register values of one frame of one thread.
#pragma once

#include <cstdint>

#include "vx/arch.h"
#include "vx/bitmap.h"

typedef uint64_t vx_register_gp_t;

enum { VX_REGISTER_CAPACITY = 37 };

// Pseudo register ids standing for the architecture's designated registers.
enum : vx_register_id_t {
	VX_REGISTER_PSEUDO_IP = 0x7FFFFFFC,
	VX_REGISTER_PSEUDO_SP = 0x7FFFFFFD,
	VX_REGISTER_PSEUDO_FP = 0x7FFFFFFE,
};

struct vx_register_set {
	vx_register_gp_t fp;
	vx_register_gp_t sp;
	vx_register_gp_t ip;
	struct {
		struct vx_bitmap a_gp; // bit i set: register id i is known
		vx_register_gp_t gp[VX_REGISTER_CAPACITY];
	} md;
};

// Words of the Linux x86-64 general-register block (struct user_regs_struct,
// as PTRACE_GETREGS and NT_PRSTATUS give it).
enum { VX_REGISTER_LINUX_X86_64_WORDS = 27 };

// Fills a zeroed set from the kernel's x86-64 register block of
// VX_REGISTER_LINUX_X86_64_WORDS words (plain OR of the validity bits).
void vx_register_set_init(struct vx_register_set *set, const uint64_t *block);

// Maps a pseudo id (VX_REGISTER_PSEUDO_*) to the architecture's id; any other
// id is returned unchanged.
vx_register_id_t vx_register_id_resolve(const struct vx_arch *arch, vx_register_id_t id);

// Stores one register: the id (pseudo ids mapped) must lie below the
// architecture's n_registers, else false. The fp/sp/ip mirrors follow and the
// validity bit is set with an atomic OR, so unwinders may write concurrently
// with readers of the bitmap.
bool vx_register_set_store(struct vx_register_set *set, const struct vx_arch *arch, vx_register_id_t id,
    vx_register_gp_t value);

// Whether register id (already mapped) is known in the set.
static inline bool vx_register_set_valid(const struct vx_register_set *set, vx_register_id_t id)
{
	return id >= 0 && id < VX_REGISTER_CAPACITY && (set->md.a_gp.map[id / 32] >> (id % 32) & 1) != 0;
}
