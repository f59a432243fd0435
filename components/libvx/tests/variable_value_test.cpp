// Variables of crafted DWARF read from a fake process: every location
// source, the value types and their failures, members, bit-fields, base
// classes, enumerations, tuples held in registers, array iteration and
// entry values.
#include <gtest/gtest.h>

#include <cstring>

#include "dwarf_test.h"
#include "fake_target.h"
#include "small_stack.h"
#include "variable_fixtures.h"
#include "vx/dwarf_expr.h"
#include "vx/frame.h"
#include "vx/internal/dwarf.h"
#include "vx/register.h"
#include "vx/variable.h"
#include "vx/vx_unwind.h"

using namespace vxi::test;
using namespace vxi::dwarf;

namespace {

enum Code : uint64_t {
	kCu = 1, kBase, kStruct, kUnion, kMember, kMemberNoLoc, kMemberBitOff, kMemberDataBit, kInherit, kInheritExpr,
	kPointer, kArray, kUpper, kUpperExpr, kCountExpr, kEnum, kEnumEnc, kEnumBare, kEnumerator, kVar, kVarConst,
	kVarBlock, kVarData4, kVarList, kVarNoType, kVarNoLoc, kMemberExpr,
};

const std::vector<Decl> &decls()
{
	static const std::vector<Decl> d = {
	    {kCu, 0x11, true, {{0x03, FORM_string}}},
	    {kBase, 0x24, false, {{0x03, FORM_string}, {0x0b, FORM_data1}, {0x3e, FORM_data1}}},
	    {kStruct, 0x13, true, {{0x03, FORM_string}, {0x0b, FORM_data2}}},
	    {kUnion, 0x17, true, {{0x03, FORM_string}, {0x0b, FORM_data2}}},
	    {kMember, 0x0d, false, {{0x03, FORM_string}, {0x49, FORM_ref4}, {0x38, FORM_data1}}},
	    {kMemberNoLoc, 0x0d, false, {{0x03, FORM_string}, {0x49, FORM_ref4}}},
	    {kMemberBitOff, 0x0d, false,
	        {{0x03, FORM_string}, {0x49, FORM_ref4}, {0x38, FORM_data1}, {0x0d, FORM_data1}, {0x0c, FORM_data1}}},
	    {kMemberDataBit, 0x0d, false, {{0x03, FORM_string}, {0x49, FORM_ref4}, {0x0d, FORM_data1}, {0x6b, FORM_data1}}},
	    {kInherit, 0x1c, false, {{0x49, FORM_ref4}, {0x38, FORM_data1}}},
	    {kInheritExpr, 0x1c, false, {{0x49, FORM_ref4}, {0x38, FORM_exprloc}}},
	    {kPointer, 0x0f, false, {{0x49, FORM_ref4}}},
	    {kArray, 0x01, true, {{0x49, FORM_ref4}}},
	    {kUpper, 0x21, false, {{0x2f, FORM_data4}}},
	    {kUpperExpr, 0x21, false, {{0x2f, FORM_exprloc}}},
	    {kCountExpr, 0x21, false, {{0x37, FORM_exprloc}}},
	    {kEnum, 0x04, true, {{0x03, FORM_string}, {0x0b, FORM_data1}, {0x49, FORM_ref4}}},
	    {kEnumEnc, 0x04, true, {{0x03, FORM_string}, {0x0b, FORM_data1}, {0x3e, FORM_data1}}},
	    {kEnumBare, 0x04, true, {{0x03, FORM_string}, {0x0b, FORM_data1}}},
	    {kEnumerator, 0x28, false, {{0x03, FORM_string}, {0x1c, FORM_sdata}}},
	    {kVar, 0x34, false, {{0x03, FORM_string}, {0x49, FORM_ref4}, {0x02, FORM_exprloc}}},
	    {kVarConst, 0x34, false, {{0x03, FORM_string}, {0x49, FORM_ref4}, {0x1c, FORM_sdata}}},
	    {kVarBlock, 0x34, false, {{0x03, FORM_string}, {0x49, FORM_ref4}, {0x1c, FORM_block1}}},
	    {kVarData4, 0x34, false, {{0x03, FORM_string}, {0x49, FORM_ref4}, {0x02, FORM_udata}}},
	    {kVarList, 0x34, false, {{0x03, FORM_string}, {0x49, FORM_ref4}, {0x02, FORM_sec_offset}}},
	    {kVarNoType, 0x34, false, {{0x03, FORM_string}, {0x02, FORM_exprloc}}},
	    {kVarNoLoc, 0x34, false, {{0x03, FORM_string}, {0x49, FORM_ref4}}},
	    {kMemberExpr, 0x0d, false, {{0x03, FORM_string}, {0x49, FORM_ref4}, {0x38, FORM_exprloc}}},
	};
	return d;
}

constexpr uint64_t kData = 0x40000;

// A variable at a fixed address: DW_OP_addr.
void at_address(Dies &u, uint64_t address)
{
	u.d.uleb(9).u8(0x03).u64(address);
}

// At kData, kData + 4 and kData + 8, one DW_OP_piece of 4 bytes each.
void in_pieces(Dies &u)
{
	u.d.uleb(3 * 11);
	for (uint64_t at : {kData, kData + 4, kData + 8})
		u.d.u8(0x03).u64(at).u8(0x93).uleb(4);
}

void base(Dies &u, const std::string &label, const std::string &name, unsigned bytes, unsigned encoding)
{
	u.die(label, kBase).str(name).u8(bytes).u8(encoding);
}

// The crafted program: types, then variables.
void program(Dies &u)
{
	base(u, "int", "int", 4, 5);
	base(u, "short", "short", 2, 5);
	base(u, "char", "char", 1, 6);
	base(u, "uchar", "unsigned char", 1, 8);
	base(u, "uint", "unsigned int", 4, 7);
	base(u, "bool", "bool", 1, 2);
	base(u, "utf", "char16_t", 2, 0x10);
	base(u, "ldbl", "long double", 16, 4);
	base(u, "dbl", "double", 8, 4);
	base(u, "flt12", "float12", 12, 4);
	base(u, "cplx12", "complex12", 12, 3);
	base(u, "addr", "address", 8, 1);
	base(u, "ulong", "unsigned long", 8, 7);
	u.die("ptr", kPointer).ref("int");

	// struct S { int a; short b; char c; char d; }  (8 bytes)
	u.die("S", kStruct).str("S").u8(8).u8(0);
	u.die("S.a", kMember).str("a").ref("int").u8(0);
	u.die("S.b", kMember).str("b").ref("short").u8(4);
	u.die("S.c", kMember).str("c").ref("char").u8(6);
	u.die("S.d", kMember).str("d").ref("char").u8(7);
	u.end();
	// struct Big { long x; long y; }  (16 bytes)
	u.die("Big", kStruct).str("Big").u8(16).u8(0);
	u.die("Big.x", kMember).str("x").ref("ulong").u8(0);
	u.die("Big.y", kMember).str("y").ref("ulong").u8(8);
	u.end();
	// union U { int i; char c; }
	u.die("U", kUnion).str("U").u8(4).u8(0);
	u.die("U.i", kMemberNoLoc).str("i").ref("int");
	u.die("U.c", kMemberNoLoc).str("c").ref("char");
	u.end();
	// struct Bits: fields in both forms. In the 32-bit unit at 0: a:3 at
	// the top (bit_offset 0), b:5 signed next; at 4 (data_bit_offset): c:3
	// at bits 32-34, d:12 signed at bits 35-46; e:12 spans a unit: refused.
	u.die("Bits", kStruct).str("Bits").u8(12).u8(0);
	u.die("Bits.a", kMemberBitOff).str("a").ref("uint").u8(0).u8(3).u8(0);
	u.die("Bits.b", kMemberBitOff).str("b").ref("int").u8(0).u8(5).u8(3);
	u.die("Bits.c", kMemberDataBit).str("c").ref("uint").u8(3).u8(32);
	u.die("Bits.d", kMemberDataBit).str("d").ref("int").u8(12).u8(35);
	u.die("Bits.e", kMemberDataBit).str("e").ref("int").u8(40).u8(64);
	u.die("Bits.f", kMemberBitOff).str("f").ref("short").u8(8).u8(4).u8(14);
	u.end();
	// struct D : Base (at 8, a constant), Virt (at an expression: + 12) { int own; }
	u.die("Base", kStruct).str("Base").u8(4).u8(0);
	u.die("Base.b0", kMember).str("b0").ref("int").u8(0);
	u.end();
	u.die("Virt", kStruct).str("Virt").u8(4).u8(0);
	u.die("Virt.v0", kMember).str("v0").ref("int").u8(0);
	u.end();
	u.die("D", kStruct).str("D").u8(16).u8(0);
	u.die("D.base", kInherit).ref("Base").u8(8);
	u.die("D.virt", kInheritExpr).ref("Virt").d.uleb(2).u8(0x23).u8(12); // DW_OP_plus_uconst 12
	u.die("D.own", kMemberExpr).str("own").ref("int").d.uleb(2).u8(0x23).u8(4);
	u.end();

	// struct Loop : Loop  (only crafted DWARF says so)
	u.die("Loop", kStruct).str("Loop").u8(4).u8(0);
	u.die("Loop.self", kInherit).ref("Loop").u8(0);
	u.die("Loop.x", kMember).str("x").ref("int").u8(0);
	u.end();

	// struct Nest { Nest inner; }  (only crafted DWARF holds itself)
	u.die("Nest", kStruct).str("Nest").u8(4).u8(0);
	u.die("Nest.inner", kMember).str("inner").ref("Nest").u8(0);
	u.end();

	u.die("Color", kEnum).str("Color").u8(1).ref("uchar");
	u.die("Red", kEnumerator).str("Red").d.sleb(1);
	u.die("Blue", kEnumerator).str("Blue").d.sleb(200);
	u.end();
	u.die("ColorEnc", kEnumEnc).str("ColorEnc").u8(1).u8(8);
	u.die("Blue2", kEnumerator).str("Blue2").d.sleb(200);
	u.end();
	u.die("ColorBare", kEnumBare).str("ColorBare").u8(1);
	u.die("Minus", kEnumerator).str("Minus").d.sleb(-56);
	u.end();

	u.die("a34", kArray).ref("int");
	u.die("a34.0", kUpper).d.u32(2);
	u.die("a34.1", kUpper).d.u32(3);
	u.end();
	u.die("vla9", kArray).ref("int");
	u.die("vla9.0", kUpperExpr).d.uleb(1).u8(0x39); // DW_OP_lit9
	u.end();
	u.die("vla0", kArray).ref("int");
	u.die("vla0.0", kUpperExpr).d.uleb(1).u8(0x30); // DW_OP_lit0
	u.end();
	u.die("count0", kArray).ref("int");
	u.die("count0.0", kCountExpr).d.uleb(1).u8(0x30);
	u.end();
	// int huge[2][0x50000000]: rows of 5 GiB
	u.die("a3", kArray).ref("int");
	u.die("a3.0", kUpper).d.u32(2);
	u.end();
	u.die("huge", kArray).ref("int");
	u.die("huge.0", kUpper).d.u32(1);
	u.die("huge.1", kUpper).d.u32(0x4fffffff);
	u.end();

	u.die("v_int", kVar).str("v_int").ref("int"); at_address(u, kData);
	u.die("v_bool", kVar).str("v_bool").ref("bool"); at_address(u, kData + 4);
	u.die("v_utf", kVar).str("v_utf").ref("utf"); at_address(u, kData + 6);
	u.die("v_uchar", kVar).str("v_uchar").ref("uchar"); at_address(u, kData + 5);
	u.die("v_ptr", kVar).str("v_ptr").ref("ptr"); at_address(u, kData + 8);
	u.die("v_ldbl", kVar).str("v_ldbl").ref("ldbl"); at_address(u, kData + 16);
	u.die("v_const", kVarConst).str("v_const").ref("int").d.sleb(-7);
	u.die("v_block", kVarBlock).str("v_block").ref("int").d.u8(4).u32(0xfffffffe);
	u.die("v_flt12", kVar).str("v_flt12").ref("flt12"); at_address(u, kData);
	u.die("v_cplx12", kVar).str("v_cplx12").ref("cplx12"); at_address(u, kData);
	u.die("v_addr", kVar).str("v_addr").ref("addr"); at_address(u, kData);
	u.die("b_Nest", kVarBlock).str("b_Nest").ref("Nest").d.u8(4).u32(0x12345678);
	u.die("v_short_block", kVarBlock).str("v_short_block").ref("int").d.u8(3).u8(1).u8(2).u8(3);
	u.die("v_data4", kVarData4).str("v_data4").ref("int").d.uleb(0x10);
	u.die("v_notype", kVarNoType).str("v_notype"); at_address(u, kData);
	u.die("v_noloc", kVarNoLoc).str("v_noloc").ref("int");
	u.die("v_S", kVar).str("v_S").ref("S"); at_address(u, kData + 0x40);
	u.die("v_U", kVar).str("v_U").ref("U"); at_address(u, kData);
	u.die("v_Bits", kVar).str("v_Bits").ref("Bits"); at_address(u, kData + 0x50);
	u.die("v_D", kVar).str("v_D").ref("D"); at_address(u, kData + 0x60);
	u.die("v_Loop", kVar).str("v_Loop").ref("Loop"); at_address(u, kData);
	u.die("v_Color", kVar).str("v_Color").ref("Color"); at_address(u, kData + 0x70);
	u.die("v_ColorEnc", kVar).str("v_ColorEnc").ref("ColorEnc"); at_address(u, kData + 0x70);
	u.die("v_ColorBare", kVar).str("v_ColorBare").ref("ColorBare"); at_address(u, kData + 0x70);
	u.die("v_a34", kVar).str("v_a34").ref("a34"); at_address(u, kData + 0x100);
	u.die("v_vla9", kVar).str("v_vla9").ref("vla9"); at_address(u, kData + 0x100);
	u.die("v_vla0", kVar).str("v_vla0").ref("vla0"); at_address(u, kData + 0x100);
	u.die("v_count0", kVar).str("v_count0").ref("count0"); at_address(u, kData + 0x100);
	u.die("v_huge", kVar).str("v_huge").ref("huge"); at_address(u, 0x1000000);
	// Held in DWARF register 5 (rdi), 3 (rbx), or a computed value.
	u.die("r_S", kVar).str("r_S").ref("S").d.uleb(1).u8(0x55);
	u.die("r_Big", kVar).str("r_Big").ref("Big").d.uleb(1).u8(0x55);
	u.die("r_S_rbx", kVar).str("r_S_rbx").ref("S").d.uleb(1).u8(0x53);
	u.die("r_S_value", kVar).str("r_S_value").ref("S").d.uleb(2).u8(0x31).u8(0x9f);
	u.die("l_entry", kVarList).str("l_entry").ref("int").d.u32(0);
	// Located in three pieces of 4 bytes (as clang -O2 places a small
	// volatile array), in a register, as a computed value, as constant bytes.
	for (const char *type : {"a3", "S", "int", "ptr", "dbl", "ldbl"}) {
		std::string label = std::string("p_") + type;
		u.die(label, kVar).str(label).ref(type);
		in_pieces(u);
	}
	u.die("r_a3", kVar).str("r_a3").ref("a3").d.uleb(1).u8(0x55);
	u.die("s_a3", kVar).str("s_a3").ref("a3").d.uleb(2).u8(0x31).u8(0x9f);
	u.die("b_a3", kVarBlock).str("b_a3").ref("a3").d.u8(12).u32(1).u32(2).u32(3);
	u.end();
}

// .debug_loc: one list at 0 covering [0x1000, 0x2000): the entry value of
// rdi as a stack value.
std::string debug_loc()
{
	Bytes b;
	b.u64(0x1000).u64(0x2000).u16(4).u8(0xa3).u8(1).u8(0x55).u8(0x9f);
	b.u64(0).u64(0);
	return b.b;
}

std::vector<uint8_t> data()
{
	std::vector<uint8_t> m(0x200);
	auto put = [&](size_t at, uint64_t v, size_t n) {
		for (size_t i = 0; i < n; i++)
			m[at + i] = static_cast<uint8_t>(v >> (8 * i));
	};
	put(0, 0xfffffffe, 4);           // v_int -2; v_U.i; v_U.c = 0xfe
	put(4, 1, 1);                    // v_bool
	put(5, 250, 1);                  // v_uchar
	put(6, 0xe9, 2);                 // v_utf
	put(8, 0xdeadbeef, 8);           // v_ptr
	const long double ld = -3.5L;
	memcpy(&m[16], &ld, 10);
	put(0x40, 0x11223344, 4);        // v_S.a
	put(0x44, 0xfffe, 2);            // v_S.b = -2
	put(0x46, 'x', 1);
	put(0x47, 'y', 1);
	// Bits: a = 5 at the top three bits, b = -9 (0b10111) below it.
	put(0x50, (5u << 29) | (0x17u << 24), 4);
	// c = 6 at bits 0-2 of the second word, d = -100 at bits 3-14.
	put(0x54, 6u | ((0x1000u - 100u) << 3), 4);
	put(0x60, 0xaaaa, 4);            // D at 0x60: own at +4, Base at +8, Virt at +12
	put(0x64, 44, 4);
	put(0x68, 88, 4);
	put(0x6c, 1212, 4);
	put(0x70, 200, 1);               // the enums
	for (int i = 0; i < 12; i++)
		put(0x100 + 4 * i, 100 + i, 4);
	return m;
}

struct Values : ::testing::Test {
	Crafted c;
	std::map<std::string, uint64_t> at;
	FakeTarget fake{425500};
	std::unique_ptr<FakeProcess> fp;
	vx_variable_context process_context{};
	std::vector<vx_variable *> made;

	void SetUp() override
	{
		dwarf_test_start(0);
		std::string info = labelled_units({program}, [](Dies &u) { u.die("cu", kCu).str("t.c"); }, at);
		c.sections = {{".debug_abbrev", abbrev_table(decls())}, {".debug_info", info}, {".debug_loc", debug_loc()}};
		ASSERT_TRUE(c.init());
		c.dwarf.class_ = VX_DWARF_DEBUG_CLASS_64;
		ASSERT_NE(vx_dwarf_cu_create(&c.dwarf, 0, VX_DWARF_CU_CREATE_LOAD), nullptr);
		fake.memory(kData, data());
		// huge[1][2]: 5 GiB + 8 bytes into the array
		fake.memory(0x1000000 + 0x140000000ULL + 8, {0x78, 0x56, 0x34, 0x12});
		fp = std::make_unique<FakeProcess>(fake);
		ASSERT_TRUE(fp->attached) << vx_error_message(&fp->error);
		process_context.type = VX_VARIABLE_CONTEXT_PROCESS;
		process_context.process = &fp->process;
	}
	void TearDown() override
	{
		for (vx_variable *v : made)
			vx_variable_destroy(v);
	}
	vx_variable *var(const std::string &label, const vx_variable_context *context = nullptr)
	{
		vx_dwarf_die *die = vx_dwarf_die_get(&c.dwarf, at.at(label));
		EXPECT_NE(die, nullptr) << label;
		if (die == nullptr)
			return nullptr;
		made.push_back(variable_from_die(die, &c.dwarf, context ? *context : process_context));
		return made.back();
	}
	static std::string message(const vx_variable *v) { return v->error.message ? v->error.message : ""; }
};

TEST_F(Values, BaseTypesPointersAndConstants)
{
	struct Row {
		const char *label;
		vx_variable_type type;
		uint64_t bits; // the integer or pointer value
	};
	const Row rows[] = {
	    {"v_int", VX_VARIABLE_TYPE_LL, uint64_t(-2)},
	    {"v_bool", VX_VARIABLE_TYPE_ULL, 1},
	    {"v_uchar", VX_VARIABLE_TYPE_ULL, 250},
	    {"v_utf", VX_VARIABLE_TYPE_ULL, 0xe9},
	    {"v_ptr", VX_VARIABLE_TYPE_REFERENCE, 0xdeadbeef},
	    {"v_const", VX_VARIABLE_TYPE_LL, uint64_t(-7)},
	    {"v_block", VX_VARIABLE_TYPE_LL, uint64_t(-2)},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.label);
		vx_variable *v = var(r.label);
		uint64_t reads = fake.reads;
		ASSERT_TRUE(vx_variable_value(v)) << message(v);
		EXPECT_EQ(v->value.type, r.type);
		EXPECT_EQ(v->value.v.ull, r.bits);
		EXPECT_EQ(v->state, static_cast<unsigned long>(VX_VARIABLE_STATE_RESOLVED));
		bool constant = std::string(r.label) == "v_const" || std::string(r.label) == "v_block";
		if (constant) {
			EXPECT_EQ(v->address, 0u);
			EXPECT_EQ(fake.reads, reads) << "a constant reads no memory";
		}
		// Resolved once: a second call reads nothing.
		reads = fake.reads;
		EXPECT_TRUE(vx_variable_value(v));
		EXPECT_EQ(fake.reads, reads);
	}
	vx_variable *ld = var("v_ldbl");
	ASSERT_TRUE(vx_variable_value(ld)) << message(ld);
	EXPECT_EQ(ld->value.type, VX_VARIABLE_TYPE_LDBL);
	EXPECT_EQ(ld->value.v.ldbl, -3.5L);
	EXPECT_EQ(ld->address, kData + 16);
	EXPECT_EQ(vx_variable_sizeof(ld), 128u);
}

TEST_F(Values, FailuresAreRemembered)
{
	struct Row {
		const char *label;
		const char *message;
		uint64_t detail;
	};
	const Row rows[] = {
	    {"v_flt12", "unsupported float size", 96},
	    {"v_cplx12", "unsupported complex float size", 96},
	    {"v_addr", "unsupported encoding", 1},
	    {"v_short_block", "unexpected length", 3},
	    {"v_data4", "variable location form unsupported", FORM_udata},
	    {"v_notype", "no type information available", 0},
	    {"v_noloc", "no location associated with variable", 0},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.label);
		vx_variable *v = var(r.label);
		if (std::string(r.label) == "v_notype")
			v->type = nullptr; // a variable made without its type
		EXPECT_FALSE(vx_variable_value(v));
		EXPECT_EQ(message(v), r.message);
		EXPECT_EQ(v->error.error, r.detail);
		EXPECT_EQ(v->state, static_cast<unsigned long>(VX_VARIABLE_STATE_FAILED));
		// Never tried again: the first failure stays.
		v->error.error = 12345;
		EXPECT_FALSE(vx_variable_value(v));
		EXPECT_EQ(v->error.error, 12345u);
	}
	// A reader's failure (memory that is not there) is tried again.
	vx_variable *v = var("v_int");
	v->override_address = 0x900000;
	EXPECT_FALSE(vx_variable_value(v));
	EXPECT_EQ(v->state, 0u);
	v->override_address = kData + 0x40;
	ASSERT_TRUE(vx_variable_value(v)) << message(v);
	EXPECT_EQ(v->value.v.ll, 0x11223344);
}

TEST_F(Values, MembersUnionsAndBaseClasses)
{
	VariablePath walk;
	std::string why;
	vx_variable *s = var("v_S");
	ASSERT_TRUE(vx_variable_value(s)) << message(s);
	ASSERT_EQ(s->value.type, VX_VARIABLE_TYPE_TUPLE);
	ASSERT_EQ(s->value.v.tpl.length, 4u);
	EXPECT_EQ(s->address, kData + 0x40);
	vx_variable *b = vx_variable_member_value_get(s, "b");
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(b->value.v.ll, -2);
	EXPECT_EQ(b->address, kData + 0x44);
	EXPECT_EQ(vx_variable_member_get(s, "nope"), nullptr);
	EXPECT_EQ(vx_variable_member_get(b, "a"), nullptr); // not a tuple

	// A union's members sit at its own address.
	vx_variable *u = var("v_U");
	vx_variable *c = walk.follow(u, ".c", &why);
	ASSERT_NE(c, nullptr) << why;
	EXPECT_EQ(c->address, kData);
	EXPECT_EQ(c->value.v.ll, -2);

	// Base classes: a constant offset and an expression of the address.
	vx_variable *d = var("v_D");
	for (auto [path, value, address] : {std::tuple{".own", 44, kData + 0x64}, {".b0", 88, kData + 0x68},
	         {".v0", 1212, kData + 0x6c}}) {
		SCOPED_TRACE(path);
		vx_variable *m = walk.follow(d, path, &why);
		ASSERT_NE(m, nullptr) << why;
		EXPECT_EQ(m->value.v.ll, value);
		EXPECT_EQ(m->address, address);
	}
	EXPECT_EQ(vx_variable_member_get(d, "b0")->inheritance_offset, 8u);
	EXPECT_EQ(vx_variable_member_get(d, "v0")->inheritance_offset, 12u);

	// A class that derives from itself ends in a failure, not a hang nor
	// a crash on a small stack.
	vx_variable *loop = var("v_Loop");
	on_small_stack([&] { EXPECT_FALSE(vx_variable_value(loop)); });
	EXPECT_EQ(message(loop), "failed to process base classes");

	// A tuple held in the debugger's memory that holds itself is decoded
	// 16 levels deep; the member below fails.
	vx_variable *nest = var("b_Nest");
	bool decoded = false;
	on_small_stack([&] { decoded = vx_variable_value(nest); });
	ASSERT_TRUE(decoded) << message(nest);
	int levels = 0;
	for (vx_variable *n = nest; n->value.type == VX_VARIABLE_TYPE_TUPLE && n->value.v.tpl.length == 1;
	     n = &n->value.v.tpl.variable[0]) {
		levels++;
		if (n->value.v.tpl.variable[0].state & VX_VARIABLE_STATE_FAILED) {
			EXPECT_EQ(message(&n->value.v.tpl.variable[0]), "tuple nests too deep");
		}
	}
	EXPECT_EQ(levels, 16);

	// A member of a tuple without an address fails for good.
	vx_variable *s2 = var("v_S");
	ASSERT_TRUE(vx_variable_value(s2));
	s2->address = 0;
	vx_variable *a = vx_variable_member_get(s2, "a");
	EXPECT_FALSE(vx_variable_value(a));
	EXPECT_EQ(message(a), "parent lacks memory location");
	EXPECT_EQ(a->state, static_cast<unsigned long>(VX_VARIABLE_STATE_FAILED));
	EXPECT_EQ(vx_variable_member_value_get(s2, "a"), nullptr);
}

TEST_F(Values, BitFieldsOfBothForms)
{
	VariablePath walk;
	std::string why;
	vx_variable *bits = var("v_Bits");
	struct Row {
		const char *path;
		int64_t value;
		uint32_t bit_offset, bit_size;
	};
	const Row rows[] = {
	    {".a", 5, 0, 3},
	    {".b", -9, 3, 5},
	    {".c", 6, 29, 3},  // data_bit_offset 32 in a 32-bit unit at 4: 32 - 0 - 3
	    {".d", -100, 17, 12}, // bits 35-46: unit at 4, 3 bits in
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.path);
		vx_variable *m = walk.follow(bits, r.path, &why);
		ASSERT_NE(m, nullptr) << why;
		EXPECT_EQ(m->value.v.ll, r.value);
		EXPECT_EQ(m->bit_offset, r.bit_offset);
		EXPECT_EQ(m->bit_size, r.bit_size);
	}
	// A field wider than its unit, or outside it, is refused.
	vx_variable *e = vx_variable_member_get(bits, "e");
	EXPECT_FALSE(vx_variable_value(e));
	EXPECT_EQ(message(e), "unsupported bit-field");
	vx_variable *f = vx_variable_member_get(bits, "f");
	EXPECT_FALSE(vx_variable_value(f));
	EXPECT_EQ(message(f), "unsupported bit-field");
}

TEST_F(Values, EnumerationsTakeTheirUnderlyingSignedness)
{
	struct Row {
		const char *label;
		int64_t value;
		const char *name;
	};
	const Row rows[] = {
	    {"v_Color", 200, "Blue"},     // DW_AT_type: unsigned char
	    {"v_ColorEnc", 200, "Blue2"}, // DW_AT_encoding: unsigned char
	    {"v_ColorBare", -56, "Minus"}, // neither: signed
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.label);
		vx_variable *v = var(r.label);
		ASSERT_TRUE(vx_variable_value(v)) << message(v);
		ASSERT_EQ(v->value.type, VX_VARIABLE_TYPE_ENUM);
		const char *label = nullptr;
		EXPECT_EQ(vx_variable_enum(v, &label), r.value);
		EXPECT_STREQ(label, r.name);
	}
}

// A frame whose registers hold rdi; its caller is another frame.
struct Frames {
	vx_frame frame{}, caller{};
	vx_variable_context context{};
	Frames(vx_process *process, bool registers)
	{
		for (vx_frame *f : {&frame, &caller}) {
			f->cursor.process = process;
			f->cursor.flags = registers ? uint32_t{VX_UNWIND_CURSOR_F_REGISTERS} : 0u;
		}
		vx_register_set_store(&frame.cursor.registers, &x86_64_arch, 5, 0x00ff7a78fffe1234ULL);
		vx_register_set_store(&frame.cursor.registers, &x86_64_arch, 16, 0x1500);
		frame.cursor.caller = &caller.cursor;
		frame.next = &caller;
		context.type = VX_VARIABLE_CONTEXT_FRAME;
		context.frame = &frame;
	}
};

TEST_F(Values, TuplesHeldInRegisters)
{
	Frames f(&fp->process, true);
	vx_variable *s = var("r_S", &f.context);
	// The tuple and its members come from the register: no memory is read.
	uint64_t reads = fake.reads;
	ASSERT_TRUE(vx_variable_value(s)) << message(s);
	EXPECT_EQ(s->address, 0u);
	// The register's bytes, least significant first: a = 0xfffe1234,
	// b = 0x7a78, c = 0xff (-1), d = 0.
	struct Row {
		const char *name;
		int64_t value;
	};
	for (const Row &r : {Row{"a", int32_t(0xfffe1234)}, Row{"b", 0x7a78}, Row{"c", -1}, Row{"d", 0}}) {
		SCOPED_TRACE(r.name);
		vx_variable *m = vx_variable_member_value_get(s, r.name);
		ASSERT_NE(m, nullptr);
		EXPECT_EQ(m->value.v.ll, r.value);
	}
	EXPECT_EQ(fake.reads, reads);

	struct Failure {
		const char *label;
		bool registers;
		const char *message;
		uint64_t detail;
	};
	const Failure failures[] = {
	    {"r_Big", true, "unsupported type", 0},
	    {"r_S_rbx", true, "register not found", 3},
	    {"r_S_value", true, "no base address found", 0},
	    {"r_S", false, "failed to find tuple base address without registers", 0},
	};
	for (const Failure &x : failures) {
		SCOPED_TRACE(x.label);
		Frames g(&fp->process, x.registers);
		vx_variable *v = var(x.label, &g.context);
		EXPECT_FALSE(vx_variable_value(v));
		EXPECT_EQ(message(v), x.message);
		EXPECT_EQ(v->error.error, x.detail);
	}
}

// Nothing in pieces, nor an array outside memory, reads address 0 (here
// readable, so such a read would pass unnoticed): a structure and the
// arrays fail as a tuple without a base address does, the scalars in their
// readers, and no memory is read at all; a failed array does not iterate.
TEST_F(Values, PiecesAndArraysOutsideMemoryReadNothing)
{
	fake.memory(0, std::vector<uint8_t>(64, 0x5a));
	Frames f(&fp->process, true);
	struct Row {
		const char *label, *message;
		uint64_t detail;
	};
	const Row rows[] = {
	    {"p_a3", "no base address found", 0},
	    {"p_S", "no base address found", 0},
	    {"p_int", "unsupported representation", VX_DWARF_EXPR_PIECE},
	    {"p_ptr", "unsupported representation", VX_DWARF_EXPR_PIECE},
	    {"p_dbl", "unsupported DWARF state", 0},
	    {"p_ldbl", "unsupported representation", VX_DWARF_EXPR_PIECE},
	    {"r_a3", "no base address found", 0},
	    {"s_a3", "no base address found", 0},
	    {"b_a3", "unexpected length", 12}, // the array type carries no byte size
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.label);
		vx_variable *v = var(r.label, &f.context);
		uint64_t reads = fake.reads;
		EXPECT_FALSE(vx_variable_value(v));
		EXPECT_EQ(message(v), r.message);
		EXPECT_EQ(v->error.error, r.detail);
		EXPECT_EQ(fake.reads, reads);
		vx_variable_array_iterator it;
		size_t length = 0;
		EXPECT_FALSE(vx_variable_array_iterator_init(&it, v));
		EXPECT_FALSE(vx_variable_array_length(v, &length));
	}
}

// Every element of an array variable by walking it: (index path, value).
std::vector<std::pair<std::string, int64_t>> elements(vx_variable *array)
{
	std::vector<std::pair<std::string, int64_t>> out;
	std::function<void(vx_variable_array_iterator &, const std::string &)> walk =
	    [&](vx_variable_array_iterator &it, const std::string &prefix) {
		    auto at = [&](size_t i) { return prefix + "[" + std::to_string(i) + "]"; };
		    each_element(
			it,
			[&](vx_variable &e, size_t i) {
				EXPECT_TRUE(vx_variable_value(&e)) << at(i) << ": " << (e.error.message ? e.error.message : "");
				out.emplace_back(at(i), e.value.v.ll);
				return true;
			},
			[&](vx_variable_array_iterator *inner, size_t i) {
				EXPECT_NE(inner, nullptr) << at(i);
				if (inner != nullptr)
					walk(*inner, at(i));
				return true;
			});
	    };
	vx_variable_array_iterator it;
	if (vx_variable_array_iterator_init(&it, array))
		walk(it, "");
	return out;
}

TEST_F(Values, ArraysConstantAndRunTimeBounds)
{
	vx_variable *a34 = var("v_a34");
	ASSERT_TRUE(vx_variable_value(a34)) << message(a34);
	ASSERT_EQ(a34->value.type, VX_VARIABLE_TYPE_ARRAY);
	size_t length = 0;
	ASSERT_TRUE(vx_variable_array_length(a34, &length));
	EXPECT_EQ(length, 3u);
	auto all = elements(a34);
	ASSERT_EQ(all.size(), 12u);
	for (size_t i = 0; i < all.size(); i++) {
		EXPECT_EQ(all[i].first, "[" + std::to_string(i / 4) + "][" + std::to_string(i % 4) + "]");
		EXPECT_EQ(all[i].second, int64_t(100 + i));
	}

	// Run-time bounds: an upper bound of 9 is ten elements, of 0 one; a
	// count of 0 keeps the type's (none).
	for (auto [label, count] : {std::pair{"v_vla9", 10u}, {"v_vla0", 1u}, {"v_count0", 0u}}) {
		SCOPED_TRACE(label);
		vx_variable *v = var(label);
		ASSERT_TRUE(vx_variable_value(v)) << message(v);
		EXPECT_TRUE(vx_variable_array_length(v, &length));
		EXPECT_EQ(length, 0u); // the type's own count
		auto got = elements(v);
		ASSERT_EQ(got.size(), count);
		if (count > 0) {
			EXPECT_EQ(got[0].second, 100);
		}
	}

	// Rows of 5 GiB: the second row starts 5 GiB in.
	VariablePath walk;
	std::string why;
	vx_variable *huge = var("v_huge");
	vx_variable *e = walk.follow(huge, "[1][2]", &why);
	ASSERT_NE(e, nullptr) << why;
	EXPECT_EQ(e->address, 0x1000000 + 0x140000000ULL + 8);
	EXPECT_EQ(e->value.v.ll, 0x12345678);

	// Only arrays iterate.
	vx_variable *i = var("v_int");
	ASSERT_TRUE(vx_variable_value(i));
	vx_variable_array_iterator it;
	EXPECT_FALSE(vx_variable_array_iterator_init(&it, i));
	EXPECT_FALSE(vx_variable_array_length(i, &length));
}

TEST_F(Values, EntryValuesNeedTheCallerFrame)
{
	// Straight from the entry-value step: contexts without a caller frame.
	struct vx_dwarf_expr er {};
	const vx_dwarf_expr_value entry{VX_DWARF_EXPR_REGISTER | VX_DWARF_EXPR_ENTRY, 5};
	vx_error error{};
	Frames f(&fp->process, true);
	vx_frame lonely{};
	vx_variable_context lonely_context{};
	lonely_context.type = VX_VARIABLE_CONTEXT_FRAME;
	lonely_context.frame = &lonely;
	vx_variable_context thread_context{};
	thread_context.type = VX_VARIABLE_CONTEXT_THREAD;
	for (const vx_variable_context *context : {&process_context, &lonely_context, &thread_context}) {
		vx_variable *v = var("l_entry", context);
		ASSERT_TRUE(vx_dwarf_expr_set(&er, &entry, 1, VX_DWARF_DEBUG_CLASS_64, &f.frame.cursor));
		error = {};
		EXPECT_FALSE(vx_variable_entry_value(v, &er, &error));
		EXPECT_STREQ(error.message, "DW_OP_entry_value requires frame");
	}
	// Through the location list, in a frame with a caller: the caller frame
	// must resolve first (frame resolution decides it).
	vx_variable *v = var("l_entry", &f.context);
	EXPECT_FALSE(vx_variable_value(v));
	EXPECT_EQ(message(v), "failed to resolve caller frame");
	EXPECT_EQ(v->state, static_cast<unsigned long>(VX_VARIABLE_STATE_FAILED));
}

} // namespace
