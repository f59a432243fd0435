/*
 * Supports the DWARF reader's tests. It starts the library with a sink that stores each log
 * message as a line, and it writes abbreviation tables, unit headers and .debug_aranges sets as
 * raw bytes. It also hands crafted section strings or real files to the library. Dies and
 * labelled_units build .debug_info in two passes, so references can name offsets that are not yet
 * written. Their base of 11 must match the header size that unit() produces. for_each_die walks
 * whatever the library has loaded.
 */
#include "dwarf_test.h"

#include <cstdarg>
#include <cstdio>

#include <zlib.h>

#include "fixture.h"
#include "vx/internal/dwarf.h"
#include "vx/vx.h"

namespace vxi::test {

std::vector<std::string> &log_lines()
{
	// This is one store shared by every test: capture appends to it and only dwarf_test_start
	// empties it.
	static std::vector<std::string> lines;
	return lines;
}

namespace {

void capture(uint32_t, const char *format, ...)
{
	char buffer[2048];
	va_list ap;
	va_start(ap, format);
	// Messages longer than 2047 characters are cut to fit the buffer, and the level argument is
	// not recorded.
	vsnprintf(buffer, sizeof(buffer), format, ap);
	va_end(ap);
	log_lines().push_back(buffer);
}

} // namespace

void dwarf_test_start(uint32_t log_mask)
{
	static bool started = false;
	// vx_init runs once per process with seed 42. Later calls only reset the global settings
	// below, so each test starts with an empty log and no flags.
	if (!started) {
		vx_config config{};
		config.log = capture;
		config.random.set = true;
		config.random.seed = 42;
		vx_init(&config);
		started = true;
	}
	vx_global_config.log = capture;
	vx_global_config.log_mask = log_mask;
	vx_global_config.log_line_numbers = false;
	vx_global_config.flags = 0;
	log_lines().clear();
}

bool log_has(const std::string &text)
{
	for (const std::string &l : log_lines())
		if (l.find(text) != std::string::npos)
			return true;
	return false;
}


std::string abbrev_table(const std::vector<Decl> &decls)
{
	Bytes out;
	for (const Decl &d : decls) {
		out.uleb(d.code).uleb(d.tag).u8(d.children ? 1 : 0);
		for (size_t i = 0; i < d.attrs.size(); i++) {
			out.uleb(d.attrs[i].first).uleb(d.attrs[i].second);
			// 0x21 is DW_FORM_implicit_const in the names table. Its constant follows the pair as
			// an SLEB128 value, and it is 0 when implicit has no entry for this attribute's index
			// i.
			if (d.attrs[i].second == 0x21)
				out.sleb(d.implicit.count(i) ? d.implicit.at(i) : 0);
		}
		// Each declaration ends with a (0, 0) pair and the table ends with one more 0. So Decl(1,
		// 0x11, true, {{3, 8}}) on its own gives 01 11 01 03 08 00 00 00.
		out.u8(0).u8(0);
	}
	out.u8(0);
	return out.b;
}

std::string unit(unsigned version, const std::string &dies, uint64_t abbrev_offset, bool dwarf64,
    unsigned address_size, unsigned unit_type)
{
	Bytes body;
	body.u16(version);
	auto offset = [&](uint64_t v) { dwarf64 ? body.u64(v) : body.u32(v); };
	// Version 5 puts the unit type and address size before the abbreviation offset; earlier
	// versions put the offset first.
	if (version >= 5) {
		body.u8(unit_type).u8(address_size);
		offset(abbrev_offset);
	} else {
		offset(abbrev_offset);
		body.u8(address_size);
	}
	body.raw(dies);
	Bytes out;
	// The length counts only the body, from the version on. A version 4 32-bit unit has a 7-byte
	// body header after the 4-byte length, so its DIEs start 11 bytes in, the value Dies::base
	// assumes.
	if (dwarf64)
		out.u32(0xffffffff).u64(body.size());
	else
		out.u32(body.size());
	return out.raw(body.b).b;
}

std::string aranges_set(const std::vector<std::pair<uint64_t, uint64_t>> &tuples, uint64_t info_offset,
    unsigned address_size, unsigned segment_size, unsigned version, bool dwarf64, int64_t length)
{
	unsigned offset_size = dwarf64 ? 8 : 4;
	// initial is the size of the length field itself (4, or 12 with the 0xffffffff escape); it is
	// needed because padding is measured from the start of the set.
	unsigned initial = dwarf64 ? 12 : 4;
	Bytes body;
	body.u16(version).uint_n(info_offset, offset_size).u8(address_size).u8(segment_size);
	// Any address size other than 8 writes 4-byte tuple fields. Example, 32-bit with address size
	// 8: 4 + 8 header bytes = 12, so 4 zero bytes pad the header to 16.
	unsigned width = address_size == 8 ? 8 : 4;
	// Sets are written at offsets that keep this padding right.
	while ((initial + body.size()) % (2 * width) != 0)
		body.u8(0);
	for (const auto &[address, size] : tuples)
		body.uint_n(address, width).uint_n(size, width);
	body.uint_n(0, width).uint_n(0, width);
	Bytes out;
	// A given length is written as is, even when it disagrees with the bytes that follow.
	uint64_t n = length >= 0 ? static_cast<uint64_t>(length) : body.size();
	if (dwarf64)
		out.u32(0xffffffff).u64(n);
	else
		out.u32(n);
	return out.raw(body.b).b;
}

bool Crafted::init()
{
	ready = vxi::dwarf::sections_init(&dwarf, [this](vx_dwarf_section *s, const char *name) {
		auto it = sections.find(name);
		*s = {};
		// A missing name leaves a zeroed section and returns false.
		if (it == sections.end())
			return false;
		// The section points at the string held in sections rather than a copy. cursor starts at
		// the beginning, and both end pointers sit one past the last byte.
		s->start = s->cursor = reinterpret_cast<const uint8_t *>(it->second.data());
		s->end = s->u_end = s->start + it->second.size();
		vx_bf_section_chdr chdr{};
		return vxi::dwarf::section_inflate(s, name, chdr);
	});
	return ready;
}

Crafted::~Crafted()
{
	// This runs even when init failed or was never called, since dwarf starts zero-initialised.
	vx_dwarf_destroy(&dwarf);
}

std::string zlib(const std::string &bytes)
{
	// compressBound gives the worst-case output size. compress2 at level 9 lowers size to the
	// number of bytes it wrote, and resize trims the rest.
	uLongf size = compressBound(bytes.size());
	std::string out(size, '\0');
	compress2(reinterpret_cast<Bytef *>(out.data()), &size, reinterpret_cast<const Bytef *>(bytes.data()),
	    bytes.size(), 9);
	out.resize(size);
	return out;
}

std::string zlib_section(const std::string &inflated, const std::string &streams)
{
	Bytes out;
	out.raw("ZLIB");
	// The size goes out most significant byte first, so 300 inflated bytes give 00 00 00 00 00 00
	// 01 2c.
	for (int shift = 56; shift >= 0; shift -= 8)
		out.u8(inflated.size() >> shift);
	return out.raw(streams).b;
}

std::filesystem::path plain_object(const std::filesystem::path &dir)
{
	auto path = dir / "plain.o";
	// An existing file in dir is reused, so gcc runs at most once per directory.
	if (!std::filesystem::exists(path))
		compile("gcc", "int plain_value = 1;\n", "-c -g0", path);
	return path;
}

bool add_sections(const std::filesystem::path &base, const std::map<std::string, std::string> &sections,
    const std::filesystem::path &out)
{
	std::string command = "objcopy";
	int n = 0;
	for (const auto &[name, bytes] : sections) {
		// Each section's bytes go to sectionN.bin beside out, with N counting up in the map's name
		// order.
		auto file = out.parent_path() / ("section" + std::to_string(n++) + ".bin");
		write_file(file, bytes);
		command += " --add-section " + quote(name + "=" + file.string());
	}
	command += " " + quote(base.string()) + " " + quote(out.string());
	return run(command).status == 0;
}

OpenedDwarf::OpenedDwarf(const std::filesystem::path &path, uint32_t flags)
{
	bf = vx_bf_open(path.c_str(), flags, 0);
	// dwarf stays null when the file fails to open.
	if (bf != nullptr)
		dwarf = vx_bf_dwarf(bf);
}

OpenedDwarf::~OpenedDwarf()
{
	if (bf != nullptr)
		vx_bf_close(bf);
}

Dies &Dies::die(const std::string &label, uint64_t code)
{
	// The label is recorded before the code is written, so it holds the DIE's own section offset:
	// with base 11 and no bytes written yet, it gets 11.
	at[label] = base + d.size();
	d.uleb(code);
	return *this;
}

Dies &Dies::ref(const std::string &label)
{
	// An unknown label writes 0 in the same 4 bytes, so the first pass lays out exactly the bytes
	// of the second.
	d.u32(known && known->count(label) ? known->at(label) : 0);
	return *this;
}

Dies &Dies::str(const std::string &s)
{
	d.str(s);
	return *this;
}

Dies &Dies::u8(uint64_t v)
{
	d.u8(v);
	return *this;
}

Dies &Dies::end()
{
	d.u8(0);
	return *this;
}

std::string labelled_units(const std::vector<DieGenerator> &units, const DieGenerator &unit_die,
    std::map<std::string, uint64_t> &at)
{
	std::string info;
	// Pass 0 uses whatever at holds (possibly nothing) and collects offsets; pass 1 writes
	// references from those offsets.
	for (int pass = 0; pass < 2; pass++) {
		info.clear();
		std::map<std::string, uint64_t> next;
		for (const DieGenerator &g : units) {
			Dies u;
			// 11 is the header size that unit(4, ...) writes in the 32-bit form, so base is the
			// section offset of this unit's first DIE.
			u.base = info.size() + 11;
			u.known = &at;
			unit_die(u);
			g(u);
			// This closes the children of the DIE that unit_die opened.
			u.end();
			info += unit(4, u.d.b);
			// insert keeps the first unit's offset when a label repeats across units. Within one
			// unit, die() overwrites, so the last use of a label wins.
			next.insert(u.at.begin(), u.at.end());
		}
		at = next;
	}
	return info;
}

void for_each_die(vx_dwarf *dwarf, const std::function<void(vx_dwarf_die *)> &visit, bool keep)
{
	vx_dwarf_cu_iterator_t it;
	vx_dwarf_cu_iterator_init(&it, dwarf, nullptr, nullptr, keep ? uint32_t{VX_DWARF_CU_ITERATOR_KEEP} : 0u);
	// The walk is held in a std::function so the lambda can call itself. Recursion depth follows
	// DIE nesting depth.
	std::function<void(vx_dwarf_die *)> walk = [&](vx_dwarf_die *d) {
		visit(d);
		for (vx_dwarf_die *c = d->children.first; c; c = c->linkage)
			walk(c);
	};
	while (vx_dwarf_cu *cu = vx_dwarf_cu_iterator_next(&it))
		for (vx_dwarf_die *d = cu->die.first; d; d = d->linkage)
			walk(d);
	vx_dwarf_cu_iterator_close(&it);
}

} // namespace vxi::test
