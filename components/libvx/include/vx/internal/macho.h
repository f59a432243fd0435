// Private data of the Mach-O adapter, shared by its source files: the
// Mach-O records as they are laid out in a file, and the opened image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vx/bf.h"
#include "vx/cursor.h"

// Sizes and constants of the Mach-O format.
enum : uint32_t {
	MACHO_HEADER_SIZE = 32,
	MACHO_FAT_HEADER_SIZE = 8,
	MACHO_FAT_ARCH_SIZE = 20,
	MACHO_LOAD_COMMAND_SIZE = 8,
	MACHO_SEGMENT_SIZE = 72,
	MACHO_SECTION_SIZE = 80,
	MACHO_SYMTAB_SIZE = 24,
	MACHO_NLIST_SIZE = 16,
	MACHO_NAME_SIZE = 16,

	MH_MAGIC_64 = 0xFEEDFACF,
	FAT_MAGIC = 0xCAFEBABE,
	MH_EXECUTE = 2,
	MH_DYLIB = 6,
	MH_PIE = 0x200000,
	LC_SYMTAB = 2,
	LC_SEGMENT_64 = 0x19,
	CPU_TYPE_X86_64 = 0x01000007,
	CPU_TYPE_ARM64 = 0x0100000C,
	VM_PROT_READ = 1,
	VM_PROT_WRITE = 2,
	VM_PROT_EXECUTE = 4,
};

struct macho_header {
	uint32_t magic;
	uint32_t cputype;
	uint32_t cpusubtype;
	uint32_t filetype;
	uint32_t ncmds;
	uint32_t sizeofcmds;
	uint32_t flags;
	uint32_t reserved;
};

struct macho_segment_command {
	uint32_t cmd;
	uint32_t cmdsize;
	char segname[MACHO_NAME_SIZE];
	uint64_t vmaddr;
	uint64_t vmsize;
	uint64_t fileoff;
	uint64_t filesize;
	uint32_t maxprot;
	uint32_t initprot;
	uint32_t nsects;
	uint32_t flags;
};

// sectname runs on into segname when it fills its 16 bytes: the two are
// kept side by side, as in the file.
struct macho_section_64 {
	char sectname[MACHO_NAME_SIZE];
	char segname[MACHO_NAME_SIZE];
	uint64_t addr;
	uint64_t size;
	uint32_t offset;
	uint32_t align;
	uint32_t reloff;
	uint32_t nreloc;
	uint32_t flags;
	uint32_t reserved1;
	uint32_t reserved2;
	uint32_t reserved3;
};

struct macho_symtab_command {
	uint32_t cmd;
	uint32_t cmdsize;
	uint32_t symoff;
	uint32_t nsyms;
	uint32_t stroff;
	uint32_t strsize;
};

struct macho_nlist_64 {
	uint32_t n_strx;
	uint8_t n_type;
	uint8_t n_sect;
	uint16_t n_desc;
	uint64_t n_value;
};

struct macho_segment {
	struct macho_segment_command seg;
	struct vx_bf_mmap mm;
};

// The adapter's md of a vx_bf.
struct macho_object {
	uint64_t offset;        // file offset of the image (its slice in a fat file)
	uint64_t size;          // bytes of the image inside the file
	uint64_t symtab_offset; // file offset of the LC_SYMTAB command, 0 = none
	struct macho_header hdr;
	uint32_t nsegments;
	std::vector<macho_segment> msegs;
	uint32_t nsections;
	std::vector<char> strtbl; // NUL-terminated past its last byte
};

// The adapter's md of each vx_bf_section.
struct macho_section {
	struct macho_section_64 section;
	char name[2 * MACHO_NAME_SIZE + 1]; // sectname, at most 32 bytes
	struct vx_bf_mmap mm;               // empty until first read
};

inline macho_object *macho_md(const vx_bf *bf)
{
	return static_cast<macho_object *>(bf->md);
}

inline macho_section *macho_section_md(const vx_bf_section *section)
{
	return static_cast<macho_section *>(section->md);
}

// Exactly length bytes at a file offset; false on a short read.
inline bool macho_pread(vx_bf *bf, void *buffer, size_t length, uint64_t offset)
{
	return vx_bf_pread(bf, buffer, length, offset) == length;
}

bool macho_header_decode(vxi::Cursor c, macho_header &h);
bool macho_segment_decode(vxi::Cursor c, macho_segment_command &s);
bool macho_section_decode(vxi::Cursor c, macho_section_64 &s);
bool macho_symtab_decode(vxi::Cursor c, macho_symtab_command &s);
bool macho_nlist_decode(vxi::Cursor c, macho_nlist_64 &n);

bool macho_open(vx_bf *bf, void **md, vx_bf_header_md *header, bool *recognised);
bool macho_read(vx_bf *bf);
vx_bf *macho_pair(vx_bf *bf);
const void *macho_read_section(vx_bf *bf, vx_bf_section *section, size_t *size, vx_bf_section_chdr *chdr);
bool macho_section_stat(const vx_bf_section *section, struct vx_bf_section_stat *stat);
size_t macho_symtab(vx_bf *bf, vx_bf_symtab_filter_fn_t *filter, void *closure);
vx_bf_section *macho_get_text_section(vx_bf *bf);
bool macho_map_iterator_init(vx_bf_map_iterator *it, vx_bf *bf, uint32_t *count);
enum vx_bf_iterator_result macho_map_iterator_next(vx_bf_map_iterator *it, vx_bf_map *map);
void macho_destroy(vx_bf *bf);
