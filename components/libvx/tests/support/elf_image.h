// A small builder of ELF64 images for tests: sections and segments with
// their bytes, laid out in a plain order, with every header field that a
// test may want to corrupt open to override.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vxi::test {

using Bytes = std::vector<uint8_t>;

struct ElfSection {
	std::string name;
	uint32_t type = SHT_PROGBITS;
	uint64_t flags = 0;
	uint64_t addr = 0;
	Bytes data;
	uint32_t link = 0;
	uint32_t info = 0;
	uint64_t addralign = 1;
	uint64_t entsize = 0;
	// Written instead of the laid-out values when set.
	std::optional<uint32_t> sh_name;
	std::optional<uint64_t> sh_offset;
	std::optional<uint64_t> sh_size;
};

inline ElfSection section(std::string name, uint32_t type, Bytes data = {})
{
	ElfSection s;
	s.name = std::move(name);
	s.type = type;
	s.data = std::move(data);
	return s;
}

struct ElfSegment {
	uint32_t type = PT_LOAD;
	uint32_t flags = PF_R;
	uint64_t vaddr = 0;
	uint64_t paddr = 0;
	uint64_t memsz = 0; // 0: the data's size
	uint64_t align = 4;
	Bytes data;
	std::optional<uint64_t> p_offset;
	std::optional<uint64_t> p_filesz;
};

inline ElfSegment segment(uint32_t type, Bytes data, uint32_t flags = PF_R, uint64_t vaddr = 0)
{
	ElfSegment p;
	p.type = type;
	p.data = std::move(data);
	p.flags = flags;
	p.vaddr = vaddr;
	return p;
}

struct ElfImage {
	uint8_t ei_class = ELFCLASS64;
	uint8_t ei_data = ELFDATA2LSB;
	uint16_t e_type = ET_EXEC;
	uint16_t e_machine = EM_X86_64;
	uint64_t e_entry = 0x401000;
	// Index 0 is the null section; the builder adds ".shstrtab" last.
	std::vector<ElfSection> sections{section("", SHT_NULL)};
	std::vector<ElfSegment> segments;
	bool with_section_table = true;

	// Header fields written instead of the laid-out values when set.
	std::optional<uint64_t> e_phoff, e_shoff;
	std::optional<uint16_t> e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx;

	// Adds a section and returns its index.
	uint32_t add(ElfSection s)
	{
		sections.push_back(std::move(s));
		return static_cast<uint32_t>(sections.size() - 1);
	}
	uint32_t shstrtab_index() const { return static_cast<uint32_t>(sections.size()); }

	Bytes build() const;
};

// Little-endian field writers for patching built images.
void put16(Bytes &b, uint64_t offset, uint16_t v);
void put32(Bytes &b, uint64_t offset, uint32_t v);
void put64(Bytes &b, uint64_t offset, uint64_t v);
void append32(Bytes &b, uint32_t v);
void append64(Bytes &b, uint64_t v);

// One note: header, name field (namesz = the bytes given, so a test
// chooses whether the NUL is inside), descriptor, each padded to 4.
Bytes note(uint32_t type, std::string_view name_field, const Bytes &desc,
    std::optional<uint32_t> namesz = {}, std::optional<uint32_t> descsz = {});
// A name field holding the name and its NUL.
inline std::string_view cname(const char *s)
{
	return std::string_view(s, strlen(s) + 1);
}

Bytes rela(uint64_t offset, uint32_t type, uint32_t symbol, int64_t addend);
Bytes dyn(int64_t tag, uint64_t value);
Bytes sym(uint32_t name, uint8_t info, uint16_t shndx, uint64_t value, uint64_t size);
Bytes chdr(uint32_t type, uint64_t size, uint64_t align);

inline Bytes operator+(Bytes a, const Bytes &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}
inline Bytes bytes_of(std::string_view s)
{
	return Bytes(s.begin(), s.end());
}

} // namespace vxi::test
