// Skips and conditional branches: a target must lie inside the expression
// (from its start up to u_end); looping is ended by the operation budget.
#include "vx/internal/dwarf_expr.h"

namespace vxi::dwarf::expr {
namespace {

bool jump(Eval &ev, int16_t offset)
{
	int64_t target = static_cast<int64_t>(ev.code.offset()) + offset;
	if (target < 0 || !ev.code.seek(static_cast<uint64_t>(target)))
		return ev.fail(kInvalid);
	return true;
}

bool skip(Eval &ev, uint8_t)
{
	uint64_t offset = 0;
	if (!ev.fixed(2, offset))
		return false;
	return jump(ev, static_cast<int16_t>(offset));
}

bool bra(Eval &ev, uint8_t)
{
	uint64_t offset = 0;
	if (!ev.fixed(2, offset) || !ev.needs(1) || !ev.usable(ev.top()))
		return false;
	if (ev.pop().value == 0)
		return true;
	return jump(ev, static_cast<int16_t>(offset));
}

} // namespace

void ops_branch(Handler *t)
{
	t[0x2f] = skip;
	t[0x28] = bra;
}

} // namespace vxi::dwarf::expr
