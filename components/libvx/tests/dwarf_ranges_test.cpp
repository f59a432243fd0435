// Address ranges over crafted sections: the .debug_aranges index, range
// lists of both formats and the PC tests of DIEs.
#include <gtest/gtest.h>

#include "dwarf_test.h"
#include "vx/internal/dwarf.h"
#include "vx/process.h"

using namespace vxi::test;
using namespace vxi::dwarf;

namespace {

constexpr uint64_t kBias = 0x7f0000000000ULL;
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// A unit with DW_AT_low_pc and DW_AT_ranges (form cu_form), and two
// subprograms: "ranged" (DW_AT_ranges, form sub_form) and "low_only"
// (DW_AT_low_pc and DW_AT_ranges, no DW_AT_high_pc).
struct ListUnit {
	unsigned version = 4;
	uint64_t low_pc = 0;
	uint64_t cu_form = FORM_sec_offset;
	uint64_t cu_list = 0;
	uint64_t sub_form = FORM_sec_offset;
	uint64_t sub_list = 0;
	uint64_t sub_low = 0x5000;
	uint64_t sub_low_list = 0;
};

void form_value(Bytes &b, uint64_t form, uint64_t v)
{
	if (form == FORM_data8)
		b.u64(v);
	else if (form == FORM_rnglistx)
		b.uleb(v);
	else
		b.u32(v);
}

void add_unit(Crafted &cr, const ListUnit &u)
{
	cr.sections[".debug_abbrev"] = abbrev_table({
	    {1, TAG_compile_unit, true, {{AT_low_pc, FORM_addr}, {AT_ranges, u.cu_form}}},
	    {2, TAG_subprogram, false, {{AT_name, FORM_string}, {AT_ranges, u.sub_form}}},
	    {3, TAG_subprogram, false, {{AT_name, FORM_string}, {AT_low_pc, FORM_addr}, {AT_ranges, FORM_sec_offset}}},
	});
	Bytes dies;
	dies.uleb(1).u64(u.low_pc);
	form_value(dies, u.cu_form, u.cu_list);
	dies.uleb(2).str("ranged");
	form_value(dies, u.sub_form, u.sub_list);
	dies.uleb(3).str("low_only").u64(u.sub_low).u32(u.sub_low_list);
	dies.u8(0);
	cr.sections[".debug_info"] = unit(u.version, dies.b);
}

// The .debug_rnglists header the lists follow (12 bytes).
std::string rnglists(const std::string &lists)
{
	return Bytes().u32(8 + lists.size()).u16(5).u8(8).u8(0).u32(0).raw(lists).b;
}

// A loaded unit of a crafted object at the given load bias.
vx_dwarf_cu *load(Crafted &cr, uint64_t bias = 0)
{
	if (!cr.init())
		return nullptr;
	cr.dwarf.relocate = bias;
	return vx_dwarf_cu_create(&cr.dwarf, 0, VX_DWARF_CU_CREATE_LOAD);
}

vx_dwarf_die *subprogram(vx_dwarf_cu *cu, const std::string &name)
{
	for (vx_dwarf_die *d = cu->subprograms.first; d != nullptr; d = d->aux.slinkage)
		if (d->cache.name != nullptr && name == d->cache.name)
			return d;
	return nullptr;
}

bool covered(const Ranges &ranges, uint64_t pc)
{
	for (const auto &[lo, hi] : ranges)
		if (lo <= pc && pc < hi)
			return true;
	return false;
}

// The list at offset covers exactly `expected` (moved by bias), with their
// overall bounds.
void expect_list(Crafted &cr, vx_dwarf_cu *cu, uint64_t c_base, uint64_t offset, Ranges expected, uint64_t bias)
{
	for (auto &r : expected)
		r = {r.first + bias, r.second + bias};
	uint64_t lo = 0, hi = 0;
	ASSERT_TRUE(vx_dwarf_ranges(&cr.dwarf, cu, c_base, offset, nullptr, &lo, &hi));
	uint64_t min = ~uint64_t(0), max = 0;
	for (const auto &[l, h] : expected) {
		min = std::min(min, l);
		max = std::max(max, h);
		for (uint64_t pc : {l, h - 1})
			EXPECT_TRUE(vx_dwarf_in_range(&cr.dwarf, cu, c_base, offset, pc)) << std::hex << pc;
		for (uint64_t pc : {l - 1, h})
			EXPECT_EQ(vx_dwarf_in_range(&cr.dwarf, cu, c_base, offset, pc), covered(expected, pc)) << std::hex << pc;
	}
	EXPECT_EQ(lo, min);
	EXPECT_EQ(hi, max);
}

// Lists of every entry kind, with the unit's base not 0, loaded where
// they were linked and at a bias.
TEST(DwarfRanges, ListsFollowTheUnitBaseAndTheBias)
{
	struct Case {
		const char *name;
		unsigned version;
		bool pairs64;
		std::string list;
		Ranges expected;
		const char *warning;
	} cases[] = {
	    // A base selection replaces the unit's base.
	    {"base_selection", 4, true, Bytes().u64(~0ULL).u64(0x2000).u64(0x10).u64(0x20).u64(0).u64(0).b,
	        {{0x2010, 0x2020}}, nullptr},
	    {"offsets_from_unit_base", 4, false, Bytes().u32(0x10).u32(0x20).u32(0x40).u32(0x48).u32(0).u32(0).b,
	        {{0x401010, 0x401020}, {0x401040, 0x401048}}, nullptr},
	    {"dwarf2_base_then_pair", 2, false,
	        Bytes().u32(0x10).u32(0x18).u32(0xffffffff).u32(0x9000).u32(0x4).u32(0x8).u32(0).u32(0).b,
	        {{0x401010, 0x401018}, {0x9004, 0x9008}}, nullptr},
	    {"v5_mixed", 5, false,
	        Bytes().u8(4).uleb(0x10).uleb(0x20).u8(5).u64(0x4000).u8(4).uleb(0).uleb(8).u8(6).u64(0x9000).u64(0x9010)
	            .u8(7).u64(0xa000).uleb(0x10).u8(0).b,
	        {{0x401010, 0x401020}, {0x4000, 0x4008}, {0x9000, 0x9010}, {0xa000, 0xa010}}, nullptr},
	    {"v5_index_entries_skipped", 5, false,
	        Bytes().u8(3).uleb(1).uleb(0x10).u8(1).uleb(2).u8(2).uleb(3).uleb(4).u8(4).uleb(0x30).uleb(0x40).u8(0).b,
	        {{0x401030, 0x401040}}, "Unsupported range list entry kind (3)"},
	};
	for (const Case &c : cases) {
		for (uint64_t bias : {uint64_t{0}, kBias}) {
			SCOPED_TRACE(std::string(c.name) + (bias ? " biased" : ""));
			dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
			Crafted cr;
			ListUnit u{.version = c.version, .low_pc = 0x401000, .cu_form = c.version == 2 ? FORM_data4 : FORM_sec_offset};
			uint64_t offset = 0;
			if (c.version == 5) {
				cr.sections[".debug_rnglists"] = rnglists(c.list);
				offset = 12;
				u.cu_list = offset;
			} else {
				cr.sections[".debug_ranges"] = Bytes().u32(0).u32(0).raw(c.list).b; // an empty list first
				offset = 8;
				u.cu_list = offset;
			}
			if (c.pairs64) {
				cr.sections[".debug_ranges"] = Bytes().u64(0).u64(0).raw(c.list).b;
				offset = u.cu_list = 16;
			}
			add_unit(cr, u);
			vx_dwarf_cu *cu = load(cr, bias);
			ASSERT_NE(cu, nullptr);
			if (c.pairs64)
				cr.dwarf.class_ = VX_DWARF_DEBUG_CLASS_64;
			// The relocated unit base, as the frame code passes it.
			expect_list(cr, cu, 0x401000 + bias, offset, c.expected, bias);
			if (bias == 0) {
				// 0 keeps the file's addresses and takes the base from the unit.
				expect_list(cr, cu, 0, offset, c.expected, 0);
			}
			// The unit DIE's own test walks the same list.
			EXPECT_TRUE(vx_dwarf_block_pc(cu->die.first, c.expected[0].first + bias, &cr.dwarf, 0));
			EXPECT_FALSE(vx_dwarf_block_pc(cu->die.first, 0x100 + bias, &cr.dwarf, 0));
			if (c.warning != nullptr) {
				EXPECT_TRUE(log_has(std::string(":[vx_dwarf_ranges] ") + c.warning));
			}
			vx_dwarf_cu_release(cu);
		}
	}
}

// Entries that run past the section or have no known kind fail the walk;
// nothing outside the section is read.
TEST(DwarfRanges, BrokenListsFailTheWalk)
{
	struct Case {
		const char *name;
		unsigned version;
		std::string list;
		const char *message;
	} cases[] = {
	    {"pair_cut", 4, Bytes().u32(0x10).u32(0x20).u32(0x30).b, nullptr},
	    {"base_cut", 4, Bytes().u32(0xffffffff).u16(0).b, nullptr},
	    {"start_end_cut", 5, Bytes().u8(6).u64(0x1000).u32(0).b, nullptr},
	    {"start_length_cut", 5, Bytes().u8(7).u64(0x1000).u8(0x80).b, nullptr},
	    {"offset_pair_leb_cut", 5, Bytes().u8(4).uleb(0x10).u8(0x90).b, nullptr},
	    {"base_address_cut", 5, Bytes().u8(5).u32(0x1000).b, nullptr},
	    {"kind_8", 5, Bytes().u8(4).uleb(0).uleb(0x10).u8(8).u8(0).b, "Unexpected range list entry kind (8)"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
		Crafted cr;
		// The list is the last thing in the section.
		if (c.version == 5) {
			cr.sections[".debug_rnglists"] = Bytes().u32(0).u16(5).u8(8).u8(0).u32(0).raw(c.list).b;
		} else {
			cr.sections[".debug_ranges"] = Bytes().u32(0).u32(0).raw(c.list).b;
		}
		uint64_t offset = c.version == 5 ? 12 : 8;
		add_unit(cr, {.version = c.version, .low_pc = 0x1000, .cu_list = offset});
		vx_dwarf_cu *cu = load(cr);
		ASSERT_NE(cu, nullptr);
		uint64_t lo = 1, hi = 1;
		EXPECT_FALSE(vx_dwarf_ranges(&cr.dwarf, cu, 0, offset, nullptr, &lo, &hi));
		EXPECT_FALSE(vx_dwarf_in_range(&cr.dwarf, cu, 0, offset, 0x1010 + 0x1000));
		EXPECT_EQ(lo, 1u);
		if (c.message != nullptr) {
			EXPECT_TRUE(log_has(c.message));
		}
		vx_dwarf_cu_release(cu);
	}
}

TEST(DwarfRanges, MissingSectionsAndUnits)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	for (unsigned version : {4u, 5u}) {
		Crafted cr;
		add_unit(cr, {.version = version, .low_pc = 0x1000});
		vx_dwarf_cu *cu = load(cr);
		ASSERT_NE(cu, nullptr);
		EXPECT_FALSE(vx_dwarf_ranges(&cr.dwarf, cu, 0, 0, nullptr, nullptr, nullptr));
		EXPECT_TRUE(log_has(version == 5 ? "Ranges search but lacking debug_rnglists section."
		                                 : "Ranges search but lacking debug_ranges section."));
		EXPECT_FALSE(vx_dwarf_ranges(&cr.dwarf, nullptr, 0, 0, nullptr, nullptr, nullptr));
		EXPECT_TRUE(log_has("Unexpected NULL compilation unit"));
		vx_dwarf_cu_release(cu);
	}
	// A list that starts at the section end: no range, outputs written.
	Crafted cr;
	cr.sections[".debug_ranges"] = Bytes().u32(0).u32(0).b;
	add_unit(cr, {.version = 4, .low_pc = 0x1000});
	vx_dwarf_cu *cu = load(cr);
	ASSERT_NE(cu, nullptr);
	uint64_t lo = 0, hi = 1, pc = 0;
	EXPECT_TRUE(vx_dwarf_ranges(&cr.dwarf, cu, 0, 8, nullptr, &lo, &hi));
	EXPECT_EQ(lo, ~uint64_t(0));
	EXPECT_EQ(hi, 0u);
	EXPECT_FALSE(vx_dwarf_ranges(&cr.dwarf, cu, 0, 1000, &pc, nullptr, nullptr));
	vx_dwarf_cu_release(cu);
}

// Only section-offset forms of DW_AT_ranges name a list; the subprogram
// index takes range-only subprograms through the same answer.
TEST(DwarfRanges, DieRangesByForm)
{
	std::string list = Bytes().u32(0x10).u32(0x20).u32(0x30).u32(0x38).u32(0).u32(0).b;
	std::string list5 = Bytes().u8(4).uleb(0x10).uleb(0x20).u8(4).uleb(0x30).uleb(0x38).u8(0).b;
	struct Case {
		unsigned version;
		uint64_t form;
		bool walked;
	} cases[] = {
	    {2, FORM_data4, true}, {3, FORM_data4, true}, {4, FORM_sec_offset, true}, {4, FORM_data8, true},
	    {5, FORM_sec_offset, true}, {5, FORM_rnglistx, false}, {4, FORM_udata, false},
	};
	for (const Case &c : cases) {
		for (uint64_t bias : {uint64_t{0}, kBias}) {
			SCOPED_TRACE(std::to_string(c.version) + " form " + std::to_string(c.form) + (bias ? " biased" : ""));
			dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
			Crafted cr;
			// Offset 0 holds a list too: a form read as 0 must not reach it.
			if (c.version == 5)
				cr.sections[".debug_rnglists"] = list5 + list5;
			else
				cr.sections[".debug_ranges"] = list + list;
			uint64_t second = c.version == 5 ? list5.size() : list.size();
			add_unit(cr, {.version = c.version, .low_pc = 0x401000, .cu_form = FORM_data4, .sub_form = c.form,
			                 .sub_list = c.form == FORM_rnglistx ? 0 : second});
			vx_dwarf_cu *cu = load(cr, bias);
			ASSERT_NE(cu, nullptr);
			vx_dwarf_die *die = subprogram(cu, "ranged");
			ASSERT_NE(die, nullptr);
			EXPECT_EQ(vx_dwarf_die_has_ranges(die), c.walked);
			uint64_t low = 0, high = 0;
			EXPECT_EQ(vx_dwarf_die_ranges_low_pc(die, &low), c.walked);
			if (c.walked) {
				EXPECT_EQ(low, 0x401010 + bias);
				EXPECT_TRUE(vx_dwarf_die_ranges(die, 0, 0, nullptr, &low, &high));
				EXPECT_EQ(high, 0x401038 + bias);
				EXPECT_TRUE(die->flags & VX_DWARF_DIE_F_PC_CACHED);
				uint64_t pc = 0x401034 + bias, gap = 0x401024 + bias;
				EXPECT_TRUE(vx_dwarf_die_ranges(die, 0, 0, &pc, nullptr, nullptr));
				EXPECT_FALSE(vx_dwarf_die_ranges(die, 0, 0, &gap, nullptr, nullptr));
				EXPECT_TRUE(vx_dwarf_block_pc(die, pc, &cr.dwarf, 0x401000 + bias));
			}
			vx_process_options options{};
			options.use_subprogram_ranges = true;
			vx_process_cu_subprograms low_high{}, ranges{};
			ASSERT_TRUE(vx_array_die_create(&low_high.subprograms, 8));
			ASSERT_TRUE(vx_array_die_create(&ranges.subprograms, 8));
			vx_dwarf_cu_subprograms_hoist(&options, &low_high, &ranges, cu);
			bool indexed = false;
			for (uint32_t i = 0; i < vx_array_die_size(ranges.subprograms); i++)
				indexed |= ranges.subprograms->data[i] == die;
			EXPECT_EQ(indexed, c.walked);
			vx_array_die_destroy(low_high.subprograms);
			vx_array_die_destroy(ranges.subprograms);
			vx_dwarf_cu_release(cu);
		}
	}
}

// A DIE with DW_AT_low_pc and DW_AT_ranges but no DW_AT_high_pc reads its
// list from its own low; a list with no range marks the DIE.
TEST(DwarfRanges, BlockPcAndFailedLists)
{
	for (uint64_t bias : {uint64_t{0}, kBias}) {
		dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
		Crafted cr;
		cr.sections[".debug_ranges"] = Bytes().u32(0).u32(0).u32(0x10).u32(0x20).u32(0).u32(0).b;
		add_unit(cr, {.version = 4, .low_pc = 0x1000, .cu_list = 0, .sub_list = 0, .sub_low = 0x5000, .sub_low_list = 8});
		vx_dwarf_cu *cu = load(cr, bias);
		ASSERT_NE(cu, nullptr);
		vx_dwarf_die *low_only = subprogram(cu, "low_only");
		ASSERT_NE(low_only, nullptr);
		EXPECT_TRUE(vx_dwarf_block_pc(low_only, 0x5010 + bias, &cr.dwarf, 0));
		EXPECT_FALSE(vx_dwarf_block_pc(low_only, 0x1010 + bias, &cr.dwarf, 0));
		// The empty list at offset 0 gives no overall range: marked, never walked again.
		vx_dwarf_die *ranged = subprogram(cu, "ranged");
		EXPECT_FALSE(vx_dwarf_die_has_ranges(ranged));
		EXPECT_TRUE(ranged->flags & VX_DWARF_DIE_F_NO_RANGE);
		EXPECT_FALSE(vx_dwarf_die_has_ranges(ranged));
		vx_dwarf_cu_release(cu);
	}
}

vx_dwarf_aranges *lookup(Crafted &cr, uint64_t pc)
{
	return vx_dwarf_aranges_resolve_pc(&cr.dwarf, pc);
}

// The index reads only as far as a lookup needs, then sorts once.
TEST(DwarfAranges, IncrementalThenBinarySearch)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR | VX_LOG_DEBUG);
	Crafted cr;
	cr.sections[".debug_info"] = unit(4, Bytes().u8(0).b);
	cr.sections[".debug_abbrev"] = abbrev_table({});
	cr.sections[".debug_aranges"] = aranges_set({{0x2000, 0x100}, {0x1000, 0x100}}, 0) +
	    aranges_set({{0x500, 0x10}}, 0x40, 4) + aranges_set({{0x9000, 0x10}}, 0x80, 8, 0, 2, true);
	ASSERT_TRUE(cr.init());
	cr.dwarf.relocate = 0x10000;
	vx_dwarf_aranges *t = lookup(cr, 0x12010);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(t->die_offset, 0u);
	EXPECT_EQ(cr.dwarf.aranges.length, 1u);
	EXPECT_EQ(cr.dwarf.aranges.state, VX_DWARF_DEBUG_STATE_RESOLVE);
	// Messages name the function a caller called, or the step the index took.
	EXPECT_TRUE(log_has(":[vx_dwarf_aranges_resolve_pc] Short-circuit for 2010"));
	EXPECT_TRUE(log_has(":[vx_dwarf_aranges_tuple_add] Map: address(0x2000) + length(0x100) = 0"));
	t = lookup(cr, 0x10505);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(t->die_offset, 0x40u);
	EXPECT_EQ(cr.dwarf.aranges.length, 3u);
	// An uncovered PC reads the rest and sorts.
	EXPECT_EQ(lookup(cr, 0x13000), nullptr);
	EXPECT_EQ(cr.dwarf.aranges.state, VX_DWARF_DEBUG_STATE_COMPLETED);
	ASSERT_EQ(cr.dwarf.aranges.length, 4u);
	for (size_t i = 1; i < 4; i++)
		EXPECT_LT(cr.dwarf.aranges.entry[i - 1].address, cr.dwarf.aranges.entry[i].address);
	log_lines().clear();
	for (auto [pc, unit] : {std::pair{0x11000, 0}, {0x120ff, 0}, {0x1900f, 0x80}, {0x10500, 0x40}}) {
		t = lookup(cr, pc);
		ASSERT_NE(t, nullptr) << std::hex << pc;
		EXPECT_EQ(t->die_offset, uint64_t(unit));
	}
	EXPECT_EQ(lookup(cr, 0x11100), nullptr);
	EXPECT_TRUE(log_has(":[vx_dwarf_aranges_resolve_pc] DIE offset for 1000 is 0"));
	EXPECT_TRUE(log_has("DIE offset for 1100 not found (4)."));
}

// A bad set header disables the index for good; tuples are read only while
// they fit in their set.
TEST(DwarfAranges, HostileSets)
{
	std::string good = aranges_set({{0x1000, 0x10}});
	struct Case {
		const char *name;
		std::string bad;
		const char *warning;
	} cases[] = {
	    {"segmented", aranges_set({{0x3000, 0x10}}, 0, 8, 4), "Segmented .debug_range is currently unsupported."},
	    {"address_size_2", aranges_set({{0x3000, 0x10}}, 0, 2), "Only 32-bit and 64-bit architectures are supported (2)"},
	    {"version_6", aranges_set({{0x3000, 0x10}}, 0, 8, 0, 6), "DWARF version 6 is unsupported."},
	    {"length_past_end", aranges_set({{0x3000, 0x10}}, 0, 8, 0, 2, false, 0x1000), "runs past the section end"},
	    {"length64_past_end", aranges_set({{0x3000, 0x10}}, 0, 8, 0, 2, true, -1).substr(0, 20), "runs past the section end"},
	    {"header_cut", Bytes().u32(3).u16(2).u8(0).b, "runs past the section end"},
	    {"length_wraps", Bytes().u32(0xffffffff).u64(~0ULL).b, "runs past the section end"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
		Crafted cr;
		cr.sections[".debug_info"] = unit(4, Bytes().u8(0).b);
		cr.sections[".debug_abbrev"] = abbrev_table({});
		cr.sections[".debug_aranges"] = good + c.bad;
		ASSERT_TRUE(cr.init());
		ASSERT_NE(lookup(cr, 0x1000), nullptr);
		EXPECT_EQ(lookup(cr, 0x3000), nullptr);
		EXPECT_EQ(cr.dwarf.aranges.state, VX_DWARF_DEBUG_STATE_FAIL);
		EXPECT_TRUE(log_has(":[vx_dwarf_aranges_header] ")) << log_lines().size();
		EXPECT_TRUE(log_has(c.warning));
		// Even the tuple already read is never found again.
		EXPECT_EQ(lookup(cr, 0x1000), nullptr);
	}
	// A set whose length ends inside its second tuple: that tuple is not
	// read, and the next set is read from the declared end.
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	Crafted cr;
	cr.sections[".debug_info"] = unit(4, Bytes().u8(0).b);
	cr.sections[".debug_abbrev"] = abbrev_table({});
	std::string cut = Bytes().u32(36).u16(2).u32(0).u8(8).u8(0).u32(0).u64(0x1000).u64(0x10).u64(0x2000).b;
	// The next set starts at offset 40; its tuples are aligned from the
	// section start, at 64.
	std::string next = Bytes().u32(52).u16(2).u32(0x40).u8(8).u8(0).u32(0).u64(0).u64(0x3000).u64(0x10).u64(0).u64(0).b;
	cr.sections[".debug_aranges"] = cut + next;
	ASSERT_TRUE(cr.init());
	ASSERT_NE(lookup(cr, 0x1008), nullptr);
	EXPECT_EQ(lookup(cr, 0x2000), nullptr);
	vx_dwarf_aranges *t = lookup(cr, 0x3008);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(t->die_offset, 0x40u);
	EXPECT_EQ(cr.dwarf.aranges.length, 2u);
	EXPECT_TRUE(log_lines().empty());

	// Sets without a tuple: nothing to sort, nothing found.
	Crafted none;
	none.sections = cr.sections;
	none.sections[".debug_aranges"] = aranges_set({}) + aranges_set({}, 0x40);
	ASSERT_TRUE(none.init());
	EXPECT_EQ(lookup(none, 0x1000), nullptr);
	EXPECT_EQ(none.dwarf.aranges.state, VX_DWARF_DEBUG_STATE_COMPLETED);
	EXPECT_EQ(lookup(none, 0x1000), nullptr);
}

} // namespace
