/*
 * Builds ELF64 test images byte by byte. Small writers store fields at given offsets in the host's
 * byte order. The record helpers (note, rela, dyn, sym, chdr) each return one entry for a test to
 * join into a section's data. ElfImage::build writes a 64-byte file header and reserves the
 * program header table, then places segment bytes and section bytes at 8-aligned offsets, then
 * reserves the section header table. Only after that does it fill every header from the recorded
 * offsets, and any override that is set replaces the computed value.
 */
#include "elf_image.h"

namespace vxi::test {

void put16(Bytes &b, uint64_t offset, uint16_t v)
{
	// The caller must have sized b so that offset plus the field's width lies inside it, because
	// the bytes are copied with no check.
	memcpy(b.data() + offset, &v, sizeof(v));
}
void put32(Bytes &b, uint64_t offset, uint32_t v)
{
	memcpy(b.data() + offset, &v, sizeof(v));
}
void put64(Bytes &b, uint64_t offset, uint64_t v)
{
	memcpy(b.data() + offset, &v, sizeof(v));
}
void append32(Bytes &b, uint32_t v)
{
	// Grows the buffer by four zero bytes and writes into them, so the value lands at the old end.
	b.resize(b.size() + 4);
	put32(b, b.size() - 4, v);
}
void append64(Bytes &b, uint64_t v)
{
	b.resize(b.size() + 8);
	put64(b, b.size() - 8, v);
}

namespace {

void pad(Bytes &b, size_t align)
{
	// Appends zero bytes until the size is a multiple of align; for example, size 13 with align 4
	// gains three zeros and becomes 16.
	while (b.size() % align != 0)
		b.push_back(0);
}

void append(Bytes &b, const Bytes &more)
{
	b.insert(b.end(), more.begin(), more.end());
}

} // namespace

Bytes note(uint32_t type, std::string_view name_field, const Bytes &desc, std::optional<uint32_t> namesz,
    std::optional<uint32_t> descsz)
{
	Bytes b;
	// namesz defaults to exactly the bytes given, so cname("GNU") gives 4 (the NUL counted) and
	// "GNU" gives 3; passing namesz or descsz lets the header disagree with the bytes actually
	// written.
	append32(b, namesz.value_or(static_cast<uint32_t>(name_field.size())));
	append32(b, descsz.value_or(static_cast<uint32_t>(desc.size())));
	append32(b, type);
	b.insert(b.end(), name_field.begin(), name_field.end());
	// Name and descriptor are each padded to 4 after a 12-byte header; a 3-byte name makes 15
	// bytes, padded to 16.
	pad(b, 4);
	append(b, desc);
	pad(b, 4);
	return b;
}

Bytes rela(uint64_t offset, uint32_t type, uint32_t symbol, int64_t addend)
{
	Bytes b;
	append64(b, offset);
	// r_info packs the symbol into the high 32 bits and the type into the low 32: symbol 3 with
	// type 1 gives 0x0000000300000001.
	append64(b, (static_cast<uint64_t>(symbol) << 32) | type);
	append64(b, static_cast<uint64_t>(addend));
	return b;
}

Bytes dyn(int64_t tag, uint64_t value)
{
	Bytes b;
	append64(b, static_cast<uint64_t>(tag));
	append64(b, value);
	return b;
}

Bytes sym(uint32_t name, uint8_t info, uint16_t shndx, uint64_t value, uint64_t size)
{
	Bytes b;
	append32(b, name);
	// st_info, then st_other as zero, then the 16-bit section index, giving the 24-byte Elf64_Sym
	// layout of 4+1+1+2+8+8.
	b.push_back(info);
	b.push_back(0);
	b.resize(b.size() + 2);
	put16(b, b.size() - 2, shndx);
	append64(b, value);
	append64(b, size);
	return b;
}

Bytes chdr(uint32_t type, uint64_t size, uint64_t align)
{
	Bytes b;
	append32(b, type);
	// The reserved word of the 24-byte Elf64_Chdr is written as zero.
	append32(b, 0);
	append64(b, size);
	append64(b, align);
	return b;
}

Bytes ElfImage::build() const
{
	// build is const, so it appends the section-name table to a copy and leaves the image
	// untouched.
	std::vector<ElfSection> all = sections;
	if (with_section_table) {
		all.push_back(section(".shstrtab", SHT_STRTAB));
	}
	// Section names, each once.
	Bytes strtab{0};
	// The table starts with one NUL, so offset 0 is the empty name; unnamed sections get 0, and
	// the first named one gets 1 (".text" at 1 puts the next name at 7).
	std::vector<uint32_t> name_offsets;
	for (const ElfSection &s : all) {
		if (s.name.empty()) {
			name_offsets.push_back(0);
			continue;
		}
		name_offsets.push_back(static_cast<uint32_t>(strtab.size()));
		strtab.insert(strtab.end(), s.name.begin(), s.name.end());
		strtab.push_back(0);
	}
	// The ".shstrtab" entry is last, and its own name was already added in the loop above, so it
	// can name itself.
	if (with_section_table)
		all.back().data = strtab;

	Bytes b(64, 0);
	// The program headers follow the 64-byte file header directly; with no segments e_phoff is 0.
	uint64_t phoff = segments.empty() ? 0 : b.size();
	b.resize(b.size() + segments.size() * 56);
	std::vector<uint64_t> seg_off;
	for (const ElfSegment &p : segments) {
		// Each segment's bytes start at an 8-aligned offset, and that offset is recorded as its
		// default p_offset.
		pad(b, 8);
		seg_off.push_back(b.size());
		append(b, p.data);
	}
	std::vector<uint64_t> sec_off;
	for (const ElfSection &s : all) {
		pad(b, 8);
		sec_off.push_back(b.size());
		// A SHT_NOBITS section gets an offset but no file bytes, while its default sh_size still
		// comes from its data.
		if (s.type != SHT_NOBITS)
			append(b, s.data);
	}
	pad(b, 8);
	// With no section table, e_shoff is written as 0 and no space is reserved.
	uint64_t shoff = with_section_table ? b.size() : 0;
	if (with_section_table)
		b.resize(b.size() + all.size() * 64);

	for (size_t i = 0; i < segments.size(); i++) {
		const ElfSegment &p = segments[i];
		uint64_t at = phoff + i * 56;
		put32(b, at + 0, p.type);
		put32(b, at + 4, p.flags);
		put64(b, at + 8, p.p_offset.value_or(seg_off[i]));
		put64(b, at + 16, p.vaddr);
		put64(b, at + 24, p.paddr);
		put64(b, at + 32, p.p_filesz.value_or(p.data.size()));
		// A memsz of 0 means the data's size; to get a real zero, the data must be empty.
		put64(b, at + 40, p.memsz != 0 ? p.memsz : p.data.size());
		put64(b, at + 48, p.align);
	}
	for (size_t i = 0; with_section_table && i < all.size(); i++) {
		const ElfSection &s = all[i];
		uint64_t at = shoff + i * 64;
		put32(b, at + 0, s.sh_name.value_or(name_offsets[i]));
		put32(b, at + 4, s.type);
		put64(b, at + 8, s.flags);
		put64(b, at + 16, s.addr);
		// Index 0, the null section, gets offset 0 unless overridden.
		put64(b, at + 24, s.sh_offset.value_or(i == 0 ? 0 : sec_off[i]));
		put64(b, at + 32, s.sh_size.value_or(s.data.size()));
		put32(b, at + 40, s.link);
		put32(b, at + 44, s.info);
		put64(b, at + 48, s.addralign);
		put64(b, at + 56, s.entsize);
	}

	// The rest of e_ident beyond the magic, class, data and version stays zero from the initial
	// fill.
	memcpy(b.data(), ELFMAG, SELFMAG);
	b[EI_CLASS] = ei_class;
	b[EI_DATA] = ei_data;
	b[EI_VERSION] = EV_CURRENT;
	put16(b, 16, e_type);
	put16(b, 18, e_machine);
	put32(b, 20, EV_CURRENT);
	put64(b, 24, e_entry);
	put64(b, 32, e_phoff.value_or(phoff));
	put64(b, 40, e_shoff.value_or(shoff));
	// e_ehsize is fixed at 64, while the entry sizes and counts below are defaults that a test can
	// override.
	put16(b, 52, 64);
	put16(b, 54, e_phentsize.value_or(56));
	put16(b, 56, e_phnum.value_or(static_cast<uint16_t>(segments.size())));
	put16(b, 58, e_shentsize.value_or(64));
	put16(b, 60, e_shnum.value_or(with_section_table ? static_cast<uint16_t>(all.size()) : 0));
	// e_shstrndx defaults to the last index, where ".shstrtab" was appended.
	put16(b, 62, e_shstrndx.value_or(with_section_table ? static_cast<uint16_t>(all.size() - 1) : 0));
	return b;
}

} // namespace vxi::test
