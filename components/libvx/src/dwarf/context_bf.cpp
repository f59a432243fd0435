// Building the DWARF object of an opened binary file.
#include "vx/internal/dwarf.h"
#include "vx/internal/log.h"

namespace vxi::dwarf {

bool bf_init(vx_dwarf *dwarf, vx_bf *bf, bool follow_links)
{
	dwarf->base_addr = 0;
	dwarf->alternate = nullptr;
	dwarf->alternate_bf = nullptr;
	dwarf->relocate = vx_bf_relocate(bf);
	vx_log_debug_in("vx_dwarf_bf_init", "DWARF %s relocated to %#llx",
	    bf->path, static_cast<unsigned long long>(dwarf->relocate));
	switch (bf->type) {
	case VX_BF_TYPE_DYN:
	case VX_BF_TYPE_REL:
		dwarf->base_addr = dwarf->relocate;
		break;
	case VX_BF_TYPE_EXEC:
		dwarf->base_addr = bf->map;
		vx_log_debug_in("vx_dwarf_bf_init", "Executable %s has base address %#llx",
		    bf->path, static_cast<unsigned long long>(bf->map));
		break;
	default:
		break;
	}
	dwarf->link_map = bf->link_map;
	dwarf->tls_base = bf->tls_base;
	// A native-class file counts as 64-bit.
	dwarf->class_ = vx_bf_class_get(bf) == VX_BF_CLASS_32 ? VX_DWARF_DEBUG_CLASS_32 : VX_DWARF_DEBUG_CLASS_64;
	if (follow_links) {
		vx_dwarf_link_init(dwarf, bf);
		if (bf->pair != nullptr)
			vx_dwarf_link_init(dwarf, bf->pair);
	}
	// Only an alternate file (whose own links are not followed) may be
	// string-only.
	return sections_init(
	    dwarf, [bf](vx_dwarf_section *section, const char *name) { return vx_dwarf_bf_section(section, bf, name); },
	    !follow_links);
}

} // namespace vxi::dwarf

bool vx_dwarf_bf_init(struct vx_dwarf *dwarf, struct vx_bf *bf)
{
	return vxi::dwarf::bf_init(dwarf, bf, true);
}
