#include <cstdlib>

#include "vx/vx_unwind.h"

namespace {
struct {
	vx_unwind_file_adapter *data;
	uint32_t size;
	uint32_t capacity;
} file_adapters;
}

bool vx_unwind_file_adapter_register(const struct vx_unwind_file_adapter *adapter)
{
	if (file_adapters.size == file_adapters.capacity) {
		uint32_t n = file_adapters.capacity ? file_adapters.capacity * 2 : 16;
		void *p = realloc(file_adapters.data, sizeof(*adapter) * n);
		if (p == nullptr)
			return false;
		file_adapters.data = static_cast<vx_unwind_file_adapter *>(p);
		file_adapters.capacity = n;
	}
	file_adapters.data[file_adapters.size++] = *adapter;
	return true;
}

const struct vx_unwind_file_adapter *vx_unwind_file_adapters(uint32_t *count)
{
	*count = file_adapters.size;
	return file_adapters.data;
}

bool vx_unwind_init(void)
{
	// The DWARF, symb and Mach-O unwinders register here as they are built.
	return true;
}
