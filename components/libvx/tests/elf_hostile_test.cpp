// Crafted ELF files: every header field and offset the adapter takes from a
// file, out of bounds or inconsistent. Each must give a clear refusal or an
// empty answer, never a read outside the file.
#include <gtest/gtest.h>

#include <functional>

#include "elf_fixtures.h"
#include "vx/bf.h"

namespace fs = std::filesystem;
using namespace vxi::test;

namespace {

// A small executable: a note segment, a load segment and a few sections.
ElfImage base_image()
{
	// Section 0 is the null section, 1 is .text and 2 is .data; tests below index sections by
	// these numbers.
	ElfImage img;
	img.segments.push_back(segment(PT_NOTE, note(1, cname("CORE"), Bytes(8, 7))));
	img.segments.push_back(segment(PT_LOAD, Bytes(32, 0x90), PF_R | PF_X, 0x400000));
	img.add(section(".text", SHT_PROGBITS, Bytes(32, 0x90)));
	img.add(section(".data", SHT_PROGBITS, bytes_of("abcdefgh")));
	return img;
}

// Works on a copy: the built image passed in is changed by f and returned.
Bytes patch(Bytes b, const std::function<void(Bytes &)> &f)
{
	f(b);
	return b;
}

// Two sentinels keep failures apart from sizes: SIZE_MAX when the section is not found, SIZE_MAX-1
// when it is found but the read fails. Otherwise it returns the size read, which may be 0.
size_t section_size(vx_bf *bf, const char *name, const void **data = nullptr)
{
	vx_bf_section *s = vx_bf_section_find(bf, name, 0);
	if (s == nullptr)
		return SIZE_MAX;
	size_t size = SIZE_MAX;
	const void *d = vx_bf_section_read(bf, s, &size, nullptr);
	if (data != nullptr)
		*data = d;
	return d == nullptr ? SIZE_MAX - 1 : size;
}

// A missing section records a test failure but returns a zeroed stat, so the caller's checks still
// run.
struct vx_bf_section_stat stat_of(vx_bf *bf, uint32_t index)
{
	struct vx_bf_section_stat st{};
	vx_bf_section *s = vx_bf_section_get(bf, index);
	EXPECT_NE(s, nullptr) << "section " << index;
	if (s != nullptr) {
		EXPECT_TRUE(vx_bf_section_stat(s, &st));
	}
	return st;
}

// Counts sections by probing indices until the first that returns null.
uint32_t sections_of(vx_bf *bf)
{
	uint32_t n = 0;
	while (vx_bf_section_get(bf, n) != nullptr)
		n++;
	return n;
}

void no_sections_one_note(vx_bf *bf)
{
	EXPECT_EQ(vx_bf_section_get(bf, 0), nullptr);
	EXPECT_EQ(vx_bf_section_find(bf, ".data", 0), nullptr);
	EXPECT_EQ(notes_of(bf).size(), 1u);
}

// The image with a copy of its section-name table as section 1, named by
// e_shstrndx: its records stay readable when the table loses its last one.
ElfImage names_first(ElfImage img)
{
	// Section 1 becomes a second name table holding each non-empty name and then ".shstrtab", and
	// e_shstrndx points at it. Cutting the last record then removes only the original table, not
	// the names.
	Bytes names{0};
	for (const ElfSection &s : img.sections) {
		if (!s.name.empty()) {
			names.insert(names.end(), s.name.begin(), s.name.end());
			names.push_back(0);
		}
	}
	// The view is 10 characters long, so it includes the name's closing NUL.
	for (char c : std::string_view(".shstrtab\0", 10))
		names.push_back(static_cast<uint8_t>(c));
	img.sections.insert(img.sections.begin() + 1, section("", SHT_STRTAB, names));
	img.e_shstrndx = 1;
	return img;
}

struct OpenCase {
	const char *what;
	std::function<Bytes()> make;
	bool opens;
	// The check runs only on an image that opened.
	std::function<void(vx_bf *)> check = nullptr;
};

// Opens each case's image: it must open or be refused as the case says,
// and an opened file must pass the case's check.
void run_cases(const std::vector<OpenCase> &cases)
{
	for (const OpenCase &c : cases) {
		SCOPED_TRACE(c.what);
		TempDir dir;
		BfPtr bf = open_image(dir, c.make());
		EXPECT_EQ(bf != nullptr, c.opens);
		if (bf != nullptr && c.check)
			c.check(bf.get());
	}
}

size_t occurrences(const std::string &text, const std::string &needle)
{
	size_t n = 0;
	// Searches again from at+1, so overlapping matches are counted too.
	for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
		n++;
	return n;
}

// Offsets of the ELF64 file header fields.
enum : uint64_t { E_PHOFF = 32, E_SHOFF = 40, E_PHENTSIZE = 54, E_PHNUM = 56, E_SHENTSIZE = 58, E_SHNUM = 60 };

TEST(ElfHostile, HeaderAndTableBounds)
{
	ElfImage ok = base_image();
	std::vector<OpenCase> cases = {
	    {"well formed", [&] { return ok.build(); }, true,
	        [](vx_bf *bf) {
		        EXPECT_EQ(section_size(bf, ".data"), 8u);
		        EXPECT_EQ(notes_of(bf).size(), 1u);
	        }},
	    {"shorter than the identification", [&] { Bytes b = ok.build(); b.resize(10); return b; }, false},
	    {"identification only", [&] { Bytes b = ok.build(); b.resize(16); return b; }, false},
	    {"cut inside the header", [&] { Bytes b = ok.build(); b.resize(63); return b; }, false},
	    {"not ELF", [&] { return patch(ok.build(), [](Bytes &b) { b[1] = 'X'; }); }, false},
	    {"big-endian", [&] { ElfImage i = ok; i.ei_data = ELFDATA2MSB; return i.build(); }, false},
	    {"32-bit", [&] { ElfImage i = ok; i.ei_class = ELFCLASS32; return i.build(); }, false},
	    // A section table that cannot be read leaves a file without
	    // sections; its segments and notes stay.
	    {"section table beyond the file", [&] { ElfImage i = ok; i.e_shoff = 1u << 30; return i.build(); }, true,
	        no_sections_one_note},
	    {"section table end wraps", [&] { ElfImage i = ok; i.e_shoff = UINT64_MAX - 64; return i.build(); }, true,
	        no_sections_one_note},
	    // The name table is the last record: the sections before it stay,
	    // without names.
	    {"section table cut by the file end", [&] { Bytes b = ok.build(); b.resize(b.size() - 1); return b; }, true,
	        [&](vx_bf *bf) {
		        EXPECT_EQ(vx_bf_section_get(bf, ok.shstrtab_index()), nullptr);
		        ASSERT_NE(vx_bf_section_get(bf, 2), nullptr);
		        EXPECT_EQ(vx_bf_section_get(bf, 2)->name, nullptr);
		        EXPECT_EQ(stat_of(bf, 2).size, 8u);
		        EXPECT_EQ(notes_of(bf).size(), 1u);
	        }},
	    {"section table cut after its name table", [&] { Bytes b = names_first(ok).build(); b.resize(b.size() - 1); return b; },
	        true,
	        [](vx_bf *bf) {
		        EXPECT_EQ(section_size(bf, ".data"), 8u);
		        EXPECT_EQ(section_size(bf, ".text"), 32u);
		        EXPECT_EQ(notes_of(bf).size(), 1u);
	        }},
	    {"no section count, section table beyond the file",
	        [&] {
		        ElfImage i = ok;
		        i.e_shnum = 0;
		        i.e_shoff = 1u << 30;
		        return i.build();
	        },
	        true, no_sections_one_note},
	    {"name table index SHN_XINDEX without a section table",
	        [&] {
		        ElfImage i = ok;
		        i.with_section_table = false;
		        i.e_shstrndx = SHN_XINDEX;
		        return i.build();
	        },
	        true, no_sections_one_note},
	    // 64-byte records read every 32 bytes: record 2 is section 1.
	    {"section records closer than a header", [&] { ElfImage i = ok; i.e_shentsize = 32; return i.build(); }, true,
	        [&](vx_bf *bf) {
		        EXPECT_EQ(stat_of(bf, 2).size, 32u);
		        EXPECT_EQ(stat_of(bf, 0).size, 0u);
		        EXPECT_EQ(notes_of(bf).size(), 1u);
	        }},
	    {"section records all at one place", [&] { ElfImage i = ok; i.e_shentsize = 0; return i.build(); }, true,
	        [&](vx_bf *bf) {
		        ASSERT_NE(vx_bf_section_get(bf, ok.shstrtab_index()), nullptr);
		        EXPECT_EQ(stat_of(bf, ok.shstrtab_index()).size, 0u);
		        EXPECT_EQ(notes_of(bf).size(), 1u);
	        }},
	    {"section records beyond the file's capacity",
	        [&] {
		        ElfImage i = ok;
		        i.e_shentsize = 0;
		        i.e_shnum = 60000;
		        return i.build();
	        },
	        true, [](vx_bf *bf) { EXPECT_LT(sections_of(bf), 60000u); }},
	    // The program headers must all be read.
	    {"segment table beyond the file", [&] { ElfImage i = ok; i.e_phoff = 1u << 30; return i.build(); }, false},
	    {"segment table end wraps", [&] { ElfImage i = ok; i.e_phoff = UINT64_MAX - 8; return i.build(); }, false},
	    {"segment count beyond the file", [&] { ElfImage i = ok; i.e_phnum = 60000; return i.build(); }, false},
	    {"segment table cut by the file end",
	        [&] {
		        ElfImage i = ok;
		        // Nothing after the segment table.
		        i.with_section_table = false;
		        i.sections.resize(1);
		        i.segments.pop_back();
		        i.segments[0].data.clear();
		        Bytes b = i.build();
		        b.resize(b.size() - 1);
		        return b;
	        },
	        false},
	    {"segment records closer than a header", [&] { ElfImage i = ok; i.e_phentsize = 40; return i.build(); }, true},
	    {"segment records all at one place", [&] { ElfImage i = ok; i.e_phentsize = 0; return i.build(); }, true,
	        [](vx_bf *bf) { EXPECT_EQ(notes_of(bf).size(), 2u); }},
	    {"no tables at all",
	        [&] {
		        ElfImage i = ok;
		        i.segments.clear();
		        i.with_section_table = false;
		        return i.build();
	        },
	        true, [](vx_bf *bf) { EXPECT_TRUE(notes_of(bf).empty()); }},
	};
	run_cases(cases);
}

// A file recognised as ELF whose program headers cannot be read fails for
// good: the open under the sysroot never falls back to the host's file of
// the same path.
TEST(ElfHostile, DamagedSegmentTableUnderTheSysrootIsFinal)
{
	TempDir dir;
	fs::path host = dir / "host" / "prog";
	fs::path root = dir / "root";
	// The copy inside the sysroot sits at the host path, so an open of the host path finds the
	// damaged copy first.
	fs::path shadow = root / fs::path(host).relative_path();
	fs::create_directories(host.parent_path());
	fs::create_directories(shadow.parent_path());
	write_file(host, base_image().build());
	ElfImage damaged = base_image();
	damaged.e_phoff = 1u << 30;
	write_file(shadow, damaged.build());

	init_library();
	std::string sysroot = root.string() + "/";
	vx_sysroot = sysroot.c_str();
	// Fallback is on, yet the refused copy must still not make the open try the host file.
	vx_sysroot_fallback = true;
	LogCapture log;
	vx_bf *bf = vx_bf_open(host.c_str(), 0, 0);
	vx_sysroot = nullptr;
	vx_sysroot_fallback = false;
	EXPECT_EQ(bf, nullptr) << "opened " << bf->path;
	if (bf != nullptr)
		vx_bf_close(bf);
	EXPECT_TRUE(LogCapture::contains(":[elf_read] Short read.")) << LogCapture::text();
	EXPECT_TRUE(LogCapture::contains("Failed to read file")) << LogCapture::text();
	// The fallback's "Attempting to open" line must not appear for the host path.
	EXPECT_FALSE(LogCapture::contains("Attempting to open [" + host.string() + "]")) << LogCapture::text();

	// The same file read without a sysroot opens.
	BfPtr plain = open_bf(host);
	EXPECT_NE(plain, nullptr);
}

// Counts past the 16-bit header fields live in section 0.
TEST(ElfHostile, ExtendedNumberingTable)
{
	ElfImage ok = base_image();
	uint16_t shnum = static_cast<uint16_t>(ok.sections.size() + 1);
	std::vector<OpenCase> cases = {
	    {"section count from section 0",
	        [&] {
		        ElfImage i = ok;
		        i.e_shnum = 0;
		        // With e_shnum 0 the section count is read from section 0's sh_size.
		        i.sections[0].sh_size = shnum;
		        return i.build();
	        },
	        true, [](vx_bf *bf) { EXPECT_EQ(section_size(bf, ".data"), 8u); }},
	    {"section count from section 0 beyond the file",
	        [&] {
		        ElfImage i = ok;
		        i.e_shnum = 0;
		        // A count of 2^40 from section 0 goes past the file, yet the file opens and .data
		        // stays readable.
		        i.sections[0].sh_size = uint64_t{1} << 40;
		        return i.build();
	        },
	        true,
	        [](vx_bf *bf) {
		        EXPECT_EQ(section_size(bf, ".data"), 8u);
		        EXPECT_EQ(notes_of(bf).size(), 1u);
	        }},
	    {"name table index from section 0",
	        [&] {
		        ElfImage i = ok;
		        i.e_shstrndx = SHN_XINDEX;
		        // SHN_XINDEX makes the name table's index come from section 0's sh_link.
		        i.sections[0].link = i.shstrtab_index();
		        return i.build();
	        },
	        true, [](vx_bf *bf) { EXPECT_EQ(section_size(bf, ".data"), 8u); }},
	    {"name table index from section 0 out of range",
	        [&] {
		        ElfImage i = ok;
		        i.e_shstrndx = SHN_XINDEX;
		        i.sections[0].link = 0x7FFFFFFF;
		        return i.build();
	        },
	        true, [](vx_bf *bf) { EXPECT_EQ(vx_bf_section_find(bf, ".data", 0), nullptr); }},
	    {"segment count from section 0",
	        [&] {
		        ElfImage i = ok;
		        // PN_XNUM makes the segment count come from section 0's sh_info; 2 matches the
		        // base image.
		        i.e_phnum = PN_XNUM;
		        i.sections[0].info = 2;
		        return i.build();
	        },
	        true, [](vx_bf *bf) { EXPECT_EQ(notes_of(bf).size(), 1u); }},
	    {"segment count from section 0 beyond the file",
	        [&] {
		        ElfImage i = ok;
		        i.e_phnum = PN_XNUM;
		        i.sections[0].info = 0x10000000;
		        return i.build();
	        },
	        false},
	    {"PN_XNUM without sections",
	        [&] {
		        // PN_XNUM with no section table leaves no segment count to read, so the file is
		        // refused.
		        ElfImage i = ok;
		        i.e_phnum = PN_XNUM;
		        i.with_section_table = false;
		        return i.build();
	        },
	        false},
	    {"name table index past the sections", [&] { ElfImage i = ok; i.e_shstrndx = 200; return i.build(); }, true,
	        [](vx_bf *bf) { EXPECT_EQ(vx_bf_section_find(bf, ".text", 0), nullptr); }},
	};
	run_cases(cases);
}

TEST(ElfHostile, HeaderRequestRecognisesWhatItRefuses)
{
	struct Case {
		const char *what;
		uint8_t ei_class, ei_data;
		vx_bf_class want_class;
		bool opens;
	};
	const Case cases[] = {
	    {"little-endian 64-bit", ELFCLASS64, ELFDATA2LSB, VX_BF_CLASS_64, true},
	    {"big-endian 64-bit", ELFCLASS64, ELFDATA2MSB, VX_BF_CLASS_64, false},
	    {"32-bit", ELFCLASS32, ELFDATA2LSB, VX_BF_CLASS_32, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		ElfImage img = base_image();
		img.ei_class = c.ei_class;
		img.ei_data = c.ei_data;
		img.e_entry = 0x401020;
		Bytes b = img.build();
		if (c.ei_data == ELFDATA2MSB) {
			// build() wrote e_entry little-endian; storing the swapped bytes at offset 24 means a
			// big-endian read gives 0x401020.
			uint64_t be = __builtin_bswap64(img.e_entry);
			put64(b, 24, be);
		}
		TempDir dir;
		write_file(dir / "f", b);
		init_library();
		vx_bf_header_md h{};
		bool recognised = false;
		// Fills the header facts and `recognised` even for a file it refuses to open.
		vx_bf *bf = vx_bf_open_md((dir / "f").c_str(), 0, 0, &h, &recognised);
		EXPECT_EQ(bf != nullptr, c.opens);
		EXPECT_TRUE(recognised);
		EXPECT_EQ(h.class_, c.want_class);
		// Both branches give 0x401020. For a 32-bit header, e_entry is the 4 bytes at offset 24,
		// the low half of the 64-bit value written there.
		uint64_t want_entry = c.ei_class == ELFCLASS32 ? 0x401020 : img.e_entry;
		EXPECT_EQ(h.entry, want_entry);
		if (bf != nullptr)
			vx_bf_close(bf);
	}
}

TEST(ElfHostile, SectionBoundsTable)
{
	std::vector<OpenCase> cases = {
	    {"name offset beyond the name table",
	        [] {
		        ElfImage i = base_image();
		        // An offset outside the name table leaves .data unnamed, so lookup by name fails.
		        i.sections[2].sh_name = 100000;
		        return i.build();
	        },
	        true,
	        [](vx_bf *bf) {
		        EXPECT_EQ(vx_bf_section_find(bf, ".data", 0), nullptr);
		        EXPECT_EQ(vx_bf_section_get(bf, 2)->name, nullptr);
	        }},
	    {"name table without a final NUL",
	        [] {
		        ElfImage i = base_image();
		        Bytes b = i.build();
		        // .shstrtab is named last: cut its NUL by shrinking the table.
		        uint64_t shoff;
		        memcpy(&shoff, b.data() + E_SHOFF, 8);
		        // Records are 64 bytes, and sh_size sits 32 bytes into one, after name, type,
		        // flags, address and offset.
		        uint64_t at = shoff + 64 * i.shstrtab_index() + 32;
		        uint64_t size;
		        memcpy(&size, b.data() + at, 8);
		        // One byte less drops the table's closing NUL. Only .shstrtab's own name, the last
		        // string, loses its end, so .data stays findable.
		        put64(b, at, size - 1);
		        return b;
	        },
	        true,
	        [](vx_bf *bf) {
		        EXPECT_EQ(vx_bf_section_find(bf, ".shstrtab", 0), nullptr);
		        EXPECT_NE(vx_bf_section_find(bf, ".data", 0), nullptr);
	        }},
	    {"data beyond the file",
	        [] {
		        ElfImage i = base_image();
		        i.sections[2].sh_offset = 1u << 30;
		        return i.build();
	        },
	        true, [](vx_bf *bf) { EXPECT_EQ(section_size(bf, ".data"), SIZE_MAX - 1); }},
	    {"data end wraps",
	        [] {
		        ElfImage i = base_image();
		        i.sections[2].sh_offset = 16;
		        // Offset plus size wraps past 2^64, so the read must fail, not succeed.
		        i.sections[2].sh_size = UINT64_MAX - 8;
		        return i.build();
	        },
	        true, [](vx_bf *bf) { EXPECT_EQ(section_size(bf, ".data"), SIZE_MAX - 1); }},
	    {"no file bytes, offset anywhere",
	        [] {
		        ElfImage i = base_image();
		        ElfSection bss = section(".bss", SHT_NOBITS);
		        // SHT_NOBITS has no file bytes, so the offset is not checked: the read gives size
		        // 0 with a non-null pointer.
		        bss.sh_offset = UINT64_MAX;
		        bss.sh_size = 1u << 30;
		        i.add(bss);
		        return i.build();
	        },
	        true,
	        [](vx_bf *bf) {
		        const void *data = nullptr;
		        EXPECT_EQ(section_size(bf, ".bss", &data), 0u);
		        EXPECT_NE(data, nullptr);
	        }},
	    {"compressed section shorter than its header",
	        [] {
		        ElfImage i = base_image();
		        // 20 bytes cannot hold the 24-byte compression header, so the read fails.
		        ElfSection z = section(".debug_info", SHT_PROGBITS, Bytes(20));
		        z.flags = SHF_COMPRESSED;
		        i.add(z);
		        return i.build();
	        },
	        true, [](vx_bf *bf) { EXPECT_EQ(section_size(bf, ".debug_info"), SIZE_MAX - 1); }},
	    {"compressed section header facts",
	        [] {
		        ElfImage i = base_image();
		        ElfSection z = section(".debug_info", SHT_PROGBITS, chdr(ELFCOMPRESS_ZLIB, 1234, 8) + Bytes{0x78, 0x9c});
		        z.flags = SHF_COMPRESSED;
		        z.addralign = 0;
		        i.add(z);
		        ElfSection y = section(".debug_line", SHT_PROGBITS, chdr(7, 99, 1));
		        y.flags = SHF_COMPRESSED;
		        y.addralign = 16;
		        i.add(y);
		        return i.build();
	        },
	        true,
	        [](vx_bf *bf) {
		        vx_bf_section_chdr c{};
		        ASSERT_TRUE(section_data(bf, ".debug_info", &c));
		        EXPECT_EQ(c.compression, VX_BF_SECTION_C_ZLIB);
		        // The data begins after the 24-byte compression header. The reported alignment
		        // follows the section header's addralign, with 0 read as 1 and 16 kept as 16.
		        EXPECT_EQ(c.data_offset, 24u);
		        EXPECT_EQ(c.uncompressed_size, 1234u);
		        EXPECT_EQ(c.addralign, 1u);
		        ASSERT_TRUE(section_data(bf, ".debug_line", &c));
		        // A compression type the library does not know is reported as UNKNOWN, with its
		        // size still read.
		        EXPECT_EQ(c.compression, VX_BF_SECTION_C_UNKNOWN);
		        EXPECT_EQ(c.uncompressed_size, 99u);
		        EXPECT_EQ(c.addralign, 16u);
	        }},
	    {"a name of 70,000 bytes is not entered",
	        [] {
		        ElfImage i = base_image();
		        i.add(section(std::string(70000, 'n'), SHT_PROGBITS, Bytes(4)));
		        return i.build();
	        },
	        true,
	        [](vx_bf *bf) {
		        std::string longname(70000, 'n');
		        EXPECT_EQ(vx_bf_section_find(bf, longname.c_str(), 0), nullptr);
		        // The name is kept whole and can be read through the section, but lookup by that
		        // name fails.
		        EXPECT_EQ(strlen(vx_bf_section_get(bf, 3)->name), 70000u);
	        }},
	};
	run_cases(cases);
}

// A crafted file may name one area of its data in many headers. Each area
// is worth one walk: note segments and symbol tables together never take
// more than the file's bytes, the build id comes from one section, and
// names pointing into one long run of bytes are not measured to its end
// each time.
TEST(ElfHostile, RepeatedAreasAreWalkedOnce)
{
	constexpr uint32_t repeats = 100;
	// 1000 notes of 24 bytes in one PT_NOTE segment, named again by 100
	// more headers.
	auto repeated_notes = [] {
		ElfImage i;
		ElfSegment notes;
		notes.type = PT_NOTE;
		for (int k = 0; k < 1000; k++)
			notes.data = notes.data + note(1, cname("CORE"), Bytes(4, 1));
		uint64_t size = notes.data.size();
		i.segments.push_back(notes);
		// Segment data starts after the header and the segment table.
		uint64_t at = (64 + (repeats + 1) * 56 + 7) & ~uint64_t{7};
		for (uint32_t k = 0; k < repeats; k++) {
			ElfSegment again;
			again.type = PT_NOTE;
			again.p_offset = at;
			again.p_filesz = size;
			i.segments.push_back(again);
		}
		return i.build();
	};
	// 500 symbols in a symbol table at offset 64 (section 1), named again
	// by 100 more symbol-table sections.
	auto repeated_symbols = [] {
		ElfImage i;
		Bytes table, strings{0};
		for (uint32_t k = 0; k < 500; k++) {
			table = table + sym(static_cast<uint32_t>(strings.size()), STT_FUNC, 1, 0x1000 + 16 * k, 16);
			std::string name = "f" + std::to_string(k);
			strings.insert(strings.end(), name.begin(), name.end());
			strings.push_back(0);
		}
		ElfSection symtab = section(".symtab", SHT_SYMTAB, table);
		symtab.entsize = 24;
		symtab.link = 2;
		i.add(symtab);
		i.add(section(".strtab", SHT_STRTAB, strings));
		for (uint32_t k = 0; k < repeats; k++) {
			ElfSection again = section(".symtab", SHT_SYMTAB);
			again.entsize = 24;
			again.link = 2;
			// Offset 64 is where section 1's data starts, so every extra table covers the same 500
			// symbols.
			again.sh_offset = 64;
			again.sh_size = table.size();
			i.add(again);
		}
		return i.build();
	};
	// 1000 build-id notes in ".note.gnu.build-id" at offset 64, named again
	// by 100 more sections of that name.
	auto repeated_build_id = [] {
		ElfImage i;
		Bytes area;
		for (int k = 0; k < 1000; k++)
			area = area + note(NT_GNU_BUILD_ID, cname("GNU"), Bytes(20, static_cast<uint8_t>(k)));
		i.add(section(".note.gnu.build-id", SHT_NOTE, area));
		for (uint32_t k = 0; k < repeats; k++) {
			ElfSection again = section(".note.gnu.build-id", SHT_NOTE);
			again.sh_offset = 64;
			again.sh_size = area.size();
			i.add(again);
		}
		return i.build();
	};
	size_t symbols_walked = 0;
	std::vector<OpenCase> cases = {
	    {"note segments", repeated_notes, true, [](vx_bf *bf) { EXPECT_EQ(notes_of(bf).size(), 1000u); }},
	    {"symbol tables", repeated_symbols, true,
	        [&](vx_bf *bf) {
		        // Returning false keeps the walk going; the closure counts each symbol.
		        auto count = [](const vx_bf_symbol *, void *closure, unsigned) {
			        ++*static_cast<size_t *>(closure);
			        return false;
		        };
		        EXPECT_EQ(bf->adapter->symtab(bf, count, &symbols_walked), 0u);
		        // 500, not 50,500: the repeated tables are walked once.
		        EXPECT_EQ(symbols_walked, 500u);
	        }},
	};
	run_cases(cases);

	LogCapture log;
	TempDir dir;
	BfPtr bf = open_image(dir, repeated_build_id());
	ASSERT_NE(bf, nullptr);
	EXPECT_EQ(bf->build.length, 20u);
	// 999 truncates to 231, the fill byte of the last note, so the last build-id note in the area
	// is the one taken.
	EXPECT_EQ(bf->build.id[0], static_cast<uint8_t>(999));
	// NT_GNU_BUILD_ID is 3; 1000 log lines mean the 1000 notes were walked once, not once per
	// extra header.
	EXPECT_EQ(occurrences(LogCapture::text(), "Note type 0x3,"), 1000u);
}

TEST(ElfHostile, NamesInOneLongRunCostNoScanEach)
{
	// 8,000 sections all named by the start of one 32 MiB run of bytes.
	// Measuring the name once per section to its end would take minutes
	// (the test run's time-out catches that); a name is measured no further
	// than a name key reaches.
	ElfImage i;
	// A single name of 32 MiB (33,554,432 bytes); the 8000 sections below point at its first byte.
	i.add(section(std::string(32 << 20, 'n'), SHT_PROGBITS, Bytes(4)));
	for (int k = 0; k < 8000; k++) {
		ElfSection s = section("", SHT_PROGBITS, Bytes{});
		// Offset 1 is the first byte of the long name, just after the table's leading NUL.
		s.sh_name = 1;
		i.add(s);
	}
	TempDir dir;
	Bytes image = i.build();
	BfPtr bf = open_image(dir, image);
	ASSERT_NE(bf, nullptr);
	// Section 8001, the last of the 8000, gets the very same name pointer as section 1, so the
	// name was entered once.
	EXPECT_EQ(vx_bf_section_get(bf.get(), 8001)->name, vx_bf_section_get(bf.get(), 1)->name);
}

struct RelocCase {
	const char *what;
	Bytes rela;
	Bytes want;
	const char *message;
	const char *also = ""; // a second message the case logs
	uint32_t rela_type = SHT_RELA;
};

// Relocations of a relocatable object: each write must fit its section.
TEST(ElfHostile, RelocationTable)
{
	const Bytes zero(16, 0);
	// Writes the low `width` bytes of each value at its offset into 16 zero bytes, in host byte
	// order.
	auto bytes_with = [](std::initializer_list<std::pair<size_t, uint64_t>> puts, size_t width) {
		Bytes b(16, 0);
		for (auto [at, v] : puts)
			memcpy(b.data() + at, &v, width);
		return b;
	};
	std::vector<RelocCase> cases = {
	    {"64 and 32 bits", rela(0, R_X86_64_64, 1, 0x1122334455667788) + rela(12, R_X86_64_32, 1, 0x55),
	        bytes_with({{0, 0x1122334455667788}}, 8) + Bytes{}, ""},
	    {"last bytes exactly", rela(8, R_X86_64_64, 1, -1), bytes_with({{8, UINT64_MAX}}, 8), ""},
	    {"64 bits one byte past the end", rela(9, R_X86_64_64, 1, -1), zero, "Relocation to",
	        "Relocation of size 8 to offset 0x9 would overflow mapped region"},
	    {"offset near the top wraps", rela(UINT64_MAX - 2, R_X86_64_32, 1, 7), zero, "Relocation to",
	        "Relocation of size 4 to offset 0xfffffffffffffffd would overflow mapped region"},
	    {"unhandled type", rela(0, R_X86_64_PC32, 1, 7), zero, "Unhandled relocation type"},
	    {"size not a multiple of an entry", rela(0, R_X86_64_64, 1, 5) + Bytes(3), zero, "unexpected size"},
	    {"relocation section of type REL", rela(0, R_X86_64_64, 1, 5), zero, "unexpected section type"},
	};
	// The 32-bit write of the first case.
	memcpy(cases[0].want.data() + 12, "\x55\0\0\0", 4);
	// Only the last row uses SHT_REL, so its RELA-sized entries must be refused.
	cases.back().rela_type = SHT_REL;
	for (const RelocCase &c : cases) {
		SCOPED_TRACE(c.what);
		ElfImage img;
		img.e_type = ET_REL;
		uint32_t target = img.add(section(".debug_info", SHT_PROGBITS, zero));
		ElfSection r = section(".rela.debug_info", c.rela_type, c.rela);
		// sh_info names the section the relocations apply to.
		r.info = target;
		r.entsize = 24;
		img.add(r);
		TempDir dir;
		BfPtr bf = open_image(dir, img.build());
		ASSERT_NE(bf, nullptr);
		LogCapture log;
		// In an ET_REL file the bytes read back include the relocations; a refused relocation
		// leaves the 16 zero bytes unchanged.
		std::optional<Bytes> data = section_data(bf.get(), ".debug_info");
		ASSERT_TRUE(data);
		EXPECT_EQ(*data, c.want);
		EXPECT_TRUE(LogCapture::contains(c.message)) << LogCapture::text();
		EXPECT_TRUE(LogCapture::contains(c.also)) << LogCapture::text();
	}
}

} // namespace
