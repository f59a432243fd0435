// The AArch64 description: register ids are the DWARF numbers x0-x30, sp, pc.
#include "vx/arch.h"
#include "vx/internal/md_unwind.h"

namespace {

// Ids equal the DWARF register numbers, so x30 is id 30, with sp at 31 and pc at 32.
enum : vx_register_id_t {
	AARCH64_X29 = 29,
	AARCH64_SP = 31,
	AARCH64_PC = 32,
	AARCH64_N_REGISTERS = 33,
};

const char *const aarch64_names[AARCH64_N_REGISTERS] = {
	"x0", "x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9", "x10",
	"x11", "x12", "x13", "x14", "x15", "x16", "x17", "x18", "x19", "x20", "x21",
	"x22", "x23", "x24", "x25", "x26", "x27", "x28", "x29", "x30", "sp", "pc",
};

// DWARF numbers 0-32 map to themselves. Anything outside that range maps to AARCH64_N_REGISTERS,
// an id no register has.
vx_register_id_t aarch64_dwarf_register_id(int64_t dwarf)
{
	if (dwarf >= 0 && dwarf < AARCH64_N_REGISTERS)
		return static_cast<vx_register_id_t>(dwarf);
	return AARCH64_N_REGISTERS;
}

} // namespace

// Bits in the masks are indexed by register id. aarch64_process_init allocates the per-process
// record that aarch64_ptrauth_mask fills.
const struct vx_arch aarch64_arch = {
	.arch_type = VX_ARCH_T_AARCH64,
	.register_name_lut = aarch64_names,
	.n_registers = AARCH64_N_REGISTERS,
	.callee_saved_mask = 0x3ff80000, // x19-x29
	.scratch_mask = 0xff,            // x0-x7
	.primary_mask = 0x1a0000000,     // x29, sp, pc
	.register_width = 8,
	.sp_register_id = AARCH64_SP,
	.fp_register_id = AARCH64_X29,
	.ip_register_id = AARCH64_PC,
	.process_init = aarch64_process_init,
	.dwarf_register_id = aarch64_dwarf_register_id,
	.fallback_unwind = aarch64_fallback_unwind,
};
