// Stack traces: the frames of one thread, innermost first.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>

#include "vx/error.h"
#include "vx/target.h"
#include "vx/vx_unwind.h"

struct vx_thread;
struct vx_variable;

// Frame bits.
enum : unsigned long {
	VX_FRAME_F_RESOLVED = 1,
	VX_FRAME_F_FAILED = 2, // with error set
	VX_FRAME_F_TAIL_CALL = 4,
	VX_FRAME_F_TAIL_CALLER = 8, // the frame's caller is a tail-call frame
	VX_FRAME_F_AMBIGUOUS = 16,  // where the tail-call chain is ambiguous
	VX_FRAME_F_FALLBACK = 32,   // registers came from the architecture's fallback unwinder
};

struct vx_frame_inline_position {
	uint64_t file;
	uint64_t line;
};

// The frame's variables and parameters, in scan order.
struct vx_variable_list {
	struct vx_variable *tqh_first;
	struct vx_variable **tqh_last;
};

struct vx_frame;

// Inlined frames of a concrete frame, innermost first.
struct vx_frame_list {
	struct vx_frame *tqh_first;
	struct vx_frame **tqh_last;
};

struct vx_frame_link {
	struct vx_frame *tqe_next;
	struct vx_frame **tqe_prev;
};

struct vx_frame {
	const char *name;   // function name, filled by resolution
	unsigned long line; // source line, filled by resolution
	unsigned long flags;
	struct vx_frame_inline_position il;
	uint64_t cfa;
	uint64_t frame_base;
	uint32_t fprm; // formal parameters among variables
	struct vx_unwind_cursor cursor;
	union {
		struct vx_frame_list head; // a concrete frame's inlined frames
		struct vx_frame_link link; // an inlined frame's place in that list
	} inlined;
	struct vx_variable_list variables;
	struct vx_frame *next;     // the caller
	struct vx_frame *previous; // the callee
	struct vx_error error;
	struct vx_frame *parent; // the concrete frame of an inlined frame
};

// The stack-trace object.
struct vx {
	struct vx_frame *frame;
	size_t n_frame;
};

void vx_frame_init(struct vx_frame *frame, const struct vx_unwind_cursor *cursor);
bool vx_thread_unwind(struct vx *vx, struct vx_thread *thread, size_t n_frame);
void vx_deinit(struct vx *vx);
struct vx_variable *vx_frame_fprm(struct vx_frame *frame, uint32_t offset);
struct vx_variable *vx_frame_variable_find(struct vx_frame *frame, const char *name);
enum vx_process_siginfo_result vx_frame_siginfo(siginfo_t *si, struct vx_frame *frame);
const char *vx_symbol_name_address(struct vx_unwind_cursor *cursor, uint64_t address);
