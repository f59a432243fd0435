// Call-frame information: every CIE and FDE of real objects against
// readelf --debug-dump=frames, header-table lookups against the full parse,
// and crafted sections for the hostile cases.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <vector>

#include "byte_writer.h"
#include "cfi_oracle.h"
#include "elf_fixtures.h"
#include "vx/arch.h"
#include "vx/bf.h"
#include "vx/internal/dwarf_unwind.h"

namespace fs = std::filesystem;
using namespace vxi::test;

namespace {

struct Fde {
	uint64_t start, end;
	bool operator==(const Fde &o) const { return start == o.start && end == o.end; }
};

struct Frames {
	std::set<uint64_t> cies;
	std::map<uint64_t, Fde> fdes; // by section offset
};

// .eh_frame as readelf decodes it.
Frames readelf_frames(const fs::path &p)
{
	Frames f;
	OracleFrames o = vxi::test::readelf_frames(p, ".eh_frame");
	for (const auto &[offset, c] : o.cies)
		f.cies.insert(offset);
	for (const auto &[offset, fde] : o.fdes)
		f.fdes[offset] = {fde.start, fde.end};
	return f;
}

struct UnwinderCloser {
	void operator()(struct vx_dwarf_unwind *u) const
	{
		vx_dwarf_unwind_deinit(u);
		free(u);
	}
};
using UnwinderPtr = std::unique_ptr<struct vx_dwarf_unwind, UnwinderCloser>;

UnwinderPtr eh_unwinder(vx_bf *bf)
{
	vx_bf_section *eh = vx_bf_section_find(bf, ".eh_frame", 0);
	return UnwinderPtr(eh != nullptr ? vx_dwarf_unwind_bf_eh_section(bf, eh) : nullptr);
}

// Every FDE of the full parse, by offset.
std::map<uint64_t, Fde> parsed(struct vx_dwarf_unwind *u)
{
	std::map<uint64_t, Fde> out;
	for (uint32_t i = 0; i < vx_array_fde_size(u->fdes.list); i++) {
		const vx_dwarf_unwind_fde *f = vx_array_fde_get(u->fdes.list, i);
		out[f->offset] = {f->range.start, f->range.end};
	}
	return out;
}

class CfiObjects : public ::testing::TestWithParam<std::string> {
protected:
	static void SetUpTestSuite() { init_library(); }
};

fs::path object_path(const std::string &which, const TempDir &dir)
{
	if (which == "own")
		return make_program(dir, "own", "-O2");
	return which;
}

TEST_P(CfiObjects, EveryEntryMatchesReadelfAndTheHeaderAgreesWithTheFullParse)
{
	TempDir dir;
	fs::path p = object_path(GetParam(), dir);
	if (!fs::exists(p))
		GTEST_SKIP() << p << " is not installed";
	Frames want = readelf_frames(p);
	ASSERT_FALSE(want.fdes.empty());
	BfPtr bf = open_bf(p);
	ASSERT_NE(bf, nullptr);
	UnwinderPtr u = eh_unwinder(bf.get());
	ASSERT_NE(u, nullptr);
	EXPECT_EQ(u->flags, VX_DWARF_UNWIND_F_EH | VX_DWARF_UNWIND_F_HDR);
	vx_error error{};
	// Header lookups first: the full parse meets their cached CIEs again.
	ASSERT_TRUE(vx_dwarf_unwind_cies_init(u.get(), &error));
	std::map<uint64_t, Fde> looked_up;
	for (const auto &[offset, f] : want.fdes) {
		if (f.start == f.end)
			continue;
		for (uint64_t pc : {f.start, f.start + (f.end - f.start) / 2, f.end - 1}) {
			vx_dwarf_unwind_fde *found = nullptr;
			ASSERT_TRUE(vx_dwarf_unwind_fde_find_lookup(u.get(), nullptr, pc, &found, &error)) << error.message;
			ASSERT_NE(found, nullptr) << std::hex << pc;
			looked_up[found->offset] = {found->range.start, found->range.end};
		}
	}
	ASSERT_TRUE(vx_dwarf_unwind_parse(u.get(), nullptr, &error)) << error.message << " " << error.error;
	std::map<uint64_t, Fde> all = parsed(u.get());
	EXPECT_EQ(all.size(), want.fdes.size());
	for (const auto &[offset, f] : want.fdes) {
		auto it = all.find(offset);
		ASSERT_NE(it, all.end()) << std::hex << offset;
		EXPECT_EQ(it->second, f) << std::hex << offset;
	}
	for (const auto &[offset, f] : looked_up)
		EXPECT_EQ(all.at(offset), f) << std::hex << offset;
	for (uint64_t c : want.cies)
		EXPECT_NE(vx_dwarf_unwind_cie_find(u.get(), c), nullptr) << std::hex << c;
	// The array is sorted, and each range is found by the search.
	const vx_dwarf_unwind_fde *d = vx_array_fde_data(u->fdes.list);
	for (uint32_t i = 1; i < vx_array_fde_size(u->fdes.list); i++)
		ASSERT_LE(d[i - 1].range.start, d[i].range.start);
}

INSTANTIATE_TEST_SUITE_P(Objects, CfiObjects,
    ::testing::Values("/lib/x86_64-linux-gnu/libc.so.6", "/usr/lib/x86_64-linux-gnu/libstdc++.so.6", "own"),
    [](const auto &info) { return info.index == 0 ? std::string("libc") : info.index == 1 ? "libstdcxx" : "own"; });

// Rules of a row in one notation, for comparing two rows.
std::vector<std::string> row_cells(const vx_dwarf_unwind_rule_data &rules, const vx_dwarf_unwind_cie *cie)
{
	const vx_arch *arch = vx_arch_get(VX_ARCH_T_X86_64);
	std::vector<std::string> out{cell_of(Notation::Readelf, arch, rules.cfa_proc, cie, true)};
	for (size_t id = 0; id < arch->n_registers; id++)
		out.push_back(cell_of(Notation::Readelf, arch, rules.reg_procs[id], cie, false));
	return out;
}

class CfiHeader : public ::testing::TestWithParam<std::string> {
protected:
	static void SetUpTestSuite() { init_library(); }
};

// Without .eh_frame_hdr the full parse serves, with the FDE and the row the
// header table gives at each FDE's start, middle and end - 1.
TEST_P(CfiHeader, WithoutTheHeaderTheFullParseServesTheSameRows)
{
	TempDir dir;
	fs::path p = object_path(GetParam(), dir);
	if (!fs::exists(p))
		GTEST_SKIP() << p << " is not installed";
	fs::path stripped = dir / "nohdr";
	ASSERT_EQ(run("objcopy --remove-section .eh_frame_hdr " + quote(p.string()) + " " + quote(stripped.string())).status, 0);
	const vx_arch *arch = vx_arch_get(VX_ARCH_T_X86_64);
	BfPtr with = open_bf(p), without = open_bf(stripped);
	ASSERT_NE(with, nullptr);
	ASSERT_NE(without, nullptr);
	UnwinderPtr hdr = eh_unwinder(with.get()), full = eh_unwinder(without.get());
	ASSERT_NE(full, nullptr);
	EXPECT_EQ(full->flags, VX_DWARF_UNWIND_F_EH);
	vx_error error{};
	ASSERT_TRUE(vx_dwarf_unwind_cies_init(hdr.get(), &error));
	ASSERT_TRUE(vx_dwarf_unwind_parse(full.get(), nullptr, &error)) << error.message;
	Frames want = readelf_frames(stripped);
	EXPECT_EQ(parsed(full.get()).size(), want.fdes.size());
	size_t compared = 0;
	for (const auto &[offset, f] : want.fdes) {
		if (f.start == f.end)
			continue;
		for (uint64_t pc : {f.start, f.start + (f.end - f.start) / 2, f.end - 1}) {
			vx_dwarf_unwind_fde *a = nullptr;
			ASSERT_TRUE(vx_dwarf_unwind_fde_find_lookup(hdr.get(), nullptr, pc, &a, &error)) << error.message;
			const vx_dwarf_unwind_fde *b = vx_dwarf_unwind_fde_search(full.get(), pc);
			ASSERT_NE(a, nullptr) << std::hex << pc;
			ASSERT_NE(b, nullptr) << std::hex << pc;
			EXPECT_EQ(a->offset, b->offset) << std::hex << pc;
			EXPECT_EQ(Fde({a->range.start, a->range.end}), Fde({b->range.start, b->range.end})) << std::hex << pc;
			vx_dwarf_unwind_rule_data ra, rb;
			vx_dwarf_unwind_row(hdr.get(), nullptr, arch, a, pc, &ra);
			vx_dwarf_unwind_row(full.get(), nullptr, arch, b, pc, &rb);
			ASSERT_EQ(row_cells(ra, a->cie), row_cells(rb, b->cie)) << std::hex << pc;
			compared++;
		}
	}
	EXPECT_GT(compared, 3u);
}

INSTANTIATE_TEST_SUITE_P(Objects, CfiHeader, ::testing::Values("own", "/usr/lib/x86_64-linux-gnu/libstdc++.so.6"),
    [](const auto &info) { return info.index == 0 ? std::string("own") : "libstdcxx"; });

// Crafted sections over the bytes of a real file's unwinder.
class CfiCrafted : public ::testing::Test {
protected:
	void SetUp() override
	{
		init_library();
		program = make_program(dir, "host", "-O0");
		bf = open_bf(program);
		ASSERT_NE(bf, nullptr);
	}
	void TearDown() override
	{
		vx_dwarf_unwind_deinit(&u);
	}
	void populate(const std::vector<uint8_t> &bytes, uint32_t flags = VX_DWARF_UNWIND_F_EH)
	{
		data = bytes;
		u = {};
		vx_dwarf_unwind_populate(&u, ".eh_frame", bf.get(), data.data(), data.data() + data.size(), 0, flags);
	}
	TempDir dir;
	fs::path program;
	BfPtr bf;
	std::vector<uint8_t> data;
	struct vx_dwarf_unwind u {};
};

using W = ByteWriter<std::vector<uint8_t>>;

// A .eh_frame CIE "zR" with pcrel|sdata4 pointers (or the encoding
// given), code 1, data -8, ra 16, then the initial instructions: by default
// DW_CFA_def_cfa rsp+8 and DW_CFA_offset rip at cfa-8.
const std::vector<uint8_t> kEntryRow = {0x0c, 0x07, 0x08, 0x90, 0x01};

W cie(uint32_t length_adjust = 0, uint8_t encoding = 0x1b, const std::vector<uint8_t> &initial = kEntryRow)
{
	W body;
	body.u32(0).u8(1).str("zR").uleb(1).sleb(-8).uleb(16).uleb(1).u8(encoding);
	body.raw(initial);
	while (body.b.size() % 4)
		body.u8(0);
	W w;
	w.u32(body.b.size() + length_adjust).raw(body.b);
	return w;
}

// An FDE at the end of w naming the CIE at offset 0, with instructions.
void fde(W &w, uint64_t start, uint32_t size, const std::vector<uint8_t> &ins, int64_t cie_delta = 0)
{
	W body;
	uint64_t id_pos = w.b.size() + 4;
	body.u32(id_pos + cie_delta);
	uint64_t field = id_pos + 4;
	body.u32(static_cast<uint32_t>(start - field)).u32(size).uleb(0).raw(ins);
	w.u32(body.b.size()).raw(body.b);
}

TEST_F(CfiCrafted, HostileLengthsFailTheEntryAndNothingOutsideIsRead)
{
	struct Case {
		const char *name;
		W section;
		const char *message;
	};
	W past = cie(64);                      // CIE length runs past the section
	W aug = cie();
	W aug_bad;                              // augmentation data longer than its entry
	aug_bad.u32(12).u32(0).u8(1).str("zR").uleb(1).sleb(-8).uleb(16).uleb(40);
	W under = cie();                        // CIE pointer before the section start
	fde(under, 0x1000, 0x10, {}, 0x1000);
	W missing = cie();                      // CIE pointer to no CIE
	fde(missing, 0x1000, 0x10, {}, -4);
	W expr = cie();                         // DW_CFA_expression longer than its FDE
	fde(expr, 0x1000, 0x10, {0x10, 0x03, 0x7f, 0x77});
	W val_expr = cie();                     // DW_CFA_val_expression, length wrapping
	fde(val_expr, 0x1000, 0x10, {0x16, 0x03, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01});
	W cfa_expr = cie();                     // DW_CFA_def_cfa_expression, one byte short
	fde(cfa_expr, 0x1000, 0x10, {0x0f, 0x03, 0x77, 0x08});
	Case cases[] = {
	    {"past", past, "entry runs past the section end"},
	    {"aug", aug_bad, "augmentation data runs past its entry"},
	    {"under", under, "FDE has invalid CIE offset"},
	    {"missing", missing, "FDE has invalid CIE offset"},
	    {"expression", expr, "expression runs past its entry"},
	    {"val_expression", val_expr, "expression runs past its entry"},
	    {"cfa_expression", cfa_expr, "expression runs past its entry"},
	};
	for (auto &c : cases) {
		populate(c.section.b);
		vx_error error{};
		EXPECT_FALSE(vx_dwarf_unwind_parse(&u, nullptr, &error)) << c.name;
		EXPECT_STREQ(error.message, c.message) << c.name;
		vx_dwarf_unwind_deinit(&u);
	}
	populate(aug.b);
	vx_error error{};
	EXPECT_TRUE(vx_dwarf_unwind_parse(&u, nullptr, &error)) << error.message;
}

TEST_F(CfiCrafted, AnFdeAppliedByOffsetFailsThroughTheLookupMessages)
{
	W w = cie();
	uint64_t bad = w.b.size();
	fde(w, 0x1000, 0x10, {0x10, 0x03, 0x7f, 0x77});
	uint64_t good = w.b.size();
	fde(w, 0x2000, 0x10, {0x41, 0x0e, 0x10});
	populate(w.b);
	MemoryProcess mp(VX_ARCH_T_X86_64);
	std::vector<uint8_t> stack(32, 0x11);
	mp.memory(0x7000, stack);
	vx_unwind_cursor cursor = mp.cursor({{7, 0x7000}, {16, 0x2004}});
	const struct {
		uint64_t offset;
		const char *message;
	} cases[] = {
	    {bad, "failed to parse FDE lookup"},
	    {0, "failed to parse FDE lookup"}, // a CIE, not an FDE
	    {w.b.size(), "invalid FDE offset exceeded eh_frame section length"},
	};
	for (const auto &c : cases) {
		vx_register_set out{};
		vx_error error{};
		EXPECT_FALSE(vx_dwarf_unwind_apply_fde_from_offset(&cursor, &u, static_cast<uint32_t>(c.offset), &out, &error));
		EXPECT_STREQ(error.message, c.message) << c.offset;
		EXPECT_EQ(error.error, c.offset);
	}
	vx_register_set out{};
	vx_error error{};
	ASSERT_TRUE(vx_dwarf_unwind_apply_fde_from_offset(&cursor, &u, static_cast<uint32_t>(good), &out, &error))
	    << error.message;
	EXPECT_EQ(out.sp, 0x7010u); // after advance_loc 1: CFA rsp+16
	EXPECT_EQ(out.ip, 0x1111111111111111u);
}

// A value in a pointer encoding, written at run-time address field of a
// section at section_addr; pointers of no fixed size are 8 bytes, the
// address size of the file.
void encoded(W &w, uint8_t encoding, uint64_t value, uint64_t field, uint64_t section_addr)
{
	switch (encoding & 0x70) {
	case 0x10: value -= field; break;
	case 0x30: value -= section_addr; break;
	}
	switch (encoding & 0x0f) {
	case 0x00: case 0x04: case 0x0c: w.u64(value); break;
	case 0x01: w.uleb(value); break;
	case 0x09: w.sleb(static_cast<int64_t>(value)); break;
	case 0x02: case 0x0a: w.u16(value); break;
	case 0x03: case 0x0b: w.u32(value); break;
	}
}

// Each pointer encoding of a CIE, its FDE in an entry of a 32-bit length:
// absolute pointers are as wide as the file's addresses (ld64 writes 0x10
// FDEs so), and so is the word an indirect pointer names. The FDE is found
// by the full parse and by its offset, as compact unwind asks.
TEST_F(CfiCrafted, EveryPointerEncodingInAnEntryOfA32BitLength)
{
	const uint64_t kSection = 0x10000, kFar = 0x7f0000401000, kSlot = 0x7000;
	struct Case {
		uint8_t encoding;
		uint64_t start; // the function the FDE covers
	} cases[] = {
	    {0x00, kFar},   {0x10, kFar},   {0x30, kFar},   {0x04, kFar},   {0x0c, kFar},   {0x1c, kFar},
	    {0x01, kFar},   {0x09, 0x2000}, {0x19, 0x2000}, {0x02, 0x2000}, {0x0a, 0x2000}, {0x03, 0x2000},
	    {0x0b, 0x2000}, {0x1b, 0x2000}, {0x3b, 0x2000},
	    {0x80, kFar},   {0x90, kFar},   {0x83, kFar},   {0x9b, kFar}, // indirect: the 8-byte word at kSlot
	};
	MemoryProcess mp(VX_ARCH_T_X86_64);
	std::vector<uint8_t> memory(32, 0);
	memcpy(memory.data(), &kFar, sizeof kFar);
	memcpy(memory.data() + 16, &kFar, sizeof kFar); // the caller's return address at the CFA - 8
	mp.memory(kSlot, memory);
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "encoding 0x" << std::hex << int(c.encoding));
		W w = cie(0, c.encoding);
		uint64_t fde_offset = w.b.size();
		W body;
		body.u32(fde_offset + 4);
		bool indirect = c.encoding & 0x80;
		encoded(body, c.encoding & 0x7f, indirect ? kSlot : c.start, kSection + fde_offset + 8, kSection);
		encoded(body, c.encoding & 0x0f, 0x40, 0, 0);
		body.uleb(0).u8(0x41).u8(0x0e).uleb(24); // advance 1; CFA rsp+24
		w.u32(body.b.size()).raw(body.b);
		populate(w.b);
		u.parse.section_addr = kSection;
		vx_error error{};
		ASSERT_TRUE(vx_dwarf_unwind_parse(&u, &mp.process, &error)) << error.message;
		ASSERT_EQ(vx_array_fde_size(u.fdes.list), 1u);
		const vx_dwarf_unwind_fde *f = vx_array_fde_get(u.fdes.list, 0);
		EXPECT_EQ(f->class_, VX_DWARF_DEBUG_CLASS_32);
		EXPECT_EQ(f->range.start, c.start);
		EXPECT_EQ(f->range.end, c.start + 0x40);

		vx_unwind_cursor cursor = mp.cursor({{7, kSlot}, {16, c.start + 2}});
		vx_register_set out{};
		ASSERT_TRUE(vx_dwarf_unwind_apply_fde_from_offset(&cursor, &u, static_cast<uint32_t>(fde_offset), &out, &error))
		    << error.message;
		EXPECT_EQ(out.sp, kSlot + 24);
		EXPECT_EQ(out.ip, kFar);
		vx_dwarf_unwind_deinit(&u);
	}
	// The aligned encoding stays refused.
	populate(cie(0, 0x50).b);
	vx_error error{};
	EXPECT_FALSE(vx_dwarf_unwind_parse(&u, nullptr, &error));
	EXPECT_STREQ(error.message, "invalid pointer encoding");
	EXPECT_EQ(error.error, 0x50u);
}

// DW_CFA_set_loc in an FDE of a 32-bit length: its operand is a pointer in
// the CIE's encoding, pc-relative to its own field, as wide as the file's
// addresses when absolute; the rows after it keep their places. An operand
// cut by the entry's end fails the instruction and changes no row.
TEST_F(CfiCrafted, SetLocReadsAPointerInTheFdeEncoding)
{
	const uint64_t kSection = 0x10000, kFar = 0x7f0000401000, kSlot = 0x7000;
	struct Case {
		uint8_t encoding;
		uint64_t start;
		bool cut; // only 4 bytes of an 8-byte operand left in the entry
	} cases[] = {
	    {0x1b, 0x2000, false}, {0x04, kFar, false}, {0x00, kFar, false}, {0x0c, kFar, false}, {0x04, kFar, true},
	};
	MemoryProcess mp(VX_ARCH_T_X86_64);
	std::vector<uint8_t> memory(32, 0);
	memcpy(memory.data() + 8, &kFar, sizeof kFar); // return address at CFA - 8 for rsp+16
	memcpy(memory.data() + 16, &kFar, sizeof kFar); // and for rsp+24
	mp.memory(kSlot, memory);
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "encoding 0x" << std::hex << int(c.encoding) << (c.cut ? " cut" : ""));
		W w = cie(0, c.encoding);
		uint64_t fde_offset = w.b.size();
		W body;
		body.u32(fde_offset + 4);
		encoded(body, c.encoding, c.start, kSection + fde_offset + 8, kSection);
		encoded(body, c.encoding & 0x0f, 0x40, 0, 0);
		body.uleb(0).u8(0x0e).uleb(16).u8(0x01); // CFA rsp+16; set_loc
		uint64_t field = kSection + fde_offset + 4 + body.b.size();
		if (c.cut)
			body.u32(c.start + 0x10);
		else
			encoded(body, c.encoding, c.start + 0x10, field, kSection);
		if (!c.cut)
			body.u8(0x0e).uleb(24); // CFA rsp+24 from start + 0x10
		w.u32(body.b.size()).raw(body.b);
		populate(w.b);
		u.parse.section_addr = kSection;
		for (auto [at, sp] : {std::pair{c.start + 0x8, kSlot + 16}, {c.start + 0x10, c.cut ? kSlot + 16 : kSlot + 24},
			 {c.start + 0x3f, c.cut ? kSlot + 16 : kSlot + 24}}) {
			SCOPED_TRACE(testing::Message() << "pc 0x" << std::hex << at);
			vx_unwind_cursor cursor = mp.cursor({{7, kSlot}, {16, at}});
			vx_register_set out{};
			vx_error error{};
			ASSERT_TRUE(vx_dwarf_unwind_apply_fde_from_offset(&cursor, &u, static_cast<uint32_t>(fde_offset), &out,
			    &error))
			    << error.message;
			EXPECT_EQ(out.sp, sp);
			EXPECT_EQ(out.ip, kFar);
		}
		vx_dwarf_unwind_deinit(&u);
	}
}

// DW_CFA_set_loc in .debug_frame takes an address of the CIE's address
// size whatever the entry's length format, as readelf and llvm-dwarfdump
// read it: the same section assembled into an object, the tools' rows.
// readelf 2.38 shows the first DW_CFA_set_loc of a CIE of address size 4 as
// a nop, so only llvm-dwarfdump judges those.
TEST_F(CfiCrafted, SetLocInDebugFrameIsAnAddressOfTheCieSize)
{
	struct Case {
		uint8_t version;
		bool dwarf64;
		uint8_t address_size;
	} cases[] = {{1, false, 8}, {3, false, 8}, {4, false, 8}, {3, true, 8}, {4, true, 8}, {4, true, 4}, {4, false, 4}};
	for (const Case &c : cases) {
		// High bytes that a 4-byte read would take for instructions.
		const uint64_t kStart = c.address_size == 8 ? 0x7f0000401000 : 0x401000;
		SCOPED_TRACE(testing::Message() << "version " << int(c.version) << (c.dwarf64 ? " DWARF64" : " DWARF32")
		                                << " address size " << int(c.address_size));
		unsigned offset_size = c.dwarf64 ? 8 : 4;
		auto entry = [&](W &w, const W &body) {
			if (c.dwarf64)
				w.u32(0xffffffff).u64(body.b.size());
			else
				w.u32(body.b.size());
			w.raw(body.b);
		};
		W cie_body;
		cie_body.uint_n(~0ull, offset_size).u8(c.version).str("");
		if (c.version == 4)
			cie_body.u8(c.address_size).u8(0);
		cie_body.uleb(1).sleb(-8);
		if (c.version == 1)
			cie_body.u8(16);
		else
			cie_body.uleb(16);
		cie_body.raw(kEntryRow);
		W w;
		entry(w, cie_body);
		W fde_body;
		fde_body.uint_n(0, offset_size).uint_n(kStart, c.address_size).uint_n(0x40, c.address_size);
		for (auto [loc, cfa] : {std::pair{0x10u, 24u}, {0x20u, 32u}})
			fde_body.u8(0x01).uint_n(kStart + loc, c.address_size).u8(0x0e).uleb(cfa);
		entry(w, fde_body);

		std::string source = ".section .debug_frame,\"\",@progbits\n";
		for (uint8_t b : w.b)
			source += ".byte " + std::to_string(b) + "\n";
		fs::path object = dir / "set_loc.o";
		ASSERT_TRUE(compile("gcc", source, "-c", object, "assembler"));
		BfPtr obf = open_bf(object);
		ASSERT_NE(obf, nullptr);
		vx_dwarf_unwind_populate(&u, ".debug_frame", obf.get(), w.b.data(), w.b.data() + w.b.size(), 0, 0);
		vx_error error{};
		ASSERT_TRUE(vx_dwarf_unwind_parse(&u, nullptr, &error)) << error.message;
		const vx_arch *arch = vx_arch_get(VX_ARCH_T_X86_64);
		OracleFrames llvm = llvm_frames(object, ".debug_frame");
		ASSERT_EQ(llvm.fdes.size(), 1u);
		EXPECT_EQ(llvm.fdes.begin()->second.rows.size(), 3u);
		EXPECT_EQ(expect_rows_match(Notation::LlvmX86, llvm, &u, arch), 3u);
		if (c.address_size == 8) {
			EXPECT_EQ(expect_rows_match(Notation::Readelf, vxi::test::readelf_frames(object, ".debug_frame"), &u, arch),
			    3u);
		}
		vx_dwarf_unwind_deinit(&u);
		u = {};
	}
}

// A CIE and an FDE that define no CFA rule: the step fails on the CFA,
// which the debug log names as such, under either personality.
TEST_F(CfiCrafted, NoCfaRuleFailsTheStepNamingTheCfa)
{
	W w = cie(0, 0x1b, {0x90, 0x01}); // only DW_CFA_offset rip
	uint64_t offset = w.b.size();
	fde(w, 0x1000, 0x10, {0x41, 0x83, 0x02}); // advance 1; DW_CFA_offset rbx
	populate(w.b);
	MemoryProcess mp(VX_ARCH_T_X86_64);
	mp.memory(0x7000, std::vector<uint8_t>(32, 0x11));
	for (vx_personality personality : {VX_PERSONALITY_STRICT, VX_PERSONALITY_GDB}) {
		SCOPED_TRACE(personality);
		mp.process.options.personality = personality;
		LogCapture log;
		vx_unwind_cursor cursor = mp.cursor({{7, 0x7000}, {16, 0x1004}});
		vx_register_set out{};
		vx_error error{};
		EXPECT_FALSE(vx_dwarf_unwind_apply_fde_from_offset(&cursor, &u, static_cast<uint32_t>(offset), &out, &error));
		EXPECT_TRUE(LogCapture::contains("Failed to unwind CFA from PC 0x1004")) << LogCapture::text();
		if (personality == VX_PERSONALITY_STRICT) {
			EXPECT_STREQ(error.message, "register is unavailable");
			EXPECT_TRUE(LogCapture::contains("Invalidating register CFA as default")) << LogCapture::text();
		} else {
			EXPECT_STREQ(error.message, "failed to copy value of register");
		}
		EXPECT_EQ(error.error, mp.process.arch->n_registers);
	}
}

TEST_F(CfiCrafted, TerminatorInTheMiddleAndInversionsAreSorted)
{
	W w = cie();
	fde(w, 0x2000, 0x10, {});
	w.u32(0);
	fde(w, 0x1000, 0x20, {});
	populate(w.b);
	vx_error error{};
	ASSERT_TRUE(vx_dwarf_unwind_parse(&u, nullptr, &error)) << error.message;
	ASSERT_EQ(vx_array_fde_size(u.fdes.list), 2u);
	EXPECT_EQ(vx_array_fde_get(u.fdes.list, 0)->range.start, 0x1000u);
	EXPECT_EQ(vx_array_fde_get(u.fdes.list, 1)->range.end, 0x2010u);
	EXPECT_EQ(vx_dwarf_unwind_fde_search(&u, 0x101f)->range.start, 0x1000u);
	EXPECT_EQ(vx_dwarf_unwind_fde_search(&u, 0x1020), nullptr);
}

TEST_F(CfiCrafted, HeaderTableMustEndWithinTheHeader)
{
	W w = cie();
	fde(w, 0x1000, 0x20, {});
	populate(w.b, VX_DWARF_UNWIND_F_EH | VX_DWARF_UNWIND_F_HDR);
	// version 1, eh_frame_ptr omitted, count udata4, table 0x3b, count huge
	W hdr;
	hdr.u8(1).u8(0xff).u8(0x03).u8(0x3b).u32(0x20000001).u32(0).u32(0);
	u.fdes.hdr_start = hdr.b.data();
	u.fdes.hdr_end = hdr.b.data() + hdr.b.size();
	vx_error error{};
	vx_dwarf_unwind_fde *found = nullptr;
	EXPECT_FALSE(vx_dwarf_unwind_fde_find_lookup(&u, nullptr, 0x1000, &found, &error));
	EXPECT_TRUE(u.flags & VX_DWARF_UNWIND_F_HDR_BAD);
	EXPECT_FALSE(vx_dwarf_unwind_fde_find_lookup(&u, nullptr, 0x1000, &found, &error));
	EXPECT_STREQ(error.message, "failed to parse header");
}

TEST(CfiEncoding, PointerEncodingBytes)
{
	struct Case {
		uint8_t byte;
		bool ok;
		vx_dwarf_unwind_pe_rep rep;
		vx_dwarf_unwind_pe_rel rel;
		uint32_t flags;
	} cases[] = {
	    {0x1b, true, VX_DWARF_UNWIND_PE_REP_DATA4, VX_DWARF_UNWIND_PE_REL_PC, VX_DWARF_UNWIND_PE_F_SIGNED},
	    {0x9b, true, VX_DWARF_UNWIND_PE_REP_DATA4, VX_DWARF_UNWIND_PE_REL_PC,
		VX_DWARF_UNWIND_PE_F_SIGNED | VX_DWARF_UNWIND_PE_F_INDIRECT},
	    {0xff, true, VX_DWARF_UNWIND_PE_REP_ABS, VX_DWARF_UNWIND_PE_REL_ABS, VX_DWARF_UNWIND_PE_F_OMIT},
	    {0x3b, true, VX_DWARF_UNWIND_PE_REP_DATA4, VX_DWARF_UNWIND_PE_REL_DATA, VX_DWARF_UNWIND_PE_F_SIGNED},
	    {0x05, false, {}, {}, 0},
	    {0x50, false, {}, {}, 0},
	};
	for (const auto &c : cases) {
		vx_dwarf_unwind_ptr_encoding e{};
		EXPECT_EQ(vx_dwarf_unwind_parse_ptr_encoding(&e, c.byte), c.ok) << int(c.byte);
		if (c.ok) {
			EXPECT_EQ(e.rep, c.rep);
			EXPECT_EQ(e.rel, c.rel);
			EXPECT_EQ(e.flags, c.flags);
		}
	}
}

} // namespace
