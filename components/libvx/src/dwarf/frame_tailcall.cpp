// Tail-call frames: the functions the call-site information proves to lie
// between a physical frame and its callee.
#include <sys/queue.h>

#include <algorithm>
#include <cstdlib>

#include "vx/arch.h"
#include "vx/dwarf_frame.h"
#include "vx/frame.h"
#include "vx/internal/dwarf.h"
#include "vx/internal/dwarf_frame.h"
#include "vx/internal/log.h"
#include "vx/process.h"
#include "vx/register.h"
#include "vx/vx_unwind.h"

namespace {

constexpr const char *kFn = "vx_dwarf_frame_scan";

uint64_t lookup_pc(const vx_frame *frame)
{
	vxi::dwarf::FramePc fp{};
	vxi::dwarf::frame_pc_get(&frame->cursor, fp);
	return vxi::dwarf::frame_lookup_pc(fp);
}

// The registers are the callee's: those a call may clobber held the
// callee's arguments at the jump and may have changed since, so they say
// nothing of the tail-calling function.
void forget_scratch(vx_register_set &set, const vx_process *process)
{
	const vx_arch *arch = process != nullptr ? process->arch : nullptr;
	if (arch == nullptr)
		return;
	for (size_t id = 0; id < arch->n_registers && id < VX_REGISTER_CAPACITY && id < 64; id++)
		if (arch->scratch_mask >> id & 1)
			set.md.a_gp.map[id / 32] &= ~(uint32_t{1} << (id % 32));
}

// One frame for the function holding the call site; false stops the
// insertion.
bool tail_frame(vx_frame *physical, vx_frame *callee, vx_dwarf_call_site *cs, uint32_t index, uint32_t position,
    uint32_t flags)
{
	uint64_t ret = cs->key.ret_pc;
	vx_process *process = physical->cursor.process;
	vx_dwarf_die *die = nullptr;
	if (!vx_dwarf_frame_die(cs->dwarf, ret - 1, flags, nullptr, &die, process) || die == nullptr) {
		vx_log_debug_in(kFn, "Failed to find frame for tail call %#llx", static_cast<unsigned long long>(ret));
		return false;
	}
	auto *f = static_cast<vx_frame *>(calloc(1, sizeof(vx_frame)));
	if (f == nullptr) {
		vx_log_warning_in(kFn, "Failed to create tail call frame for PC %#llx", static_cast<unsigned long long>(ret));
		return false;
	}
	vx_frame_init(f, &callee->cursor);
	forget_scratch(f->cursor.registers, process);
	f->cfa = callee->cfa;
	f->frame_base = callee->frame_base;
	f->cursor.flags &= ~uint32_t{VX_UNWIND_CURSOR_F_SIGNAL | VX_UNWIND_CURSOR_F_SIGNAL_INLINED};
	// Its pc is a return address even when the callee is the innermost
	// frame: locations are looked up inside the call, not past it.
	f->cursor.callee = &callee->cursor;
	f->parent = physical;
	const vx_arch *arch = process != nullptr ? process->arch : nullptr;
	if (arch == nullptr || !vx_register_set_store(&f->cursor.registers, arch, arch->ip_register_id, ret)) {
		vx_log_warning_in(kFn, "Failed to set instruction pointer for tail-call frame");
		free(f);
		return false;
	}
	f->name = vx_dwarf_die_name(die);
	f->line = vxi::dwarf::frame_decl_line(die);
	f->flags = index == 0 ? VX_FRAME_F_TAIL_CALL : VX_FRAME_F_TAIL_CALL | VX_FRAME_F_TAIL_CALLER;
	if (index + 1 == position)
		f->flags |= VX_FRAME_F_AMBIGUOUS;
	vx_log_debug_in(kFn, "Added tail call frame %s / %#llx", f->name != nullptr ? f->name : "(null)",
	    static_cast<unsigned long long>(ret));
	TAILQ_INSERT_HEAD(&physical->inlined.head, f, inlined.link);
	uint64_t low = 0;
	if (!vx_dwarf_die_low_high(die, &low, nullptr) && !vx_dwarf_die_ranges_low_pc(die, &low))
		vx_log_debug_in(kFn, "Failed to determine low address for DIE %#llx / %s",
		    static_cast<unsigned long long>(die->offset), f->name != nullptr ? f->name : "(null)");
	// The function may lie in another unit than the physical frame's: its
	// own unit base serves its scopes.
	vx_dwarf_frame_scan(die, f, physical, die->dwarf, vxi::dwarf::frame_c_base(die), std::max(ret - 1, low),
	    flags | VX_DWARF_FRAME_SCOPED);
	return true;
}

} // namespace

namespace vxi::dwarf {

void tail_calls_insert(vx_frame *frame, uint32_t flags)
{
	vx_frame *callee = frame->previous;
	vx_process *process = frame->cursor.process;
	if (callee == nullptr || process == nullptr)
		return;
	vx_dwarf_call_site **chain = nullptr;
	uint32_t count = 0, position = 0;
	bool ambiguous = false;
	if (!vx_dwarf_cs_tailcall_chain(process, frame->cursor.registers.ip, lookup_pc(callee), &chain, &count,
		&ambiguous, &position))
		return;
	vx_log_debug_in(kFn, "Frame %#llx -> %#llx has tail call chain of length %u",
	    static_cast<unsigned long long>(frame->cursor.registers.ip),
	    static_cast<unsigned long long>(callee->cursor.registers.ip), count);
	if (ambiguous && position == 0)
		frame->flags |= VX_FRAME_F_AMBIGUOUS;
	// A direct call inserts nothing: the callee keeps a physical caller.
	if (count > 0)
		callee->flags |= VX_FRAME_F_TAIL_CALLER;
	for (uint32_t i = 0; i < count; i++) {
		vx_log_debug_in(kFn, "Tail call %#llx -> %#llx", static_cast<unsigned long long>(frame->cursor.registers.ip),
		    static_cast<unsigned long long>(chain[i]->key.ret_pc));
		if (!tail_frame(frame, callee, chain[i], i, ambiguous ? position : 0, flags))
			break;
	}
	free(chain);
}

} // namespace vxi::dwarf
