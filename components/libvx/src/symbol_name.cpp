// The demangled name of the symbol that contains an address of a frame's
// process.
#include "vx/bf.h"
#include "vx/frame.h"
#include "vx/pmap.h"
#include "vx/process.h"

const char *vx_symbol_name_address(struct vx_unwind_cursor *cursor, uint64_t address)
{
	if (cursor == nullptr || cursor->process == nullptr)
		return nullptr;
	struct vx_pmap_entry *entry = vx_pmap_find(vx_pmap_get(cursor->process, VX_PMAP_EXECUTABLE), address);
	if (entry == nullptr)
		return nullptr;
	struct vx_bf *bf = vx_pmap_pe_bf(entry);
	if (bf == nullptr)
		return nullptr;
	struct vx_bf_symbol *symbol = vx_bf_symbol_address_get(bf, address);
	if (symbol == nullptr)
		return nullptr;
	return vx_bf_symbol_demangle(symbol);
}
