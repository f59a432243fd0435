// Relocations of a relocatable object's inflated debug section: the ELF
// layer leaves compressed sections alone, so they are applied here, to
// the inflated copy.
#include <cstring>

#include "vx/internal/dwarf.h"
#include "vx/internal/elf.h"
#include "vx/internal/log.h"

namespace {

bool relocations_wanted(const vx_bf *bf, const vx_dwarf_section *section)
{
	return (section->flags & VX_DWARF_SECTION_F_OWNED) && bf->type == VX_BF_TYPE_REL &&
	    bf->adapter != nullptr && bf->adapter->format == VX_BF_FORMAT_ELF &&
	    !(vx_global_config.flags & VX_CONFIG_F_NO_RELOCATIONS) && !(bf->flags & VX_BF_F_NO_RELOCATIONS);
}

// Writes into the inflated copy, which the section owns.
bool write_inflated(void *closure, uint64_t offset, const void *value, size_t width)
{
	auto *section = static_cast<vx_dwarf_section *>(closure);
	auto *bytes = const_cast<uint8_t *>(section->start);
	if (!vxi::range_ok(offset, width, static_cast<uint64_t>(section->end - section->start)))
		return false;
	memcpy(bytes + offset, value, width);
	return true;
}

} // namespace

namespace vxi::dwarf {

void section_relocate(vx_dwarf_section *section, vx_bf *bf, const vx_bf_section *found)
{
	if (found->bf != bf || found->name == nullptr || !relocations_wanted(bf, section))
		return;
	elf_relocations_apply(bf, found, write_inflated, section, "vx_dwarf_bf_section");
}

} // namespace vxi::dwarf
