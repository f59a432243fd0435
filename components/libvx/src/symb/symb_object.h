// The SYMB adapter's private data of a vx_bf, shared with the SYMB
// unwinder.
#pragma once

#include <cstdint>

#include "symb/symb_c.h"
#include "vx/bf.h"

struct symb_object {
	struct vx_bf_mmap mmap;
	struct symb_reader *reader;
	uint64_t last_frame_file_id; // file index + 1 of the last line resolved, 0: none
	uint64_t last_frame_line;
};

// Record addresses are module-relative.
inline uint64_t symb_bias(const struct vx_bf *bf)
{
	return bf->base.vaddr_64 + bf->map;
}
