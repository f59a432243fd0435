// The library's view of real compiler output against llvm-dwarfdump's:
// units, DIE offsets and tags, attributes, forms and values.
#include <gtest/gtest.h>

#include "dwarf_dump.h"
#include "dwarf_test.h"
#include "fixture.h"

using namespace vxi::test;

namespace {

// The C source built by every case whose cxx is false. It holds a self-referencing struct, a
// union, an enum with an explicit positive and a negative value, a typedef, a static array of
// strings, a static inline helper and two functions with locals, so the dumps cover many tags and
// forms.
const char *kC = R"(
#include <stdio.h>
#include <stdlib.h>
struct point { int x, y; struct point *next; };
union number { long l; double d; };
enum colour { RED, GREEN = 5, BLUE = -3 };
typedef struct point point_t;
static const char *names[] = { "a", "bb", "ccc" };
static int counter;
static inline int twice(int v) { return v * 2; }
int walk(point_t *p, enum colour c)
{
	int total = 0;
	for (; p; p = p->next)
		total += twice(p->x) + p->y + (int)c;
	return total;
}
int main(int argc, char **argv)
{
	point_t b = { 3, 4, NULL }, a = { 1, 2, &b };
	union number n = { .l = argc };
	counter += walk(&a, argc > 1 ? GREEN : BLUE);
	printf("%d %s %ld\n", counter, names[argc % 3], n.l);
	return argv[0] ? 0 : 1;
}
)";

// The C++ source for the cases with cxx set. It adds a namespace, a virtual destructor, a pure
// virtual method, a derived class, a template instance and std::vector<std::string>.
const char *kCxx = R"(
#include <string>
#include <vector>
namespace shapes {
struct Shape { virtual ~Shape() {} virtual double area() const = 0; int id = 0; };
struct Square : Shape { double side; explicit Square(double s) : side(s) {} double area() const override { return side * side; } };
template <typename T> struct Box { T value; T get() const { return value; } };
}
int main(int argc, char **)
{
	shapes::Square s(argc);
	shapes::Box<int> b{argc};
	std::vector<std::string> v{"x", "y"};
	return static_cast<int>(s.area()) + b.get() + static_cast<int>(v.size());
}
)";

// Declared ahead of Case so that GoogleTest, which looks up PrintTo by argument-dependent lookup,
// prints a failing parameter as its compiler and flags rather than as raw bytes.
struct Case;
void PrintTo(const Case &c, std::ostream *os);

struct Case {
	const char *name;
	const char *compiler;
	const char *flags;
	// Picks both the source (kCxx or kC) and the language passed to compile.
	bool cxx;
	const char *post; // shell command on $F after building, or null
};

// Each row is built once. The name is also the test-name suffix and the output file name. A
// non-null post rewrites the built file in place; debug_file writes to $F.tmp and then moves it
// over $F.
const Case kCases[] = {
	{"dwarf2", "gcc", "-gdwarf-2", false, nullptr},
	{"dwarf3", "gcc", "-gdwarf-3", false, nullptr},
	{"dwarf4", "gcc", "-gdwarf-4", false, nullptr},
	{"dwarf5", "gcc", "-gdwarf-5", false, nullptr},
	{"dwarf64", "gcc", "-gdwarf-5 -gdwarf64", false, nullptr},
	{"dwarf4_64", "gcc", "-gdwarf-4 -gdwarf64", false, nullptr},
	{"o2", "gcc", "-g -O2", false, nullptr},
	{"pie", "gcc", "-g -fPIE -pie", false, nullptr},
	{"cxx_dwarf4", "g++", "-gdwarf-4 -O1", true, nullptr},
	{"types4", "g++", "-gdwarf-4 -fdebug-types-section", true, nullptr},
	{"types5", "g++", "-gdwarf-5 -fdebug-types-section", true, nullptr},
	{"gz", "gcc", "-g -gz", false, nullptr},
	{"zlib_gnu", "gcc", "-g", false, "objcopy --compress-debug-sections=zlib-gnu $F"},
	{"object", "gcc", "-g -c", false, nullptr},
	{"object_gz", "gcc", "-g -gz -c", false, nullptr},
	{"object_cxx", "g++", "-g -O2 -c", true, nullptr},
	{"debug_file", "gcc", "-g", false, "objcopy --only-keep-debug $F $F.tmp && mv $F.tmp $F"},
	{"clang5", "clang-14", "-g -O1", false, nullptr},
	{"clang4", "clang-14", "-gdwarf-4", false, nullptr},
};

void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.compiler << " " << c.flags;
}

class DwarfOracle : public ::testing::TestWithParam<Case> {};

TEST_P(DwarfOracle, MatchesLlvmDwarfdump)
{
	const Case &c = GetParam();
	// Skips rather than fails on machines without the compiler or llvm-dwarfdump-14.
	if (!have_tool(c.compiler) || !have_tool("llvm-dwarfdump-14"))
		GTEST_SKIP() << "missing tools";
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	TempDir dir;
	auto file = dir / c.name;
	ASSERT_TRUE(compile(c.compiler, c.cxx ? kCxx : kC, c.flags, file, c.cxx ? "c++" : "c"));
	if (c.post != nullptr) {
		// Sets F to the quoted path so that $F in the post command expands to the built file. A
		// non-zero status fails the case with its stderr.
		RunResult r = run("F=" + quote(file.string()) + "; " + c.post);
		ASSERT_EQ(r.status, 0) << r.err;
	}
	OpenedDwarf opened(file);
	ASSERT_NE(opened.bf, nullptr);
	ASSERT_NE(opened.dwarf, nullptr);
	std::vector<DumpUnit> mine = dwarf_dump(opened.dwarf);
	std::vector<DumpUnit> oracle = dwarf_dump_oracle(file);
	// DWARF 5 type units in .debug_info are refused; every other unit is read.
	std::vector<DumpUnit> expected;
	// Keeps the oracle's order so that mine[i] and expected[i] name the same unit. The only type
	// units kept are version 4 ones, as in the types4 case.
	for (DumpUnit &u : oracle)
		if (!u.type_unit || u.version == 4)
			expected.push_back(u);
	ASSERT_FALSE(expected.empty());
	// On a count mismatch, prints the library's own dump to show which units it saw.
	ASSERT_EQ(mine.size(), expected.size()) << dwarf_dump_text(mine);
	for (size_t i = 0; i < mine.size(); i++) {
		const DumpUnit &a = mine[i], &b = expected[i];
		SCOPED_TRACE("unit at " + std::to_string(b.offset));
		EXPECT_EQ(a.offset, b.offset);
		EXPECT_EQ(a.version, b.version);
		EXPECT_EQ(a.addr_size, b.addr_size);
		EXPECT_EQ(a.abbrev_offset, b.abbrev_offset);
		EXPECT_EQ(a.type_unit, b.type_unit);
		// dwarf64 is compared only for compile units.
		if (!a.type_unit) {
			EXPECT_EQ(a.dwarf64, b.dwarf64);
		}
		ASSERT_FALSE(b.dies.empty());
		ASSERT_EQ(a.dies.size(), b.dies.size());
		for (size_t d = 0; d < a.dies.size(); d++) {
			// An empty string means the two DIEs agree. The assertion stops at the first
			// difference, because a missed or extra DIE would shift every later pair.
			std::string diff = dwarf_die_diff(a.dies[d], b.dies[d]);
			ASSERT_EQ(diff, "");
			EXPECT_EQ(a.dies[d].depth, b.dies[d].depth);
		}
	}
	// Any "Unknown form" line in the captured log fails the test, even when every value matched.
	for (const std::string &l : log_lines())
		EXPECT_EQ(l.find("Unknown form"), std::string::npos) << l;

	// The same DIEs, attribute names and forms as readelf and eu-readelf.
	std::vector<DumpDie> dies;
	// The readelf tools are compared over compile-unit DIEs only, flattened across units in order.
	for (const DumpUnit &u : mine)
		if (!u.type_unit)
			dies.insert(dies.end(), u.dies.begin(), u.dies.end());
	// Is true when offset falls in [u.offset, u.end) of some compile unit. Listed DIEs outside
	// those units, such as type-unit DIEs, are dropped before the pairwise comparison.
	auto in_units = [&](uint64_t offset) {
		for (const DumpUnit &u : mine)
			if (!u.type_unit && u.offset <= offset && offset < u.end)
				return true;
		return false;
	};
	// eu false checks readelf and eu-readelf is checked second. Attribute forms are compared only
	// against eu-readelf; names are compared against both.
	for (bool eu : {false, true}) {
		SCOPED_TRACE(eu ? "eu-readelf" : "readelf");
		std::vector<DumpDie> listed;
		for (DumpDie &d : eu ? dwarf_dies_eu_readelf(file) : dwarf_dies_readelf(file))
			if (in_units(d.offset))
				listed.push_back(d);
		ASSERT_EQ(dies.size(), listed.size());
		for (size_t i = 0; i < dies.size(); i++) {
			ASSERT_EQ(dies[i].offset, listed[i].offset);
			ASSERT_EQ(dies[i].tag, listed[i].tag) << std::hex << dies[i].offset;
			EXPECT_EQ(dies[i].depth, listed[i].depth);
			ASSERT_EQ(dies[i].attrs.size(), listed[i].attrs.size()) << std::hex << dies[i].offset;
			for (size_t a = 0; a < dies[i].attrs.size(); a++) {
				EXPECT_EQ(dies[i].attrs[a].name, listed[i].attrs[a].name) << std::hex << dies[i].offset;
				if (eu) {
					EXPECT_EQ(dies[i].attrs[a].form, listed[i].attrs[a].form) << std::hex << dies[i].offset;
				}
			}
		}
	}
}

// Names each instantiation after Case::name, for example
// Fixtures/DwarfOracle.MatchesLlvmDwarfdump/dwarf5.
INSTANTIATE_TEST_SUITE_P(Fixtures, DwarfOracle, ::testing::ValuesIn(kCases),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
