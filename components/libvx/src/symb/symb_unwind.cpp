// The SYMB unwinder: one frame's caller from a SYMB file's STACK CFI
// rules, evaluated against the frame's registers and the process memory.
#include <cstring>

#include "symb_object.h"
#include "vx/internal/log.h"
#include "vx/internal/md_unwind.h"
#include "vx/process.h"
#include "vx/vx_unwind.h"

namespace {

struct cfi_context {
	struct vx_unwind_cursor *unwind_cursor;
	struct vx_register_set caller_regs; // nothing valid at the start
};

cfi_context &of(void *context)
{
	return *static_cast<cfi_context *>(context);
}

const struct vx_arch *arch_of(void *context)
{
	return of(context).unwind_cursor->process->arch;
}

int cfi_num_regs(void *context)
{
	return static_cast<int>(arch_of(context)->n_registers);
}

// The first register whose name begins with the token ("$" skipped).
int cfi_reg_name_to_index(void *context, const char *name, size_t length)
{
	if (length > 0 && name[0] == '$') {
		name++;
		length--;
	}
	const struct vx_arch *arch = arch_of(context);
	for (size_t i = 0; i < arch->n_registers; i++) {
		const char *candidate = arch->register_name_lut[i];
		if (candidate != nullptr && strncmp(candidate, name, length) == 0)
			return static_cast<int>(i);
	}
	return -1;
}

int cfi_cfa_reg_index(void *)
{
	return VX_REGISTER_PSEUDO_SP;
}

int cfi_ra_reg_index(void *)
{
	return VX_REGISTER_PSEUDO_IP;
}

bool callee_value(void *context, vx_register_id_t id, uint64_t *value)
{
	const struct vx_arch *arch = arch_of(context);
	id = vx_register_id_resolve(arch, id);
	const struct vx_register_set &callee = of(context).unwind_cursor->registers;
	if (id < 0 || static_cast<size_t>(id) >= arch->n_registers || !vx_register_set_valid(&callee, id))
		return false;
	*value = callee.md.gp[id];
	return true;
}

bool cfi_read_callee_reg(void *context, int index, uint64_t *value)
{
	return callee_value(context, index, value);
}

bool cfi_read_process_mem(void *context, uint64_t address, uint64_t *value)
{
	struct vx_error error = {};
	if (vx_process_read(of(context).unwind_cursor->process, address, value, sizeof(*value), &error) !=
	    static_cast<ssize_t>(sizeof(*value))) {
		vx_log_warning("Failed to read register value from %#llx: %s", static_cast<unsigned long long>(address),
		    vx_error_message(&error));
		return false;
	}
	return true;
}

bool cfi_write_caller_reg(void *context, int index, uint64_t value)
{
	return vx_register_set_store(&of(context).caller_regs, arch_of(context), index, value);
}

// A call always overwrites the AArch64 link register: the callee's x30 is
// its own return address, never a value the caller held. Inheriting it
// would let a caller whose rule is ".ra: x30" return through it again.
bool clobbered_by_call(const struct vx_arch *arch, int index)
{
	return arch->arch_type == VX_ARCH_T_AARCH64 && index == vxi::md::kAarch64Lr;
}

// A register without a rule keeps its value across the call when the
// personality says it does.
void cfi_write_caller_reg_default(void *context, int index)
{
	if (clobbered_by_call(arch_of(context), index))
		return;
	struct vx_error error = {};
	bool inherit = false;
	if (!vx_process_should_inherit_reg(of(context).unwind_cursor->process, index, &inherit, &error)) {
		vx_log_error("Failed writing caller reg: %s", vx_error_message(&error));
		return;
	}
	if (!inherit)
		return;
	uint64_t value;
	if (!callee_value(context, index, &value)) {
		vx_log_error("Failed to get register value for reg %d", index);
		return;
	}
	vx_register_set_store(&of(context).caller_regs, arch_of(context), index, value);
}

const struct symb_cfi_unwind_adapter cfi_adapter = {
    .num_regs = cfi_num_regs,
    .reg_name_to_index = cfi_reg_name_to_index,
    .cfa_reg_index = cfi_cfa_reg_index,
    .ra_reg_index = cfi_ra_reg_index,
    .read_callee_reg = cfi_read_callee_reg,
    .read_process_mem = cfi_read_process_mem,
    .write_caller_reg = cfi_write_caller_reg,
    .write_caller_reg_default = cfi_write_caller_reg_default,
};

// A return address signed with pointer authentication (pac-ret) carries
// the signature in its upper bits; the caller's pc is the address alone.
void strip_return_address(struct vx_process *process, struct vx_register_set *caller)
{
	const struct vx_arch *arch = process->arch;
	if (arch->arch_type != VX_ARCH_T_AARCH64 || !vx_register_set_valid(caller, arch->ip_register_id))
		return;
	vx_register_set_store(caller, arch, arch->ip_register_id, caller->ip & aarch64_ptrauth_mask(process));
}

void *vx_symb_unwind_bf(struct vx_bf *bf)
{
	return bf->adapter != nullptr && bf->adapter->format == VX_BF_FORMAT_SYMB ? bf : nullptr;
}

enum vx_unwind_result vx_symb_unwind(void *context, struct vx_unwind_cursor *cursor, struct vx_error *error)
{
	if (!vx_unwind_cursor_steppable(cursor, error))
		return VX_UNWIND_RESULT_FAILURE;
	auto *bf = static_cast<struct vx_bf *>(context);
	auto *object = static_cast<symb_object *>(bf->md);
	if (object == nullptr)
		return VX_UNWIND_RESULT_FAILURE;
	// A caller's pc is a return address: the call before it may be the
	// last instruction of its function, so look up the byte before. Not
	// for the innermost frame or a signal frame, which stopped at pc.
	uint64_t address = cursor->registers.ip - symb_bias(bf);
	if (vx_unwind_cursor_at_return(cursor) &&
	    !(cursor->flags & (VX_UNWIND_CURSOR_F_SIGNAL | VX_UNWIND_CURSOR_F_SIGNAL_INLINED)))
		address--;
	cfi_context cfi = {cursor, {}};
	if (!symb_cfi_unwind(object->reader, address, &cfi_adapter, &cfi))
		return VX_UNWIND_RESULT_FAILURE;
	strip_return_address(cursor->process, &cfi.caller_regs);
	cursor->registers = cfi.caller_regs;
	cursor->frame_type = VX_UNWIND_FRAME_NORMAL;
	return VX_UNWIND_RESULT_SUCCESS;
}

void vx_symb_unwind_list_deinit(void *) {}

const struct vx_unwind_file_adapter vx_symb_unwind_adapter = {
    .init = vx_symb_unwind_bf,
    .unwind = vx_symb_unwind,
    .deinit = vx_symb_unwind_list_deinit,
};

} // namespace

bool vx_symb_unwind_init(void)
{
	return vx_unwind_file_adapter_register(&vx_symb_unwind_adapter);
}
