// Hostile bytes: mutated units in memory and inside real ELF files. Every
// outcome is fine except a crash, a hang or an out-of-bounds read (the
// sanitizer build checks those).
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "dwarf_test.h"
#include "fixture.h"
#include "vx/internal/dwarf.h"

using namespace vxi::test;
using namespace vxi::dwarf;

namespace {

// Reads everything the reader offers: units, DIE trees, origins, ranges,
// type units and offset lookups.
size_t read_everything(vx_dwarf *dwarf)
{
	size_t dies = 0;
	std::function<void(vx_dwarf_die *)> walk = [&](vx_dwarf_die *d) {
		dies++;
		vx_dwarf_die_name(d);
		vx_dwarf_die_low_high(d, nullptr, nullptr);
		vx_dwarf_die_type_get(d);
		// An offset three bytes past the DIE's start, which need not begin a DIE, checks that
		// lookups of arbitrary offsets stay inside the section.
		vx_dwarf_die_find(d, d->offset + 3);
		for (vx_dwarf_die *c = d->children.first; c; c = c->linkage)
			walk(c);
	};
	// Each unit's top-level DIEs are walked through their linkage chain, and every DIE's children
	// are walked recursively, so every DIE the reader builds gets queried.
	vx_dwarf_cu_iterator_t it;
	vx_dwarf_cu_iterator_init(&it, dwarf, nullptr, nullptr, 0);
	while (vx_dwarf_cu *cu = vx_dwarf_cu_iterator_next(&it))
		for (vx_dwarf_die *d = cu->die.first; d; d = d->linkage)
			walk(d);
	vx_dwarf_cu_iterator_close(&it);
	vx_dwarf_die *die = nullptr;
	// The lookups at a fixed unit offset and a fixed type signature run whether or not they hit;
	// their results are ignored.
	vx_dwarf_cu_offset(dwarf, 0x40, &die);
	if (vx_dwarf_sig8 *tu = vx_dwarf_sig8_get(dwarf, 0x1234))
		walk(tu->die);
	// The count covers DIEs in units and in the type unit, if one is found.
	return dies;
}

// A small but varied unit: nesting, references, strings, blocks, LEB128s.
std::pair<std::string, std::string> varied_unit(unsigned version)
{
	std::string abbrev = abbrev_table({
		{1, 0x11, true, {{0x03, FORM_string}, {0x11, FORM_addr}, {0x12, FORM_data4}, {0x25, FORM_strp}}},
		{2, 0x2e, true, {{0x03, FORM_strp}, {0x49, FORM_ref4}, {0x3b, FORM_udata}, {0x40, FORM_exprloc}}},
		{3, 0x05, false, {{0x03, FORM_string}, {0x02, FORM_block1}, {0x1c, FORM_sdata}}},
		{4, 0x24, false, {{0x03, FORM_string}, {0x0b, FORM_data1}, {0x3e, FORM_implicit_const}}, {{2, 5}}},
		{5, 0x1d, false, {{0x31, FORM_ref_udata}, {0x11, FORM_addr}, {0x12, FORM_udata}}},
	});
	// Each DIE's attributes follow its abbrev's order: here abbrev 1 takes a name, an 8-byte
	// address, a length and the strp offset 0 ("producer").
	Bytes d;
	d.uleb(1).str("varied.c").u64(0x1000).u32(0x80).u32(0);
	// A strp of 9 skips "producer" and its NUL to reach "main"; the exprloc is a one-byte count
	// followed by its one byte.
	d.uleb(2).u32(9).u32(0x40).uleb(300).uleb(1).u8(0x9c);
	d.uleb(3).str("arg").u8(2).u8(0x91).u8(0x10).sleb(-5);
	// The zero closes the children of the abbrev 2 DIE, so the base type that follows is its
	// sibling.
	d.uleb(5).uleb(0x16).u64(0x1010).uleb(8).u8(0);
	d.uleb(4).str("int").u8(4);
	// The final zero closes the unit DIE's children, which makes five DIEs per unit.
	d.u8(0);
	return {abbrev, unit(version, d.b)};
}

TEST(DwarfHostile, MutatedUnitsInMemory)
{
	dwarf_test_start(0);
	// A fixed seed makes every round reproducible.
	std::mt19937_64 rng(20261212);
	for (unsigned version : {2u, 4u, 5u}) {
		auto [abbrev, info] = varied_unit(version);
		std::string str = std::string("producer\0main\0", 14);
		{
			Crafted c;
			// The unit is doubled, so the intact read must see 2 × 5 = 10 DIEs.
			c.sections = {{".debug_abbrev", abbrev}, {".debug_info", info + info}, {".debug_str", str}};
			ASSERT_TRUE(c.init());
			ASSERT_GE(read_everything(&c.dwarf), 10u) << "the unmutated unit reads whole";
		}
		for (int round = 0; round < 1500; round++) {
			std::string mi = info + info, ma = abbrev;
			// One round in four mutates the abbrevs; the rest mutate the units.
			std::string &target = rng() % 4 == 0 ? ma : mi;
			int edits = 1 + static_cast<int>(rng() % 4);
			for (int e = 0; e < edits; e++) {
				size_t at = rng() % target.size();
				switch (rng() % 4) {
				case 0: target[at] = static_cast<char>(rng()); break;
				case 1: target[at] = static_cast<char>(0xff); break;
				case 2: target.resize(at); break; // truncate
				default: target[at] ^= static_cast<char>(1u << (rng() % 8)); break;
				}
				// An empty target would make the next `rng() % size` divide by zero, so one byte
				// is put back.
				if (target.empty())
					target = "\x01";
			}
			Crafted c;
			// The mutated units are also served as .debug_types, so type-unit parsing meets the
			// same bytes. A failed init counts as a valid outcome.
			c.sections = {{".debug_abbrev", ma}, {".debug_info", mi}, {".debug_str", str}, {".debug_types", mi}};
			if (c.init())
				read_everything(&c.dwarf);
		}
	}
}

// Mutations of a real program's .debug_info and .debug_abbrev, read back
// through the ELF adapter.
TEST(DwarfHostile, MutatedElfFiles)
{
	dwarf_test_start(0);
	TempDir dir;
	auto exe = dir / "exe";
	ASSERT_TRUE(compile("gcc", "struct s { int a; char b[4]; } g;\nint f(struct s *p) { return p->a; }\n"
	                           "int main(void) { return f(&g); }\n",
	    "-g -O1", exe));
	std::vector<uint8_t> original = read_file(exe);
	// Each pair holds a file offset and size, so the edits below land only inside these two
	// sections.
	std::vector<std::pair<uint64_t, uint64_t>> ranges;
	{
		vx_bf *bf = vx_bf_open(exe.c_str(), 0, 0);
		ASSERT_NE(bf, nullptr);
		for (const char *name : {".debug_info", ".debug_abbrev"}) {
			vx_bf_section *s = vx_bf_section_find(bf, name, 0);
			ASSERT_NE(s, nullptr);
			struct vx_bf_section_stat st{};
			ASSERT_TRUE(vx_bf_section_stat(s, &st));
			ranges.emplace_back(st.offset, st.size);
		}
		vx_bf_close(bf);
	}
	std::mt19937_64 rng(7);
	auto file = dir / "mutant";
	for (int round = 0; round < 150; round++) {
		std::vector<uint8_t> bytes = original;
		auto [offset, size] = ranges[rng() % ranges.size()];
		for (int e = 0; e < 3; e++)
			bytes[offset + rng() % size] = static_cast<uint8_t>(rng());
		write_file(file, bytes);
		// The mutant may not open as DWARF at all; that outcome is accepted.
		OpenedDwarf o(file);
		if (o.dwarf != nullptr)
			read_everything(o.dwarf);
	}
}

// Hand-made hostile units wrapped into a tiny ELF object.
TEST(DwarfHostile, CraftedSectionsInElf)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	TempDir dir;
	auto base = plain_object(dir.path());
	std::string abbrev = abbrev_table({{1, 0x11, true, {{0x03, FORM_strp}}}, {2, 0x34, false, {{0x03, FORM_string}}}});
	// The cases are: a strp far past the one-byte .debug_str, a name with no NUL, a unit length
	// far past the section, children with no closing zero, and three zero-length units.
	struct {
		const char *name;
		std::string info;
	} cases[] = {
		{"strp_past_str", unit(4, Bytes().uleb(1).u32(0x7fffffff).uleb(2).str("v").u8(0).b)},
		{"unterminated_string", unit(4, Bytes().uleb(1).u32(0).uleb(2).raw("vvvv").b)},
		{"huge_length", Bytes().u32(0xfffffff0).u16(4).b},
		{"children_without_end", unit(4, Bytes().uleb(1).u32(0).uleb(2).str("v").b)},
		{"zero_length_units", Bytes().u32(0).u32(0).u32(0).b},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto file = dir / c.name;
		ASSERT_TRUE(add_sections(base, {{".debug_info", c.info}, {".debug_abbrev", abbrev}, {".debug_str", "s"}}, file));
		OpenedDwarf o(file);
		// Every case must still open, because the bytes are hostile only to the DWARF reader.
		ASSERT_NE(o.dwarf, nullptr);
		read_everything(o.dwarf);
	}
}

} // namespace
