// What a location lookup takes from the frame, and the evaluation of the
// expression it found.
#include "vx/dwarf_expr.h"
#include "vx/internal/dwarf.h"
#include "vx/vx_unwind.h"

namespace vxi::dwarf {

bool frame_pc_get(const vx_unwind_cursor *un, FramePc &out)
{
	if (un == nullptr)
		return false;
	out = {un->registers.ip, un->callee != nullptr, un->flags};
	return true;
}

bool loc_expr_evaluate(struct vx_dwarf_expr *er, vx_dwarf *d, const LocExpr &expr, vx_unwind_cursor *un,
    const vx_dwarf_expr_value *v, size_t v_n, vx_error *error)
{
	const vx_dwarf_cursor ds{expr.start, expr.start, expr.end, expr.end};
	return vx_dwarf_expr_dwarf(er, d, &ds, un, v, v_n, nullptr, error);
}

} // namespace vxi::dwarf
