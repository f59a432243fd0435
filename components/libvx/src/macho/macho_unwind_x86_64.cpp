// x86-64 frameless functions: the stack size, immediate or read from the
// function's own stack-allocating instruction, and the saved registers
// named by a permutation of the callee-saved ones.
#include "vx/internal/log.h"
#include "vx/internal/macho_unwind.h"

namespace {

constexpr vx_register_id_t kRsp = 7, kRip = 16;
// Renumbered registers 1-6: RBX, R12, R13, R14, R15, RBP.
constexpr vx_register_id_t kSaved[7] = {-1, 3, 12, 13, 14, 15, 6};

bool stack_size(const macho_unwind_frame *frame, uint64_t &size)
{
	uint32_t field = (frame->encoding >> 16) & 0xFF;
	if ((frame->encoding & MACHO_UNWIND_MODE_MASK) == MACHO_UNWIND_X86_64_FRAMELESS_IMMEDIATE) {
		size = uint64_t{field} * 8;
		return true;
	}
	// The operand of the function's "sub $n, %rsp" at its load address,
	// plus the adjust field counted in 8-byte slots.
	uint64_t address = frame->map + frame->func_offset + field;
	uint64_t word = 0;
	vx_error error{};
	if (!frame->read(frame->closure, address, &word, &error)) {
		vx_log_warning_in("decode_x86_64_frameless_opcode", "Failed to read subl operand from %#llx: %s",
		    static_cast<unsigned long long>(address), vx_error_message(&error));
		return false;
	}
	size = static_cast<uint32_t>(word) + uint64_t{(frame->encoding >> 13) & 7} * 8;
	return true;
}

// The permutation's digits for count registers; each digit picks among
// the registers not yet taken.
bool decode_permutation(uint32_t count, uint32_t p, vx_register_id_t (&out)[6])
{
	uint32_t digit[6] = {};
	switch (count) {
	case 1: digit[0] = p; break;
	case 2: digit[0] = p / 5; digit[1] = p % 5; break;
	case 3: digit[0] = p / 20; digit[1] = (p % 20) / 4; digit[2] = p % 4; break;
	case 4: digit[0] = p / 60; digit[1] = (p % 60) / 12; digit[2] = (p % 12) / 3; digit[3] = p % 3; break;
	case 5:
	case 6:
		digit[0] = p / 120; digit[1] = (p % 120) / 24; digit[2] = (p % 24) / 6; digit[3] = (p % 6) / 2;
		digit[4] = p % 2;
		break;
	default: return false;
	}
	bool used[7] = {};
	for (uint32_t i = 0; i < count; i++) {
		uint32_t left = digit[i];
		int pick = 0;
		for (int r = 1; r <= 6 && pick == 0; r++) {
			if (used[r])
				continue;
			if (left == 0)
				pick = r;
			else
				left--;
		}
		if (pick == 0)
			return false;
		used[pick] = true;
		out[i] = kSaved[pick];
	}
	return true;
}

} // namespace

enum vx_unwind_result decode_x86_64_frameless_opcode(const macho_unwind_frame *frame, vx_register_set *caller,
    vx_error *)
{
	if (frame->arch->n_registers < 8 || !vx_register_set_valid(frame->callee, kRsp))
		return VX_UNWIND_RESULT_FAILURE;
	uint64_t size = 0;
	if (!stack_size(frame, size))
		return VX_UNWIND_RESULT_FAILURE;
	// Counts above 6 are outside the format.
	uint32_t count = (frame->encoding >> 10) & 7;
	vx_register_id_t saved[6] = {};
	if (count > 6 || (count != 0 && !decode_permutation(count, frame->encoding & 0x3FF, saved)))
		return VX_UNWIND_RESULT_FAILURE;
	macho_unwind_inherit_all(frame, caller);
	uint64_t at = frame->callee->md.gp[kRsp] + size - 8 - 8 * uint64_t{count};
	for (uint32_t i = 0; i < count; i++, at += 8)
		if (!load_reg_from_stack(frame, at, caller, saved[i]))
			return VX_UNWIND_RESULT_FAILURE;
	if (!load_reg_from_stack(frame, at, caller, kRip))
		return VX_UNWIND_RESULT_FAILURE;
	return vx_register_set_store(caller, frame->arch, kRsp, at + 8) ? VX_UNWIND_RESULT_SUCCESS : VX_UNWIND_RESULT_FAILURE;
}
