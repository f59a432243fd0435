// The demangled name of the symbol that contains an address of a frame's
// process.
#include "vx/bf.h"
#include "vx/internal/frame.h"
#include "vx/pmap.h"
#include "vx/process.h"

// Looks up the executable pmap of the cursor's process, then the symbol of the file backing that
// mapping. A null cursor or process, an unmapped address, or a mapping with no file each give
// null.
struct vx_bf_symbol *vx_symbol_at(struct vx_unwind_cursor *cursor, uint64_t address)
{
	if (cursor == nullptr || cursor->process == nullptr)
		return nullptr;
	struct vx_pmap_entry *entry = vx_pmap_find(vx_pmap_get(cursor->process, VX_PMAP_EXECUTABLE), address);
	if (entry == nullptr)
		return nullptr;
	struct vx_bf *bf = vx_pmap_pe_bf(entry);
	return bf != nullptr ? vx_bf_symbol_address_get(bf, address) : nullptr;
}

// Null when vx_symbol_at finds no symbol; otherwise whatever vx_bf_symbol_demangle returns for it.
const char *vx_symbol_name_address(struct vx_unwind_cursor *cursor, uint64_t address)
{
	struct vx_bf_symbol *symbol = vx_symbol_at(cursor, address);
	return symbol != nullptr ? vx_bf_symbol_demangle(symbol) : nullptr;
}
