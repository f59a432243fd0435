// Members of a decoded tuple by name.
#include <cstring>

#include "vx/variable.h"

// Compares names exactly and returns the first match in member order, skipping unnamed members.
// Returns null for null input, a variable not yet resolved or not a tuple, or no match.
struct vx_variable *vx_variable_member_get(struct vx_variable *variable, const char *name)
{
	if (variable == nullptr || name == nullptr || !(variable->state & VX_VARIABLE_STATE_RESOLVED) ||
	    variable->value.type != VX_VARIABLE_TYPE_TUPLE)
		return nullptr;
	vx_variable_tuple &tpl = variable->value.v.tpl;
	for (uint32_t i = 0; i < tpl.length; i++)
		if (tpl.variable[i].name != nullptr && strcmp(tpl.variable[i].name, name) == 0)
			return &tpl.variable[i];
	return nullptr;
}

struct vx_variable *vx_variable_member_value_get(struct vx_variable *variable, const char *name)
{
	vx_variable *member = vx_variable_member_get(variable, name);
	if (member == nullptr)
		return nullptr;
	if (vx_variable_value(member))
		return member;
	// A member whose value fails to decode has its own tuple arrays released. It stays in its
	// parent's tuple, marked failed.
	vx_variable_deinit(member);
	return nullptr;
}
