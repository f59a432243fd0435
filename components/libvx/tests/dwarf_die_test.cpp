// Abbreviations and DIE decoding over crafted sections.
#include <gtest/gtest.h>

#include "dwarf_test.h"
#include "small_stack.h"
#include "vx/internal/dwarf.h"

using namespace vxi::test;
using namespace vxi::dwarf;

namespace {

// User-range attribute code that the DIE reader stores but no lookup of this file interprets, so
// its decoded value shows whether the reader stayed in step with the bytes before it.
constexpr uint64_t kAtUser = 0x3e00; // an attribute with no effect

// Crafted sections holding one filler unit, then the unit under test.
struct Fixture {
	Crafted c;
	// Null until load() runs, and still null after a failed load; root() relies on this.
	vx_dwarf_cu *cu = nullptr;
	uint64_t offset = 0; // of the unit under test

	// Builds two abbreviation tables and two units: a one-DIE filler whose table sits at
	// abbreviation offset 0, then the unit under test whose header points past the filler's table.
	// Both start at nonzero offsets, so results that mix up unit-relative and section-relative
	// offsets differ visibly. The extra sections are copied first, so they cannot replace
	// .debug_abbrev or .debug_info. Returns whatever Crafted::init returns.
	bool build(const std::vector<Decl> &decls, const std::string &dies, unsigned version = 4,
	    std::map<std::string, std::string> extra = {})
	{
		std::string filler_abbrev = abbrev_table({{1, 0x11, false, {}}});
		std::string filler = unit(4, Bytes().uleb(1).b);
		// The filler comes first in .debug_info, so its size is where the tested unit's header
		// begins.
		offset = filler.size();
		c.sections = std::move(extra);
		c.sections[".debug_abbrev"] = filler_abbrev + abbrev_table(decls);
		c.sections[".debug_info"] = filler + unit(version, dies, filler_abbrev.size());
		return c.init();
	}
	// Creates the unit with VX_DWARF_CU_CREATE_LOAD, so its DIEs are decoded now; tests expect
	// nullptr when that decoding fails.
	vx_dwarf_cu *load()
	{
		cu = vx_dwarf_cu_create(&c.dwarf, offset, VX_DWARF_CU_CREATE_LOAD);
		return cu;
	}
	vx_dwarf_die *root() { return cu ? cu->die.first : nullptr; }
};

// Looks up an attribute by name and records a non-fatal failure if it is absent; the all-ones
// return then also breaks the caller's comparison.
uint64_t attr_value(vx_dwarf_die *die, uint64_t name)
{
	vx_dwarf_die_attr *v = nullptr;
	const vx_dwarf_attribute *a = nullptr;
	EXPECT_TRUE(vx_dwarf_die_attr_get(die, name, &v, &a)) << std::hex << name;
	return v ? v->value : ~0ULL;
}

TEST(DwarfDie, FormValues)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	Fixture f;
	std::vector<std::pair<uint64_t, uint64_t>> attrs = {{0x03, FORM_string}, {0x3e01, FORM_sdata},
	    {0x3e02, FORM_data1}, {0x3e03, FORM_data2}, {0x3e04, FORM_data4}, {0x3e05, FORM_data8},
	    {0x3e06, FORM_udata}, {0x3e07, FORM_flag}, {0x3e08, FORM_flag_present}, {0x3e09, FORM_implicit_const},
	    {0x3e0a, FORM_sec_offset}, {0x3e0b, FORM_ref4}, {0x3e0c, FORM_ref_udata}, {0x3e0d, FORM_ref_addr},
	    {0x3e0e, FORM_ref_sig8}, {0x3e0f, FORM_addr}, {0x3e10, FORM_block1}, {0x3e11, FORM_exprloc},
	    {0x3e12, FORM_strp}, {0x3e13, FORM_line_strp}, {0x3e14, FORM_block}, {0x3e15, FORM_ref1}};
	Bytes d;
	// The bytes follow attrs in order. Some forms take no bytes here: flag_present is implied as
	// 1, and implicit_const takes its value from the declaration. block1 and block are a length
	// followed by that many bytes, exprloc is a ULEB length followed by bytes, and strp/line_strp
	// are 4-byte offsets into their string sections.
	d.uleb(1).str("unit").sleb(-(1LL << 33)).u8(0xab).u16(0xabcd).u32(0xdeadbeef).u64(0x0102030405060708)
	    .uleb(1ULL << 40).u8(0).u32(0x10).u32(0x20).uleb(0x30).u32(0x40).u64(0x1122334455667788)
	    .u64(0x1000).u8(2).u8(0xaa).u8(0xbb).uleb(1).u8(0x9c).u32(4).u32(0).uleb(3).raw("xyz").u8(0x0c);
	// Set on the dwarf state, which build() leaves alone; addresses decode as 0x1000 + 0x5000 =
	// 0x6000.
	f.c.dwarf.relocate = 0x5000;
	// The trailing {{9, -7}} pairs attribute index 9 (FORM_implicit_const) with the constant -7.
	// The .debug_str bytes put "four" at offset 4, the strp value, and .debug_line_str has "line"
	// at offset 0.
	ASSERT_TRUE(f.build({{1, 0x11, false, attrs, {{9, -7}}}}, d.b, 4,
	    {{".debug_str", std::string("\0\0\0\0four", 9)}, {".debug_line_str", std::string("line\0", 5)}}));
	ASSERT_NE(f.load(), nullptr);
	vx_dwarf_die *die = f.root();
	ASSERT_NE(die, nullptr);
	EXPECT_STREQ(die->cache.name, "unit");
	// -(1 << 33) needs more than 32 bits, so this checks that the SLEB decodes to a full 64-bit
	// sign extension.
	EXPECT_EQ(static_cast<int64_t>(attr_value(die, 0x3e01)), -(1LL << 33));
	EXPECT_EQ(attr_value(die, 0x3e02), 0xabu);
	EXPECT_EQ(attr_value(die, 0x3e03), 0xabcdu);
	EXPECT_EQ(attr_value(die, 0x3e04), 0xdeadbeefu);
	EXPECT_EQ(attr_value(die, 0x3e05), 0x0102030405060708u);
	EXPECT_EQ(attr_value(die, 0x3e06), 1ULL << 40);
	EXPECT_EQ(attr_value(die, 0x3e07), 0u);
	// flag_present reads no byte yet decodes as 1.
	EXPECT_EQ(attr_value(die, 0x3e08), 1u);
	EXPECT_EQ(static_cast<int64_t>(attr_value(die, 0x3e09)), -7);
	EXPECT_EQ(attr_value(die, 0x3e0a), 0x10u);
	EXPECT_EQ(attr_value(die, 0x3e0b), f.offset + 0x20) << "unit references are section offsets";
	EXPECT_EQ(attr_value(die, 0x3e0c), f.offset + 0x30);
	EXPECT_EQ(attr_value(die, 0x3e0d), 0x40u) << "ref_addr is taken as read";
	EXPECT_EQ(attr_value(die, 0x3e0e), 0x1122334455667788u);
	EXPECT_EQ(attr_value(die, 0x3e0f), 0x6000u) << "addresses carry the load bias";
	// ref1 is unit-relative like ref4: 0x0c becomes f.offset + 0x0c.
	EXPECT_EQ(attr_value(die, 0x3e15), f.offset + 0x0c);
	vx_dwarf_die_attr *v;
	const vx_dwarf_attribute *a;
	// For blocks, value holds a pointer into the section data and length holds the byte count,
	// here 2 from the block1 length byte.
	ASSERT_TRUE(vx_dwarf_die_attr_get(die, 0x3e10, &v, &a));
	EXPECT_EQ(v->length, 2u);
	EXPECT_EQ(reinterpret_cast<const uint8_t *>(v->value)[1], 0xbb);
	EXPECT_EQ(a->form_class, static_cast<uint32_t>(VX_DWARF_FORM_CLASS_BLOCK));
	ASSERT_TRUE(vx_dwarf_die_attr_get(die, 0x3e11, &v, &a));
	EXPECT_EQ(v->length, 1u);
	EXPECT_EQ(a->form_class, static_cast<uint32_t>(VX_DWARF_FORM_CLASS_EXPRLOC));
	// String forms resolve to a pointer to the NUL-terminated string, stored in value.
	EXPECT_STREQ(reinterpret_cast<const char *>(attr_value(die, 0x3e12)), "four");
	EXPECT_STREQ(reinterpret_cast<const char *>(attr_value(die, 0x3e13)), "line");
	ASSERT_TRUE(vx_dwarf_die_attr_get(die, 0x3e14, &v, &a));
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(v->value), v->length), "xyz");
	// All forms above are supported, so decoding logs no warning or error.
	EXPECT_TRUE(log_lines().empty()) << log_lines().front();
}

// DW_FORM_ref_addr of DWARF 2 has the size of an address, later versions
// the size of an offset; either way the next attribute starts after it.
TEST(DwarfDie, RefAddrSizeByVersion)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	// Each case gives the expected byte width of ref_addr through the size of ref. A 4- or 8-byte
	// value of 0x40 read at the wrong width would also shift the data1 byte 7 that follows.
	struct {
		unsigned version, address_size;
		bool dwarf64;
		Bytes ref;
	} cases[] = {{2, 4, false, Bytes().u32(0x40)}, {2, 8, false, Bytes().u64(0x40)}, {3, 8, false, Bytes().u32(0x40)},
	    {4, 4, true, Bytes().u64(0x40)}};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "version " << c.version << ", address size " << c.address_size);
		Crafted cr;
		// Version, DWARF64 and address size reach the unit header through unit(); abbreviation
		// offset 0 is this case's only table.
		cr.sections = {{".debug_abbrev", abbrev_table({{1, 0x11, false, {{0x10, FORM_ref_addr}, {0x3e01, FORM_data1}}}})},
		    {".debug_info", unit(c.version, Bytes().uleb(1).raw(c.ref.b).u8(7).b, 0, c.dwarf64, c.address_size)}};
		ASSERT_TRUE(cr.init());
		vx_dwarf_cu *cu = vx_dwarf_cu_create(&cr.dwarf, 0, VX_DWARF_CU_CREATE_LOAD);
		ASSERT_NE(cu, nullptr);
		EXPECT_EQ(attr_value(cu->die.first, 0x10), 0x40u);
		EXPECT_EQ(attr_value(cu->die.first, 0x3e01), 7u);
	}
	EXPECT_TRUE(log_lines().empty()) << log_lines().front();
}

TEST(DwarfDie, FormClasses)
{
	// The expected classes are bit sets. data4 gives 68 = 4 | 64, which includes sec_offset's 64.
	// ref4 and ref_udata give 544 = 512 | 32, which includes ref_addr's 32. Forms that map to no
	// class, such as string, line_strp, ref_sig8, strx1 and the unknown 0x7f, give 0.
	struct {
		uint64_t form;
		uint32_t cls;
	} cases[] = {{FORM_addr, 1}, {FORM_block2, 2}, {FORM_data4, 68}, {FORM_implicit_const, 68}, {FORM_sdata, 8},
	    {FORM_flag_present, 16}, {FORM_ref_addr, 32}, {FORM_ref4, 544}, {FORM_ref_udata, 544}, {FORM_sec_offset, 64},
	    {FORM_strp, 128}, {FORM_GNU_strp_alt, 128}, {FORM_exprloc, 256}, {FORM_string, 0}, {FORM_line_strp, 0},
	    {FORM_ref_sig8, 0}, {FORM_GNU_ref_alt, 0}, {FORM_strx1, 0}, {0x7f, 0}};
	for (const auto &c : cases)
		EXPECT_EQ(vx_dwarf_form_class(c.form), c.cls) << std::hex << c.form;
}

// One unsupported form: the raw bytes its value takes in the DIE and the log line that must
// appear.
struct SkipCase {
	uint64_t form;
	std::string bytes;
	const char *message;
};

// Unsupported forms: the value is 0, the DIE has no name, the form's bytes
// are consumed and the next attribute decodes correctly.
TEST(DwarfDie, UnsupportedFormsAreSkipped)
{
	// The LEB cases use "\x81\x01", a two-byte ULEB, so a reader that stopped at the first byte
	// would misread the next attribute. Each FORM_indirect case starts with a ULEB form code
	// before the value. The line_strp case is supported in general but fails here because no
	// .debug_line_str is given.
	const SkipCase cases[] = {
		{FORM_strx1, "\x01", "DW_FORM_strx1 unsupported."},
		{FORM_strx2, "\x01\x02", "DW_FORM_strx2 unsupported."},
		{FORM_strx3, "\x01\x02\x03", "DW_FORM_strx3 unsupported."},
		{FORM_strx4, "\x01\x02\x03\x04", "DW_FORM_strx4 unsupported."},
		{FORM_addrx1, "\x01", "DW_FORM_addrx1 unsupported."},
		{FORM_addrx2, "\x01\x02", "DW_FORM_addrx2 unsupported."},
		{FORM_addrx3, "\x01\x02\x03", "DW_FORM_addrx3 unsupported."},
		{FORM_addrx4, "\x01\x02\x03\x04", "DW_FORM_addrx4 unsupported."},
		{FORM_strx, "\x81\x01", "DW_FORM_strx unsupported."},
		{FORM_addrx, "\x81\x01", "DW_FORM_addrx unsupported."},
		{FORM_loclistx, "\x81\x01", "DW_FORM_loclistx unsupported."},
		{FORM_rnglistx, "\x81\x01", "DW_FORM_rnglistx unsupported."},
		{FORM_GNU_addr_index, "\x81\x01", "DW_FORM_GNU_addr_index unsupported."},
		{FORM_GNU_str_index, "\x81\x01", "DW_FORM_GNU_str_index unsupported."},
		{FORM_ref_sup4, "\x01\x02\x03\x04", "DW_FORM_ref_sup4 unsupported."},
		{FORM_strp_sup, "\x01\x02\x03\x04", "DW_FORM_strp_sup unsupported."},
		{FORM_ref_sup8, std::string(8, '\x01'), "DW_FORM_ref_sup8 unsupported."},
		{FORM_data16, std::string(16, '\x01'), "DW_FORM_data16 unsupported."},
		{FORM_indirect, "\x06\x01\x02\x03\x04", "DW_FORM_indirect unsupported."},
		{FORM_indirect, std::string("\x16\x0b\x01", 3), "DW_FORM_indirect unsupported."},
		{FORM_line_strp, std::string("\0\0\0\0", 4), "DW_FORM_line_strp encountered but missing debug_line_str section."},
	};
	for (const SkipCase &c : cases) {
		SCOPED_TRACE(c.message);
		// Restarted for every case so log_has sees only that case's messages.
		dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
		Fixture f;
		Bytes d;
		// 0x55 is the data1 value of kAtUser after the skipped bytes; reading it back proves every
		// skipped byte was consumed.
		d.uleb(1).raw(c.bytes).u8(0x55);
		ASSERT_TRUE(f.build({{1, 0x11, false, {{0x03, c.form}, {kAtUser, FORM_data1}}}}, d.b));
		ASSERT_NE(f.load(), nullptr);
		vx_dwarf_die *die = f.root();
		ASSERT_NE(die, nullptr);
		EXPECT_EQ(die->cache.name, nullptr);
		// attr[0] is the 0x03 attribute declared with the unsupported form; its value reads back
		// as 0.
		EXPECT_EQ(die->attr[0].value, 0u);
		EXPECT_EQ(attr_value(die, kAtUser), 0x55u);
		EXPECT_TRUE(log_has(c.message));
	}
}

TEST(DwarfDie, AlternateFormsWithoutAlternateFile)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	Fixture f;
	Bytes d;
	// In 32-bit DWARF both alternate forms are 4-byte offsets.
	d.uleb(1).u32(0x1234).u32(0x99);
	ASSERT_TRUE(f.build({{1, 0x11, false, {{0x03, FORM_GNU_strp_alt}, {0x31, FORM_GNU_ref_alt}}}}, d.b));
	ASSERT_NE(f.load(), nullptr);
	vx_dwarf_die *die = f.root();
	EXPECT_EQ(die->cache.name, nullptr) << "an unresolved alternate string is never read";
	EXPECT_EQ(die->attr[0].value, 0x1234u) << "the offset read is kept";
	EXPECT_EQ(die->attr[1].value, 0x99u);
	// 0x31 is the attribute vx_dwarf_die_abstract_origin follows, as OriginsAndSpecifications
	// shows; an unresolved alternate reference gives no origin.
	EXPECT_EQ(vx_dwarf_die_abstract_origin(die), nullptr);
	EXPECT_TRUE(log_has("FORM_GNU_strp_alt encountered but missing alternate section file."));
	EXPECT_TRUE(log_has("FORM_GNU_ref_alt encountered but missing alternate section file."));
}

// A name comes only from a string form; a bad string offset is no name.
TEST(DwarfDie, NamesOnlyFromStrings)
{
	struct {
		uint64_t form;
		std::string bytes;
	} cases[] = {{FORM_data4, std::string("\x10\0\0\0", 4)}, {FORM_ref4, std::string("\x10\0\0\0", 4)},
	    {FORM_strp, std::string("\x50\0\0\0", 4)}, {FORM_strp, std::string("\x04\0\0\0", 4)}};
	for (const auto &c : cases) {
		dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
		Fixture f;
		Bytes d;
		d.uleb(1).raw(c.bytes.substr(0, 4));
		// .debug_str has no NUL after offset 4: not a string either.
		ASSERT_TRUE(f.build({{1, 0x11, false, {{0x03, c.form}}}}, d.b, 4, {{".debug_str", std::string("abc\0def", 7)}}));
		ASSERT_NE(f.load(), nullptr);
		EXPECT_EQ(f.root()->cache.name, nullptr) << std::hex << c.form;
		EXPECT_EQ(vx_dwarf_die_name(f.root()), nullptr);
	}
}

// Forms without a known size leave the rest of the unit unreadable: the
// unit fails and later units still load.
TEST(DwarfDie, UnknownFormFailsTheUnit)
{
	// Each form code is one the reader has no size for.
	for (uint64_t form : {0x00ULL, 0x02ULL, 0x7fULL, 0x1f22ULL}) {
		dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
		Fixture f;
		Bytes d;
		// Two arbitrary bytes stand where the unknown form's value would be; after that nothing in
		// the unit can be decoded.
		d.uleb(1).u8(1).u8(2);
		// A third unit, using abbreviation offset 0 (the filler's table), placed after the failing
		// one.
		std::string next = unit(4, Bytes().uleb(1).str("next").b, 0);
		ASSERT_TRUE(f.build({{1, 0x11, false, {{kAtUser, form}, {0x03, FORM_string}}}}, d.b));
		f.c.sections[".debug_info"] += next;
		// build() already initialised the state from the shorter .debug_info, so it is destroyed
		// and reset before init() reads the appended unit.
		vx_dwarf_destroy(&f.c.dwarf);
		f.c.dwarf = {};
		ASSERT_TRUE(f.c.init());
		EXPECT_EQ(f.load(), nullptr);
		// The form code appears in decimal in the message.
		EXPECT_TRUE(log_has("Unknown form: " + std::to_string(form)));
		EXPECT_TRUE(log_has("Failed to load DIEs for CU at"));
		std::vector<uint64_t> starts;
		vx_dwarf_cu_iterator_t it;
		// Walks every unit of .debug_info in order and collects each unit that loads.
		vx_dwarf_cu_iterator_init(&it, &f.c.dwarf, nullptr, nullptr, 0);
		while (vx_dwarf_cu *cu = vx_dwarf_cu_iterator_next(&it))
			starts.push_back(cu->start);
		vx_dwarf_cu_iterator_close(&it);
		// The filler and the appended unit load, and the failing unit between them does not.
		ASSERT_EQ(starts.size(), 2u) << "the failed unit is stepped over";
		// The appended unit starts where it was concatenated, at total size minus its own size.
		EXPECT_EQ(starts[1], f.c.sections[".debug_info"].size() - next.size());
	}
}

// Truncated values never read past the unit: the unit fails.
TEST(DwarfDie, TruncatedValuesFailTheUnit)
{
	struct {
		uint64_t form;
		std::string bytes;
	} cases[] = {{FORM_block1, "\x09\x01"}, {FORM_block4, "\xff\xff\xff\x7f"}, {FORM_exprloc, "\x80\x80\x80"},
	    {FORM_data8, "\x01\x02"}, {FORM_string, "abc"}, {FORM_udata, "\x80\x80"}, {FORM_strx4, "\x01"},
	    {FORM_indirect, "\x07\x01"}};
	for (const auto &c : cases) {
		dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
		Fixture f;
		Bytes d;
		// The DIE is the last thing in the unit, so reading past these bytes crosses the unit end.
		d.uleb(1).raw(c.bytes);
		ASSERT_TRUE(f.build({{1, 0x11, false, {{kAtUser, c.form}}}}, d.b));
		EXPECT_EQ(f.load(), nullptr) << std::hex << c.form;
		EXPECT_TRUE(log_has("runs past the unit end")) << std::hex << c.form;
	}
}

// On a thread with a small stack: the reader's recursion stops at the cap.
TEST(DwarfDie, DeepNestingFailsTheUnit)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	Fixture f;
	Bytes d;
	// 1000 DIEs, each declared with children and never closed, so each one nests inside the
	// previous one.
	for (int i = 0; i < 1000; i++)
		d.uleb(1);
	ASSERT_TRUE(f.build({{1, 0x13, true, {}}}, d.b));
	// Decoding must fail at the depth cap instead of overflowing the thread's small stack.
	on_small_stack([&] { EXPECT_EQ(f.load(), nullptr); });
	EXPECT_TRUE(log_has("nests deeper than"));
}

// Abbreviation tables: a code missing from its table is found in a later
// one; a code found nowhere abandons the rest of the unit.
TEST(DwarfAbbrev, LookupAcrossTables)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR | VX_LOG_DEBUG);
	Crafted c;
	// Code 2 is declared in both tables with different tags. Code 3 exists only in the second
	// table. Code 9 exists in neither.
	std::string first = abbrev_table({{1, 0x11, true, {{0x03, FORM_string}}}, {2, 0x24, false, {{0x03, FORM_string}}}});
	std::string second = abbrev_table({{3, 0x34, false, {{0x03, FORM_string}}}, {2, 0x16, false, {}}});
	Bytes d;
	// The root "u" has children "int" (code 2 from the first table) and "var" (code 3, found by
	// scanning into the second table). Code 9 is missing, so the code-2 DIE "lost" after it is
	// never read.
	d.uleb(1).str("u").uleb(2).str("int").uleb(3).str("var").uleb(9).uleb(2).str("lost").u8(0);
	c.sections = {{".debug_abbrev", first + second}, {".debug_info", unit(4, d.b)}};
	ASSERT_TRUE(c.init());
	vx_dwarf_cu *cu = vx_dwarf_cu_create(&c.dwarf, 0, VX_DWARF_CU_CREATE_LOAD);
	ASSERT_NE(cu, nullptr) << "a missing abbreviation ends the unit, it does not fail it";
	vx_dwarf_die *root = cu->die.first;
	ASSERT_NE(root, nullptr);
	std::vector<std::string> names;
	for (vx_dwarf_die *ch = root->children.first; ch; ch = ch->linkage)
		names.push_back(ch->cache.name);
	EXPECT_EQ(names, (std::vector<std::string>{"int", "var"}));
	EXPECT_EQ(root->children.first->tag, 0x24u) << "the first declaration of a code wins";
	EXPECT_TRUE(log_has("Failed to find abbreviation code: 9"));
	// Later lookups are answered from the cache, with the same results.
	log_lines().clear();
	// A repeated miss for the same table and code logs the failure again.
	EXPECT_EQ(vx_dwarf_abbrev_get(&c.dwarf, 0, 9), nullptr);
	EXPECT_TRUE(log_has("Failed to find abbreviation code: 9"));
	vx_dwarf_abbrev *a3 = vx_dwarf_abbrev_get(&c.dwarf, 0, 3);
	ASSERT_NE(a3, nullptr);
	EXPECT_EQ(a3->tag, 0x34u);
	// Looked up from the second table's own offset, code 2 resolves to tag 0x16 and not the first
	// table's 0x24.
	vx_dwarf_abbrev *b2 = vx_dwarf_abbrev_get(&c.dwarf, first.size(), 2);
	ASSERT_NE(b2, nullptr);
	EXPECT_EQ(b2->tag, 0x16u) << "a table of its own finds its own declaration";
	// An abbreviation offset past the end of .debug_abbrev gives no declaration.
	EXPECT_EQ(vx_dwarf_abbrev_get(&c.dwarf, first.size() + second.size() + 5, 1), nullptr);
}

TEST(DwarfAbbrev, MalformedDeclarations)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	Crafted c;
	Bytes abbrev;
	abbrev.uleb(1).uleb(0x11).u8(0).u8(0).u8(0);     // fine
	abbrev.uleb(2).uleb(0x24).u8(7).u8(0).u8(0);     // children flag 7
	// Attributes that read no byte of a DIE still cost a slot in each:
	// 64 are accepted, 65 would let one byte of a DIE allocate without
	// bound.
	std::vector<std::pair<uint64_t, uint64_t>> empty(64, {0x3f01, FORM_flag_present});
	std::vector<Decl> wide = {{4, 0x2e, false, empty}};
	// Adding one more attribute with no data makes 65, one over the accepted count of 64.
	empty.push_back({0x3f02, FORM_implicit_const});
	wide.push_back({5, 0x2e, false, empty});
	abbrev.raw(abbrev_table(wide));
	// Declares attribute 0x03 but ends before its form, so the declaration is incomplete.
	abbrev.uleb(3).uleb(0x34).u8(0).uleb(0x03);      // cut short
	c.sections = {{".debug_abbrev", abbrev.b}, {".debug_info", unit(4, Bytes().uleb(1).b)}};
	ASSERT_TRUE(c.init());
	// The second round repeats every lookup to check that later lookups give the same results and
	// log the same messages as the first.
	for (int round = 0; round < 2; round++) {
		log_lines().clear();
		EXPECT_EQ(vx_dwarf_abbrev_get(&c.dwarf, 0, 2), nullptr);
		EXPECT_TRUE(log_has("Invalid children flag value."));
		EXPECT_EQ(vx_dwarf_abbrev_get(&c.dwarf, 0, 3), nullptr);
		EXPECT_TRUE(log_has("Failed to find abbreviation code: 3"));
		EXPECT_NE(vx_dwarf_abbrev_get(&c.dwarf, 0, 1), nullptr);
		vx_dwarf_abbrev *accepted = vx_dwarf_abbrev_get(&c.dwarf, 0, 4);
		ASSERT_NE(accepted, nullptr);
		EXPECT_EQ(accepted->attributes.length, 64u);
		log_lines().clear();
		EXPECT_EQ(vx_dwarf_abbrev_get(&c.dwarf, 0, 5), nullptr);
		EXPECT_TRUE(log_has("Invalid abbreviation: too many attributes without data."));
		// The lookup of code 5 reports only its own fault; the invalid code-2 declaration is not
		// reported again.
		EXPECT_FALSE(log_has("Invalid children flag value."));
	}
}

// Scans for missing codes run on into later tables; from many offsets into
// one long table they would parse it again and again. The parse work of
// all scans stays within a few passes over the section.
TEST(DwarfAbbrev, MissingCodesDoNotRescanWithoutEnd)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR | VX_LOG_DEBUG);
	constexpr uint64_t kDecls = 3000;
	Bytes abbrev;
	std::vector<uint64_t> starts;
	for (uint64_t code = 1; code <= kDecls; code++) {
		starts.push_back(abbrev.size());
		// Each declaration has the same shape: tag 0x24, no children, and one 0x03 attribute with
		// FORM_string.
		abbrev.uleb(code).uleb(0x24).u8(0).uleb(0x03).uleb(FORM_string).u8(0).u8(0);
	}
	// The zero ends the single table that holds all 3000 declarations.
	abbrev.u8(0);
	Crafted c;
	c.sections = {{".debug_abbrev", abbrev.b}, {".debug_info", unit(4, Bytes().uleb(1).b)}};
	ASSERT_TRUE(c.init());
	// From the offset of the 11th declaration, code 3000 lies later in the same table and is
	// found.
	EXPECT_NE(vx_dwarf_abbrev_get(&c.dwarf, starts[10], kDecls), nullptr) << "a later code of the table is found";
	for (uint64_t start : starts)
		EXPECT_EQ(vx_dwarf_abbrev_get(&c.dwarf, start, kDecls + 1), nullptr);
	size_t parsed = 0;
	for (const std::string &l : log_lines())
		parsed += l.find("Entry: 0x3 / 0x8") != std::string::npos;
	// One pass parses kDecls declarations; every scan from the start would
	// parse about kDecls * kDecls / 2.
	EXPECT_LT(parsed, 20 * kDecls);
	// The lower bound confirms that the debug line is logged at all, with at least one full pass.
	EXPECT_GE(parsed, kDecls);
}

// A DIE with both an abstract origin and a specification is dropped with
// its subtree; its next sibling is still read.
TEST(DwarfDie, RejectedDieKeepsItsSiblings)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	Fixture f;
	Bytes d;
	// Layout after the 11-byte header: root code at 11, the rejected code-2 DIE at 12 with two
	// 4-byte refs, "inner" at 21, the end of the rejected DIE's children, "after", then the end of
	// the root's children.
	d.uleb(1).uleb(2).u32(0).u32(0).uleb(3).str("inner").u8(0).uleb(3).str("after").u8(0);
	ASSERT_TRUE(f.build({{1, 0x11, true, {}}, {2, 0x2e, true, {{0x31, FORM_ref4}, {0x47, FORM_ref4}}},
	                        {3, 0x24, false, {{0x03, FORM_string}}}},
	    d.b));
	ASSERT_NE(f.load(), nullptr);
	vx_dwarf_die *root = f.root();
	ASSERT_NE(root->children.first, nullptr);
	EXPECT_STREQ(root->children.first->cache.name, "after");
	EXPECT_EQ(root->children.first->linkage, nullptr);
	EXPECT_TRUE(log_has("has both a specification DIE and an abstract origin"));
	// 11 header bytes + 1 root code + 1 code byte + 8 bytes of refs = 21.
	uint64_t inner = f.offset + 11 + 1 + 1 + 8;
	EXPECT_EQ(vx_dwarf_die_get(&f.c.dwarf, inner), nullptr) << "the dropped subtree is not registered";
	// The rejected DIE is not on the subprogram list, and "inner" is not on the type list, so only
	// "after" is counted.
	EXPECT_EQ(f.cu->subprograms.first, nullptr);
	int types = 0;
	for (vx_dwarf_die *t = f.cu->types.first; t; t = t->aux.tlinkage)
		types++;
	EXPECT_EQ(types, 1);

	// Read alone, without its children, a rejected DIE leaves the cursor
	// on its first child, as any DIE read so does.
	vx_dwarf_section &info = f.c.dwarf.debug_info;
	uint64_t rejected = f.offset + 11 + 1;
	// Points the shared section cursor at the rejected DIE and bounds reads at the unit end; the
	// unit, abbreviation and format arguments passed next match the loaded unit.
	info.cursor = info.start + rejected;
	info.u_end = info.start + f.cu->end;
	EXPECT_EQ(vx_dwarf_die_read(&info, nullptr, &f.c.dwarf, f.offset, f.cu->abbrev_offset, VX_DWARF_DEBUG_CLASS_32,
	              8, 4, 0),
	    nullptr);
	// The cursor stops after the code and both refs (12 + 9 = 21), at the first child.
	EXPECT_EQ(static_cast<uint64_t>(info.cursor - info.start), inner);
}

TEST(DwarfDie, PcRange)
{
	struct {
		uint64_t high_form;
		std::string high;
		uint64_t low, end;
	} cases[] = {{FORM_data1, "\x20", 0x6000, 0x6020}, {FORM_udata, "\x20", 0x6000, 0x6020},
	    {FORM_addr, std::string("\x80\x10\0\0\0\0\0\0", 8), 0x6000, 0x6080}};
	for (const auto &c : cases) {
		dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
		Fixture f;
		f.c.dwarf.relocate = 0x5000;
		Bytes d;
		d.uleb(1).u64(0x1000).raw(c.high);
		ASSERT_TRUE(f.build({{1, 0x11, false, {{0x11, FORM_addr}, {0x12, c.high_form}}}}, d.b));
		ASSERT_NE(f.load(), nullptr);
		uint64_t low = 0, high = 0;
		ASSERT_TRUE(vx_dwarf_die_low_high(f.root(), &low, &high));
		EXPECT_EQ(low, c.low);
		EXPECT_EQ(high, c.end);
		// Loading also copies the root DIE's range onto the unit.
		EXPECT_EQ(f.cu->low_pc, c.low);
		EXPECT_EQ(f.cu->high_pc, c.end);
	}
}

// Origins and specifications: names through the abstract origin, attribute
// search through the DW_AT_specification chain; cycles and chains longer
// than the bound end.
TEST(DwarfDie, OriginsAndSpecifications)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	Fixture f;
	// 0: unit; abstract sub "inlined_fn" (line 7); concrete instance with
	// origin; declaration "decl" with line 9; definition with spec; a DIE
	// whose specification is itself.
	std::vector<Decl> decls = {{1, 0x11, true, {}}, {2, 0x2e, true, {{0x03, FORM_string}, {0x3b, FORM_data1}}},
	    {3, 0x1d, false, {{0x31, FORM_ref4}}}, {4, 0x2e, false, {{0x47, FORM_ref4}}}};
	// Size of a 32-bit version 4 unit header; the offsets below are unit-relative and count from
	// it.
	const uint64_t hdr = 11;
	Bytes d;
	uint64_t abstract = hdr + 1;
	// The abstract DIE has children, so the concrete DIE that follows is its child until the u8(0)
	// that ends that list.
	d.uleb(1).uleb(2).str("inlined_fn").u8(7);
	uint64_t concrete = hdr + d.size();
	d.uleb(3).u32(abstract).u8(0);
	uint64_t definition = hdr + d.size();
	d.uleb(4).u32(abstract);
	uint64_t self = hdr + d.size();
	d.uleb(4).u32(self);
	// Two-DIE cycles of specifications and of abstract origins (5 bytes a
	// DIE), then chains of 20 and of 100 specifications ending at the
	// named abstract DIE.
	uint64_t spec_cycle = hdr + d.size();
	d.uleb(4).u32(spec_cycle + 5).uleb(4).u32(spec_cycle);
	uint64_t origin_cycle = hdr + d.size();
	d.uleb(3).u32(origin_cycle + 5).uleb(3).u32(origin_cycle);
	auto chain = [&](int n) {
		uint64_t first = hdr + d.size();
		for (int i = 0; i < n; i++)
			d.uleb(4).u32(i + 1 < n ? first + 5 * (i + 1) : abstract);
		return first;
	};
	uint64_t short_chain = chain(20), long_chain = chain(100);
	// Ends the root's children; every DIE after the abstract DIE's list is a root child.
	d.u8(0);
	ASSERT_TRUE(f.build(decls, d.b));
	ASSERT_NE(f.load(), nullptr);
	// Converts a unit-relative offset to the section offset that vx_dwarf_die_get takes.
	auto die = [&](uint64_t o) { return vx_dwarf_die_get(&f.c.dwarf, f.offset + o); };
	ASSERT_NE(die(concrete), nullptr);
	EXPECT_STREQ(vx_dwarf_die_name(die(concrete)), "inlined_fn");
	EXPECT_EQ(vx_dwarf_die_abstract_origin(die(concrete)), die(abstract));
	EXPECT_EQ(attr_value(die(definition), 0x3b), 7u) << "attributes follow DW_AT_specification";
	EXPECT_STREQ(vx_dwarf_die_name(die(definition)), "inlined_fn");
	vx_dwarf_die_attr *v;
	const vx_dwarf_attribute *a;
	EXPECT_FALSE(vx_dwarf_die_attr_get(die(self), 0x3b, &v, &a)) << "a self-specification ends";
	// With a self-specification, the type lookup also ends with no result.
	EXPECT_EQ(vx_dwarf_die_type_get(die(self)), nullptr);
	// Cycles and overlong chains end, on a small stack too.
	on_small_stack([&] {
		// The 100-link chain fails like a cycle, which shows the bound lies below 100; the 20-link
		// chain below still resolves.
		for (uint64_t o : {spec_cycle, spec_cycle + 5, origin_cycle, origin_cycle + 5, long_chain}) {
			SCOPED_TRACE(o);
			ASSERT_NE(die(o), nullptr);
			EXPECT_EQ(vx_dwarf_die_name(die(o)), nullptr);
			EXPECT_EQ(vx_dwarf_die_type_get(die(o)), nullptr);
			EXPECT_FALSE(vx_dwarf_die_attr_get(die(o), 0x3b, &v, &a));
		}
		// The origin is one step away and is returned without following it further, even inside a
		// cycle.
		EXPECT_EQ(vx_dwarf_die_abstract_origin(die(origin_cycle)), die(origin_cycle + 5));
		EXPECT_STREQ(vx_dwarf_die_name(die(short_chain)), "inlined_fn");
		EXPECT_EQ(attr_value(die(short_chain), 0x3b), 7u);
	});
	// concrete is a child of the abstract DIE, which is a child of the root, so the search must go
	// below the first level.
	EXPECT_EQ(vx_dwarf_die_find(f.root(), f.offset + concrete), die(concrete)) << "a grandchild is found";
	EXPECT_EQ(vx_dwarf_die_find(f.root(), f.offset + 999), nullptr);
}

// DW_FORM_GNU_ref_alt names a DIE of the alternate file, never one of the
// file's own DIEs at the same offset.
TEST(DwarfDie, AlternateReferencesUseTheAlternateSet)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	Crafted alt;
	// In the alternate file the subprogram at unit offset 12 takes its name from .debug_str offset
	// 2, "from_alt".
	alt.sections = {{".debug_abbrev", abbrev_table({{1, 0x11, true, {}}, {2, 0x2e, false, {{0x03, FORM_strp}}}})},
	    {".debug_info", unit(4, Bytes().uleb(1).uleb(2).u32(2).u8(0).b)}, {".debug_str", std::string("\0\0from_alt\0", 11)}};
	ASSERT_TRUE(alt.init());
	// Loading registers the alternate file's DIEs, so that DIE 12 can be looked up.
	ASSERT_NE(vx_dwarf_cu_create(&alt.dwarf, 0, VX_DWARF_CU_CREATE_LOAD), nullptr);
	Crafted own;
	own.sections = {{".debug_abbrev", abbrev_table({{1, 0x11, true, {}}, {2, 0x2e, false, {{0x03, FORM_GNU_strp_alt}}},
	                                      {3, 0x1d, false, {{0x31, FORM_GNU_ref_alt}}}})},
	    {".debug_info", unit(4, Bytes().uleb(1).uleb(2).u32(2).uleb(3).u32(12).u8(0).b)}};
	ASSERT_TRUE(own.init());
	own.dwarf.alternate = &alt.dwarf;
	vx_dwarf_cu *cu = vx_dwarf_cu_create(&own.dwarf, 0, VX_DWARF_CU_CREATE_LOAD);
	ASSERT_NE(cu, nullptr);
	vx_dwarf_die *own_sub = vx_dwarf_die_get(&own.dwarf, 12);
	ASSERT_NE(own_sub, nullptr) << "the file's own DIE at the same offset";
	EXPECT_STREQ(own_sub->cache.name, "from_alt") << "resolved alternate string";
	// linkage links the next sibling: the code-3 DIE after own_sub.
	vx_dwarf_die *inlined = own_sub->linkage;
	ASSERT_NE(inlined, nullptr);
	vx_dwarf_die *origin = vx_dwarf_die_abstract_origin(inlined);
	EXPECT_EQ(origin, vx_dwarf_die_get(&alt.dwarf, 12));
	EXPECT_NE(origin, own_sub);
	// The alternate pointer is cleared before the two Crafted objects go out of scope.
	own.dwarf.alternate = nullptr;
}

// Call-site DIEs are read like any other; no record is made yet.
TEST(DwarfDie, CallSitesAreOrdinaryDies)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	Fixture f;
	Bytes d;
	// The subprogram holds one DIE with tag 0x48 and one with tag 0x4109; the two zeros end the
	// subprogram's children and the root's children.
	d.uleb(1).uleb(2).uleb(3).uleb(4).u8(0).u8(0);
	ASSERT_TRUE(f.build({{1, 0x11, true, {}}, {2, 0x2e, true, {}}, {3, 0x48, false, {}}, {4, 0x4109, false, {}}}, d.b));
	ASSERT_NE(f.load(), nullptr);
	vx_dwarf_die *sub = f.root()->children.first;
	ASSERT_NE(sub, nullptr);
	ASSERT_NE(sub->children.first, nullptr);
	EXPECT_EQ(sub->children.first->tag, 0x48u);
	EXPECT_EQ(sub->children.last->tag, 0x4109u);
	// Neither child is linked into the subprogram's cs list.
	EXPECT_EQ(sub->cs.first, nullptr);
	EXPECT_EQ(f.cu->subprograms.first, sub);
}

TEST(DwarfDie, UnitListsPutNestedDiesFirst)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	Fixture f;
	Bytes d;
	// structure { typedef }, subprogram { subprogram }, base type
	d.uleb(1).uleb(2).uleb(3).u8(0).uleb(4).uleb(5).u8(0).uleb(3).u8(0);
	ASSERT_TRUE(f.build({{1, 0x11, true, {}}, {2, 0x13, true, {}}, {3, 0x16, false, {}}, {4, 0x2e, true, {}},
	                        {5, 0x2e, false, {}}},
	    d.b));
	ASSERT_NE(f.load(), nullptr);
	std::vector<uint64_t> types, subs;
	for (vx_dwarf_die *t = f.cu->types.first; t; t = t->aux.tlinkage)
		types.push_back(t->tag);
	for (vx_dwarf_die *s = f.cu->subprograms.first; s; s = s->aux.slinkage)
		subs.push_back(s->offset - f.offset);
	// Each list is in post-order: the typedef at 13 comes before its structure at 12, and the
	// inner subprogram at 16 before the outer one at 15.
	EXPECT_EQ(types, (std::vector<uint64_t>{0x16, 0x13, 0x16}));
	EXPECT_EQ(subs, (std::vector<uint64_t>{16, 15}));
}

TEST(DwarfDie, FlagsAndTypeTags)
{
	// Value 0 with form FORM_flag reads as false. FORM_flag_present reads as true whatever the
	// stored value is.
	vx_dwarf_die_attr v{0, 0};
	vx_dwarf_attribute flag{0x3f, FORM_flag, 16, 0}, present{0x3f, FORM_flag_present, 16, 0}, data{0x3f, FORM_data1, 68, 0};
	vx_dwarf_attr_pair p{&v, &flag};
	bool out = true;
	EXPECT_TRUE(vx_dwarf_attribute_flag_value(&p, &out));
	EXPECT_FALSE(out);
	p.attribute = &present;
	EXPECT_TRUE(vx_dwarf_attribute_flag_value(&p, &out));
	EXPECT_TRUE(out);
	p.attribute = &data;
	out = false;
	// A data1 attribute is not a flag, so the call fails and out keeps false.
	EXPECT_FALSE(vx_dwarf_attribute_flag_value(&p, &out));
	EXPECT_FALSE(out);
	for (uint64_t tag : {0x01, 0x13, 0x16, 0x24, 0x42, 0x3b})
		EXPECT_TRUE(vx_dwarf_tag_is_type(tag)) << tag;
	for (uint64_t tag : {0x11, 0x2e, 0x34, 0x0d, 0x43, 0x47})
		EXPECT_FALSE(vx_dwarf_tag_is_type(tag)) << tag;
}

} // namespace
