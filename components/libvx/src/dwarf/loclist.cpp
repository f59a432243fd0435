// Location lists: the entry of .debug_loc (versions 2-4) or
// .debug_loclists (version 5) that covers a frame's PC, and the evaluation
// of its expression. Every pair, length and expression is checked against
// the section end before it is read. Both formats answer a PC no entry
// covers (a list cut short or starting past the section included) with
// "no location entry found": callers take that as "not available here".
#include "vx/internal/dwarf.h"
#include "vx/internal/log.h"
#include "vx/vx_unwind.h"

using namespace vxi::dwarf;

namespace {

enum : uint8_t {
	LLE_end_of_list = 0,
	LLE_base_addressx = 1,
	LLE_startx_endx = 2,
	LLE_startx_length = 3,
	LLE_offset_pair = 4,
	LLE_default_location = 5,
	LLE_base_address = 6,
	LLE_start_end = 7,
	LLE_start_length = 8,
};

const char kNoEntry[] = "no location entry found";
const char kUnknownKind[] = "unknown location list entry kind";

// One decoded entry, its bounds in the list's own terms (before the bias).
struct Entry {
	enum Kind { range, base, skipped, fallback, end, truncated, unknown } kind;
	uint64_t low, high; // for an unknown entry, low is its kind code
	LocExpr expr;
};

bool expr_read(vxi::Cursor &c, uint64_t length, LocExpr &out)
{
	std::span<const uint8_t> bytes;
	if (!c.bytes(length, bytes))
		return false;
	out = {bytes.data(), bytes.data() + bytes.size()};
	return true;
}

// A version 5 counted expression: the length is taken modulo 65,536.
bool counted_expr(vxi::Cursor &c, LocExpr &out)
{
	uint64_t length;
	return c.uleb128(length) && expr_read(c, length & 0xffff, out);
}

Entry loc_entry(vxi::Cursor &c, unsigned width, uint64_t base)
{
	uint64_t a, b;
	uint16_t length;
	LocExpr expr{};
	switch (pair_read(c, width, a, b)) {
	case PairKind::truncated:
		return {Entry::truncated, 0, 0, {}};
	case PairKind::end:
		return {Entry::end, 0, 0, {}};
	case PairKind::base:
		return {Entry::base, b, 0, {}};
	case PairKind::range:
		break;
	}
	if (!c.u16(length) || !expr_read(c, length, expr))
		return {Entry::truncated, 0, 0, {}};
	return {Entry::range, base + a, base + b, expr};
}

Entry lle_entry(vxi::Cursor &c, unsigned address_size, uint64_t base)
{
	uint8_t kind;
	uint64_t a = 0, b = 0;
	LocExpr expr{};
	if (!c.u8(kind))
		return {Entry::truncated, 0, 0, {}};
	bool ok;
	switch (kind) {
	case LLE_end_of_list:
		return {Entry::end, 0, 0, {}};
	case LLE_base_addressx:
		ok = c.uleb128(a);
		return {ok ? Entry::skipped : Entry::truncated, 0, 0, {}};
	case LLE_startx_endx:
	case LLE_startx_length:
		ok = c.uleb128(a) && c.uleb128(b) && counted_expr(c, expr);
		return {ok ? Entry::skipped : Entry::truncated, 0, 0, {}};
	case LLE_offset_pair:
		ok = c.uleb128(a) && c.uleb128(b) && counted_expr(c, expr);
		a += base;
		b += base;
		break;
	case LLE_default_location:
		ok = counted_expr(c, expr);
		return {ok ? Entry::fallback : Entry::truncated, 0, 0, expr};
	case LLE_base_address:
		ok = c.uint_n(address_size, a);
		return {ok ? Entry::base : Entry::truncated, a, 0, {}};
	case LLE_start_end:
		ok = c.uint_n(address_size, a) && c.uint_n(address_size, b) && counted_expr(c, expr);
		break;
	case LLE_start_length:
		ok = c.uint_n(address_size, a) && c.uleb128(b) && counted_expr(c, expr);
		b += a;
		break;
	default:
		// No known size: nothing after it can be found.
		return {Entry::unknown, kind, 0, {}};
	}
	return {ok ? Entry::range : Entry::truncated, a, b, expr};
}

} // namespace

namespace vxi::dwarf {

bool vx_dwarf_loc(vx_dwarf *d, vx_dwarf_cu *cu, uint64_t c_base, uint64_t offset, uint64_t pc, LocExpr &out,
    vx_error *error)
{
	if (cu == nullptr) {
		vx_log_warning("Unexpected NULL compilation unit");
		return false;
	}
	bool v5 = cu->version >= 5;
	const vx_dwarf_section &s = v5 ? d->debug_loclists : d->debug_loc;
	if (s.start == nullptr) {
		vx_error_set(error, v5 ? "no .debug_loclists section" : "no .debug_loc section", 0);
		return false;
	}
	vxi::Cursor c(s.start, static_cast<size_t>(s.end - s.start));
	if (!c.seek(offset))
		c.seek(c.size());
	vx_log_debug("Request: %#llx / (off %#llx size %zu)", static_cast<unsigned long long>(c_base), 0ull, c.remaining());
	ListSpace space = list_space(d, cu, c_base);
	uint64_t base = space.base;
	unsigned width = pair_width(d);
	unsigned address_size = cu->addr_size == 8 ? 8 : 4;
	bool has_default = false;
	LocExpr fallback{};
	while (!c.at_end()) {
		Entry e = v5 ? lle_entry(c, address_size, base) : loc_entry(c, width, base);
		if (e.kind == Entry::end || e.kind == Entry::truncated)
			break;
		if (e.kind == Entry::unknown) {
			vx_error_set(error, kUnknownKind, e.low);
			return false;
		}
		if (e.kind == Entry::base) {
			base = e.low;
			vx_log_debug("Base: %#llx", static_cast<unsigned long long>(base));
			continue;
		}
		if (e.kind == Entry::fallback) {
			has_default = true;
			fallback = e.expr;
			continue;
		}
		if (e.kind != Entry::range)
			continue;
		uint64_t low = e.low + space.bias, high = e.high + space.bias;
		vx_log_debug("%#lx => %#llx - %#llx", static_cast<unsigned long>(pc), static_cast<unsigned long long>(low),
		    static_cast<unsigned long long>(high));
		if (low <= pc && pc < high) {
			vx_log_debug("Found match: %u bytes", static_cast<unsigned>(e.expr.end - e.expr.start));
			out = e.expr;
			return true;
		}
	}
	if (v5 && has_default) {
		vx_log_debug("Using default location description: %u bytes",
		    static_cast<unsigned>(fallback.end - fallback.start));
		out = fallback;
		return true;
	}
	vx_error_set(error, kNoEntry, 0);
	return false;
}

uint64_t frame_lookup_pc(const FramePc &frame)
{
	// A return address may lie just past the call's range.
	if (frame.has_callee && !(frame.flags & (VX_UNWIND_CURSOR_F_SIGNAL | VX_UNWIND_CURSOR_F_SIGNAL_INLINED)))
		return frame.ip - 1;
	return frame.ip;
}

} // namespace vxi::dwarf

bool vx_dwarf_loc(struct vx_dwarf_expr *er, uint64_t offset, struct vx_dwarf_cu *cu, struct vx_dwarf *d,
    uint64_t c_base, struct vx_unwind_cursor *un, const struct vx_dwarf_expr_value *v, size_t v_n,
    struct vx_error *error)
{
	FramePc frame{};
	if (!frame_pc_get(un, frame)) {
		vx_error_set(error, kNoEntry, 0);
		return false;
	}
	LocExpr expr{};
	if (!vxi::dwarf::vx_dwarf_loc(d, cu, c_base, offset, frame_lookup_pc(frame), expr, error))
		return false;
	return loc_expr_evaluate(er, d, expr, un, v, v_n, error);
}
