// ELF symbol tables (.symtab and .dynsym) into the symbol cache.
#include <string_view>

#include "vx/internal/elf.h"
#include "vx/internal/log.h"

using vxi::Cursor;

namespace {

struct symbol_entry {
	uint32_t st_name;
	uint8_t st_info;
	uint8_t st_other;
	uint16_t st_shndx;
	uint64_t st_value;
	uint64_t st_size;
};

bool symbol_decode(Cursor c, symbol_entry &e)
{
	return c.u32(e.st_name) && c.u8(e.st_info) && c.u8(e.st_other) && c.u16(e.st_shndx) &&
	    c.u64(e.st_value) && c.u64(e.st_size);
}

// An ARM mapping symbol: local, untyped, named $x, $d, $a or $t, alone or
// followed by "." and anything. They mark where code or data begins, not
// functions: kept, they would name the first instruction of a function.
bool mapping_symbol(uint16_t machine, const symbol_entry &e, std::string_view name)
{
	if (machine != EM_AARCH64 && machine != EM_ARM)
		return false;
	if (ELF64_ST_BIND(e.st_info) != STB_LOCAL || ELF64_ST_TYPE(e.st_info) != STT_NOTYPE)
		return false;
	if (name.size() < 2 || name[0] != '$' || std::string_view("xdat").find(name[1]) == std::string_view::npos)
		return false;
	return name.size() == 2 || name[2] == '.';
}

size_t walk_table(vx_bf *bf, vx_bf_section *section, uint64_t &walked, vx_bf_symtab_filter_fn_t *filter,
    void *closure)
{
	const Elf64_Shdr &shdr = elf_section_md(section)->shdr;
	// Records shorter than a symbol would overlap (and a zero stride would
	// never advance).
	if (shdr.sh_entsize < ELF_SYM_SIZE) {
		vx_log_debug_in("elf_symtab", "Symbol table %s has entries of %llu bytes",
		    section->name != nullptr ? section->name : "<none>",
		    static_cast<unsigned long long>(shdr.sh_entsize));
		return 0;
	}
	size_t size = 0;
	const void *data = elf_read_section_adapter(bf, section, &size, nullptr);
	if (data == nullptr)
		return 0;
	// Symbol tables of a sound file do not overlap, so together they hold
	// no more than the file. A crafted file naming one large table in many
	// section headers would have it walked once per header.
	if (!vxi::range_ok(walked, size, static_cast<uint64_t>(bf->st.st_size))) {
		vx_log_warning_in("elf_symtab", "Symbol table %s repeats symbol data; skipped",
		    section->name != nullptr ? section->name : "<none>");
		return 0;
	}
	walked += size;
	uint64_t n = size / shdr.sh_entsize;
	vx_bf_symbol_cache_hint(bf, n);
	Cursor table(data, size);
	elf_strtab strings = elf_string_table(bf, shdr.sh_link);
	size_t count = 0;
	for (uint64_t k = 0; k < n; k++) {
		Cursor raw;
		symbol_entry e;
		if (!table.slice(k * shdr.sh_entsize, ELF_SYM_SIZE, raw) || !symbol_decode(raw, e))
			break;
		if (e.st_shndx == SHN_UNDEF)
			continue;
		if (e.st_shndx == SHN_XINDEX)
			vx_log_debug_in("elf_symtab", "Encountered XINDEX.");
		const char *name = strings.at(e.st_name);
		if (name == nullptr || name[0] == '\0' || mapping_symbol(elf_md(bf)->ehdr.e_machine, e, name))
			continue;
		vx_bf_symbol symbol{};
		symbol.name = name;
		symbol.address = e.st_value;
		symbol.size = e.st_size;
		unsigned type = ELF64_ST_TYPE(e.st_info);
		symbol.flags = type == STT_TLS ? uint64_t{VX_BF_SYMBOL_F_TLS} : uint64_t{0};
		if (filter != nullptr && !filter(&symbol, closure, type))
			continue;
		count++;
		vx_bf_symbol_cache(bf, &symbol, section, raw.data(), ELF_SYM_SIZE);
	}
	return count;
}

} // namespace

size_t elf_symtab(vx_bf *bf, vx_bf_symtab_filter_fn_t *filter, void *closure)
{
	size_t count = 0;
	uint64_t walked = 0;
	for (uint32_t i = 0; i < elf_md(bf)->shnum; i++) {
		vx_bf_section *section = vx_bf_section_get(bf, i);
		if (section == nullptr) {
			vx_log_debug("[%u] No section found.", i);
			continue;
		}
		uint32_t type = elf_section_md(section)->shdr.sh_type;
		if (type == SHT_SYMTAB || type == SHT_DYNSYM)
			count += walk_table(bf, section, walked, filter, closure);
	}
	return count;
}
