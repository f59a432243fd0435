// Releasing variables: heap variables and member arrays are malloc'd.
#include <cstdlib>

#include "vx/variable.h"

namespace {

// Members of members own arrays too; they go with the outermost variable.
void release_members(struct vx_variable *v)
{
	if (v->value.type != VX_VARIABLE_TYPE_TUPLE)
		return;
	struct vx_variable_tuple &tpl = v->value.v.tpl;
	for (uint32_t i = 0; i < tpl.length; i++)
		release_members(&tpl.variable[i]);
	free(tpl.variable);
	tpl = {};
}

} // namespace

void vx_variable_deinit(struct vx_variable *v)
{
	if (v != nullptr)
		release_members(v);
}

void vx_variable_destroy(struct vx_variable *v)
{
	vx_variable_deinit(v);
	free(v);
}

void vx_variable_array_free(struct vx_variable_array *array)
{
	if (array == nullptr)
		return;
	free(array->values);
	free(array);
}
