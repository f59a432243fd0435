// Whether a call site calls a given function: the callee it names (or
// computes) and the function compared along their origin chains.
#include <cstring>

#include "vx/dwarf_frame.h"
#include "vx/internal/dwarf.h"
#include "vx/internal/log.h"

namespace {

enum : uint64_t {
	AT_linkage_name = 0x6e,
	AT_MIPS_linkage_name = 0x2007,
};

// What names a function: the DIE its origin chain ends at, and the first
// linkage name and name met along the chain.
struct Identity {
	vx_dwarf_die *root = nullptr;
	const char *linkage = nullptr;
	const char *name = nullptr;
};

Identity identity(vx_dwarf_die *die)
{
	Identity id;
	for (unsigned step = 0; die != nullptr && step < vxi::dwarf::kMaxOriginChain; step++) {
		id.root = die;
		if (id.linkage == nullptr)
			id.linkage = vxi::dwarf::die_linkage_name(die);
		if (id.name == nullptr)
			id.name = die->cache.name;
		die = vx_dwarf_die_origin(die);
	}
	return id;
}

// Different only when both sides say so: the same DIE at the end of both
// chains, else equal linkage names, else equal names; nothing to compare
// proves nothing.
bool different(vx_dwarf_die *a, vx_dwarf_die *b)
{
	Identity x = identity(a), y = identity(b);
	if (x.root == y.root)
		return false;
	if (x.linkage != nullptr && y.linkage != nullptr)
		return strcmp(x.linkage, y.linkage) != 0;
	if (x.name != nullptr && y.name != nullptr)
		return strcmp(x.name, y.name) != 0;
	return false;
}

const char *string_attr(vx_dwarf_die *die, uint64_t name)
{
	vx_dwarf_die_attr *v;
	const vx_dwarf_attribute *a;
	if (!vx_dwarf_die_attr_get(die, name, &v, &a) || !(a->form_class & VX_DWARF_FORM_CLASS_STRING) || v->value == 0)
		return nullptr;
	return reinterpret_cast<const char *>(v->value);
}

} // namespace

namespace vxi::dwarf {

const char *die_linkage_name(vx_dwarf_die *die)
{
	const char *name = string_attr(die, AT_linkage_name);
	return name != nullptr ? name : string_attr(die, AT_MIPS_linkage_name);
}

} // namespace vxi::dwarf

bool vx_dwarf_cs_calls_other(struct vx_dwarf_call_site *cs, struct vx_process *process,
    struct vx_unwind_cursor *caller, struct vx_dwarf_die *function)
{
	if (function == nullptr)
		return false;
	vx_dwarf_die *callee = vx_dwarf_cs_callee(cs, process, caller);
	if (callee == nullptr || !different(callee, function))
		return false;
	vx_log_debug("Call site %#llx calls %s, not %s", static_cast<unsigned long long>(cs->key.ret_pc),
	    vx_dwarf_die_name(callee) != nullptr ? vx_dwarf_die_name(callee) : "(unnamed)",
	    vx_dwarf_die_name(function) != nullptr ? vx_dwarf_die_name(function) : "(unnamed)");
	return true;
}
