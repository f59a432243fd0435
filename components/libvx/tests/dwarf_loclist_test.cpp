// Location lists over crafted sections: which entry a PC selects in
// .debug_loc and .debug_loclists, and how broken lists end.
#include <gtest/gtest.h>

#include "dwarf_test.h"
#include "vx/internal/dwarf.h"

using namespace vxi::test;
using namespace vxi::dwarf;

namespace {

constexpr uint64_t kBias = 0x7f0000000000ULL;
constexpr uint64_t kUnitLow = 0x401000;

// A unit with a low/high pair at kUnitLow, and the list section.
struct LocUnit {
	Crafted cr;
	vx_dwarf_cu *cu = nullptr;

	LocUnit(unsigned version, const std::string &lists, uint64_t bias = 0)
	{
		dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
		cr.sections[".debug_abbrev"] =
		    abbrev_table({{1, TAG_compile_unit, false, {{AT_low_pc, FORM_addr}, {AT_high_pc, FORM_data8}}}});
		cr.sections[".debug_info"] = unit(version, Bytes().uleb(1).u64(kUnitLow).u64(0x1000).b);
		if (!lists.empty())
			cr.sections[version >= 5 ? ".debug_loclists" : ".debug_loc"] = lists;
		if (cr.init()) {
			cr.dwarf.relocate = bias;
			cu = vx_dwarf_cu_create(&cr.dwarf, 0, 0);
		}
	}
	~LocUnit() { vx_dwarf_cu_release(cu); }

	// The expression bytes found for pc, or "none" with the error's text
	// (and its detail when there is one).
	std::string find(uint64_t offset, uint64_t pc, uint64_t c_base = 0)
	{
		LocExpr expr{};
		vx_error error{};
		if (vxi::dwarf::vx_dwarf_loc(&cr.dwarf, cu, c_base, offset, pc, expr, &error))
			return std::string(expr.start, expr.end);
		if (error.message == nullptr)
			return "none:";
		return std::string("none:") + (error.error != 0 ? vx_error_message(&error) : error.message);
	}
};

std::string expr(std::initializer_list<uint8_t> bytes)
{
	return std::string(bytes.begin(), bytes.end());
}

// A version 5 entry with a counted expression.
Bytes &counted(Bytes &b, const std::string &e)
{
	return b.uleb(e.size()).raw(e);
}

struct Probe {
	uint64_t pc; // in the file's own addresses
	std::string found;
};

void expect_probes(unsigned version, const std::string &lists, uint64_t offset, const std::vector<Probe> &probes)
{
	for (uint64_t bias : {uint64_t{0}, kBias}) {
		LocUnit u(version, lists, bias);
		ASSERT_NE(u.cu, nullptr);
		for (const Probe &p : probes) {
			SCOPED_TRACE(std::to_string(version) + (bias ? " biased " : " ") + std::to_string(p.pc));
			// The relocated unit base, as frames pass it.
			EXPECT_EQ(u.find(offset, p.pc + bias, kUnitLow + bias), p.found);
			if (bias == 0) {
				// 0: the file's own addresses, the base from the unit.
				EXPECT_EQ(u.find(offset, p.pc, 0), p.found);
			}
		}
	}
}

// Both formats say so when no entry covers the PC.
const std::string kNoEntry = "none:no location entry found";

// Offsets from the unit's base, base selections and absolute entries.
TEST(DwarfLoclist, EntriesFollowTheUnitBaseAndTheBias)
{
	std::string a = expr({0x55}), b = expr({0x56, 0x9f}), c = expr({0x50}), d = expr({0x30, 0x9f});
	// .debug_loc: an empty list, then offsets from the unit base, a base
	// selection and a pair after it.
	Bytes loc;
	loc.u32(0).u32(0);
	loc.u32(0x10).u32(0x20).u16(1).raw(a).u32(0x20).u32(0x30).u16(2).raw(b);
	loc.u32(0xffffffff).u32(0x9000).u32(0x4).u32(0x8).u16(1).raw(c).u32(0).u32(0);
	expect_probes(4, loc.b, 8,
	    {{kUnitLow + 0x10, a}, {kUnitLow + 0x1f, a}, {kUnitLow + 0x25, b}, {kUnitLow + 0x30, kNoEntry},
	        {0x9004, c}, {0x9008, kNoEntry}, {0x10, kNoEntry}});
	expect_probes(2, loc.b, 0, {{kUnitLow + 0x10, kNoEntry}});

	Bytes lle;
	counted(lle.u8(4).uleb(0x10).uleb(0x20), a);
	lle.u8(1).uleb(7);
	counted(lle.u8(3).uleb(1).uleb(0x100), d);
	lle.u8(6).u64(0x4000);
	counted(lle.u8(4).uleb(0).uleb(8), b);
	counted(lle.u8(7).u64(0x9000).u64(0x9010), c);
	counted(lle.u8(8).u64(0xa000).uleb(0x10), d);
	lle.u8(0);
	expect_probes(5, lle.b, 0,
	    {{kUnitLow + 0x10, a}, {kUnitLow + 0x20, kNoEntry}, {0x4000, b}, {0x4007, b}, {0x4008, kNoEntry},
	        {0x9000, c}, {0x900f, c}, {0xa00f, d}, {0xa010, kNoEntry}, {kUnitLow + 0x1000, kNoEntry}});
}

// A base selection wins over any c_base, and a
// default location answers every PC.
TEST(DwarfLoclist, BaseSelectionAndDefaultLocation)
{
	std::string a = expr({0x51});
	Bytes loc;
	loc.u32(0xffffffff).u32(0x8000).u32(0x10).u32(0x20).u16(1).raw(a).u32(0).u32(0);
	LocUnit u4(4, loc.b);
	for (uint64_t c_base : {uint64_t{0}, uint64_t{0x1234}, kUnitLow})
		EXPECT_EQ(u4.find(0, 0x8010, c_base), a);

	Bytes lle;
	counted(lle.u8(5), a).u8(0);
	LocUnit u5(5, lle.b);
	for (uint64_t pc : {uint64_t{0}, uint64_t{0x1234}, ~uint64_t(0)})
		EXPECT_EQ(u5.find(0, pc), a);
	// A matching entry wins over the default location seen before it.
	Bytes both;
	counted(both.u8(5), a);
	counted(both.u8(7).u64(0x100).u64(0x200), expr({0x52})).u8(0);
	LocUnit u6(5, both.b);
	EXPECT_EQ(u6.find(0, 0x180), expr({0x52}));
	EXPECT_EQ(u6.find(0, 0x280), a);
}

// Lists cut short, or starting at or past the section end, end the walk as
// running out of entries does, in both formats; nothing past the section is
// read. An entry kind of no known size fails the walk with its own message.
TEST(DwarfLoclist, BrokenListsEndTheWalk)
{
	struct Case {
		const char *name;
		unsigned version;
		std::string list;
		std::string found;
		uint64_t offset = 1;
	} cases[] = {
	    {"at_section_end_4", 4, "", kNoEntry},
	    {"length_cut", 4, Bytes().u32(0x10).u32(0x20).u8(0).b, kNoEntry},
	    {"pair_cut", 4, Bytes().u32(0x10).u16(0x20).b, kNoEntry},
	    {"length_past_end", 4, Bytes().u32(0x0).u32(0x100).u16(0x40).u8(0x50).b, kNoEntry},
	    {"base_cut", 4, Bytes().u32(0xffffffff).u16(0).b, kNoEntry},
	    {"past_section_end_4", 4, "", kNoEntry, 2},
	    {"at_section_end_5", 5, "", kNoEntry},
	    {"past_section_end_5", 5, "", kNoEntry, ~uint64_t(0)},
	    {"counted_past_end", 5, Bytes().u8(4).uleb(0).uleb(0x100).uleb(0x40).u8(0x50).b, kNoEntry},
	    {"start_end_cut", 5, Bytes().u8(7).u64(0).u32(0).b, kNoEntry},
	    {"leb_cut", 5, Bytes().u8(8).u64(0).u8(0x80).b, kNoEntry},
	    // The default location seen before still answers.
	    {"default_then_cut", 5, Bytes().u8(5).uleb(1).u8(0x53).u8(4).uleb(0).b, expr({0x53})},
	    // No known size: the walk fails, without the default location.
	    {"kind_9", 5, Bytes().u8(5).uleb(1).u8(0x53).u8(9).u8(0).b, "none:unknown location list entry kind: 0x9"},
	    // The length is taken modulo 65,536.
	    {"length_modulo", 5, Bytes().u8(4).uleb(0).uleb(0x100).uleb(0x10001).u8(0x54).u8(0).b, expr({0x54})},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// A one-byte first list keeps the section present when the list is empty.
		std::string lists = std::string(1, '\0') + c.list;
		LocUnit u(c.version, lists);
		ASSERT_NE(u.cu, nullptr);
		EXPECT_EQ(u.find(c.offset, kUnitLow + 0x10, kUnitLow), c.found);
		EXPECT_TRUE(log_lines().empty());
	}
}

TEST(DwarfLoclist, MissingSectionsAndUnits)
{
	LocUnit u4(4, ""), u5(5, "");
	EXPECT_EQ(u4.find(0, 0), "none:no .debug_loc section");
	EXPECT_EQ(u5.find(0, 0), "none:no .debug_loclists section");
	LocExpr e{};
	vx_error error{};
	EXPECT_FALSE(vxi::dwarf::vx_dwarf_loc(&u4.cr.dwarf, nullptr, 0, 0, 0, e, &error));
	EXPECT_TRUE(log_has("Unexpected NULL compilation unit"));
}

// The innermost frame tests its own PC; an outer one the byte before its
// return address, unless a signal interrupted it.
TEST(DwarfLoclist, FramePc)
{
	struct {
		FramePc frame;
		uint64_t pc;
	} cases[] = {
	    {{0x1000, false, 0}, 0x1000}, {{0x1000, true, 0}, 0xfff}, {{0x1000, true, 1}, 0x1000},
	    {{0x1000, true, 16}, 0x1000}, {{0x1000, true, 2 | 4}, 0xfff},
	};
	for (const auto &c : cases)
		EXPECT_EQ(frame_lookup_pc(c.frame), c.pc);
}

} // namespace
