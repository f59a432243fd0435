// Mach-O sections: where they lie, their data, the text section, and the
// ".dwarf" file that pairs with an image.
#include <cstdio>

#include "vx/internal/log.h"
#include "vx/internal/macho.h"

bool macho_section_stat(const vx_bf_section *section, struct vx_bf_section_stat *stat)
{
	const macho_section_64 &s = macho_section_md(section)->section;
	const vx_bf *bf = section->bf;
	// A dylib's address is moved by its load bias, the mapped address minus the first executable
	// segment's vmaddr that macho_read stored. Example: map 0x10000, vaddr_64 0x1000, section addr
	// 0x1400 gives 0x10400.
	stat->addr = s.addr;
	if (bf->type == VX_BF_TYPE_DYN)
		stat->addr += bf->map - bf->base.vaddr_64;
	// Section offsets are relative to the image, so the start of a fat slice is added.
	stat->offset = macho_md(bf)->offset + s.offset;
	stat->size = s.size;
	return true;
}

const void *macho_read_section(vx_bf *bf, vx_bf_section *section, size_t *size, vx_bf_section_chdr *chdr)
{
	macho_section *s = macho_section_md(section);
	*size = static_cast<size_t>(s->section.size);
	if (chdr != nullptr) {
		chdr->compression = VX_BF_SECTION_C_NONE;
		chdr->data_offset = 0;
		chdr->uncompressed_size = s->section.size;
		chdr->addralign = s->section.align;
	}
	// A mapping made by an earlier call is reused; a new one is kept in mm until macho_destroy
	// unmaps it.
	if (s->mm.data.address != nullptr)
		return s->mm.data.address;
	// The section's bytes must lie inside the image, not only the file.
	const macho_object *o = macho_md(bf);
	if (!vxi::range_ok(s->section.offset, s->section.size, o->size))
		return nullptr;
	return vx_bf_mmap(&s->mm, bf, static_cast<size_t>(s->section.size), o->offset + s->section.offset);
}

vx_bf_section *macho_get_text_section(vx_bf *bf)
{
	vx_bf_section *text = vx_bf_section_find(bf, "__text", 0);
	if (text == nullptr)
		vx_log_debug("Mach-O file %s has no .text section", bf->path);
	return text;
}

vx_bf *macho_pair(vx_bf *bf)
{
	char path[VX_BF_PATH_MAX];
	int n = snprintf(path, sizeof(path), "%s.dwarf", bf->path);
	// A path that would be cut short by the buffer gives null instead of opening a truncated name.
	// Example: "/bin/a" pairs with "/bin/a.dwarf".
	if (n < 0 || n >= static_cast<int>(sizeof(path)))
		return nullptr;
	return vx_bf_open(path, VX_BF_F_NO_SYSROOT, 0);
}
