// Values of the global variables of real programs read from a gcore core,
// against gdb's `print` on the same core: every base type, enumerations
// (signed and unsigned), bit-fields of both DWARF forms, structures,
// unions, base classes, arrays (constant, multi-dimensional, typedef'd
// rows), pointers, floating and complex numbers and constants, for gcc
// and clang at several DWARF versions and optimisation levels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <regex>
#include <sstream>

#include "core_fixtures.h"
#include "dwarf_test.h"
#include "fixture.h"
#include "variable_fixtures.h"
#include "vx/bf.h"
#include "vx/type.h"

using namespace vxi::test;

namespace {

// Program whose core is read. main sets the aggregates, complex numbers and arrays at run time, so
// their values exist only in the process image. With fewer than three arguments it returns at
// once. Otherwise it creates the file named by argv[2] and then sleeps in pause().
const char *kSource = R"(#include <stdint.h>
#include <stdio.h>
#include <unistd.h>
enum Color : uint8_t { Red = 1, Blue = 200 };
enum Sgn { Neg = -5, Pos = 7 };
enum class Wide : long long { Big = 0x7000000000000000LL, Small = -2 };
struct Bits { unsigned a : 3; int b : 5; unsigned long long c : 64; int d : 7; unsigned e : 1; int f : 12; Color col : 8; };
struct Inner { short s; char c; };
struct S { int i; double d; Inner in; long arr[3]; S *self; };
union U { int i; float f; unsigned char bytes[4]; };
struct Base { int b0; long b1; };
struct Base2 { short c0; };
struct Derived : Base, Base2 { int d0; char d1; };
struct Pt { int x, y; };
struct VB { int vb; long vb2; };
struct VD : virtual VB { int vd; };
typedef int row[4];
char g_char = -3; signed char g_schar = -100; unsigned char g_uchar = 250;
short g_short = -12345; unsigned short g_ushort = 60000;
int g_int = -123456789; unsigned g_uint = 4000000000u;
long g_long = -1234567890123L; unsigned long g_ulong = 18000000000000000000UL;
long long g_ll = -9000000000000000000LL; unsigned long long g_ull = 0xfedcba9876543210ULL;
bool g_bool = true; wchar_t g_wchar = L'Z'; char16_t g_c16 = u'\u00e9'; char32_t g_c32 = U'\U0001F600';
float g_float = 3.25f; double g_double = -2.5e300; long double g_ldouble = 1.25e-4000L;
__complex__ float g_cf; __complex__ double g_cd; __complex__ long double g_cld;
Color g_color = Blue; Color g_color_unknown = (Color)201; Sgn g_sgn = Neg; Wide g_wide = Wide::Small;
Bits g_bits = {5, -9, 0xfedcba9876543210ULL, -64, 1, -2000, Blue};
S g_s; U g_u; Derived g_derived; Pt g_pts[3]; VD g_vd;
int g_arr[5]; int g_arr34[3][4]; row g_rows[3]; row g_rows32[3][2]; short g_cube[2][3][4];
int *g_ptr = &g_arr[2]; const char *g_str = "hi";
static const int g_const = 77;
int use(int x) { return x + g_const; }
int main(int argc, char **argv)
{
	__real__ g_cf = 1.5f; __imag__ g_cf = -2.25f;
	__real__ g_cd = 1e100; __imag__ g_cd = -0.125;
	__real__ g_cld = 3.0L; __imag__ g_cld = -1e-300L;
	g_s.i = -7; g_s.d = 0.1; g_s.in.s = -300; g_s.in.c = 'q'; g_s.arr[1] = -77; g_s.self = &g_s;
	g_u.f = -1.0f;
	g_vd.vb = 21; g_vd.vb2 = -22; g_vd.vd = 23;
	g_derived.b0 = 11; g_derived.b1 = -12; g_derived.c0 = 13; g_derived.d0 = 14; g_derived.d1 = 15;
	for (int i = 0; i < 3; i++) { g_pts[i].x = i * 10; g_pts[i].y = -i; }
	for (int i = 0; i < 5; i++) g_arr[i] = i * i - 3;
	for (int i = 0; i < 12; i++) g_arr34[i / 4][i % 4] = 100 + i;
	for (int i = 0; i < 12; i++) g_rows[i / 4][i % 4] = 200 + i;
	for (int i = 0; i < 24; i++) g_rows32[i / 8][(i / 4) % 2][i % 4] = 300 + i;
	for (int i = 0; i < 24; i++) g_cube[i / 12][(i / 4) % 3][i % 4] = (short)(-i);
	if (argc < 3) return use(argc);
	FILE *f = fopen(argv[2], "w");
	if (f) fclose(f);
	for (;;) pause();
}
)";

// How a value is compared: gdb's format letter, or a kind of its own.
enum class Fmt { d, u, x, flt, dbl, ldbl, cflt, cdbl, cldbl, enum_s, enum_u };

// One checked value. path is a gdb expression that starts at a global and goes through members and
// indices. fmt chooses both the gdb print format and how our value is compared with it.
struct Case {
	const char *path;
	Fmt fmt;
};

// The order of this table sets the order of gdb's answers. For case i, the formatted print is
// answer i and the plain print is answer size + i. A root name is the text before the first '.' or
// '['.
const Case kCases[] = {
    {"g_char", Fmt::d}, {"g_schar", Fmt::d}, {"g_uchar", Fmt::u}, {"g_short", Fmt::d}, {"g_ushort", Fmt::u},
    {"g_int", Fmt::d}, {"g_uint", Fmt::u}, {"g_long", Fmt::d}, {"g_ulong", Fmt::u}, {"g_ll", Fmt::d},
    {"g_ull", Fmt::u}, {"g_bool", Fmt::u}, {"g_wchar", Fmt::d}, {"g_c16", Fmt::u}, {"g_c32", Fmt::u},
    {"g_float", Fmt::flt}, {"g_double", Fmt::dbl}, {"g_ldouble", Fmt::ldbl}, {"g_cf", Fmt::cflt},
    {"g_cd", Fmt::cdbl}, {"g_cld", Fmt::cldbl}, {"g_color", Fmt::enum_u}, {"g_color_unknown", Fmt::enum_u},
    {"g_sgn", Fmt::enum_s}, {"g_wide", Fmt::enum_s}, {"g_bits.a", Fmt::u}, {"g_bits.b", Fmt::d},
    {"g_bits.c", Fmt::u}, {"g_bits.d", Fmt::d}, {"g_bits.e", Fmt::u}, {"g_bits.f", Fmt::d},
    {"g_bits.col", Fmt::enum_u}, {"g_s.i", Fmt::d}, {"g_s.d", Fmt::dbl}, {"g_s.in.s", Fmt::d},
    {"g_s.in.c", Fmt::d}, {"g_s.arr[1]", Fmt::d}, {"g_s.arr[2]", Fmt::d}, {"g_s.self", Fmt::x},
    {"g_u.i", Fmt::d}, {"g_u.f", Fmt::flt}, {"g_u.bytes[3]", Fmt::u}, {"g_derived.b0", Fmt::d},
    {"g_derived.b1", Fmt::d}, {"g_derived.c0", Fmt::d}, {"g_derived.d0", Fmt::d}, {"g_derived.d1", Fmt::d},
    {"g_vd.vb", Fmt::d}, {"g_vd.vb2", Fmt::d}, {"g_vd.vd", Fmt::d}, {"g_pts[2].x", Fmt::d}, {"g_pts[2].y", Fmt::d}, {"g_arr[0]", Fmt::d}, {"g_arr[4]", Fmt::d},
    {"g_arr34[2][3]", Fmt::d}, {"g_arr34[1][0]", Fmt::d}, {"g_rows[2][1]", Fmt::d}, {"g_rows[0][3]", Fmt::d},
    {"g_rows32[2][1][3]", Fmt::d}, {"g_rows32[1][0][2]", Fmt::d}, {"g_cube[1][2][3]", Fmt::d},
    {"g_cube[0][1][0]", Fmt::d}, {"g_ptr", Fmt::x}, {"g_str", Fmt::x}, {"g_const", Fmt::d},
};

// One compiler setup: name becomes the suffix of the test's name, and flags are passed to
// source_core together with the compiler.
struct Build {
	const char *name, *compiler, *flags;
};

const Build kBuilds[] = {
    {"gcc_dwarf5_O0", "g++", "-O0 -g -no-pie"},
    {"gcc_dwarf5_O2", "g++", "-O2 -g -no-pie"},
    {"gcc_dwarf5_pie", "g++", "-O0 -g -fPIE -pie"},
    {"gcc_dwarf4_O0", "g++", "-O0 -gdwarf-4 -no-pie"},
    {"gcc_strict4_O2", "g++", "-O2 -gdwarf-4 -gstrict-dwarf -no-pie"},
    {"gcc_dwarf2_O0", "g++", "-O0 -gdwarf-2 -no-pie"},
    {"clang_dwarf4_O0", "clang++-14", "-O0 -gdwarf-4 -no-pie"},
    {"clang_dwarf4_O2", "clang++-14", "-O2 -gdwarf-4 -no-pie"},
};

// Picks what follows gdb's `p`: /d for signed values and for enum_s, so a signed enumeration
// prints as its number; /u for unsigned values and for enum_u; /x for addresses. Floating and
// complex kinds get only a space. For example, {"g_sgn", Fmt::enum_s} becomes "p/d g_sgn".
std::string format_letter(Fmt f)
{
	switch (f) {
	case Fmt::d: case Fmt::enum_s: return "/d ";
	case Fmt::u: case Fmt::enum_u: return "/u ";
	case Fmt::x: return "/x ";
	default: return " ";
	}
}

// Lower-case hex with no padding, in the form gdb's /x prints. For example, 255 gives "0xff".
std::string hex(uint64_t v)
{
	std::ostringstream s;
	s << "0x" << std::hex << v;
	return s.str();
}

// Compares one value with gdb's text; "" when they agree.
template <typename T>
bool same_float(T mine, const std::string &gdb)
{
	// gdb's text for a NaN or an infinity never counts as agreement, so those values are never
	// matched here.
	if (gdb == "nan(0x8000000000000)" || gdb == "inf" || gdb == "-inf")
		return false;
	// The text is parsed at long double range and then narrowed to T. This keeps values such as
	// 1.25e-4000, which underflow a double, before the exact equality test.
	T theirs = static_cast<T>(strtold(gdb.c_str(), nullptr));
	return mine == theirs;
}

template <typename T>
bool same_complex(T re, T im, const std::string &gdb)
{
	// Matches gdb's complex text "re + imi". For example, "1.5 + -2.25i" gives m[1] "1.5" and m[2]
	// "-2.25", and each part is compared on its own.
	static const std::regex parts(R"(^(\S+) \+ (\S+)i$)");
	std::smatch m;
	return std::regex_match(gdb, m, parts) && same_float(re, m[1]) && same_float(im, m[2]);
}

// Returns "" when our value agrees with gdb and a message when it does not. Each kind first checks
// that our value has the matching type tag and reports the tag's number if it differs. gdb holds
// the formatted print; gdb_plain holds the plain print, which is the one that can show an
// enumerator's name.
std::string compare(vx_variable *v, Fmt f, const std::string &gdb, const std::string &gdb_plain)
{
	const struct vx_variable_value &val = v->value;
	std::ostringstream mine;
	switch (f) {
	case Fmt::d:
		if (val.type != VX_VARIABLE_TYPE_LL) return "value type " + std::to_string(val.type);
		mine << val.v.ll;
		break;
	case Fmt::u:
		if (val.type != VX_VARIABLE_TYPE_ULL) return "value type " + std::to_string(val.type);
		mine << val.v.ull;
		break;
	case Fmt::x:
		if (val.type != VX_VARIABLE_TYPE_REFERENCE) return "value type " + std::to_string(val.type);
		mine << hex(val.v.ull);
		break;
	case Fmt::enum_s:
	case Fmt::enum_u: {
		if (val.type != VX_VARIABLE_TYPE_ENUM) return "value type " + std::to_string(val.type);
		// An unsigned enumeration prints its value reduced by a modulus derived from
		// vx_variable_sizeof. The shift is capped at 63 so that 1 << n stays defined.
		if (f == Fmt::enum_u)
			mine << static_cast<uint64_t>(val.v.enm.value) % (uint64_t(1) << std::min<uint64_t>(63, vx_variable_sizeof(v)));
		else
			mine << val.v.enm.value;
		// gdb names the enumerator, or prints a number without one.
		std::string label = val.v.enm.label ? val.v.enm.label : "";
		// Only a plain print that begins with a letter or an underscore is taken as an
		// enumerator's name. Any other text means gdb found no name, which must match a null
		// label.
		bool gdb_label = !gdb_plain.empty() && (isalpha(static_cast<unsigned char>(gdb_plain[0])) || gdb_plain[0] == '_');
		// For a scoped name the text after the last ':' is kept, so "Wide::Small" gives "Small". A
		// name with no ':' is kept whole.
		std::string theirs_label = gdb_label ? gdb_plain.substr(gdb_plain.rfind(':') == std::string::npos ? 0 : gdb_plain.rfind(':') + 1) : "";
		if (label != theirs_label)
			return "label " + label + " vs gdb " + gdb_plain;
		break;
	}
	// The floating and complex kinds return here directly, so the first-word comparison at the end
	// applies only to integers, enumerations and addresses.
	case Fmt::flt:
		if (val.type != VX_VARIABLE_TYPE_FLT) return "value type " + std::to_string(val.type);
		return same_float(val.v.flt, gdb) ? "" : "float " + std::to_string(val.v.flt) + " vs " + gdb;
	case Fmt::dbl:
		if (val.type != VX_VARIABLE_TYPE_DBL) return "value type " + std::to_string(val.type);
		return same_float(val.v.dbl, gdb) ? "" : "double " + std::to_string(val.v.dbl) + " vs " + gdb;
	case Fmt::ldbl:
		if (val.type != VX_VARIABLE_TYPE_LDBL) return "value type " + std::to_string(val.type);
		return same_float(val.v.ldbl, gdb) ? "" : "long double vs " + gdb;
	case Fmt::cflt:
		if (val.type != VX_VARIABLE_TYPE_CFLT) return "value type " + std::to_string(val.type);
		return same_complex(__real__ val.v.cflt, __imag__ val.v.cflt, gdb) ? "" : "complex float vs " + gdb;
	case Fmt::cdbl:
		if (val.type != VX_VARIABLE_TYPE_CDBL) return "value type " + std::to_string(val.type);
		return same_complex(__real__ val.v.cdbl, __imag__ val.v.cdbl, gdb) ? "" : "complex double vs " + gdb;
	case Fmt::cldbl:
		if (val.type != VX_VARIABLE_TYPE_CLDBL) return "value type " + std::to_string(val.type);
		return same_complex(__real__ val.v.cldbl, __imag__ val.v.cldbl, gdb) ? "" : "complex long double vs " + gdb;
	}
	// gdb prints a character after its number.
	std::string theirs = gdb.substr(0, gdb.find(' '));
	// Only gdb's first word is compared. For a character type gdb prints the number and then a
	// quoted character, so "-3 '...'" is compared as "-3".
	return mine.str() == theirs ? "" : mine.str() + " vs gdb " + gdb;
}

class VariableCore : public ::testing::TestWithParam<Build> {};

TEST_P(VariableCore, GlobalsAgreeWithGdb)
{
	const Build &b = GetParam();
	// Skips the test, rather than failing it, when any tool it runs is absent.
	if (!have_tool("gdb") || !have_tool("gcore") || !have_tool(b.compiler))
		GTEST_SKIP() << "gdb, gcore or " << b.compiler << " missing";
	dwarf_test_start(0);
	TempDir dir;
	SourceCore c = source_core(dir, "prog", b.compiler, kSource, b.flags, CoreMode::sleep, "c++");
	ASSERT_TRUE(c.core) << c.why;
	CoreProcess cp(*c.core, c.program);
	ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
	ASSERT_NE(cp.process.executable, nullptr);
	vx_dwarf *dwarf = vx_bf_dwarf(cp.process.executable);
	ASSERT_NE(dwarf, nullptr);

	// A single gdb run answers every case. The formatted commands come first and the plain ones
	// follow, which gives the paired indices i and size + i used below.
	std::vector<std::string> commands, plain;
	for (const Case &c : kCases) {
		commands.push_back("p" + format_letter(c.fmt) + c.path);
		plain.push_back(std::string("p ") + c.path);
	}
	std::vector<std::string> all = commands;
	all.insert(all.end(), plain.begin(), plain.end());
	std::vector<std::string> gdb = gdb_prints(c.program, *c.core, all);

	vx_variable_context context{};
	context.type = VX_VARIABLE_CONTEXT_PROCESS;
	context.process = &cp.process;
	size_t compared = 0;
	for (size_t i = 0; i < std::size(kCases); i++) {
		const Case &c = kCases[i];
		SCOPED_TRACE(c.path);
		const std::string &theirs = gdb[i];
		// A case that gdb leaves empty or reports as optimized out is not compared and is not
		// counted in compared.
		if (theirs.empty() || theirs.find("optimized out") != std::string::npos)
			continue; // only values gdb prints count
		std::string path = c.path;
		// The root name is the text before the first '.' or '['. For example, "g_s.in.c" gives
		// root "g_s" and the walk ".in.c", and "g_const" gives an empty walk.
		size_t split = path.find_first_of(".[");
		std::string root_name = path.substr(0, split);
		vx_dwarf_die *die = variable_die(dwarf, root_name);
		ASSERT_NE(die, nullptr) << "no DIE for " << root_name << "; gdb printed " << theirs;
		// The core holds no read-only data: gdb reads .rodata from the
		// program, the core target does not. Constants count as values.
		if (root_name == "g_const" && !(die->flags & VX_DWARF_DIE_F_CONST_VALUE))
			continue;
		// The leaf found under root is used only inside this block, before root is destroyed.
		vx_variable *root = variable_from_die(die, dwarf, context);
		{
			VariablePath walker;
			std::string stop;
			// On failure walker leaves its reason in stop, and that reason goes into the report
			// together with gdb's text.
			vx_variable *leaf = walker.follow(root, split == std::string::npos ? "" : path.substr(split), &stop);
			if (leaf == nullptr)
				ADD_FAILURE() << stop << "; gdb printed " << theirs;
			else
				EXPECT_EQ(compare(leaf, c.fmt, theirs, gdb[std::size(kCases) + i]), "") << "gdb: " << theirs;
		}
		vx_variable_destroy(root);
		compared++;
	}
	// At most three cases may be skipped, either because gdb printed nothing usable or because
	// g_const has no constant value; any more skips fail the build.
	EXPECT_GE(compared, std::size(kCases) - 3);
}

// Each build runs as its own test, named after Build::name, for example
// Builds/VariableCore.GlobalsAgreeWithGdb/gcc_dwarf5_O0.
INSTANTIATE_TEST_SUITE_P(Builds, VariableCore, ::testing::ValuesIn(kBuilds),
    [](const ::testing::TestParamInfo<Build> &info) { return std::string(info.param.name); });

} // namespace
