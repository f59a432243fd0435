// The callee of a call-site record: the DIE it names, or the function at
// the address its target expression computes.
#include "vx/arch.h"
#include "vx/bf.h"
#include "vx/dwarf_expr.h"
#include "vx/dwarf_frame.h"
#include "vx/internal/dwarf.h"
#include "vx/internal/log.h"
#include "vx/process.h"
#include "vx/vx.h"

using namespace vxi::dwarf;

namespace {

constexpr uint64_t kNoAranges = 2; // configuration flag: call-site searches skip .debug_aranges

uint32_t lookup_flags()
{
	return (vx_global_config.flags & kNoAranges) ? 0u : uint32_t{VX_DWARF_FRAME_ARANGES};
}

// The subprogram covering an address of any file of the process.
vx_dwarf_die *function_at(vx_process *process, uint64_t address)
{
	vx_bf *bf = vx_process_backing_file(process, address);
	vx_dwarf *dwarf = bf != nullptr ? vx_bf_dwarf(bf) : nullptr;
	vx_dwarf_die *die = nullptr;
	if (dwarf == nullptr || !vx_dwarf_frame_die(dwarf, address, lookup_flags(), nullptr, &die, process))
		return nullptr;
	return die;
}

// A callee named by a DIE without code (a declaration, as gcc writes for
// callees of other units, or an abstract instance) is found by its linkage
// name, else its name, in the process's symbol tables.
vx_dwarf_die *definition(vx_dwarf_die *die, vx_process *process)
{
	if (die->tag != TAG_subprogram || (die->flags & (VX_DWARF_DIE_F_LOW_PC | VX_DWARF_DIE_F_RANGES)) ||
	    process == nullptr)
		return die;
	const char *name = die_linkage_name(die);
	if (name == nullptr)
		name = vx_dwarf_die_name(die);
	vx_bf_symbol *symbol = name != nullptr ? vx_process_symbol_lookup(process, name) : nullptr;
	if (symbol == nullptr || symbol->bf == nullptr)
		return die;
	vx_dwarf_die *found = function_at(process, symbol->address + vx_bf_relocate(symbol->bf));
	return found != nullptr ? found : die;
}

// The function at the address a target expression computes in the
// cursor's frame; with `saved_only`, an address made from call-clobbered
// registers is unknown (their values at the call are lost).
vx_dwarf_die *target_function(vx_dwarf_call_site *cs, vx_process *process, vx_unwind_cursor *un, bool saved_only)
{
	const vx_dwarf_attr_pair &pair = cs->target.attr;
	if (!(pair.attribute->form_class & (VX_DWARF_FORM_CLASS_BLOCK | VX_DWARF_FORM_CLASS_EXPRLOC))) {
		vx_log_debug("Callsite %#llx has unexpected target attribute form %#x",
		    static_cast<unsigned long long>(cs->key.ret_pc), static_cast<unsigned>(pair.attribute->form));
		return nullptr;
	}
	const auto *start = reinterpret_cast<const uint8_t *>(pair.die->value);
	const vx_dwarf_cursor ds{start, start, start + pair.die->length, start + pair.die->length};
	struct vx_dwarf_expr er{};
	vx_error error{};
	uint64_t address = 0;
	if (!vx_dwarf_expr_dwarf(&er, cs->dwarf, &ds, un, nullptr, 0, nullptr, &error) ||
	    !vx_dwarf_expr_ull(&er, &address, VX_DWARF_EXPR_ADDRESS, &error)) {
		vx_log_debug("Failed to evaluate callsite target expression");
		return nullptr;
	}
	if (saved_only && (process->arch == nullptr || (er.reg_mask & process->arch->scratch_mask)))
		return nullptr;
	vx_log_debug("Call site %#llx has target address %#llx", static_cast<unsigned long long>(cs->key.ret_pc),
	    static_cast<unsigned long long>(address));
	return function_at(process, address);
}

vx_dwarf_die *callee(vx_dwarf_call_site *cs, vx_process *process, vx_unwind_cursor *un, bool saved_only)
{
	if (cs->flags & VX_DWARF_CS_CALLEE_DIE) {
		vx_dwarf_die *die = die_reach(cs->dwarf, cs->target.callee_tag);
		return die != nullptr ? definition(die, process) : nullptr;
	}
	if (!(cs->flags & VX_DWARF_CS_TARGET_EXPR) || process == nullptr || un == nullptr)
		return nullptr;
	return target_function(cs, process, un, saved_only);
}

} // namespace

struct vx_dwarf_die *vx_dwarf_cs_target(struct vx_dwarf_call_site *cs, struct vx_process *process)
{
	return callee(cs, process, process != nullptr ? &process->cursor : nullptr, false);
}

struct vx_dwarf_die *vx_dwarf_cs_callee(struct vx_dwarf_call_site *cs, struct vx_process *process,
    struct vx_unwind_cursor *caller)
{
	return callee(cs, process, caller, true);
}
