// Frame resolution over crafted DWARF: the frame-base forms (expressions,
// location lists by section offset and by constant, registers, bad forms),
// an abstract-origin cycle, scopes nested deep, the unit-header scan over
// version 5 units and units given by range lists, and the entry values of
// call-site parameters.
#include <gtest/gtest.h>

#include <sys/queue.h>

#include "dwarf_test.h"
#include "fake_target.h"
#include "frame_stack.h"
#include "small_stack.h"
#include "vx/arch.h"
#include "vx/dwarf_expr.h"
#include "vx/dwarf_frame.h"
#include "vx/frame.h"
#include "vx/process.h"
#include "vx/internal/dwarf.h"
#include "vx/register.h"
#include "vx/variable.h"
#include "vx/vx_unwind.h"

using namespace vxi::test;
using namespace vxi::dwarf;

namespace {

// DWARF 5 tag and attribute codes, given by value so the crafted abbreviation tables below can
// name them.
enum : uint64_t {
	TAG_formal_parameter = 0x05,
	TAG_call_site_parameter = 0x49,
	AT_declaration = 0x3c,
	AT_frame_base = 0x40,
	AT_call_value = 0x7e,
	AT_call_origin = 0x7f,
	AT_call_data_value = 0x86,
};

// Writes a DW_FORM_exprloc body: a ULEB128 byte count, then the bytes. Operands travel inside ops,
// so the count covers opcode and operand bytes alike.
void exprloc(Bytes &b, std::initializer_list<uint8_t> ops)
{
	b.uleb(ops.size());
	for (uint8_t op : ops)
		b.u8(op);
}

// Maps a DWARF register number to the architecture's id before storing. On x86-64, 16 is the
// return address, 7 rsp, 6 rbp, 5 rdi, 4 rsi, 3 rbx, 2 rcx, 1 rdx and 0 rax. A failed ASSERT here
// returns only from this helper, not from the calling test.
void reg_store(vx_unwind_cursor &c, int64_t dwarf_number, uint64_t value)
{
	ASSERT_TRUE(vx_register_set_store(&c.registers, &x86_64_arch, x86_64_arch.dwarf_register_id(dwarf_number), value));
}

// args and fprm run in parallel: fprm[i] is the fprm_offset of the parameter named args[i].
struct Names {
	std::vector<std::string> args, locals;
	std::vector<uint32_t> fprm;
};

// Walks the frame's variable list in list order and sorts each entry by its parameter hint bit, so
// the vectors keep the order the resolver produced.
Names variables(vx_frame *frame)
{
	Names n;
	vx_variable *v;
	TAILQ_FOREACH(v, &frame->variables, linkage)
	{
		if (v->hint & VX_VARIABLE_HINT_PARAMETER) {
			n.args.push_back(v->name);
			n.fprm.push_back(v->fprm_offset);
		} else {
			n.locals.push_back(v->name);
		}
	}
	return n;
}

// One unit [0x1000, 0x1800) with a subprogram per frame-base form, each
// holding a parameter and a local; its location lists are in .debug_loc
// (version 4) or .debug_loclists (version 5).
struct FrameBaseUnit {
	Crafted cr;
	FrameBaseUnit(unsigned version = 4)
	{
		std::vector<Decl> decls = {
		    {1, TAG_compile_unit, true, {{AT_name, FORM_string}, {AT_low_pc, FORM_addr}, {AT_high_pc, FORM_data8}}},
		    {2, TAG_subprogram, true,
		        {{AT_name, FORM_string}, {AT_low_pc, FORM_addr}, {AT_high_pc, FORM_data8}, {AT_frame_base, FORM_exprloc}}},
		    {3, TAG_subprogram, true,
		        {{AT_name, FORM_string}, {AT_low_pc, FORM_addr}, {AT_high_pc, FORM_data8},
		            {AT_frame_base, FORM_sec_offset}}},
		    {4, TAG_subprogram, true,
		        {{AT_name, FORM_string}, {AT_low_pc, FORM_addr}, {AT_high_pc, FORM_data8}, {AT_frame_base, FORM_data4}}},
		    {5, TAG_subprogram, true,
		        {{AT_name, FORM_string}, {AT_low_pc, FORM_addr}, {AT_high_pc, FORM_data8}, {AT_frame_base, FORM_string}}},
		    {6, TAG_formal_parameter, false, {{AT_name, FORM_string}, {AT_location, FORM_exprloc}}},
		    {7, TAG_variable, false, {{AT_name, FORM_string}, {AT_location, FORM_exprloc}}},
		    {8, TAG_subprogram, true,
		        {{AT_name, FORM_string}, {AT_low_pc, FORM_addr}, {AT_high_pc, FORM_data8},
		            {AT_abstract_origin, FORM_ref4}}},
		    {9, TAG_subprogram, true, {{AT_abstract_origin, FORM_ref4}}},
		    {10, TAG_variable, false, {{AT_name, FORM_string}}},
		};
		// Each subprogram gets parameter "p" at DW_OP_fbreg +8 and local "l" at DW_OP_fbreg -8
		// (SLEB 0x78), then a 0 that closes its children.
		auto params = [](Bytes &d) {
			d.uleb(6).str("p");
			exprloc(d, {0x91, 0x08});
			d.uleb(7).str("l");
			exprloc(d, {0x91, 0x78});
			d.u8(0);
		};
		// high_pc is FORM_data8, so it is a length: each subprogram covers [low, low + 0x100).
		auto head = [](Bytes &d, uint64_t code, const char *name, uint64_t low) {
			d.uleb(code).str(name).u64(low).u64(0x100);
		};
		Bytes d;
		// The unit spans [0x1000, 0x1800). Its low_pc is the base the location lists are relative
		// to.
		d.uleb(1).str("unit.c").u64(0x1000).u64(0x800);
		head(d, 2, "cfa", 0x1000);
		exprloc(d, {0x9c}); // DW_OP_call_frame_cfa
		params(d);
		head(d, 2, "breg", 0x1100);
		exprloc(d, {0x76, 0x00}); // DW_OP_breg6 0
		params(d);
		head(d, 2, "reg", 0x1200);
		exprloc(d, {0x56}); // DW_OP_reg6
		params(d);
		head(d, 3, "loclist", 0x1300);
		// Section offset 0 names the first list, which covers [0x1300, 0x1400).
		d.u32(0);
		params(d);
		head(d, 4, "nolist", 0x1400);
		// Offset 0x14 names the second list, which covers only [0x1000, 0x1010). A pc of 0x1410
		// finds no entry there.
		d.u32(0x14);
		params(d);
		head(d, 5, "bad", 0x1500);
		// A string is not a form the resolver accepts for a frame base; the "bad" case expects
		// that failure.
		d.str("x");
		params(d);
		// An out-of-line instance whose origin names it back: a cycle.
		const uint64_t header = version >= 5 ? 12 : 11;
		uint64_t cyc = header + d.b.size();
		head(d, 8, "cyc", 0x1600);
		// The ref4 to the origin is written as 0 and patched once the origin DIE's offset is
		// known. The unit sits at the start of .debug_info, so unit-relative refs equal section
		// offsets.
		size_t patch = d.b.size();
		d.u32(0);
		d.uleb(7).str("own");
		exprloc(d, {0x91, 0x00});
		d.u8(0);
		// The origin (abbrev 9) starts right after cyc's children terminator.
		uint64_t origin = header + d.b.size();
		// Patches the four bytes of the ref4 in little-endian order.
		for (int i = 0; i < 4; i++)
			d.b[patch + i] = static_cast<char>(origin >> (8 * i));
		// The origin's own abstract_origin points back at cyc, which closes the cycle.
		d.uleb(9).u32(cyc);
		d.uleb(7).str("ov");
		exprloc(d, {0x91, 0x10});
		// "gone" has no location, so the scan test expects it to be left out.
		d.uleb(10).str("gone");
		d.u8(0);
		// The first 0 ends the origin's children and the second ends the unit's.
		d.u8(0);
		// Relative to the unit base 0x1000: one list covering "loclist", one
		// (at 0x14) covering only [0x1000, 0x1010). .debug_loc has pairs of
		// the object's 32-bit width; .debug_loclists offset pairs.
		Bytes loc;
		if (version >= 5) {
			// DW_LLE_offset_pair [0x300, 0x400) from the unit base, a 2-byte DW_OP_breg7 +16
			// expression, then DW_LLE_end_of_list. With rsp = 0x6000 this gives the expected
			// 0x6010.
			loc.u8(4).uleb(0x300).uleb(0x400).uleb(2).u8(0x77).u8(0x10).u8(0);
			// Pads the section so the second list starts at 0x14, the offset the "nolist" DIE
			// gives.
			loc.b.resize(0x14, '\0');
			loc.u8(4).uleb(0).uleb(0x10).uleb(1).u8(0x9c).u8(0);
		} else {
			// Each entry is a begin/end pair of 32-bit words, a 16-bit expression length and the
			// expression; a 0/0 pair ends the list. 4+4+2+2+8 = 0x14 bytes, so the next list lands
			// at 0x14 with no padding.
			loc.u32(0x300).u32(0x400).u16(2).u8(0x77).u8(0x10).u32(0).u32(0);
			loc.u32(0x0).u32(0x10).u16(1).u8(0x9c).u32(0).u32(0);
		}
		cr.sections = {{".debug_abbrev", abbrev_table(decls)}, {".debug_info", unit(version, d.b)},
		    {version >= 5 ? ".debug_loclists" : ".debug_loc", loc.b}};
		EXPECT_TRUE(cr.init());
		// Confirms that the patched reference resolves to the origin DIE, so the cycle is really
		// in place before any case runs.
		EXPECT_EQ(origin_offset(cyc), origin);
	}
	// Loads unit 0 and returns the offset of the DIE that cyc links to. It returns 0 when any step
	// fails, and 0 can never equal a real origin offset.
	uint64_t origin_offset(uint64_t cyc)
	{
		vx_dwarf_cu *cu = vx_dwarf_cu_create(&cr.dwarf, 0, VX_DWARF_CU_CREATE_LOAD);
		vx_dwarf_die *die = cu != nullptr ? vx_dwarf_die_get(&cr.dwarf, cyc) : nullptr;
		return die != nullptr && die->linkage != nullptr ? die->linkage->offset : 0;
	}
};

// rbp_valid controls whether register 6 is stored. When ok is false, base is unused and error
// holds the expected message.
struct FrameCase {
	const char *name;
	uint64_t pc;
	bool rbp_valid;
	bool ok;
	uint64_t base;
	const char *error;
	unsigned version = 4;
};

class FrameBase : public testing::TestWithParam<FrameCase> {};

TEST_P(FrameBase, FormsGiveTheBaseOrTheFailure)
{
	const FrameCase &c = GetParam();
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	FrameBaseUnit u(c.version);
	FakeTarget fake(428101);
	FakeProcess fp(fake);
	ASSERT_TRUE(fp.attached);
	vx_unwind_cursor cursor{};
	cursor.process = &fp.process;
	cursor.flags = VX_UNWIND_CURSOR_F_REGISTERS;
	// Register 16 is the return-address column; its value is taken as the frame's pc.
	reg_store(cursor, 16, c.pc);
	// rsp = 0x6000 feeds the location-list expression DW_OP_breg7 +16.
	reg_store(cursor, 7, 0x6000);
	// Leaving rbp unset makes breg6 fail with "invalid register" and reg6 fail with "base value
	// not defined".
	if (c.rbp_valid)
		reg_store(cursor, 6, 0x7000);
	vx_frame frame;
	vx_frame_init(&frame, &cursor);
	// DW_OP_call_frame_cfa takes this value as the base in the "cfa" case.
	frame.cfa = 0x8000;
	// Flag 0 asks for no inline-frame scan.
	bool ok = vx_dwarf_resolve_frame(&frame, &u.cr.dwarf, 0);
	ASSERT_EQ(ok, c.ok) << vx_error_message(&frame.error);
	if (!c.ok) {
		// On failure the FAILED flag is set and RESOLVED is not.
		EXPECT_EQ(frame.flags & (VX_FRAME_F_RESOLVED | VX_FRAME_F_FAILED), VX_FRAME_F_FAILED);
		EXPECT_STREQ(frame.error.message, c.error);
		// A failed frame stays failed.
		EXPECT_FALSE(vx_dwarf_resolve_frame(&frame, &u.cr.dwarf, 0));
		frame_release(&frame);
		return;
	}
	// Success must leave exactly RESOLVED, with no other flag.
	EXPECT_EQ(frame.flags, VX_FRAME_F_RESOLVED);
	EXPECT_STREQ(frame.name, c.name);
	EXPECT_EQ(frame.frame_base, c.base);
	// The cursor carries the base for expressions evaluated on it later.
	EXPECT_TRUE(frame.cursor.flags & VX_UNWIND_CURSOR_F_FRAME);
	EXPECT_EQ(frame.cursor.fb, c.base);
	EXPECT_EQ(frame.cursor.cfa, 0x8000u);
	Names n = variables(&frame);
	EXPECT_EQ(n.args, std::vector<std::string>{"p"});
	// The single parameter gets fprm_offset 1, and the frame's count fprm matches it.
	EXPECT_EQ(n.fprm, std::vector<uint32_t>{1});
	EXPECT_EQ(n.locals, std::vector<std::string>{"l"});
	EXPECT_EQ(frame.fprm, 1u);
	// "p" precedes "l" in DIE order, so it is expected at the head of the list.
	vx_variable *p = TAILQ_FIRST(&frame.variables);
	EXPECT_EQ(p->context.type, VX_VARIABLE_CONTEXT_FRAME);
	EXPECT_EQ(p->context.frame, &frame);
	EXPECT_TRUE(p->location.flags & VX_DWARF_DIE_F_LOCATION);
	EXPECT_EQ(p->location.value.attribute->name, uint64_t{AT_location});
	// c_base is the unit's low_pc, 0x1000.
	EXPECT_EQ(p->c_base, 0x1000u);
	// The second call returns true; the unchanged fprm count below shows the variables were not
	// appended again.
	EXPECT_TRUE(vx_dwarf_resolve_frame(&frame, &u.cr.dwarf, 0));
	EXPECT_EQ(frame.fprm, 1u) << "a resolved frame is not scanned again";
	frame_release(&frame);
}

// "none" uses pc 0x1700. It lies inside the unit, but cyc ends there (its range end is exclusive),
// so no subprogram covers it.
INSTANTIATE_TEST_SUITE_P(Cases, FrameBase,
    testing::Values(FrameCase{"cfa", 0x1010, true, true, 0x8000, nullptr},
        FrameCase{"breg", 0x1110, true, true, 0x7000, nullptr},
        FrameCase{"breg", 0x1110, false, false, 0, "invalid register"},
        FrameCase{"reg", 0x1210, true, true, 0x7000, nullptr},
        FrameCase{"reg", 0x1210, false, false, 0, "base value not defined"},
        FrameCase{"loclist", 0x1310, true, true, 0x6010, nullptr},
        FrameCase{"nolist", 0x1410, true, true, 0, nullptr},
        // .debug_loclists answers as .debug_loc does: no entry covering the
        // PC leaves the base 0 and the frame resolved.
        FrameCase{"loclist", 0x1310, true, true, 0x6010, nullptr, 5},
        FrameCase{"nolist", 0x1410, true, true, 0, nullptr, 5},
        FrameCase{"bad", 0x1510, true, false, 0, "unsupported frame base form"},
        FrameCase{"none", 0x1700, true, false, 0, "failed to find frame debug information"}),
    [](const testing::TestParamInfo<FrameCase> &info) {
	    // Case names must be unique per suite. The suffixes tell apart the two breg, reg, loclist
	    // and nolist rows.
	    return std::string(info.param.name) + (info.param.rbp_valid ? "" : "_no_rbp") +
	        (info.param.version >= 5 ? "_v5" : "");
    });

// The frame at pc resolved with inline frames over a DWARF object, on a
// thread with a small stack.
struct ScannedFrame {
	// Each fixture uses its own target seed.
	FakeTarget fake{428102};
	FakeProcess fp{fake};
	vx_unwind_cursor cursor{};
	vx_frame frame;
	bool resolved = false;

	ScannedFrame(vx_dwarf *dwarf, uint64_t pc)
	{
		EXPECT_TRUE(fp.attached);
		cursor.process = &fp.process;
		cursor.flags = VX_UNWIND_CURSOR_F_REGISTERS;
		reg_store(cursor, 16, pc);
		vx_frame_init(&frame, &cursor);
		// Resolution runs with VX_DWARF_FRAME_INLINE, so inlined scopes become child frames.
		on_small_stack([&] { resolved = vx_dwarf_resolve_frame(&frame, dwarf, VX_DWARF_FRAME_INLINE); });
	}
	// Releases the frame whether or not resolution succeeded.
	~ScannedFrame() { frame_release(&frame); }
};

// An origin cycle is followed one level: the instance's own variables, then
// the located ones of its origin, once.
TEST(FrameScan, AbstractOriginCycleIsFollowedOnce)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	FrameBaseUnit u;
	ScannedFrame s(&u.cr.dwarf, 0x1610);
	ASSERT_TRUE(s.resolved);
	vx_frame &frame = s.frame;
	EXPECT_STREQ(frame.name, "cyc");
	Names n = variables(&frame);
	// "own" is the instance's own variable and "ov" is taken from the origin. "gone" lacks a
	// location, and following the cycle back to cyc adds nothing twice.
	EXPECT_EQ(n.locals, (std::vector<std::string>{"own", "ov"}));
	EXPECT_TRUE(TAILQ_EMPTY(&frame.inlined.head));
}

// Scopes nested nearly as deep as a unit may hold: lexical blocks and
// inlined calls alternating, 120 of each, all covering the pc, each with a
// local. The scan takes every one, on a thread with a small stack.
TEST(FrameScan, DeepScopesOnASmallStack)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	constexpr int kPairs = 120;
	// DWARF codes for lexical block, inlined subroutine, call file and call line.
	constexpr uint64_t kBlock = 0x0b, kInlined = 0x1d, kCallFile = 0x58, kCallLine = 0x59;
	std::vector<Decl> decls = {
	    {1, TAG_compile_unit, true, {{AT_name, FORM_string}, {AT_low_pc, FORM_addr}, {AT_high_pc, FORM_data8}}},
	    {2, TAG_subprogram, true, {{AT_name, FORM_string}, {AT_low_pc, FORM_addr}, {AT_high_pc, FORM_data8}}},
	    {3, TAG_subprogram, false, {{AT_name, FORM_string}}},
	    {4, kBlock, true, {{AT_low_pc, FORM_addr}, {AT_high_pc, FORM_data8}}},
	    {5, kInlined, true,
	        {{AT_abstract_origin, FORM_ref4}, {AT_low_pc, FORM_addr}, {AT_high_pc, FORM_data8},
	            {kCallFile, FORM_data1}, {kCallLine, FORM_data1}}},
	    {6, TAG_variable, false, {{AT_name, FORM_string}, {AT_location, FORM_exprloc}}},
	};
	Bytes d;
	d.uleb(1).str("deep.c").u64(0x1000).u64(0x800);
	// 11 is the version 4 header size, so leaf is the section offset of the abstract "leaf" DIE.
	uint64_t leaf = 11 + d.b.size();
	d.uleb(3).str("leaf");
	d.uleb(2).str("deep").u64(0x1000).u64(0x100);
	for (int i = 0; i < kPairs; i++) {
		// Each block has children. Its local is followed by an inlined call, and the next block is
		// opened inside that call, so nesting reaches 240 scopes below "deep".
		d.uleb(4).u64(0x1000).u64(0x100).uleb(6).str("b" + std::to_string(i));
		exprloc(d, {0x91, 0x00});
		// call_file is 1 and call_line is i + 1, so each inlined call has its own line.
		d.uleb(5).u32(leaf).u64(0x1000).u64(0x100).u8(1).u8(i + 1).uleb(6).str("i" + std::to_string(i));
		exprloc(d, {0x91, 0x00});
	}
	// Closes the 240 nested scopes, then "deep", then the unit.
	for (int i = 0; i < 2 * kPairs + 2; i++)
		d.u8(0);
	Crafted cr;
	cr.sections = {{".debug_abbrev", abbrev_table(decls)}, {".debug_info", unit(4, d.b)}};
	ASSERT_TRUE(cr.init());
	ScannedFrame s(&cr.dwarf, 0x1010);
	ASSERT_TRUE(s.resolved);
	vx_frame &frame = s.frame;
	EXPECT_STREQ(frame.name, "deep");
	// Only b0 sits outside every inlined call, so it is the function frame's only local.
	EXPECT_EQ(variables(&frame).locals, std::vector<std::string>{"b0"});
	size_t inlined = 0, locals = 0;
	vx_frame *f;
	TAILQ_FOREACH(f, &frame.inlined.head, inlined.link)
	{
		inlined++;
		EXPECT_STREQ(f->name, "leaf");
		locals += variables(f).locals.size();
	}
	EXPECT_EQ(inlined, size_t{kPairs});
	// The inline frames hold i0..i119 (120) and b1..b119 (119), which makes 239 = 2*120 - 1.
	EXPECT_EQ(locals, size_t{2 * kPairs - 1});
}

// Units found by the header scan alone: a version 5 unit, and a unit given
// by a range list that is not the last one; the function sits in a
// namespace.
TEST(FrameDie, UnitScanFindsVersion5AndRangeListUnits)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	std::vector<Decl> decls = {
	    {1, TAG_compile_unit, true, {{AT_name, FORM_string}, {AT_low_pc, FORM_addr}, {AT_high_pc, FORM_data8}}},
	    {2, TAG_compile_unit, true, {{AT_name, FORM_string}, {AT_low_pc, FORM_addr}, {AT_ranges, FORM_sec_offset}}},
	    {3, TAG_subprogram, false, {{AT_name, FORM_string}, {AT_low_pc, FORM_addr}, {AT_high_pc, FORM_data8}}},
	    {4, TAG_namespace, true, {{AT_name, FORM_string}}},
	};
	Bytes v5, ranged, last;
	v5.uleb(1).str("five.c").u64(0x2000).u64(0x100);
	v5.uleb(3).str("v5fn").u64(0x2000).u64(0x100).u8(0);
	// low_pc 0 with ranges at offset 0 gives this unit the single range [0x3000, 0x3100).
	ranged.uleb(2).str("ranged.cc").u64(0).u32(0);
	// nsfn is nested in namespace "ns". The two zeros close the namespace and then the unit.
	ranged.uleb(4).str("ns").uleb(3).str("nsfn").u64(0x3000).u64(0x100).u8(0).u8(0);
	last.uleb(1).str("last.c").u64(0x1000).u64(0x100);
	last.uleb(3).str("last").u64(0x1000).u64(0x100).u8(0);
	Bytes ranges;
	// .debug_ranges pairs here are 32-bit, and a 0/0 pair ends the list.
	ranges.u32(0x3000).u32(0x3100).u32(0).u32(0);
	Crafted cr;
	cr.sections = {{".debug_abbrev", abbrev_table(decls)},
	    {".debug_info", unit(5, v5.b) + unit(4, ranged.b) + unit(4, last.b)}, {".debug_ranges", ranges.b}};
	ASSERT_TRUE(cr.init());
	for (const auto &[pc, name] : std::vector<std::pair<uint64_t, std::string>>{
	         {0x3050, "nsfn"}, {0x2050, "v5fn"}, {0x1050, "last"}}) {
		SCOPED_TRACE(name);
		vx_dwarf_cu *cu = nullptr;
		vx_dwarf_die *die = nullptr;
		ASSERT_TRUE(vx_dwarf_frame_die(&cr.dwarf, pc, 0, &cu, &die, nullptr));
		ASSERT_NE(die, nullptr);
		EXPECT_EQ(vx_dwarf_die_name(die), name);
		EXPECT_EQ(die->cu, cu);
		// Resolving the pc from the returned unit must give the same DIE the frame lookup found.
		EXPECT_EQ(vx_dwarf_cu_resolve_pc(cu, pc), die);
	}
	vx_dwarf_die *die = nullptr;
	// 0x5000 lies in no unit, so there is neither a unit nor a DIE.
	EXPECT_EQ(vx_dwarf_cu_pc(&cr.dwarf, 0x5000, &die), nullptr);
}

// Subprograms given only by range lists, their parts interleaved: the
// process's index finds each PC's function without walking every list.
TEST(SubprogramIndex, RangeOnlySubprogramsInterleaved)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	std::vector<Decl> decls = {
	    {1, TAG_compile_unit, true, {{AT_name, FORM_string}, {AT_low_pc, FORM_addr}, {AT_ranges, FORM_sec_offset}}},
	    {2, TAG_subprogram, false, {{AT_name, FORM_string}, {AT_ranges, FORM_sec_offset}}},
	};
	Bytes d;
	// Offset 0 is the unit's list, which covers [0x1000, 0x1100), [0x2000, 0x2100) and [0x3000,
	// 0x3200).
	d.uleb(1).str("split.c").u64(0).u32(0);
	// The unit list takes three pairs plus a terminator, 8 words or 0x20 bytes. f1's list of two
	// pairs plus a terminator takes 24 bytes, so f2's starts at 0x38.
	d.uleb(2).str("f1").u32(0x20);
	d.uleb(2).str("f2").u32(0x38);
	d.u8(0);
	Bytes ranges;
	ranges.u32(0x1000).u32(0x1100).u32(0x2000).u32(0x2100).u32(0x3000).u32(0x3200).u32(0).u32(0);
	ranges.u32(0x3000).u32(0x3100).u32(0x1000).u32(0x1100).u32(0).u32(0); // f1 at 0x20
	ranges.u32(0x2000).u32(0x2100).u32(0x3100).u32(0x3200).u32(0).u32(0); // f2 at 0x38
	Crafted cr;
	cr.sections = {{".debug_abbrev", abbrev_table(decls)}, {".debug_info", unit(4, d.b)}, {".debug_ranges", ranges.b}};
	ASSERT_TRUE(cr.init());
	vx_dwarf_cu *cu = vx_dwarf_cu_create(&cr.dwarf, 0, VX_DWARF_CU_CREATE_LOAD);
	ASSERT_NE(cu, nullptr);
	FakeTarget fake(428104);
	FakeProcess fp(fake);
	ASSERT_TRUE(fp.attached);
	// Puts the loaded unit into the process's index, which the lookups below query.
	vx_process_cu_cache(&fp.process, cu);
	// 0x30ff is the last byte of f1's [0x3000, 0x3100) and 0x3100 is the first byte of f2's part.
	// 0x2500 falls in a gap, 0x3200 is the exclusive end, and 0x0fff comes before every range.
	for (const auto &[pc, name] : std::vector<std::pair<uint64_t, const char *>>{{0x1050, "f1"}, {0x3050, "f1"},
	         {0x30ff, "f1"}, {0x3100, "f2"}, {0x2000, "f2"}, {0x31ff, "f2"}, {0x2500, nullptr}, {0x3200, nullptr},
	         {0x0fff, nullptr}}) {
		SCOPED_TRACE(pc);
		vx_dwarf_die *die = vx_process_subprogram_get(&fp.process, nullptr, pc);
		if (name == nullptr) {
			EXPECT_EQ(die, nullptr);
			continue;
		}
		ASSERT_NE(die, nullptr);
		EXPECT_STREQ(vx_dwarf_die_name(die), name);
		// Passing the unit explicitly must return the same DIE as a lookup with no unit.
		EXPECT_EQ(vx_process_subprogram_get(&fp.process, cu, pc), die);
	}
	vx_dwarf_cu_release(cu);
}

// Parameters of one call site at return address 0x1050, each passed in
// another register and described another way; and a call at 0x1060 whose
// callee is named by a declaration of f1, asked for by a frame of f1, of
// f2 or of an unknown function.
struct EntryCase {
	const char *name;
	uint64_t ret;
	uint32_t kind;
	uint64_t reg; // DWARF number of the entry's register
	bool ok;
	uint64_t value;
	const char *error;
	const char *function = nullptr; // the frame's function, when known
	// The answer's kind: a register without DW_OP_stack_value held the
	// variable's address.
	uint32_t result_kind = VX_DWARF_EXPR_ADDRESS;
};

class EntryValue : public testing::TestWithParam<EntryCase> {};

TEST_P(EntryValue, CallSiteParameters)
{
	const EntryCase &c = GetParam();
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	// Attribute 0x7d holds the call site's return address, which is matched against the caller's
	// pc.
	std::vector<Decl> decls = {
	    {1, TAG_compile_unit, true, {{AT_name, FORM_string}, {AT_low_pc, FORM_addr}, {AT_high_pc, FORM_data8}}},
	    {2, TAG_subprogram, true, {{AT_name, FORM_string}, {AT_low_pc, FORM_addr}, {AT_high_pc, FORM_data8}}},
	    {3, TAG_call_site, true, {{0x7d, FORM_addr}}},
	    {4, TAG_call_site_parameter, false, {{AT_location, FORM_exprloc}, {AT_call_value, FORM_exprloc}}},
	    {5, TAG_call_site_parameter, false, {{AT_location, FORM_exprloc}, {AT_call_data_value, FORM_exprloc}}},
	    {6, TAG_call_site_parameter, false, {{AT_location, FORM_exprloc}}},
	    {7, TAG_subprogram, false, {{AT_name, FORM_string}, {AT_declaration, FORM_flag_present}}},
	    {8, TAG_subprogram, false, {{AT_name, FORM_string}, {AT_low_pc, FORM_addr}, {AT_high_pc, FORM_data8}}},
	    {9, TAG_call_site, true, {{0x7d, FORM_addr}, {AT_call_origin, FORM_ref4}}},
	};
	constexpr uint64_t kHeader = 11; // a version 4 unit header
	Bytes d;
	std::map<std::string, uint64_t> at;
	d.uleb(1).str("cs.c").u64(0x1000).u64(0x100);
	// Offsets are recorded by name so a case can pick the frame's function DIE.
	at["f1 declaration"] = kHeader + d.b.size();
	d.uleb(7).str("f1");
	at["f1"] = kHeader + d.b.size();
	d.uleb(8).str("f1").u64(0x3000).u64(0x100);
	at["f2"] = kHeader + d.b.size();
	d.uleb(8).str("f2").u64(0x3100).u64(0x100);
	d.uleb(2).str("caller").u64(0x1000).u64(0x100);
	// The call at 0x1060 names the declaration of f1 as its callee and passes one parameter, rdi =
	// rbx + 8.
	d.uleb(9).u64(0x1060).u32(at["f1 declaration"]);
	d.uleb(4);
	exprloc(d, {0x55});       // rdi
	exprloc(d, {0x73, 0x08}); // rbx + 8
	d.u8(0);
	d.uleb(3).u64(0x1050);
	d.uleb(4);
	exprloc(d, {0x55});       // rdi
	exprloc(d, {0x73, 0x08}); // rbx + 8: callee-saved
	d.uleb(4);
	exprloc(d, {0x54});       // rsi
	// DW_OP_breg1 +0 reads rdx, which does not survive the call, so the "clobbered" case fails.
	exprloc(d, {0x71, 0x00}); // rdx: call-clobbered
	d.uleb(5);
	exprloc(d, {0x51}); // rdx
	// DW_OP_lit0 as a data value; the "data_value" case expects this attribute to be refused.
	exprloc(d, {0x30});
	d.uleb(6);
	exprloc(d, {0x52}); // rcx: nothing known
	// Closes the 0x1050 call site, "caller" and the unit.
	d.u8(0).u8(0).u8(0);
	Crafted cr;
	cr.sections = {{".debug_abbrev", abbrev_table(decls)}, {".debug_info", unit(4, d.b)}};
	ASSERT_TRUE(cr.init());
	vx_dwarf_cu *cu = vx_dwarf_cu_create(&cr.dwarf, 0, VX_DWARF_CU_CREATE_LOAD);
	ASSERT_NE(cu, nullptr);
	FakeTarget fake(428103);
	FakeProcess fp(fake);
	ASSERT_TRUE(fp.attached);
	// Gathers the unit's call sites into the process so entry-value lookups can find them by
	// return address.
	vx_dwarf_cs_hoist(&fp.process, cu);
	vx_unwind_cursor caller{};
	caller.process = &fp.process;
	caller.flags = VX_UNWIND_CURSOR_F_REGISTERS;
	// The caller's pc is the return address, which selects the call site.
	reg_store(caller, 16, c.ret);
	// rbx = 0x100, so rbx + 8 gives the expected 0x108.
	reg_store(caller, 3, 0x100);
	reg_store(caller, 1, 0x200);
	struct vx_dwarf_expr er{};
	// A single-entry stack holding the case's flags and the entry's register number.
	const vx_dwarf_expr_value entry{c.kind, c.reg};
	ASSERT_TRUE(vx_dwarf_expr_set(&er, &entry, 1, VX_DWARF_DEBUG_CLASS_32, &caller));
	vx_error error{};
	vx_dwarf_die *function = c.function != nullptr ? vx_dwarf_die_get(&cr.dwarf, at.at(c.function)) : nullptr;
	ASSERT_EQ(function != nullptr, c.function != nullptr);
	// With a function DIE, the call site must match that callee; without one, any call site at the
	// return address serves.
	bool ok = function != nullptr ? vx_dwarf_cs_entry_val_of(&fp.process, &er, function, &error)
	                              : vx_dwarf_cs_entry_val(&fp.process, &er, &error);
	ASSERT_EQ(ok, c.ok) << vx_error_message(&error);
	if (ok) {
		ASSERT_EQ(er.head, 1u);
		EXPECT_EQ(er.stack[0].flags, c.result_kind);
		EXPECT_EQ(er.stack[0].value, c.value);
	} else {
		EXPECT_STREQ(error.message, c.error);
		// For failures, c.value is the expected error code. It is the pc when no call site is
		// found and the flags for "unexpected stack flags".
		EXPECT_EQ(error.error, c.value);
	}
	vx_dwarf_cu_release(cu);
}

constexpr uint32_t kEntry = VX_DWARF_EXPR_REGISTER | VX_DWARF_EXPR_ENTRY;

// "callee_other" asks as f2 at a call whose callee is f1, so it fails. "callee_declared" asks as
// f1 and succeeds although the call names only f1's declaration. "not_a_register" lacks the
// REGISTER and ENTRY flags.
INSTANTIATE_TEST_SUITE_P(Cases, EntryValue,
    testing::Values(EntryCase{"callee_saved", 0x1050, kEntry, 5, true, 0x108, nullptr},
        EntryCase{"stack_value", 0x1050, kEntry | VX_DWARF_EXPR_VALUE, 5, true, 0x108, nullptr, nullptr,
            VX_DWARF_EXPR_VALUE},
        EntryCase{"callee_declared", 0x1060, kEntry | VX_DWARF_EXPR_VALUE, 5, true, 0x108, nullptr, "f1",
            VX_DWARF_EXPR_VALUE},
        EntryCase{"callee_unknown", 0x1060, kEntry, 5, true, 0x108, nullptr},
        EntryCase{"callee_other", 0x1060, kEntry, 5, false, 0x1060, "unable to locate call site", "f2"},
        EntryCase{"clobbered", 0x1050, kEntry, 4, false, 0, "call site parameter extraction failed"},
        EntryCase{"data_value", 0x1050, kEntry, 1, false, 0, "unhandled DW_AT_call_site_data_value encountered"},
        EntryCase{"no_value", 0x1050, kEntry, 2, false, 0, "call site parameter extraction failed"},
        EntryCase{"no_parameter", 0x1050, kEntry, 0, false, 0, "call site parameter extraction failed"},
        EntryCase{"no_call_site", 0x2000, kEntry, 5, false, 0x2000, "unable to locate call site"},
        EntryCase{"not_a_register", 0x1050, VX_DWARF_EXPR_VALUE, 5, false, VX_DWARF_EXPR_VALUE,
            "unexpected stack flags"}),
    [](const testing::TestParamInfo<EntryCase> &info) { return std::string(info.param.name); });

} // namespace
