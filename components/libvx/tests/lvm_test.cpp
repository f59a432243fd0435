// The line table on crafted line-number programs: unit headers of every
// version, the opcodes, the row store, the search, and hostile input.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <span>
#include <string>

#include "line_program.h"
#include "vx/dwarf_lvm.h"
#include "vx/vx.h"

namespace {

using vxi::test::lnp::Bytes;
using vxi::test::lnp::LineUnit;
using vxi::test::lnp::Ops;

std::string log_text;

void capture(uint32_t, const char *format, ...)
{
	char buffer[4096];
	va_list ap;
	va_start(ap, format);
	vsnprintf(buffer, sizeof buffer, format, ap);
	va_end(ap);
	log_text += buffer;
}

bool logged(const std::string &text)
{
	return log_text.find(text) != std::string::npos;
}

class Lvm : public ::testing::Test {
protected:
	void SetUp() override
	{
		log_text.clear();
		vx_global_config.log = capture;
		vx_global_config.log_mask = VX_LOG_WARNING | VX_LOG_ERROR;
		vx_global_config.log_line_numbers = false;
	}
};

// A line table over bytes of a .debug_line section.
struct Table {
	std::vector<uint8_t> bytes;
	vx_dwarf_lvm lvm;

	explicit Table(std::vector<uint8_t> b, bool class64 = true) : bytes(std::move(b))
	{
		memset(&lvm, 0, sizeof lvm);
		lvm.class_ = class64 ? VX_DWARF_LVM_CLASS_64 : VX_DWARF_LVM_CLASS_32;
		vx_dwarf_lvm_vm_init(&lvm, bytes.data(), bytes.data() + bytes.size());
	}
	~Table() { vx_dwarf_lvm_destroy(&lvm); }
	Table(const Table &) = delete;
	Table &operator=(const Table &) = delete;

	bool build() { return vx_dwarf_lvm_build(nullptr, &lvm, 0, 1); }

	// Every stored row as "address:line:directory/path", in bucket order.
	std::vector<std::string> rows() const
	{
		std::vector<std::string> out;
		for (const auto &bucket : lvm.lines)
			for (size_t i = 0; i < bucket.length; i++)
				out.push_back(text(bucket.entry[i]));
		return out;
	}
	static std::string text(const vx_line &l)
	{
		char buffer[64];
		snprintf(buffer, sizeof buffer, "%#llx:%llu:", static_cast<unsigned long long>(l.address),
		    static_cast<unsigned long long>(l.line));
		return buffer + std::string(l.directory ? l.directory : "-") + "/" + (l.path ? l.path : "-");
	}
	// The answer for a pc: "address:line", or "-".
	std::string at(uint64_t pc, uint32_t flags = 0)
	{
		const vx_line *l = vx_dwarf_lvm_lookup(&lvm, pc, flags);
		if (l == nullptr)
			return "-";
		char buffer[64];
		snprintf(buffer, sizeof buffer, "%#llx:%llu", static_cast<unsigned long long>(l->address),
		    static_cast<unsigned long long>(l->line));
		return buffer;
	}
};

std::vector<uint8_t> unit_with(const Ops &program, LineUnit u = {})
{
	u.program = program.b;
	return u.bytes();
}

// A lookup and the answer it gives ("address:line", or "-").
struct Lookup {
	uint64_t pc;
	uint32_t flags;
	const char *answer;
};

void expect_answers(Table &t, std::span<const Lookup> lookups)
{
	for (const Lookup &c : lookups)
		EXPECT_EQ(t.at(c.pc, c.flags), c.answer) << std::hex << c.pc << " flags " << c.flags;
}

// The same rows through every version and both offset sizes.
TEST_F(Lvm, EveryVersionAndOffsetSize)
{
	for (unsigned version : {2u, 3u, 4u, 5u}) {
		for (bool dwarf64 : {false, true}) {
			SCOPED_TRACE("version " + std::to_string(version) + (dwarf64 ? " 64-bit" : " 32-bit"));
			LineUnit u;
			u.version = version;
			u.dwarf64 = dwarf64;
			u.dirs = {"/src"};
			u.files = {{"a.c", 1}, {"b.h", 0}};
			if (version == 5)
				u.tables = vxi::test::lnp::v5_tables({"/cu", "/src"}, {{"a.c", 1}, {"a.c", 1}, {"b.h", 0}});
			Ops p;
			p.at(0x1000, 10).advance_pc(4).advance_line(2).copy().set_file(2).at(0x1010, 3).advance_pc(2).end_sequence();
			u.program = p.b;
			log_text.clear();
			Table t(u.bytes());
			ASSERT_TRUE(t.build()) << log_text;
			EXPECT_EQ(t.lvm.vm.state, VX_DWARF_LVM_STATE_COMPLETED);
			std::string cu = version == 5 ? "/cu" : "-";
			EXPECT_EQ(t.rows(), (std::vector<std::string>{"0x1000:10:/src/a.c", "0x1004:12:/src/a.c",
						"0x1010:3:" + cu + "/b.h"}));
			EXPECT_EQ(t.lvm.vm.class_, dwarf64 ? VX_DWARF_LVM_CLASS_64 : VX_DWARF_LVM_CLASS_32);
			EXPECT_EQ(log_text, "");
		}
	}
}

// DW_LNE_set_address reads the width of the file's class, whatever the
// opcode's length says; the cursor then goes to the opcode's end.
TEST_F(Lvm, SetAddressWidthFollowsTheFileClass)
{
	Ops p;
	p.set_address(0x1122334455667788).copy().end_sequence();
	Table wide(unit_with(p));
	ASSERT_TRUE(wide.build());
	EXPECT_EQ(wide.rows(), (std::vector<std::string>{"0x1122334455667788:1:-/a.c"}));
	Table narrow(unit_with(p), false);
	ASSERT_TRUE(narrow.build()) << log_text;
	EXPECT_EQ(narrow.rows(), (std::vector<std::string>{"0x55667788:1:-/a.c"}));
}

TEST_F(Lvm, OpcodeArithmetic)
{
	struct Case {
		const char *name;
		LineUnit unit;
		Ops program;
		std::vector<std::string> rows;
	};
	LineUnit vliw;
	vliw.max_ops = 4;
	vliw.min_inst = 16;
	LineUnit base10;
	base10.opcode_base = 10;
	Ops special;
	// Opcode 0x4b: adjusted 62, advance 62 / 14 = 4, line += -5 + 62 % 14 = 1.
	special.set_address(0x100).op(0x4b).const_add_pc().copy().fixed_advance_pc(0x300).advance_line(-2).copy()
	    .end_sequence();
	Ops ops_vliw;
	// Three operations then six: op_index 3, then (3 + 6) / 4 = 2 bundles.
	ops_vliw.set_address(0x100).advance_pc(0).op(13 + 3 * 14 + 5).op(13 + 6 * 14 + 5).end_sequence();
	Ops ops10;
	// With opcode_base 10, opcode 10 is special: adjusted 0 -> line - 5.
	ops10.set_address(0x100).advance_line(10).op(10).op(12).end_sequence();
	std::vector<Case> cases = {
	    {"special, const_add_pc, fixed_advance_pc", {}, special,
		{"0x104:2:-/a.c", "0x115:2:-/a.c", "0x415:0:-/a.c"}},
	    {"VLIW operation index", vliw, ops_vliw, {"0x100:1:-/a.c", "0x120:1:-/a.c"}},
	    {"opcode_base 10 makes 10 to 12 special", base10, ops10, {"0x100:6:-/a.c", "0x100:3:-/a.c"}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		Table t(unit_with(c.program, c.unit));
		ASSERT_TRUE(t.build()) << log_text;
		EXPECT_EQ(t.rows(), c.rows);
	}
}

// A unit the reader refuses fails the build with its message, and the
// table is never built again.
TEST_F(Lvm, RefusedInput)
{
	Ops rows;
	rows.at(0x1000, 1).end_sequence();
	auto unit = [&](auto edit) {
		LineUnit u;
		u.program = rows.b;
		edit(u);
		return u.bytes();
	};
	auto program = [&](const std::vector<uint8_t> &ops) {
		LineUnit u;
		u.program = ops;
		return u.bytes();
	};
	auto v5 = [&](const Bytes &tables) {
		LineUnit u;
		u.version = 5;
		u.tables = tables.b;
		return u.bytes();
	};
	std::vector<uint8_t> cut = unit([](LineUnit &) {});
	cut.resize(cut.size() - 3);
	struct Case {
		const char *name;
		std::vector<uint8_t> bytes;
		const char *message;
	};
	std::vector<Case> cases = {
	    {"version 1", unit([](LineUnit &u) { u.version = 1; }), "[vx_dwarf_lvm_phdr] Unsupported version: 1"},
	    {"version 6", unit([](LineUnit &u) { u.version = 6; }), "[vx_dwarf_lvm_phdr] Unsupported version: 6"},
	    {"opcode_base 0", unit([](LineUnit &u) { u.opcode_base = 0; }), "Invalid opcode_base: 0"},
	    {"unit past the section", cut, "runs past the end of the section"},
	    {"64-bit length past the section", unit([](LineUnit &u) { u.dwarf64 = true; u.unit_length = ~0ull; }),
		"runs past the end of the section"},
	    {"header cut by the unit", unit([](LineUnit &u) { u.unit_length = 5; }), "Truncated line number program"},
	    {"directory without NUL in the unit", unit([](LineUnit &u) { u.dirs = {"/d"}; u.unit_length = 25; }),
		"Truncated"},
	    {"line_range 0", unit([](LineUnit &u) { u.line_range = 0; u.program = {0x20}; }),
		"[_vx_dwarf_lvm_resolving] Attempted to divide by line_range = 0"},
	    {"const_add_pc with line_range 0", unit([](LineUnit &u) { u.line_range = 0; u.program = {8}; }),
		"[_vx_dwarf_lvm_resolving] Attempted to divide by line_range = 0"},
	    {"opcode between 12 and opcode_base", unit([](LineUnit &u) { u.opcode_base = 20; u.program = {13}; }),
		"[_vx_dwarf_lvm_resolving] Unknown op: 0d"},
	    {"unknown extended opcode", program({0, 1, 7}), "[_vx_dwarf_lvm_resolving] Unknown extended op: 07+1"},
	    {"extended opcode past the unit", program({0, 9, 2, 1, 2}), "runs past its unit"},
	    {"set_address cut by the unit", program({0, 0, 2, 1, 2}), "Truncated"},
	    {"fixed_advance_pc cut by the unit", program({9, 1}), "Truncated"},
	    {"row with a file out of range", program({4, 2, 1}), "[vx_dwarf_lvm_row] Line mapping is incorrect."},
	    {"path form", v5(Bytes().u8(1).uleb(1).uleb(0x0b).uleb(1).u8(7)), "[vx_dwarf5_lvm_source_info_path] Invalid form code for DW_LNCT_path: 11"},
	    {"directory index form", v5(Bytes().u8(0).uleb(0).u8(1).uleb(2).uleb(0x06).uleb(1).u32(0)),
		"[vx_dwarf5_lvm_source_info_dir_index] Invalid form code for DW_LNCT_directory_index: 6"},
	    {"timestamp form", v5(Bytes().u8(1).uleb(3).uleb(0x0b).uleb(1).u8(0)),
		"[vx_dwarf5_lvm_source_info_timestamp] Invalid form code for DW_LNCT_timestamp: 11"},
	    {"size form", v5(Bytes().u8(1).uleb(4).uleb(0x09).uleb(1).u8(0)), "[vx_dwarf5_lvm_source_info_size] Invalid form code for DW_LNCT_size: 9"},
	    {"MD5 form", v5(Bytes().u8(1).uleb(5).uleb(0x07).uleb(1).u64(0)), "[vx_dwarf5_lvm_source_info_md5] Invalid form code for DW_LNCT_MD5: 7"},
	    {"unknown content in strx3", v5(Bytes().u8(1).uleb(0x2001).uleb(0x27).uleb(1).u8(0).u16(0)),
		"[vx_dwarf_lvm_skip_content] Invalid form code: 39"},
	    {"fieldless entries, huge count", v5(Bytes().u8(0).uleb(~0ull >> 1)), "Entry count"},
	    {"count beyond the unit", v5(Bytes().u8(1).uleb(1).uleb(0x08).uleb(1000).str("d")), "Entry count"},
	    {"string offset outside .debug_str", v5(Bytes().u8(1).uleb(1).uleb(0x0e).uleb(1).u32(5)),
		"[vx_string_from_section_offset] Offset (5) to string in section out of bounds."},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		log_text.clear();
		Table t(c.bytes);
		EXPECT_FALSE(t.build());
		EXPECT_EQ(t.lvm.vm.state, VX_DWARF_LVM_STATE_FAIL);
		EXPECT_TRUE(logged(c.message)) << log_text;
		log_text.clear();
		EXPECT_FALSE(t.build());
		EXPECT_EQ(log_text, "") << "a failed table is not built again";
	}
}

TEST_F(Lvm, AcceptedOddities)
{
	struct Case {
		const char *name;
		LineUnit unit;
		std::vector<std::string> rows;
		const char *message;
	};
	std::vector<Case> cases;
	{
		// The padding after an extended opcode's operands is jumped over:
		// 0x0d would be an unknown standard opcode.
		Ops p;
		p.set_address(0x10).extended(4, {0x05, 0x0d, 0x0d}).copy().end_sequence();
		LineUnit u;
		u.program = p.b;
		cases.push_back({"extended opcode end", u, {"0x10:1:-/a.c"}, nullptr});
	}
	{
		// The end of a sequence is no row, even with the file out of range;
		// file 0 of versions 2 to 4 has neither path nor directory.
		Ops p;
		p.set_address(0x20).set_file(0).copy().set_file(9).advance_pc(4).end_sequence();
		LineUnit u;
		u.program = p.b;
		cases.push_back({"end_sequence and file 0", u, {"0x20:1:-/-"}, nullptr});
	}
	{
		Ops p;
		p.define_file("gen.c", 1).set_file(2).at(0x30, 4).end_sequence();
		LineUnit u;
		u.dirs = {"/g"};
		u.program = p.b;
		cases.push_back({"DW_LNE_define_file", u, {"0x30:4:/g/gen.c"}, nullptr});
	}
	{
		// An unknown content type in a form that can be skipped; a path
		// through the alternate file that is not there stays null.
		Bytes t;
		t.u8(1).uleb(1).uleb(0x08).uleb(1).str("/d");
		t.u8(3).uleb(0x2001).uleb(0x0f).uleb(1).uleb(0x1d).uleb(2).uleb(0x0b).uleb(2);
		t.uleb(300).u32(0).u8(0).uleb(1).u32(0).u8(0);
		Ops p;
		p.set_file(1).at(0x40, 2).end_sequence();
		LineUnit u;
		u.version = 5;
		u.tables = t.b;
		u.program = p.b;
		cases.push_back({"skipped content, strp_sup without alternate", u, {"0x40:2:/d/-"},
		    "Alternate debug_str section not present for DW_LNCT_path/DW_FORM_strp_sup in line number header."});
	}
	{
		// A file table that ends with the unit leaves no file: rows then fail,
		// but an empty program is a complete unit.
		LineUnit u;
		u.version = 5;
		u.tables = Bytes().u8(0).uleb(0).b;
		cases.push_back({"no file table", u, {}, nullptr});
	}
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		log_text.clear();
		Table t(c.unit.bytes());
		ASSERT_TRUE(t.build()) << log_text;
		EXPECT_EQ(t.rows(), c.rows);
		if (c.message != nullptr) {
			EXPECT_TRUE(logged(c.message)) << log_text;
		} else {
			EXPECT_EQ(log_text, "");
		}
	}
}

// Strings by offset come from the string sections and are checked against
// them; the later of two fields of one content type wins.
TEST_F(Lvm, StringSectionsAndLaterFieldsWin)
{
	const char strings[] = "\0/line_str\0x.c\0";
	Bytes t;
	t.u8(1).uleb(1).uleb(0x1f).uleb(1).u32(1);
	t.u8(3).uleb(1).uleb(0x08).uleb(2).uleb(0x0b).uleb(1).uleb(0x1f).uleb(1).str("first").u8(0).u32(11);
	Ops p;
	p.set_file(0).at(0x50, 7).end_sequence();
	LineUnit u;
	u.version = 5;
	u.tables = t.b;
	u.program = p.b;
	Table table(u.bytes());
	table.lvm.line_str.start = reinterpret_cast<const uint8_t *>(strings);
	table.lvm.line_str.end = table.lvm.line_str.start + sizeof strings;
	ASSERT_TRUE(table.build()) << log_text;
	EXPECT_EQ(table.rows(), (std::vector<std::string>{"0x50:7:/line_str/x.c"}));
	table.lvm.line_str = {};
}

TEST_F(Lvm, RowStore)
{
	Ops p;
	// Two sequences, the second below the first; rows 8 MiB apart and on
	// both sides of a 64 KiB boundary.
	p.at(0x2000, 1).at(0x2000, 2).advance_pc(4).end_sequence();
	p.at(0x1000, 3).at(0xffff, 4).at(0x10000, 5).at(0x801000, 6).advance_pc(1).end_sequence();
	Table t(unit_with(p));
	ASSERT_TRUE(t.build());
	const auto &b = t.lvm.lines;
	EXPECT_EQ(b[0].length, 5u) << "0x2000, 0x2000, 0x1000, 0xffff and 0x801000, 8 MiB above 0x1000";
	EXPECT_FALSE(b[0].sorted) << "a lower address clears the flag";
	EXPECT_EQ(b[1].length, 1u) << "the 64 KiB boundary starts the next bucket";
	EXPECT_EQ(b[0].entry[3].address, 0xffffu);
	EXPECT_TRUE(b[1].sorted);
	EXPECT_LT(b[0].capacity, 1024u) << "buckets start small";
	for (const auto &bucket : b) {
		if (&bucket != &b[0] && &bucket != &b[1]) {
			EXPECT_EQ(bucket.length, 0u);
		}
	}
	// Equal addresses keep a bucket sorted; the md of a row is its unit.
	Ops q;
	q.at(0x10, 1).at(0x10, 2).end_sequence();
	Table e(unit_with(q));
	ASSERT_TRUE(e.build());
	EXPECT_TRUE(e.lvm.lines[0].sorted);
	EXPECT_EQ(e.lvm.lines[0].entry[1].md, e.bytes.data());
}

TEST_F(Lvm, BucketsGrowPastTheirFirstSize)
{
	Ops p;
	p.set_address(0x1000);
	for (int i = 0; i < 5000; i++)
		p.op(13 + 14 + 5); // one byte on, same line
	p.end_sequence();
	Table t(unit_with(p));
	ASSERT_TRUE(t.build());
	EXPECT_EQ(t.lvm.lines[0].length, 5000u);
	EXPECT_EQ(t.at(0x1000 + 4321), "0x20e1:1");
}

// The search: the table of rows 0x1000 (line 10), 0x1010 (11), 0x1020 (12).
TEST_F(Lvm, SearchAnswers)
{
	Ops p;
	p.at(0x1000, 10).at(0x1010, 11).at(0x1020, 12).advance_pc(8).end_sequence();
	Table t(unit_with(p));
	ASSERT_TRUE(t.build());
	EXPECT_EQ(t.at(0x1008), "0x1000:10");
	EXPECT_EQ(t.at(0x1010), "0x1010:11");
	EXPECT_EQ(t.at(0x1010, VX_DWARF_LVM_F_CALLER), "0x1000:10");
	EXPECT_EQ(t.at(0x1000, VX_DWARF_LVM_F_CALLER), "0x1000:10") << "no row before the first";
	EXPECT_EQ(t.at(0x1020), "0x1020:12");
	EXPECT_EQ(t.at(0x1024), "-") << "above the last row only its own address answers";
	EXPECT_EQ(t.at(0xff8), "-");
}

// Rows arriving out of order are sorted on the first search; the gap
// between two sequences answers no line.
TEST_F(Lvm, OutOfOrderSequencesAndGaps)
{
	Ops p;
	p.at(0x3000, 30).at(0x3010, 31).advance_pc(4).end_sequence();
	p.at(0x1000, 10).at(0x1010, 11).advance_pc(8).end_sequence();
	Table t(unit_with(p));
	ASSERT_TRUE(t.build());
	EXPECT_FALSE(t.lvm.lines[0].sorted);
	EXPECT_EQ(t.at(0x1014), "0x1010:11");
	EXPECT_TRUE(t.lvm.lines[0].sorted);
	EXPECT_EQ(t.at(0x1018), "-") << "the sequence ends there";
	EXPECT_EQ(t.at(0x2000), "-");
	EXPECT_EQ(t.at(0x3008), "0x3000:30");
}

// Rows at one address (a call inlined where its caller's line starts):
// only the last covers code. Sequences end: one may start where another
// ends, and a caller's return address may be the end itself (a call that
// does not return as a function's last instruction).
TEST_F(Lvm, RowsAtOneAddressAndSequenceEnds)
{
	Ops p;
	p.at(0x1020, 40).at(0x1028, 41).advance_pc(4).end_sequence();
	p.at(0x1000, 10).at(0x1000, 20).at(0x1000, 21).at(0x1008, 11).advance_pc(8).end_sequence();
	p.at(0x1010, 30).advance_pc(4).end_sequence();
	Table t(unit_with(p));
	ASSERT_TRUE(t.build());
	const Lookup cases[] = {
	    {0x1000, 0, "0x1000:21"},
	    {0x1004, 0, "0x1000:21"},
	    {0x1008, VX_DWARF_LVM_F_CALLER, "0x1000:21"},
	    {0x1000, VX_DWARF_LVM_F_CALLER, "0x1000:21"},
	    {0x100c, 0, "0x1008:11"},
	    {0x1010, 0, "0x1010:30"},                     // an end never wins over a row at its address
	    {0x1010, VX_DWARF_LVM_F_CALLER, "0x1008:11"}, // the call before the end
	    {0x1014, 0, "-"},
	    {0x1014, VX_DWARF_LVM_F_CALLER, "0x1010:30"},
	    {0x1018, 0, "-"},
	    {0x1018, VX_DWARF_LVM_F_CALLER, "-"},
	    {0x1020, VX_DWARF_LVM_F_CALLER, "0x1020:40"}, // no row before it in its sequence
	    {0x1024, 0, "0x1020:40"},
	};
	expect_answers(t, cases);
}

// Rows at the address where their own sequence ends cover nothing: that
// address answers the row of a sequence starting there, whichever comes
// first in the table, or no line; a return address there answers the row
// below. The rows stay in the table. A sequence ending at another's row
// stored just before its end, with no row of its own there (its last row
// lies in the block below), leaves that row covering code.
TEST_F(Lvm, RowsAtTheEndOfTheirOwnSequence)
{
	Ops ends_at_1008, starts_at_1008, ends_with_two_rows, above_11040, row_at_11040, ends_at_11040;
	ends_at_1008.at(0x1000, 10).at(0x1008, 11).end_sequence();
	starts_at_1008.at(0x1008, 20).advance_pc(8).end_sequence();
	ends_with_two_rows.at(0x1020, 30).at(0x1028, 31).at(0x1028, 32).end_sequence();
	above_11040.at(0x11048, 41).advance_pc(8).end_sequence();
	row_at_11040.at(0x11040, 40).advance_pc(8).end_sequence();
	ends_at_11040.at(0xf000, 50).advance_pc(0x2040).end_sequence();
	const std::vector<const Ops *> other_block = {&above_11040, &row_at_11040, &ends_at_11040};
	const struct {
		const char *name;
		std::vector<const Ops *> order;
	} tables[] = {
	    {"the ending sequence first", {&ends_at_1008, &starts_at_1008, &ends_with_two_rows}},
	    {"the starting sequence first", {&ends_with_two_rows, &starts_at_1008, &ends_at_1008}},
	};
	const Lookup cases[] = {
	    {0x1004, 0, "0x1000:10"},
	    {0x1008, 0, "0x1008:20"},
	    {0x1008, VX_DWARF_LVM_F_CALLER, "0x1000:10"},
	    {0x100c, 0, "0x1008:20"},
	    {0x1024, 0, "0x1020:30"},
	    {0x1028, 0, "-"},
	    {0x1028, VX_DWARF_LVM_F_CALLER, "0x1020:30"},
	    {0x102c, 0, "-"},
	    {0x11000, 0, "0xf000:50"},
	    {0x11040, 0, "0x11040:40"},
	    {0x11044, 0, "0x11040:40"},
	};
	for (const auto &table : tables) {
		SCOPED_TRACE(table.name);
		Ops p;
		for (const Ops *sequence : table.order)
			p.raw(sequence->b);
		for (const Ops *sequence : other_block)
			p.raw(sequence->b);
		Table t(unit_with(p));
		ASSERT_TRUE(t.build());
		std::vector<std::string> rows = t.rows();
		for (const char *row : {"0x1008:11:-/a.c", "0x1028:31:-/a.c", "0x1028:32:-/a.c"})
			EXPECT_NE(std::find(rows.begin(), rows.end(), row), rows.end()) << row;
		expect_answers(t, cases);
	}
}

// A row covering the start of the next 64 KiB block answers there; a pc in
// the last row's range before the next block answers too.
TEST_F(Lvm, SearchCarriesIntoTheNeighbouringBlock)
{
	Ops p;
	p.at(0x1fff0, 5).at(0x20020, 6).at(0x2fff8, 7).at(0x30004, 8).advance_pc(4).end_sequence();
	Table t(unit_with(p));
	ASSERT_TRUE(t.build());
	EXPECT_EQ(t.at(0x1fff8), "0x1fff0:5");
	EXPECT_EQ(t.at(0x20000), "0x1fff0:5");
	EXPECT_EQ(t.at(0x2001f), "0x1fff0:5");
	EXPECT_EQ(t.at(0x20020), "0x20020:6");
	EXPECT_EQ(t.at(0x2fffc), "0x2fff8:7");
	EXPECT_EQ(t.at(0x30000), "0x2fff8:7");
	EXPECT_EQ(t.at(0x30006), "-") << "after the last row of the table";
	EXPECT_EQ(t.at(0x1ffe0), "-") << "before the first row";
}

// Rows 16 MiB apart share their buckets; no answer pairs them.
TEST_F(Lvm, ABracketNeverPairsBlocksOfOneBucket)
{
	Ops p;
	p.at(0x30000, 3).advance_pc(4).end_sequence();
	p.at(0x1020010, 102).at(0x1030000, 103).advance_pc(4).end_sequence();
	p.at(0x10000, 1).advance_pc(4).end_sequence();
	Table t(unit_with(p));
	ASSERT_TRUE(t.build());
	EXPECT_EQ(t.at(0x1020005), "-") << "not line 3 from 16 MiB below";
	EXPECT_EQ(t.at(0x20000), "-") << "a gap answers no line: not the row below it, not line 102";
	EXPECT_EQ(t.at(0x1020020), "0x1020010:102");
	EXPECT_EQ(t.at(0x10002), "-");
	// A caller frame at the first row of a block keeps that row, not the
	// row 16 MiB below it in the bucket.
	EXPECT_EQ(t.at(0x1030000, VX_DWARF_LVM_F_CALLER), "0x1030000:103");
	EXPECT_EQ(t.at(0x1020010, VX_DWARF_LVM_F_CALLER), "0x1020010:102");
}

} // namespace
