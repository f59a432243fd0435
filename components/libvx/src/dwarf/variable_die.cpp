// A variable made from a variable or formal-parameter DIE.
#include <cstdlib>

#include "vx/dwarf_frame.h"
#include "vx/frame.h"
#include "vx/internal/dwarf.h"
#include "vx/internal/log.h"
#include "vx/type.h"
#include "vx/variable.h"

using namespace vxi::dwarf;

namespace {

// The DWARF tag code of DW_TAG_formal_parameter.
constexpr uint64_t TAG_formal_parameter = 0x05;

const char *text(const char *s)
{
	return s != nullptr ? s : "(null)";
}

} // namespace

// An unnamed artificial DIE is ignored. The calloc'd variable passes to *out; with out null, it is
// freed and OK is still returned.
enum vx_dwarf_variable_result vx_dwarf_variable_die(struct vx_variable **out, struct vx_dwarf_die *die,
    const struct vx_variable_context *context, struct vx_dwarf *dwarf, uint64_t c_base)
{
	const char *name = vx_dwarf_die_name(die);
	if (name == nullptr && (die->flags & VX_DWARF_DIE_F_ARTIFICIAL))
		return VX_DWARF_VARIABLE_IGNORE;
	auto *v = static_cast<vx_variable *>(calloc(1, sizeof(vx_variable)));
	if (v == nullptr)
		return VX_DWARF_VARIABLE_ERROR;
	if (name != nullptr)
		vx_log_debug("Variable: [%s]", name);
	v->name = name;
	v->type = vx_dwarf_die_type_get(die);
	if (v->type == nullptr) {
		vx_log_warning("Variable [%s] is incomplete.", text(name));
		// The bottom type keeps v->type non-null for every later use.
		v->type = vx_type_bottom();
	}
	v->die = die;
	v->dwarf = dwarf;
	v->context = *context;
	v->c_base = c_base;
	if (die->tag == TAG_formal_parameter) {
		v->hint |= VX_VARIABLE_HINT_PARAMETER;
		if (context->type != VX_VARIABLE_CONTEXT_FRAME || context->frame == nullptr) {
			vx_log_error("Formal parameter [%s] must have a frame context", text(name));
			free(v);
			return VX_DWARF_VARIABLE_ERROR;
		}
		// Parameters are numbered from 1 in the order this is called for a frame: the first one
		// made gets fprm_offset 1.
		v->fprm_offset = ++context->frame->fprm;
	}
	constexpr uint64_t kPlace = VX_DWARF_DIE_F_LOCATION | VX_DWARF_DIE_F_CONST_VALUE;
	vx_dwarf_die *source = die;
	// The abstract origin supplies the location only when the DIE itself has neither a location
	// nor a constant value.
	if (!(die->flags & kPlace)) {
		vx_dwarf_die *origin = vx_dwarf_die_abstract_origin(die);
		if (origin != nullptr)
			source = origin;
	}
	v->location.flags = source->flags;
	v->location.value = source->cache.location;
	vx_log_debug("Variable [%#lx]: [%s] / %s / %#llx", static_cast<unsigned long>(v->location.flags), text(name),
	    text(v->type->name), static_cast<unsigned long long>(c_base));
	if (out != nullptr)
		*out = v;
	else
		free(v);
	return VX_DWARF_VARIABLE_OK;
}
