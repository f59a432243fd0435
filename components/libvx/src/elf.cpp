// ELF files: recognising the header, sizing and reading the header tables.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "vx/internal/elf.h"
#include "vx/internal/log.h"

using vxi::Cursor;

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

// Section 0 holds the real counts when they do not fit the header's 16-bit
// fields. Only its own 64 bytes need to lie in the file.
bool read_section_zero(vx_bf *bf, const Elf64_Ehdr &h, Elf64_Shdr &s0)
{
	if (h.e_shoff == 0 || !vxi::range_ok(h.e_shoff, ELF_SHDR_SIZE, static_cast<uint64_t>(bf->st.st_size)))
		return false;
	uint8_t raw[ELF_SHDR_SIZE];
	if (!pread_full(bf, raw, sizeof(raw), h.e_shoff))
		return false;
	Cursor c(raw, sizeof(raw));
	return elf_shdr_decode(c, s0);
}

// The counts and the name-table index as the header gives them, extended
// numbering applied when section 0 can be read. Nothing here refuses the
// file: whether the tables can be read is for elf_read to find out, so that
// a damaged file recognised as ELF is never taken for a missing one.
void size_tables(vx_bf *bf, elf_object *o)
{
	const Elf64_Ehdr &h = o->ehdr;
	o->shnum = h.e_shoff != 0 ? h.e_shnum : 0;
	o->shstrndx = h.e_shstrndx;
	o->phnum = h.e_phnum;
	bool extended = (h.e_shnum == 0 && h.e_shoff != 0) || h.e_shstrndx == SHN_XINDEX ||
	    h.e_phnum == PN_XNUM;
	if (!extended)
		return;
	Elf64_Shdr s0;
	if (!read_section_zero(bf, h, s0)) {
		// No section 0: no sections to count or name; the segment count
		// stays as the header gives it.
		vx_log_debug_in("elf_open", "[%s] extended numbering without a readable section 0", bf->path);
		if (h.e_shstrndx == SHN_XINDEX)
			o->shstrndx = UINT32_MAX;
		return;
	}
	if (h.e_shnum == 0 && h.e_shoff != 0)
		o->shnum = s0.sh_size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s0.sh_size);
	if (h.e_shstrndx == SHN_XINDEX)
		o->shstrndx = s0.sh_link;
	if (h.e_phnum == PN_XNUM)
		o->phnum = s0.sh_info;
}

// How many records of a header table (record_size bytes read every entsize
// bytes from offset) lie whole inside the file. Records may overlap when
// entsize is below the record size; a table never counts more records than
// the file could hold side by side, which bounds what a crafted count costs.
uint32_t records_in_file(const vx_bf *bf, uint64_t offset, uint32_t count, uint64_t entsize, uint64_t record_size)
{
	uint64_t total = static_cast<uint64_t>(bf->st.st_size);
	if (count == 0 || !vxi::range_ok(offset, record_size, total))
		return 0;
	uint64_t fit = entsize == 0 ? count : (total - offset - record_size) / entsize + 1;
	return static_cast<uint32_t>(std::min<uint64_t>({fit, count, total / record_size}));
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

// Reads count records of a header table with one pread: the bytes from the
// first record to the end of the last.
bool read_table(vx_bf *bf, uint64_t offset, uint32_t count, uint64_t entsize, uint64_t record_size,
    std::vector<uint8_t> &out)
{
	out.resize(static_cast<size_t>((count - 1) * entsize + record_size));
	return pread_full(bf, out.data(), out.size(), offset);
}

// The section records that lie in the file. A section table cut short by
// the end of the file (the headers of a core sit at its end) leaves the file
// with the sections before the cut; its segments and notes stay readable.
bool read_sections(vx_bf *bf, elf_object *o)
{
	uint32_t count = records_in_file(bf, o->ehdr.e_shoff, o->shnum, o->ehdr.e_shentsize, ELF_SHDR_SIZE);
	if (count < o->shnum)
		vx_log_warning_in("elf_read", "Section table of %s is cut short: %u of %u sections read", bf->path,
		    count, o->shnum);
	o->shnum = count;
	if (count == 0)
		return true;
	std::vector<uint8_t> table;
	if (!read_table(bf, o->ehdr.e_shoff, count, o->ehdr.e_shentsize, ELF_SHDR_SIZE, table)) {
		vx_log_error_in("elf_read", "Short read.");
		return false;
	}
	Cursor all(table.data(), table.size());
	for (uint32_t i = 0; i < count; i++) {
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
	if (o->ehdr.e_shstrndx == SHN_XINDEX && o->shnum > 0)
		vx_log_debug_in("elf_read", "Redirected string index to %llu",
		    static_cast<unsigned long long>(o->shstrndx));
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

// Every program header must be read: a segment table that does not lie
// whole in the file fails the read.
bool read_segments(vx_bf *bf, elf_object *o)
{
	if (o->phnum == 0)
		return true;
	std::vector<uint8_t> table;
	if (records_in_file(bf, o->ehdr.e_phoff, o->phnum, o->ehdr.e_phentsize, ELF_PHDR_SIZE) < o->phnum ||
	    !read_table(bf, o->ehdr.e_phoff, o->phnum, o->ehdr.e_phentsize, ELF_PHDR_SIZE, table)) {
		vx_log_error_in("elf_read", "Short read.");
		return false;
	}
	o->phdr = static_cast<elf_phdr_data *>(calloc(o->phnum, sizeof(*o->phdr)));
	if (o->phdr == nullptr) {
		vx_log_error_in("elf_read", "Failed to allocate ELF program headers");
		return false;
	}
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
			vx_log_debug_in("elf_read", "File %s has TLS base %#llx", bf->path,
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
	Cursor c(raw, sizeof(raw), raw[EI_DATA] == ELFDATA2MSB ? vxi::Endian::big : vxi::Endian::little);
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
	if (!ehdr_decode(Cursor(raw, sizeof(raw)), o->ehdr)) {
		release(o);
		return false;
	}
	size_tables(bf, o);

	vx_bf_class_set(bf, VX_BF_CLASS_64);
	switch (o->ehdr.e_machine) {
	case EM_X86_64: bf->arch_type = VX_ARCH_T_X86_64; break;
	case EM_AARCH64: bf->arch_type = VX_ARCH_T_AARCH64; break;
	default: bf->arch_type = VX_ARCH_T_UNKNOWN; break;
	}
	vx_bf_type_set(bf, type_of(o->ehdr.e_type));
	if (bf->type == VX_BF_TYPE_EXEC || bf->type == VX_BF_TYPE_DYN)
		vx_bf_entry_set(bf, o->ehdr.e_entry);
	// The program-header records are made by elf_read, once the table is
	// known to lie in the file: a crafted count costs no memory here.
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
	for (uint32_t i = 0; o->phdr != nullptr && i < o->phnum; i++)
		unmap(o->phdr[i].data);
	release(o);
	bf->md = nullptr;
}
