// Pieces of the DWARF reader shared between its source files and its tests.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vx/bf.h"
#include "vx/cursor.h"
#include "vx/dwarf.h"
#include "vx/error.h"

namespace vxi::dwarf {

// DWARF constants the reader itself acts on.
enum : uint64_t {
	TAG_compile_unit = 0x11,
	TAG_partial_unit = 0x3c,
	TAG_subprogram = 0x2e,
	TAG_variable = 0x34,
	TAG_namespace = 0x39,
	TAG_call_site = 0x48,
	TAG_GNU_call_site = 0x4109,
	TAG_type_unit = 0x41,

	AT_location = 0x02,
	AT_name = 0x03,
	AT_low_pc = 0x11,
	AT_high_pc = 0x12,
	AT_const_value = 0x1c,
	AT_abstract_origin = 0x31,
	AT_accessibility = 0x32,
	AT_artificial = 0x34,
	AT_decl_line = 0x3b,
	AT_specification = 0x47,
	AT_type = 0x49,
	AT_ranges = 0x55,

	FORM_addr = 0x01,
	FORM_block2 = 0x03,
	FORM_block4 = 0x04,
	FORM_data2 = 0x05,
	FORM_data4 = 0x06,
	FORM_data8 = 0x07,
	FORM_string = 0x08,
	FORM_block = 0x09,
	FORM_block1 = 0x0a,
	FORM_data1 = 0x0b,
	FORM_flag = 0x0c,
	FORM_sdata = 0x0d,
	FORM_strp = 0x0e,
	FORM_udata = 0x0f,
	FORM_ref_addr = 0x10,
	FORM_ref1 = 0x11,
	FORM_ref2 = 0x12,
	FORM_ref4 = 0x13,
	FORM_ref8 = 0x14,
	FORM_ref_udata = 0x15,
	FORM_indirect = 0x16,
	FORM_sec_offset = 0x17,
	FORM_exprloc = 0x18,
	FORM_flag_present = 0x19,
	FORM_strx = 0x1a,
	FORM_addrx = 0x1b,
	FORM_ref_sup4 = 0x1c,
	FORM_strp_sup = 0x1d,
	FORM_data16 = 0x1e,
	FORM_line_strp = 0x1f,
	FORM_ref_sig8 = 0x20,
	FORM_implicit_const = 0x21,
	FORM_loclistx = 0x22,
	FORM_rnglistx = 0x23,
	FORM_ref_sup8 = 0x24,
	FORM_strx1 = 0x25,
	FORM_strx2 = 0x26,
	FORM_strx3 = 0x27,
	FORM_strx4 = 0x28,
	FORM_addrx1 = 0x29,
	FORM_addrx2 = 0x2a,
	FORM_addrx3 = 0x2b,
	FORM_addrx4 = 0x2c,
	FORM_GNU_addr_index = 0x1f01,
	FORM_GNU_str_index = 0x1f02,
	FORM_GNU_ref_alt = 0x1f20,
	FORM_GNU_strp_alt = 0x1f21,
};

// Deepest DIE nesting a unit may have; deeper input abandons the unit.
constexpr unsigned kMaxDieDepth = 256;
// Longest specification / abstract-origin chain followed.
constexpr unsigned kMaxOriginChain = 64;
// Deepest nesting of unit loads started by following references (each
// load may follow references of its own, each lookup its own chain).
constexpr unsigned kMaxNestedLoads = 8;

// Fills one section record from a named section; false when absent.
using SectionFetch = std::function<bool(vx_dwarf_section *section, const char *name)>;

// Maps the twelve sections through fetch (in their fixed order, each under
// its ".x", "__x" and ".zx" names) and creates the caches.
// strings_only: a dwz alternate file, which may hold .debug_str alone
// (its strings serve DW_FORM_GNU_strp_alt); then .debug_info and
// .debug_abbrev are not required.
bool sections_init(vx_dwarf *dwarf, const SectionFetch &fetch, bool strings_only = false);

// The names a section (base "debug_info", ...) is mapped from, in lookup
// order: ".x", "__x", and ".zx" unless inflation is turned off.
std::vector<std::string> section_names(const char *base);

// Reads one section of a file (base "debug_line", ...) under the first of
// its names that the file has; false, with the record cleared, when none.
bool section_find(vx_dwarf_section *section, vx_bf *bf, const char *base);

// Initialises the object from a binary file; follow_links opens the
// alternate file named by the file (and its pair).
bool bf_init(vx_dwarf *dwarf, vx_bf *bf, bool follow_links);

// Inflates a section record whose start/end hold the bytes as read, when
// the compression header or a "ZLIB" prefix says it is compressed. On
// failure the record is left absent.
bool section_inflate(vx_dwarf_section *section, const char *name, const vx_bf_section_chdr &chdr);

// Applies a relocatable object's relocations to an inflated section.
void section_relocate(vx_dwarf_section *section, vx_bf *bf, const vx_bf_section *found);

// The file to open for a .gnu_debugaltlink path; false when none is valid.
bool alternate_path(std::string_view link, std::string &out);

// A cursor over [start, limit) of a section, positioned at its cursor (at
// the limit when the cursor lies beyond it, so nothing can be read).
inline vxi::Cursor section_cursor(const vx_dwarf_section *section, const uint8_t *limit)
{
	vxi::Cursor c(section->start, static_cast<size_t>(limit - section->start));
	if (!c.seek(static_cast<uint64_t>(section->cursor - section->start)))
		c.seek(c.size());
	return c;
}

// Where a range or location list starts from: the running base begins at
// the unit's base address (the file's own address space) and the bias is
// added to every bound once the list's rule has given it.
struct ListSpace {
	uint64_t base;
	uint64_t bias;
};

// c_base as the list walkers receive it (see vx/dwarf.h): non-zero is the
// relocated unit base, so bounds are load addresses; 0 keeps the file's own
// addresses and takes the base from the unit.
ListSpace list_space(const vx_dwarf *dwarf, const vx_dwarf_cu *cu, uint64_t c_base);

// One entry of a version 2-4 list (.debug_ranges, .debug_loc): a pair of
// values of the file's address width.
enum class PairKind { range, base, end, truncated };

inline PairKind pair_read(vxi::Cursor &c, unsigned width, uint64_t &first, uint64_t &second)
{
	if (!c.uint_n(width, first) || !c.uint_n(width, second))
		return PairKind::truncated;
	uint64_t ones = width == 8 ? ~uint64_t(0) : 0xffffffffu;
	if (first == ones)
		return PairKind::base;
	if (first == 0 && second == 0)
		return PairKind::end;
	return PairKind::range;
}

inline unsigned pair_width(const vx_dwarf *dwarf)
{
	return dwarf->class_ == VX_DWARF_DEBUG_CLASS_64 ? 8 : 4;
}

// Visits every range of a list (bounds as vx_dwarf_ranges gives them);
// the visitor returns false to stop. False when the list cannot be walked.
using RangeVisit = std::function<bool(uint64_t low, uint64_t high)>;
bool ranges_walk(vx_dwarf *dwarf, vx_dwarf_cu *cu, uint64_t c_base, uint64_t offset, const RangeVisit &visit);
// Every range of a DIE's own DW_AT_ranges, in the space vx_dwarf_die_ranges
// compares in.
bool die_ranges_walk(vx_dwarf_die *die, const RangeVisit &visit);

// The list offset of a DIE's DW_AT_ranges: only section-offset forms name
// a list (sec_offset, and data4/data8 as DWARF 2 and 3 producers write it).
bool ranges_attr_offset(const vx_dwarf_attr_pair &pair, uint64_t &offset);

// One location expression found in a list.
struct LocExpr {
	const uint8_t *start;
	const uint8_t *end;
};

// The walk of vx_dwarf_loc: the expression of the entry covering pc (or
// the default location); false with error set as the public call does.
bool vx_dwarf_loc(vx_dwarf *d, vx_dwarf_cu *cu, uint64_t c_base, uint64_t offset, uint64_t pc, LocExpr &out,
    vx_error *error);

// What the location lookup needs of a frame: the PC an outer frame is
// looked up at is the return address less one, unless the frame was
// interrupted by a signal (cursor flags 1 or 16).
struct FramePc {
	uint64_t ip;
	bool has_callee;
	uint32_t flags;
};
uint64_t frame_lookup_pc(const FramePc &frame);

// A DIE's DW_AT_linkage_name (or DW_AT_MIPS_linkage_name), its own or its
// declaration's; null when it has none.
const char *die_linkage_name(vx_dwarf_die *die);

// Reads the frame of an unwind cursor; false when it cannot be read.
bool frame_pc_get(const vx_unwind_cursor *un, FramePc &out);
// Evaluates one location expression for the frame (flags 0).
bool loc_expr_evaluate(struct vx_dwarf_expr *er, vx_dwarf *d, const LocExpr &expr, vx_unwind_cursor *un,
    const vx_dwarf_expr_value *v, size_t v_n, vx_error *error);

// Releases every unit, DIE and type unit (the end of the DWARF object).
void units_destroy(vx_dwarf *dwarf);
void sig8_destroy(vx_dwarf *dwarf);
// Calls fn for every type unit indexed so far.
void sig8_each(vx_dwarf *dwarf, const std::function<void(vx_dwarf_sig8 *)> &fn);
void abbrev_destroy(vx_dwarf *dwarf);
void die_set_destroy(vx_dwarf *dwarf);

// Closes an alternate file opened by vx_dwarf_link_init; set by it.
extern void (*alternate_close)(vx_bf *bf);

// How one DIE read ended.
enum class ReadStatus {
	die,     // a DIE (returned)
	end,     // end of a sibling list or of the unit
	skipped, // a rejected DIE whose subtree was read and dropped
	failed,  // the unit cannot be decoded further (cursor at the unit end)
};

struct ReadContext {
	vx_dwarf_section *section;
	vx_dwarf_cu *cu;
	vx_dwarf *dwarf;
	uint64_t unit_start;
	uint64_t abbrev_offset;
	vx_dwarf_debug_class offset_class;
	uint32_t address_size;
	uint32_t version;
	uint32_t flags;   // VX_DWARF_DIE_READ_*
	bool detached;    // keep DIEs off the unit's lists and the call-site hook
};

ReadStatus die_read(const ReadContext &ctx, vx_dwarf_die *parent, unsigned depth, vx_dwarf_die **out);

// Decoded value of one attribute.
enum class FormResult {
	ok,
	unsupported, // logged; value as documented, never a string
	unknown,     // the form has no known size: nothing can follow
	truncated,   // runs past the unit end
};

struct FormContext {
	vx_dwarf *dwarf;
	vxi::Cursor &cursor; // over the unit, up to its end
	uint64_t unit_start;
	unsigned offset_size;
	unsigned address_size;
	uint32_t version;
};

// Decodes one form; `string` is set when the value is a readable string.
FormResult form_decode(const FormContext &ctx, uint64_t form, int64_t implicit_const,
    vx_dwarf_die_attr &out, bool &string);

// Offset of the header following the unit at offset, read from its length
// alone; false when the length field or the unit leaves the section.
bool unit_next(const vx_dwarf_section *section, uint64_t offset, uint64_t &next);

// The registered DIE at an offset, or null (quietly).
vx_dwarf_die *die_lookup(vx_dwarf *dwarf, uint64_t offset);

// Start of the unit whose header range holds the offset, found by the
// unit lengths (no unit is read); false past the section, at a bad length
// or in a unit that failed.
bool unit_holding(vx_dwarf *dwarf, uint64_t offset, uint64_t &start);

// The state bits of the unit starting at `start`; 0 when it was never read.
uint32_t unit_state(vx_dwarf *dwarf, uint64_t start);

// The DIE at a .debug_info offset of the object, loading the one unit that
// holds it when nothing has yet; that unit keeps a reference until the
// object is destroyed. Null (with the lookup's debug line) when the offset
// lies in no readable unit or not on a DIE. A unit whose load is under way
// answers from what it has read so far, and no load starts deeper than
// kMaxNestedLoads: a miss for either reason sets `pending`, since the same
// reference may be followed once those loads have finished.
vx_dwarf_die *die_reach(vx_dwarf *dwarf, uint64_t offset, bool *pending = nullptr);

} // namespace vxi::dwarf
