// Resolving one unwound frame: its subprogram, frame base and name, then
// the scan of its scopes.
#include <cstring>

#include "vx/dwarf_expr.h"
#include "vx/dwarf_frame.h"
#include "vx/frame.h"
#include "vx/internal/dwarf.h"
#include "vx/internal/dwarf_frame.h"
#include "vx/internal/log.h"
#include "vx/internal/variable.h"
#include "vx/process.h"
#include "vx/vx_unwind.h"

using namespace vxi::dwarf;

namespace {

constexpr uint64_t AT_frame_base = 0x40;
constexpr const char *kFn = "vx_dwarf_resolve_frame";

bool fail(vx_frame *frame, const char *message)
{
	vx_error_set(&frame->error, message, 0);
	frame->flags |= VX_FRAME_F_FAILED;
	return false;
}

// The frame base as an address: a memory or value entry, or the content of
// the register the entry names.
bool base_read(vx_frame *frame, const struct vx_dwarf_expr &er, uint64_t &base)
{
	if (vx_dwarf_expr_ull(&er, &base, VX_DWARF_EXPR_ADDRESS | VX_DWARF_EXPR_VALUE, &frame->error))
		return true;
	uint64_t n;
	if (!vx_dwarf_expr_ull(&er, &n, VX_DWARF_EXPR_REGISTER, &frame->error)) {
		frame->flags |= VX_FRAME_F_FAILED;
		return false;
	}
	if (!vxi::variable::register_content(&er, n, base))
		return fail(frame, "base value not defined");
	return true;
}

// DW_AT_frame_base: an expression, or a location list (a constant or a
// section offset names one); none leaves the base 0.
bool frame_base(vx_frame *frame, vx_dwarf *dwarf, vx_dwarf_die *die, uint64_t c_base, uint64_t &base)
{
	base = 0;
	vx_dwarf_attr_pair pair{};
	if (!vx_dwarf_die_attr_get(die, AT_frame_base, &pair.die, &pair.attribute))
		return true;
	const vx_dwarf_attribute &a = *pair.attribute;
	struct vx_dwarf_expr er{};
	if (a.form_class & (VX_DWARF_FORM_CLASS_BLOCK | VX_DWARF_FORM_CLASS_EXPRLOC)) {
		if (a.form == FORM_exprloc)
			vx_log_debug_in(kFn, "Frame base FORM_exprloc.");
		else
			vx_log_debug_in(kFn, "Frame base FORM_block.");
		const auto *start = reinterpret_cast<const uint8_t *>(pair.die->value);
		const vx_dwarf_cursor ds{start, start, start + pair.die->length, start + pair.die->length};
		if (!vx_dwarf_expr_dwarf(&er, dwarf, &ds, &frame->cursor, nullptr, 0, nullptr, &frame->error)) {
			frame->flags |= VX_FRAME_F_FAILED;
			return false;
		}
	} else if ((a.form_class & VX_DWARF_FORM_CLASS_CONSTANT) || a.form == FORM_sec_offset) {
		vx_log_debug_in(kFn, "Frame base FORM_data.");
		vx_error e{};
		if (!vx_dwarf_loc(&er, pair.die->value, die->cu, dwarf, c_base, &frame->cursor, nullptr, 0, &e)) {
			// No entry covers the PC: the base stays 0.
			if (e.message != nullptr && strcmp(e.message, "no location entry found") == 0)
				return true;
			frame->error = e;
			frame->flags |= VX_FRAME_F_FAILED;
			return false;
		}
	} else {
		vx_log_debug_in(kFn, "unsupported frame base form %#x", static_cast<unsigned>(a.form));
		return fail(frame, "unsupported frame base form");
	}
	return base_read(frame, er, base);
}

// The base of the DIE's unit: the unit DIE's low_pc, also for a subprogram
// nested in a namespace or class (clang-14 nests namespace functions; their
// location lists count from the unit's base all the same).
uint64_t unit_base(vx_dwarf_die *die)
{
	vx_dwarf_die *parent = die->parent;
	for (unsigned depth = 0; parent != nullptr && parent->tag != TAG_compile_unit && depth < 64; depth++)
		parent = parent->parent;
	if (parent == nullptr || parent->tag != TAG_compile_unit)
		return 0;
	vx_dwarf_die_attr *v;
	const vx_dwarf_attribute *a;
	return vx_dwarf_die_attr_get(parent, AT_low_pc, &v, &a) ? v->value : 0;
}

} // namespace

namespace vxi::dwarf {

uint64_t frame_c_base(vx_dwarf_die *die)
{
	return unit_base(die);
}

uint64_t frame_decl_line(vx_dwarf_die *die)
{
	if (die->cache.line != 0)
		return die->cache.line;
	vx_dwarf_die_attr *v;
	const vx_dwarf_attribute *a;
	return vx_dwarf_die_attr_get(die, AT_decl_line, &v, &a) ? v->value : 0;
}

} // namespace vxi::dwarf

bool vx_dwarf_resolve_frame(struct vx_frame *frame, struct vx_dwarf *dwarf, uint32_t flags)
{
	vx_log_debug("Frame resolve: pc=%#llx name='%s' (%d) (%d)",
	    static_cast<unsigned long long>(frame->cursor.registers.ip), frame->name != nullptr ? frame->name : "",
	    (frame->flags & VX_FRAME_F_RESOLVED) ? 1 : 0, (frame->flags & VX_FRAME_F_FAILED) ? 1 : 0);
	if (frame->flags & VX_FRAME_F_RESOLVED)
		return true;
	if (frame->flags & VX_FRAME_F_FAILED)
		return false;
	vx_log_debug("Resolving %llx", static_cast<unsigned long long>(frame->cursor.registers.ip));
	FramePc fp{};
	frame_pc_get(&frame->cursor, fp);
	uint64_t pc = frame_lookup_pc(fp);
	vx_unwind_cursor_frame(&frame->cursor, 0, frame->cfa);
	vx_dwarf_cu *cu = nullptr;
	vx_dwarf_die *die = nullptr;
	if (!vx_dwarf_frame_die(dwarf, pc, flags, &cu, &die, frame->cursor.process))
		return fail(frame, "failed to find frame debug information");
	vx_log_debug("pc(%#llx) -> DIE %#llx", static_cast<unsigned long long>(pc),
	    static_cast<unsigned long long>(die != nullptr ? die->offset : 0));
	if (die == nullptr || die->parent == nullptr)
		return fail(frame, "no debug information associated with PC");
	uint64_t c_base = unit_base(die);
	uint64_t base = 0;
	if (!frame_base(frame, dwarf, die, c_base, base))
		return false;
	frame->frame_base = base;
	// Calls evaluated on this cursor later (call-site values) need the base.
	vx_unwind_cursor_frame(&frame->cursor, base, frame->cfa);
	frame->name = vx_dwarf_die_name(die);
	frame->line = frame_decl_line(die);
	vx_dwarf_frame_scan(die, frame, frame, dwarf, c_base, pc, flags);
	frame->flags |= VX_FRAME_F_RESOLVED;
	vx_log_debug("[%#llx] Frame base is (%s:%llu): %#llx", static_cast<unsigned long long>(pc),
	    frame->name != nullptr ? frame->name : "(null)", static_cast<unsigned long long>(frame->line),
	    static_cast<unsigned long long>(base));
	return true;
}
