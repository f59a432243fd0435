// Stand-ins until the unwind cursor and the expression evaluator are part of
// the library: no frame can be read, and an expression has no operation the
// evaluator can run.
#include "vx/internal/dwarf.h"

namespace vxi::dwarf {

bool frame_pc_get(const vx_unwind_cursor *, FramePc &)
{
	return false;
}

bool loc_expr_evaluate(vx_dwarf_expr *, vx_dwarf *, const LocExpr &expr, vx_unwind_cursor *,
    const vx_dwarf_expr_value *, size_t, vx_error *error)
{
	vx_error_set(error, "unsupported operation", expr.start != expr.end ? expr.start[0] : 0);
	return false;
}

} // namespace vxi::dwarf
