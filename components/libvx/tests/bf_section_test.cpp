// Section records, the section name table and lookups through the pair.
#include "bf_fake.h"

namespace {

namespace fs = std::filesystem;
using fake::knobs;
using fake::logged;

class BfSection : public fake::Test {
protected:
	struct vx_bf *open(const std::vector<fake::Section> &sections, const std::string &name)
	{
		fake::Builder b;
		b.sections = sections;
		fs::path p = b.write(dir / name);
		struct vx_bf *bf = vx_bf_open(p.c_str(), 0, 0);
		EXPECT_NE(bf, nullptr);
		return bf;
	}
	static std::string read(struct vx_bf *bf, struct vx_bf_section *s)
	{
		size_t size = 0;
		const void *data = vx_bf_section_read(bf, s, &size, nullptr);
		return data != nullptr ? std::string(static_cast<const char *>(data), size) : "<null>";
	}
};

TEST_F(BfSection, ByIndexAndByName)
{
	struct vx_bf *bf = open({{".text", "code"}, {".data", "dd"}, {"", "anon"}}, "s.bin");
	ASSERT_NE(bf, nullptr);
	struct vx_bf_section *text = vx_bf_section_get(bf, 0);
	ASSERT_NE(text, nullptr);
	EXPECT_EQ(text->bf, bf);
	EXPECT_STREQ(text->name, ".text");
	EXPECT_EQ(vx_bf_section_find(bf, ".text", 0), text);
	EXPECT_EQ(read(bf, vx_bf_section_find(bf, ".data", 0)), "dd");
	// The nameless section is in the table but not in the name table.
	EXPECT_NE(vx_bf_section_get(bf, 2), nullptr);
	EXPECT_EQ(vx_bf_section_find(bf, "", 0), nullptr);
	EXPECT_EQ(vx_bf_section_find(bf, ".bss", 0), nullptr);
	EXPECT_EQ(vx_bf_section_find(bf, nullptr, 0), nullptr);
	EXPECT_EQ(vx_bf_section_get(bf, 3), nullptr);
	EXPECT_EQ(vx_bf_section_get(bf, UINT32_MAX), nullptr);
	// Reads are served from one window, again and again.
	size_t size;
	const void *first = vx_bf_section_read(bf, text, &size, nullptr);
	EXPECT_EQ(vx_bf_section_read(bf, text, &size, nullptr), first);
	vx_bf_close(bf);
}

TEST_F(BfSection, TableGrowsWithNullSlotsAndRecordsReplace)
{
	struct vx_bf *bf = open({{".text", "code"}}, "g.bin");
	ASSERT_NE(bf, nullptr);
	fake::SectionMd md = {0, 0, {}};
	ASSERT_TRUE(vx_bf_section_set(bf, nullptr, 40, &md, sizeof md));
	EXPECT_EQ(bf->sections.capacity, 41u);
	for (uint32_t i = 1; i < 40; i++)
		EXPECT_EQ(vx_bf_section_get(bf, i), nullptr) << i;
	ASSERT_NE(vx_bf_section_get(bf, 40), nullptr);
	EXPECT_NE(vx_bf_section_get(bf, 40)->md, &md) << "the adapter data is copied";

	// A record set again at index 0 replaces the old one, and the old name
	// no longer leads anywhere.
	ASSERT_TRUE(vx_bf_section_set(bf, nullptr, 0, &md, sizeof md));
	EXPECT_EQ(vx_bf_section_find(bf, ".text", 0), nullptr);
	EXPECT_TRUE(vx_bf_section_assoc_name(bf, vx_bf_section_get(bf, 0), ".init"));
	EXPECT_EQ(vx_bf_section_find(bf, ".init", 0), vx_bf_section_get(bf, 0));
	vx_bf_close(bf); // ASan: every record released once, none leaked
}

// Name keys carry a 16-bit length: a name of 65,536 bytes or more would
// otherwise alias the short name made of its first bytes.
TEST_F(BfSection, OverlongNamesNeverAliasShortOnes)
{
	struct vx_bf *bf = open({{".a", "1"}, {".b", "2"}}, "l.bin");
	ASSERT_NE(bf, nullptr);
	std::string huge(65536 + 3, 'a');
	std::string longest(65535, 'b');
	struct vx_bf_section *s0 = vx_bf_section_get(bf, 0), *s1 = vx_bf_section_get(bf, 1);
	vx_bf_section_assoc_name(bf, s0, huge.c_str());
	EXPECT_EQ(s0->name, huge.c_str());
	EXPECT_EQ(vx_bf_section_find(bf, "aaa", 0), nullptr);
	EXPECT_EQ(vx_bf_section_find(bf, huge.c_str(), 0), nullptr);
	EXPECT_TRUE(vx_bf_section_assoc_name(bf, s1, "aaa"));
	EXPECT_EQ(vx_bf_section_find(bf, "aaa", 0), s1);
	// The longest name that fits a key is an ordinary name.
	vx_bf_section_assoc_name(bf, s0, longest.c_str());
	EXPECT_EQ(vx_bf_section_find(bf, longest.c_str(), 0), s0);
	vx_bf_close(bf);
}

TEST_F(BfSection, PairIsPreferredWhenItsSectionHasBytes)
{
	struct vx_bf *debug = open({{".debug_info", "DWARF"}, {".empty", ""}}, "p.debug");
	struct vx_bf *bf = open({{".debug_info", ""}, {".empty", "own"}, {".text", "code"}}, "p.bin");
	ASSERT_NE(debug, nullptr);
	ASSERT_NE(bf, nullptr);
	bf->pair = debug; // the reference of the opened pair passes to bf

	struct vx_bf_section *info = vx_bf_section_find(bf, ".debug_info", VX_BF_SECTION_FIND_PAIR);
	ASSERT_NE(info, nullptr);
	EXPECT_EQ(info->bf, debug);
	EXPECT_TRUE(logged("Paired section .debug_info has size 0x5"));
	// The section is read by the file that owns it.
	EXPECT_EQ(read(bf, info), "DWARF");
	// Without the flag, or when the pair's section is empty, this file's.
	EXPECT_EQ(vx_bf_section_find(bf, ".debug_info", 0)->bf, bf);
	EXPECT_EQ(read(bf, vx_bf_section_find(bf, ".empty", VX_BF_SECTION_FIND_PAIR)), "own");
	EXPECT_EQ(vx_bf_section_find(bf, ".text", VX_BF_SECTION_FIND_PAIR)->bf, bf);
	vx_bf_close(bf);
	EXPECT_EQ(knobs.destroys, 2);
}

TEST_F(BfSection, PairSectionStandsInWhenThisFileHasNone)
{
	struct vx_bf *debug = open({{".gnu_debugdata", ""}}, "q.debug");
	struct vx_bf *bf = open({{".text", "code"}}, "q.bin");
	ASSERT_NE(bf, nullptr);
	bf->pair = debug;
	struct vx_bf_section *s = vx_bf_section_find(bf, ".gnu_debugdata", VX_BF_SECTION_FIND_PAIR);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->bf, debug);
	vx_bf_close(bf);
}

TEST_F(BfSection, StatAndMissingSlots)
{
	struct vx_bf *bf = open({{".text", "code"}}, "t.bin");
	ASSERT_NE(bf, nullptr);
	struct vx_bf_section_stat st = {};
	ASSERT_TRUE(vx_bf_section_stat(vx_bf_section_get(bf, 0), &st));
	EXPECT_EQ(st.size, 4u);
	EXPECT_FALSE(vx_bf_section_stat(nullptr, &st));
	EXPECT_EQ(vx_bf_section_read(bf, nullptr, nullptr, nullptr), nullptr);
	// The fake adapters have no text-section slot.
	EXPECT_EQ(vx_bf_get_text_section(bf), nullptr);
	EXPECT_TRUE(logged("binary file " + std::string(bf->path) + " has no text section"));
	vx_bf_close(bf);
}

} // namespace
