// Entry values: the value a parameter register had on entry to a function,
// recovered from the matching call site in its caller.
#include "vx/arch.h"
#include "vx/dwarf_expr.h"
#include "vx/dwarf_frame.h"
#include "vx/internal/dwarf.h"
#include "vx/internal/log.h"
#include "vx/internal/variable.h"
#include "vx/process.h"
#include "vx/register.h"
#include "vx/vx_unwind.h"

using namespace vxi::dwarf;
using namespace vxi::variable;

namespace {

enum : uint64_t {
	AT_call_value = 0x7e,
	AT_call_parameter = 0x80,
	AT_call_data_location = 0x85,
	AT_call_data_value = 0x86,
	AT_GNU_call_site_value = 0x2111,
	AT_GNU_call_site_data_value = 0x2112,
};

constexpr const char *kFailed = "call site parameter extraction failed";

bool expression(vx_dwarf_die *die, uint64_t name1, uint64_t name2, vx_dwarf_cursor &ds)
{
	vx_dwarf_die_attr *v;
	const vx_dwarf_attribute *a;
	if (!vx_dwarf_die_either_attr_get(die, name1, name2, &v, &a) ||
	    !(a->form_class & (VX_DWARF_FORM_CLASS_BLOCK | VX_DWARF_FORM_CLASS_EXPRLOC)))
		return false;
	const auto *start = reinterpret_cast<const uint8_t *>(v->value);
	ds = {start, start, start + v->length, start + v->length};
	return true;
}

bool has(vx_dwarf_die *die, uint64_t name1, uint64_t name2)
{
	return vx_dwarf_die_either_attr_get(die, name1, name2, nullptr, nullptr);
}

// The parameter DIE of the call site passed in the wanted register.
vx_dwarf_die *parameter(vx_dwarf *dwarf, vx_dwarf_die *cs_die, struct vx_dwarf_expr *er, uint64_t wanted)
{
	for (vx_dwarf_die *child = cs_die->children.first; child != nullptr; child = child->linkage) {
		vx_dwarf_cursor ds{};
		if (!expression(child, AT_location, AT_location, ds)) {
			vx_log_debug_in("vx_dwarf_cs_param_expr", "Missing DW_AT_location for call_site_parameter tag %#llx",
			    static_cast<unsigned long long>(child->tag));
			continue;
		}
		struct vx_dwarf_expr scratch{};
		vx_error e{};
		if (!vx_dwarf_expr_dwarf(&scratch, dwarf, &ds, er->un, nullptr, 0, nullptr, &e)) {
			vx_log_debug_in("vx_dwarf_cs_param_expr", "Could not recover call_site_param DW_AT_location - tag %#llx",
			    static_cast<unsigned long long>(child->tag));
			continue;
		}
		if (scratch.head == 1 && scratch.stack[0].flags == VX_DWARF_EXPR_REGISTER && scratch.stack[0].value == wanted)
			return child;
	}
	return nullptr;
}

// A call value left as a register location names that register's content
// at the call.
bool register_value(struct vx_dwarf_expr *er, vx_error *error)
{
	vx_dwarf_expr_value &top = er->stack[er->head - 1];
	if (!(top.flags & VX_DWARF_EXPR_REGISTER))
		return true;
	if (!register_content(er, top.value, top.value)) {
		vx_error_set(error, kFailed, 0);
		return false;
	}
	return true;
}

} // namespace

bool vx_dwarf_cs_param_expr(struct vx_dwarf *dwarf, struct vx_dwarf_die *cs_die, struct vx_dwarf_expr *er,
    struct vx_error *error)
{
	vx_dwarf_die *child = er->head > 0 ? parameter(dwarf, cs_die, er, er->stack[0].value) : nullptr;
	if (child == nullptr) {
		vx_error_set(error, kFailed, 0);
		return false;
	}
	vx_log_debug("Located cs_param passed in register (%s)", register_name(er, er->stack[0].value));
	vx_dwarf_cursor ds{};
	if (expression(child, AT_GNU_call_site_value, AT_call_value, ds)) {
		vx_log_debug("Located DW_AT_<GNU_>call_site_value");
		// The caller's cursor: the value as the call computed it.
		if (!vx_dwarf_expr_dwarf(er, dwarf, &ds, er->un, nullptr, 0, nullptr, error))
			return false;
		if (er->head == 0) {
			vx_error_set(error, kFailed, 0);
			return false;
		}
		// Call-clobbered registers do not survive the call.
		const vx_arch *arch = state_arch(er);
		if (arch != nullptr && (er->reg_mask & arch->scratch_mask)) {
			vx_error_set(error, kFailed, 0);
			return false;
		}
		if (!register_value(er, error))
			return false;
		er->stack[er->head - 1].flags = VX_DWARF_EXPR_VALUE;
		return true;
	}
	if (has(child, AT_GNU_call_site_data_value, AT_call_data_value))
		vx_error_set(error, "unhandled DW_AT_call_site_data_value encountered", 0);
	else if (has(child, AT_call_data_location, AT_call_data_location))
		vx_error_set(error, "unhandled DW_AT_call_site_data_location encountered", 0);
	else if (has(child, AT_call_parameter, AT_call_parameter))
		vx_error_set(error, "unhandled DW_AT_call_site_parameter encountered", 0);
	else
		vx_error_set(error, kFailed, 0);
	return false;
}

bool vx_dwarf_cs_entry_val(struct vx_process *process, struct vx_dwarf_expr *er, struct vx_error *error)
{
	return vx_dwarf_cs_entry_val_of(process, er, nullptr, error);
}

bool vx_dwarf_cs_entry_val_of(struct vx_process *process, struct vx_dwarf_expr *er, struct vx_dwarf_die *function,
    struct vx_error *error)
{
	uint64_t ret = er->un != nullptr ? er->un->registers.ip : 0;
	vx_dwarf_call_site *cs = process != nullptr && er->un != nullptr ? vx_dwarf_cs_lookup(process, ret) : nullptr;
	// The call at the caller's return address may be of another function,
	// as when the frame was entered by a tail call from the one called
	// there: its arguments are not this frame's.
	if (cs == nullptr || vx_dwarf_cs_calls_other(cs, process, er->un, function)) {
		vx_error_set(error, "unable to locate call site", ret);
		return false;
	}
	vx_log_debug("Found call site: die %#llx", static_cast<unsigned long long>(cs->cs_die->offset));
	if (er->head == 0 || !(er->stack[0].flags & VX_DWARF_EXPR_REGISTER)) {
		vx_error_set(error, "unexpected stack flags", er->head == 0 ? 0 : er->stack[0].flags);
		return false;
	}
	vx_log_debug("Locating call_site %#llx for parameter register %s", static_cast<unsigned long long>(ret),
	    register_name(er, er->stack[0].value));
	// Without DW_OP_stack_value the register's entry content was the
	// variable's address, not its value.
	bool located = !(er->stack[0].flags & VX_DWARF_EXPR_VALUE);
	if (!vx_dwarf_cs_param_expr(cs->dwarf, cs->cs_die, er, error))
		return false;
	if (located)
		er->stack[er->head - 1].flags = VX_DWARF_EXPR_ADDRESS;
	return true;
}
