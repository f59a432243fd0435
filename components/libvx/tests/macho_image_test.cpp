// Crafted Mach-O images and fat files from the test generator: symbol
// sizes, section names, refused files, and load commands, sections and
// symbol tables that lie about their sizes. Each must give a clear refusal
// or an empty answer, never a read outside the file.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "elf_fixtures.h"
#include "macho_image.h"

using namespace vxi::test;

namespace {

// Builds the image most tests start from: an unmapped zero segment, then __TEXT at 0x1000 holding
// 0x60 bytes of __text and, from 0x1060, the eight bytes of "constant" in __const, plus three
// symbols inside __text. Tests below push onto segments[1], which is __TEXT, and patch byte
// offsets worked out from exactly this layout, so changing it moves those offsets.
MachoImage base_image()
{
	MachoImage img;
	MachoSegment zero;
	zero.name = "__PAGEZERO";
	zero.vmsize = 0x1000;
	img.segments.push_back(zero);
	MachoSegment text;
	text.name = "__TEXT";
	text.vmaddr = 0x1000;
	text.vmsize = 0x1000;
	// With the standard protection bits, 5 is read and execute; MapsSkipEmptySegments expects it
	// to come out as ELF's 4 | 1.
	text.initprot = 5;
	text.sections.push_back({"__text", "", 0x1000, Bytes(0x60, 0x90), 4});
	text.sections.push_back({"__const", "", 0x1060, bytes_of("constant"), 3});
	img.segments.push_back(text);
	img.symbols = {{"_a", 0x0F, 1, 0x1000}, {"_b", 0x0F, 1, 0x1010}, {"_c", 0x0E, 1, 0x1040}};
	return img;
}

// b is taken by value, so the caller's bytes stay untouched and every case built from one good
// image gets its own patched copy.
Bytes patch(Bytes b, const std::function<void(Bytes &)> &f)
{
	f(b);
	return b;
}

// Collects every symbol as name to (address, size); an image whose symbol table cannot be loaded
// gives an empty map, and a repeated name keeps the last record seen.
std::map<std::string, std::pair<uint64_t, uint64_t>> symbols_of(vx_bf *bf)
{
	std::map<std::string, std::pair<uint64_t, uint64_t>> out;
	if (!vx_bf_symtab(bf))
		return out;
	vx_bf_symbol_iterator it{};
	vx_bf_symbol_iterator_init(&it, bf);
	vx_bf_symbol s{};
	while (vx_bf_symbol_iterator_next(&it, &s) == VX_BF_ITER_OK)
		out[s.name] = {s.address, s.size};
	return out;
}

// The command layout of base_image(): the zero segment, then __TEXT.
constexpr uint64_t kText = MachoImage::kFirstCommand + 72;
// A segment command is 72 bytes, so the zero segment's command, which has no sections, ends where
// __TEXT's command (kText) begins. __TEXT's 80-byte section records start 72 bytes after that. The
// warnings below place the first command at 0x20, which puts these two offsets at 0x68 and 0xb0.
constexpr uint64_t kTextSections = kText + 72;

// Only section-defined symbols are kept, private externs included, and each is sized up to the
// next one by address. So _a at 0x1000 gets 0x1010 - 0x1000 = 0x10 and _b gets 0x1040 - 0x1010 =
// 0x30, while _c, which has no neighbour, is expected to get 32768. The undefined, absolute and
// debugging records are absent from want.
TEST(MachoImage, SymbolsAreSizedToTheirNeighbour)
{
	TempDir dir;
	MachoImage img = base_image();
	// Out of order, with records that are not section definitions: an
	// undefined one, an absolute one, a debugging entry; a private extern
	// counts.
	img.symbols = {{"_c", 0x1E, 1, 0x1040}, {"_undef", 0x01, 0, 0}, {"_abs", 0x03, 0, 0x1020},
	    {"_stab", 0x24, 1, 0x1030}, {"_a", 0x0F, 1, 0x1000}, {"_b", 0x0E, 1, 0x1010}};
	BfPtr bf = open_image(dir, img.build());
	ASSERT_NE(bf, nullptr);
	using P = std::pair<uint64_t, uint64_t>;
	std::map<std::string, P> want = {{"_a", P{0x1000, 0x10}}, {"_b", P{0x1010, 0x30}}, {"_c", P{0x1040, 32768}}};
	EXPECT_EQ(symbols_of(bf.get()), want);
	// The base address is __TEXT's vmaddr, not the zero segment's 0.
	EXPECT_EQ(bf->base.vaddr_64, 0x1000u);
}

// A PIE executable is expected as VX_BF_TYPE_REL whatever its architecture, an executable without
// the PIE flag as EXEC and a dylib as DYN; the last case uses a filetype and cputype outside these
// and gets OTHER and UNKNOWN.
TEST(MachoImage, TypesAndArchitectures)
{
	struct Case {
		uint32_t filetype, flags, cputype;
		vx_bf_type type;
		vx_arch_type arch;
	} cases[] = {
	    {kMachoExecute, 0, kMachoX86_64, VX_BF_TYPE_EXEC, VX_ARCH_T_X86_64},
	    {kMachoExecute, kMachoPie, kMachoArm64, VX_BF_TYPE_REL, VX_ARCH_T_AARCH64},
	    {kMachoDylib, kMachoPie, kMachoX86_64, VX_BF_TYPE_DYN, VX_ARCH_T_X86_64},
	    {1, 0, 0x01000012, VX_BF_TYPE_OTHER, VX_ARCH_T_UNKNOWN},
	};
	TempDir dir;
	for (const Case &c : cases) {
		MachoImage img = base_image();
		img.filetype = c.filetype;
		img.flags = c.flags;
		img.cputype = c.cputype;
		BfPtr bf = open_image(dir, img.build());
		ASSERT_NE(bf, nullptr);
		EXPECT_EQ(bf->type, c.type) << c.filetype;
		EXPECT_EQ(bf->arch_type, c.arch) << c.cputype;
	}
}

// A sectname of 16 bytes runs on into segname, and stops there.
TEST(MachoImage, SectionNamesStopAtThirtyTwoBytes)
{
	TempDir dir;
	MachoImage img = base_image();
	// Both names fill all 16 sectname bytes with no terminator and this segname fills its 16 too,
	// so the name read is 32 bytes long; the next segname is shorter, and that name ends after
	// "__DWARF".
	img.segments[1].sections.push_back({"__apple_namespac", "__DWARF_SEGMENT_", 0x1070, Bytes(4, 1), 0});
	img.segments[1].sections.push_back({"__debug_str_offs", "__DWARF", 0x1080, Bytes(4, 2), 0});
	BfPtr bf = open_image(dir, img.build());
	ASSERT_NE(bf, nullptr);
	EXPECT_NE(vx_bf_section_find(bf.get(), "__apple_namespac__DWARF_SEGMENT_", 0), nullptr);
	EXPECT_NE(vx_bf_section_find(bf.get(), "__debug_str_offs__DWARF", 0), nullptr);
	// Index 2 is the first section pushed here, after __text and __const.
	vx_bf_section *s = vx_bf_section_get(bf.get(), 2);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(std::string(s->name).size(), 32u);
}

// Each case is opened straight through vx_bf_open_md so that the recognised flag can be checked;
// only the last case is recognised as Mach-O, and it still fails to open.
TEST(MachoImage, RefusedFiles)
{
	TempDir dir;
	Bytes x86 = base_image().build();
	MachoImage arm_img = base_image();
	arm_img.cputype = kMachoArm64;
	Bytes arm = arm_img.build();
	struct Case {
		const char *what;
		Bytes file;
		bool recognised;
	} cases[] = {
	    {"fat without x86-64", fat_file({{kMachoArm64, arm}}), false},
	    {"32-bit image", patch(x86, [](Bytes &b) { put32(b, 0, 0xFEEDFACE); }), false},
	    {"fat with no records", patch(fat_file({{kMachoX86_64, x86}}), [](Bytes &b) { b[7] = 0; }), false},
	    {"fat slice at offset 0", patch(fat_file({{kMachoX86_64, x86}}), [](Bytes &b) { put32(b, 16, 0); }),
	        false},
	    {"fat slice not an image", patch(fat_file({{kMachoX86_64, x86}}), [](Bytes &b) { b[4096] = 0; }), false},
	    // Billions of records claimed in a small file: refused without
	    // reading past it.
	    {"fat with a huge count", patch(fat_file({{kMachoArm64, arm}}), [](Bytes &b) { b[4] = 0x7f; }), false},
	    {"short file", Bytes{0xCF, 0xFA}, false},
	    // Recognised, but the load commands cannot be walked.
	    {"too many commands", patch(x86, [](Bytes &b) { put32(b, 16, 0xFFFFFFFF); }), true},
	};
	// The fat patches touch big-endian header fields: b[7] clears the low byte of the record
	// count, leaving 0 records; b[4] = 0x7f raises its high byte; offset 16 is the first record's
	// slice offset; b[4096] is taken to be the slice's first byte. In a thin image, offset 16 is
	// the header's command count.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		write_file(dir / "file", c.file);
		init_library();
		vx_bf_header_md header{};
		// Starting from the opposite of the expected answer means the check fails unless the call
		// itself writes recognised.
		bool recognised = !c.recognised;
		vx_bf *bf = vx_bf_open_md((dir / "file").c_str(), 0, 0, &header, &recognised);
		EXPECT_EQ(bf, nullptr);
		if (bf != nullptr)
			vx_bf_close(bf);
		EXPECT_EQ(recognised, c.recognised);
	}
	// The unsupported magic is named.
	LogCapture log;
	write_file(dir / "file", patch(x86, [](Bytes &b) { put32(b, 0, 0xFEEDFACE); }));
	EXPECT_EQ(open_bf(dir / "file"), nullptr);
	EXPECT_TRUE(LogCapture::contains("unsupported Mach-O type: magic=feedface")) << LogCapture::text();
}

// Load commands and segments that lie about their sizes end the walk as a
// failed read, with the warning that names where.
TEST(MachoImage, LyingLoadCommandsFailTheRead)
{
	TempDir dir;
	Bytes good = base_image().build();
	uint64_t size = good.size();
	struct Case {
		const char *what;
		Bytes file;
		std::string warning;
	} cases[] = {
	    {"cmdsize 0", patch(good, [](Bytes &b) { put32(b, 36, 0); }),
	        "unable to read load command header at offset: 0x20"},
	    {"cmdsize 7", patch(good, [](Bytes &b) { put32(b, 36, 7); }),
	        "unable to read load command header at offset: 0x20"},
	    {"cmdsize past the image", patch(good, [&](Bytes &b) { put32(b, kText + 4, uint32_t(size)); }),
	        "unable to read load command header at offset: 0x68"},
	    {"one command too many", patch(good, [](Bytes &b) { put32(b, 16, 4); }),
	        "unable to read load command header at offset: "},
	    {"segment shorter than its record", patch(good, [](Bytes &b) { put32(b, 36, 64); }),
	        "unexpected failure reading segment command  at offset 0x20"},
	    {"more sections than the command holds", patch(good, [](Bytes &b) { put32(b, kText + 64, 3); }),
	        "unable to read Mach-O section at offset: 0xb0"},
	    {"sections overflowing 32 bits", patch(good, [](Bytes &b) { put32(b, kText + 64, 0x3333334); }),
	        "unable to read Mach-O section at offset: 0xb0"},
	};
	// Offset 36 is the first command's cmdsize (0x20 + 4), kText + 4 is __TEXT's cmdsize and kText
	// + 64 is its nsects. Sizes 0 and 7 cannot hold a command header, and 64 is under the 72 a
	// segment needs. With nsects 0x3333334 the records need 0x3333334 * 80 = 0x100000040 bytes,
	// which is only 0x40 in 32 bits, yet the read must still fail at 0xb0.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		LogCapture log;
		EXPECT_EQ(open_image(dir, c.file), nullptr);
		EXPECT_TRUE(LogCapture::contains(c.warning)) << LogCapture::text();
	}
}

// Sections and symbol tables pointing outside the image: no bytes, no
// symbols, and the file stays usable.
TEST(MachoImage, OutOfRangeDataIsRefused)
{
	TempDir dir;
	Bytes good = base_image().build();
	// The symtab command follows __TEXT's two 80-byte section records. Its patched fields sit at
	// +8 (symbol offset), +12 (symbol count) and +16 (string table offset), and a section record's
	// size and offset sit at +40 and +48.
	uint64_t symtab = kTextSections + 2 * 80;
	struct Case {
		const char *what;
		Bytes file;
		bool text_readable;
		size_t symbols;
		std::string warning;
	} cases[] = {
	    {"section offset past the file", patch(good, [](Bytes &b) { put32(b, kTextSections + 48, 0xFFFFFF00); }),
	        false, 3, ""},
	    {"section size past the file", patch(good, [](Bytes &b) { put32(b, kTextSections + 40, 0xFFFFFF); }),
	        false, 3, ""},
	    {"string table past the file", patch(good, [&](Bytes &b) { put32(b, symtab + 16, 0xFFFFFF00); }), true,
	        0, "unable to read string table from symtab at offset"},
	    {"more symbols than the file holds", patch(good, [&](Bytes &b) { put32(b, symtab + 12, 0x10000000); }),
	        true, 3, "unable to read nlist_64 symbol at offset"},
	    {"symbols past the file", patch(good, [&](Bytes &b) { put32(b, symtab + 8, 0xFFFFFFF0); }), true, 0,
	        "unable to read nlist_64 symbol at offset"},
	    {"name index past the strings", patch(good, [&](Bytes &b) { put32(b, good.size() - 11 - 48, 0xFFFF); }),
	        true, 3, ""},
	};
	// Every case still opens, and __const must read its eight bytes each time, so a refusal stays
	// with the broken field. A bad section offset or size loses only __text's bytes, and the three
	// symbols remain. A bad string table or a bad symbol offset gives no symbols. An oversized
	// count still yields three. An empty warning means no log text is checked.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		LogCapture log;
		BfPtr bf = open_image(dir, c.file);
		ASSERT_NE(bf, nullptr);
		EXPECT_EQ(section_data(bf.get(), "__text").has_value(), c.text_readable);
		EXPECT_EQ(section_data(bf.get(), "__const"), std::optional<Bytes>(bytes_of("constant")));
		EXPECT_EQ(symbols_of(bf.get()).size(), c.symbols);
		if (!c.warning.empty()) {
			EXPECT_TRUE(LogCapture::contains(c.warning)) << LogCapture::text();
		}
	}
}

// Without a symtab command the image still opens; the failed symtab read is logged at offset 0 and
// no symbols are given.
TEST(MachoImage, WithoutSymbolTableThereAreNoSymbols)
{
	TempDir dir;
	MachoImage img = base_image();
	img.with_symtab = false;
	LogCapture log;
	BfPtr bf = open_image(dir, img.build());
	ASSERT_NE(bf, nullptr);
	EXPECT_TRUE(symbols_of(bf.get()).empty());
	EXPECT_TRUE(LogCapture::contains("unable to read symtab command at offset 0")) << LogCapture::text();
}

} // namespace

namespace {

// Of two LC_SYMTAB commands the last one is used.
TEST(MachoImage, LastSymtabCommandWins)
{
	TempDir dir;
	// The zero segment's command becomes a first, bogus LC_SYMTAB.
	Bytes file = patch(base_image().build(), [](Bytes &b) { put32(b, MachoImage::kFirstCommand, 2); });
	LogCapture log;
	BfPtr bf = open_image(dir, file);
	ASSERT_NE(bf, nullptr);
	// The real symtab command sits at kTextSections + 2 * 80 = 0xb0 + 0xa0 = 0x150, the offset
	// this warning names, and the three symbols read show that it is the one used.
	EXPECT_TRUE(LogCapture::contains(
	    "multiple LC_SYMTAB load commands encountered; using the last one found at offset 0x150."))
	    << LogCapture::text();
	EXPECT_EQ(symbols_of(bf.get()).size(), 3u);
}

} // namespace

namespace {

// Segments with no memory are not maps; protections become ELF's bits.
TEST(MachoImage, MapsSkipEmptySegments)
{
	TempDir dir;
	MachoImage img = base_image();
	img.segments[0].vmsize = 0;
	img.segments.push_back({"__DATA", 0x2000, 0x1000, 3, {{"__data", "", 0x2000, Bytes(8, 1), 3}}});
	BfPtr bf = open_image(dir, img.build());
	ASSERT_NE(bf, nullptr);
	vx_bf_map_iterator it{};
	uint32_t count = 0;
	// The count from vx_bf_map_iterator_init covers every segment, 3 here, the empty zero segment
	// included, but the walk yields only the two with memory. initprot 5 (read, execute) becomes 4
	// | 1 and 3 (read, write) becomes 4 | 2, and each map spans the segment's vmsize.
	ASSERT_TRUE(vx_bf_map_iterator_init(&it, bf.get(), &count));
	EXPECT_EQ(count, 3u);
	std::vector<std::pair<uint64_t, uint32_t>> maps;
	vx_bf_map map{};
	while (vx_bf_map_iterator_next(&it, &map) == VX_BF_ITER_OK) {
		maps.push_back({map.start, map.p_flags});
		EXPECT_EQ(map.end - map.start, 0x1000u);
	}
	vx_bf_map_iterator_deinit(&it);
	std::vector<std::pair<uint64_t, uint32_t>> want = {{0x1000, 4 | 1}, {0x2000, 4 | 2}};
	EXPECT_EQ(maps, want);
}

} // namespace
