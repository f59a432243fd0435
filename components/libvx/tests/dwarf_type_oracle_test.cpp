// Types of real programs built by gcc and clang, checked against gdb's
// view of the same binaries (ptype/o, sizeof): kinds, names, sizes,
// member offsets and array dimensions, across DWARF versions, type units
// and dwz common files.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sstream>

#include "dwarf_test.h"
#include "fixture.h"
#include "vx/internal/type.h"

using namespace vxi::test;
using namespace vxi::dwarf;

namespace {

// The program every variant compiles. Each name in kExpect is a global defined here; main calls
// C::f, Derived::get and vla_user, and ShapesOfTheModel looks up the local vla inside vla_user.
// Decl is declared but never defined, so the pointee of v_Decl has no definition anywhere in the
// binary.
const char *kSource = R"(
namespace ns { struct T { int a; double b; char c[3]; }; }
struct Outer { struct Inner { long x; short y; }; Inner in; int z; };
struct Base { int b0; virtual ~Base() {} };
struct Derived : Base { int d0; char d1; int get() const { return d0; } };
union U { int i; char c[8]; double d; };
class C { public: int pub; mutable int m; private: char priv[5]; public: int f() { return pub + priv[0]; } };
enum class Color : unsigned char { Red = 1, Blue = 200 };
enum Sgn : int { Neg = -5, Pos = 7 };
typedef int Int1; typedef Int1 Int2; typedef const volatile Int2 CVInt;
typedef int row[4];
struct Big { char data[16384]; int tail; };
struct Bits { unsigned a : 3; unsigned b : 5; int c; unsigned d : 12; };
struct Decl;
struct Ptrs { int *p; const char *s; int &r; int &&rr; Decl *d; void (*fn)(int); };
ns::T v_T; Outer::Inner v_Inner; Outer v_Outer; Base v_Base; Derived v_Derived; U v_U; C v_C;
Color v_Color; Sgn v_Sgn; CVInt v_CVInt = 3; Big v_Big; Bits v_Bits; Decl *v_Decl; Ptrs *v_Ptrs;
int v_int; Ptrs v_PtrsObj = {&v_int, "", v_int, static_cast<int &&>(v_int), nullptr, nullptr};
int arr1[5]; int arr34[3][4]; row rows[3]; row rows32[3][2];
int vla_user(int n) { int vla[n]; vla[0] = n; return vla[n - 1]; }
int main(int argc, char **) { return v_C.f() + v_Derived.get() + vla_user(argc + 1); }
)";

// One checked variable. var is the name variables() finds the DIE by; expr is the gdb expression
// and the key into the map gdb_views returns. They differ only for v_Ptrs, whose leading '*' makes
// check_against_gdb dereference before comparing.
struct Expect {
	const char *var;
	const char *expr; // what gdb is asked about
	vx_type_kind kind; // of the base (after a dereference for *v)
	const char *name;  // of the base, null for none
};

// Every row is asked of gdb in one batch and then checked in this order. A null name skips the
// name check, as the pointer and array rows do.
const Expect kExpect[] = {
	{"v_T", "v_T", VX_TYPE_KIND_TUPLE, "T"},
	{"v_Inner", "v_Inner", VX_TYPE_KIND_TUPLE, "Inner"},
	{"v_Outer", "v_Outer", VX_TYPE_KIND_TUPLE, "Outer"},
	{"v_Base", "v_Base", VX_TYPE_KIND_TUPLE, "Base"},
	{"v_Derived", "v_Derived", VX_TYPE_KIND_TUPLE, "Derived"},
	{"v_U", "v_U", VX_TYPE_KIND_TUPLE, "U"},
	{"v_C", "v_C", VX_TYPE_KIND_TUPLE, "C"},
	{"v_Color", "v_Color", VX_TYPE_KIND_ENUM, "Color"},
	{"v_Sgn", "v_Sgn", VX_TYPE_KIND_ENUM, "Sgn"},
	{"v_CVInt", "v_CVInt", VX_TYPE_KIND_BASE, "int"},
	{"v_Big", "v_Big", VX_TYPE_KIND_TUPLE, "Big"},
	{"v_Bits", "v_Bits", VX_TYPE_KIND_TUPLE, "Bits"},
	{"v_Ptrs", "*v_Ptrs", VX_TYPE_KIND_TUPLE, "Ptrs"},
	{"v_PtrsObj", "v_PtrsObj", VX_TYPE_KIND_TUPLE, "Ptrs"},
	{"v_Decl", "v_Decl", VX_TYPE_KIND_POINTER, nullptr},
	{"arr1", "arr1", VX_TYPE_KIND_ARRAY, nullptr},
	{"arr34", "arr34", VX_TYPE_KIND_ARRAY, nullptr},
	{"rows", "rows", VX_TYPE_KIND_ARRAY, nullptr},
	{"rows32", "rows32", VX_TYPE_KIND_ARRAY, nullptr},
};

// What gdb says of one expression.
struct GdbView {
	// Bytes from print sizeof(expr); stays 0 when no value line follows the @@size marker.
	uint64_t size = 0;
	std::vector<std::pair<std::string, uint64_t>> members; // top level of ptype/o
	std::vector<uint64_t> extents;                         // of an array, outermost first
	std::vector<uint64_t> sub_sizes;                       // sizeof(x[0]), sizeof(x[0][0]), ...
	// Raw gdb output between this expression's marker and the next @@size marker, parsed after the
	// run by ptype_members and the extent scan.
	std::string ptype;
};

// Pulls the member name out of one declaration. A pointer-to-function form such as "void
// (*fn)(int);" yields fn (any number of stars, dotted names allowed). Otherwise a bit-field width
// is dropped first ("unsigned int a : 3;" becomes "unsigned int a;") and the last identifier
// before optional [n] groups and the semicolon is taken, so "char c[3];" gives c. Text matching
// neither pattern is returned whole.
std::string member_name(std::string rest)
{
	std::smatch m;
	static const std::regex fnptr(R"(\(\*+\s*([\w.]+)\))");
	if (std::regex_search(rest, m, fnptr))
		return m[1];
	rest = std::regex_replace(rest, std::regex(R"(\s*:\s*\d+\s*;$)"), ";");
	static const std::regex last(R"(([\w.]+)\s*(\[\d*\])*\s*;$)");
	return std::regex_search(rest, m, last) ? std::string(m[1]) : rest;
}

// The members at the top level of a ptype/o listing with their offsets
// (unions list no offsets: 0).
std::vector<std::pair<std::string, uint64_t>> ptype_members(const std::string &text)
{
	// A member line with an offset comment: group 1 is the byte offset (a bit position after a
	// colon, as bit-fields show, is ignored), the size after the bar is skipped, and group 2 is
	// the declaration. Comments that do not start with a number, such as holes or the total size,
	// match neither pattern.
	static const std::regex with_offset(R"(^/\*\s*(\d+)(?::\s*\d+)?\s*\|\s*\d+\s*\*/\s*(.*)$)");
	// A union member line shows only a size, so its offset stays 0.
	static const std::regex without_offset(R"(^/\*\s+\d+\s*\*/\s*(.*)$)");
	std::vector<std::pair<std::string, uint64_t>> out;
	std::istringstream in(text);
	std::string line;
	// depth is 0 until the "type = ... {" header, 1 inside the top-level body and higher inside
	// expanded member structures; pending keeps the offset of the top-level line that opened such
	// a structure, because its name only appears on the closing "} name;" line.
	int depth = 0;
	uint64_t pending = 0;
	while (std::getline(in, line)) {
		std::smatch m;
		std::string trimmed = std::regex_replace(line, std::regex(R"(^\s+|\s+$)"), "");
		if (depth == 0) {
			// Everything before the header, such as gdb's startup lines, is skipped.
			if (line.find("type = ") != std::string::npos && trimmed.back() == '{')
				depth = 1;
			continue;
		}
		// Closing a nested body at depth 2 returns to 1 and records that member, e.g. "} in;"
		// records Outer's in at the offset remembered on its opening line. Closing the top level
		// ends parsing, so whatever follows is ignored.
		if (trimmed.rfind("}", 0) == 0) {
			if (--depth == 1)
				out.emplace_back(member_name(trimmed), pending);
			if (depth == 0)
				break;
			continue;
		}
		uint64_t offset = 0;
		std::string rest;
		if (std::regex_match(trimmed, m, with_offset)) {
			offset = std::stoull(m[1]);
			rest = m[2];
		} else if (std::regex_match(trimmed, m, without_offset)) {
			rest = m[1];
		} else {
			// Lines without an offset comment, such as member functions, access labels and blank
			// lines, are never members.
			continue;
		}
		// Only a structure opened at the top level sets pending; the members inside it sit at
		// depth 2 or more and are not counted.
		if (!rest.empty() && rest.back() == '{') {
			if (depth++ == 1)
				pending = offset;
		} else if (depth == 1 && !rest.empty() && rest.back() == ';') {
			out.emplace_back(member_name(rest), offset);
		}
	}
	return out;
}

// Asks gdb about every expression in one batch run.
std::map<std::string, GdbView> gdb_views(const std::filesystem::path &binary)
{
	// -nx skips gdb init files. Per expression the command prints a @@expr marker and ptype/o, a
	// @@size marker and sizeof, then three @@sub markers with sizeof(x[0]), sizeof(x[0][0]) and
	// sizeof(x[0][0][0]), so one gdb run serves every row.
	std::string command = "gdb -batch -nx";
	for (const Expect &e : kExpect) {
		std::string x = e.expr;
		command += " -ex " + quote("echo @@" + x + "\\n") + " -ex " + quote("ptype/o " + x) + " -ex " +
		    quote("echo @@size\\n") + " -ex " + quote("print sizeof(" + x + ")");
		std::string sub = x;
		for (int i = 0; i < 3; i++) {
			sub += "[0]";
			command += " -ex " + quote("echo @@sub\\n") + " -ex " + quote("print sizeof(" + sub + ")");
		}
	}
	// stderr is merged into the output, so error text lands in whichever section is current; it
	// never matches the value pattern.
	RunResult r = run(command + " " + quote(binary.string()) + " 2>&1");
	std::map<std::string, GdbView> views;
	GdbView *view = nullptr;
	std::string section;
	std::istringstream in(r.out);
	std::string line;
	static const std::regex value(R"(^\$\d+ = (\d+))");
	while (std::getline(in, line)) {
		// A marker other than size or sub starts that expression's view and switches back to
		// ptype, so @@size and @@sub always apply to the latest expression.
		if (line.rfind("@@", 0) == 0) {
			section = line.substr(2);
			if (section != "size" && section != "sub") {
				view = &views[section];
				section = "ptype";
			}
			continue;
		}
		// Output before the first marker belongs to no expression.
		if (view == nullptr)
			continue;
		std::smatch m;
		if (section == "ptype")
			view->ptype += line + "\n";
		else if (std::regex_search(line, m, value))
			(section == "size" ? view->size : view->sub_sizes.emplace_back()) = std::stoull(m[1]);
	}
	// Extents are gathered only when the ptype has no '{': for arr34 gdb's "type = int [3][4]"
	// gives 3 then 4, outermost first. In a structure listing the brackets would belong to members
	// instead.
	for (auto &[expr, v] : views) {
		v.members = ptype_members(v.ptype);
		std::smatch m;
		std::string dims = v.ptype;
		static const std::regex extent(R"(\[(\d+)\])");
		if (v.ptype.find('{') == std::string::npos)
			for (auto it = std::sregex_iterator(dims.begin(), dims.end(), extent); it != std::sregex_iterator(); ++it)
				v.extents.push_back(std::stoull((*it)[1]));
	}
	return views;
}

// Variable DIEs by name (the first with a type, i.e. the definition or
// the declaration that carries one).
std::map<std::string, vx_dwarf_die *> variables(vx_dwarf *dwarf)
{
	// Tag 0x34 is DW_TAG_variable. The first DIE of a name that has DW_AT_type wins; later DIEs of
	// the same name are ignored.
	std::map<std::string, vx_dwarf_die *> out;
	for_each_die(dwarf, [&](vx_dwarf_die *d) {
		const char *n = vx_dwarf_die_name(d);
		if (d->tag == 0x34 && n != nullptr && !out.count(n) && vx_dwarf_die_attr_get(d, AT_type, nullptr, nullptr))
			out[n] = d;
	});
	return out;
}

// A member or base-class location as a byte offset: a constant, or the
// DW_OP_plus_uconst expression older DWARF uses.
uint64_t location_value(const vx_dwarf_die_attr *v, const vx_dwarf_attribute *a)
{
	// Constant forms carry the offset directly. Otherwise value addresses length bytes of a
	// location expression, expected to be DW_OP_plus_uconst followed by a ULEB128 operand: bytes
	// 23 90 01 decode as 0x10 | 1<<7 = 144. Decoding stops at the first byte without the high bit
	// or at the end of the block, and a failed EXPECT still returns what was decoded.
	uint64_t offset = 0;
	if (a->form_class & (VX_DWARF_FORM_CLASS_CONSTANT | VX_DWARF_FORM_CLASS_LEB128))
		return v->value;
	const auto *p = reinterpret_cast<const uint8_t *>(v->value);
	EXPECT_GE(v->length, 2u);
	EXPECT_EQ(p[0], 0x23) << "DW_OP_plus_uconst";
	for (uint64_t i = 1, shift = 0; i < v->length; i++, shift += 7) {
		offset |= uint64_t{p[i] & 0x7fu} << shift;
		if (!(p[i] & 0x80))
			break;
	}
	return offset;
}

// A member's byte offset; false for one located by DW_AT_data_bit_offset
// alone.
bool member_offset(vx_dwarf_die *member, uint64_t &offset)
{
	vx_dwarf_die_attr *v;
	const vx_dwarf_attribute *a;
	// With neither DW_AT_data_member_location nor attribute 0x6b, as for union members, the offset
	// is 0 and is compared; with only 0x6b the member is a bit-field whose byte offset is not
	// compared.
	if (!vx_dwarf_die_attr_get(member, AT_data_member_location, &v, &a)) {
		offset = 0;
		return !vx_dwarf_die_attr_get(member, 0x6b, nullptr, nullptr);
	}
	offset = location_value(v, a);
	return true;
}

void check_against_gdb(vx_type *type, const Expect &e, const GdbView &g)
{
	SCOPED_TRACE(e.var);
	ASSERT_NE(type, nullptr);
	// For *v_Ptrs gdb describes the pointee, so the libvx type is dereferenced to match;
	// vx_type_base then strips typedefs and qualifiers down to the kind being compared.
	if (e.expr[0] == '*')
		type = vx_type_deref(type);
	ASSERT_NE(type, nullptr);
	vx_type *base = vx_type_base(type);
	if (g.ptype.find("<incomplete type>") != std::string::npos) {
		// Only declared in this file (clang leaves out types used through
		// pointers alone); no type cache completes it.
		if (base->h.kind == VX_TYPE_KIND_POINTER)
			base = vx_type_base(base->k.target);
		EXPECT_EQ(base->h.kind, VX_TYPE_KIND_BOTTOM);
		return;
	}
	// The full type, wrappers included, must match gdb's sizeof of the expression.
	EXPECT_EQ(type_byte_size(type), g.size);
	ASSERT_EQ(base->h.kind, e.kind) << (base->name ? base->name : "");
	if (e.name != nullptr) {
		ASSERT_NE(base->name, nullptr);
		EXPECT_STREQ(base->name, e.name);
	}
	if (base->h.kind == VX_TYPE_KIND_TUPLE) {
		EXPECT_EQ(type_byte_size(base), g.size);
		// gdb leaves out artificial members (the vtable pointer).
		std::vector<const vx_type_tuple *> shown;
		// Fields are compared by position, so both lists must be in declaration order; a null
		// label compares as the empty string.
		for (uint32_t i = 0; i < base->k.tpl.fields.length; i++)
			if (!(base->k.tpl.fields.map[i].die->flags & VX_DWARF_DIE_F_ARTIFICIAL))
				shown.push_back(&base->k.tpl.fields.map[i]);
		ASSERT_EQ(shown.size(), g.members.size()) << g.ptype;
		for (size_t i = 0; i < shown.size(); i++) {
			EXPECT_EQ(shown[i]->label ? shown[i]->label : "", g.members[i].first);
			uint64_t offset;
			// Members placed only by a bit offset skip the offset check; their names were still
			// compared above.
			if (member_offset(shown[i]->die, offset)) {
				EXPECT_EQ(offset, g.members[i].second) << shown[i]->label;
			}
		}
	}
	if (base->h.kind == VX_TYPE_KIND_ARRAY) {
		size_t i = 0;
		// Walks the dimension chain outermost first. For arr34 the levels are (end 3, block 16)
		// and (end 4, block 16): an inner level's block is one step, while the last level's block
		// spans the whole row and is divided by its end, 16 / 4 = 4, matching sizeof(arr34[0]) =
		// 16 and sizeof(arr34[0][0]) = 4. max keeps an end of 0 from dividing by zero.
		for (const vx_type_arr *d = &base->k.arr; d != nullptr; d = d->dim, i++) {
			ASSERT_LT(i, g.extents.size()) << g.ptype;
			EXPECT_EQ(d->end, g.extents[i]) << "dimension " << i;
			uint64_t step = d->dim != nullptr ? d->block : d->block / std::max<uint32_t>(d->end, 1);
			EXPECT_EQ(step, g.sub_sizes.at(i)) << "dimension " << i;
		}
		// gdb must not report more dimensions than the chain has.
		EXPECT_EQ(i, g.extents.size());
	}
}

// name doubles as the test suffix, the binary's file name and the cache key in binary(); flags go
// to the compiler with -w appended.
struct Variant {
	const char *name;
	const char *compiler;
	const char *flags;
};

// Lets gtest show the variant by its name when it prints parameters.
void PrintTo(const Variant &v, std::ostream *os)
{
	*os << v.name;
}

class TypeOracle : public ::testing::TestWithParam<Variant> {};

// One binary per variant, built once and shared by the cases.
const std::filesystem::path &binary(const Variant &v)
{
	// Both statics outlive the tests, so each variant is compiled at most once per run and
	// TypeUnitsAreReachedBySignature reuses the gcc_dwarf4_types binary under the same name. A
	// failed build is cached as an empty path, which callers assert against without compiling
	// again. The returned reference stays valid because map nodes never move.
	static TempDir dir;
	static std::map<std::string, std::filesystem::path> built;
	auto it = built.find(v.name);
	if (it == built.end()) {
		auto out = dir / v.name;
		if (!compile(v.compiler, kSource, std::string(v.flags) + " -w", out, "c++"))
			out.clear();
		it = built.emplace(v.name, out).first;
	}
	return it->second;
}

TEST_P(TypeOracle, EveryTypeAgreesWithGdb)
{
	const Variant &v = GetParam();
	// gdb and the variant's compiler are both needed; either missing skips the test instead of
	// failing it.
	if (!have_tool("gdb") || !have_tool(v.compiler))
		GTEST_SKIP();
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	const auto &exe = binary(v);
	ASSERT_FALSE(exe.empty());
	OpenedDwarf o(exe);
	ASSERT_NE(o.dwarf, nullptr);
	auto vars = variables(o.dwarf);
	auto views = gdb_views(exe);
	for (const Expect &e : kExpect) {
		// Every row needs both a variable DIE and a gdb view before its types are compared.
		ASSERT_TRUE(vars.count(e.var)) << e.var;
		ASSERT_TRUE(views.count(e.expr)) << e.expr;
		check_against_gdb(vx_dwarf_die_type_get(vars[e.var]), e, views[e.expr]);
	}
	// A member whose type fails to load is dropped from its tuple, so the log is checked for that
	// message too.
	EXPECT_FALSE(log_has("Failed to load type")) << "no member is dropped";
}

TEST_P(TypeOracle, ShapesOfTheModel)
{
	const Variant &v = GetParam();
	// Only the compiler is needed: these checks read the libvx model without gdb.
	if (!have_tool(v.compiler))
		GTEST_SKIP();
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR | VX_LOG_DEBUG);
	const auto &exe = binary(v);
	ASSERT_FALSE(exe.empty());
	OpenedDwarf o(exe);
	ASSERT_NE(o.dwarf, nullptr);
	auto vars = variables(o.dwarf);
	auto type_of = [&](const char *name) {
		EXPECT_TRUE(vars.count(name)) << name;
		return vars.count(name) ? vx_dwarf_die_type_get(vars[name]) : nullptr;
	};

	// const volatile through a chain of typedefs.
	vx_type *cv = type_of("v_CVInt");
	ASSERT_NE(cv, nullptr);
	EXPECT_EQ(cv->h.kind, VX_TYPE_KIND_ALIAS);
	EXPECT_STREQ(cv->name, "CVInt");
	uint32_t qualifiers = 0, aliases = 0;
	// From CVInt the walk passes the typedef CVInt, the const and volatile qualifiers, Int2 and
	// Int1 before reaching int, so three aliases are counted and the qualifiers gather const and
	// volatile whatever their order.
	for (vx_type *t = cv; t->h.kind == VX_TYPE_KIND_ALIAS || t->h.kind == VX_TYPE_KIND_QUALIFIER; t = t->k.target) {
		qualifiers |= t->qualifiers;
		aliases += t->h.kind == VX_TYPE_KIND_ALIAS;
	}
	EXPECT_EQ(qualifiers, uint32_t{VX_TYPE_QUALIFIER_CONST | VX_TYPE_QUALIFIER_VOLATILE});
	EXPECT_EQ(aliases, 3u);
	// vx_type_sizeof reports bits: 32 for the int underneath.
	EXPECT_EQ(vx_type_sizeof(cv), 32u);

	// Enumerations with unsigned and signed underlying types.
	vx_type *color = vx_type_base(type_of("v_Color"));
	ASSERT_EQ(color->h.kind, VX_TYPE_KIND_ENUM);
	// The underlying unsigned char gives Color 8 bits.
	EXPECT_EQ(color->encoding.n_bit, 8u);
	ASSERT_EQ(color->k.en.length, 2u);
	EXPECT_STREQ(color->k.en.map[1].label, "Blue");
	EXPECT_EQ(color->k.en.map[1].value, 200);
	vx_type *sgn = vx_type_base(type_of("v_Sgn"));
	ASSERT_EQ(sgn->k.en.length, 2u);
	EXPECT_EQ(sgn->k.en.map[0].value, -5);
	EXPECT_EQ(sgn->k.en.map[1].value, 7);

	// Pointers and references of every kind; an unmatched declaration.
	vx_type *ptrs = vx_type_base(type_of("v_PtrsObj"));
	ASSERT_EQ(ptrs->h.kind, VX_TYPE_KIND_TUPLE);
	// All six members of Ptrs, the references and the function pointer included, are modelled as
	// pointers.
	ASSERT_EQ(ptrs->k.tpl.fields.length, 6u);
	for (uint32_t i = 0; i < 6; i++)
		EXPECT_EQ(ptrs->k.tpl.fields.map[i].type->h.kind, VX_TYPE_KIND_POINTER) << i;
	vx_type *s = ptrs->k.tpl.fields.map[1].type->k.target;
	EXPECT_EQ(s->h.kind, VX_TYPE_KIND_QUALIFIER);
	EXPECT_STREQ(vx_type_base(s)->name, "char");
	vx_type *fn = ptrs->k.tpl.fields.map[5].type->k.target;
	EXPECT_EQ(fn->h.kind, VX_TYPE_KIND_FUNCTION);
	// A void return is the shared bottom type.
	EXPECT_EQ(fn->k.target, vx_type_bottom()) << "returns void";
	vx_type *decl = vx_type_deref(type_of("v_Decl"));
	// Decl has no definition, so the pointee is BOTTOM that keeps the name.
	EXPECT_EQ(decl->h.kind, VX_TYPE_KIND_BOTTOM);
	EXPECT_STREQ(decl->name, "Decl");
	EXPECT_TRUE(log_has("Unmatched declaration Decl"));
	EXPECT_TRUE(log_has("No type cache found."));

	// Member functions are not members; mutable is kept.
	vx_type *c = vx_type_base(type_of("v_C"));
	// pub, m and priv; the member function f is not counted.
	ASSERT_EQ(c->k.tpl.fields.length, 3u);
	EXPECT_EQ(c->k.tpl.type, VX_TYPE_TUPLE_CLASS);
	EXPECT_EQ(vx_type_base(type_of("v_U"))->k.tpl.type, VX_TYPE_TUPLE_UNION);

	// A base class, itself with a vtable pointer member.
	vx_type *derived = vx_type_base(type_of("v_Derived"));
	ASSERT_EQ(derived->k.tpl.parents.length, 1u);
	EXPECT_STREQ(derived->k.tpl.parents.map[0].type->name, "Base");
	// The Base part of Derived sits at offset 0, whichever form the compiler encoded it in.
	EXPECT_EQ(location_value(derived->k.tpl.parents.map[0].offset.die, derived->k.tpl.parents.map[0].offset.attribute), 0u);
	EXPECT_GE(derived->k.tpl.parents.map[0].type->k.tpl.fields.length, 2u);

	// A 16 KiB structure keeps its size exactly.
	EXPECT_EQ(vx_type_sizeof(type_of("v_Big")), 16388u * 8);

	// The variable-length array: gcc's bound is an expression, clang's count
	// names the artificial variable holding it; either is read per variable.
	vx_dwarf_die *vla = vars.count("vla") ? vars["vla"] : nullptr;
	ASSERT_NE(vla, nullptr);
	vx_type *va = vx_dwarf_die_type_get(vla);
	ASSERT_NE(va, nullptr);
	ASSERT_EQ(va->h.kind, VX_TYPE_KIND_ARRAY);
	// The extent is only known at run time, so end is 0 and ub keeps the DIE the bound is read
	// from.
	EXPECT_EQ(va->k.arr.end, 0u);
	EXPECT_NE(va->k.arr.ub.die, nullptr);
}

// Four builds: g++ with plain -g, DWARF 4 with a .debug_types section, DWARF 2, and clang++-14
// with DWARF 4. The lambda names each instantiation after its variant.
INSTANTIATE_TEST_SUITE_P(Compilers, TypeOracle,
    ::testing::Values(Variant{"gcc_dwarf5", "g++", "-g"},
        Variant{"gcc_dwarf4_types", "g++", "-gdwarf-4 -fdebug-types-section"},
        Variant{"gcc_dwarf2", "g++", "-gdwarf-2"}, Variant{"clang_dwarf4", "clang++-14", "-gdwarf-4"}),
    [](const auto &info) { return std::string(info.param.name); });

// With -fdebug-types-section the program's units hold declarations that
// name type units by signature, and a type unit's type DIE need not be its
// first child.
TEST(TypeOracleUnits, TypeUnitsAreReachedBySignature)
{
	if (!have_tool("g++"))
		GTEST_SKIP();
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	const auto &exe = binary(Variant{"gcc_dwarf4_types", "g++", "-gdwarf-4 -fdebug-types-section"});
	ASSERT_FALSE(exe.empty());
	OpenedDwarf o(exe);
	ASSERT_NE(o.dwarf, nullptr);
	// The build must actually have produced a types section.
	ASSERT_NE(o.dwarf->debug_types.start, nullptr);
	auto vars = variables(o.dwarf);
	size_t through_signature = 0;
	// A variable's DW_AT_type may be a DW_FORM_ref_sig8 signature itself, or point at a
	// declaration DIE that holds DW_AT_signature; both count as reaching a type unit.
	for (const char *name : {"v_T", "v_Inner", "v_Derived"}) {
		vx_dwarf_die_attr *v;
		const vx_dwarf_attribute *a;
		vx_dwarf_die *die = vars[name];
		ASSERT_TRUE(vx_dwarf_die_attr_get(die, AT_type, &v, &a));
		if (a->form == FORM_ref_sig8) {
			through_signature++;
			continue;
		}
		vx_dwarf_die *target = vx_dwarf_die_get(o.dwarf, v->value);
		ASSERT_NE(target, nullptr);
		if (vx_dwarf_die_attr_get(target, AT_signature, nullptr, nullptr))
			through_signature++;
	}
	EXPECT_EQ(through_signature, 3u) << "the fixture reaches its types through type units";
	// Resolving through the signature still yields T with its three members, the last a 3-element
	// array.
	vx_type *t = vx_type_base(vx_dwarf_die_type_get(vars["v_T"]));
	ASSERT_EQ(t->h.kind, VX_TYPE_KIND_TUPLE);
	EXPECT_STREQ(t->name, "T");
	ASSERT_EQ(t->k.tpl.fields.length, 3u);
	EXPECT_EQ(t->k.tpl.fields.map[2].type->h.kind, VX_TYPE_KIND_ARRAY);
	EXPECT_EQ(t->k.tpl.fields.map[2].type->k.arr.end, 3u);
	vx_type *inner = vx_type_base(vx_dwarf_die_type_get(vars["v_Inner"]));
	EXPECT_STREQ(inner->name, "Inner");
	// 16 bytes for long plus short, in bits.
	EXPECT_EQ(inner->encoding.n_bit, 128u);
	EXPECT_FALSE(log_has("Failed to resolve signature"));
}

struct DwzBuild {
	TempDir dir;
	std::filesystem::path a, b, common;
	// Builds the same source twice with different optimisation so dwz finds shared DIEs to move;
	// -m writes the common file and -M records its name in both binaries. Any compile or dwz
	// failure returns false.
	bool build()
	{
		a = dir / "a";
		b = dir / "b";
		common = dir / "common.debug";
		if (!compile("g++", kSource, "-gdwarf-4 -w", a, "c++") || !compile("g++", kSource, "-gdwarf-4 -O1 -w", b, "c++"))
			return false;
		RunResult r = run("dwz -m " + quote(common.string()) + " -M " + quote(common.string()) + " " +
		    quote(a.string()) + " " + quote(b.string()));
		return r.status == 0;
	}
};

// Types whose DIEs dwz moved into the common file are built there,
// including members whose types lie in another of its partial units.
TEST(TypeOracleDwz, CommonFilePresentAndRemoved)
{
	if (!have_tool("dwz") || !have_tool("g++") || !have_tool("gdb"))
		GTEST_SKIP();
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	DwzBuild f;
	ASSERT_TRUE(f.build());
	{
		OpenedDwarf o(f.a);
		ASSERT_NE(o.dwarf, nullptr);
		// A non-null alternate means the common file was found and opened.
		ASSERT_NE(o.dwarf->alternate, nullptr);
		auto vars = variables(o.dwarf);
		auto views = gdb_views(f.a);
		size_t in_common = 0;
		for (const Expect &e : kExpect) {
			ASSERT_TRUE(vars.count(e.var)) << e.var;
			vx_type *t = vx_dwarf_die_type_get(vars[e.var]);
			check_against_gdb(t, e, views[e.expr]);
			// Counts the expected types that sit in the alternate's list of named types, reached
			// through linkage.name.
			for (vx_type *x = o.dwarf->alternate->type.names; x != nullptr; x = x->linkage.name)
				in_common += x == t;
		}
		EXPECT_GT(in_common, 0u) << "some types are built in the common file";
		EXPECT_FALSE(log_has("Failed to load type"));
	}
	std::filesystem::remove(f.common);
	// Messages from the first opening are cleared so only the reopening's log is checked.
	log_lines().clear();
	OpenedDwarf o(f.a);
	ASSERT_NE(o.dwarf, nullptr);
	// With the common file gone no alternate is opened; types whose DIEs moved there come back
	// missing or BOTTOM, and the failed lookup is logged.
	EXPECT_EQ(o.dwarf->alternate, nullptr);
	auto vars = variables(o.dwarf);
	size_t lost = 0;
	for (const Expect &e : kExpect) {
		vx_type *t = vars.count(e.var) ? vx_dwarf_die_type_get(vars[e.var]) : nullptr;
		lost += t == nullptr || vx_type_base(t)->h.kind == VX_TYPE_KIND_BOTTOM;
	}
	EXPECT_GT(lost, 0u);
	EXPECT_TRUE(log_has("Failed to find type for offset"));
}

} // namespace

namespace {

// Every DIE's type in a dwz'd program of standard containers: members
// whose types lie in partial units of the common file that no lookup has
// loaded yet are still found.
TEST(TypeOracleDwz, ContainersThroughPartialUnits)
{
	if (!have_tool("dwz") || !have_tool("g++"))
		GTEST_SKIP();
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	TempDir dir;
	// Standard containers give many types that both builds share, so dwz moves them into partial
	// units of the common file.
	const char *source = R"(
#include <map>
#include <string>
#include <vector>
struct Widget { std::string name; std::map<int, std::string> parts; std::vector<double> w; };
static int use(Widget &w) { w.parts[1] = w.name; w.w.push_back(1); return (int)w.parts.size(); }
int main(int argc, char **argv) { Widget w{argv[0], {}, {}}; return use(w) + argc; }
)";
	auto a = dir / "a", b = dir / "b", common = dir / "common.debug";
	ASSERT_TRUE(compile("g++", source, "-gdwarf-4", a, "c++"));
	ASSERT_TRUE(compile("g++", source, "-gdwarf-4 -O1", b, "c++"));
	ASSERT_EQ(run("dwz -m " + quote(common.string()) + " -M " + quote(common.string()) + " " + quote(a.string()) +
	              " " + quote(b.string())).status, 0);
	OpenedDwarf o(a);
	ASSERT_NE(o.dwarf, nullptr);
	ASSERT_NE(o.dwarf->alternate, nullptr);
	// Units are visited one at a time, each released when the next comes,
	// so a reference into another unit finds it unloaded.
	size_t built = 0;
	for_each_die(o.dwarf, [&](vx_dwarf_die *d) {
		// Every DIE flagged as a type is built; more than 100 must succeed.
		if (d->flags & VX_DWARF_DIE_F_TYPE)
			built += vx_dwarf_die_type_get(d) != nullptr;
	}, false);
	EXPECT_GT(built, 100u);
	// gtest only evaluates front() when the expectation fails, that is when a line exists.
	EXPECT_FALSE(log_has("Failed to load type")) << log_lines().front();
	EXPECT_FALSE(log_has("Failed to find type for offset"));
}

} // namespace
