// Entry values arrive with the call-site search; until then no call site
// is found.
#include "vx/dwarf.h"
#include "vx/dwarf_expr.h"

bool vx_dwarf_cs_entry_val(struct vx_process *, struct vx_dwarf_expr *, struct vx_error *error)
{
	*error = {"unable to locate call site", 0};
	return false;
}
