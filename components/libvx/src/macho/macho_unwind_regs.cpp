// One compact-unwind step over register sets: the register stores, the
// dispatch by architecture and mode, and the AArch64 frame modes.
#include "vx/internal/log.h"
#include "vx/internal/macho_unwind.h"
#include "vx/internal/md_unwind.h"

namespace {

using vxi::md::kAarch64Lr;

// Register pairs saved by AArch64 functions, by their mask bit.
struct arm64_pair {
	uint32_t mask;
	vx_register_id_t first, second;
};
// load_pairs walks this table from x19/x20 up to x27/x28, so the lowest-numbered pair present is
// read from the highest address. For example, with mask bits 1 and 4 set and at = A, x19 is read
// at A, x20 at A-8, x23 at A-16 and x24 at A-24, and at ends at A-32.
constexpr arm64_pair kArm64Pairs[] = {{1, 19, 20}, {2, 21, 22}, {4, 23, 24}, {8, 25, 26}, {16, 27, 28}};
// These bits are only counted. Each set bit lowers the frameless stack pointer by 16 bytes, and no
// floating-point register is loaded.
constexpr uint32_t kArm64FloatPairs[] = {0x100, 0x200, 0x400, 0x800};

bool store(const macho_unwind_frame *frame, vx_register_set *caller, vx_register_id_t id, uint64_t value)
{
	return vx_register_set_store(caller, frame->arch, id, value);
}

// The pairs the encoding names, from at downwards, the first register of
// each above the second; at ends below the last pair loaded.
bool load_pairs(const macho_unwind_frame *frame, vx_register_set *caller, uint64_t &at)
{
	for (const arm64_pair &p : kArm64Pairs) {
		if (!(frame->encoding & p.mask))
			continue;
		// The first register of a pair is read at at and the second at at-8. A failed read stops
		// the walk; pairs already read stay stored in caller.
		if (!load_reg_from_stack(frame, at, caller, p.first) || !load_reg_from_stack(frame, at - 8, caller, p.second))
			return false;
		at -= 16;
	}
	return true;
}

// Pairs below FP.
enum vx_unwind_result arm64_frame(const macho_unwind_frame *frame, vx_register_set *caller)
{
	vx_register_id_t fp_id = frame->arch->fp_register_id;
	// Nothing can be located without the callee's FP, so the step fails before any register is
	// copied.
	if (!vx_register_set_valid(frame->callee, fp_id))
		return VX_UNWIND_RESULT_FAILURE;
	uint64_t fp = frame->callee->md.gp[fp_id];
	// Inheriting first gives registers the encoding does not save the callee's values, where the
	// inherit callback allows it. The loads below then overwrite the saved ones.
	macho_unwind_inherit_all(frame, caller);
	// The saved pairs sit directly below the frame record. With fp 0x1000, the first pair is at
	// 0xff8 and 0xff0.
	uint64_t at = fp - 8;
	if (!load_pairs(frame, caller, at))
		return VX_UNWIND_RESULT_FAILURE;
	// The frame record at fp holds the caller's FP, with the return address at fp+8. The caller's
	// SP is fp+16, just above the record.
	if (!load_reg_from_stack(frame, fp, caller, fp_id) ||
	    !load_reg_from_stack(frame, fp + 8, caller, frame->arch->ip_register_id))
		return VX_UNWIND_RESULT_FAILURE;
	return store(frame, caller, frame->arch->sp_register_id, fp + 16) ? VX_UNWIND_RESULT_SUCCESS : VX_UNWIND_RESULT_FAILURE;
}

// Pairs from the top of the frame down, then the floating-point pairs'
// room; the return address stays in LR.
enum vx_unwind_result arm64_frameless(const macho_unwind_frame *frame, vx_register_set *caller)
{
	vx_register_id_t sp_id = frame->arch->sp_register_id;
	if (frame->arch->n_registers < 32 || !vx_register_set_valid(frame->callee, sp_id))
		return VX_UNWIND_RESULT_FAILURE;
	// Bits 12-23 give the frame size in 16-byte units above the callee's SP. For example, a field
	// of 3 with SP 0x2000 puts the first pair at 0x2030.
	uint64_t at = frame->callee->md.gp[sp_id] + uint64_t{(frame->encoding >> 12) & 0xFFF} * 16;
	macho_unwind_inherit_all(frame, caller);
	if (!load_pairs(frame, caller, at))
		return VX_UNWIND_RESULT_FAILURE;
	// After the integer pairs, each floating-point bit lowers at by another 16 bytes, and that
	// value is stored as the caller's SP.
	for (uint32_t mask : kArm64FloatPairs)
		if (frame->encoding & mask)
			at -= 16;
	if (!store(frame, caller, sp_id, at))
		return VX_UNWIND_RESULT_FAILURE;
	// A frameless function keeps its return address in LR, so the callee's LR becomes the caller's
	// pc. An unknown LR fails the step.
	if (!vx_register_set_valid(frame->callee, kAarch64Lr)) {
		vx_log_error_in("vx_macho_unwind", "Failed to get register value for LR");
		return VX_UNWIND_RESULT_FAILURE;
	}
	return store(frame, caller, frame->arch->ip_register_id, frame->callee->md.gp[kAarch64Lr]) ? VX_UNWIND_RESULT_SUCCESS
	                                                                                          : VX_UNWIND_RESULT_FAILURE;
}

enum vx_unwind_result x86_64_rbp_frame(const macho_unwind_frame *frame, vx_register_set *caller)
{
	// Slot values 1-5; 0, 6 and 7 name no register.
	static const vx_register_id_t kSlot[8] = {-1, 3, 12, 13, 14, 15, -1, -1};
	constexpr vx_register_id_t kRbp = 6, kRip = 16, kRsp = 7;
	if (frame->arch->n_registers < 7 || !vx_register_set_valid(frame->callee, kRbp))
		return VX_UNWIND_RESULT_FAILURE;
	uint64_t rbp = frame->callee->md.gp[kRbp];
	macho_unwind_inherit_all(frame, caller);
	// Bits 16-23 count 8-byte slots below rbp where the saved registers begin. An offset of 2 with
	// rbp 0x5000 starts the reads at 0x4ff0.
	uint64_t saved = rbp - uint64_t{(frame->encoding >> 16) & 0xFF} * 8;
	for (unsigned i = 0; i < 5; i++, saved += 8) {
		// Five 3-bit fields, from bit 0 upward, name the register in each successive slot going up
		// the stack. A field that names no register skips its slot, but saved still advances by 8.
		vx_register_id_t id = kSlot[(frame->encoding >> (3 * i)) & 7];
		if (id >= 0 && !load_reg_from_stack(frame, saved, caller, id))
			return VX_UNWIND_RESULT_FAILURE;
	}
	// The record at rbp holds the saved rbp, with the return address above it, so the caller's rsp
	// is rbp+16.
	if (!load_reg_from_stack(frame, rbp, caller, kRbp) || !load_reg_from_stack(frame, rbp + 8, caller, kRip))
		return VX_UNWIND_RESULT_FAILURE;
	return store(frame, caller, kRsp, rbp + 16) ? VX_UNWIND_RESULT_SUCCESS : VX_UNWIND_RESULT_FAILURE;
}

} // namespace

bool load_reg_from_stack(const macho_unwind_frame *frame, uint64_t address, vx_register_set *set,
    vx_register_id_t id)
{
	uint64_t value = 0;
	vx_error error{};
	// The word comes through the frame's read callback. A failed read is logged and returns false
	// without touching set.
	if (!frame->read(frame->closure, address, &value, &error)) {
		vx_log_warning("Failed to read register value from %#llx: %s",
		    static_cast<unsigned long long>(address), vx_error_message(&error));
		return false;
	}
	return vx_register_set_store(set, frame->arch, id, value);
}

bool write_caller_reg_default(const macho_unwind_frame *frame, vx_register_set *caller, vx_register_id_t id)
{
	bool inherit = false;
	vx_error error{};
	// The callback decides whether id passes unchanged from callee to caller. When it says no, the
	// caller's register is left unset and the call still succeeds.
	if (!frame->inherit(frame->closure, id, &inherit, &error)) {
		vx_log_error("Failed writing caller reg: %s", vx_error_message(&error));
		return false;
	}
	if (!inherit)
		return true;
	// The id is resolved to the architecture's real register before it is checked and copied, and
	// the copy is stored under the resolved id.
	vx_register_id_t real = vx_register_id_resolve(frame->arch, id);
	// A register that should be inherited but that the callee does not hold is a failure, logged
	// only at debug level.
	if (!vx_register_set_valid(frame->callee, real)) {
		vx_log_debug("Failed to xfer register value for reg %d", id);
		return false;
	}
	return vx_register_set_store(caller, frame->arch, real, frame->callee->md.gp[real]);
}

void macho_unwind_inherit_all(const macho_unwind_frame *frame, vx_register_set *caller)
{
	// Each result is ignored: a register that cannot be inherited stays unset in caller, and the
	// step goes on.
	for (size_t id = 0; id < frame->arch->n_registers; id++)
		write_caller_reg_default(frame, caller, static_cast<vx_register_id_t>(id));
}

bool macho_unwind_dwarf_fde(enum vx_arch_type arch, uint32_t encoding, uint32_t *fde_offset)
{
	uint32_t mode = encoding & MACHO_UNWIND_MODE_MASK;
	bool dwarf = (arch == VX_ARCH_T_X86_64 && mode == MACHO_UNWIND_X86_64_DWARF) ||
	    (arch == VX_ARCH_T_AARCH64 && mode == MACHO_UNWIND_ARM64_DWARF);
	// Only the DWARF mode of either architecture matches. Its low 24 bits are the FDE offset, and
	// fde_offset is left untouched otherwise.
	if (dwarf)
		*fde_offset = encoding & 0xFFFFFF;
	return dwarf;
}

enum vx_unwind_result macho_unwind_registers(const macho_unwind_frame *frame, vx_register_set *caller,
    vx_error *)
{
	*caller = {};
	// The caller set starts empty, with its register map sized to the full capacity before any
	// store.
	caller->md.a_gp.n_bits = VX_REGISTER_CAPACITY;
	uint32_t mode = frame->encoding & MACHO_UNWIND_MODE_MASK;
	switch (frame->arch->arch_type) {
	case VX_ARCH_T_X86_64:
		if (mode == MACHO_UNWIND_X86_64_RBP_FRAME)
			return x86_64_rbp_frame(frame, caller);
		// Both frameless modes go to one decoder, which tells immediate from indirect by the mode
		// itself.
		if (mode == MACHO_UNWIND_X86_64_FRAMELESS_IMMEDIATE || mode == MACHO_UNWIND_X86_64_FRAMELESS_INDIRECT)
			return decode_x86_64_frameless_opcode(frame, caller, nullptr);
		// Every other mode fails here, DWARF included. The DWARF mode is recognised only by
		// macho_unwind_dwarf_fde.
		return VX_UNWIND_RESULT_FAILURE;
	case VX_ARCH_T_AARCH64:
		if (mode == MACHO_UNWIND_ARM64_FRAME)
			return arm64_frame(frame, caller);
		if (mode == MACHO_UNWIND_ARM64_FRAMELESS)
			return arm64_frameless(frame, caller);
		return VX_UNWIND_RESULT_FAILURE;
	default:
		return VX_UNWIND_RESULT_FAILURE;
	}
}
