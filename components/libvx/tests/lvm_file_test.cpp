// Line lookups through an opened file: the lazy build and its state bits,
// the load bias, file names of a unit, and the adapter's slots. The line
// programs are crafted and added to a real object with objcopy.
#include <gtest/gtest.h>

#include "dwarf_test.h"
#include "fixture.h"
#include "line_program.h"
#include "vx/dwarf_lvm.h"

using namespace vxi::test;
using lnp::LineUnit;
using lnp::Ops;

namespace {

// Section contents are passed as std::string, so byte vectors from the line-program helpers are
// copied into one byte for byte.
std::string str(const std::vector<uint8_t> &v)
{
	return {v.begin(), v.end()};
}

class LvmFile : public ::testing::Test {
protected:
	void SetUp() override { dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR); }

	// plain.o with the given sections added, opened.
	vx_bf *open(const std::map<std::string, std::string> &sections, const std::string &name = "t.o")
	{
		auto out = dir / name;
		EXPECT_TRUE(add_sections(plain_object(dir.path()), sections, out));
		vx_bf *bf = vx_bf_open(out.c_str(), 0, 0);
		EXPECT_NE(bf, nullptr);
		return bf;
	}
	// Renders a lookup as "address:line:path". The path is seeded with "stale" so a failed lookup
	// can be told apart: it gives "-" when the resolver cleared the path to null and "path not
	// cleared" otherwise.
	static std::string at(vx_bf *bf, uint64_t pc, uint32_t flags = 0)
	{
		vx_line line{};
		line.path = "stale";
		if (!bf->adapter->resolve_line(bf, pc, &line, flags))
			return line.path == nullptr ? "-" : "path not cleared";
		char buffer[64];
		snprintf(buffer, sizeof buffer, "%#llx:%llu:", static_cast<unsigned long long>(line.address),
		    static_cast<unsigned long long>(line.line));
		return buffer + std::string(line.path ? line.path : "-");
	}

	TempDir dir;
};

// Unit 1 (version 4): a.c and b.c; unit 2 (version 5): x.c, y.c, z.c.
std::string two_units()
{
	LineUnit a;
	a.files = {{"a.c", 0}, {"b.c", 0}};
	Ops pa;
	pa.at(0x1000, 10).set_file(2).at(0x1010, 11).advance_pc(4).end_sequence();
	a.program = pa.b;
	LineUnit b;
	b.version = 5;
	b.tables = lnp::v5_tables({"/cu"}, {{"x.c", 0}, {"y.c", 0}, {"z.c", 0}});
	Ops pb;
	pb.set_file(2).at(0x3000, 30).advance_pc(4).end_sequence();
	b.program = pb.b;
	return str(lnp::concat({a.bytes(), b.bytes()}));
}

TEST_F(LvmFile, TheElfAdapterAnswersThroughTheLineTable)
{
	vx_bf *bf = open({{".debug_line", two_units()}});
	ASSERT_NE(bf, nullptr);
	EXPECT_EQ(bf->adapter->resolve_line, &vx_bf_resolve_pc);
	EXPECT_EQ(bf->adapter->resolve_filename, &vx_dwarf_lvm_file);
	EXPECT_EQ(bf->state & (VX_BF_STATE_LVM | VX_BF_STATE_LVM_FAILED), 0u) << "built on first use";
	EXPECT_EQ(at(bf, 0x3000), "0x3000:30:z.c");
	EXPECT_EQ(bf->state & VX_BF_STATE_LVM, uint32_t{VX_BF_STATE_LVM});
	EXPECT_EQ(bf->lvm->vm.state, VX_DWARF_LVM_STATE_COMPLETED);
	// Later lookups search only.
	vx_global_config.log_mask |= VX_LOG_DEBUG;
	log_lines().clear();
	EXPECT_EQ(at(bf, 0x1008), "0x1000:10:a.c");
	// An exact hit at 0x1010 with the caller flag answers the row below it, 0x1000.
	EXPECT_EQ(at(bf, 0x1010, VX_DWARF_LVM_F_CALLER), "0x1000:10:a.c");
	EXPECT_EQ(at(bf, 0x1012), "0x1010:11:b.c");
	EXPECT_EQ(at(bf, 0x2000), "-") << "the gap between two sequences";
	EXPECT_EQ(at(bf, 0x3004), "-") << "above the last row of the table";
	EXPECT_FALSE(log_has("State machine")) << "no parsing after the first lookup";
	vx_bf_close(bf);
}

TEST_F(LvmFile, NoLineSectionIsFinal)
{
	vx_bf *bf = open({});
	ASSERT_NE(bf, nullptr);
	EXPECT_EQ(at(bf, 0x1000), "-");
	EXPECT_EQ(bf->state & VX_BF_STATE_LVM_FAILED, uint32_t{VX_BF_STATE_LVM_FAILED});
	EXPECT_EQ(bf->lvm, nullptr);
	EXPECT_EQ(at(bf, 0x1000), "-");
	// File-name lookups on a file with no table give null, even with a null row.
	EXPECT_EQ(vx_dwarf_lvm_file(bf, nullptr, 1), nullptr);
	vx_bf_close(bf);
}

TEST_F(LvmFile, AFailedBuildIsFinal)
{
	LineUnit bad;
	// A version 6 unit after the two valid ones makes the whole build fail: even 0x1008 in the
	// first unit answers nothing.
	bad.version = 6;
	vx_bf *bf = open({{".debug_line", two_units() + str(bad.bytes())}});
	ASSERT_NE(bf, nullptr);
	EXPECT_EQ(at(bf, 0x1008), "-");
	EXPECT_TRUE(log_has("Unsupported version: 6"));
	// Unlike the missing-section case, the failed table stays attached and records its state.
	EXPECT_EQ(bf->lvm->vm.state, VX_DWARF_LVM_STATE_FAIL);
	log_lines().clear();
	vx_global_config.log_mask |= VX_LOG_DEBUG;
	EXPECT_EQ(at(bf, 0x1008), "-");
	EXPECT_FALSE(log_has("Unsupported version")) << "not parsed again";
	vx_bf_close(bf);
}

// The bias is the file's at lookup time, even when the file moved after
// the table was built.
TEST_F(LvmFile, LoadBiasAtLookupTime)
{
	vx_bf *bf = open({{".debug_line", two_units()}});
	ASSERT_NE(bf, nullptr);
	ASSERT_EQ(bf->type, VX_BF_TYPE_REL);
	// Lookups subtract the current map: 0x7f0000001008 - 0x7f0000000000 = 0x1008 falls in the row
	// at 0x1000, reported with the bias as 0x7f0000001000. After the move the old pc becomes
	// 0x2a0000001008, past every row.
	bf->map = 0x7f0000000000;
	EXPECT_EQ(at(bf, 0x7f0000001008), "0x7f0000001000:10:a.c");
	bf->map = 0x550000000000;
	EXPECT_EQ(at(bf, 0x550000001008), "0x550000001000:10:a.c");
	EXPECT_EQ(at(bf, 0x7f0000001008), "-");
	vx_bf_close(bf);
}

TEST_F(LvmFile, FileNamesOfAUnit)
{
	vx_bf *bf = open({{".debug_line", two_units()}});
	ASSERT_NE(bf, nullptr);
	vx_line first{}, second{};
	// Each row's md is what file-name lookups reload the unit's header from; the stray row below
	// points it at unrelated bytes.
	ASSERT_TRUE(vx_bf_resolve_pc(bf, 0x1000, &first, 0));
	ASSERT_TRUE(vx_bf_resolve_pc(bf, 0x3000, &second, 0));
	auto file = [&](const vx_line &l, int64_t index) {
		const char *p = bf->adapter->resolve_filename(bf, &l, index);
		return std::string(p ? p : "-");
	};
	// Version 4 numbers files from 1, so index 0 names nothing.
	EXPECT_EQ(file(first, 0), "-");
	EXPECT_EQ(file(first, 2), "b.c") << "version 4: index n is the n-th file entry";
	EXPECT_EQ(file(second, 1), "y.c") << "version 5: index 0 is the first entry";
	EXPECT_EQ(file(second, 2), "z.c");
	EXPECT_EQ(file(first, 1), "a.c");
	log_lines().clear();
	EXPECT_EQ(file(first, 3), "-");
	EXPECT_TRUE(log_has("Invalid file index (3) in inline frame."));
	EXPECT_EQ(file(first, -1), "-") << "a negative index is out of range";
	EXPECT_TRUE(log_has("Invalid file index (-1) in inline frame."));
	vx_line stray = first;
	static const uint8_t elsewhere[8] = {};
	stray.md = elsewhere;
	EXPECT_EQ(file(stray, 1), "-");
	EXPECT_TRUE(log_has("Unable to reload line number program header"));
	EXPECT_EQ(file(first, 2), "b.c") << "a failed reload leaves no half-read tables";
	// The re-read headers change no answer and no building state.
	EXPECT_EQ(bf->lvm->vm.state, VX_DWARF_LVM_STATE_COMPLETED);
	EXPECT_EQ(at(bf, 0x1012), "0x1010:11:b.c");
	EXPECT_EQ(at(bf, 0x3000), "0x3000:30:z.c");
	vx_bf_close(bf);
}

// A DWARF 5 header names its strings through .debug_line_str even when the
// file has no DWARF object (no .debug_info here).
TEST_F(LvmFile, LineStringsWithoutADwarfObject)
{
	lnp::Bytes t;
	// Directory table: one format entry, a path in line_strp form (0x1f), then one directory at
	// string offset 0, "/dir".
	t.u8(1).uleb(1).uleb(0x1f).uleb(1).u32(0);
	// File table: two format entries, path as line_strp and directory index in form 0x0b, then one
	// file at offset 5, "f.c", in directory 0.
	t.u8(2).uleb(1).uleb(0x1f).uleb(2).uleb(0x0b).uleb(1).u32(5).u8(0);
	LineUnit u;
	u.version = 5;
	u.tables = t.b;
	Ops p;
	// In version 5, file 0 is the only entry, f.c.
	p.set_file(0).at(0x400, 4).advance_pc(2).end_sequence();
	u.program = p.b;
	const std::string program = str(u.bytes()), strings("/dir\0f.c\0", 9);
	// Plain, and as gcc's -gz=zlib-gnu names and compresses them.
	for (bool z : {false, true}) {
		SCOPED_TRACE(z ? ".zdebug_*" : ".debug_*");
		// zlib_section wraps the compressed bytes under the legacy .zdebug_* names; the object is
		// named z.o to keep it apart from the plain one in the same directory.
		vx_bf *bf = z ? open({{".zdebug_line", zlib_section(program, zlib(program))},
				    {".zdebug_line_str", zlib_section(strings, zlib(strings))}}, "z.o")
			      : open({{".debug_line", program}, {".debug_line_str", strings}});
		ASSERT_NE(bf, nullptr);
		vx_line line{};
		ASSERT_TRUE(vx_bf_resolve_pc(bf, 0x400, &line, 0)) << log_lines().size();
		EXPECT_STREQ(line.path, "f.c");
		EXPECT_STREQ(line.directory, "/dir");
		EXPECT_EQ(vx_bf_dwarf(bf), nullptr);
		vx_bf_close(bf);
	}
}

} // namespace
