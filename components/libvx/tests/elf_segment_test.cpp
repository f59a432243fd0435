// Loadable segments classified for a process map, and the map iterator,
// on crafted segment tables.
#include <gtest/gtest.h>

#include "elf_fixtures.h"
#include "vx/bf.h"

using namespace vxi::test;

namespace {

// offset is both the segment's file offset and its distance from the base virtual address.
struct Seg {
	uint64_t offset;
	uint32_t perm;
};

struct SegCase {
	const char *what;
	std::vector<Seg> segments;
	std::vector<uint32_t> want_flags;
	bool want_text;
};

constexpr uint32_t R = PF_R, W = PF_W, X = PF_X;
// Classification flags a load segment can carry; one segment may have several, as T | D.
constexpr uint32_t T = VX_BF_SEGMENT_TEXT, D = VX_BF_SEGMENT_DATA, O = VX_BF_SEGMENT_OTHER;

TEST(ElfSegments, ClassificationTable)
{
	// Expected flags are matched to the segments by position; want_text is what vx_bf_segment_stat
	// should return.
	const std::vector<SegCase> cases = {
	    {"text then data", {{0, R | X}, {0x1000, R | W}}, {T, D}, true},
	    {"split text: read-only, code, read-only, data", {{0, R}, {0x1000, R | X}, {0x2000, R}, {0x3000, R | W}},
	        {T, O, D, O}, true},
	    {"no segment at offset 0, code first", {{0x1000, R | X}, {0x2000, R | W}}, {T, D}, true},
	    {"nothing executable", {{0x1000, R}, {0x2000, R | W}}, {0, 0}, false},
	    {"one writable code segment is data as well", {{0, R | W | X}}, {T | D}, true},
	    {"no load segment", {}, {}, false},
	};
	for (const SegCase &c : cases) {
		SCOPED_TRACE(c.what);
		ElfImage img;
		// Without a section table only the program headers can drive the classification.
		img.with_section_table = false;
		uint64_t vaddr = 0x400000;
		for (const Seg &s : c.segments) {
			ElfSegment p;
			p.flags = s.perm;
			p.vaddr = vaddr + s.offset;
			// Each segment covers 0x800 bytes of memory but claims no file bytes.
			p.memsz = 0x800;
			p.data = Bytes(8);
			p.p_offset = s.offset;
			p.p_filesz = 0;
			img.segments.push_back(p);
		}
		Bytes b = img.build();
		// Padding to 0x4000 keeps every p_offset, up to 0x3000, inside the file.
		b.resize(std::max<size_t>(b.size(), 0x4000));
		TempDir dir;
		BfPtr bf = open_image(dir, b);
		ASSERT_NE(bf, nullptr);
		vx_bf_segment_md md{};
		EXPECT_EQ(vx_bf_segment_stat(bf.get(), &md), c.want_text);
		ASSERT_EQ(md.load_count, c.want_flags.size());
		for (size_t i = 0; i < md.load_count; i++) {
			EXPECT_EQ(md.load[i].flag, c.want_flags[i]) << i;
			EXPECT_EQ(md.load[i].addr, vaddr + c.segments[i].offset);
			EXPECT_EQ(md.load[i].perm, c.segments[i].perm);
		}
		// Releases what vx_bf_segment_stat filled into md, once per case.
		vx_bf_segment_stat_deinit(&md);
	}
}

TEST(ElfSegments, MapIteratorSkipsEmptyAndWrappingSegments)
{
	ElfImage img;
	img.with_section_table = false;
	auto load = [](uint64_t vaddr, uint64_t memsz, uint32_t type = PT_LOAD) {
		ElfSegment p;
		p.type = type;
		p.vaddr = vaddr;
		p.memsz = memsz;
		p.data = Bytes(8);
		return p;
	};
	// The third segment wraps: 0xffffffffffffffef + 0x100 overflows 64 bits; the note has size 0.
	// The count still reports all four headers.
	img.segments = {load(0x1000, 0x100), load(0x2000, 0, PT_NOTE), load(UINT64_MAX - 0x10, 0x100),
	    load(0x5000, 0x800)};
	// The note carries no data bytes.
	img.segments[1].data.clear();
	TempDir dir;
	BfPtr bf = open_image(dir, img.build());
	ASSERT_NE(bf, nullptr);
	vx_bf_map_iterator it{};
	uint32_t count = 0;
	ASSERT_TRUE(vx_bf_map_iterator_init(&it, bf.get(), &count));
	EXPECT_EQ(count, 4u);
	std::vector<std::pair<uint64_t, uint64_t>> seen;
	vx_bf_map m{};
	while (vx_bf_map_iterator_next(&it, &m) == VX_BF_ITER_OK) {
		seen.emplace_back(m.start, m.end);
		// Each mapped segment reports the 8 data bytes its header was built with.
		EXPECT_EQ(m.data_size, 8u);
	}
	vx_bf_map_iterator_deinit(&it);
	EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{{0x1000, 0x1100}, {0x5000, 0x5800}}));
}

TEST(ElfSegments, PrintedHeaderSectionsAndSymbols)
{
	TempDir dir;
	BfPtr bf = open_bf(make_program(dir, "printed", "-O0"));
	ASSERT_NE(bf, nullptr);
	char *text = nullptr;
	size_t size = 0;
	// open_memstream collects the printed text in a malloc'd buffer; text and size are valid only
	// after fclose, and the buffer is freed once copied.
	FILE *out = open_memstream(&text, &size);
	vx_bf_print(out, bf.get(), 0);
	fclose(out);
	std::string s(text, size);
	free(text);
	// The printout is checked by substrings rather than parsed in full.
	for (const char *want : {"\"type\": \"shared object file\"", "\"machine\": \"AMD64\"", "\"class\": \"64-bit\"",
	         "\"data\": \"little-endian\"", "\".text\": {", "\"type\": \"program defined bits\"",
	         "\"type\": \"linker symbol table\"", "\"main\": {", "\"type\": \"function entry point\""})
		EXPECT_NE(s.find(want), std::string::npos) << want;
}

} // namespace
