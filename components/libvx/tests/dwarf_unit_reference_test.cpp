// Unit DIEs whose DW_AT_specification leads back into a unit being loaded:
// into their own unit (its header, or a DIE after the unit DIE), around a
// pair of units, and along a long chain of units. Read over crafted
// sections, and linked first into a program whose core is resolved frame
// by frame with no .debug_aranges (so each pc lookup walks the units).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "core_fixtures.h"
#include "dwarf_test.h"
#include "frame_stack.h"
#include "small_stack.h"
#include "vx/internal/dwarf.h"

using namespace vxi::test;
using namespace vxi::dwarf;
namespace fs = std::filesystem;

namespace {

enum Code : uint64_t { kUnitRef4 = 1, kUnitRefAddr = 2, kUnitPlain = 3, kBaseType = 4 };

const std::string kAbbrev = abbrev_table({
    {kUnitRef4, 0x11, false, {{AT_name, FORM_string}, {AT_specification, FORM_ref4}}},
    {kUnitRefAddr, 0x11, false, {{AT_name, FORM_string}, {AT_specification, FORM_ref_addr}}},
    {kUnitPlain, 0x11, false, {{AT_name, FORM_string}}},
    {kBaseType, 0x24, false, {{AT_name, FORM_string}}},
});

// Where a unit DIE's specification points.
enum class Target {
	none,       // no specification
	own_header, // its own unit header (no DIE there)
	own_later,  // the DIE after the unit DIE, at the top level of its unit
	next_unit,  // the next unit's unit DIE
	first_unit, // the first unit's unit DIE
};

struct UnitShape {
	unsigned version;
	uint64_t form; // FORM_ref4 or FORM_ref_addr
	Target target;
};

// Each unit: a childless unit DIE, then a base type DIE at the top level.
struct Layout {
	std::string info;
	std::vector<uint64_t> start, unit_die, later;
};

uint64_t target_offset(const Layout &l, size_t i, Target t)
{
	switch (t) {
	case Target::own_header: return l.start[i];
	case Target::own_later: return l.later[i];
	case Target::next_unit: return l.unit_die[i + 1];
	case Target::first_unit: return l.unit_die[0];
	default: return 0;
	}
}

// Sizes do not depend on the reference values, so the second pass writes
// every reference with the offsets the first found.
Layout craft(const std::vector<UnitShape> &units)
{
	Layout l;
	l.start.assign(units.size(), 0);
	l.unit_die = l.later = l.start;
	for (int pass = 0; pass < 2; pass++) {
		l.info.clear();
		for (size_t i = 0; i < units.size(); i++) {
			const UnitShape &u = units[i];
			l.start[i] = l.info.size();
			l.unit_die[i] = l.start[i] + (u.version >= 5 ? 12 : 11);
			Bytes d;
			bool ref4 = u.form == FORM_ref4;
			d.uleb(u.target == Target::none ? kUnitPlain : ref4 ? kUnitRef4 : kUnitRefAddr);
			d.str("crafted" + std::to_string(i));
			uint64_t to = target_offset(l, i, u.target);
			if (u.target != Target::none && ref4)
				d.u32(to - l.start[i]);
			else if (u.target != Target::none)
				d.uint_n(to, u.version == 2 ? 8 : 4);
			l.later[i] = l.unit_die[i] + d.size();
			d.uleb(kBaseType).str("crafted_int");
			l.info += unit(u.version, d.b);
		}
	}
	return l;
}

std::vector<UnitShape> every_version(uint64_t form, Target target)
{
	return {{2, form, target}, {4, form, target}, {5, form, target}};
}

std::vector<UnitShape> chain(size_t n)
{
	std::vector<UnitShape> units(n, UnitShape{4, FORM_ref_addr, Target::next_unit});
	units.back().target = Target::none;
	return units;
}

struct Case {
	const char *name;
	std::vector<UnitShape> units;
};

const std::vector<Case> &cases()
{
	static const std::vector<Case> all = {
	    {"own_header_ref4", every_version(FORM_ref4, Target::own_header)},
	    {"own_header_ref_addr", every_version(FORM_ref_addr, Target::own_header)},
	    {"own_later_die_ref4", every_version(FORM_ref4, Target::own_later)},
	    {"pair", {{4, FORM_ref_addr, Target::next_unit}, {4, FORM_ref_addr, Target::first_unit}}},
	    {"chain", chain(5000)},
	};
	return all;
}

// The DIE a unit DIE's specification should lead to once every load is
// over, or -1 for none.
int64_t expected_origin(const Layout &l, const std::vector<UnitShape> &units, size_t i)
{
	switch (units[i].target) {
	case Target::own_later:
	case Target::next_unit:
	case Target::first_unit: return static_cast<int64_t>(target_offset(l, i, units[i].target));
	default: return -1;
	}
}

// Each unit scanned as a pc lookup walks them (which loads the units its
// unit DIE refers to), on a small stack; afterwards every specification
// leads where it points, including those first followed while their unit
// was being loaded.
TEST(DwarfUnitReference, UnitDieReferencesIntoLoadingUnits)
{
	for (const Case &c : cases()) {
		SCOPED_TRACE(c.name);
		dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
		Layout l = craft(c.units);
		Crafted cr;
		cr.sections = {{".debug_info", l.info}, {".debug_abbrev", kAbbrev}};
		ASSERT_TRUE(cr.init());
		std::vector<vx_dwarf_cu *> scanned(c.units.size(), nullptr);
		on_small_stack([&] {
			for (size_t i = 0; i < c.units.size(); i++)
				scanned[i] = vx_dwarf_cu_create(&cr.dwarf, l.start[i], 0);
		});
		size_t wrong = 0;
		for (size_t i = 0; i < c.units.size(); i++) {
			ASSERT_NE(scanned[i], nullptr) << "unit " << i;
			EXPECT_EQ(scanned[i]->name, "crafted" + std::to_string(i));
			ASSERT_TRUE(vx_dwarf_cu_load(scanned[i])) << "unit " << i;
			vx_dwarf_die *die = vx_dwarf_die_get(&cr.dwarf, l.unit_die[i]);
			ASSERT_NE(die, nullptr) << "unit " << i;
			vx_dwarf_die *origin = vx_dwarf_die_origin(die);
			int64_t want = expected_origin(l, c.units, i);
			wrong += (origin == nullptr ? -1 : static_cast<int64_t>(origin->offset)) != want;
		}
		EXPECT_EQ(wrong, 0u);
		for (vx_dwarf_cu *cu : scanned)
			vx_dwarf_cu_release(cu);
	}
}

// The threaded program, compiled once; each case links its crafted object
// first, so its units come first in .debug_info.
struct Programs {
	TempDir dir;
	fs::path object = dir / "threaded.o";
	bool ready = compile("gcc", kThreadedSource, "-c -g -O0 -pthread -DTHREADS=2", object);

	fs::path link(const std::string &name, const std::string *info)
	{
		fs::path out = dir / name;
		std::string objects = quote(object.string());
		if (info != nullptr) {
			fs::path crafted = dir / (name + ".o");
			if (!add_sections(plain_object(dir.path()), {{".debug_info", *info}, {".debug_abbrev", kAbbrev}}, crafted))
				return {};
			objects = quote(crafted.string()) + " " + objects;
		}
		if (run("gcc -pthread -o " + quote(out.string()) + " " + objects).status != 0 ||
		    run("objcopy --remove-section .debug_aranges " + quote(out.string())).status != 0)
			return {};
		return out;
	}
};

using Names = std::map<pid_t, std::vector<std::string>>;

// Every thread's frames as the library names them, each pc looked up by
// walking the units.
Names frame_names(const TempDir &dir, const fs::path &program, std::string *why)
{
	auto core = make_core(dir, program, CoreMode::sleep, why);
	if (!core)
		return {};
	CoreProcess cp(*core, program);
	if (!cp.attached) {
		*why = vx_error_message(&cp.error);
		return {};
	}
	Names names;
	for (vx_thread *t = cp.process.threads; t != nullptr; t = t->linkage) {
		ThreadStack stack(t);
		for (const ShownFrame &f : stack.resolve(VX_RESOLVE_SYMBOL | VX_RESOLVE_LINE | VX_RESOLVE_FRAME | VX_RESOLVE_INLINE))
			names[t->tid].push_back(f.name + ":" + f.file + ":" + std::to_string(f.line));
	}
	return names;
}

std::vector<std::vector<std::string>> by_thread_order(const Names &names)
{
	std::vector<std::vector<std::string>> out;
	for (const auto &[tid, frames] : names)
		out.push_back(frames);
	std::sort(out.begin(), out.end());
	return out;
}

TEST(DwarfUnitReference, CoresOfProgramsLinkedWithThemResolve)
{
	if (!have_tool("gcore") || !have_tool("objcopy"))
		GTEST_SKIP() << "gcore and objcopy are needed";
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	Programs p;
	ASSERT_TRUE(p.ready);
	std::string why;
	fs::path plain = p.link("plain", nullptr);
	ASSERT_FALSE(plain.empty());
	auto expected = by_thread_order(frame_names(p.dir, plain, &why));
	ASSERT_FALSE(expected.empty()) << why;
	std::set<std::string> shown;
	for (const auto &frames : expected)
		shown.insert(frames.begin(), frames.end());
	EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](const std::string &f) {
		return f.rfind("leaf:threaded.o.c:", 0) == 0 && f != "leaf:threaded.o.c:0";
	})) << "the program's own frames resolve with lines";
	for (const Case &c : cases()) {
		SCOPED_TRACE(c.name);
		Layout l = craft(c.units);
		fs::path program = p.link(c.name, &l.info);
		ASSERT_FALSE(program.empty());
		{
			OpenedDwarf opened(program);
			ASSERT_NE(opened.dwarf, nullptr);
			EXPECT_EQ(opened.dwarf->debug_aranges.start, nullptr);
			const vx_dwarf_section &s = opened.dwarf->debug_info;
			ASSERT_GE(static_cast<size_t>(s.end - s.start), l.info.size());
			ASSERT_EQ(std::string(reinterpret_cast<const char *>(s.start), l.info.size()), l.info)
			    << "the crafted units come first";
		}
		EXPECT_EQ(by_thread_order(frame_names(p.dir, program, &why)), expected) << why;
	}
}

} // namespace
