/*
 * Turns DWARF debug info into one comparable shape, DumpUnit and DumpDie, from two sides: the
 * library's own parse and the text output of llvm-dwarfdump-14, readelf and eu-readelf. Attribute
 * values are normalised to text, with "?" standing for a value that is not compared. dwarf_dump
 * walks compilation units with the unit iterator and then the type units found through the sig8
 * records. The oracle parsers read the tools' lines with regexes. dwarf_dump_text and
 * dwarf_die_diff render the results for test messages.
 */
#include "dwarf_dump.h"

#include <algorithm>
#include <cinttypes>
#include <regex>
#include <sstream>

#include "fixture.h"
#include "vx/internal/dwarf.h"

namespace vxi::test {

namespace {

using namespace vxi::dwarf;

// Lowercase hex with a 0x prefix, the single number format that both sides are reduced to.
std::string hex(uint64_t v)
{
	char buffer[32];
	snprintf(buffer, sizeof(buffer), "0x%" PRIx64, v);
	return buffer;
}

bool string_form(uint64_t form)
{
	return form == FORM_string || form == FORM_strp || form == FORM_line_strp || form == FORM_GNU_strp_alt;
}

bool unit_ref_form(uint64_t form)
{
	return (form >= FORM_ref1 && form <= FORM_ref8) || form == FORM_ref_udata;
}

// The library's value of one attribute, normalised for comparison.
std::string value_text(const vx_dwarf_attribute &spec, const vx_dwarf_die_attr &v, uint64_t ref_base)
{
	uint64_t form = spec.form;
	if (string_form(form)) {
		// Unresolved alternate strings keep an offset, never a pointer.
		if (v.value == 0 || (form == FORM_GNU_strp_alt && v.value < 0x10000))
			return "?";
		return "\"" + std::string(reinterpret_cast<const char *>(v.value)) + "\"";
	}
	// A unit reference minus ref_base. Compilation units pass 0, while type units pass the unit's
	// start address less its section offset, which turns an address into a section offset.
	if (unit_ref_form(form))
		return "ref " + hex(v.value - ref_base);
	switch (form) {
	case FORM_addr: case FORM_data1: case FORM_data2: case FORM_data4: case FORM_data8:
	case FORM_udata: case FORM_sdata: case FORM_implicit_const: case FORM_sec_offset:
	case FORM_flag: case FORM_flag_present: case FORM_ref_addr: case FORM_ref_sig8:
		return hex(v.value);
	// Forms with no normalisation give "?", which dwarf_die_diff accepts against any value.
	default:
		return "?";
	}
}

// Pre-order walk: the DIE itself, then each child through its sibling chain one level deeper.
// Value i pairs with the abbreviation's attribute spec i.
void die_walk(const vx_dwarf_die *die, unsigned depth, uint64_t ref_base, std::vector<DumpDie> &out)
{
	DumpDie d;
	d.offset = die->offset;
	d.tag = die->tag;
	d.depth = depth;
	const vx_dwarf_attributes &specs = die->abbrev->attributes;
	for (uint32_t i = 0; i < specs.length; i++)
		d.attrs.push_back({specs.entry[i].name, specs.entry[i].form, value_text(specs.entry[i], die->attr[i], ref_base)});
	out.push_back(std::move(d));
	for (const vx_dwarf_die *c = die->children.first; c != nullptr; c = c->linkage)
		die_walk(c, depth + 1, ref_base, out);
}

// The value text of one oracle attribute line, normalised like ours.
std::string oracle_value(uint64_t form, const std::string &text)
{
	if (string_form(form)) {
		// Keeps everything from the first quote to the last, quotes included, to match value_text.
		// A single quote or none gives "?".
		size_t a = text.find('"'), b = text.rfind('"');
		return a == std::string::npos || b == a ? "?" : text.substr(a, b - a + 1);
	}
	if (unit_ref_form(form)) {
		// The tool shows the target as {0x...}; parsing starts after the brace.
		size_t a = text.find("{0x");
		return a == std::string::npos ? "?" : "ref " + hex(std::stoull(text.substr(a + 1), nullptr, 16));
	}
	switch (form) {
	case FORM_addr: case FORM_data1: case FORM_data2: case FORM_data4: case FORM_data8:
	case FORM_udata: case FORM_sdata: case FORM_implicit_const: case FORM_sec_offset:
	case FORM_flag: case FORM_flag_present: case FORM_ref_addr: case FORM_ref_sig8:
		break;
	default:
		return "?";
	}
	// The first parenthesised number. "true" becomes 0x1, and a negative decimal wraps, so -1
	// gives 0xffffffffffffffff.
	static const std::regex number(R"(^\((0x[0-9a-fA-F]+|-?[0-9]+|true)[)\s]?)");
	std::smatch m;
	if (!std::regex_search(text, m, number))
		return "?";
	std::string n = m[1];
	if (n == "true")
		return "0x1";
	if (n.rfind("0x", 0) == 0)
		return hex(std::stoull(n, nullptr, 16));
	return hex(static_cast<uint64_t>(std::stoll(n)));
}

} // namespace

std::vector<DumpUnit> dwarf_dump(vx_dwarf *dwarf)
{
	std::vector<DumpUnit> units;
	vx_dwarf_cu_iterator_t it;
	vx_dwarf_cu_iterator_init(&it, dwarf, nullptr, nullptr, 0);
	while (vx_dwarf_cu *cu = vx_dwarf_cu_iterator_next(&it)) {
		DumpUnit u;
		u.offset = cu->start;
		u.end = cu->end;
		u.version = cu->version;
		u.addr_size = cu->addr_size;
		u.abbrev_offset = cu->abbrev_offset;
		u.dwarf64 = cu->class_ == VX_DWARF_DEBUG_CLASS_64;
		for (const vx_dwarf_die *d = cu->die.first; d != nullptr; d = d->linkage)
			die_walk(d, 0, 0, u.dies);
		units.push_back(std::move(u));
	}
	vx_dwarf_cu_iterator_close(&it);
	// With no .debug_types, only the compilation units are returned.
	if (dwarf->debug_types.start == nullptr)
		return units;
	// Looking up a signature no unit has indexes them all.
	vx_dwarf_sig8_get(dwarf, 0x5eed5eed5eed5eedULL);
	std::vector<vx_dwarf_sig8 *> records;
	sig8_each(dwarf, [&](vx_dwarf_sig8 *r) { records.push_back(r); });
	// Sorting by start pointer puts the type units in section order.
	std::sort(records.begin(), records.end(), [](auto *a, auto *b) { return a->start < b->start; });
	for (vx_dwarf_sig8 *r : records) {
		DumpUnit u;
		u.offset = static_cast<uint64_t>(r->start - dwarf->debug_types.start);
		u.addr_size = r->address_size;
		u.abbrev_offset = r->debug_abbrev_offset;
		u.type_unit = true;
		vxi::Cursor c(r->start, 14);
		uint32_t length32 = 0;
		uint16_t version = 0;
		c.u32(length32);
		// A 32-bit length of 0xffffffff marks the 64-bit format, whose 8-byte length has to be
		// skipped before the version can be read.
		c.skip(length32 == 0xffffffff ? 8 : 0);
		c.u16(version);
		u.version = version;
		// The base makes value_text's reference arithmetic yield offsets within .debug_types.
		die_walk(r->die, 0, reinterpret_cast<uintptr_t>(r->start) - u.offset, u.dies);
		units.push_back(std::move(u));
	}
	return units;
}

std::vector<DumpUnit> dwarf_dump_oracle(const std::filesystem::path &file)
{
	RunResult r = run("llvm-dwarfdump-14 --show-form -v --debug-info --debug-types " + quote(file.string()));
	std::vector<DumpUnit> units;
	std::istringstream in(r.out);
	std::string line;
	bool types_section = false;
	static const std::regex unit_re(R"(^0x([0-9a-f]+): (\w+) Unit: length = 0x[0-9a-f]+, format = DWARF(32|64), version = 0x([0-9a-f]+)(, unit_type = (\w+))?, abbr_offset = 0x([0-9a-f]+), addr_size = 0x([0-9a-f]+))");
	static const std::regex die_re(R"(^0x([0-9a-f]+):(\s+)(\w+))");
	static const std::regex attr_re(R"(^\s+(DW_AT_\w+) \[(DW_FORM_\w+)\]\s+(.*)$)");
	std::smatch m;
	while (std::getline(in, line)) {
		// Once the .debug_types header appears, every later unit counts as a type unit whatever
		// its unit_type.
		if (line.rfind(".debug_types contents", 0) == 0)
			types_section = true;
		if (std::regex_search(line, m, unit_re)) {
			DumpUnit u;
			u.offset = std::stoull(m[1], nullptr, 16);
			u.dwarf64 = m[3] == "64";
			u.version = static_cast<unsigned>(std::stoul(m[4], nullptr, 16));
			std::string kind = m[6];
			u.type_unit = types_section || kind == "DW_UT_type" || kind == "DW_UT_skeleton" ||
			    kind == "DW_UT_split_type";
			u.abbrev_offset = std::stoull(m[7], nullptr, 16);
			u.addr_size = static_cast<unsigned>(std::stoul(m[8], nullptr, 16));
			units.push_back(u);
			continue;
		}
		// Lines before the first unit header belong to no unit and are skipped.
		if (units.empty())
			continue;
		if (std::regex_search(line, m, die_re)) {
			// NULL entries end a sibling list and have no counterpart in the library's DIE list.
			if (m[3] == "NULL")
				continue;
			DumpDie d;
			d.offset = std::stoull(m[1], nullptr, 16);
			d.tag = static_cast<uint64_t>(dwarf_code(m[3]));
			// Depth comes from the indent after the colon, (spaces - 1) / 2; five spaces give
			// depth 2.
			d.depth = static_cast<unsigned>((m[2].length() - 1) / 2);
			units.back().dies.push_back(d);
			continue;
		}
		// An attribute line belongs to the most recent DIE.
		if (std::regex_search(line, m, attr_re) && !units.back().dies.empty()) {
			DumpAttr a;
			a.name = static_cast<uint64_t>(dwarf_code(m[1]));
			a.form = static_cast<uint64_t>(dwarf_code(m[2]));
			a.value = oracle_value(a.form, m[3]);
			units.back().dies.back().attrs.push_back(a);
		}
	}
	return units;
}

namespace {

// Splits tool output into lines and hands the .debug_info part to fn.
template <typename Fn>
void info_lines(const std::string &command, bool (*section_start)(const std::string &, bool &), Fn fn)
{
	std::istringstream in(run(command).out);
	std::string line;
	bool info = false;
	while (std::getline(in, line)) {
		// section_start consumes header lines and sets `info` for the section that follows, so
		// only .debug_info lines reach fn.
		if (section_start(line, info))
			continue;
		if (info)
			fn(line);
	}
}

} // namespace

std::vector<DumpDie> dwarf_dies_readelf(const std::filesystem::path &file)
{
	static const std::regex die_re(R"(^\s*<(\d+)><([0-9a-f]+)>: Abbrev Number: (\d+)(?: \((\w+)\))?)");
	static const std::regex attr_re(R"(^\s+<[0-9a-f]+>\s+(DW_AT_\w+)\s*:)");
	std::vector<DumpDie> dies;
	info_lines("readelf -wi " + quote(file.string()),
	    [](const std::string &l, bool &info) {
		    if (l.rfind("Contents of the ", 0) != 0)
			    return false;
		    info = l.find("debug_info") != std::string::npos;
		    return true;
	    },
	    [&](const std::string &l) {
		    std::smatch m;
		    if (std::regex_search(l, m, die_re)) {
			    // Abbrev number 0 marks a null entry and is skipped. The depth is readelf's own
			    // <n> level.
			    if (m[3] != "0")
				    dies.push_back({std::stoull(m[2], nullptr, 16), static_cast<uint64_t>(dwarf_code(m[4])),
				        static_cast<unsigned>(std::stoul(m[1])), {}});
		    } else if (std::regex_search(l, m, attr_re) && !dies.empty()) {
			    // readelf -wi gives no form here, so form is 0 and the value is "?".
			    dies.back().attrs.push_back({static_cast<uint64_t>(dwarf_code(m[1])), 0, "?"});
		    }
	    });
	return dies;
}

std::vector<DumpDie> dwarf_dies_eu_readelf(const std::filesystem::path &file)
{
	static const std::regex die_re(R"(^ \[\s*([0-9a-f]+)\](\s+)(\w+)\s+abbrev:)");
	static const std::regex attr_re(R"(^\s+(\w+)\s+\((\w+)\))");
	std::vector<DumpDie> dies;
	info_lines("eu-readelf --debug-dump=info " + quote(file.string()),
	    [](const std::string &l, bool &info) {
		    if (l.rfind("DWARF section", 0) != 0)
			    return false;
		    info = l.find("debug_info'") != std::string::npos;
		    return true;
	    },
	    [&](const std::string &l) {
		    std::smatch m;
		    if (std::regex_search(l, m, die_re)) {
			    // eu-readelf prints names without their DW_ prefixes, so the prefixes are added
			    // back before lookup. Depth is (spaces - 2) / 2.
			    dies.push_back({std::stoull(m[1], nullptr, 16), static_cast<uint64_t>(dwarf_code("DW_TAG_" + m[3].str())),
			        static_cast<unsigned>((m[2].length() - 2) / 2), {}});
		    } else if (std::regex_search(l, m, attr_re) && !dies.empty()) {
			    dies.back().attrs.push_back({static_cast<uint64_t>(dwarf_code("DW_AT_" + m[1].str())),
			        static_cast<uint64_t>(dwarf_code("DW_FORM_" + m[2].str())), "?"});
		    }
	    });
	return dies;
}

std::string dwarf_sections_text(const vx_dwarf *dwarf)
{
	// Member pointers let one loop print every section under its name.
	const std::pair<const char *, const vx_dwarf_section vx_dwarf::*> sections[] = {
		{"debug_aranges", &vx_dwarf::debug_aranges}, {"debug_info", &vx_dwarf::debug_info},
		{"debug_loc", &vx_dwarf::debug_loc}, {"debug_abbrev", &vx_dwarf::debug_abbrev},
		{"debug_str", &vx_dwarf::debug_str}, {"debug_types", &vx_dwarf::debug_types},
		{"debug_ranges", &vx_dwarf::debug_ranges}, {"debug_frame", &vx_dwarf::debug_frame},
		{"debug_line_str", &vx_dwarf::debug_line_str}, {"debug_rnglists", &vx_dwarf::debug_rnglists},
		{"debug_addr", &vx_dwarf::debug_addr}, {"debug_loclists", &vx_dwarf::debug_loclists}};
	std::ostringstream out;
	for (const auto &[name, field] : sections) {
		const vx_dwarf_section &s = dwarf->*field;
		out << "section " << name;
		if (s.start == nullptr)
			out << " absent\n";
		else
			out << " size " << (s.end - s.start) << " offset " << hex(s.offset)
			    << ((s.flags & VX_DWARF_SECTION_F_OWNED) ? " inflated" : "") << "\n";
	}
	return out.str();
}

std::string dwarf_dump_text(const std::vector<DumpUnit> &units)
{
	std::ostringstream out;
	for (const DumpUnit &u : units) {
		out << (u.type_unit ? "type unit " : "unit ") << hex(u.offset) << " version " << u.version
		    << " addr_size " << u.addr_size << " abbrev " << hex(u.abbrev_offset) << (u.dwarf64 ? " dwarf64" : "")
		    << "\n";
		for (const DumpDie &d : u.dies) {
			// DIEs are indented 2 * depth + 2 spaces and their attributes two more, so nesting
			// shows in the text.
			out << std::string(2 * d.depth + 2, ' ') << "die " << hex(d.offset) << " tag " << hex(d.tag) << "\n";
			for (const DumpAttr &a : d.attrs)
				out << std::string(2 * d.depth + 4, ' ') << "attr " << hex(a.name) << " form " << hex(a.form)
				    << " " << a.value << "\n";
		}
	}
	return out.str();
}

std::string dwarf_die_diff(const DumpDie &mine, const DumpDie &oracle)
{
	std::ostringstream out;
	// A mismatch in offset, tag or attribute count is reported before any attribute, since the
	// lists cannot be paired.
	if (mine.offset != oracle.offset || mine.tag != oracle.tag || mine.attrs.size() != oracle.attrs.size()) {
		out << "die " << hex(mine.offset) << " tag " << hex(mine.tag) << " (" << mine.attrs.size()
		    << " attrs) vs " << hex(oracle.offset) << " tag " << hex(oracle.tag) << " (" << oracle.attrs.size()
		    << " attrs)";
		return out.str();
	}
	for (size_t i = 0; i < mine.attrs.size(); i++) {
		const DumpAttr &a = mine.attrs[i], &b = oracle.attrs[i];
		// "?" on either side matches any value, but names and forms must still be equal. Only the
		// first difference is reported, and an empty string means the DIEs agree.
		bool values = a.value == "?" || b.value == "?" || a.value == b.value;
		if (a.name != b.name || a.form != b.form || !values) {
			out << "die " << hex(mine.offset) << " attr " << i << ": " << hex(a.name) << "/" << hex(a.form) << " "
			    << a.value << " vs " << hex(b.name) << "/" << hex(b.form) << " " << b.value;
			return out.str();
		}
	}
	return "";
}

} // namespace vxi::test
