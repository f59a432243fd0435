// Private data of the ELF adapter, shared by its source files.
#pragma once

#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "vx/bf.h"
#include "vx/cursor.h"

struct vx_process;
struct vx_so_resolver;

// Sizes of the ELF64 records as they are laid out in a file.
enum : uint32_t {
	ELF_EHDR_SIZE = 64,
	ELF_SHDR_SIZE = 64,
	ELF_PHDR_SIZE = 56,
	ELF_SYM_SIZE = 24,
	ELF_DYN_SIZE = 16,
	ELF_NHDR_SIZE = 12,
	ELF_CHDR_SIZE = 24,
};

struct elf_phdr_data {
	Elf64_Phdr phdr;
	struct vx_bf_mmap data; // note segments: mapped once, kept until destroy
};

// The adapter's md of a vx_bf.
struct elf_object {
	uint8_t e_ident[EI_NIDENT];
	Elf64_Ehdr ehdr;
	// The real counts and the name-table index, extended numbering applied
	// (the header's 16-bit fields cannot hold them).
	uint32_t shnum;
	uint32_t shstrndx;
	uint32_t phnum;
	struct elf_phdr_data *phdr;
};

// The adapter's md of each vx_bf_section.
struct elf_section {
	Elf64_Shdr shdr;
	struct vx_bf_mmap data; // empty until the section is first read
};

enum vx_elf_relocation_action {
	VX_ELF_RELOCATION_UNKNOWN = 0,
	VX_ELF_RELOCATION_DIRECT_32 = 1,
	VX_ELF_RELOCATION_DIRECT_64 = 2,
};

// One note as found in a note area. `name` is null unless the name is
// NUL-terminated inside its field; `name_bytes` is the raw field.
struct elf_note {
	uint32_t type;
	const char *name;
	std::span<const uint8_t> name_bytes;
	std::span<const uint8_t> desc;
};

// A string table of the file (section names, symbol names, .dynstr). A
// string is valid when a NUL follows it inside the table, that is when it
// starts before the table's last NUL: found once, so that many names
// pointing into one long run of bytes cost no scan each.
class elf_strtab {
public:
	elf_strtab() = default;
	explicit elf_strtab(const vxi::Cursor &bytes);
	// The NUL-terminated string at offset, or null.
	const char *at(uint64_t offset) const
	{
		return offset < end_ ? data_ + offset : nullptr;
	}
	// Bytes up to and with the last NUL: all the strings can span.
	size_t extent() const { return end_; }

private:
	const char *data_ = nullptr;
	size_t end_ = 0; // one past the last NUL; 0 when there is none
};

inline elf_object *elf_md(const vx_bf *bf)
{
	return static_cast<elf_object *>(bf->md);
}

inline elf_section *elf_section_md(const vx_bf_section *section)
{
	return static_cast<elf_section *>(section->md);
}

// elf_note.cpp: the next note of a note area, 4-byte aligned name and
// descriptor; false when no further note fits (the rest is skipped). caller
// is the adapter function walking the notes, named in the log.
bool elf_note_parse(vxi::Cursor &area, elf_note &note, const char *caller);

// elf_note.cpp: the build id in the ELF headers of one page of memory (a
// mapped file's first page, where file offsets are page offsets); false
// when the page holds none. caller is named in the log.
bool elf_page_build_id(std::span<const uint8_t> page, vx_bf_build_id *out, const char *caller);

// The string table of section index (sh_link, e_shstrndx); empty when
// there is no such section or it cannot be read.
elf_strtab elf_string_table(vx_bf *bf, uint64_t index);

// Header records decoded from little-endian file bytes.
bool elf_shdr_decode(vxi::Cursor &c, Elf64_Shdr &shdr);
bool elf_phdr_decode(vxi::Cursor &c, Elf64_Phdr &phdr);

// Slots of the adapter table, by source file.
bool elf_open(vx_bf *bf, void **md, vx_bf_header_md *header, bool *recognised);
bool elf_read(vx_bf *bf);
struct vx_bf *elf_pair(vx_bf *bf);
bool elf_header_stat(vx_bf *bf, vx_bf_header_md *header);
void elf_destroy(vx_bf *bf);

const void *elf_read_section_adapter(vx_bf *bf, vx_bf_section *section, size_t *size,
    vx_bf_section_chdr *chdr);
bool elf_section_stat(const vx_bf_section *section, struct vx_bf_section_stat *stat);
vx_bf_section *elf_get_text_section(vx_bf *bf);
enum vx_elf_relocation_action elf_relocation_action(uint64_t type);

// Writes one relocated value (width 4 or 8 bytes) at an offset of the
// relocated section's bytes; false when the write does not fit.
typedef bool elf_relocation_write_fn(void *closure, uint64_t offset, const void *value, size_t width);
// Applies the relocations of section found in its file's ".rela" section of
// the same name through write: the section window for plain sections, the
// inflated copy for compressed debug sections. False when the relocation
// section is unusable.
// caller is the library function the relocations are applied for, named in
// the log.
bool elf_relocations_apply(vx_bf *bf, const vx_bf_section *section, elf_relocation_write_fn *write,
    void *closure, const char *caller);
enum elf_find_result { ELF_FOUND, ELF_MISSING, ELF_UNREADABLE };
// The bytes of a section of this file found by name.
elf_find_result elf_section_bytes(vx_bf *bf, const char *name, vxi::Cursor &out,
    vx_bf_section **found = nullptr);

bool elf_segment_stat(vx_bf *bf, vx_bf_segment_md *md);
bool elf_map_iterator_init(vx_bf_map_iterator *it, vx_bf *bf, uint32_t *count);
enum vx_bf_iterator_result elf_map_iterator_next(vx_bf_map_iterator *it, vx_bf_map *map);

bool elf_note_iterator_init(vx_bf_note_iterator *it);
enum vx_bf_iterator_result elf_note_iterator_next(vx_bf_note_iterator *it, vx_bf_note *note);
void elf_note_iterator_deinit(vx_bf_note_iterator *it);
// The build id from a ".note.gnu.build-id" section; part of elf_read.
void elf_build_id_read(vx_bf *bf, vx_bf_section *section);

size_t elf_symtab(vx_bf *bf, vx_bf_symtab_filter_fn_t *filter, void *closure);

const char *elf_interp_path(vx_bf *bf);
const char *elf_debug_link(vx_bf *bf);
uint64_t elf_debug_base(vx_bf *bf, vx_process *process);
char *elf_shared_objects(vx_bf *bf, vx_so_resolver *resolver);
// Expands $ORIGIN, $PLATFORM, $LIB, $OSNAME and $OSREL in a colon-separated
// path list. Returns the input itself when it has no "$", a new string
// (free()) otherwise, or null on failure.
char *elf_expand_rpath(vx_bf *bf, const char *rpath);

void elf_ehdr_print(FILE *out, vx_bf *bf, unsigned depth);
void elf_shdr_print(FILE *out, const vx_bf_section *section, unsigned depth);
void elf_symbol_print(FILE *out, const vx_bf_symbol *symbol, unsigned depth);
