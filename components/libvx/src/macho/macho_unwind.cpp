// The compact unwinder's state per image: made from "__unwind_info" when
// the image is a Mach-O file of a supported architecture, and the hand-off
// of DWARF-mode functions to the DWARF unwinder of "__eh_frame".
#include <cstdlib>
#include <cstring>

#include "vx/internal/dwarf_unwind.h"
#include "vx/internal/log.h"
#include "vx/internal/macho_unwind.h"

#include "vx/bf.h"
#include "vx/cursor.h"
#include "vx/process.h"

// Returns null when the image has no usable compact unwinding: a non-Mach-O adapter, an
// architecture other than x86-64 or AArch64, a missing or short "__unwind_info", or a wrong
// version.
void *vx_macho_unwind_bf(struct vx_bf *bf)
{
	if (bf->adapter == nullptr || bf->adapter->format != VX_BF_FORMAT_MACHO)
		return nullptr;
	if (bf->arch_type != VX_ARCH_T_X86_64 && bf->arch_type != VX_ARCH_T_AARCH64) {
		vx_log_debug("%s: unsupported arch for compact unwinding.", bf->path);
		return nullptr;
	}
	vx_bf_section *section = vx_bf_section_find(bf, "__unwind_info", 0);
	size_t size = 0;
	const void *data = section != nullptr ? vx_bf_section_read(bf, section, &size, nullptr) : nullptr;
	if (data == nullptr) {
		vx_log_debug("%s: __unwind_info section not found.", bf->path);
		return nullptr;
	}
	if (size < MACHO_UNWIND_HEADER_SIZE) {
		vx_log_debug("__unwind_info section has unexpected size (%zu)", size);
		return nullptr;
	}
	uint32_t version = 0;
	// The version is the section's first 32-bit word; the size check above keeps this read inside
	// the section.
	vxi::Cursor(data, size).peek_at(0, version);
	if (version != MACHO_UNWIND_VERSION) {
		vx_log_debug("__unwind_info section has wrong version (%u) should be (%u)", version,
		    static_cast<unsigned>(MACHO_UNWIND_VERSION));
		return nullptr;
	}
	// calloc zeroes the state, so the DWARF flags, dwarf_unwind and unwind_cursor start clear;
	// macho_unwind_dwarf_object and unwind_dwarf depend on that.
	auto *state = static_cast<macho_unwind *>(calloc(1, sizeof(macho_unwind)));
	if (state == nullptr)
		return nullptr;
	// The state borrows the section's bytes and does not copy them.
	state->start = static_cast<const uint8_t *>(data);
	state->end = state->start + size;
	state->bf = bf;
	return state;
}

void vx_macho_unwind_list_deinit(void *context)
{
	auto *state = static_cast<macho_unwind *>(context);
	if (state == nullptr)
		return;
	// The DWARF unwinder is torn down only when it was built; a failed attempt stored null and set
	// only the FAILED flag.
	if (state->state & MACHO_UNWIND_DWARF_READY) {
		auto *dwarf = static_cast<struct vx_dwarf_unwind *>(state->dwarf_unwind);
		vx_dwarf_unwind_deinit(dwarf);
		free(dwarf);
	}
	free(state);
}

namespace {

// Builds the DWARF unwinder of "__eh_frame" once; a failure is remembered.
struct vx_dwarf_unwind *macho_unwind_dwarf_object(macho_unwind *state)
{
	// Only the first call searches for "__eh_frame". After it, READY or FAILED is set, so later
	// calls reuse the result.
	if (!(state->state & (MACHO_UNWIND_DWARF_READY | MACHO_UNWIND_DWARF_FAILED))) {
		vx_bf_section *eh = vx_bf_section_find(state->bf, "__eh_frame", 0);
		if (eh == nullptr)
			vx_log_debug_in("unwind_dwarf", "%s: __eh_frame section not found.", state->bf->path);
		struct vx_dwarf_unwind *dwarf = eh != nullptr ? vx_dwarf_unwind_bf_eh_section(state->bf, eh) : nullptr;
		state->dwarf_unwind = dwarf;
		state->state |= dwarf != nullptr ? MACHO_UNWIND_DWARF_READY : MACHO_UNWIND_DWARF_FAILED;
	}
	if (state->state & MACHO_UNWIND_DWARF_FAILED)
		return nullptr;
	return static_cast<struct vx_dwarf_unwind *>(state->dwarf_unwind);
}

} // namespace

// Needs the unwinder for "__eh_frame" and the cursor that vx_macho_unwind stores before stepping.
// Results go to a local set first, so on failure *caller is left as it was.
enum vx_unwind_result unwind_dwarf(macho_unwind *state, const macho_unwind_frame *frame, uint32_t fde_offset,
    vx_register_set *caller, vx_error *error)
{
	struct vx_dwarf_unwind *dwarf = macho_unwind_dwarf_object(state);
	if (dwarf == nullptr) {
		vx_error_set(error, "no DWARF unwind object for __eh_frame", fde_offset);
		return VX_UNWIND_RESULT_FAILURE;
	}
	if (state->unwind_cursor == nullptr) {
		vx_error_set(error, "no unwind cursor for the DWARF unwinder", fde_offset);
		return VX_UNWIND_RESULT_FAILURE;
	}
	vx_register_set out{};
	if (!vx_dwarf_unwind_apply_fde_from_offset(state->unwind_cursor, dwarf, fde_offset, &out, error)) {
		vx_log_debug("failed to unwind from PC %#llx from FDE offset: %#lx: %s",
		    static_cast<unsigned long long>(frame->callee->ip), static_cast<unsigned long>(fde_offset),
		    vx_error_message(error));
		return VX_UNWIND_RESULT_FAILURE;
	}
	*caller = out;
	return VX_UNWIND_RESULT_SUCCESS;
}

enum vx_unwind_result macho_unwind_frame_step(macho_unwind *state, macho_unwind_frame *frame,
    bool outer_normal_frame, vx_register_set *caller, vx_error *error)
{
	frame->map = state->bf->map;
	// Turns the ip into an offset from the image's load address, one byte back for an outer normal
	// frame. Example: ip 0x10450 with map 0x10000 and outer set gives 0x44f.
	uint64_t pc = macho_unwind_pc(frame->callee->ip, frame->map, outer_normal_frame);
	macho_unwind_found found{};
	// The lookup searches only the stored section bytes and fails on an encoding of zero.
	if (!macho_unwind_lookup({state->start, state->end}, pc, &found, error))
		return VX_UNWIND_RESULT_FAILURE;
	frame->func_offset = found.func_offset;
	frame->encoding = found.encoding;
	state->func_offset = found.func_offset;
	uint32_t fde = 0;
	// An encoding that names a DWARF FDE is handed to the DWARF unwinder; any other is decoded as
	// compact-unwind registers.
	if (macho_unwind_dwarf_fde(frame->arch->arch_type, found.encoding, &fde))
		return unwind_dwarf(state, frame, fde, caller, error);
	return macho_unwind_registers(frame, caller, error);
}

namespace {

// Reads one 8-byte word of the traced process's memory and copies it in host order. A short
// non-negative read sets "incomplete read"; a negative count returns false without setting any
// further error here.
bool process_word(void *closure, uint64_t address, uint64_t *value, vx_error *error)
{
	auto *cursor = static_cast<vx_unwind_cursor *>(closure);
	uint8_t raw[8];
	ssize_t n = vx_process_read(cursor->process, address, raw, sizeof(raw), error);
	if (n != static_cast<ssize_t>(sizeof(raw))) {
		if (n >= 0)
			vx_error_set(error, "incomplete read", address);
		return false;
	}
	memcpy(value, raw, sizeof(raw));
	return true;
}

bool process_inherit(void *closure, vx_register_id_t id, bool *inherit, vx_error *error)
{
	auto *cursor = static_cast<vx_unwind_cursor *>(closure);
	return vx_process_should_inherit_reg(cursor->process, id, inherit, error);
}

const vx_unwind_file_adapter macho_unwind_adapter = {
    .init = vx_macho_unwind_bf,
    .unwind = vx_macho_unwind,
    .deinit = vx_macho_unwind_list_deinit,
};

} // namespace

// The context must be the state built by vx_macho_unwind_bf.
enum vx_unwind_result vx_macho_unwind(void *context, struct vx_unwind_cursor *cursor, struct vx_error *error)
{
	auto *state = static_cast<macho_unwind *>(context);
	if (!vx_unwind_cursor_steppable(cursor, error))
		return VX_UNWIND_RESULT_FAILURE;
	const vx_arch *arch = vx_arch_get(state->bf->arch_type);
	if (arch == nullptr)
		return VX_UNWIND_RESULT_FAILURE;
	// Stored before the step because unwind_dwarf refuses to run without a cursor.
	state->unwind_cursor = cursor;
	// The cursor is given alongside process_word and process_inherit, which expect it as their
	// closure, so memory reads and register inheritance go to the cursor's process.
	macho_unwind_frame frame{arch, &cursor->registers, 0, 0, 0, cursor, process_word, process_inherit};
	// A return address is looked up one byte back, as the DWARF unwinder
	// does: the innermost frame and signal frames at their ip.
	bool outer = vx_unwind_cursor_at_return(cursor);
	// The caller's registers are built in state->caller_regs and copied to the cursor only on
	// success, so a failed step leaves the cursor's registers unchanged.
	enum vx_unwind_result r = macho_unwind_frame_step(state, &frame, outer, &state->caller_regs, error);
	if (r != VX_UNWIND_RESULT_SUCCESS)
		return r;
	cursor->registers = state->caller_regs;
	cursor->frame_type = VX_UNWIND_FRAME_NORMAL;
	return VX_UNWIND_RESULT_SUCCESS;
}

bool vx_macho_unwind_init(void)
{
	// Returns whatever the adapter registration returns.
	return vx_unwind_file_adapter_register(&macho_unwind_adapter);
}
