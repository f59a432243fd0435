// The scan of a frame's scopes: variables and parameters, lexical blocks
// that cover the PC, and one inline frame per inlined call that covers it.
#include <sys/queue.h>

#include <cstdlib>

#include "vx/dwarf_frame.h"
#include "vx/frame.h"
#include "vx/internal/dwarf.h"
#include "vx/internal/dwarf_frame.h"
#include "vx/internal/log.h"
#include "vx/variable.h"
#include "vx/vx_unwind.h"

using namespace vxi::dwarf;

namespace {

enum : uint64_t {
	TAG_formal_parameter = 0x05,
	TAG_lexical_block = 0x0b,
	TAG_inlined_subroutine = 0x1d,
	AT_call_file = 0x58,
	AT_call_line = 0x59,
};

constexpr const char *kFn = "vx_dwarf_frame_scan";

const char *text(const char *s)
{
	return s != nullptr ? s : "(null)";
}

struct Scan {
	vx_frame *physical;
	vx_dwarf *dwarf;
	uint64_t c_base;
	uint64_t pc;
	uint32_t flags;
};

void scope_scan(const Scan &s, vx_dwarf_die *scope, vx_frame *frame, uint32_t flags, unsigned depth);

void variable_add(const Scan &s, vx_dwarf_die *die, vx_frame *frame, uint32_t flags)
{
	constexpr uint64_t kPlace = VX_DWARF_DIE_F_LOCATION | VX_DWARF_DIE_F_CONST_VALUE;
	if ((flags & VX_DWARF_FRAME_ORIGIN) && !(die->flags & kPlace))
		return;
	vx_log_debug_in(kFn, "Top-level variable.");
	vx_variable_context context{};
	context.type = VX_VARIABLE_CONTEXT_FRAME;
	context.frame = frame;
	vx_variable *v = nullptr;
	switch (vx_dwarf_variable_die(&v, die, &context, s.dwarf, s.c_base)) {
	case VX_DWARF_VARIABLE_OK:
		TAILQ_INSERT_TAIL(&frame->variables, v, linkage);
		break;
	case VX_DWARF_VARIABLE_ERROR:
		vx_log_error_in(kFn, "Failed to process variable.");
		break;
	case VX_DWARF_VARIABLE_IGNORE:
		break;
	}
}

bool attr_value(vx_dwarf_die *die, uint64_t name, uint64_t &out)
{
	vx_dwarf_die_attr *v;
	const vx_dwarf_attribute *a;
	if (!vx_dwarf_die_attr_get(die, name, &v, &a))
		return false;
	out = v->value;
	return true;
}

// The frame whose cursor an inline frame takes: the tail-call frame it
// lies in (whose pc is the tail call's), else the physical frame.
const vx_frame *cursor_holder(const Scan &s, const vx_frame *frame)
{
	for (const vx_frame *f = frame; f != nullptr && f != s.physical; f = f->parent)
		if (f->flags & VX_FRAME_F_TAIL_CALL)
			return f;
	return s.physical;
}

// One inlined call covering the PC becomes a frame at the head of the
// physical frame's list, and its own scopes are scanned into it.
void inline_frame(const Scan &s, vx_dwarf_die *die, vx_frame *frame, uint32_t flags, unsigned depth)
{
	uint64_t file = 0, line = 0;
	if (!attr_value(die, AT_call_file, file) || !attr_value(die, AT_call_line, line)) {
		vx_log_warning_in("vx_dwarf_frame_inline", "Failed to extract inline location.");
		return;
	}
	if (!(die->flags & VX_DWARF_DIE_F_ABSTRACT_ORIGIN))
		return;
	auto *f = static_cast<vx_frame *>(calloc(1, sizeof(vx_frame)));
	if (f == nullptr) {
		vx_log_warning_in("vx_dwarf_frame_inline", "Failed to allocate inline frame.");
		return;
	}
	const vx_frame *from = cursor_holder(s, frame);
	vx_frame_init(f, &from->cursor);
	f->parent = frame;
	f->cfa = from->cfa;
	f->frame_base = from->frame_base;
	if (vx_dwarf_die *origin = vx_dwarf_die_abstract_origin(die)) {
		f->name = vx_dwarf_die_name(origin);
		f->line = frame_decl_line(origin);
	}
	vx_log_debug_in(kFn, "Inlining: %s (%s)", text(f->name), text(frame->name));
	TAILQ_INSERT_HEAD(&s.physical->inlined.head, f, inlined.link);
	frame->il = {file, line};
	if (frame->cursor.flags & VX_UNWIND_CURSOR_F_SIGNAL) {
		f->cursor.flags |= VX_UNWIND_CURSOR_F_SIGNAL;
		frame->cursor.flags = (frame->cursor.flags & ~uint32_t{VX_UNWIND_CURSOR_F_SIGNAL}) |
		    VX_UNWIND_CURSOR_F_SIGNAL_INLINED;
		vx_log_debug_in(kFn, "Passing signal info from frame %s to %s", text(frame->name), text(f->name));
	}
	if (frame->cursor.flags & VX_UNWIND_CURSOR_F_FALLBACK) {
		f->cursor.flags |= VX_UNWIND_CURSOR_F_FALLBACK;
		f->flags |= VX_FRAME_F_FALLBACK;
	}
	scope_scan(s, die, f, flags | VX_DWARF_FRAME_SCOPED, depth + 1);
}

void scope_scan(const Scan &s, vx_dwarf_die *scope, vx_frame *frame, uint32_t flags, unsigned depth)
{
	if (depth > kMaxDieDepth)
		return;
	bool inline_taken = false;
	for (vx_dwarf_die *child = scope->children.first; child != nullptr; child = child->linkage) {
		vx_log_debug_in(kFn, "DIE: %#llx %llu (abstract_origin=%d)", static_cast<unsigned long long>(child->offset),
		    static_cast<unsigned long long>(child->tag), (child->flags & VX_DWARF_DIE_F_ABSTRACT_ORIGIN) ? 1 : 0);
		switch (child->tag) {
		case TAG_formal_parameter:
		case TAG_variable:
			variable_add(s, child, frame, flags);
			break;
		case TAG_lexical_block:
			if (vx_dwarf_block_pc(child, s.pc, s.dwarf, s.c_base)) {
				vx_log_debug_in(kFn, "Scoped variable.");
				scope_scan(s, child, frame, flags, depth + 1);
			}
			break;
		case TAG_inlined_subroutine:
			if (!(flags & VX_DWARF_FRAME_INLINE) || inline_taken || !vx_dwarf_block_pc(child, s.pc, s.dwarf, s.c_base))
				break;
			vx_log_debug_in(kFn, "Found inline instance.");
			inline_taken = true;
			inline_frame(s, child, frame, flags, depth);
			break;
		default:
			break;
		}
	}
}

} // namespace

void vx_dwarf_frame_scan(struct vx_dwarf_die *scope, struct vx_frame *frame, struct vx_frame *physical,
    struct vx_dwarf *dwarf, uint64_t c_base, uint64_t pc, uint32_t flags)
{
	const Scan s{physical, dwarf, c_base, pc, flags};
	scope_scan(s, scope, frame, flags, 0);
	// An out-of-line instance: the located variables of its abstract origin,
	// one level only, so a crafted origin cycle cannot recurse.
	if (scope->tag == TAG_subprogram && !(flags & VX_DWARF_FRAME_ORIGIN)) {
		if (vx_dwarf_die *origin = vx_dwarf_die_abstract_origin(scope)) {
			if (origin != scope)
				scope_scan(s, origin, frame, flags | VX_DWARF_FRAME_ORIGIN, 0);
			if (frame->name == nullptr)
				frame->name = vx_dwarf_die_name(origin);
		}
	}
	// Tail calls: once per physical frame, after the scan of its subprogram.
	if (!(flags & VX_DWARF_FRAME_SCOPED) && frame == physical)
		tail_calls_insert(physical, flags);
}
