// DW_OP_entry_value: a nested expression evaluated in the caller's frame;
// the rest of the outer expression then uses the caller's registers.
#include "vx/internal/dwarf_expr.h"
#include "vx/internal/log.h"
#include "vx/vx_unwind.h"

namespace vxi::dwarf::expr {
namespace {

bool entry_value(Eval &ev, uint8_t)
{
	vx_log_debug_in("vx_dwarf_expr", "DW_OP_GNU_entry_value");
	vx_unwind_cursor *caller = ev.er.un->caller;
	if (caller == nullptr || ev.nesting >= kMaxEntryNesting)
		return ev.fail(kInvalid);
	uint64_t n = ev.uleb();
	const uint8_t *begin = ev.code.here();
	if (!ev.code.skip(n))
		return ev.fail(kInvalid);
	const vx_dwarf_cursor nested_code{begin, begin, ev.er.cursor.end, ev.code.here()};
	struct vx_dwarf_expr nested;
	if (!evaluate(&nested, &ev.ctx, &nested_code, caller, nullptr, 0, ev.flags, ev.error, ev.nesting + 1))
		return false;
	if (nested.head == 0)
		return ev.fail(kInvalid);
	ev.er.un = caller;
	ev.er.reg_mask = nested.reg_mask;
	const vx_dwarf_expr_value &top = nested.stack[nested.head - 1];
	ev.push(top.flags | VX_DWARF_EXPR_ENTRY, top.value);
	return true;
}

} // namespace

void ops_entry(Handler *t)
{
	t[0xa3] = t[0xf3] = entry_value;
}

} // namespace vxi::dwarf::expr
