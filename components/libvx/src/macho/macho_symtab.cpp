// The Mach-O symbol table: defined section symbols into the symbol cache,
// each sized up to the next one.
#include <algorithm>

#include "vx/internal/log.h"
#include "vx/internal/macho.h"

using vxi::Cursor;

namespace {

// The last symbol has no neighbour to measure against.
constexpr uint64_t kLastSymbolSize = 32768;

// Defined in a section, without debugging bits; the external and
// private-external bits do not matter.
constexpr uint8_t kTypeMask = 0xEE;
constexpr uint8_t kSectionDefined = 0x0E;

struct kept {
	const char *name;
	uint64_t value;
};

bool read_command(vx_bf *bf, const macho_object *o, macho_symtab_command &cmd)
{
	uint8_t raw[MACHO_SYMTAB_SIZE];
	if (!macho_pread(bf, raw, sizeof(raw), o->symtab_offset) ||
	    !macho_symtab_decode(Cursor(raw, sizeof(raw)), cmd) || cmd.cmd != LC_SYMTAB) {
		vx_log_warning_in("macho_symtab", "unable to read symtab command at offset %#lx",
		    static_cast<unsigned long>(o->symtab_offset));
		return false;
	}
	return true;
}

// The string table, with a NUL after its last byte so that every name
// read from it ends inside it. Read once: cached symbols point into it.
bool read_strings(vx_bf *bf, macho_object *o, const macho_symtab_command &cmd)
{
	if (!o->strtbl.empty())
		return true;
	if (!vxi::range_ok(cmd.stroff, cmd.strsize, o->size)) {
		vx_log_warning_in("macho_symtab", "unable to read string table from symtab at offset %#lx",
		    static_cast<unsigned long>(o->offset + cmd.stroff));
		return false;
	}
	o->strtbl.assign(size_t{cmd.strsize} + 1, '\0');
	if (!macho_pread(bf, o->strtbl.data(), cmd.strsize, o->offset + cmd.stroff)) {
		vx_log_warning_in("macho_symtab", "unable to read string table from symtab at offset %#lx",
		    static_cast<unsigned long>(o->offset + cmd.stroff));
		o->strtbl.clear();
		return false;
	}
	return true;
}

// The records that lie inside the image; a cut table ends the reading.
std::vector<kept> read_symbols(vx_bf *bf, const macho_object *o, const macho_symtab_command &cmd)
{
	std::vector<kept> out;
	uint64_t strsize = cmd.strsize;
	uint64_t fit = cmd.symoff < o->size ? (o->size - cmd.symoff) / MACHO_NLIST_SIZE : 0;
	uint64_t n = std::min<uint64_t>(cmd.nsyms, fit);
	std::vector<uint8_t> raw(static_cast<size_t>(n * MACHO_NLIST_SIZE));
	if (n != 0 && !macho_pread(bf, raw.data(), raw.size(), o->offset + cmd.symoff))
		n = 0;
	if (n < cmd.nsyms)
		vx_log_warning_in("macho_symtab", "unable to read nlist_64 symbol at offset %#lx",
		    static_cast<unsigned long>(o->offset + cmd.symoff + n * MACHO_NLIST_SIZE));
	Cursor all(raw.data(), raw.size());
	for (uint64_t k = 0; k < n; k++) {
		Cursor c;
		macho_nlist_64 e{};
		if (!all.slice(k * MACHO_NLIST_SIZE, MACHO_NLIST_SIZE, c) || !macho_nlist_decode(c, e))
			break;
		if ((e.n_type & kTypeMask) != kSectionDefined)
			continue;
		uint64_t strx = e.n_strx < strsize ? e.n_strx : 0;
		out.push_back({o->strtbl.data() + strx, e.n_value});
	}
	return out;
}

} // namespace

size_t macho_symtab(vx_bf *bf, vx_bf_symtab_filter_fn_t *filter, void *closure)
{
	macho_object *o = macho_md(bf);
	macho_symtab_command cmd{};
	if (!read_command(bf, o, cmd) || !read_strings(bf, o, cmd) || cmd.nsyms == 0)
		return 0;
	std::vector<kept> symbols = read_symbols(bf, o, cmd);
	auto by_value = [](const kept &a, const kept &b) { return a.value < b.value; };
	if (!std::is_sorted(symbols.begin(), symbols.end(), by_value))
		std::stable_sort(symbols.begin(), symbols.end(), by_value);
	vx_bf_symbol_cache_hint(bf, symbols.size());
	size_t count = 0;
	for (size_t i = 0; i < symbols.size(); i++) {
		vx_bf_symbol symbol{};
		symbol.name = symbols[i].name;
		symbol.address = symbols[i].value;
		symbol.size = i + 1 < symbols.size() ? symbols[i + 1].value - symbols[i].value : kLastSymbolSize;
		if (filter != nullptr && !filter(&symbol, closure, 0))
			continue;
		count++;
		vx_bf_symbol_cache(bf, &symbol, nullptr, nullptr, 0);
	}
	return count;
}
