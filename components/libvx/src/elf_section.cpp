// ELF section data: windows read on demand, relocations of relocatable
// objects, and the facts of compressed sections.
#include <cstdio>
#include <cstring>

#include "vx/internal/elf.h"
#include "vx/internal/log.h"

using vxi::Cursor;

namespace {

// What a section without file bytes reads as: a valid, empty range.
const uint8_t kEmpty[1] = {0};

bool compressed(const Elf64_Shdr &shdr)
{
	return (shdr.sh_flags & SHF_COMPRESSED) != 0;
}

// Sections still holding a zlib stream ("ZLIB" header of .zdebug_ names, or
// an ELF compression header) must not be written to: relocations apply to
// the inflated bytes, which the DWARF reader relocates itself.
bool holds_zlib_stream(const vx_bf_section *section, const Elf64_Shdr &shdr)
{
	return compressed(shdr) ||
	    (section->name != nullptr && strncmp(section->name, ".zdebug", 7) == 0);
}

bool relocations_off(const vx_bf *bf)
{
	// Either the global configuration flag or the file's own flag turns relocation off.
	return (vx_global_config.flags & VX_CONFIG_F_NO_RELOCATIONS) != 0 ||
	    (bf->flags & VX_BF_F_NO_RELOCATIONS) != 0;
}

// The three 8-byte fields of an Elf64_Rela entry, read from the cursor in this order, 24 bytes in
// all.
struct rela64 {
	uint64_t offset;
	uint64_t info;
	int64_t addend;
};

void apply_one(vx_bf *bf, const char *rela_name, elf_relocation_write_fn *write, void *closure,
    const rela64 &r, const char *caller)
{
	// The type is the low 32 bits of r_info, and the symbol index the high 32 bits; the symbol is
	// logged but plays no part in the value written.
	uint64_t type = ELF64_R_TYPE(r.info);
	uint64_t symbol = ELF64_R_SYM(r.info);
	vx_log_debug_in(caller, "Relocation from %s %s: %#llx / %#llx / %#llx / %#llx", bf->path, rela_name,
	    static_cast<unsigned long long>(r.offset), static_cast<unsigned long long>(type),
	    static_cast<unsigned long long>(symbol), static_cast<unsigned long long>(r.addend));
	size_t width;
	// Only two actions are applied, with widths of 8 and 4 bytes; with width 4 the first four
	// bytes of value, on a little-endian host, are the addend's low 32 bits, so an addend of
	// 0x100000010 writes 0x10.
	switch (elf_relocation_action(type)) {
	case VX_ELF_RELOCATION_DIRECT_64: width = 8; break;
	case VX_ELF_RELOCATION_DIRECT_32: width = 4; break;
	default:
		vx_log_debug_in(caller, "Unhandled relocation type %#llxin relocation section %s / %s",
		    static_cast<unsigned long long>(type), bf->path, rela_name);
		return;
	}
	// The value stored is the addend alone, in the file's byte order
	// (little-endian, as is the host).
	uint64_t value = static_cast<uint64_t>(r.addend);
	// The write is bounded by the bytes it goes to.
	if (!write(closure, r.offset, &value, width))
		vx_log_warning_in(caller, "Relocation to %s / %s / %#llx failed", bf->path, rela_name,
		    static_cast<unsigned long long>(r.offset));
}

bool write_window(void *window, uint64_t offset, const void *value, size_t width)
{
	// Adapts the write callback to a section mapping: closure is the vx_bf_mmap the relocated
	// bytes are copied into.
	return vx_bf_mmap_memcpy(static_cast<struct vx_bf_mmap *>(window), offset, value, width);
}

} // namespace

bool elf_relocations_apply(vx_bf *bf, const vx_bf_section *section, elf_relocation_write_fn *write,
    void *closure, const char *caller)
{
	// Only relocatable objects are relocated; other file types and unnamed sections report success
	// without doing anything.
	if (bf->type != VX_BF_TYPE_REL || section->name == nullptr)
		return true;
	char name[256];
	// Section ".debug_info" looks for ".rela.debug_info"; a section name long enough that this
	// reaches 256 bytes fails.
	int n = snprintf(name, sizeof(name), ".rela%s", section->name);
	if (n < 0 || static_cast<size_t>(n) >= sizeof(name)) {
		vx_log_error_in(caller, "Failed to build relocation section name");
		return false;
	}
	// Only this file's own relocations apply to its sections.
	vx_bf_section *rela = vx_bf_section_find(bf, name, 0);
	if (rela == nullptr || rela->bf != bf) {
		vx_log_debug_in(caller, "File %s does not contain relocation section %s", bf->path, name);
		return true;
	}
	const Elf64_Shdr &rshdr = elf_section_md(rela)->shdr;
	if (rshdr.sh_type != SHT_RELA) {
		vx_log_debug_in(caller, "Relocation section %s in file %s has unexpected section type %llu", name,
		    bf->path, static_cast<unsigned long long>(rshdr.sh_type));
		return false;
	}
	size_t size = 0;
	const void *data = elf_read_section_adapter(bf, rela, &size, nullptr);
	if (data == nullptr) {
		vx_log_error_in(caller, "Failed to read relocation section %s from file %s", name, bf->path);
		return false;
	}
	// A relocation section with no file bytes reads through elf_read_section_adapter as a non-null
	// empty range, so this check catches it rather than the null check.
	if (size == 0) {
		vx_log_debug_in(caller, "Relocation section %s / %s is empty", bf->path, name);
		return true;
	}
	// Entries are 24 bytes each, so a section of 50 bytes is rejected outright rather than being
	// applied in part.
	if (size % sizeof(Elf64_Rela) != 0) {
		vx_log_error_in(caller, "Relocation section %s in file %s has unexpected size %zu",
		    name, bf->path, size);
		return false;
	}
	Cursor c(data, size);
	rela64 r;
	// The size check above ensures the cursor runs out exactly at an entry boundary; a write that
	// fails is only logged by apply_one and does not change the result.
	while (c.u64(r.offset) && c.u64(r.info) && c.read(r.addend))
		apply_one(bf, name, write, closure, r, caller);
	return true;
}

namespace {

// Maps the section's bytes once; a compressed section must at least hold
// its compression header.
bool map_section(vx_bf *bf, vx_bf_section *section, elf_section *s)
{
	const Elf64_Shdr &shdr = s->shdr;
	// The window is bounded by the file.
	if (vx_bf_mmap(&s->data, bf, static_cast<size_t>(shdr.sh_size), shdr.sh_offset) == nullptr)
		return false;
	if (compressed(shdr) && shdr.sh_size < ELF_CHDR_SIZE) {
		vx_log_debug_in("elf_read_section_adapter", "Compressed section %s of %s is shorter than its header",
		    section->name != nullptr ? section->name : "<none>", bf->path);
		vx_bf_munmap(&s->data);
		return false;
	}
	// A failure to relocate only logs a warning: the section is still returned as mapped.
	if (!relocations_off(bf) && !holds_zlib_stream(section, shdr) &&
	    !elf_relocations_apply(bf, section, write_window, &s->data, "elf_read_section_adapter"))
		vx_log_warning_in("elf_read_section_adapter", "Failed to apply relocations for section %s in file %s",
		    section->name != nullptr ? section->name : "<none>", bf->path);
	return true;
}

void fill_chdr(const elf_section *s, vx_bf_section_chdr *chdr)
{
	// Defaults describe an uncompressed section; an sh_addralign of 0 is reported as 1.
	chdr->compression = VX_BF_SECTION_C_NONE;
	chdr->data_offset = 0;
	chdr->uncompressed_size = 0;
	chdr->addralign = s->shdr.sh_addralign != 0 ? s->shdr.sh_addralign : 1;
	// Only the SHF_COMPRESSED flag is checked, so a .zdebug section is reported as uncompressed
	// here, as is a compressed section that has not been mapped.
	if (!compressed(s->shdr) || s->data.data.address == nullptr)
		return;
	Cursor c(s->data.data.address, s->data.data.size);
	uint32_t ch_type = 0;
	uint64_t ch_size = 0;
	// Reads ch_type, skips four bytes, then reads ch_size; a type other than ELFCOMPRESS_ZLIB
	// still gets the header offset but is marked unknown.
	if (!c.u32(ch_type) || !c.skip(4) || !c.u64(ch_size))
		return;
	chdr->data_offset = ELF_CHDR_SIZE;
	chdr->uncompressed_size = ch_size;
	chdr->compression = ch_type == ELFCOMPRESS_ZLIB ? VX_BF_SECTION_C_ZLIB : VX_BF_SECTION_C_UNKNOWN;
}

} // namespace

enum vx_elf_relocation_action elf_relocation_action(uint64_t type)
{
	// Indexed by relocation type: type 1 writes 64 bits, type 10 writes 32 bits, and every other
	// type, including any from 11 up, is unknown.
	static const vx_elf_relocation_action table[] = {
	    VX_ELF_RELOCATION_UNKNOWN, VX_ELF_RELOCATION_DIRECT_64, VX_ELF_RELOCATION_UNKNOWN,
	    VX_ELF_RELOCATION_UNKNOWN, VX_ELF_RELOCATION_UNKNOWN, VX_ELF_RELOCATION_UNKNOWN,
	    VX_ELF_RELOCATION_UNKNOWN, VX_ELF_RELOCATION_UNKNOWN, VX_ELF_RELOCATION_UNKNOWN,
	    VX_ELF_RELOCATION_UNKNOWN, VX_ELF_RELOCATION_DIRECT_32,
	};
	return type < sizeof(table) / sizeof(table[0]) ? table[type] : VX_ELF_RELOCATION_UNKNOWN;
}

const void *elf_read_section_adapter(vx_bf *, vx_bf_section *section, size_t *size, vx_bf_section_chdr *chdr)
{
	// The file parameter is ignored; the section's own file is the one mapped, which matters when
	// the section belongs to a paired file.
	vx_bf *bf = section->bf;
	elf_section *s = elf_section_md(section);
	// A section that occupies no file bytes reads as empty, not as
	// whatever lies at its offset.
	if (s->shdr.sh_type == SHT_NOBITS || s->shdr.sh_size == 0) {
		*size = 0;
		if (chdr != nullptr)
			fill_chdr(s, chdr);
		return kEmpty;
	}
	*size = static_cast<size_t>(s->shdr.sh_size);
	if (s->data.data.address == nullptr && !map_section(bf, section, s))
		return nullptr;
	if (chdr != nullptr)
		fill_chdr(s, chdr);
	return s->data.data.address;
}

bool elf_section_stat(const vx_bf_section *section, struct vx_bf_section_stat *stat)
{
	const elf_section *s = elf_section_md(section);
	stat->addr = s->shdr.sh_addr;
	// Addresses in shared objects are shifted by the load address minus the base vaddr: an sh_addr
	// of 0x1000 with base 0 and map 0x7f0000000000 gives 0x7f0000001000.
	if (section->bf->type == VX_BF_TYPE_DYN)
		stat->addr += section->bf->map - section->bf->base.vaddr_64;
	stat->offset = s->shdr.sh_offset;
	// A NOBITS section reports size 0 even though sh_size is nonzero.
	stat->size = s->shdr.sh_type == SHT_NOBITS ? 0 : s->shdr.sh_size;
	return true;
}

vx_bf_section *elf_get_text_section(vx_bf *bf)
{
	vx_bf_section *text = vx_bf_section_find(bf, ".text", 0);
	if (text == nullptr)
		vx_log_debug("ELF file %s has no .text section", bf->path);
	return text;
}

elf_find_result elf_section_bytes(vx_bf *bf, const char *name, Cursor &out, vx_bf_section **found)
{
	vx_bf_section *section = vx_bf_section_find(bf, name, 0);
	// found is set even when the section cannot be read, while out is written only in the
	// ELF_FOUND case.
	if (found != nullptr)
		*found = section;
	if (section == nullptr)
		return ELF_MISSING;
	size_t size = 0;
	const void *data = elf_read_section_adapter(bf, section, &size, nullptr);
	if (data == nullptr)
		return ELF_UNREADABLE;
	out = Cursor(data, size);
	return ELF_FOUND;
}
