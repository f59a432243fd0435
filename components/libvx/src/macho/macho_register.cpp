// The Mach-O adapter's table, the slots it leaves empty, its release and
// its registration.
#include "vx/dwarf_lvm.h"
#include "vx/internal/macho.h"

namespace {

// Mach-O segment statistics are not provided; false tells the caller so.
bool macho_segment_stat(vx_bf *, vx_bf_segment_md *)
{
	return false;
}

// A header request is left as the caller filled it.
bool macho_header_stat(vx_bf *, vx_bf_header_md *)
{
	return true;
}

// The print hooks accept a call and write nothing.
void macho_print(FILE *, vx_bf *, unsigned)
{
}

void macho_print_section(FILE *, const vx_bf_section *, unsigned)
{
}

void macho_print_symbol(FILE *, const vx_bf_symbol *, unsigned)
{
}

// These queries have no Mach-O answer here, so they return null or zero.
const char *macho_interpreter_path(vx_bf *)
{
	return nullptr;
}

char *macho_shared_objects(vx_bf *, vx_so_resolver *)
{
	return nullptr;
}

uint64_t macho_debug_base(vx_bf *, vx_process *)
{
	return 0;
}

// Mach-O images carry no notes.
bool macho_note_iterator_init(vx_bf_note_iterator *)
{
	return false;
}

enum vx_bf_iterator_result macho_note_iterator_next(vx_bf_note_iterator *, vx_bf_note *)
{
	return VX_BF_ITER_ERROR;
}

void macho_note_iterator_deinit(vx_bf_note_iterator *)
{
}

const char *macho_debug_link(vx_bf *)
{
	return nullptr;
}

// Only regions that were actually mapped are released; never-read sections and segments have no
// region.
void unmap(struct vx_bf_mmap &m)
{
	if (m.mmap.region != nullptr)
		vx_bf_munmap(&m);
}

// open and read fill the object, the other slots answer queries on it, and destroy releases it;
// null slots mark iterators and hooks this format does not offer.
vx_bf_adapter macho_adapter = {
    .open = macho_open,
    .read = macho_read,
    .pair = macho_pair,
    .read_section = macho_read_section,
    .section_stat = macho_section_stat,
    .segment_stat = macho_segment_stat,
    .header_stat = macho_header_stat,
    .print = macho_print,
    .print_section = macho_print_section,
    .print_symbol = macho_print_symbol,
    .symtab = macho_symtab,
    .get_text_section = macho_get_text_section,
    .get_interpreter_path = macho_interpreter_path,
    .get_shared_objects = macho_shared_objects,
    .get_debug_base = macho_debug_base,
    .map_iterator_init = macho_map_iterator_init,
    .map_iterator_next = macho_map_iterator_next,
    .map_iterator_deinit = nullptr,
    .note_iterator_init = macho_note_iterator_init,
    .note_iterator_next = macho_note_iterator_next,
    .note_iterator_deinit = macho_note_iterator_deinit,
    .thr_iterator_init = nullptr,
    .thr_iterator_next = nullptr,
    .thr_iterator_deinit = nullptr,
    .get_debug_link = macho_debug_link,
    .linker_load = nullptr,
    .get_uname = nullptr,
    .destroy = macho_destroy,
    .format = VX_BF_FORMAT_MACHO,
    ._linkage = nullptr,
    .resolve_frame = vx_bf_resolve_frame,
    .resolve_line = vx_bf_resolve_pc,
    .resolve_filename = vx_dwarf_lvm_file,
    .exec_base_addr = vx_bf_default_exec_base_addr,
};

} // namespace

void macho_destroy(vx_bf *bf)
{
	macho_object *o = macho_md(bf);
	if (o == nullptr)
		return;
	// Walks every slot up to the table's capacity rather than nsections, since unfilled slots are
	// null and skipped; section mappings are released before the object holding the segments is
	// deleted.
	for (uint32_t i = 0; i < bf->sections.capacity; i++) {
		auto *section = static_cast<vx_bf_section *>(bf->sections.value[i]);
		if (section != nullptr)
			unmap(macho_section_md(section)->mm);
	}
	for (macho_segment &s : o->msegs)
		unmap(s.mm);
	delete o;
	// Clearing md makes a second destroy stop at the null check above.
	bf->md = nullptr;
}

bool vx_macho_init(void)
{
	return vx_bf_adapter_register(&macho_adapter);
}
