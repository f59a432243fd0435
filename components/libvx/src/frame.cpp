// Frames of a stack trace: initialisation, release and the small accessors
// (parameters, variables by name, signal information).
#include <cstdlib>
#include <cstring>

#include "vx/dwarf.h"
#include "vx/frame.h"
#include "vx/internal/frame.h"
#include "vx/os.h"
#include "vx/process.h"
#include "vx/variable.h"

namespace {

void variables_destroy(struct vx_variable_list *list)
{
	for (struct vx_variable *v = list->tqh_first, *next; v != nullptr; v = next) {
		next = v->linkage.tqe_next;
		vx_variable_destroy(v);
	}
	list->tqh_first = nullptr;
	list->tqh_last = &list->tqh_first;
}

// Lexical blocks around a variable's DIE inside its function; 0 without a
// DIE.
size_t block_depth(const struct vx_dwarf_die *die)
{
	enum : uint64_t { TAG_lexical_block = 0x0b, TAG_subprogram = 0x2e, TAG_inlined_subroutine = 0x1d };
	size_t depth = 0;
	for (const struct vx_dwarf_die *p = die != nullptr ? die->parent : nullptr; p != nullptr; p = p->parent) {
		if (p->tag == TAG_subprogram || p->tag == TAG_inlined_subroutine)
			break;
		depth += p->tag == TAG_lexical_block;
	}
	return depth;
}

} // namespace

void vx_frame_lists_init(struct vx_frame *frame)
{
	frame->inlined.head.tqh_first = nullptr;
	frame->inlined.head.tqh_last = &frame->inlined.head.tqh_first;
	frame->variables.tqh_first = nullptr;
	frame->variables.tqh_last = &frame->variables.tqh_first;
}

void vx_frame_init(struct vx_frame *frame, const struct vx_unwind_cursor *cursor)
{
	memset(frame, 0, sizeof *frame);
	frame->cursor = *cursor;
	vx_frame_lists_init(frame);
}

void vx_deinit(struct vx *vx)
{
	if (vx->frame == nullptr) {
		vx->n_frame = 0;
		return;
	}
	for (size_t i = 0; i < vx->n_frame; i++) {
		struct vx_frame *frame = &vx->frame[i];
		for (struct vx_frame *in = frame->inlined.head.tqh_first, *next; in != nullptr; in = next) {
			next = in->inlined.link.tqe_next;
			variables_destroy(&in->variables);
			free(in);
		}
		variables_destroy(&frame->variables);
		// A thread's current cursor must not be left pointing into the
		// released frames.
		struct vx_thread *thread = frame->cursor.thread;
		if (thread != nullptr && thread->current == &frame->cursor)
			thread->current = &thread->cursor;
	}
	free(vx->frame);
	vx->frame = nullptr;
	vx->n_frame = 0;
}

struct vx_variable *vx_frame_fprm(struct vx_frame *frame, uint32_t offset)
{
	if (offset >= frame->fprm)
		return nullptr;
	for (struct vx_variable *v = frame->variables.tqh_first; v != nullptr; v = v->linkage.tqe_next)
		if (v->fprm_offset == offset + 1)
			return v;
	return nullptr;
}

// A frame lists every variable of the blocks that hold its pc, the
// enclosing ones first; a name means the innermost declaration (the one
// with the most lexical blocks around it), as C and C++ scoping have it.
struct vx_variable *vx_frame_variable_find(struct vx_frame *frame, const char *name)
{
	struct vx_variable *found = nullptr;
	size_t found_depth = 0;
	for (struct vx_variable *v = frame->variables.tqh_first; v != nullptr; v = v->linkage.tqe_next) {
		if (v->name == nullptr || strcmp(v->name, name) != 0)
			continue;
		size_t depth = block_depth(v->die);
		if (found == nullptr || depth > found_depth) {
			found = v;
			found_depth = depth;
		}
	}
	return found;
}

enum vx_process_siginfo_result vx_frame_siginfo(siginfo_t *si, struct vx_frame *frame)
{
	uint32_t flags = frame->cursor.flags;
	if (!(flags & VX_UNWIND_CURSOR_F_SIGNAL))
		return VX_PROCESS_SIGINFO_NONE;
	if (!(flags & VX_UNWIND_CURSOR_F_SIGINFO))
		return vx_os_siginfo(si, frame, &frame->error);
	if (!(flags & VX_UNWIND_CURSOR_F_THREAD) || frame->cursor.thread == nullptr)
		return VX_PROCESS_SIGINFO_NONE;
	return vx_process_thread_siginfo(frame->cursor.thread, si, &frame->error);
}
