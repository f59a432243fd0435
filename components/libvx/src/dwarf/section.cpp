// Finding and reading one debug section of a binary file.
#include "vx/internal/dwarf.h"
#include "vx/internal/log.h"

bool vx_dwarf_bf_section(struct vx_dwarf_section *section, struct vx_bf *bf, const char *name)
{
	vx_log_debug("[%s] Finding section: %s", bf->path, name);
	*section = {};
	// The match may live in another file (found->bf); when set, the bytes are read from that file
	// instead of bf.
	vx_bf_section *found = vx_bf_section_find(bf, name, VX_BF_SECTION_FIND_PAIR);
	if (found == nullptr) {
		vx_log_debug("%s: %s section not found.", bf->path, name);
		return false;
	}
	size_t size = 0;
	vx_bf_section_chdr chdr{};
	const void *bytes = vx_bf_section_read(found->bf ? found->bf : bf, found, &size, &chdr);
	if (bytes == nullptr)
		return false;
	struct vx_bf_section_stat st{};
	vx_bf_section_stat(found, &st);
	section->start = section->cursor = static_cast<const uint8_t *>(bytes);
	section->end = section->u_end = section->start + size;
	section->offset = st.offset;
	vx_log_debug("%s section is %zu bytes at offset %#llx", name, size, static_cast<unsigned long long>(st.offset));
	// Inflation runs after start and end are set from the raw bytes, and relocation after
	// inflation, so relocations land on the inflated copy.
	if (!vxi::dwarf::section_inflate(section, name, chdr))
		return false;
	vxi::dwarf::section_relocate(section, found->bf ? found->bf : bf, found);
	return true;
}
