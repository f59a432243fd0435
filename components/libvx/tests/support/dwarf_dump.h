// A test-only view of a DWARF object: units, DIEs, attributes with forms
// and normalised values, from the library and from llvm-dwarfdump, so the
// two can be compared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct vx_dwarf;

namespace vxi::test {

struct DumpAttr {
	uint64_t name = 0;
	uint64_t form = 0;
	std::string value; // "?" when not comparable
};

struct DumpDie {
	uint64_t offset = 0;
	uint64_t tag = 0;
	unsigned depth = 0;
	std::vector<DumpAttr> attrs;
};

struct DumpUnit {
	uint64_t offset = 0;
	uint64_t end = 0; // one past the unit (library view)
	unsigned version = 0;
	unsigned addr_size = 0;
	uint64_t abbrev_offset = 0;
	bool dwarf64 = false;
	bool type_unit = false;
	std::vector<DumpDie> dies;
};

// Every compilation unit of .debug_info, then every type unit of
// .debug_types, loaded through the library.
std::vector<DumpUnit> dwarf_dump(vx_dwarf *dwarf);

// The same view parsed from `llvm-dwarfdump-14 --show-form -v`; units of
// kinds the library does not read (DWARF 5 type and skeleton units) are
// marked type_unit with no DIEs.
std::vector<DumpUnit> dwarf_dump_oracle(const std::filesystem::path &file);

// The DIEs of .debug_info as `readelf -wi` (attribute names only) or
// `eu-readelf --debug-dump=info` (names and forms) list them, in order.
std::vector<DumpDie> dwarf_dies_readelf(const std::filesystem::path &file);
std::vector<DumpDie> dwarf_dies_eu_readelf(const std::filesystem::path &file);

// The twelve sections of a DWARF object: name, size, file offset, and
// whether the bytes were inflated.
std::string dwarf_sections_text(const vx_dwarf *dwarf);

// Human-readable text of a view (one line per unit, DIE and attribute).
std::string dwarf_dump_text(const std::vector<DumpUnit> &units);

// The first difference between two DIEs' views, or "" when they agree
// ("?" values match anything).
std::string dwarf_die_diff(const DumpDie &mine, const DumpDie &oracle);

// Numeric code of a DW_TAG_, DW_AT_ or DW_FORM_ name, or -1.
int64_t dwarf_code(const std::string &name);

} // namespace vxi::test
