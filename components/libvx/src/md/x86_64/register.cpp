// The x86-64 description: System V DWARF numbering mapped onto the library's
// register ids (which follow the DWARF order for the general registers).
#include "vx/arch.h"
#include "vx/internal/md_unwind.h"

namespace {

enum : vx_register_id_t {
	X86_64_RBP = 6,
	X86_64_RSP = 7,
	X86_64_RIP = 16,
	X86_64_CS = 17,
	X86_64_SS = 18,
	X86_64_DS = 19,
	X86_64_ES = 20,
	X86_64_FS = 21,
	X86_64_GS = 22,
	X86_64_EFLAGS = 23,
	X86_64_N_REGISTERS = 24,
};

const char *const x86_64_names[X86_64_N_REGISTERS] = {
	"rax", "rdx", "rcx", "rbx", "rsi", "rdi", "rbp", "rsp", "r8", "r9", "r10", "r11",
	"r12", "r13", "r14", "r15", "rip", "cs", "ss", "ds", "es", "fs", "gs", "eflags",
};

vx_register_id_t x86_64_dwarf_register_id(int64_t dwarf)
{
	// 0-16 are the general registers and the return-address column (rip).
	if (dwarf >= 0 && dwarf <= 16)
		return static_cast<vx_register_id_t>(dwarf);
	switch (dwarf) {
	case 49:
		return X86_64_EFLAGS;
	case 50:
		return X86_64_ES;
	case 51:
		return X86_64_CS;
	case 52:
		return X86_64_SS;
	case 53:
		return X86_64_DS;
	case 54:
	case 58: // the fs base
		return X86_64_FS;
	case 55:
		return X86_64_GS;
	default:
		return X86_64_N_REGISTERS;
	}
}

} // namespace

const struct vx_arch x86_64_arch = {
	.arch_type = VX_ARCH_T_X86_64,
	.register_name_lut = x86_64_names,
	.n_registers = X86_64_N_REGISTERS,
	.callee_saved_mask = 0xf048, // rbx, rbp, r12-r15
	.scratch_mask = 0xf37,       // rax, rdx, rcx, rsi, rdi, r8-r11
	.primary_mask = 0x100c0,     // rbp, rsp, rip
	.register_width = 8,
	.sp_register_id = X86_64_RSP,
	.fp_register_id = X86_64_RBP,
	.ip_register_id = X86_64_RIP,
	.process_init = nullptr,
	.dwarf_register_id = x86_64_dwarf_register_id,
	.fallback_unwind = x86_64_fallback_unwind,
};
