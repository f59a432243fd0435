#include "vx/target.h"

#include <cstdlib>

struct vx_target_implementation *vx_target_implementations;

bool vx_target_register(enum vx_target_type type, const struct vx_target_adapter *adapter)
{
	auto *impl = static_cast<vx_target_implementation *>(calloc(1, sizeof(vx_target_implementation)));
	if (impl == nullptr)
		return false;
	impl->type = type;
	impl->adapter = adapter;
	impl->linkage = vx_target_implementations;
	vx_target_implementations = impl;
	return true;
}

bool vx_target_init(void)
{
	// The live-process and core-file implementations register here once
	// they exist; until then the registry is empty and every target open
	// finds no implementation.
	return true;
}
