// Frame resolution: a frame's memory-map entry, symbol, source line and,
// through its file's adapter, its DWARF function information.
#include "vx/resolve.h"

#include "vx/bf.h"
#include "vx/frame.h"
#include "vx/pmap.h"
#include "vx/process.h"
#include "vx/vx_unwind.h"

unsigned long vx_resolve_frame(struct vx_resolver *r, struct vx_frame *frame, unsigned long flags)
{
	const vx_unwind_cursor &cursor = frame->cursor;
	bool signal = (cursor.flags & VX_UNWIND_CURSOR_F_SIGNAL) != 0;
	uint64_t pc = cursor.registers.ip;
	if (cursor.callee != nullptr && !signal)
		pc--;
	r->frame = frame;
	r->address = cursor.registers.ip;
	r->resolved = 0;
	vx_process *process = cursor.process;
	if (process == nullptr)
		return 0;
	unsigned long bits = 0;
	r->pe = vx_pmap_find(vx_pmap_get(process, VX_PMAP_MEMORY), pc);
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
	if (frame->il.file == 0) {
		*file = r->line.path;
		*directory = r->line.directory;
		*line = r->line.line;
		return true;
	}
	vx_bf *bf = r->pe != nullptr ? vx_pmap_pe_bf(r->pe) : nullptr;
	*file = bf != nullptr && bf->adapter->resolve_filename != nullptr
	    ? bf->adapter->resolve_filename(bf, &r->line, static_cast<int64_t>(frame->il.file))
	    : nullptr;
	*directory = nullptr;
	*line = frame->il.line;
	return true;
}
