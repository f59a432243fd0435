// Mach-O segments as maps of the file.
#include "vx/internal/log.h"
#include "vx/internal/macho.h"

namespace {

// VM_PROT read, write, execute as ELF's PF_R, PF_W, PF_X.
uint32_t elf_flags(uint32_t initprot)
{
	uint32_t flags = 0;
	if (initprot & VM_PROT_READ)
		flags |= 4;
	if (initprot & VM_PROT_WRITE)
		flags |= 2;
	if (initprot & VM_PROT_EXECUTE)
		flags |= 1;
	return flags;
}

} // namespace

// Reports the segment count, zero-sized segments included, though next skips them; the iterator
// itself is not touched here.
bool macho_map_iterator_init(vx_bf_map_iterator *, vx_bf *bf, uint32_t *count)
{
	if (count != nullptr)
		*count = macho_md(bf)->nsegments;
	return true;
}

enum vx_bf_iterator_result macho_map_iterator_next(vx_bf_map_iterator *it, vx_bf_map *map)
{
	const macho_object *o = macho_md(it->bf);
	// Each call moves i past the segment it returns, so the next call resumes after it; once i
	// reaches nsegments the walk is DONE.
	while (it->i < o->nsegments) {
		const macho_segment_command &s = o->msegs[it->i++].seg;
		if (s.vmsize == 0)
			continue;
		map->start = s.vmaddr;
		map->end = s.vmaddr + s.vmsize;
		map->offset = s.fileoff;
		map->data_size = s.filesize;
		// Example: an initprot of read and execute gives 4 | 1 = 5.
		map->p_flags = elf_flags(s.initprot);
		vx_log_debug("map entry %#llx %#llx %#llx", static_cast<unsigned long long>(map->start),
		    static_cast<unsigned long long>(map->end), static_cast<unsigned long long>(map->offset));
		return VX_BF_ITER_OK;
	}
	return VX_BF_ITER_DONE;
}
