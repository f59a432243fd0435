// The stack walk of one thread: a cursor started from the thread, stepped
// once per frame into an array of frames, with the thread's callback free
// to stop the walk, replace a frame's registers or insert a frame.
#include <cstdint>
#include <cstdlib>
#include <new>
#include <set>
#include <utility>

#include "vx/frame.h"
#include "vx/internal/frame.h"
#include "vx/internal/log.h"
#include "vx/process.h"

namespace {

void link(struct vx_frame *callee, struct vx_frame *caller)
{
	caller->cursor.callee = &callee->cursor;
	caller->cursor.caller = nullptr;
	callee->cursor.caller = &caller->cursor;
	caller->previous = callee;
}

// The walk state: the frames, their count and the frame filled last.
struct walk {
	struct vx_frame *frame;
	size_t size; // slots
	size_t i;    // the slot being filled
	struct vx_frame *last;
};

// Runs the thread's callback before slot w.i is stepped; false ends the walk.
bool callback(struct walk &w, struct vx_thread *thread)
{
	struct vx_register_set registers = {};
	unsigned bits = thread->unwind_cb(&w.last->cursor, &registers, thread->unwind_closure);
	if (bits & VX_THREAD_UNWIND_CB_INSERT) {
		// The last frame moves one slot out as its own caller and the
		// callback's registers take its place.
		struct vx_frame *slot = &w.frame[w.i];
		*slot = *w.last;
		vx_frame_lists_init(slot);
		slot->next = nullptr;
		slot->parent = nullptr;
		link(w.last, slot);
		w.last->cursor.registers = registers;
		w.last->next = slot;
		w.last->cfa = slot->cursor.registers.fp;
		w.last = slot;
		w.i++;
		// The step after an insertion needs another slot: without one
		// the walk ends here.
		if (w.i >= w.size)
			return false;
	} else if (bits & VX_THREAD_UNWIND_CB_REPLACE) {
		w.last->cursor.registers = registers;
	}
	return !(bits & VX_THREAD_UNWIND_CB_STOP);
}

// The pc and stack pointer of every frame the unwinder gave in one walk.
// Two live frames never share both (each call moves the stack pointer): a
// caller that has them again read a stack slot read before, and the chain
// has come round, on one stack or across several.
class seen_frames {
public:
	// Whether the frame was seen before; else it is noted.
	bool again(const struct vx_unwind_cursor &cursor)
	{
		try {
			return !seen_.emplace(cursor.registers.ip, cursor.registers.sp).second;
		} catch (const std::bad_alloc &) {
			return false; // no memory to tell: the walk's limit still ends it
		}
	}

private:
	std::set<std::pair<uint64_t, uint64_t>> seen_;
};

} // namespace

bool vx_thread_unwind(struct vx *vx, struct vx_thread *thread, size_t n_frame)
{
	if (n_frame == 0)
		n_frame = 256;
	vx->n_frame = n_frame;
	// Slots are initialised as the walk fills them.
	vx->frame = n_frame < SIZE_MAX / sizeof(struct vx_frame) - 1
	    ? static_cast<struct vx_frame *>(malloc((n_frame + 1) * sizeof(struct vx_frame)))
	    : nullptr;
	if (vx->frame == nullptr) {
		vx->n_frame = 0;
		vx_log_error("Failed to allocate frames.");
		return false;
	}
	struct vx_unwind_cursor cursor;
	struct vx_error error = {};
	if (!vx_unwind_cursor_init_thread(&cursor, thread, &error)) {
		vx_log_error("Failed to initialize cursor.");
		free(vx->frame);
		vx->frame = nullptr;
		vx->n_frame = 0;
		return false;
	}
	thread->cursor = cursor;
	vx_frame_init(&vx->frame[0], &cursor);
	vx->frame[0].cursor.caller = nullptr;
	vx->frame[0].cursor.callee = nullptr;

	struct walk w = {vx->frame, n_frame + 1, 1, &vx->frame[0]};
	seen_frames seen;
	seen.again(vx->frame[0].cursor);
	while (w.i < w.size) {
		if (thread->unwind_cb != nullptr && !callback(w, thread))
			break;
		struct vx_frame *slot = &w.frame[w.i];
		vx_frame_init(slot, &w.last->cursor);
		link(w.last, slot);
		enum vx_unwind_result r = vx_process_unwind(&slot->cursor, &error);
		if (r == VX_UNWIND_RESULT_FAILURE)
			vx_log_debug("Failed to unwind frame: %s", error.message != nullptr ? error.message : "");
		if (r != VX_UNWIND_RESULT_SUCCESS)
			break;
		if (seen.again(slot->cursor)) {
			vx_log_debug("Frame seen before in this walk (PC %#llx SP %#llx): the frame chain came round",
			    static_cast<unsigned long long>(slot->cursor.registers.ip),
			    static_cast<unsigned long long>(slot->cursor.registers.sp));
			break;
		}
		w.last->next = slot;
		w.last->cfa = slot->cursor.registers.fp;
		if (slot->cursor.flags & VX_UNWIND_CURSOR_F_FALLBACK)
			slot->flags |= VX_FRAME_F_FALLBACK;
		w.last = slot;
		w.i++;
	}
	vx->n_frame = w.i;

	siginfo_t si;
	if (vx->n_frame > 0 && vx_process_thread_siginfo(thread, &si, &error) == VX_PROCESS_SIGINFO_SUCCESS)
		vx->frame[0].cursor.flags |= VX_UNWIND_CURSOR_F_SIGNAL | VX_UNWIND_CURSOR_F_SIGINFO;
	return true;
}
