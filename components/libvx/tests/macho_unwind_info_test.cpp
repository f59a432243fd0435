// The "__unwind_info" lookup: every function of real images linked by
// ld64.lld-14 (several compressed pages) against llvm-objdump-14
// --unwind-info, and crafted sections for the regular pages, the search's
// edges and every out-of-bounds field.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "elf_fixtures.h"
#include "macho_fixtures.h"
#include "macho_image.h"
#include "macho_unwind_gen.h"
#include "vx/internal/macho_unwind.h"

using namespace vxi::test;
namespace fs = std::filesystem;

namespace {

struct SeenEntry {
	uint32_t func_offset;
	uint32_t encoding;
};
struct SeenPage {
	uint32_t base;
	uint32_t limit; // the next index entry's function offset
	std::vector<SeenEntry> entries;
};

std::vector<SeenPage> objdump_unwind_info(const fs::path &file)
{
	auto r = run("llvm-objdump-14 --macho --unwind-info " + quote(file.string()));
	EXPECT_EQ(r.status, 0) << r.err;
	std::vector<uint32_t> index;
	std::vector<SeenPage> pages;
	const std::regex top(R"(^    \[\d+\]: function offset=(0x[0-9a-f]+), 2nd level page offset)");
	const std::regex page(R"(Second level index\[\d+\]: offset in section=0x[0-9a-f]+, base function offset=(0x[0-9a-f]+))");
	const std::regex entry(R"(^      \[\d+\]: function offset=(0x[0-9a-f]+), encoding(\[\d+\])?=(0x[0-9a-f]+))");
	for (const std::string &line : lines_of(r.out)) {
		std::smatch m;
		if (std::regex_search(line, m, top)) {
			index.push_back(std::stoul(m[1], nullptr, 16));
		} else if (std::regex_search(line, m, page)) {
			SeenPage p{static_cast<uint32_t>(std::stoul(m[1], nullptr, 16)), 0, {}};
			p.limit = pages.size() + 1 < index.size() ? index[pages.size() + 1] : 0;
			pages.push_back(p);
		} else if (std::regex_search(line, m, entry) && !pages.empty()) {
			pages.back().entries.push_back(
			    {static_cast<uint32_t>(std::stoul(m[1], nullptr, 16)), static_cast<uint32_t>(std::stoul(m[3], nullptr, 16))});
		}
	}
	return pages;
}

// Functions whose neighbours never share an encoding (the linker folds
// equal neighbours), drawing on more encodings than the common array and
// one page's own encodings hold, so the pages mix both.
std::vector<AsmFunction> functions_for(const std::string &arch, size_t n)
{
	const bool arm = arch == "arm64";
	std::vector<AsmFunction> out;
	for (size_t i = 0; i < n; i++) {
		uint32_t v = static_cast<uint32_t>(i % 251);
		uint32_t encoding;
		switch (i % 4) {
		case 0: encoding = arm ? 0x04000000 | (v % 32) : 0x01000000 | (v % 8) << 16 | 0x1; break;
		case 1: encoding = arm ? 0x02000000 | (v + 1) << 12 : 0x02000000 | (v + 1) << 16; break;
		case 2: encoding = arm ? 0x03000000 | v * 24 : 0x04000000 | v * 24; break;
		default: encoding = arm ? 0x02000000 | 0x100 | (v % 7 + 1) << 12 : 0x03000000 | 3 << 16 | 1 << 13; break;
		}
		out.push_back({static_cast<uint32_t>(1 + i % 5), encoding});
	}
	return out;
}

class UnwindInfoReal : public ::testing::TestWithParam<const char *> {
protected:
	void SetUp() override
	{
		if (!have_macho_tools())
			GTEST_SKIP() << "clang-14, ld64.lld-14 or llvm-14 tools missing";
	}
	TempDir dir;
};

TEST_P(UnwindInfoReal, EveryFunctionAgreesWithObjdump)
{
	const std::string arch = GetParam();
	fs::path object = dir / "f.o";
	ASSERT_TRUE(compile("clang-14", compact_unwind_assembly(arch, functions_for(arch, 2600)),
	    "-target " + arch + "-apple-macos11 -c", object, "assembler"));
	fs::path image = macho_link(dir, "image", {object}, arch);
	std::vector<SeenPage> pages = objdump_unwind_info(image);
	ASSERT_GE(pages.size(), 3u) << "the functions should fill several pages";

	BfPtr bf = open_bf(image);
	ASSERT_NE(bf, nullptr);
	vx_bf_section *section = vx_bf_section_find(bf.get(), "__unwind_info", 0);
	ASSERT_NE(section, nullptr);
	size_t size = 0;
	auto *data = static_cast<const uint8_t *>(vx_bf_section_read(bf.get(), section, &size, nullptr));
	ASSERT_NE(data, nullptr);
	std::span<const uint8_t> info(data, size);

	size_t checked = 0;
	for (const SeenPage &page : pages) {
		ASSERT_FALSE(page.entries.empty());
		for (size_t i = 0; i < page.entries.size(); i++) {
			const SeenEntry &e = page.entries[i];
			uint32_t end = i + 1 < page.entries.size() ? page.entries[i + 1].func_offset : page.limit;
			macho_unwind_found found{};
			vx_error error{};
			// The linker ends the last page with an entry of encoding 0 at
			// the sentinel itself: outside the index, found by nothing.
			if (end <= e.func_offset) {
				EXPECT_FALSE(macho_unwind_lookup(info, e.func_offset, &found, &error));
				continue;
			}
			// The function's first byte and its last, the last function of
			// each page included.
			for (uint32_t pc : {e.func_offset, end - 1}) {
				ASSERT_TRUE(macho_unwind_lookup(info, pc, &found, &error))
				    << std::hex << pc << " " << vx_error_message(&error);
				EXPECT_EQ(found.encoding, e.encoding) << std::hex << pc;
				EXPECT_EQ(found.func_offset, e.func_offset) << std::hex << pc;
				checked++;
			}
		}
	}
	EXPECT_GE(checked, 2 * 2000u);

	// Outside the indexed range: before the first function and from the
	// sentinel on.
	for (uint32_t pc : {pages.front().base - 1, pages.back().limit, pages.back().limit + 0x1000}) {
		macho_unwind_found found{};
		vx_error error{};
		EXPECT_FALSE(macho_unwind_lookup(info, pc, &found, &error));
		EXPECT_STREQ(error.message, "Unable to locate index page for %#llx");
		EXPECT_EQ(error.error, pc);
	}
}

INSTANTIATE_TEST_SUITE_P(Arch, UnwindInfoReal, ::testing::Values("x86_64", "arm64"));

struct Lookup {
	uint64_t pc;
	bool ok;
	uint32_t encoding;
	uint32_t func_offset;
	const char *message;
};

void expect_lookups(const Bytes &info, const std::vector<Lookup> &cases)
{
	init_library();
	for (const Lookup &c : cases) {
		macho_unwind_found found{};
		vx_error error{};
		bool ok = macho_unwind_lookup(info, c.pc, &found, &error);
		EXPECT_EQ(ok, c.ok) << std::hex << c.pc;
		if (ok && c.ok) {
			EXPECT_EQ(found.encoding, c.encoding) << std::hex << c.pc;
			EXPECT_EQ(found.func_offset, c.func_offset) << std::hex << c.pc;
		} else if (!ok) {
			EXPECT_STREQ(error.message, c.message) << std::hex << c.pc;
		}
	}
}

const char *const kNoIndex = "Unable to locate index page for %#llx";
const char *const kNoOpcode = "Unable to locate op code for rva %#llx";

// A regular page, then a compressed one drawing on both the common
// encodings and its own.
UnwindInfo two_pages()
{
	UnwindInfo u;
	u.common = {0x01000000, 0x02020000};
	u.pages.push_back({false, {{0x1000, 0x01000001}, {0x1010, 0x02030000}, {0x1040, 0x01000000}}});
	u.pages.push_back({true, {{0x2000, 0x02020000}, {0x2008, 0x03010000}, {0x2100, 0x01000000}}});
	u.end = 0x2200;
	return u;
}

TEST(UnwindInfoLookup, RegularAndCompressedPages)
{
	expect_lookups(two_pages().build(), {
	    {0x0fff, false, 0, 0, kNoIndex},
	    {0x1000, true, 0x01000001, 0x1000, nullptr},
	    {0x100f, true, 0x01000001, 0x1000, nullptr},
	    {0x1010, true, 0x02030000, 0x1010, nullptr},
	    // The last entry of a page runs to the next index entry.
	    {0x1040, true, 0x01000000, 0x1040, nullptr},
	    {0x1fff, true, 0x01000000, 0x1040, nullptr},
	    // A common encoding still gives the function's own start.
	    {0x2000, true, 0x02020000, 0x2000, nullptr},
	    {0x2004, true, 0x02020000, 0x2000, nullptr},
	    {0x2008, true, 0x03010000, 0x2008, nullptr},
	    {0x20ff, true, 0x03010000, 0x2008, nullptr},
	    {0x2100, true, 0x01000000, 0x2100, nullptr},
	    {0x21ff, true, 0x01000000, 0x2100, nullptr},
	    {0x2200, false, 0, 0, kNoIndex},
	    {0xffffffffffffull, false, 0, 0, kNoIndex},
	});
}

TEST(UnwindInfoLookup, CorruptSectionsFailCleanly)
{
	init_library();
	UnwindInfo u = two_pages();
	Bytes good = u.build();
	uint64_t index = u.index_offset();
	uint64_t regular = u.page_offset(0), compressed = u.page_offset(1);
	auto patched = [&](uint64_t at, uint32_t v) {
		Bytes b = good;
		put32(b, at, v);
		return b;
	};
	auto patched16 = [&](uint64_t at, uint16_t v) {
		Bytes b = good;
		put16(b, at, v);
		return b;
	};
	struct Case {
		const char *what;
		Bytes info;
		uint64_t pc;
		const char *message;
	} cases[] = {
	    {"header cut", Bytes(good.begin(), good.begin() + 20), 0x1000, kNoIndex},
	    // count - 2 would wrap: no entry is searched instead.
	    {"index count 1", patched(24, 1), 0x1000, kNoIndex},
	    {"index count 0", patched(24, 0), 0x1000, kNoIndex},
	    {"index past the section", patched(20, 0xFFFFFFF0), 0x1000, kNoIndex},
	    {"index count past the section", patched(24, 0x10000000), 0x1000, kNoIndex},
	    {"page offset past the section", patched(index + 4, good.size()), 0x1000, kNoOpcode},
	    {"page head cut", [&] {
		     Bytes b = patched(index + 4, good.size() - 4);
		     put32(b, good.size() - 4, 2);
		     return b;
	     }(), 0x1000, kNoOpcode},
	    {"page kind 4", patched(regular, 4), 0x1000, "Unexpected second level page kind (%u)"},
	    {"regular entries past the section", patched16(regular + 6, 0xFFFF), 0x1000, kNoOpcode},
	    {"regular entry array offset past", patched16(regular + 4, 0xFFFF), 0x1000, kNoOpcode},
	    {"encoding 0", patched(regular + 8 + 4, 0), 0x1000, kNoOpcode},
	    {"compressed entries past the section", patched16(compressed + 6, 0xFFFF), 0x2000, kNoOpcode},
	    {"compressed encodings past the section", patched16(compressed + 10, 0xFFFF), 0x2008, kNoOpcode},
	    {"encoding index past the page's", patched(compressed + 12 + 4, 0x7F000008), 0x2008, kNoOpcode},
	    {"common encodings past the section", patched(4, 0xFFFFFFF0), 0x2000, kNoOpcode},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		macho_unwind_found found{};
		vx_error error{};
		EXPECT_FALSE(macho_unwind_lookup(c.info, c.pc, &found, &error));
		EXPECT_STREQ(error.message, c.message);
	}
}

// A call that ends a function returns to the next function's first byte:
// the caller frame is looked up one byte back and finds the caller.
TEST(UnwindInfoLookup, CallerFramesLookUpTheByteBefore)
{
	Bytes info = two_pages().build();
	const uint64_t map = 0x7f0000000000;
	macho_unwind_found found{};
	vx_error error{};
	ASSERT_TRUE(macho_unwind_lookup(info, macho_unwind_pc(map + 0x1010, map, true), &found, &error));
	EXPECT_EQ(found.func_offset, 0x1000u);
	ASSERT_TRUE(macho_unwind_lookup(info, macho_unwind_pc(map + 0x1010, map, false), &found, &error));
	EXPECT_EQ(found.func_offset, 0x1010u);
}

} // namespace
