// Relocations of a relocatable object's inflated debug section: the ELF
// layer leaves compressed sections alone, so they are applied here, to
// the inflated copy.
#include <string>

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

void apply(vx_dwarf_section *section, const char *name, uint64_t offset, uint64_t info, int64_t addend)
{
	unsigned width;
	switch (elf_relocation_action(ELF64_R_TYPE(info))) {
	case VX_ELF_RELOCATION_DIRECT_64: width = 8; break;
	case VX_ELF_RELOCATION_DIRECT_32: width = 4; break;
	default: return;
	}
	auto *bytes = const_cast<uint8_t *>(section->start);
	uint64_t size = static_cast<uint64_t>(section->end - section->start);
	if (!vx::range_ok(offset, width, size)) {
		vx_log_warning("Relocation of %s at %#llx is outside the section", name,
		    static_cast<unsigned long long>(offset));
		return;
	}
	// The addend alone, little-endian as the file and the host.
	uint64_t value = static_cast<uint64_t>(addend);
	memcpy(bytes + offset, &value, width);
}

} // namespace

namespace vx::dwarf {

void section_relocate(vx_dwarf_section *section, vx_bf *bf, const vx_bf_section *found)
{
	if (found->bf != bf || found->name == nullptr || !relocations_wanted(bf, section))
		return;
	std::string rela_name = std::string(".rela") + found->name;
	vx_bf_section *rela = vx_bf_section_find(bf, rela_name.c_str(), 0);
	if (rela == nullptr || rela->bf != bf || elf_section_md(rela)->shdr.sh_type != SHT_RELA)
		return;
	size_t size = 0;
	const void *data = vx_bf_section_read(bf, rela, &size, nullptr);
	if (data == nullptr)
		return;
	vx::Cursor c(data, size);
	uint64_t offset, info;
	int64_t addend;
	while (c.u64(offset) && c.u64(info) && c.read(addend))
		apply(section, found->name, offset, info, addend);
}

} // namespace vx::dwarf
