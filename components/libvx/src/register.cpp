// Register sets and the lookup of architecture descriptions.
#include "vx/register.h"

#include <strings.h>

#include <iterator>

namespace {

// Word of the kernel's x86-64 user-register record for each register id.
constexpr int linux_x86_64_word[] = {
	10, // rax
	12, // rdx
	11, // rcx
	5,  // rbx
	13, // rsi
	14, // rdi
	4,  // rbp
	19, // rsp
	9,  // r8
	8,  // r9
	7,  // r10
	6,  // r11
	3,  // r12
	2,  // r13
	1,  // r14
	0,  // r15
	16, // rip
	17, // cs
	20, // ss
	23, // ds
	24, // es
	25, // fs
	26, // gs
	18, // eflags
};

// Copies value into the set's ip, fp or sp field when id is that role's register in arch; an id
// that matches several roles sets each of them.
void mirror(struct vx_register_set *set, const struct vx_arch *arch, vx_register_id_t id, vx_register_gp_t value)
{
	if (id == arch->ip_register_id)
		set->ip = value;
	if (id == arch->fp_register_id)
		set->fp = value;
	if (id == arch->sp_register_id)
		set->sp = value;
}

} // namespace

// Fills the set from the kernel's x86-64 register record: register id i is read from word
// linux_x86_64_word[i], so id 0 takes word 10. Ids at or above the arch's register count still
// update ip, fp and sp but are not stored. Each stored id ORs in bit id % 32 of map word id / 32,
// so id 16 is bit 16 of word 0, and bits already set in the map remain.
void vx_register_set_init(struct vx_register_set *set, const uint64_t *block)
{
	const struct vx_arch *arch = &x86_64_arch;
	for (vx_register_id_t id = 0; id < static_cast<vx_register_id_t>(std::size(linux_x86_64_word)); id++) {
		vx_register_gp_t value = block[linux_x86_64_word[id]];
		mirror(set, arch, id, value);
		if (static_cast<size_t>(id) < arch->n_registers) {
			set->md.gp[id] = value;
			set->md.a_gp.map[id / 32] |= 1u << (id % 32);
		}
	}
}

// Turns the pseudo ids for instruction, stack and frame pointer into the arch's real register ids;
// any other id passes through unchanged.
vx_register_id_t vx_register_id_resolve(const struct vx_arch *arch, vx_register_id_t id)
{
	switch (id) {
	case VX_REGISTER_PSEUDO_IP:
		return arch->ip_register_id;
	case VX_REGISTER_PSEUDO_SP:
		return arch->sp_register_id;
	case VX_REGISTER_PSEUDO_FP:
		return arch->fp_register_id;
	default:
		return id;
	}
}

// Resolves pseudo ids first. An id that is negative, at or past the arch's register count, or at
// or past VX_REGISTER_CAPACITY is refused with false, and nothing changes.
bool vx_register_set_store(struct vx_register_set *set, const struct vx_arch *arch, vx_register_id_t id,
    vx_register_gp_t value)
{
	id = vx_register_id_resolve(arch, id);
	if (id < 0 || static_cast<size_t>(id) >= arch->n_registers || id >= VX_REGISTER_CAPACITY)
		return false;
	set->md.gp[id] = value;
	mirror(set, arch, id, value);
	// The bit is set with an atomic OR, so a concurrent store that marks another register in the
	// same map word does not lose its bit.
	__atomic_fetch_or(&set->md.a_gp.map[id / 32], 1u << (id % 32), __ATOMIC_RELAXED);
	return true;
}

// Always x86-64 in this code.
const struct vx_arch *vx_arch_get_live(void)
{
	return &x86_64_arch;
}

const struct vx_arch *vx_arch_get(enum vx_arch_type type)
{
	switch (type) {
	case VX_ARCH_T_X86_64:
		return &x86_64_arch;
	case VX_ARCH_T_AARCH64:
		return &aarch64_arch;
	// An unknown type falls back to the live architecture; other values give null.
	case VX_ARCH_T_UNKNOWN:
		return vx_arch_get_live();
	default:
		return nullptr;
	}
}

// Matches the uname machine name without regard to case. A null or unmatched name gives
// VX_ARCH_T_UNKNOWN, which vx_arch_get maps to the live architecture.
enum vx_arch_type vx_arch_type_from_uname_machine(const char *machine)
{
	if (machine == nullptr)
		return VX_ARCH_T_UNKNOWN;
	for (const char *name : {"amd64", "x86_64", "x86_64h"})
		if (strcasecmp(machine, name) == 0)
			return VX_ARCH_T_X86_64;
	for (const char *name : {"arm64", "aarch64"})
		if (strcasecmp(machine, name) == 0)
			return VX_ARCH_T_AARCH64;
	return VX_ARCH_T_UNKNOWN;
}
