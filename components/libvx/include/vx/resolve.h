// Frame resolution: a frame's map entry, symbol, source line and DWARF
// function information.
#pragma once

#include <cstdint>

#include "vx/bf.h"
#include "vx/dwarf_lvm.h"

struct vx_frame;
struct vx_pmap_entry;

// Resolution bits.
enum : unsigned long {
	VX_RESOLVE_PMAP = 1,
	VX_RESOLVE_SYMBOL = 2,
	VX_RESOLVE_LINE = 4,
	VX_RESOLVE_FRAME = 8,
	// Flags asked of the file adapter's frame resolution, never answered:
	VX_RESOLVE_INLINE = 32,  // attach the frame's inlined calls
	VX_RESOLVE_ARANGES = 64, // find the unit through .debug_aranges when present
};

struct vx_resolver {
	struct vx_frame *frame;
	unsigned long resolved;
	uint64_t address; // the frame's ip
	struct vx_bf_symbol symbol;
	struct vx_pmap_entry *pe;
	struct vx_line line;
};

unsigned long vx_resolve_frame(struct vx_resolver *r, struct vx_frame *frame, unsigned long flags);
// The source position of a frame: the resolved line, or for a frame that
// made an inlined call, the call's position.
bool vx_resolver_line(struct vx_resolver *r, struct vx_frame *frame, const char **file, const char **directory,
    unsigned long *line);
