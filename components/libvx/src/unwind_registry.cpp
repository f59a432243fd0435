/*
 * Keeps one global list of file unwind adapters and picks one for each binary. vx_unwind_init
 * creates the list and registers the built-in unwinders in probe order. vx_unwind_file_init tries
 * each adapter's init on the binary and keeps the first non-null context with a copy of its
 * adapter. vx_unwind_file_deinit releases that context through the same adapter.
 */
#include "vx/internal/dwarf_unwind.h"
#include "vx/array.h"
#include "vx/vx_unwind.h"

namespace {

VX_ARRAY_DEFINE(adapter, struct vx_unwind_file_adapter)

// Registration order is probe order.
struct vx_array_adapter *file_adapters;

} // namespace

bool vx_unwind_file_adapter_register(const struct vx_unwind_file_adapter *adapter)
{
	return vx_array_adapter_append(&file_adapters, adapter);
}

const struct vx_unwind_file_adapter *vx_unwind_file_adapters(uint32_t *count)
{
	*count = file_adapters != nullptr ? vx_array_adapter_size(file_adapters) : 0;
	return file_adapters != nullptr ? vx_array_adapter_data(file_adapters) : nullptr;
}

bool vx_unwind_init(void)
{
	// The list is created only once; a later call reuses it.
	if (file_adapters == nullptr && !vx_array_adapter_create(&file_adapters, 16))
		return false;
	// The DWARF, symb and Mach-O unwinders register here, in that order:
	// call-frame information is tried first.
	return vx_dwarf_unwind_init() && vx_symb_unwind_init() && vx_macho_unwind_init();
}

bool vx_unwind_file_init(struct vx_unwind_file *unwind, struct vx_bf *bf)
{
	// Cleared first, so a binary that no adapter accepts leaves a context that deinit skips.
	unwind->context = nullptr;
	uint32_t n = 0;
	const struct vx_unwind_file_adapter *all = vx_unwind_file_adapters(&n);
	for (uint32_t i = 0; i < n; i++) {
		void *context = all[i].init(bf);
		if (context != nullptr) {
			unwind->context = context;
			unwind->adapter = all[i];
			return true;
		}
	}
	return false;
}

void vx_unwind_file_deinit(struct vx_unwind_file *unwind)
{
	if (unwind->context != nullptr && unwind->adapter.deinit != nullptr)
		unwind->adapter.deinit(unwind->context);
	// Reset, so a second deinit call does nothing.
	unwind->context = nullptr;
}
