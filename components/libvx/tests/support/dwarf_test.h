// Shared pieces of the DWARF reader's tests: start-up with a capturing log
// sink, byte writers for crafted sections, a DWARF object made from
// crafted sections, and opening a real file's DWARF.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "byte_writer.h"
#include "vx/bf.h"
#include "vx/dwarf.h"
#include "vx/vx.h"

namespace vxi::test {

// Starts the library (once) and sets the log mask; messages at the
// masked levels are kept for inspection.
void dwarf_test_start(uint32_t log_mask);
std::vector<std::string> &log_lines();
bool log_has(const std::string &text);

// Little-endian byte writers for crafted sections.
using Bytes = ByteWriter<std::string>;

// One abbreviation declaration: code, tag, children, (name, form) pairs;
// a form 0x21 pair takes its constant from `implicit`.
struct Decl {
	Decl(uint64_t code_, uint64_t tag_, bool children_, std::vector<std::pair<uint64_t, uint64_t>> attrs_,
	    std::map<size_t, int64_t> implicit_ = {})
	    : code(code_), tag(tag_), children(children_), attrs(std::move(attrs_)), implicit(std::move(implicit_))
	{
	}
	uint64_t code;
	uint64_t tag;
	bool children;
	std::vector<std::pair<uint64_t, uint64_t>> attrs;
	std::map<size_t, int64_t> implicit;
};
std::string abbrev_table(const std::vector<Decl> &decls);

// A version 2-4 (or 5, unit type 1) unit header around DIE bytes.
std::string unit(unsigned version, const std::string &dies, uint64_t abbrev_offset = 0,
    bool dwarf64 = false, unsigned address_size = 8, unsigned unit_type = 1);

// One .debug_aranges set: header (the 64-bit form when dwarf64), padding
// to twice the address size, the tuples and the (0, 0) terminator.
// `length` replaces the computed set length when given.
std::string aranges_set(const std::vector<std::pair<uint64_t, uint64_t>> &tuples, uint64_t info_offset = 0,
    unsigned address_size = 8, unsigned segment_size = 0, unsigned version = 2, bool dwarf64 = false,
    int64_t length = -1);

// A DWARF object over crafted sections (by section name, e.g.
// ".debug_info"); freed with the object.
struct Crafted {
	std::map<std::string, std::string> sections;
	vx_dwarf dwarf{};
	bool ready = false;
	bool init();
	~Crafted();
};

// One zlib stream of bytes.
std::string zlib(const std::string &bytes);
// The older compressed-section form: "ZLIB", big-endian size, streams.
std::string zlib_section(const std::string &inflated, const std::string &streams);

// A minimal object file (no debugging information) in dir.
std::filesystem::path plain_object(const std::filesystem::path &dir);
// Copies `base` to `out` with the given sections added (by name).
bool add_sections(const std::filesystem::path &base, const std::map<std::string, std::string> &sections,
    const std::filesystem::path &out);

// An opened file and its DWARF object.
struct OpenedDwarf {
	vx_bf *bf = nullptr;
	vx_dwarf *dwarf = nullptr;
	explicit OpenedDwarf(const std::filesystem::path &path, uint32_t flags = 0);
	~OpenedDwarf();
	OpenedDwarf(const OpenedDwarf &) = delete;
	OpenedDwarf &operator=(const OpenedDwarf &) = delete;
};

// DIE bytes whose offsets are known while they are written: a generator
// runs twice, the second time with every label's offset from the first
// (references are 4-byte, so nothing moves between the passes).
struct Dies {
	Bytes d;
	uint64_t base = 11; // section offset of the first DIE (after a version 4 header)
	std::map<std::string, uint64_t> at;
	const std::map<std::string, uint64_t> *known = nullptr;

	// Starts a DIE: its label, then its abbreviation code.
	Dies &die(const std::string &label, uint64_t code);
	// A DW_FORM_ref4 (or ref_addr, in a unit at offset 0) to a label.
	Dies &ref(const std::string &label);
	Dies &str(const std::string &s);
	Dies &u8(uint64_t v);
	// Ends a list of children.
	Dies &end();
};
using DieGenerator = std::function<void(Dies &)>;

// Version 4 .debug_info units, one per generator, each opened by
// unit_die and closed after the generator; `at` gets every label's
// section offset.
std::string labelled_units(const std::vector<DieGenerator> &units, const DieGenerator &unit_die,
    std::map<std::string, uint64_t> &at);

// Visits every DIE of every unit, parents before children. With keep the
// units stay loaded; otherwise each is released when the next is fetched.
void for_each_die(vx_dwarf *dwarf, const std::function<void(vx_dwarf_die *)> &visit, bool keep = true);

} // namespace vxi::test
