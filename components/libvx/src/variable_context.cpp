// What a variable is read in: its context's cursor, process, thread and
// names, and the small questions asked of a decoded variable.
#include "vx/frame.h"
#include "vx/process.h"
#include "vx/variable.h"

// The size is in bits: the array code compares it with a byte stride times 8, so a 4-byte stride
// matches 32.
uint64_t vx_variable_sizeof(struct vx_variable *v)
{
	return vx_type_sizeof(v->type);
}

struct vx_unwind_cursor *vx_variable_cursor(struct vx_variable *v)
{
	// The cursor comes from the object the context's type names; a null object, or a context type
	// not listed here, gives null.
	switch (v->context.type) {
	case VX_VARIABLE_CONTEXT_FRAME:
		return v->context.frame != nullptr ? &v->context.frame->cursor : nullptr;
	case VX_VARIABLE_CONTEXT_THREAD:
		return v->context.thread != nullptr ? &v->context.thread->cursor : nullptr;
	case VX_VARIABLE_CONTEXT_PROCESS:
		return v->context.process != nullptr ? &v->context.process->cursor : nullptr;
	}
	return nullptr;
}

const char *vx_variable_cu_name(struct vx_variable *v)
{
	// A frame context has no unit or object name and gives null; only the other context types
	// carry names.
	return v->context.type == VX_VARIABLE_CONTEXT_FRAME ? nullptr : v->context.cu_name;
}

const char *vx_variable_obj_name(struct vx_variable *v)
{
	return v->context.type == VX_VARIABLE_CONTEXT_FRAME ? nullptr : v->context.obj_name;
}

struct vx_process *vx_variable_process(struct vx_variable *v)
{
	// A frame context gives null here; a thread context gives its thread's process.
	if (v->context.type == VX_VARIABLE_CONTEXT_THREAD)
		return v->context.thread != nullptr ? v->context.thread->process : nullptr;
	if (v->context.type == VX_VARIABLE_CONTEXT_PROCESS)
		return v->context.process;
	return nullptr;
}

struct vx_thread *vx_variable_thread(struct vx_variable *v)
{
	return v->context.type == VX_VARIABLE_CONTEXT_THREAD ? v->context.thread : nullptr;
}

// Reads the enumerator member without checking the value type, so it is valid only for an enum
// value. The label is null when no enumerator of the type matches the value.
int64_t vx_variable_enum(struct vx_variable *v, const char **label)
{
	if (label != nullptr)
		*label = v->value.v.enm.label;
	return v->value.v.enm.value;
}
