// Compilation units, the unit iterator and type units over crafted sections.
#include <gtest/gtest.h>

#include <cstdio>

#include "vx/dwarf_frame.h"
#include "vx/process.h"

#include "dwarf_test.h"
#include "vx/internal/dwarf.h"

using namespace vxi::test;
using namespace vxi::dwarf;

namespace {

const std::string kAbbrev = abbrev_table({{1, 0x11, true, {{0x03, FORM_string}}}, {2, 0x2e, false, {{0x03, FORM_string}}}});

std::string named_unit(const std::string &name, unsigned version = 4, unsigned unit_type = 1)
{
	// The unit DIE (code 1) holds one subprogram named after the unit plus "_fn", and the trailing
	// zero ends its children; with version 4 the header is 11 bytes, so for "first" the unit DIE
	// sits at 11 and its subprogram at 11 + 1 + 6 = 18.
	return unit(version, Bytes().uleb(1).str(name).uleb(2).str(name + "_fn").u8(0).b, 0, false, 8, unit_type);
}

// Walks every unit with no filter and no flags, so each unit it yields is released again by the
// iterator; a unit without a name shows as "?".
std::vector<std::string> unit_names(vx_dwarf *dwarf)
{
	std::vector<std::string> names;
	vx_dwarf_cu_iterator_t it;
	vx_dwarf_cu_iterator_init(&it, dwarf, nullptr, nullptr, 0);
	while (vx_dwarf_cu *cu = vx_dwarf_cu_iterator_next(&it))
		names.push_back(cu->name ? cu->name : "?");
	vx_dwarf_cu_iterator_close(&it);
	return names;
}

// Units the reader refuses are stepped over: the ones after them are read.
TEST(DwarfUnit, RefusedUnitsDoNotHideLaterOnes)
{
	struct {
		const char *name;
		std::string bad;
		const char *message;
	} cases[] = {
		{"type_unit", named_unit("t", 5, 2), "Unexpected compilation unit type (2)"},
		{"skeleton", named_unit("s", 5, 4), "Unexpected compilation unit type (4)"},
		{"version1", named_unit("v", 1), "CU found with unsupported DWARF version: 1"},
		{"version6", named_unit("v", 6), "CU found with unsupported DWARF version: 6"},
		{"address2", unit(4, Bytes().uleb(1).str("a").u8(0).b, 0, false, 2), "Only 32-bit and 64-bit addresses"},
		{"not_a_unit_die", unit(4, Bytes().uleb(2).str("f").b), "was not of type compile_unit or partial_unit"},
		{"high_pc_sdata", "", "Unrecognized high_pc form 0xd"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
		Crafted cr;
		std::string abbrev = kAbbrev;
		std::string bad = c.bad;
		// An empty bad string stands for the high_pc case, which needs its own abbreviation 3: a
		// childless compile unit with low_pc (0x11) as FORM_addr and high_pc (0x12) as FORM_sdata,
		// whose form code 0xd is what the expected message names.
		if (bad.empty()) {
			abbrev = abbrev_table({{1, 0x11, true, {{0x03, FORM_string}}}, {2, 0x2e, false, {{0x03, FORM_string}}},
			    {3, 0x11, false, {{0x11, FORM_addr}, {0x12, FORM_sdata}}}});
			// low_pc 0x1000 takes the 8 bytes of the default address size, then high_pc 0x20 as a
			// signed LEB128.
			bad = unit(4, Bytes().uleb(3).u64(0x1000).sleb(0x20).b);
		}
		// The refused unit sits between a version 4 and a version 5 unit, so the walk must find
		// the later unit by the refused one's length.
		cr.sections = {{".debug_abbrev", abbrev}, {".debug_info", named_unit("first") + bad + named_unit("last", 5)}};
		ASSERT_TRUE(cr.init());
		EXPECT_EQ(unit_names(&cr.dwarf), (std::vector<std::string>{"first", "last"}));
		EXPECT_TRUE(log_has(c.message));
		// A failed unit is not read again.
		uint64_t at = named_unit("first").size();
		log_lines().clear();
		// Asking again for the unit at the offset where reading failed still gives null.
		EXPECT_EQ(vx_dwarf_cu_create(&cr.dwarf, at, 0), nullptr);
		// For these two cases the retry is also expected to log the duplicate-range line; the log
		// is not checked for the others.
		if (std::string(c.name) == "high_pc_sdata" || std::string(c.name) == "not_a_unit_die") {
			EXPECT_TRUE(log_has("Duplicate CU ranges at"));
		}
	}
}

// Lengths that leave the section end the walk, whatever their size.
TEST(DwarfUnit, BadLengthsEndTheWalk)
{
	// wrapping64 uses the 0xffffffff escape and a 64-bit length that wraps when added to its
	// offset; past_end claims 0x1000 bytes; cut_length leaves only 2 of the 4 length bytes;
	// cut_length64 leaves 4 of the 8 bytes after the escape.
	struct {
		const char *name;
		std::string bytes;
	} cases[] = {
		{"wrapping64", Bytes().u32(0xffffffff).u64(0xfffffffffffffff0ULL).u16(4).b},
		{"past_end", Bytes().u32(0x1000).u16(4).u32(0).u8(8).b},
		{"cut_length", Bytes().u16(7).b},
		{"cut_length64", Bytes().u32(0xffffffff).u32(1).b},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
		Crafted cr;
		cr.sections = {{".debug_abbrev", kAbbrev}, {".debug_info", named_unit("first") + c.bytes}};
		ASSERT_TRUE(cr.init());
		EXPECT_EQ(unit_names(&cr.dwarf), (std::vector<std::string>{"first"}));
		vx_dwarf_die *die = nullptr;
		// An offset far past the section must not find a unit after the walk ended early.
		EXPECT_EQ(vx_dwarf_cu_offset(&cr.dwarf, 0x100000, &die), nullptr);
	}
}

TEST(DwarfUnit, SixtyFourBitUnit)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	Crafted cr;
	// A one-entry table placed first, so the unit's abbreviations start at a nonzero offset that
	// the 64-bit header must carry.
	std::string filler = abbrev_table({{7, 0x24, false, {}}});
	// In 64-bit DWARF both FORM_strp (the name) and FORM_sec_offset (stmt_list, 0x10) take 8
	// bytes.
	std::string abbrev = abbrev_table({{1, 0x11, false, {{0x03, FORM_strp}, {0x10, FORM_sec_offset}}}});
	Bytes dies;
	// A string offset of 4 skips "abc\0" and lands on "wide"; the second value needs more than 32
	// bits.
	dies.uleb(1).u64(4).u64(0x123456789ULL);
	cr.sections = {{".debug_abbrev", filler + abbrev}, {".debug_str", std::string("abc\0wide\0", 9)},
	    {".debug_info", unit(5, dies.b, filler.size(), true)}};
	ASSERT_TRUE(cr.init());
	vx_dwarf_cu *cu = vx_dwarf_cu_create(&cr.dwarf, 0, VX_DWARF_CU_CREATE_LOAD);
	ASSERT_NE(cu, nullptr);
	EXPECT_EQ(cu->class_, VX_DWARF_DEBUG_CLASS_64);
	EXPECT_EQ(cu->abbrev_offset, filler.size());
	// 12 bytes of escape and length, 2 of version, 1 of unit type, 1 of address size and 8 of
	// abbreviation offset: the unit DIE sits at 24.
	EXPECT_EQ(cu->die_offset, 12u + 2 + 1 + 1 + 8);
	EXPECT_STREQ(cu->name, "wide");
	EXPECT_EQ(cu->die.first->attr[1].value, 0x123456789ULL);
}

TEST(DwarfUnit, ReferencesAndLifetime)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	Crafted cr;
	std::string first = named_unit("first");
	cr.sections = {{".debug_abbrev", kAbbrev}, {".debug_info", first + named_unit("second")}};
	ASSERT_TRUE(cr.init());
	// Flags 0 read only the unit DIE, so the DIE registry stays empty and offset 11 finds nothing.
	vx_dwarf_cu *a = vx_dwarf_cu_create(&cr.dwarf, 0, 0);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->state & VX_DWARF_CU_LOADED, 0u) << "only the unit DIE was read";
	EXPECT_EQ(vx_dwarf_die_get(&cr.dwarf, 11), nullptr);
	// The same offset gives back the same unit with one more reference.
	vx_dwarf_cu *again = vx_dwarf_cu_create(&cr.dwarf, 0, 0);
	EXPECT_EQ(again, a);
	EXPECT_EQ(a->ref, 2u);
	// Offset 5 lies inside the first unit's header, yet still resolves to that unit and takes a
	// reference.
	EXPECT_EQ(vx_dwarf_cu_get(&cr.dwarf, 5), a) << "an offset inside the unit";
	EXPECT_EQ(a->ref, 3u);
	// The unit and DIE of an offset in the second unit.
	vx_dwarf_die *die = nullptr;
	// The second unit's subprogram follows its 11-byte header, its code byte and "second\0".
	uint64_t fn = first.size() + 11 + 8;
	vx_dwarf_cu *b = vx_dwarf_cu_offset(&cr.dwarf, fn, &die);
	ASSERT_NE(b, nullptr);
	EXPECT_STREQ(b->name, "second");
	ASSERT_NE(die, nullptr);
	EXPECT_STREQ(die->cache.name, "second_fn");
	EXPECT_TRUE(a->state & VX_DWARF_CU_LOADED) << "walked units stay loaded";
	EXPECT_EQ(a->ref, 4u) << "the walk took a reference of its own";
	// One release for each of the four references counted above.
	for (int i = 0; i < 4; i++)
		vx_dwarf_cu_release(a);
	EXPECT_EQ(vx_dwarf_cu_get(&cr.dwarf, 0), nullptr) << "the last release destroys the unit";
	EXPECT_EQ(vx_dwarf_die_get(&cr.dwarf, 11), nullptr) << "and unregisters its DIEs";
	log_lines().clear();
	// 0x10000 lies beyond the two small units.
	EXPECT_EQ(vx_dwarf_cu_create(&cr.dwarf, 0x10000, 0), nullptr);
	EXPECT_TRUE(log_has("Cursor offset is out of bounds: 0x10000"));
}

// A DIE whose abstract origin lies in another unit finds it while that
// unit is loaded, and once the unit was released finds it again in the
// unit read anew, which then stays for the object's lifetime (never the
// freed DIE: the sanitizer build reads the answer).
TEST(DwarfUnit, OriginInAReleasedUnit)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	// Abbreviation 3 is an inlined subroutine (0x1d) whose abstract_origin (0x31) is a
	// FORM_ref_addr, a 4-byte section offset in a 32-bit version 4 unit.
	std::string abbrev = abbrev_table({{1, 0x11, true, {{0x03, FORM_string}}}, {2, 0x2e, false, {{0x03, FORM_string}}},
	    {3, 0x1d, false, {{0x31, FORM_ref_addr}}}});
	std::string origin = named_unit("origin");
	uint64_t origin_fn = 11 + 1 + 7; // header, unit DIE code and name
	std::string user = unit(4, Bytes().uleb(1).str("user").uleb(3).u32(origin_fn).u8(0).b);
	Crafted cr;
	cr.sections = {{".debug_abbrev", abbrev}, {".debug_info", origin + user}};
	ASSERT_TRUE(cr.init());
	// b is the unit holding the origin and a the unit using it; both are fully loaded.
	vx_dwarf_cu *b = vx_dwarf_cu_create(&cr.dwarf, 0, VX_DWARF_CU_CREATE_LOAD);
	vx_dwarf_cu *a = vx_dwarf_cu_create(&cr.dwarf, origin.size(), VX_DWARF_CU_CREATE_LOAD);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	vx_dwarf_die *inlined = a->die.first->children.first;
	ASSERT_NE(inlined, nullptr);
	EXPECT_STREQ(vx_dwarf_die_name(inlined), "origin_fn");
	// b held a single reference, so this release destroys it and the origin DIE seen above is
	// freed.
	vx_dwarf_cu_release(b);
	ASSERT_EQ(vx_dwarf_cu_get(&cr.dwarf, 0), nullptr) << "the origin's unit is gone";
	// The lookup has to read the origin's unit again from the section.
	vx_dwarf_die *found = vx_dwarf_die_abstract_origin(inlined);
	ASSERT_NE(found, nullptr);
	EXPECT_EQ(found->offset, origin_fn);
	EXPECT_STREQ(found->cache.name, "origin_fn");
	EXPECT_STREQ(vx_dwarf_die_name(inlined), "origin_fn");
	vx_dwarf_cu *reloaded = vx_dwarf_cu_get(&cr.dwarf, 0);
	ASSERT_NE(reloaded, nullptr) << "the origin's unit is read again";
	EXPECT_EQ(found->cu, reloaded);
	// One reference kept for the origin and one taken by the cu_get above.
	EXPECT_EQ(reloaded->ref, 2u) << "the reference kept for the origin, and this lookup's";
	vx_dwarf_cu_release(reloaded);
	vx_dwarf_cu_release(a);
	// The cu_get here takes a reference of its own, which the last line gives back.
	EXPECT_EQ(vx_dwarf_cu_get(&cr.dwarf, 0), reloaded) << "kept after every caller let go";
	vx_dwarf_cu_release(reloaded);
}

// A reference into another unit loads that unit alone, found by the unit
// lengths; one that lands in no unit, in a unit whose header is corrupt, or
// not on a DIE fails with the lookup's debug line, for an inlined call's
// origin and a call site's callee alike.
TEST(DwarfUnit, ReferenceIntoAnotherUnit)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR | VX_LOG_DEBUG);
	// Abbreviation 4 is a subprogram with children and 5 the GNU call site tag (0x4109), with
	// low_pc and abstract_origin naming its callee.
	std::string abbrev = abbrev_table({{1, 0x11, true, {{0x03, FORM_string}}}, {2, 0x2e, false, {{0x03, FORM_string}}},
	    {3, 0x1d, false, {{0x31, FORM_ref_addr}}}, {4, 0x2e, true, {{0x03, FORM_string}}},
	    {5, 0x4109, false, {{0x11, FORM_addr}, {0x31, FORM_ref_addr}}}});
	// The user unit, then a unit nobody needs, then the target; the user's
	// size does not depend on the offset it names.
	auto user = [](uint64_t offset) {
		// Unit DIE, the inlined subroutine naming offset, then subprogram "caller" with a call
		// site at pc 0x1234 naming the same offset; the two zeros end caller's children and the
		// unit's.
		return unit(4, Bytes().uleb(1).str("user").uleb(3).u32(offset).uleb(4).str("caller").uleb(5).u64(0x1234)
		                   .u32(offset).u8(0).u8(0).b);
	};
	std::string middle = named_unit("middle");
	uint64_t target_at = user(0).size() + middle.size();
	// 11 + 1 + 7 bytes after the target unit's start: header, unit DIE code and "target\0", which
	// puts fn on target_fn.
	uint64_t fn = target_at + 11 + 1 + 7; // the target's header, unit DIE code and name
	std::string good = named_unit("target");
	std::string overlong = good;
	// Changing the first length byte to 0x7f makes the unit claim more bytes than the section
	// holds.
	overlong[0] = '\x7f';
	const struct {
		const char *name;
		std::string target;
		uint64_t offset;
		const char *warning;
	} cases[] = {
	    {"a DIE of the unit", good, fn, nullptr},
	    {"between DIEs", good, fn + 2, nullptr},
	    {"in the unit header", good, target_at + 4, nullptr},
	    {"past the section", good, target_at + good.size() + 64, nullptr},
	    {"a unit of an unknown version", named_unit("target", 9), fn, "CU found with unsupported DWARF version: 9"},
	    {"a unit longer than the section", overlong, fn, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Crafted cr;
		cr.sections = {{".debug_abbrev", abbrev}, {".debug_info", user(c.offset) + middle + c.target}};
		ASSERT_TRUE(cr.init());
		vx_dwarf_cu *u = vx_dwarf_cu_create(&cr.dwarf, 0, VX_DWARF_CU_CREATE_LOAD);
		ASSERT_NE(u, nullptr);
		vx_dwarf_die *inlined = u->die.first->children.first;
		ASSERT_NE(inlined, nullptr);
		ASSERT_NE(u->call_site.first, nullptr);
		log_lines().clear();
		vx_dwarf_die *origin = vx_dwarf_die_abstract_origin(inlined);
		vx_dwarf_die *callee = vx_dwarf_cs_target(u->call_site.first, nullptr);
		// Only the exact DIE offset in the intact version 4 target resolves.
		bool found = c.offset == fn && c.warning == nullptr && c.target == good;
		EXPECT_EQ(origin != nullptr, found);
		// The call site's callee and the inlined origin resolve through the same lookup, so they
		// agree in every case, both null on failure.
		EXPECT_EQ(callee, origin);
		if (found) {
			EXPECT_STREQ(vx_dwarf_die_name(inlined), "target_fn");
			// The target is reached by stepping over the middle unit's length, without loading
			// that unit.
			EXPECT_EQ(vx_dwarf_cu_get(&cr.dwarf, user(0).size()), nullptr) << "the unit between is not read";
		} else {
			EXPECT_EQ(vx_dwarf_die_name(inlined), nullptr);
			char line[64];
			snprintf(line, sizeof(line), "Failed to find die with offset %#llx", static_cast<unsigned long long>(c.offset));
			EXPECT_TRUE(log_has(line)) << line;
		}
		if (c.warning != nullptr) {
			EXPECT_TRUE(log_has(c.warning)) << c.warning;
		}
		vx_dwarf_cu_release(u);
	}
}

// A unit DIE whose specification lies in another unit loads that unit
// while its own is being read; the read goes on where it was.
TEST(DwarfUnit, ReferenceFollowedWhileAUnitLoads)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	// Abbreviation 6 is a compile unit with children that carries a specification (0x47) as
	// FORM_ref_addr.
	std::string abbrev = abbrev_table({{1, 0x11, true, {{0x03, FORM_string}}}, {2, 0x2e, false, {{0x03, FORM_string}}},
	    {6, 0x11, true, {{0x03, FORM_string}, {0x47, FORM_ref_addr}}}});
	auto first = [](uint64_t spec) {
		// After the unit DIE's children end with the zero, a further DIE "late" still follows at
		// the top level of the unit.
		return unit(4, Bytes().uleb(6).str("a").u32(spec).uleb(2).str("a_fn").u8(0).uleb(2).str("late").b);
	};
	// 11 + 1 + 2 + 4 + 1 + 5 + 1 = 25: header, unit DIE code, "a\0", the 4-byte reference, a_fn's
	// code and name, and the zero ending the children.
	uint64_t late = 11 + 1 + 2 + 4 + 1 + 5 + 1; // header, unit DIE, its child and the end of its children
	// The second unit's header, its unit DIE code and "b\0" put spec on b_fn.
	uint64_t spec = first(0).size() + 11 + 1 + 2; // the second unit's subprogram
	Crafted cr;
	cr.sections = {{".debug_abbrev", abbrev}, {".debug_info", first(spec) + named_unit("b")}};
	ASSERT_TRUE(cr.init());
	vx_dwarf_cu *a = vx_dwarf_cu_create(&cr.dwarf, 0, VX_DWARF_CU_CREATE_LOAD);
	ASSERT_NE(a, nullptr);
	vx_dwarf_die *after = vx_dwarf_die_get(&cr.dwarf, late);
	ASSERT_NE(after, nullptr) << "the unit was read to its end";
	EXPECT_STREQ(after->cache.name, "late");
	EXPECT_STREQ(vx_dwarf_die_name(vx_dwarf_die_origin(a->die.first)), "b_fn");
	// The unit was loaded while a was being read; the cu_get adds a reference, which the release
	// below gives back.
	vx_dwarf_cu *b = vx_dwarf_cu_get(&cr.dwarf, spec);
	EXPECT_NE(b, nullptr) << "the unit holding the declaration it names";
	if (b != nullptr)
		vx_dwarf_cu_release(b);
	vx_dwarf_cu_release(a);
}

// Counts each call in the int behind closure and turns every unit down.
bool reject_all(const char *, void *closure)
{
	++*static_cast<int *>(closure);
	return false;
}

// Accepts only the unit named "second"; a null name is turned down.
bool only_second(const char *name, void *)
{
	return name != nullptr && std::string(name) == "second";
}

TEST(DwarfUnit, IteratorFilterAndKeep)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	Crafted cr;
	cr.sections = {{".debug_abbrev", kAbbrev},
	    {".debug_info", named_unit("first") + named_unit("second") + named_unit("third")}};
	ASSERT_TRUE(cr.init());
	int asked = 0;
	vx_dwarf_cu_iterator_t it;
	vx_dwarf_cu_iterator_init(&it, &cr.dwarf, reject_all, &asked, 0);
	EXPECT_EQ(vx_dwarf_cu_iterator_next(&it), nullptr);
	EXPECT_EQ(it.last, nullptr);
	vx_dwarf_cu_iterator_close(&it);
	// The filter is asked once for each of the three units.
	EXPECT_EQ(asked, 3);
	EXPECT_EQ(vx_dwarf_cu_get(&cr.dwarf, 0), nullptr) << "no unit is held";
	// With KEEP the unit handed out keeps its reference after the iterator is closed.
	vx_dwarf_cu_iterator_init(&it, &cr.dwarf, only_second, nullptr, VX_DWARF_CU_ITERATOR_KEEP);
	vx_dwarf_cu *cu = vx_dwarf_cu_iterator_next(&it);
	ASSERT_NE(cu, nullptr);
	EXPECT_STREQ(cu->name, "second");
	EXPECT_EQ(vx_dwarf_cu_iterator_next(&it), nullptr);
	vx_dwarf_cu_iterator_close(&it);
	EXPECT_EQ(cu->ref, 1u) << "kept units stay with the caller";
	vx_dwarf_cu_release(cu);
}

TEST(DwarfUnit, SubprogramHoist)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	Crafted cr;
	cr.sections = {{".debug_abbrev", abbrev_table({{1, 0x11, true, {}}, {2, 0x2e, false, {{0x11, FORM_addr}, {0x12, FORM_data1}}},
	                                     {3, 0x2e, false, {}}})},
	    {".debug_info", unit(4, Bytes().uleb(1).uleb(2).u64(0x1000).u8(0x10).uleb(3).u8(0).b)}};
	ASSERT_TRUE(cr.init());
	vx_dwarf_cu *cu = vx_dwarf_cu_create(&cr.dwarf, 0, VX_DWARF_CU_CREATE_LOAD);
	ASSERT_NE(cu, nullptr);
	// Each list starts with the unit and three null fields; the arrays are created next.
	vx_process_cu_subprograms low_high{cu, nullptr, nullptr, nullptr}, ranges{cu, nullptr, nullptr, nullptr};
	ASSERT_TRUE(vx_array_die_create(&low_high.subprograms, 4));
	ASSERT_TRUE(vx_array_die_create(&ranges.subprograms, 4));
	vx_process_options options{};
	options.use_subprogram_ranges = true;
	vx_dwarf_cu_subprograms_hoist(&options, &low_high, &ranges, cu);
	ASSERT_EQ(vx_array_die_size(low_high.subprograms), 1u);
	// A data-form high_pc is stored as low_pc + 0x10 = 0x1010.
	EXPECT_EQ(low_high.subprograms->data[0]->cache.high_pc, 0x1010u);
	// The subprogram without any pc attribute goes into neither list.
	EXPECT_EQ(vx_array_die_size(ranges.subprograms), 0u);
	vx_array_die_destroy(low_high.subprograms);
	vx_array_die_destroy(ranges.subprograms);
}

std::string type_unit(unsigned version, uint64_t signature, const std::string &name)
{
	Bytes body;
	// A .debug_types header: version, abbreviation offset 0, 8-byte addresses, the 8-byte
	// signature and a type offset; length 4 + 2 + 4 + 1 + 8 + 4 makes it 23 bytes, so offset 23 is
	// the first byte after it.
	body.u16(version).u32(0).u8(8).u64(signature).u32(23);
	// type unit DIE { structure "name" { member -> the structure } }
	body.uleb(1).uleb(2).str(name).uleb(3).u32(23).u8(0).u8(0);
	return Bytes().u32(body.size()).raw(body.b).b;
}

const std::string kTypeAbbrev = abbrev_table(
    {{1, 0x41, true, {}}, {2, 0x13, true, {{0x03, FORM_string}}}, {3, 0x0d, false, {{0x49, FORM_ref4}}}});

TEST(DwarfTypeUnit, LookupBySignature)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR | VX_LOG_DEBUG);
	Crafted cr;
	std::string first = type_unit(4, 0xaaaa, "alpha");
	cr.sections = {{".debug_abbrev", kTypeAbbrev}, {".debug_info", named_unit("cu")},
	    {".debug_types", first + type_unit(4, 0xbbbb, "beta")}};
	// These two lines replace the abbreviations and the .debug_info set above; the new unit holds
	// only an abbreviation-1 DIE.
	cr.sections[".debug_abbrev"] = kTypeAbbrev;
	cr.sections[".debug_info"] = unit(4, Bytes().uleb(1).b);
	ASSERT_TRUE(cr.init());
	// Finding the second signature means reading past the first type unit.
	vx_dwarf_sig8 *b = vx_dwarf_sig8_get(&cr.dwarf, 0xbbbb);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(b->type_offset, 23u);
	EXPECT_EQ(b->die->tag, 0x41u);
	vx_dwarf_die *structure = b->die->children.first;
	ASSERT_NE(structure, nullptr);
	EXPECT_STREQ(structure->cache.name, "beta");
	// Unit references inside type units are addresses in the section data.
	uint64_t ref = structure->children.first->cache.type.die->value;
	EXPECT_EQ(ref, reinterpret_cast<uintptr_t>(b->start) + 23);
	EXPECT_EQ(reinterpret_cast<const uint8_t *>(ref) - cr.dwarf.debug_types.start,
	    static_cast<ptrdiff_t>(first.size() + 23));
	vx_dwarf_sig8 *a = vx_dwarf_sig8_get(&cr.dwarf, 0xaaaa);
	ASSERT_NE(a, nullptr) << "units passed on the way are cached";
	EXPECT_TRUE(log_has("Found match"));
	// An unknown signature is looked up once across the whole section.
	EXPECT_EQ(vx_dwarf_sig8_get(&cr.dwarf, 0xcccc), nullptr);
	log_lines().clear();
	// A second miss does not scan the section again.
	EXPECT_EQ(vx_dwarf_sig8_get(&cr.dwarf, 0xdddd), nullptr);
	EXPECT_TRUE(log_has("Section already processed."));
}

TEST(DwarfTypeUnit, BadUnits)
{
	struct {
		const char *name;
		std::string types;
		const char *message;
	} cases[] = {
		{"version2", type_unit(2, 1, "old") + type_unit(4, 2, "new"), "Types entry has incorrect version: 0x2"},
		{"wrapping_length", Bytes().u32(0xffffffff).u64(~0ULL).u16(4).b, "runs past the section end"},
		{"cut_header", Bytes().u32(4).u16(4).u16(0).b, "Failed to read for: 0x2"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
		Crafted cr;
		cr.sections = {{".debug_abbrev", kTypeAbbrev}, {".debug_info", unit(4, Bytes().uleb(1).b)}, {".debug_types", c.types}};
		ASSERT_TRUE(cr.init());
		// Signature 2 belongs to the valid unit after the refused one in the version2 case.
		EXPECT_EQ(vx_dwarf_sig8_get(&cr.dwarf, 2), nullptr);
		EXPECT_TRUE(log_has(c.message));
		log_lines().clear();
		EXPECT_EQ(vx_dwarf_sig8_get(&cr.dwarf, 2), nullptr);
		// After a failed scan, type units stay unavailable for the object.
		if (std::string(c.name) == "version2") {
			EXPECT_TRUE(log_has("Missing .debug_types section.")) << "type units are off for good";
		}
	}
}

} // namespace
