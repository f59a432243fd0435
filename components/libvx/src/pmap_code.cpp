// Which mappings of a process may hold code.
#include "vx/pmap.h"

bool vx_pmap_entry_code(const struct vx_pmap_entry *entry)
{
	if (entry == nullptr)
		return false;
	// On an exact map with a known mode, only executable or vDSO mappings count; otherwise any
	// mapping that is executable or not writable may hold code.
	if (entry->map != nullptr && (entry->map->flags & VX_PMAP_F_EXACT) && !(entry->mode & VX_PMAP_MODE_UNKNOWN))
		return (entry->mode & (VX_PMAP_MODE_EXEC | VX_PMAP_MODE_VDSO)) != 0;
	return (entry->mode & VX_PMAP_MODE_EXEC) || !(entry->mode & VX_PMAP_MODE_WRITE);
}

bool vx_pmap_returns_to_no_code(struct vx_pmap *map, uint64_t address)
{
	if (address == 0 || map == nullptr || !(map->flags & VX_PMAP_F_EXACT))
		return false;
	// Looks up address - 1, the byte before the return address; address 0 is ruled out first so it
	// cannot wrap. On an exact map, an address outside every mapping counts as no code unless the
	// map is flagged unlisted.
	const struct vx_pmap_entry *entry = vx_pmap_find(map, address - 1);
	if (entry == nullptr)
		return !(map->flags & VX_PMAP_F_UNLISTED);
	return !vx_pmap_entry_code(entry);
}
