// Shared by the fuzz targets that open generated ELF files (cores and
// executables): a sound little-endian x86-64 ELF64 image around the
// program headers, payload and sections the harness gives, written to a
// file of the process's own.
#pragma once

#include <elf.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string fuzz_path(const char *target, const char *what)
{
	char path[96];
	snprintf(path, sizeof path, "/tmp/%s.%s.%d", target, what, getpid());
	return path;
}

bool fuzz_write(const std::string &path, const std::vector<uint8_t> &bytes)
{
	FILE *f = fopen(path.c_str(), "wb");
	if (f == nullptr)
		return false;
	bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
	return fclose(f) == 0 && ok;
}

template <typename T>
void fuzz_put(std::vector<uint8_t> &b, size_t at, T v)
{
	memcpy(b.data() + at, &v, sizeof v);
}

// A section of a generated image: its bytes follow the payload.
struct FuzzSection {
	std::string name;
	uint32_t type = SHT_PROGBITS;
	uint64_t flags = 0;
	uint64_t addr = 0;
	std::vector<uint8_t> bytes;
};

// An ELF64 image: header, program headers, the payload (program header
// offsets count from its start), then each section's bytes and the section
// headers (with .shstrtab) when there are sections.
std::vector<uint8_t> fuzz_elf(uint16_t type, uint64_t entry, const std::vector<Elf64_Phdr> &phdrs,
    const std::vector<uint8_t> &payload, const std::vector<FuzzSection> &sections = {})
{
	size_t header = sizeof(Elf64_Ehdr) + phdrs.size() * sizeof(Elf64_Phdr);
	std::vector<uint8_t> b(header);
	Elf64_Ehdr eh{};
	memcpy(eh.e_ident, ELFMAG, SELFMAG);
	eh.e_ident[EI_CLASS] = ELFCLASS64;
	eh.e_ident[EI_DATA] = ELFDATA2LSB;
	eh.e_ident[EI_VERSION] = EV_CURRENT;
	eh.e_type = type;
	eh.e_machine = EM_X86_64;
	eh.e_version = EV_CURRENT;
	eh.e_entry = entry;
	eh.e_phoff = sizeof eh;
	eh.e_ehsize = sizeof eh;
	eh.e_phentsize = sizeof(Elf64_Phdr);
	eh.e_phnum = static_cast<uint16_t>(phdrs.size());
	for (size_t i = 0; i < phdrs.size(); i++) {
		Elf64_Phdr p = phdrs[i];
		p.p_offset += header;
		fuzz_put(b, sizeof eh + i * sizeof p, p);
	}
	b.insert(b.end(), payload.begin(), payload.end());
	if (!sections.empty()) {
		std::vector<Elf64_Shdr> shdrs(1);
		std::vector<uint8_t> names(1);
		auto add = [&](const std::string &name, uint32_t t, uint64_t flags, uint64_t addr,
		               const std::vector<uint8_t> &bytes) {
			Elf64_Shdr s{};
			s.sh_name = static_cast<uint32_t>(names.size());
			names.insert(names.end(), name.begin(), name.end());
			names.push_back(0);
			s.sh_type = t;
			s.sh_flags = flags;
			s.sh_addr = addr;
			s.sh_offset = b.size();
			s.sh_size = bytes.size();
			s.sh_addralign = 1;
			b.insert(b.end(), bytes.begin(), bytes.end());
			shdrs.push_back(s);
		};
		for (const FuzzSection &s : sections)
			add(s.name, s.type, s.flags, s.addr, s.bytes);
		Elf64_Shdr strtab{};
		strtab.sh_name = static_cast<uint32_t>(names.size());
		static const char kShstrtab[] = ".shstrtab";
		names.insert(names.end(), kShstrtab, kShstrtab + sizeof kShstrtab);
		strtab.sh_type = SHT_STRTAB;
		strtab.sh_offset = b.size();
		strtab.sh_size = names.size();
		strtab.sh_addralign = 1;
		b.insert(b.end(), names.begin(), names.end());
		shdrs.push_back(strtab);
		b.resize((b.size() + 7) & ~size_t{7});
		eh.e_shoff = b.size();
		eh.e_shentsize = sizeof(Elf64_Shdr);
		eh.e_shnum = static_cast<uint16_t>(shdrs.size());
		eh.e_shstrndx = static_cast<uint16_t>(shdrs.size() - 1);
		for (const Elf64_Shdr &s : shdrs) {
			b.resize(b.size() + sizeof s);
			fuzz_put(b, b.size() - sizeof s, s);
		}
	}
	fuzz_put(b, 0, eh);
	return b;
}

} // namespace
