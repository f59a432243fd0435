// Diagnostic printers of ELF headers, section headers and symbols.
#include <cinttypes>

#include "vx/internal/bf.h"
#include "vx/internal/elf.h"

namespace {

// Writes one quoted key/value line at the given indent depth, always followed by a comma, so every
// printer in this file leaves a comma after its last member; the value is printed as given,
// between quotes.
void text(FILE *out, unsigned depth, const char *key, const char *value)
{
	vx_bf_print_indent(out, depth);
	fprintf(out, "\"%s\": \"%s\",\n", key, value);
}

// Like text, but the value is printed in quoted hex with a 0x prefix from the # flag; zero prints
// as "0", because that flag adds no prefix to zero.
void hex(FILE *out, unsigned depth, const char *key, uint64_t value)
{
	vx_bf_print_indent(out, depth);
	fprintf(out, "\"%s\": \"%#" PRIx64 "\",\n", key, value);
}

const char *type_name(uint16_t type)
{
	switch (type) {
	case ET_NONE: return "none";
	case ET_REL: return "relocatable object file";
	case ET_EXEC: return "executable file";
	case ET_DYN: return "shared object file";
	case ET_CORE: return "core file";
	}
	// Types outside the five named ones fall into two reserved ranges: 0xFE00 through 0xFEFF are
	// environment-specific, 0xFF00 through 0xFFFF processor-specific; any other value, such as 5,
	// prints as "unknown".
	if (type >= 0xFE00 && type <= 0xFEFF)
		return "environment-specific";
	if (type >= 0xFF00)
		return "processor-specific";
	return "unknown";
}

const char *machine_name(uint16_t machine)
{
	// Only the listed e_machine numbers have a name; every other value, such as 11, prints as
	// "unknown".
	switch (machine) {
	case 0: return "no machine";
	case 1: return "AT&T WE 32100";
	case 2: return "SPARC";
	case 3: return "Intel 386";
	case 4: return "Motorola 68000";
	case 5: return "Motorola 88000";
	case 6: return "Intel 486";
	case 7: return "Intel 80860";
	case 8: return "MIPS R3000";
	case 9: return "IBM System/370";
	case 10: return "MIPS R3000 Le";
	case 15: return "HP PA-RISC";
	case 17: return "Fujitsu VPP500";
	case 18: return "SPARC32+";
	case 19: return "Intel 80960";
	case 20: return "PowerPC";
	case 21: return "PowerPC64";
	case 22: return "IBM System/390";
	case 40: return "ARM";
	case 43: return "SPARCv9";
	case 50: return "Intel IA-64";
	case 62: return "AMD64";
	case 183: return "ARM AArch64";
	case 190: return "nVidia CUDA";
	default: return "unknown";
	}
}

const char *data_name(uint8_t data)
{
	switch (data) {
	case ELFDATANONE: return "none";
	case ELFDATA2LSB: return "little-endian";
	case ELFDATA2MSB: return "big-endian";
	default: return "unknown";
	}
}

const char *section_type_name(uint32_t type)
{
	// Only these five section types are named; all others, SHT_NOBITS among them, print as
	// "<ignored>".
	switch (type) {
	case SHT_PROGBITS: return "program defined bits";
	case SHT_SYMTAB: return "linker symbol table";
	case SHT_STRTAB: return "string table";
	case SHT_NOTE: return "note section";
	case SHT_DYNSYM: return "dynamic loader symbol table";
	default: return "<ignored>";
	}
}

const char *symbol_type_name(unsigned type)
{
	// ELF64_ST_TYPE yields the low four bits, so type is 0 to 15: 0 to 4 index this table, 5 to 9
	// are "<unknown>", 10 to 12 environment-specific, and 13 to 15 processor-specific.
	static const char *const names[] = {"no type", "data object", "function entry point", "section", "file"};
	if (type < 5)
		return names[type];
	if (type <= 9)
		return "<unknown>";
	if (type <= 12)
		return "environment-specific";
	return "processor-specific";
}

} // namespace

void elf_ehdr_print(FILE *out, vx_bf *bf, unsigned depth)
{
	const elf_object *o = elf_md(bf);
	text(out, depth, "type", type_name(o->ehdr.e_type));
	vx_bf_print_indent(out, depth);
	// The version is printed as a bare number, so unlike the other members it is not quoted.
	fprintf(out, "\"version\": %" PRIu32 ",\n", o->ehdr.e_version);
	text(out, depth, "machine", machine_name(o->ehdr.e_machine));
	text(out, depth, "class", vx_bf_class_str(vx_bf_class_get(bf)));
	text(out, depth, "data", data_name(o->e_ident[EI_DATA]));
}

void elf_shdr_print(FILE *out, const vx_bf_section *section, unsigned depth)
{
	const Elf64_Shdr &s = elf_section_md(section)->shdr;
	vx_bf_print_indent(out, depth);
	// sh_name is an offset into the section name table, printed with at least four hex digits; the
	// name itself is not looked up.
	fprintf(out, "\"name\": \"0x%.4" PRIx32 "\",\n", s.sh_name);
	text(out, depth, "type", section_type_name(s.sh_type));
	hex(out, depth, "flags", s.sh_flags);
	hex(out, depth, "address", s.sh_addr);
	hex(out, depth, "offset", s.sh_offset);
	hex(out, depth, "size", s.sh_size);
	hex(out, depth, "link", s.sh_link);
	hex(out, depth, "info", s.sh_info);
	hex(out, depth, "alignment", s.sh_addralign);
	hex(out, depth, "entry_size", s.sh_entsize);
}

void elf_symbol_print(FILE *out, const vx_bf_symbol *symbol, unsigned depth)
{
	// The cached raw entry: st_name, st_info, st_other, st_shndx, st_value, st_size.
	vxi::Cursor c(symbol->md, symbol->md != nullptr ? size_t{ELF_SYM_SIZE} : size_t{0});
	uint32_t st_name = 0;
	uint8_t st_info = 0, st_other = 0;
	uint64_t value = symbol->address, size = symbol->size;
	// With no cached raw entry the cursor is empty, the first read fails, and nothing at all is
	// printed for the symbol.
	if (!c.u32(st_name) || !c.u8(st_info) || !c.u8(st_other))
		return;
	vx_bf_print_indent(out, depth);
	fprintf(out, "\"name\": \"0x%.8" PRIx32 "\",\n", st_name);
	hex(out, depth, "value", value);
	hex(out, depth, "size", size);
	// value and size come from the generic symbol rather than the raw entry, and their sum wraps
	// modulo 2^64 if it overflows.
	hex(out, depth, "end", value + size);
	hex(out, depth, "other", st_other);
	text(out, depth, "type", symbol_type_name(ELF64_ST_TYPE(st_info)));
}
