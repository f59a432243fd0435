// The note walk over PT_NOTE segments and the build-id note: real cores
// against eu-readelf, crafted segments for layout and bounds.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "elf_fixtures.h"
#include "vx/bf.h"

namespace fs = std::filesystem;
using namespace vxi::test;

namespace {

// Owner and size of each note, in file order, as eu-readelf lists them.
std::vector<std::pair<std::string, size_t>> eu_readelf_notes(const fs::path &p)
{
	// Collects one (owner, size) pair per note row that eu-readelf prints, in the order it prints
	// them.
	std::vector<std::pair<std::string, size_t>> out;
	// A row is two spaces, the owner, the decimal descriptor size, and then the first character of
	// the type text; header lines and lines without a size do not match.
	static const std::regex row(R"(^  (\S+)\s+(\d+)\s+\S)");
	for (const std::string &line : lines_of(run("eu-readelf -n " + quote(p.string())).out)) {
		std::smatch m;
		if (std::regex_search(line, m, row))
			out.emplace_back(m[1], std::stoul(m[2]));
	}
	return out;
}

// Requires the note walk over a real core to end DONE and to give the same owner and size as
// eu-readelf, note by note and in the same order. It also requires at least one CORE note of type
// NT_PRSTATUS with 336 bytes.
void expect_notes_match(const fs::path &core)
{
	BfPtr bf = open_bf(core);
	ASSERT_NE(bf, nullptr);
	EXPECT_EQ(bf->type, VX_BF_TYPE_CORE);
	vx_bf_iterator_result end;
	std::vector<NoteSeen> seen = notes_of(bf.get(), &end);
	EXPECT_EQ(end, VX_BF_ITER_DONE);
	auto oracle = eu_readelf_notes(core);
	// Without this check, a failed or empty eu-readelf run would compare zero notes with zero
	// notes and pass.
	ASSERT_FALSE(oracle.empty());
	ASSERT_EQ(seen.size(), oracle.size());
	for (size_t i = 0; i < seen.size(); i++) {
		EXPECT_EQ(seen[i].name, oracle[i].first) << i;
		EXPECT_EQ(seen[i].size, oracle[i].second) << i;
	}
	// Owner, type and size must all hold on the same note; three separate checks would pass even
	// if they came from different notes.
	bool prstatus = false;
	for (const NoteSeen &n : seen)
		prstatus |= n.type == NT_PRSTATUS && n.name == "CORE" && n.size == 336;
	EXPECT_TRUE(prstatus);
}

TEST(ElfNotesReal, GcoreNotesMatchEuReadelf)
{
	TempDir dir;
	std::string why;
	auto core = make_gcore(dir, make_program(dir, "sleeper", "-O0 -g"), &why);
	ASSERT_TRUE(core) << why;
	expect_notes_match(*core);
}

TEST(ElfNotesReal, KernelCoreNotesMatchEuReadelf)
{
	TempDir dir;
	std::string why;
	auto core = make_kernel_core(dir, &why);
	// A kernel core cannot be made on every machine, so its absence skips the test instead of
	// failing it.
	if (!core)
		GTEST_SKIP() << why;
	expect_notes_match(*core);
}

// gdb writes a core's section headers at its end: a core cut short there
// keeps the sections before the cut, its segments and all its notes, as
// eu-readelf and readelf still list them.
TEST(ElfNotesReal, GcoreCutInsideItsSectionTableKeepsItsNotes)
{
	TempDir dir;
	std::string why;
	auto core = make_gcore(dir, make_program(dir, "sleeper", "-O0"), &why);
	ASSERT_TRUE(core) << why;
	std::smatch m;
	std::string header = run("readelf -hW " + quote(core->string())).out;
	ASSERT_TRUE(std::regex_search(header, m, std::regex(R"(Start of section headers:\s+(\d+))")));
	// shoff is the file offset of the section header table, as readelf reports it in decimal.
	const uint64_t shoff = std::stoull(m[1]);
	ASSERT_GT(shoff, 0u) << "gcore wrote no section table";
	fs::path cut = dir / "cut.core";
	fs::copy_file(*core, cut);
	// Keeps three whole 64-byte ELF64 section headers and 10 bytes of the fourth. With shoff 1000,
	// the file becomes 1202 bytes: headers 0 to 2 end at 1192 and header 3 would need bytes up to
	// 1256. So section 2 must resolve and section 3 must not.
	fs::resize_file(cut, shoff + 3 * 64 + 10);

	expect_notes_match(cut);
	std::string listed = run("readelf -n " + quote(cut.string()) + " 2>/dev/null").out;
	EXPECT_NE(listed.find("NT_PRSTATUS"), std::string::npos) << listed;
	BfPtr bf = open_bf(cut);
	ASSERT_NE(bf, nullptr);
	EXPECT_NE(vx_bf_section_get(bf.get(), 2), nullptr);
	EXPECT_EQ(vx_bf_section_get(bf.get(), 3), nullptr);
	vx_bf_map_iterator it{};
	vx_bf_map map{};
	// A null count pointer is accepted here, because only the first map is checked.
	ASSERT_TRUE(vx_bf_map_iterator_init(&it, bf.get(), nullptr));
	EXPECT_EQ(vx_bf_map_iterator_next(&it, &map), VX_BF_ITER_OK) << "the segments stay";
	vx_bf_map_iterator_deinit(&it);
}

// A core image with the given note segments.
ElfImage core_with(std::vector<Bytes> note_segments)
{
	// No section table, so every note must come from the PT_NOTE segments. The one PT_LOAD is
	// appended after them, so segments[0], segments[1] and so on are the note segments in the
	// order given, which the cases below patch by index.
	ElfImage img;
	img.e_type = ET_CORE;
	img.with_section_table = false;
	for (Bytes &b : note_segments) {
		ElfSegment s;
		s.type = PT_NOTE;
		s.data = std::move(b);
		img.segments.push_back(s);
	}
	ElfSegment load;
	load.vaddr = 0x400000;
	load.data = Bytes(16, 0xAA);
	img.segments.push_back(load);
	return img;
}

// One row of the table: a trace label, the image to open, the notes expected in walk order, and
// the result the walk must end with.
struct NoteCase {
	const char *what;
	ElfImage image;
	std::vector<NoteSeen> want;
	vx_bf_iterator_result end;
};

TEST(ElfNotes, LayoutAndBoundsTable)
{
	const Bytes d3 = {1, 2, 3};
	// A note whose header claims 8 descriptor bytes but which keeps only 4 once the last 4 are cut
	// off.
	Bytes cut = note(1, cname("CORE"), Bytes(8, 1));
	cut.resize(cut.size() - 4);
	ElfImage beyond = core_with({note(1, cname("CORE"), d3)});
	// An offset of 1 GiB, far past the end of the small image, so this segment cannot be mapped.
	beyond.segments[0].p_offset = 1u << 30;
	ElfImage wraps = core_with({note(1, cname("CORE"), d3)});
	// The offset plus the segment size overflows 64 bits.
	wraps.segments[0].p_offset = UINT64_MAX - 4;
	// A first segment read whole, then one that cannot be mapped: the notes
	// before it are yielded and the walk ends in an error.
	ElfImage larger = core_with({note(1, cname("CORE"), d3), note(2, cname("LOST"), d3)});
	larger.segments[1].p_filesz = 1u << 30;
	// An empty segment still has to lie inside the file: its offset beyond the end gives ERROR
	// after the first segment's note.
	ElfImage empty_beyond = core_with({note(1, cname("CORE"), d3), Bytes{}});
	empty_beyond.segments[1].p_offset = 1u << 30;

	// Malformed content inside a segment (a cut note, a huge namesz or descsz, fewer than 12
	// bytes) ends only that segment, and the walk still ends DONE. A segment that cannot be mapped
	// ends the walk in ERROR, after the notes of the segments before it.
	std::vector<NoteCase> cases = {
	    {"no note segment", core_with({}), {}, VX_BF_ITER_DONE},
	    {"two segments in order",
	        core_with({note(1, cname("CORE"), Bytes(8)) + note(6, cname("CORE"), Bytes(16)),
	            note(0x53494749, cname("LINUX"), Bytes(4))}),
	        {{1, "CORE", 8}, {6, "CORE", 16}, {0x53494749, "LINUX", 4}}, VX_BF_ITER_DONE},
	    // namesz 5 and descsz 3 occupy 12 + 8 + 4 bytes: the next note is found.
	    {"padding of name and descriptor", core_with({note(7, cname("ABCD"), d3) + note(8, cname("X"), {})}),
	        {{7, "ABCD", 3}, {8, "X", 0}}, VX_BF_ITER_DONE},
	    {"cut-short note ends its segment only",
	        core_with({note(1, cname("CORE"), Bytes(4)) + cut, note(2, cname("NEXT"), d3)}),
	        {{1, "CORE", 4}, {2, "NEXT", 3}}, VX_BF_ITER_DONE},
	    {"name without NUL in its field is not a string",
	        core_with({note(9, "USER_INFO", d3) + note(10, "", d3) + note(11, cname("OK"), d3)}),
	        {{9, "", 3}, {10, "", 3}, {11, "OK", 3}}, VX_BF_ITER_DONE},
	    {"huge namesz", core_with({note(1, cname("CORE"), d3, 0xFFFFFFFFu), note(2, cname("B"), d3)}),
	        {{2, "B", 3}}, VX_BF_ITER_DONE},
	    {"huge descsz", core_with({note(1, cname("CORE"), d3, {}, 0xFFFFFFFDu)}), {}, VX_BF_ITER_DONE},
	    {"segment shorter than a header", core_with({Bytes(11, 0)}), {}, VX_BF_ITER_DONE},
	    {"empty segment", core_with({Bytes{}, note(3, cname("C"), d3)}), {{3, "C", 3}}, VX_BF_ITER_DONE},
	    {"segment beyond the file", beyond, {}, VX_BF_ITER_ERROR},
	    {"segment offset wraps", wraps, {}, VX_BF_ITER_ERROR},
	    {"segment larger than the file", larger, {{1, "CORE", 3}}, VX_BF_ITER_ERROR},
	    {"empty segment beyond the file", empty_beyond, {{1, "CORE", 3}}, VX_BF_ITER_ERROR},
	};
	for (const NoteCase &c : cases) {
		SCOPED_TRACE(c.what);
		TempDir dir;
		// Each case writes its image into its own temporary directory and opens it there.
		BfPtr bf = open_image(dir, c.image.build());
		ASSERT_NE(bf, nullptr);
		vx_bf_iterator_result end;
		EXPECT_EQ(notes_of(bf.get(), &end), c.want);
		EXPECT_EQ(end, c.end);
	}
}

TEST(ElfNotes, NameAndDataPointIntoTheNote)
{
	TempDir dir;
	BfPtr bf = open_image(dir, core_with({note(0x1234, cname("USER_INFO"), bytes_of("payload"))}).build());
	ASSERT_NE(bf, nullptr);
	vx_bf_note_iterator it{};
	ASSERT_TRUE(vx_bf_note_iterator_init(&it, bf.get()));
	vx_bf_note n{};
	ASSERT_EQ(vx_bf_note_iterator_next(&it, &n), VX_BF_ITER_OK);
	EXPECT_EQ(n.type, 0x1234u);
	// The name is the NUL-terminated name field of the note; the 7-byte "payload" descriptor
	// follows it as data and data_size.
	EXPECT_STREQ(n.name, "USER_INFO");
	ASSERT_EQ(n.data_size, 7u);
	EXPECT_EQ(std::string(static_cast<const char *>(n.data), n.data_size), "payload");
	// A single note in a single segment, so the second call already reports the end.
	EXPECT_EQ(vx_bf_note_iterator_next(&it, &n), VX_BF_ITER_DONE);
	vx_bf_note_iterator_deinit(&it);
}

// A note cut short ends its segment: the bytes after its header are never
// read as notes, even when the caller goes on after the walk's error.
TEST(ElfNotes, CutNoteIsNeverReadAgain)
{
	// A bare 12-byte header in the order namesz, descsz, type, with no name or descriptor bytes
	// after it.
	Bytes cut_header;
	append32(cut_header, 4);
	append32(cut_header, 0x1000); // claims more than the segment holds
	append32(cut_header, 5);
	// HIDDEN sits after the cut header in the same segment, so it is reachable only if the walk
	// skips past a note it could not read.
	ElfImage img = core_with({note(1, cname("CORE"), Bytes(4)) + cut_header + note(6, cname("HIDDEN"), {1, 2, 3}),
	    note(2, cname("NEXT"), {})});
	img.segments[1].p_offset = 1u << 30; // cannot be mapped
	TempDir dir;
	BfPtr bf = open_image(dir, img.build());
	ASSERT_NE(bf, nullptr);
	vx_bf_note_iterator it{};
	ASSERT_TRUE(vx_bf_note_iterator_init(&it, bf.get()));
	vx_bf_note n{};
	ASSERT_EQ(vx_bf_note_iterator_next(&it, &n), VX_BF_ITER_OK);
	EXPECT_EQ(n.type, 1u);
	// The cut header has ended segment 0, and the walk has moved on to segment 1, which cannot be
	// mapped.
	EXPECT_EQ(vx_bf_note_iterator_next(&it, &n), VX_BF_ITER_ERROR);
	// After the error the walk stays finished: it neither goes back into segment 0 nor yields
	// HIDDEN.
	EXPECT_EQ(vx_bf_note_iterator_next(&it, &n), VX_BF_ITER_DONE) << "yielded note type " << n.type;
	vx_bf_note_iterator_deinit(&it);
}

// Looks for the path as a substring of any line of /proc/self/maps, that is, whether this process
// has the file mapped.
bool mapped(const fs::path &p)
{
	std::ifstream maps("/proc/self/maps");
	std::string line;
	while (std::getline(maps, line))
		if (line.find(p.string()) != std::string::npos)
			return true;
	return false;
}

// Note segments of a page or more are mapped; closing the file unmaps them.
TEST(ElfNotes, CloseReleasesNoteWindows)
{
	TempDir dir;
	Bytes big;
	// Each note is 12 + 8 + 32 = 52 bytes (header, "CORE" padded to 8, descriptor), so 300 notes
	// fill 15,600 bytes, well over one page.
	for (int i = 0; i < 300; i++)
		big = big + note(1, cname("CORE"), Bytes(32, static_cast<uint8_t>(i)));
	BfPtr bf = open_image(dir, core_with({big}).build(), "bigcore");
	ASSERT_NE(bf, nullptr);
	// Compared as a canonical path, because the maps file shows the path of the mapped file and
	// the temporary directory may be reached through a symlink.
	fs::path real = fs::canonical(dir / "bigcore");
	EXPECT_EQ(notes_of(bf.get()).size(), 300u);
	EXPECT_TRUE(mapped(real));
	// Resetting the pointer closes the file; every mapping of it must be gone afterwards.
	bf.reset();
	EXPECT_FALSE(mapped(real));
}

struct BuildIdCase {
	const char *what;
	Bytes notes;
	// Lowercase hex of the build id, or empty when none is found.
	std::string want; // hex
};

TEST(ElfBuildId, NoteSectionTable)
{
	Bytes id20(20);
	// Bytes 0xA0 to 0xB3, which print as hex20 below.
	for (int i = 0; i < 20; i++)
		id20[i] = static_cast<uint8_t>(0xA0 + i);
	const std::string hex20 = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3";
	std::vector<BuildIdCase> cases = {
	    {"GNU note of 20 bytes", note(NT_GNU_BUILD_ID, cname("GNU"), id20), hex20},
	    {"the last GNU note wins", note(NT_GNU_BUILD_ID, cname("GNU"), {1, 2}) + note(NT_GNU_BUILD_ID, cname("GNU"), {3, 4}),
	        "0304"},
	    {"other owner", note(NT_GNU_BUILD_ID, cname("XYZ"), id20), ""},
	    {"other type", note(1, cname("GNU"), id20), ""},
	    {"name field shorter than GNU", note(NT_GNU_BUILD_ID, "GN", id20), ""},
	    {"descriptor beyond the section", note(NT_GNU_BUILD_ID, cname("GNU"), id20, {}, 4000), ""},
	    {"name beyond the section", note(NT_GNU_BUILD_ID, cname("GNU"), id20, 0xFFFFFFF0u), ""},
	    {"header cut short", Bytes(8, 0), ""},
	};
	for (const BuildIdCase &c : cases) {
		SCOPED_TRACE(c.what);
		ElfImage img;
		// A section table and no segments, so the build id must come from the SHT_NOTE section.
		img.add(section(".note.gnu.build-id", SHT_NOTE, c.notes));
		TempDir dir;
		BfPtr bf = open_image(dir, img.build());
		ASSERT_NE(bf, nullptr);
		// Two hex digits for each byte of the largest id, plus the terminating NUL.
		char hex[2 * VX_BF_BUILD_ID_MAX + 1];
		vx_bf_build_id_print(hex, &bf->build);
		EXPECT_EQ(std::string(hex), c.want);
	}
}

} // namespace
