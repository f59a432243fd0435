// The generic unwinder: one step asks the file's own unwinder, then the
// operating system's, then the architecture's fallback, and checks the
// caller it produced.
#include <cstdio>
#include <cstring>

#include "vx/bf.h"
#include "vx/internal/dwarf_unwind.h"
#include "vx/internal/frame.h"
#include "vx/internal/log.h"
#include "vx/internal/writable_code.h"
#include "vx/pmap.h"
#include "vx/process.h"
#include "vx/vx_unwind.h"

namespace {

bool adapter_init(struct vx_unwind *, struct vx_process *, pid_t, struct vx_error *)
{
	return true;
}

bool adapter_init_core(struct vx_unwind *, struct vx_process *, const char *, struct vx_error *)
{
	return true;
}

void adapter_deinit(struct vx_unwind *, struct vx_process *)
{
}

bool adapter_cursor_init(struct vx_unwind_cursor *, struct vx_error *)
{
	return true;
}

const struct vx_unwind_adapter vx_adapter = {
	.init_live = adapter_init,
	.init_core = adapter_init_core,
	.init_kernel_core = adapter_init_core,
	.deinit = adapter_deinit,
	.cursor_init = adapter_cursor_init,
	.unwind = vx_unwind_vx,
};

bool install(struct vx_unwind *unwind, struct vx_process *process, struct vx_error *error)
{
	unwind->type = process->options.unwind_type;
	if (unwind->type != VX_UNWIND_VX) {
		vx_error_set(error, "invalid unwind type", 0);
		return false;
	}
	unwind->adapter = vx_adapter;
	return true;
}

void next_log(struct vx_unwind_cursor *cursor)
{
	if (!(vx_global_config.log_mask & VX_LOG_DEBUG))
		return;
	const struct vx_arch *arch = cursor->process->arch;
	char buffer[4096];
	size_t used = 0;
	buffer[0] = '\0';
	for (size_t id = 0; id < arch->n_registers; id++) {
		auto rid = static_cast<vx_register_id_t>(id);
		if (!vx_register_set_valid(&cursor->registers, rid))
			continue;
		int n = snprintf(buffer + used, sizeof buffer - used, "%s%s=%#llx", used == 0 ? "" : " ",
		    arch->register_name_lut[id], static_cast<unsigned long long>(cursor->registers.md.gp[id]));
		if (n < 0 || static_cast<size_t>(n) >= sizeof buffer - used) {
			buffer[used] = '\0';
			break;
		}
		used += static_cast<size_t>(n);
	}
	VX_LOG_AT(VX_LOG_DEBUG, "vx_unwind_next_log", "Caller register set: %s", buffer);
}

bool register_valid(const struct vx_unwind_cursor *cursor, const struct vx_arch *arch, vx_register_id_t id)
{
	return id >= 0 && static_cast<size_t>(id) < arch->n_registers && vx_register_set_valid(&cursor->registers, id);
}

// What tells one frame from the next: its pc and its stack pointer; and the
// pc that names its function (a return address less one).
struct frame_id {
	bool valid;
	uint64_t pc, sp, lookup_pc;
};

struct frame_id frame_id_of(const struct vx_unwind_cursor *cursor, const struct vx_arch *arch)
{
	bool valid = register_valid(cursor, arch, arch->ip_register_id) && register_valid(cursor, arch, arch->sp_register_id);
	return {valid, cursor->registers.ip, cursor->registers.sp, vx_unwind_cursor_lookup_pc(cursor)};
}

// The kernel keeps this gap below a stack that grows down: an overflow
// leaves the stack pointer in it.
constexpr uint64_t kStackGuardGap = 256 * 4096;

// Whether the stack pointer a step restored lies on a stack: inside a
// mapping that is not known to be code (a program with an executable stack
// has its stacks writable too; a dump without a map of the process marks
// nothing executable), or, restored from a signal frame, in the guard gap
// below one (the frame that overflowed its stack, caught on an alternate
// one).
bool sp_plausible(struct vx_process *process, uint64_t sp, bool from_signal)
{
	struct vx_pmap *map = vx_pmap_get(process, VX_PMAP_MEMORY);
	if (const struct vx_pmap_entry *entry = vx_pmap_find(map, sp))
		return (entry->mode & (VX_PMAP_MODE_EXEC | VX_PMAP_MODE_WRITE)) != VX_PMAP_MODE_EXEC;
	if (!from_signal)
		return false;
	struct vx_pmap_entry *above = vx_pmap_find_above(map, sp);
	return above != nullptr && above->base - sp < kStackGuardGap;
}

// Whether a caller's stack pointer came back down the stack its callee's
// lies on (one mapping: a thread's stack; a minidump's captured stack is
// one piece of its map). Stacks grow down, so no call does that: a
// frame pointer that still holds a callee's frame, read by the caller's
// rules, does, and from there two unwinders could send the walk up and
// down for ever. A signal frame may have interrupted code anywhere (below
// a handler running on an alternate stack inside the same mapping), and
// gcc's split stacks continue from __morestack wherever the previous
// segment lies.
bool came_down_the_stack(struct vx_unwind_cursor *cursor, const struct frame_id &callee, bool from_signal)
{
	uint64_t sp = cursor->registers.sp;
	if (!callee.valid || sp >= callee.sp || from_signal)
		return false;
	struct vx_pmap *map = vx_pmap_get(cursor->process, VX_PMAP_MEMORY);
	const struct vx_pmap_entry *stack = vx_pmap_find(map, callee.sp);
	if (stack == nullptr || stack != vx_pmap_find(map, sp))
		return false;
	const struct vx_bf_symbol *symbol = vx_symbol_at(cursor, callee.lookup_pc);
	return symbol == nullptr || symbol->name == nullptr || strcmp(symbol->name, "__morestack") != 0;
}

// Whether a return address follows no code, as an exact map tells; code a
// JIT made writable still counts as code.
bool returns_to_no_code(struct vx_process *process, uint64_t pc)
{
	struct vx_pmap *map = vx_pmap_get(process, VX_PMAP_EXECUTABLE);
	return vx_pmap_returns_to_no_code(map, pc) && !vxi::unwind::returns_to_writable_code(process, map, pc);
}

// The ends of a stack, all decided here so that every unwinder ends a walk
// alike: a stack pointer off every stack (or in code), a return address of
// 0 (the outermost frame of runtimes that mark it so; a pc of 0 restored
// from a signal frame is a call through a null pointer that the handler
// caught, and goes on), in a map that tells code from data a return address
// after no code (a stale word some unwinder took for one; a frame a signal
// interrupted may be anywhere, a call through a bad pointer included; a
// JIT's code made writable after a call is still code), a
// step that did not move (a frame chain that points at
// itself would repeat the frame to the walk's limit) and one that came back
// down its stack.
bool end_of_stack(struct vx_unwind_cursor *cursor, const struct frame_id &callee)
{
	bool from_signal = cursor->frame_type == VX_UNWIND_FRAME_SIGNAL;
	uint64_t sp = cursor->registers.sp, pc = cursor->registers.ip;
	if (!sp_plausible(cursor->process, sp, from_signal)) {
		if (sp >= 4096)
			vx_log_debug("Invalid frame detected, potential stack corruption due to invalid SP %#llx.",
			    static_cast<unsigned long long>(sp));
		return true;
	}
	if (pc == 0 && !from_signal) {
		vx_log_debug("Caller PC is 0: outermost frame");
		return true;
	}
	if (!from_signal && returns_to_no_code(cursor->process, pc)) {
		vx_log_debug("Caller PC %#llx returns to no code: end of stack", static_cast<unsigned long long>(pc));
		return true;
	}
	if (callee.valid && callee.pc == pc && callee.sp == sp) {
		vx_log_debug("Previous frame identical to this frame (PC %#llx SP %#llx)", static_cast<unsigned long long>(pc),
		    static_cast<unsigned long long>(sp));
		return true;
	}
	if (came_down_the_stack(cursor, callee, from_signal)) {
		vx_log_debug("Caller SP %#llx below its callee's SP %#llx on the same stack (PC %#llx): corrupt stack",
		    static_cast<unsigned long long>(sp), static_cast<unsigned long long>(callee.sp),
		    static_cast<unsigned long long>(callee.pc));
		return true;
	}
	return false;
}

// The unwinder of the file mapped at pc, or null; bf receives the file,
// or null when none is mapped there.
struct vx_unwind_file *unwind_file_at(struct vx_process *process, uint64_t pc, struct vx_bf **bf)
{
	*bf = vx_pmap_bf_addr(&process->map, pc);
	return *bf != nullptr ? static_cast<struct vx_unwind_file *>(vx_bf_unwind(*bf)) : nullptr;
}

// The fallback mark tells whether the fallback made the registers now in
// the cursor: a step by any other unwinder takes it away again (the
// fallback itself still sees the mark of the frame it steps from).
enum vx_unwind_result own_step(struct vx_unwind_cursor *cursor, enum vx_unwind_result r)
{
	if (r == VX_UNWIND_RESULT_SUCCESS)
		cursor->flags &= ~uint32_t{VX_UNWIND_CURSOR_F_FALLBACK};
	return r;
}

} // namespace

bool vx_unwind_init_live(struct vx_unwind *unwind, struct vx_process *process, pid_t pid, struct vx_error *error)
{
	return install(unwind, process, error) && unwind->adapter.init_live(unwind, process, pid, error);
}

bool vx_unwind_init_core(struct vx_unwind *unwind, struct vx_process *process, const char *path,
    struct vx_error *error)
{
	return install(unwind, process, error) && unwind->adapter.init_core(unwind, process, path, error);
}

bool vx_unwind_init_core_kernel(struct vx_unwind *unwind, struct vx_process *process, const char *path,
    struct vx_error *error)
{
	return install(unwind, process, error) && unwind->adapter.init_kernel_core(unwind, process, path, error);
}

void vx_unwind_deinit(struct vx_unwind *unwind, struct vx_process *process)
{
	if (unwind->adapter.deinit != nullptr)
		unwind->adapter.deinit(unwind, process);
}

enum vx_unwind_result vx_unwind_vx(struct vx_unwind_cursor *cursor, struct vx_error *error)
{
	struct vx_process *process = cursor->process;
	if (process == nullptr) {
		vx_error_set(error, "no process context", 0);
		return VX_UNWIND_RESULT_FAILURE;
	}
	uint64_t pc = cursor->registers.ip;
	struct vx_bf *bf;
	struct vx_unwind_file *file = unwind_file_at(process, pc, &bf);
	if (bf != nullptr) {
		if (file != nullptr) {
			enum vx_unwind_result r = file->adapter.unwind(file->context, cursor, error);
			if (r != VX_UNWIND_RESULT_FAILURE)
				return own_step(cursor, r);
			vx_log_debug("Failed while unwinding PC %#llx using file %s, trying OS unwind",
			    static_cast<unsigned long long>(pc), bf->path);
		} else {
			vx_log_debug("Failed to init unwinding for file %s, trying OS unwind", bf->path);
		}
	} else {
		vx_log_debug("No file for PC %#llx, trying OS unwind", static_cast<unsigned long long>(pc));
	}
	cursor->frame_type = VX_UNWIND_FRAME_NORMAL;
	enum vx_unwind_result r = vx_os_unwind(cursor, error);
	if (r != VX_UNWIND_RESULT_FAILURE)
		return own_step(cursor, r);
	vx_log_debug("Applying default unwind logic for PC %#llx", static_cast<unsigned long long>(pc));
	if (process->arch == nullptr || process->arch->fallback_unwind == nullptr)
		return r;
	r = process->arch->fallback_unwind(cursor, error);
	if (r == VX_UNWIND_RESULT_SUCCESS)
		cursor->flags |= VX_UNWIND_CURSOR_F_FALLBACK;
	return r;
}

enum vx_unwind_result vx_unwind_next(struct vx_unwind_cursor *cursor, struct vx_error *error)
{
	if (!(cursor->flags & VX_UNWIND_CURSOR_F_REGISTERS)) {
		vx_error_set(error, "stopped unwinding (no registers)", 0);
		return VX_UNWIND_RESULT_FAILURE;
	}
	struct vx_process *process = cursor->process;
	if (process == nullptr) {
		vx_error_set(error, "no process context", 0);
		return VX_UNWIND_RESULT_FAILURE;
	}
	// A process whose target installed no unwinder cannot step.
	if (process->unwind.adapter.unwind == nullptr) {
		vx_error_set(error, "invalid unwind type", 0);
		return VX_UNWIND_RESULT_FAILURE;
	}
	const struct vx_arch *arch = process->arch;
	vx_register_id_t sp = arch->sp_register_id, ip = arch->ip_register_id;
	// The step replaces the callee's registers: keep what tells whether it
	// moved at all.
	const struct frame_id callee = frame_id_of(cursor, arch);
	enum vx_unwind_result r = process->unwind.adapter.unwind(cursor, error);
	if (r != VX_UNWIND_RESULT_SUCCESS)
		return r;
	if (!register_valid(cursor, arch, sp)) {
		vx_log_debug("Failed to unwind stack pointer");
		return VX_UNWIND_RESULT_DONE;
	}
	if (!register_valid(cursor, arch, ip)) {
		vx_log_debug("Failed to unwind instruction pointer");
		return VX_UNWIND_RESULT_DONE;
	}
	if (end_of_stack(cursor, callee))
		return VX_UNWIND_RESULT_DONE;
	// After a step the fp word holds the frame's stack address.
	cursor->registers.fp = cursor->registers.sp;
	cursor->flags |= VX_UNWIND_CURSOR_F_CALLER;
	if (cursor->frame_type == VX_UNWIND_FRAME_NORMAL)
		cursor->frame_type = vx_os_unwind_frame_type(cursor);
	if (cursor->frame_type == VX_UNWIND_FRAME_SIGNAL)
		cursor->flags |= VX_UNWIND_CURSOR_F_SIGNAL;
	else
		cursor->flags &= ~uint32_t{VX_UNWIND_CURSOR_F_SIGNAL};
	next_log(cursor);
	if (cursor->thread != nullptr)
		cursor->thread->current = cursor;
	return VX_UNWIND_RESULT_SUCCESS;
}

bool vx_unwind_cursor_trampoline(const struct vx_unwind_cursor *cursor)
{
	struct vx_process *process = cursor->process;
	if (process == nullptr)
		return false;
	uint64_t pc = vx_unwind_cursor_lookup_pc(cursor);
	struct vx_bf *bf;
	struct vx_unwind_file *file = unwind_file_at(process, pc, &bf);
	// Only call-frame information marks its trampolines.
	if (file == nullptr || file->adapter.unwind != vx_dwarf_unwind)
		return false;
	return vx_dwarf_unwind_trampoline(file->context, process, pc);
}

bool vx_unwind_fp_validate(uint64_t fp, uint64_t base, struct vx_error *error)
{
	if (fp < base) {
		vx_error_set(error, "base pointer must be greater than that of the callee frame", fp);
		return false;
	}
	if (fp - base >= 0x800000) {
		vx_error_set(error, "exceeds base pointer growth", fp - base);
		return false;
	}
	return true;
}

bool vx_unwind_get_elf_image(struct vx_process *process, uint64_t ip, uint64_t *base, uint64_t *offset, char *path,
    size_t length, struct vx_error *error)
{
	struct vx_pmap_entry *entry = vx_pmap_find(vx_pmap_get(process, VX_PMAP_EXECUTABLE), ip);
	if (entry == nullptr) {
		vx_error_set(error, "no entry found", 0);
		return false;
	}
	*base = entry->base;
	*offset = entry->offset;
	if (length == 0)
		return true;
	// Always terminated: at most length - 1 bytes of the path.
	const char *p = entry->asset != nullptr ? vx_pmap_pe_path(entry) : nullptr;
	if (p != nullptr && strcmp(p, "<anonymous>") == 0)
		p = nullptr; // an anonymous mapping has no path
	size_t n = p != nullptr ? strnlen(p, length - 1) : 0;
	if (n != 0)
		memcpy(path, p, n);
	memset(path + n, 0, length - n);
	return true;
}
