// The ELF adapter's table and its registration.
#include "vx/dwarf_lvm.h"
#include "vx/internal/elf.h"

namespace {

// Binds each generic file hook to its ELF implementation; hooks set to nullptr (map iterator
// deinit, the three thread iterator hooks, linker_load, get_uname, _linkage) have no ELF function
// here, and the three resolve hooks and exec_base_addr use routines not prefixed elf_.
vx_bf_adapter elf_adapter = {
    .open = elf_open,
    .read = elf_read,
    .pair = elf_pair,
    .read_section = elf_read_section_adapter,
    .section_stat = elf_section_stat,
    .segment_stat = elf_segment_stat,
    .header_stat = elf_header_stat,
    .print = elf_ehdr_print,
    .print_section = elf_shdr_print,
    .print_symbol = elf_symbol_print,
    .symtab = elf_symtab,
    .get_text_section = elf_get_text_section,
    .get_interpreter_path = elf_interp_path,
    .get_shared_objects = elf_shared_objects,
    .get_debug_base = elf_debug_base,
    .map_iterator_init = elf_map_iterator_init,
    .map_iterator_next = elf_map_iterator_next,
    .map_iterator_deinit = nullptr,
    .note_iterator_init = elf_note_iterator_init,
    .note_iterator_next = elf_note_iterator_next,
    .note_iterator_deinit = elf_note_iterator_deinit,
    .thr_iterator_init = nullptr,
    .thr_iterator_next = nullptr,
    .thr_iterator_deinit = nullptr,
    .get_debug_link = elf_debug_link,
    .linker_load = nullptr,
    .get_uname = nullptr,
    .destroy = elf_destroy,
    .format = VX_BF_FORMAT_ELF,
    ._linkage = nullptr,
    .resolve_frame = vx_bf_resolve_frame,
    .resolve_line = vx_bf_resolve_pc,
    .resolve_filename = vx_dwarf_lvm_file,
    .exec_base_addr = vx_bf_default_exec_base_addr,
};

} // namespace

bool vx_elf_init(void)
{
	// Registration passes the table's address, and this function returns whatever the registry
	// reports.
	return vx_bf_adapter_register(&elf_adapter);
}
