// ELF files: recognising the header, sizing and reading the header tables.
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "vx/internal/elf.h"
#include "vx/internal/log.h"

using vx::Cursor;

namespace {

bool ehdr_decode(Cursor c, Elf64_Ehdr &h)
{
	return c.copy(h.e_ident, EI_NIDENT) && c.u16(h.e_type) && c.u16(h.e_machine) &&
	    c.u32(h.e_version) && c.u64(h.e_entry) && c.u64(h.e_phoff) && c.u64(h.e_shoff) &&
	    c.u32(h.e_flags) && c.u16(h.e_ehsize) && c.u16(h.e_phentsize) && c.u16(h.e_phnum) &&
	    c.u16(h.e_shentsize) && c.u16(h.e_shnum) && c.u16(h.e_shstrndx);
}

// Reads exactly length bytes at offset; false on a short read.
bool pread_full(vx_bf *bf, void *buffer, size_t length, uint64_t offset)
{
	return length == 0 || vx_bf_pread(bf, buffer, length, offset) == length;
}

// A table of count records of entsize bytes (at least min_entsize) at offset
// that lies inside the file.
bool table_fits(const vx_bf *bf, uint64_t offset, uint64_t count, uint64_t entsize, uint64_t min_entsize)
{
	if (count == 0)
		return true;
	if (entsize < min_entsize)
		return false;
	uint64_t total = static_cast<uint64_t>(bf->st.st_size);
	if (count > total / entsize)
		return false;
	return vx::range_ok(offset, count * entsize, total);
}

// Section 0 holds the real counts when they do not fit the header's 16-bit
// fields; it has to be read before the segment table can be sized.
bool read_section_zero(vx_bf *bf, const Elf64_Ehdr &h, Elf64_Shdr &s0)
{
	if (h.e_shoff == 0 || !table_fits(bf, h.e_shoff, 1, h.e_shentsize, ELF_SHDR_SIZE))
		return false;
	uint8_t raw[ELF_SHDR_SIZE];
	if (!pread_full(bf, raw, sizeof(raw), h.e_shoff))
		return false;
	Cursor c(raw, sizeof(raw));
	return elf_shdr_decode(c, s0);
}

bool size_tables(vx_bf *bf, elf_object *o)
{
	const Elf64_Ehdr &h = o->ehdr;
	o->shnum = h.e_shoff != 0 ? h.e_shnum : 0;
	o->shstrndx = h.e_shstrndx;
	o->phnum = h.e_phnum;
	bool extended = (h.e_shnum == 0 && h.e_shoff != 0) || h.e_shstrndx == SHN_XINDEX ||
	    h.e_phnum == PN_XNUM;
	if (extended) {
		Elf64_Shdr s0;
		if (!read_section_zero(bf, h, s0)) {
			vx_log_debug("[%s] extended numbering without a readable section 0", bf->path);
			return false;
		}
		if (h.e_shnum == 0 && h.e_shoff != 0)
			o->shnum = s0.sh_size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s0.sh_size);
		if (h.e_shstrndx == SHN_XINDEX)
			o->shstrndx = s0.sh_link;
		if (h.e_phnum == PN_XNUM)
			o->phnum = s0.sh_info;
	}
	if (!table_fits(bf, h.e_shoff, o->shnum, h.e_shentsize, ELF_SHDR_SIZE) ||
	    !table_fits(bf, h.e_phoff, o->phnum, h.e_phentsize, ELF_PHDR_SIZE)) {
		vx_log_debug("[%s] header table outside the file or with short records", bf->path);
		return false;
	}
	return true;
}

void unmap(struct vx_bf_mmap &m)
{
	if (m.mmap.region != nullptr)
		vx_bf_munmap(&m);
}

void release(elf_object *o)
{
	if (o != nullptr)
		free(o->phdr);
	delete o;
}

// Reads a whole header table with one pread.
bool read_table(vx_bf *bf, uint64_t offset, uint64_t count, uint64_t entsize, std::vector<uint8_t> &out)
{
	out.resize(static_cast<size_t>(count * entsize));
	if (!pread_full(bf, out.data(), out.size(), offset)) {
		vx_log_error("Short read.");
		return false;
	}
	return true;
}

bool read_sections(vx_bf *bf, elf_object *o)
{
	std::vector<uint8_t> table;
	if (!read_table(bf, o->ehdr.e_shoff, o->shnum, o->ehdr.e_shentsize, table))
		return false;
	Cursor all(table.data(), table.size());
	for (uint32_t i = 0; i < o->shnum; i++) {
		elf_section s{};
		Cursor c;
		if (!all.slice(static_cast<uint64_t>(i) * o->ehdr.e_shentsize, ELF_SHDR_SIZE, c) ||
		    !elf_shdr_decode(c, s.shdr) || !vx_bf_section_set(bf, nullptr, i, &s, sizeof(s)))
			return false;
	}
	return true;
}

void name_sections(vx_bf *bf, elf_object *o)
{
	if (o->ehdr.e_shstrndx == SHN_XINDEX)
		vx_log_debug("Redirected string index to %llu", static_cast<unsigned long long>(o->shstrndx));
	elf_strtab names = elf_string_table(bf, o->shstrndx);
	for (uint32_t i = 0; i < o->shnum; i++) {
		vx_bf_section *section = vx_bf_section_get(bf, i);
		if (section != nullptr)
			vx_bf_section_assoc_name(bf, section, names.at(elf_section_md(section)->shdr.sh_name));
	}
	// The build id comes from the first section of the name: a crafted
	// file repeating the name over one large note area would otherwise
	// have that area walked once per repeat.
	if (vx_bf_section *build_id = vx_bf_section_find(bf, ".note.gnu.build-id", 0))
		elf_build_id_read(bf, build_id);
}

bool read_segments(vx_bf *bf, elf_object *o)
{
	std::vector<uint8_t> table;
	if (!read_table(bf, o->ehdr.e_phoff, o->phnum, o->ehdr.e_phentsize, table))
		return false;
	Cursor all(table.data(), table.size());
	bool have_load = false;
	for (uint32_t i = 0; i < o->phnum; i++) {
		elf_phdr_data &d = o->phdr[i];
		Cursor c;
		if (!all.slice(static_cast<uint64_t>(i) * o->ehdr.e_phentsize, ELF_PHDR_SIZE, c) ||
		    !elf_phdr_decode(c, d.phdr))
			return false;
		d.data = {};
		switch (d.phdr.p_type) {
		case PT_LOAD:
			if (!have_load)
				bf->base.vaddr_64 = d.phdr.p_vaddr;
			have_load = true;
			break;
		case PT_PHDR:
			bf->phdr_base = d.phdr.p_vaddr;
			break;
		case PT_TLS:
			bf->tls_base = d.phdr.p_paddr;
			vx_log_debug("File %s has TLS base %#llx", bf->path,
			    static_cast<unsigned long long>(bf->tls_base));
			break;
		}
	}
	return true;
}

enum vx_bf_type type_of(uint16_t e_type)
{
	switch (e_type) {
	case ET_REL: return VX_BF_TYPE_REL;
	case ET_EXEC: return VX_BF_TYPE_EXEC;
	case ET_DYN: return VX_BF_TYPE_DYN;
	case ET_CORE: return VX_BF_TYPE_CORE;
	default: return VX_BF_TYPE_OTHER;
	}
}

// What a header request learns from the 64 header bytes, for any class and
// byte order.
void fill_header_request(const uint8_t (&raw)[ELF_EHDR_SIZE], vx_bf_header_md *header, bool *recognised)
{
	bool is64 = raw[EI_CLASS] == ELFCLASS64;
	Cursor c(raw, sizeof(raw), raw[EI_DATA] == ELFDATA2MSB ? vx::Endian::big : vx::Endian::little);
	// e_entry lies inside the 64 bytes for either class.
	uint64_t entry = 0;
	(void)(c.seek(24) && c.uint_n(is64 ? 8 : 4, entry));
	header->class_ = is64 ? VX_BF_CLASS_64 : VX_BF_CLASS_32;
	header->entry = entry;
	header->flag = 0;
	*recognised = true;
}

} // namespace

elf_strtab::elf_strtab(const Cursor &bytes)
{
	const void *nul = bytes.size() != 0 ? memrchr(bytes.data(), 0, bytes.size()) : nullptr;
	if (nul != nullptr) {
		data_ = reinterpret_cast<const char *>(bytes.data());
		end_ = static_cast<size_t>(static_cast<const uint8_t *>(nul) - bytes.data()) + 1;
	}
}

elf_strtab elf_string_table(vx_bf *bf, uint64_t index)
{
	vx_bf_section *table = index < elf_md(bf)->shnum ? vx_bf_section_get(bf, static_cast<uint32_t>(index)) : nullptr;
	if (table == nullptr)
		return elf_strtab();
	size_t size = 0;
	const void *data = elf_read_section_adapter(bf, table, &size, nullptr);
	return elf_strtab(Cursor(data, size));
}

bool elf_shdr_decode(Cursor &c, Elf64_Shdr &s)
{
	return c.u32(s.sh_name) && c.u32(s.sh_type) && c.u64(s.sh_flags) && c.u64(s.sh_addr) &&
	    c.u64(s.sh_offset) && c.u64(s.sh_size) && c.u32(s.sh_link) && c.u32(s.sh_info) &&
	    c.u64(s.sh_addralign) && c.u64(s.sh_entsize);
}

bool elf_phdr_decode(Cursor &c, Elf64_Phdr &p)
{
	return c.u32(p.p_type) && c.u32(p.p_flags) && c.u64(p.p_offset) && c.u64(p.p_vaddr) &&
	    c.u64(p.p_paddr) && c.u64(p.p_filesz) && c.u64(p.p_memsz) && c.u64(p.p_align);
}

bool elf_open(vx_bf *bf, void **md, vx_bf_header_md *header, bool *recognised)
{
	*recognised = false;
	// A file shorter than the 64-byte header is neither recognised nor
	// read, whatever its class.
	uint8_t raw[ELF_EHDR_SIZE];
	if (!pread_full(bf, raw, sizeof(raw), 0) || memcmp(raw, ELFMAG, SELFMAG) != 0)
		return false;
	if (header != nullptr)
		fill_header_request(raw, header, recognised);

	// Only little-endian ELF64 is read; other classes and byte orders are
	// recognised above but never parsed.
	if (raw[EI_CLASS] != ELFCLASS64 || raw[EI_DATA] != ELFDATA2LSB)
		return false;
	auto *o = new (std::nothrow) elf_object{};
	if (o == nullptr)
		return false;
	memcpy(o->e_ident, raw, sizeof(o->e_ident));
	if (!ehdr_decode(Cursor(raw, sizeof(raw)), o->ehdr) || !size_tables(bf, o)) {
		release(o);
		return false;
	}

	vx_bf_class_set(bf, VX_BF_CLASS_64);
	switch (o->ehdr.e_machine) {
	case EM_X86_64: bf->arch_type = VX_ARCH_T_X86_64; break;
	case EM_AARCH64: bf->arch_type = VX_ARCH_T_AARCH64; break;
	default: bf->arch_type = VX_ARCH_T_UNKNOWN; break;
	}
	vx_bf_type_set(bf, type_of(o->ehdr.e_type));
	if (bf->type == VX_BF_TYPE_EXEC || bf->type == VX_BF_TYPE_DYN)
		vx_bf_entry_set(bf, o->ehdr.e_entry);

	if (o->phnum > 0) {
		o->phdr = static_cast<elf_phdr_data *>(calloc(o->phnum, sizeof(*o->phdr)));
		if (o->phdr == nullptr) {
			vx_log_error("Failed to allocate ELF program headers");
			release(o);
			return false;
		}
	}
	*md = o;
	return true;
}

bool elf_read(vx_bf *bf)
{
	elf_object *o = elf_md(bf);
	if (!read_sections(bf, o))
		return false;
	name_sections(bf, o);
	return read_segments(bf, o);
}

struct vx_bf *elf_pair(vx_bf *)
{
	return nullptr;
}

bool elf_header_stat(vx_bf *bf, vx_bf_header_md *header)
{
	const elf_object *o = elf_md(bf);
	header->class_ = o->e_ident[EI_CLASS] == ELFCLASS64 ? VX_BF_CLASS_64 : VX_BF_CLASS_32;
	header->entry = o->ehdr.e_entry;
	header->flag = 0;
	return true;
}

void elf_destroy(vx_bf *bf)
{
	elf_object *o = elf_md(bf);
	if (o == nullptr)
		return;
	for (uint32_t i = 0; i < bf->sections.capacity; i++) {
		auto *section = static_cast<vx_bf_section *>(bf->sections.value[i]);
		if (section != nullptr)
			unmap(elf_section_md(section)->data);
	}
	for (uint32_t i = 0; i < o->phnum; i++)
		unmap(o->phdr[i].data);
	release(o);
	bf->md = nullptr;
}
