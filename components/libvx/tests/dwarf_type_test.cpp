// The type builder over crafted DIEs: every tag, the set, degraded and
// failed types, hostile shapes (cycles, deep chains, missing files) and
// the dimension builder.
#include <gtest/gtest.h>

#include <functional>

#include "dwarf_test.h"
#include "small_stack.h"
#include "vx/internal/type.h"

using namespace vxi::test;
using namespace vxi::dwarf;

namespace {

// Abbreviation codes of the crafted DIEs; decls() gives each its tag, children flag and attribute
// forms, and values chained after Dies::die are written in that attribute order.
enum Code : uint64_t {
	kCu = 1, kBase, kTypedef, kTypedefVoid, kConst, kPointer, kStruct, kMember, kMemberNoLoc, kEnum,
	kEnumerator, kArray, kUpper, kCount, kNoBound, kUpperExpr, kAtomic, kTypedefAlt, kStructDecl, kPointerAddr,
	kBaseHuge, kStructBig, kVolatile, kUpperRef, kMemberMutable, kInherit, kMemberNoType, kVariable, kArrayNoType,
};

const std::vector<Decl> &decls()
{
	// Standard DWARF numbers: tags 0x11 compile unit, 0x24 base, 0x16 typedef, 0x26 const, 0x0f
	// pointer, 0x13 structure, 0x0d member, 0x04 enumeration, 0x28 enumerator, 0x01 array, 0x21
	// subrange, 0x47 atomic, 0x35 volatile, 0x1c inheritance, 0x34 variable; attributes 0x03 name,
	// 0x0b byte size, 0x3e encoding, 0x49 type, 0x38 member location, 0x1c const value, 0x2f upper
	// bound, 0x37 count, 0x3c declaration, 0x61 mutable. A true flag marks DIEs whose children are
	// closed by u.end().
	static const std::vector<Decl> d = {
		{kCu, 0x11, true, {{0x03, FORM_string}}},
		{kBase, 0x24, false, {{0x03, FORM_string}, {0x0b, FORM_data1}, {0x3e, FORM_data1}}},
		{kTypedef, 0x16, false, {{0x03, FORM_string}, {0x49, FORM_ref4}}},
		{kTypedefVoid, 0x16, false, {{0x03, FORM_string}}},
		{kConst, 0x26, false, {{0x49, FORM_ref4}}},
		{kPointer, 0x0f, false, {{0x49, FORM_ref4}}},
		{kStruct, 0x13, true, {{0x03, FORM_string}, {0x0b, FORM_data2}}},
		{kMember, 0x0d, false, {{0x03, FORM_string}, {0x49, FORM_ref4}, {0x38, FORM_data1}}},
		{kMemberNoLoc, 0x0d, false, {{0x03, FORM_string}, {0x49, FORM_ref4}}},
		{kEnum, 0x04, true, {{0x03, FORM_string}, {0x0b, FORM_data1}}},
		{kEnumerator, 0x28, false, {{0x03, FORM_string}, {0x1c, FORM_sdata}}},
		{kArray, 0x01, true, {{0x49, FORM_ref4}}},
		{kUpper, 0x21, false, {{0x2f, FORM_data1}}},
		{kCount, 0x21, false, {{0x37, FORM_data1}}},
		{kNoBound, 0x21, false, {}},
		{kUpperExpr, 0x21, false, {{0x2f, FORM_exprloc}}},
		{kAtomic, 0x47, false, {{0x49, FORM_ref4}}},
		{kTypedefAlt, 0x16, false, {{0x03, FORM_string}, {0x49, FORM_GNU_ref_alt}}},
		{kStructDecl, 0x13, false, {{0x03, FORM_string}, {0x3c, FORM_flag_present}}},
		{kPointerAddr, 0x0f, false, {{0x49, FORM_ref_addr}}},
		{kBaseHuge, 0x24, false, {{0x03, FORM_string}, {0x0b, FORM_data8}, {0x3e, FORM_data1}}},
		{kStructBig, 0x13, true, {{0x03, FORM_string}, {0x0b, FORM_data4}}},
		{kVolatile, 0x35, false, {{0x49, FORM_ref4}}},
		{kUpperRef, 0x21, false, {{0x2f, FORM_ref4}}},
		{kMemberMutable, 0x0d, false, {{0x03, FORM_string}, {0x49, FORM_ref4}, {0x38, FORM_data1}, {0x61, FORM_flag_present}}},
		{kInherit, 0x1c, false, {{0x49, FORM_ref4}, {0x38, FORM_data1}}},
		{kMemberNoType, 0x0d, false, {{0x03, FORM_string}}},
		{kVariable, 0x34, false, {{0x03, FORM_string}, {0x49, FORM_ref4}}},
		{kArrayNoType, 0x01, true, {}},
	};
	return d;
}

using Generator = DieGenerator;

// One unit (or several, each generator one unit) of type DIEs.
struct TypeFixture {
	// c holds the crafted sections and the dwarf state; at maps each label to its DIE offset,
	// which get() passes as a reference value.
	Crafted c;
	std::map<std::string, uint64_t> at;

	bool build(const std::vector<Generator> &units, bool load = true)
	{
		// Every unit opens with a compile-unit DIE named t.c, followed by the generator's DIEs.
		std::string info = labelled_units(units, [](Dies &u) { u.die("cu", kCu).str("t.c"); }, at);
		c.sections = {{".debug_abbrev", abbrev_table(decls())}, {".debug_info", info}};
		if (!c.init())
			return false;
		// A 64-bit class, so pointers are built 64 bits wide.
		c.dwarf.class_ = VX_DWARF_DEBUG_CLASS_64;
		// With load false no unit is created, for tests that create and release the first unit
		// themselves; otherwise the unit at offset 0 is loaded.
		if (load && vx_dwarf_cu_create(&c.dwarf, 0, VX_DWARF_CU_CREATE_LOAD) == nullptr)
			return false;
		return true;
	}

	// Requests the type at a label the way a DW_AT_type would name it.
	bool get(const std::string &label, vx_type **out, uint32_t form = FORM_ref4)
	{
		// Value and form as a DW_AT_type (0x49) on a referring DIE would carry them. *out is
		// cleared so a lookup that sets nothing leaves null, though a failed build can still hand
		// back its BOTTOM entry.
		vx_dwarf_die_attr v{at.at(label), 0};
		vx_dwarf_attribute a{0x49, form, vx_dwarf_form_class(form), 0};
		vx_dwarf_attr_pair pair{&v, &a};
		*out = nullptr;
		return vx_dwarf_type_get(out, &c.dwarf, &pair, nullptr);
	}
	vx_type *type(const std::string &label)
	{
		// Expects success; the label appears in the failure message.
		vx_type *t = nullptr;
		EXPECT_TRUE(get(label, &t)) << label;
		return t;
	}
};

void base_int(Dies &u, const std::string &label = "int")
{
	// A 4-byte int with encoding 5, written in the size-then-encoding order of kBase.
	u.die(label, kBase).str("int").u8(4).u8(5);
}

TEST(DwarfType, KindsNamesAndSizes)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	TypeFixture f;
	ASSERT_TRUE(f.build({[](Dies &u) {
		base_int(u);
		u.die("uchar", kBase).str("unsigned char").u8(1).u8(8);
		u.die("td", kTypedef).str("myint").ref("int");
		u.die("cst", kConst).ref("td");
		u.die("vol", kVolatile).ref("cst");
		u.die("ptr", kPointer).ref("vol");
		u.die("enum", kEnum).str("e").u8(4);
		u.die("e0", kEnumerator).str("NEG").d.sleb(-5);
		// 1 << 40 needs more than 32 bits, so this checks enumerator values are kept as signed
		// 64-bit numbers.
		u.die("e1", kEnumerator).str("BIG").d.sleb(1LL << 40);
		u.end();
	}}));
	vx_type *i = f.type("int");
	EXPECT_EQ(i->h.kind, VX_TYPE_KIND_BASE);
	EXPECT_STREQ(i->name, "int");
	EXPECT_EQ(i->encoding.n_bit, 32u);
	EXPECT_EQ(i->encoding.value, 5u);
	EXPECT_EQ(f.type("uchar")->encoding.value, 8u);

	vx_type *p = f.type("ptr");
	ASSERT_EQ(p->h.kind, VX_TYPE_KIND_POINTER);
	// Pointer width follows the 64-bit class set in build.
	EXPECT_EQ(p->encoding.n_bit, 64u);
	vx_type *v = p->k.target;
	ASSERT_EQ(v->h.kind, VX_TYPE_KIND_QUALIFIER);
	EXPECT_EQ(v->qualifiers, uint32_t{VX_TYPE_QUALIFIER_VOLATILE});
	ASSERT_EQ(v->k.target->h.kind, VX_TYPE_KIND_QUALIFIER);
	EXPECT_EQ(v->k.target->qualifiers, uint32_t{VX_TYPE_QUALIFIER_CONST});
	EXPECT_EQ(v->k.target->k.target->h.kind, VX_TYPE_KIND_ALIAS);
	EXPECT_EQ(vx_type_base(v), i);
	EXPECT_EQ(v->base, i) << "the base is remembered";
	// Qualifiers take the size of their base: 32 bits.
	EXPECT_EQ(vx_type_sizeof(v), 32u);
	EXPECT_EQ(vx_type_deref(p), v);
	EXPECT_EQ(vx_type_deref(i), nullptr);
	EXPECT_EQ(vx_type_sizeof(f.type("td")), 32u) << "an alias is sized by its base";
	// Narrowing the class afterwards and asking for the same DIE through DW_FORM_ref_addr returns
	// the pointer already built, not a new one.
	f.c.dwarf.class_ = VX_DWARF_DEBUG_CLASS_32;
	vx_type *narrow = nullptr;
	vx_dwarf_die_attr v32{f.at["ptr"], 0};
	vx_dwarf_attribute a32{0x49, FORM_ref_addr, 32, 0};
	vx_dwarf_attr_pair pair{&v32, &a32};
	ASSERT_TRUE(vx_dwarf_type_get(&narrow, &f.c.dwarf, &pair, nullptr));
	EXPECT_EQ(narrow, p) << "the same DIE through another form is the same key";
	// A typedef has no width of its own; only vx_type_sizeof reaches through it to 32.
	EXPECT_EQ(f.type("td")->encoding.n_bit, 0u);

	vx_type *e = f.type("enum");
	ASSERT_EQ(e->h.kind, VX_TYPE_KIND_ENUM);
	EXPECT_EQ(e->encoding.n_bit, 32u);
	ASSERT_EQ(e->k.en.length, 2u);
	EXPECT_STREQ(e->k.en.map[0].label, "NEG");
	EXPECT_EQ(e->k.en.map[0].value, -5);
	EXPECT_EQ(e->k.en.map[1].value, 1LL << 40);
	// None of these types logs a warning or an error.
	EXPECT_TRUE(log_lines().empty()) << log_lines().front();
}

TEST(DwarfType, TheSetKeepsOneTypePerReference)
{
	dwarf_test_start(VX_LOG_WARNING);
	TypeFixture f;
	ASSERT_TRUE(f.build({[](Dies &u) {
		base_int(u);
		u.die("a", kTypedef).str("dup").ref("int");
		u.die("b", kTypedef).str("dup").ref("int");
		u.die("list", kStruct).str("list").d.u16(16);
		u.die("next", kMember).str("next").ref("self").u8(0);
		u.die("value", kMember).str("value").ref("int").u8(8);
		u.end();
		u.die("self", kPointer).ref("list");
	}}));
	EXPECT_EQ(vx_dwarf_type_from_name(&f.c.dwarf, "dup"), nullptr) << "only types already built";
	vx_type *first = f.type("int");
	// Each request for the same DIE returns the one entry and bumps its reference count: 1, then
	// 2.
	EXPECT_EQ(first->ref, 1u);
	EXPECT_EQ(f.type("int"), first);
	EXPECT_EQ(first->ref, 2u);
	// Two typedef DIEs with the same name become two entries; name lookup returns b, the one built
	// last.
	vx_type *a = f.type("a");
	vx_type *b = f.type("b");
	EXPECT_EQ(vx_dwarf_type_from_name(&f.c.dwarf, "dup"), b) << "newest first";
	EXPECT_NE(a, b);

	// A structure holding a pointer to itself: the inner request finds the
	// entry being built.
	vx_type *list = f.type("list");
	ASSERT_EQ(list->h.kind, VX_TYPE_KIND_TUPLE);
	EXPECT_EQ(list->k.tpl.type, VX_TYPE_TUPLE_STRUCT);
	ASSERT_EQ(list->k.tpl.fields.length, 2u);
	// The pointer held in next targets the very list entry that was still being built.
	EXPECT_EQ(list->k.tpl.fields.map[0].type->k.target, list);
	EXPECT_EQ(list->k.tpl.fields.map[1].offset, 8u);
	EXPECT_STREQ(list->k.tpl.fields.map[1].label, "value");
	EXPECT_EQ(list->k.tpl.fields.map[1].die->offset, f.at["value"]);
	// 16 bytes, in bits.
	EXPECT_EQ(list->encoding.n_bit, 128u);
}

TEST(DwarfType, DegradedAndFailedTypes)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR | VX_LOG_DEBUG);
	TypeFixture f;
	ASSERT_TRUE(f.build({[](Dies &u) {
		base_int(u);
		u.die("tdvoid", kTypedefVoid).str("nothing");
		u.die("dangling", kPointer).d.u32(0x7000); // names no DIE
		u.die("bad_enum", kEnum).str("bad").u8(4);
		u.die("bad_child", kBase).str("int").u8(4).u8(5);
		u.end();
		u.die("atomic", kAtomic).ref("int");
		u.die("decl", kStructDecl).str("opaque");
		u.die("union_like", kStruct).str("u").d.u16(4);
		u.die("m", kMemberNoLoc).str("m").ref("int");
		u.end();
		u.die("no_type_member", kStruct).str("broken").d.u16(4);
		u.die("mnt", kMemberNoType).str("x");
		u.end();
		u.die("skip_member", kStruct).str("skip").d.u16(8);
		u.die("ms", kMember).str("lost").ref("atomic_td").u8(0);
		u.die("kept", kMember).str("kept").ref("int").u8(4);
		u.end();
		u.die("atomic_td", kTypedef).str("ghost").d.u32(0x7100);
	}}));
	vx_type *t = f.type("tdvoid");
	EXPECT_EQ(t->h.kind, VX_TYPE_KIND_ALIAS);
	// A typedef without DW_AT_type names void: the shared bottom entry, whose name is void.
	EXPECT_EQ(t->k.target, vx_type_bottom());
	EXPECT_EQ(vx_type_base(t), vx_type_bottom());
	EXPECT_STREQ(vx_type_bottom()->name, "void");

	// A pointer to an offset with no DIE degrades to a 64-bit pointer to void instead of failing.
	vx_type *p = f.type("dangling");
	EXPECT_EQ(p->h.kind, VX_TYPE_KIND_POINTER);
	EXPECT_EQ(p->k.target, vx_type_bottom());
	EXPECT_EQ(p->encoding.n_bit, 64u);
	EXPECT_TRUE(log_has("Failed to load target type for []"));

	// An enumeration with a stray child fails; the entry stays and a second
	// request finds it as BOTTOM and succeeds.
	log_lines().clear();
	vx_type *e = nullptr;
	EXPECT_FALSE(f.get("bad_enum", &e));
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->h.kind, VX_TYPE_KIND_BOTTOM);
	EXPECT_TRUE(log_has("[vx_dwarf_type_enum] Invalid tag for enum."));
	EXPECT_TRUE(log_has("[vx_dwarf_type_enum] Failed to create enum."));
	vx_type *again = nullptr;
	EXPECT_TRUE(f.get("bad_enum", &again));
	EXPECT_EQ(again, e);

	// C11's _Atomic qualifies a type of the same layout.
	log_lines().clear();
	vx_type *a = f.type("atomic");
	EXPECT_EQ(a->h.kind, VX_TYPE_KIND_QUALIFIER);
	EXPECT_EQ(a->qualifiers, uint32_t{VX_TYPE_QUALIFIER_ATOMIC});
	// The qualifier's target is the same int entry a direct request returns.
	EXPECT_EQ(a->k.target, f.type("int"));
	EXPECT_EQ(vx_type_base(a), f.type("int"));
	EXPECT_EQ(vx_type_sizeof(a), 32u);
	EXPECT_TRUE(log_has("DW_TAG_atomic_type"));
	EXPECT_FALSE(log_has("Unknown tag"));

	// A declaration the (absent) type cache cannot match.
	log_lines().clear();
	vx_type *d = f.type("decl");
	EXPECT_EQ(d->h.kind, VX_TYPE_KIND_BOTTOM);
	EXPECT_STREQ(d->name, "opaque");
	EXPECT_TRUE(log_has("No type cache found."));
	EXPECT_TRUE(log_has("Unmatched declaration opaque"));

	vx_type *u = f.type("union_like");
	ASSERT_EQ(u->k.tpl.fields.length, 1u);
	EXPECT_EQ(u->k.tpl.fields.map[0].offset, 0u) << "a member without a location sits at 0";

	vx_type *broken = nullptr;
	// A member without DW_AT_type fails the whole structure: the entry is BOTTOM with no field
	// map.
	EXPECT_FALSE(f.get("no_type_member", &broken));
	EXPECT_EQ(broken->h.kind, VX_TYPE_KIND_BOTTOM);
	EXPECT_EQ(broken->k.tpl.fields.map, nullptr);

	log_lines().clear();
	// The member whose typedef names no DIE is dropped with a log line naming structure and
	// member, while the other member is kept; unlike the dangling pointer, a typedef with a
	// missing target fails.
	vx_type *skip = f.type("skip_member");
	ASSERT_EQ(skip->k.tpl.fields.length, 1u);
	EXPECT_STREQ(skip->k.tpl.fields.map[0].label, "kept");
	EXPECT_TRUE(log_has("Failed to load type: skip.lost (skipping)"));
}

TEST(DwarfType, MembersQualifiersAndBaseClasses)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	TypeFixture f;
	ASSERT_TRUE(f.build({[](Dies &u) {
		base_int(u);
		u.die("base", kStruct).str("Base").d.u16(4);
		u.die("b0", kMember).str("b0").ref("int").u8(0);
		u.end();
		u.die("cbase", kConst).ref("base");
		u.die("derived", kStruct).str("Derived").d.u16(12);
		// Derived inherits from const Base.
		u.die("inh", kInherit).ref("cbase").u8(0);
		u.die("m", kMemberMutable).str("m").ref("int").u8(4);
		u.die("v", kMember).str("v").ref("int").u8(8);
		u.end();
	}}));
	vx_type *d = f.type("derived");
	ASSERT_EQ(d->k.tpl.parents.length, 1u);
	EXPECT_EQ(d->k.tpl.parents.map[0].type, f.type("base")) << "the base class reduced to its base";
	// The parent's offset is kept as the raw attribute pair, here data1 0, for callers to decode
	// as location_value does.
	EXPECT_EQ(d->k.tpl.parents.map[0].offset.die->value, 0u);
	EXPECT_EQ(d->k.tpl.parents.map[0].offset.attribute->form, uint32_t{FORM_data1});
	ASSERT_EQ(d->k.tpl.fields.length, 2u);
	// The mutable flag becomes the member's qualifier; an ordinary member has none.
	EXPECT_EQ(d->k.tpl.fields.map[0].qualifiers, uint32_t{VX_TYPE_QUALIFIER_MUTABLE});
	EXPECT_EQ(d->k.tpl.fields.map[1].qualifiers, 0u);
	// 12 bytes, in bits.
	EXPECT_EQ(d->encoding.n_bit, 96u);
}

// Sizes of 8192 bytes and more are kept exactly, in bits.
TEST(DwarfType, LargeSizesAreExact)
{
	dwarf_test_start(VX_LOG_WARNING);
	TypeFixture f;
	ASSERT_TRUE(f.build({[](Dies &u) {
		// 16388 bytes need data4; the size is kept to the byte, times 8.
		u.die("big", kStructBig).str("big").d.u32(16 * 1024 + 4);
		u.end();
		// 0xfffffff0 bytes times 8 still fits in 64 bits.
		u.die("huge", kStructBig).str("huge").d.u32(0xfffffff0);
		u.end();
		// 2^62 bytes would be 2^65 bits, which cannot be held in 64 bits, so the size is left at
		// 0.
		u.die("overflow", kBaseHuge).str("wide").d.u64(1ULL << 62).u8(7);
	}}));
	EXPECT_EQ(vx_type_sizeof(f.type("big")), (16u * 1024 + 4) * 8);
	EXPECT_EQ(vx_type_sizeof(f.type("huge")), uint64_t{0xfffffff0} * 8);
	EXPECT_EQ(vx_type_sizeof(f.type("overflow")), 0u) << "a size whose bits overflow is left unknown";
}

struct ArrayCase {
	const char *name;
	Generator dies;
	std::vector<std::pair<uint32_t, uint64_t>> dims; // {end, block} outermost first; empty: BOTTOM
	uint64_t total; // the whole array's bytes
};

TEST(DwarfType, ArrayDimensions)
{
	dwarf_test_start(VX_LOG_WARNING);
	// Each case's unit: int, a 4-element row array and its typedef rowtd, then the array t of the
	// chosen element with one subrange per given bound, outermost first.
	auto arr = [](const std::string &element, std::vector<std::function<void(Dies &)>> subs) {
		return [=](Dies &u) {
			base_int(u);
			u.die("row", kArray).ref("int");
			u.die("rs", kUpper).u8(3);
			u.end();
			u.die("rowtd", kTypedef).str("row").ref("row");
			u.die("t", kArray).ref(element);
			for (auto &s : subs)
				s(u);
			u.end();
		};
	};
	// An upper bound v gives v + 1 elements from start 0: upper(4) makes five.
	auto upper = [](uint8_t v) { return [=](Dies &u) { u.die("s", kUpper).u8(v); }; };
	auto count = [](uint8_t v) { return [=](Dies &u) { u.die("s", kCount).u8(v); }; };
	// A subrange with no bound leaves both end and block 0.
	auto none = [](Dies &u) { u.die("s", kNoBound); };
	// An upper bound given as a location expression, known only at run time.
	auto expr = [](Dies &u) { u.die("s", kUpperExpr).d.uleb(2).u8(0x91).u8(0x70); };
	// An upper bound given as a reference to a DIE, here int.
	auto ref = [](Dies &u) { u.die("s", kUpperRef).ref("int"); };
	// Blocks as the oracle test reads them: an inner level's block is the byte size of one step
	// and the last level's covers the whole row, so three_by_four is (3, 16) then (4, 16). In
	// these cases a runtime bound is kept only on a single level of int; with another level or an
	// array element, and for a reference bound, t is BOTTOM.
	ArrayCase cases[] = {
		{"five", arr("int", {upper(4)}), {{5, 20}}, 20},
		{"three_by_four", arr("int", {upper(2), upper(3)}), {{3, 16}, {4, 16}}, 48},
		{"count_seven", arr("int", {count(7)}), {{7, 28}}, 28},
		{"unbounded", arr("int", {none}), {{0, 0}}, 0},
		{"deferred", arr("int", {expr}), {{0, 0}}, 0},
		{"deferred_outer_of_two", arr("int", {expr, upper(3)}), {}, 0},
		{"deferred_row_of_arrays", arr("rowtd", {expr}), {}, 0},
		{"reference_bound", arr("int", {ref}), {}, 0},
		// typedef int row[4]; row v[3] and row m[3][2]: rows step by the
		// row's whole size, never by a dimension copied from it.
		{"typedef_rows", arr("rowtd", {upper(2)}), {{3, 16}, {4, 16}}, 48},
		{"typedef_rows_2d", arr("rowtd", {upper(2), upper(1)}), {{3, 32}, {2, 16}, {4, 16}}, 96},
	};
	for (const ArrayCase &c : cases) {
		SCOPED_TRACE(c.name);
		TypeFixture f;
		ASSERT_TRUE(f.build({c.dies}));
		vx_type *t = f.type("t");
		if (c.dims.empty()) {
			EXPECT_EQ(t->h.kind, VX_TYPE_KIND_BOTTOM);
			continue;
		}
		ASSERT_EQ(t->h.kind, VX_TYPE_KIND_ARRAY);
		const vx_type_arr *d = &t->k.arr;
		for (size_t i = 0; i < c.dims.size(); i++, d = d->dim) {
			ASSERT_NE(d, nullptr) << "dimension " << i;
			EXPECT_EQ(d->end, c.dims[i].first) << "dimension " << i;
			EXPECT_EQ(d->block, c.dims[i].second) << "dimension " << i;
			EXPECT_EQ(d->start, 0u);
			// Only the first level has depth 0; every later level, including those taken from the
			// element typedef, has 1.
			EXPECT_EQ(d->depth, i == 0 ? 0u : 1u);
			EXPECT_NE(d->type, nullptr);
		}
		EXPECT_EQ(d, nullptr);
		// Only the single-level runtime bound keeps the DIE to evaluate later.
		if (std::string(c.name) == "deferred") {
			EXPECT_NE(t->k.arr.ub.die, nullptr);
		}
		// The whole array in bytes, e.g. typedef_rows_2d holds 3 × 2 × 4 ints = 96 bytes.
		EXPECT_EQ(type_byte_size(t), c.total);
	}
}

TEST(DwarfType, ArrayWithoutElementTypeOrBounds)
{
	dwarf_test_start(VX_LOG_WARNING);
	TypeFixture f;
	ASSERT_TRUE(f.build({[](Dies &u) {
		// An array without DW_AT_type has void elements; upper bound 1 still gives 2 of them.
		u.die("voids", kArrayNoType);
		u.die("s", kUpper).u8(1);
		u.end();
		base_int(u);
		// An array whose child is a member rather than a subrange has no bounds, so it is BOTTOM
		// and logged.
		u.die("nobounds", kArray).ref("int");
		u.die("m", kMember).str("m").ref("int").u8(0);
		u.end();
	}}));
	vx_type *v = f.type("voids");
	ASSERT_EQ(v->h.kind, VX_TYPE_KIND_ARRAY);
	EXPECT_EQ(v->k.arr.type, vx_type_bottom());
	EXPECT_EQ(v->k.arr.end, 2u);
	EXPECT_EQ(f.type("nobounds")->h.kind, VX_TYPE_KIND_BOTTOM);
	EXPECT_TRUE(log_has("Array bounds could not be determined."));
}

void hostile_shapes()
{
	const std::string kCapMessage = "nests deeper than " + std::to_string(kMaxTypeNesting) + " levels";
	TypeFixture f;
	// kDeep links per chain, long enough for the cap to cut each one.
	constexpr int kDeep = 1500;
	ASSERT_TRUE(f.build({[](Dies &u) {
		// self names itself; c1, c2 and c3 form a const, volatile and typedef cycle; arrself is
		// its own element type.
		u.die("self", kTypedef).str("self").ref("self");
		u.die("c1", kConst).ref("c2");
		u.die("c2", kVolatile).ref("c3");
		u.die("c3", kTypedef).str("loop").ref("c1");
		u.die("arrself", kArray).ref("arrself");
		u.die("s", kUpper).u8(1);
		u.end();
		u.die("ptrs", kPointer).ref("deep0");
		for (int i = 0; i < kDeep; i++)
			u.die("deep" + std::to_string(i), kPointer).ref("deep" + std::to_string(i + 1));
		base_int(u, "deep" + std::to_string(kDeep));
		u.die("tds", kTypedef).str("t").ref("td0");
		for (int i = 0; i < kDeep; i++)
			u.die("td" + std::to_string(i), kTypedef).str("t").ref("td" + std::to_string(i + 1));
		base_int(u, "td" + std::to_string(kDeep));
		for (int i = 0; i < kDeep; i++) {
			u.die("st" + std::to_string(i), kStruct).str("s").d.u16(8);
			u.die("m" + std::to_string(i), kMember).str("m").ref("st" + std::to_string(i + 1)).u8(0);
			u.end();
			u.die("ar" + std::to_string(i), kArray).ref("ar" + std::to_string(i + 1));
			u.die("ab" + std::to_string(i), kUpper).u8(1);
			u.end();
		}
		base_int(u, "st" + std::to_string(kDeep));
		base_int(u, "ar" + std::to_string(kDeep));
	}}));
	vx_type *self = f.type("self");
	EXPECT_EQ(self->h.kind, VX_TYPE_KIND_ALIAS);
	// The self-typedef keeps pointing at itself, but its base and size resolve to void and 0.
	EXPECT_EQ(self->k.target, self);
	EXPECT_EQ(vx_type_base(self), vx_type_bottom());
	EXPECT_EQ(vx_type_sizeof(self), 0u);

	vx_type *c1 = f.type("c1");
	EXPECT_EQ(vx_type_base(c1), vx_type_bottom());
	EXPECT_EQ(vx_type_base(f.type("c2")), vx_type_bottom());
	// The cycle holds no pointer, so there is nothing to dereference.
	EXPECT_EQ(vx_type_deref(c1), nullptr);

	vx_type *a = f.type("arrself");
	EXPECT_EQ(a->h.kind, VX_TYPE_KIND_ARRAY);

	// Pointers degrade where the cap is reached; typedefs fail upwards.
	log_lines().clear();
	vx_type *p = f.type("ptrs");
	size_t depth = 0;
	// Counts pointer levels until the first non-pointer, which is where the cap ended the chain.
	for (vx_type *t = p; t->h.kind == VX_TYPE_KIND_POINTER; t = t->k.target)
		depth++;
	EXPECT_EQ(depth, kMaxTypeNesting);
	EXPECT_TRUE(log_has(kCapMessage));
	vx_type *t = nullptr;
	EXPECT_FALSE(f.get("tds", &t));
	EXPECT_EQ(t->h.kind, VX_TYPE_KIND_BOTTOM);
	// Deeper entries built before the cap was hit stay usable alone.
	vx_type *inner = f.type("td" + std::to_string(kDeep - 5));
	EXPECT_EQ(vx_type_base(inner)->h.kind, VX_TYPE_KIND_BASE);

	// Members and elements: the member at the cap is skipped, the element
	// at the cap makes its array void.
	log_lines().clear();
	depth = 0;
	// One nested tuple fewer than the cap: the member at the cap is dropped, leaving the deepest
	// tuple without a field, which ends the walk.
	for (vx_type *t = f.type("st0"); t->h.kind == VX_TYPE_KIND_TUPLE && t->k.tpl.fields.length == 1;
	     t = t->k.tpl.fields.map[0].type)
		depth++;
	EXPECT_EQ(depth, kMaxTypeNesting - 1);
	EXPECT_TRUE(log_has(kCapMessage));
	log_lines().clear();
	depth = 0;
	// The element at the cap turns its array to void, so the walk stops somewhere between the
	// first level and the cap.
	for (vx_type *t = f.type("ar0"); t->h.kind == VX_TYPE_KIND_ARRAY; t = t->k.arr.type)
		depth++;
	EXPECT_GT(depth, 0u);
	EXPECT_LT(depth, kMaxTypeNesting);
	EXPECT_TRUE(log_has(kCapMessage));
}

// Malformed shapes end: cycles of typedefs and qualifiers reach void, deep
// chains of pointers, typedefs, structure members and array elements are
// cut at the nesting cap, and nothing recurses without bound: all of it
// on a thread with a small stack.
TEST(DwarfType, HostileShapes)
{
	dwarf_test_start(VX_LOG_WARNING);
	// The shapes run on a reduced stack, so recursion past the cap would overflow there.
	on_small_stack(hostile_shapes);
}

TEST(DwarfType, AlternateAndSectionReferences)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_DEBUG);
	// Without an alternate file, a DW_FORM_GNU_ref_alt reference names
	// nothing here, even when a DIE of this file lies at that offset.
	TypeFixture f;
	ASSERT_TRUE(f.build({[](Dies &u) {
		base_int(u);
		u.die("alt", kTypedefAlt).str("alt").ref("int");
	}}));
	vx_type *t = nullptr;
	// The reference is resolved against an absent alternate, base 0 in the log, so it fails
	// without an entry.
	EXPECT_FALSE(f.get("int", &t, FORM_GNU_ref_alt));
	EXPECT_EQ(t, nullptr);
	EXPECT_TRUE(log_has("Failed to find type for offset " + std::to_string(f.at["int"]) + " in base 0"));
	vx_type *alt = nullptr;
	// The typedef that names int through the alternate form fails and is left BOTTOM.
	EXPECT_FALSE(f.get("alt", &alt));
	EXPECT_EQ(alt->h.kind, VX_TYPE_KIND_BOTTOM);

	// A DW_FORM_ref_addr reference into a unit not loaded yet loads it.
	TypeFixture g;
	ASSERT_TRUE(g.build({[](Dies &u) {
		u.die("p", kPointerAddr).ref("other_int");
	}, [](Dies &u) { base_int(u, "other_int"); }}));
	vx_dwarf_cu *second = vx_dwarf_cu_get(&g.c.dwarf, g.at["other_int"]);
	EXPECT_EQ(second, nullptr) << "only the first unit is loaded";
	log_lines().clear();
	// Building the pointer loads the second unit to reach int.
	vx_type *p = g.type("p");
	ASSERT_EQ(p->h.kind, VX_TYPE_KIND_POINTER);
	ASSERT_EQ(p->k.target->h.kind, VX_TYPE_KIND_BASE);
	EXPECT_STREQ(p->k.target->name, "int");
	EXPECT_FALSE(log_has("Failed to load target type"));
}

} // namespace

namespace {

// A type points into its unit's DIEs (its own and its members'), so the
// unit stays loaded once a type is built from it, whoever releases it.
TEST(DwarfType, BuiltTypesKeepTheirUnitLoaded)
{
	dwarf_test_start(VX_LOG_WARNING);
	TypeFixture f;
	ASSERT_TRUE(f.build({[](Dies &u) {
		base_int(u);
		u.die("s", kStruct).str("S").d.u16(4);
		u.die("a", kMember).str("a").ref("int").u8(0);
		u.end();
	}}, false));
	// build skipped loading, so this call takes the hold the test later releases.
	vx_dwarf_cu *cu = vx_dwarf_cu_create(&f.c.dwarf, 0, VX_DWARF_CU_CREATE_LOAD);
	ASSERT_NE(cu, nullptr);
	vx_type *s = f.type("s");
	ASSERT_EQ(s->h.kind, VX_TYPE_KIND_TUPLE);
	// Releasing that hold leaves the unit in the tree because the built type refers to its DIEs.
	vx_dwarf_cu_release(cu);
	EXPECT_EQ(vx_dwarf_cu_get(&f.c.dwarf, f.at["s"]), cu) << "still in the tree";
	EXPECT_EQ(s->die->tag, uint64_t{TAG_structure_type});
	// Member DIE data such as the cached name stay readable, and a fresh lookup returns the same
	// DIE object.
	EXPECT_STREQ(s->k.tpl.fields.map[0].die->cache.name, "a");
	EXPECT_EQ(vx_dwarf_die_get(&f.c.dwarf, f.at["a"]), s->k.tpl.fields.map[0].die);
}

} // namespace
