// Frame resolution: a frame's memory-map entry, symbol, source line and,
// through its file's adapter, its DWARF function information.
#include "vx/resolve.h"

#include "vx/bf.h"
#include "vx/frame.h"
#include "vx/pmap.h"
#include "vx/process.h"
#include "vx/vx_unwind.h"

namespace {

// A caller's pc lies inside its call: the return address less one. Not so
// for a frame a signal interrupted, nor for a signal trampoline, whose pc
// is its own first byte (a handler returns to it).
uint64_t cursor_pc(const vx_unwind_cursor &cursor)
{
	bool signal = (cursor.flags & VX_UNWIND_CURSOR_F_SIGNAL) != 0;
	if (cursor.callee == nullptr || signal || vx_unwind_cursor_trampoline(&cursor))
		return cursor.registers.ip;
	return cursor.registers.ip - 1;
}

// The tail-call frame a frame is, or whose inlined calls it belongs to.
vx_frame *tail_frame_of(vx_frame *frame)
{
	for (vx_frame *f = frame; f != nullptr; f = f->parent)
		if (f->flags & VX_FRAME_F_TAIL_CALL)
			return f;
	return nullptr;
}

// The line of a tail-call frame's own pc, which lies in another function
// than the physical frame's and maybe in another unit.
bool tail_line(vx_frame *tail, vx_bf **bf, vx_line *line)
{
	vx_process *process = tail->cursor.process;
	uint64_t pc = cursor_pc(tail->cursor);
	*bf = process != nullptr ? vx_process_backing_file(process, pc) : nullptr;
	if (*bf == nullptr || (*bf)->adapter->resolve_line == nullptr)
		return false;
	return (*bf)->adapter->resolve_line(*bf, pc, line, tail->cursor.callee != nullptr ? 1 : 0);
}

} // namespace

unsigned long vx_resolve_frame(struct vx_resolver *r, struct vx_frame *frame, unsigned long flags)
{
	const vx_unwind_cursor &cursor = frame->cursor;
	bool signal = (cursor.flags & VX_UNWIND_CURSOR_F_SIGNAL) != 0;
	uint64_t pc = cursor_pc(cursor);
	r->frame = frame;
	r->address = cursor.registers.ip;
	r->resolved = 0;
	vx_process *process = cursor.process;
	if (process == nullptr)
		return 0;
	unsigned long bits = 0;
	r->pe = vx_pmap_find(vx_pmap_get(process, VX_PMAP_EXECUTABLE), pc);
	if (r->pe != nullptr)
		bits |= VX_RESOLVE_PMAP;
	vx_bf *bf = vx_process_backing_file(process, pc);
	if (bf == nullptr)
		return bits;
	if (flags & VX_RESOLVE_SYMBOL) {
		if (vx_bf_symbol *symbol = vx_bf_symbol_address_get(bf, pc)) {
			r->symbol = *symbol;
			bits |= VX_RESOLVE_SYMBOL;
		}
	}
	if ((flags & VX_RESOLVE_LINE) && bf->adapter->resolve_line != nullptr) {
		bool caller = !signal && frame->previous != nullptr;
		if (bf->adapter->resolve_line(bf, pc, &r->line, caller ? 1 : 0))
			bits |= VX_RESOLVE_LINE;
	}
	if ((flags & VX_RESOLVE_FRAME) && bf->adapter->resolve_frame != nullptr &&
	    bf->adapter->resolve_frame(bf, frame, static_cast<uint32_t>(flags)))
		bits |= VX_RESOLVE_FRAME;
	r->resolved |= bits;
	return bits;
}

bool vx_resolver_line(struct vx_resolver *r, struct vx_frame *frame, const char **file, const char **directory,
    unsigned long *line)
{
	if (!(r->resolved & VX_RESOLVE_LINE))
		return false;
	// A tail-call frame and its inlined calls are not at the physical
	// frame's pc: their line and file table are those of their own pc,
	// and without them there is no answer rather than the physical one.
	const vx_line *own = &r->line;
	vx_bf *bf = r->pe != nullptr ? vx_pmap_pe_bf(r->pe) : nullptr;
	vx_line tail{};
	if (vx_frame *t = tail_frame_of(frame)) {
		if (!tail_line(t, &bf, &tail))
			return false;
		own = &tail;
	}
	if (frame->il.file == 0) {
		*file = own->path;
		*directory = own->directory;
		*line = own->line;
		return true;
	}
	*file = bf != nullptr && bf->adapter->resolve_filename != nullptr
	    ? bf->adapter->resolve_filename(bf, own, static_cast<int64_t>(frame->il.file))
	    : nullptr;
	*directory = nullptr;
	*line = frame->il.line;
	return true;
}
