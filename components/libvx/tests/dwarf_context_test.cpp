// The DWARF object of a file: section lookup under every name form,
// compressed sections, load bias, the alternate file.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <vector>

#include "dwarf_test.h"
#include "fixture.h"
#include "vx/internal/dwarf.h"

using namespace vxi::test;

namespace {

// One file-scope variable and two functions give the compiled programs a compile unit with a real
// pc range.
const char *kProgram = "static int counter;\nint bump(int v) { return counter += v; }\n"
                       "int main(void) { return bump(2) - 2; }\n";

// The smallest useful unit: a compile unit named "crafted.c" with one
// base type child.
std::pair<std::string, std::string> tiny_unit(unsigned version = 4)
{
	// Abbrev 1 is DW_TAG_compile_unit (0x11) with children and a DW_AT_name in DW_FORM_string.
	// Abbrev 2 is DW_TAG_base_type (0x24) with no children, a string name and a DW_AT_byte_size in
	// DW_FORM_data1.
	std::string abbrev = abbrev_table({{1, 0x11, true, {{0x03, 0x08}}}, {2, 0x24, false, {{0x03, 0x08}, {0x0b, 0x0b}}}});
	Bytes dies;
	// The unit DIE is named "crafted.c". Its one child is "int", of byte size 4, and the trailing
	// 0 ends the unit's children.
	dies.uleb(1).str("crafted.c").uleb(2).str("int").u8(4).u8(0);
	return {abbrev, unit(version, dies.b)};
}

// One inflation input. chdr stands for the ELF compression header when the section has one. owned
// tells whether a successful inflation leaves the section flagged VX_DWARF_SECTION_F_OWNED.
struct InflateCase {
	const char *name;
	std::string bytes;
	vx_bf_section_chdr chdr;
	bool ok;
	std::string inflated; // expected contents when ok
	bool owned;
};

// Bytes that hardly compress, so that their stream is long.
std::string noise(size_t n)
{
	// A linear congruential generator whose top byte of each step is kept, so the output barely
	// compresses.
	std::string out;
	uint32_t x = 12345;
	while (out.size() < n) {
		x = x * 1103515245 + 12345;
		out.push_back(static_cast<char>(x >> 24));
	}
	return out;
}

std::vector<InflateCase> inflate_cases()
{
	const std::string a(3000, 'a'), b = "second stream", large = noise(400000);
	const std::string za = zlib(a), zb = zlib(b), zlarge = zlib(large);
	// Flipping two bytes in the middle of the long stream corrupts it after the inflater has
	// already accepted its start.
	std::string broken = zlarge;
	broken[broken.size() / 2] ^= 0x55;
	broken[broken.size() / 2 + 1] ^= 0x55;
	Bytes elf_header;
	// Elf64_Chdr layout: ch_type 1 (zlib), a reserved word, the uncompressed size and an alignment
	// of 1. That is 24 bytes, hence the data offset of 24 in the elf_ cases.
	elf_header.u32(1).u32(0).u64(a.size()).u64(1);
	// The section's ELF compression fields: scheme, offset of the compressed data, uncompressed
	// size, and 1 as in the header above.
	auto chdr = [](vx_bf_section_compression c, uint32_t off, uint64_t size) {
		return vx_bf_section_chdr{c, off, size, 1};
	};
	// short_stream declares one byte more than the stream yields, and long_stream one byte fewer;
	// both must fail. elf_over_4g declares 1 << 32 bytes. elf_offset_past_end puts the data past
	// the section.
	return {
		{"plain", "not compressed at all", {}, true, "not compressed at all", false},
		{"zlib_prefix", zlib_section(a, za), {}, true, a, true},
		{"two_streams", zlib_section(a + b, za + zb), {}, true, a + b, true},
		{"short_stream", zlib_section(a + "x", za), {}, false, "", false},
		{"long_stream", zlib_section(a.substr(1), za), {}, false, "", false},
		{"garbage", zlib_section(a, "this is no zlib stream"), {}, false, "", false},
		{"large", zlib_section(large, zlarge), {}, true, large, true},
		{"large_corrupt", zlib_section(large, broken), {}, false, "", false},
		{"elf_header", elf_header.b + za, chdr(VX_BF_SECTION_C_ZLIB, 24, a.size()), true, a, true},
		{"elf_unknown", elf_header.b + za, chdr(VX_BF_SECTION_C_UNKNOWN, 24, a.size()), false, "", false},
		{"elf_over_4g", elf_header.b + za, chdr(VX_BF_SECTION_C_ZLIB, 24, 1ULL << 32), false, "", false},
		{"elf_offset_past_end", za, chdr(VX_BF_SECTION_C_ZLIB, 1000000, a.size()), false, "", false},
	};
}

TEST(DwarfSection, InflateCases)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR | VX_LOG_DEBUG);
	for (const InflateCase &c : inflate_cases()) {
		SCOPED_TRACE(c.name);
		vx_dwarf_section s{};
		// The section points into the case's own string, so it must not be freed unless inflation
		// replaced it with an owned buffer.
		s.start = s.cursor = reinterpret_cast<const uint8_t *>(c.bytes.data());
		s.end = s.u_end = s.start + c.bytes.size();
		bool ok = vxi::dwarf::section_inflate(&s, c.name, c.chdr);
		EXPECT_EQ(ok, c.ok);
		if (!c.ok) {
			// A section that cannot be inflated is absent, never raw bytes.
			EXPECT_EQ(s.start, nullptr);
			continue;
		}
		EXPECT_TRUE(std::string(reinterpret_cast<const char *>(s.start), s.end - s.start) == c.inflated);
		EXPECT_EQ((s.flags & VX_DWARF_SECTION_F_OWNED) != 0, c.owned);
		// The caller releases an owned buffer with free.
		if (s.flags & VX_DWARF_SECTION_F_OWNED)
			free(const_cast<uint8_t *>(s.start));
	}
	// The doubled space matches the logged text. 3013 is 3000 'a' bytes plus the 13 of "second
	// stream".
	EXPECT_TRUE(log_has("Section elf_unknown has unknown  compression scheme"));
	EXPECT_TRUE(log_has("Section two_streams is decompressed to 3013 bytes"));
	EXPECT_TRUE(log_has("Section large is decompressed to 400000 bytes"));
	EXPECT_TRUE(log_has("Failed to decompress section large_corrupt"));
}

// A declared size no zlib stream of the section's length can fill is
// refused before anything is allocated or inflated.
TEST(DwarfSection, DeclaredSizeBeyondTheStream)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR | VX_LOG_DEBUG);
	const std::string a(3000, 'a'), za = zlib(a);
	// The first value is near 4 GiB. The second is 1033 times the stream's length, just past the
	// roughly 1032 to 1 expansion deflate can reach.
	for (uint64_t declared : {uint64_t(0xfffff000), uint64_t(za.size()) * 1033}) {
		SCOPED_TRACE(declared);
		Bytes header;
		// A .zdebug section starts with "ZLIB" and its uncompressed size as 8 big-endian bytes,
		// written here from the top byte down.
		header.raw("ZLIB");
		for (int shift = 56; shift >= 0; shift -= 8)
			header.u8((declared >> shift) & 0xff);
		std::string bytes = header.b + za;
		vx_dwarf_section s{};
		s.start = s.cursor = reinterpret_cast<const uint8_t *>(bytes.data());
		s.end = s.u_end = s.start + bytes.size();
		// Cleared each round, so the log checks see only this declared size.
		log_lines().clear();
		EXPECT_FALSE(vxi::dwarf::section_inflate(&s, ".zdebug_info", {}));
		EXPECT_EQ(s.start, nullptr);
		EXPECT_TRUE(log_has("Failed to decompress section .zdebug_info"));
		EXPECT_FALSE(log_has("avail_in=")) << "nothing is inflated for a size the stream cannot have";
	}
}

TEST(DwarfSection, NoInflateFlagKeepsBytes)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	// A global flag: with it, inflation succeeds but leaves the section as stored, header
	// included, and unowned. It is reset below so that later tests inflate.
	vx_global_config.flags = VX_DWARF_CONFIG_F_NO_INFLATE;
	std::string bytes = zlib_section("abc", zlib("abc"));
	vx_dwarf_section s{};
	s.start = s.cursor = reinterpret_cast<const uint8_t *>(bytes.data());
	s.end = s.u_end = s.start + bytes.size();
	EXPECT_TRUE(vxi::dwarf::section_inflate(&s, ".zdebug_info", {}));
	EXPECT_EQ(s.end - s.start, static_cast<ptrdiff_t>(bytes.size()));
	EXPECT_EQ(s.flags, 0u);
	vx_global_config.flags = 0;
}

// Sections are looked up as .x, __x and .zx, mandatory ones first.
TEST(DwarfContext, SectionNameForms)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	auto [abbrev, info] = tiny_unit();
	{
		Crafted c;
		// The unit is found under the "__" form and the abbreviations under the ".z" form. The
		// latter are inflated into an owned buffer.
		c.sections = {{"__debug_info", info}, {".zdebug_abbrev", zlib_section(abbrev, zlib(abbrev))}};
		ASSERT_TRUE(c.init());
		EXPECT_NE(c.dwarf.debug_abbrev.flags & VX_DWARF_SECTION_F_OWNED, 0u);
		EXPECT_EQ(c.dwarf.debug_str.start, nullptr);
		EXPECT_EQ(c.dwarf.type.ref_sig8, nullptr) << "no .debug_types, no type-unit set";
		vx_dwarf_cu *cu = vx_dwarf_cu_create(&c.dwarf, 0, VX_DWARF_CU_CREATE_LOAD);
		ASSERT_NE(cu, nullptr);
		EXPECT_STREQ(cu->name, "crafted.c");
	}
	{
		Crafted c;
		c.sections = {{".debug_info", info}};
		EXPECT_FALSE(c.init()) << ".debug_abbrev is mandatory";
		// Init stops at the missing mandatory section, before the abbreviation cache is built.
		EXPECT_EQ(c.dwarf.abbrev.cache, nullptr) << "no cache is made after a missing section";
	}
	{
		Crafted c;
		// Even an empty .debug_types makes the type-unit set.
		c.sections = {{".debug_info", info}, {".debug_abbrev", abbrev}, {".debug_types", ""}};
		ASSERT_TRUE(c.init());
		EXPECT_NE(c.dwarf.type.ref_sig8, nullptr);
	}
}

// A section whose inflation fails is absent, and another name form of it
// is looked for: a mandatory one found under no other name fails the
// object.
TEST(DwarfContext, FailedInflationTriesTheOtherNames)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	auto [abbrev, info] = tiny_unit();
	// A valid ZLIB header over bytes that are no stream, so inflation fails after the name is
	// found.
	const std::string corrupt = zlib_section(abbrev, "no zlib stream here");
	{
		Crafted c;
		// The corrupt .debug_abbrev gives way to the plain __debug_abbrev. .debug_str has no other
		// form, but it is optional, so init still succeeds without it.
		c.sections = {{".debug_info", info}, {".debug_abbrev", corrupt}, {"__debug_abbrev", abbrev},
		    {".debug_str", zlib_section("strings", "no stream either")}};
		ASSERT_TRUE(c.init());
		EXPECT_EQ(c.dwarf.debug_abbrev.flags & VX_DWARF_SECTION_F_OWNED, 0u) << "__debug_abbrev as stored";
		EXPECT_EQ(c.dwarf.debug_str.start, nullptr);
		vx_dwarf_cu *cu = vx_dwarf_cu_create(&c.dwarf, 0, VX_DWARF_CU_CREATE_LOAD);
		ASSERT_NE(cu, nullptr);
		EXPECT_STREQ(cu->name, "crafted.c");
	}
	{
		Crafted c;
		c.sections = {{".debug_info", info}, {".debug_abbrev", corrupt}};
		// With no other form of the mandatory abbreviations, the object fails.
		EXPECT_FALSE(c.init());
	}
}

TEST(DwarfContext, ZdebugOnlyFile)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	TempDir dir;
	auto [abbrev, info] = tiny_unit();
	auto file = dir / "z.o";
	// Only .zdebug sections are added to a plain object, so every section the object reads must be
	// inflated.
	ASSERT_TRUE(add_sections(plain_object(dir.path()),
	    {{".zdebug_info", zlib_section(info, zlib(info))}, {".zdebug_abbrev", zlib_section(abbrev, zlib(abbrev))}},
	    file));
	{
		OpenedDwarf o(file);
		ASSERT_NE(o.dwarf, nullptr);
		EXPECT_NE(o.dwarf->debug_info.flags & VX_DWARF_SECTION_F_OWNED, 0u);
		vx_dwarf_cu *cu = vx_dwarf_cu_create(o.dwarf, 0, VX_DWARF_CU_CREATE_LOAD);
		ASSERT_NE(cu, nullptr);
		EXPECT_STREQ(cu->name, "crafted.c");
		ASSERT_NE(cu->die.first, nullptr);
		// The unit DIE's first child is the "int" base type from tiny_unit.
		EXPECT_STREQ(vx_dwarf_die_name(cu->die.first->children.first), "int");
	}
	// With inflation off, the object finds no mandatory section and the file records that its
	// DWARF failed. The flag is reset after the block.
	vx_global_config.flags = VX_DWARF_CONFIG_F_NO_INFLATE;
	{
		OpenedDwarf o(file);
		ASSERT_NE(o.bf, nullptr);
		EXPECT_EQ(o.dwarf, nullptr) << "the .z names are not tried";
		EXPECT_TRUE(o.bf->state & VX_BF_STATE_DWARF_FAILED);
	}
	vx_global_config.flags = 0;
}

// Overwrites the 4 bytes at offset of a file.
void patch_u32(const std::filesystem::path &file, uint64_t offset, uint32_t value)
{
	// The value is written in host byte order.
	std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
	f.seekp(static_cast<std::streamoff>(offset));
	f.write(reinterpret_cast<const char *>(&value), 4);
}

// Returns 0 when the file or the section is not found, because st starts zeroed; callers assert a
// nonzero result.
uint64_t section_offset(const std::filesystem::path &file, const char *name)
{
	vx_bf *bf = vx_bf_open(file.c_str(), 0, 0);
	vx_bf_section *s = bf ? vx_bf_section_find(bf, name, 0) : nullptr;
	struct vx_bf_section_stat st{};
	if (s != nullptr)
		vx_bf_section_stat(s, &st);
	if (bf != nullptr)
		vx_bf_close(bf);
	return st.offset;
}

TEST(DwarfContext, UnknownElfCompressionType)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR | VX_LOG_DEBUG);
	TempDir dir;
	auto file = dir / "gz";
	// Enough repetitive names that .debug_str is worth compressing.
	std::string source = "struct wide {\n";
	for (int i = 0; i < 64; i++)
		source += "  int a_rather_long_and_repetitive_member_name_" + std::to_string(i) + ";\n";
	source += "} w;\nint main(void) { return w.a_rather_long_and_repetitive_member_name_1; }\n";
	// -gz makes gcc store debug sections with an ELF compression header.
	ASSERT_TRUE(compile("gcc", source, "-g -gz", file));
	uint64_t str = section_offset(file, ".debug_str");
	ASSERT_NE(str, 0u);
	// Overwrites ch_type, the header's first word, with 77, a scheme no reader knows.
	patch_u32(file, str, 77);
	{
		OpenedDwarf o(file);
		ASSERT_NE(o.dwarf, nullptr);
		EXPECT_EQ(o.dwarf->debug_str.start, nullptr) << "an optional section that cannot be inflated is absent";
		EXPECT_TRUE(log_has("Section .debug_str has unknown  compression scheme"));
	}
	// The same damage to the mandatory .debug_info leaves the file open but without DWARF.
	patch_u32(file, section_offset(file, ".debug_info"), 77);
	OpenedDwarf o(file);
	ASSERT_NE(o.bf, nullptr);
	EXPECT_EQ(o.dwarf, nullptr);
}

TEST(DwarfContext, LoadBiasByFileType)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	TempDir dir;
	auto exe = dir / "exe", pie = dir / "pie";
	// One program is linked at a fixed address and one as position-independent, to compare their
	// biases.
	ASSERT_TRUE(compile("gcc", kProgram, "-g -no-pie", exe));
	ASSERT_TRUE(compile("gcc", kProgram, "-g -fPIE -pie", pie));
	{
		vx_bf *bf = vx_bf_open(exe.c_str(), 0, 0);
		ASSERT_NE(bf, nullptr);
		// map is set before the DWARF object is made, so the object is built with it. A
		// fixed-address executable gets no relocation, but its base address is still the mapping.
		bf->map = 0x400000;
		vx_dwarf *d = vx_bf_dwarf(bf);
		ASSERT_NE(d, nullptr);
		EXPECT_EQ(d->relocate, 0u);
		EXPECT_EQ(d->base_addr, 0x400000u);
		vx_bf_close(bf);
	}
	uint64_t low = 0;
	{
		OpenedDwarf o(pie);
		ASSERT_NE(o.dwarf, nullptr);
		// Opened without a mapping, the PIE's low_pc is its link-time value, the baseline for the
		// biased read below.
		vx_dwarf_cu *cu = vx_dwarf_cu_create(o.dwarf, 0, 0);
		ASSERT_NE(cu, nullptr);
		low = cu->low_pc;
		EXPECT_GT(cu->high_pc, low);
	}
	vx_bf *bf = vx_bf_open(pie.c_str(), 0, 0);
	ASSERT_NE(bf, nullptr);
	const uint64_t bias = 0x7f0000000000;
	bf->map = bias;
	vx_dwarf *d = vx_bf_dwarf(bf);
	ASSERT_NE(d, nullptr);
	// For a PIE both relocate and base_addr take the mapping.
	EXPECT_EQ(d->relocate, bias);
	EXPECT_EQ(d->base_addr, bias);
	vx_dwarf_cu *cu = vx_dwarf_cu_create(d, 0, 0);
	ASSERT_NE(cu, nullptr);
	EXPECT_EQ(cu->low_pc, low + bias) << "DW_FORM_addr values carry the load bias";
	// The link-map entry reaches a DWARF object built before it was known.
	vx_bf_link_map_set(bf, 0x5555);
	EXPECT_EQ(d->link_map, 0x5555u);
	vx_bf_close(bf);
}

// The aranges index's states keep their numbers: STOP (read to the end)
// comes before COMPLETED (sorted).
TEST(DwarfContext, DebugStateValues)
{
	// Each state is checked against its number, so reordering the enum fails here.
	const std::pair<vx_dwarf_debug_state, int> states[] = {{VX_DWARF_DEBUG_STATE_HEADER, 0},
	    {VX_DWARF_DEBUG_STATE_RESOLVE, 1}, {VX_DWARF_DEBUG_STATE_STOP, 2}, {VX_DWARF_DEBUG_STATE_COMPLETED, 3},
	    {VX_DWARF_DEBUG_STATE_FAIL, 4}};
	for (const auto &[state, value] : states)
		EXPECT_EQ(static_cast<int>(state), value);
}

// A stripped program reads its DWARF from its paired debug file.
TEST(DwarfContext, SeparateDebugFileThroughPair)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	TempDir dir;
	auto exe = dir / "exe", debug = dir / "exe.debug";
	ASSERT_TRUE(compile("gcc", kProgram, "-g", exe));
	// The debug file keeps only debug sections. The program is stripped and given a debuglink
	// naming that file.
	ASSERT_EQ(run("objcopy --only-keep-debug " + quote(exe.string()) + " " + quote(debug.string()) +
	              " && objcopy --strip-debug --add-gnu-debuglink=" + quote(debug.string()) + " " + quote(exe.string()))
	              .status,
	    0);
	{
		OpenedDwarf alone(exe);
		ASSERT_NE(alone.bf, nullptr);
		EXPECT_EQ(alone.dwarf, nullptr) << "stripped";
	}
	vx_bf *bf = vx_bf_open(exe.c_str(), 0, 0);
	ASSERT_NE(bf, nullptr);
	bf->pair = vx_bf_open(debug.c_str(), 0, 0); // released with bf
	ASSERT_NE(bf->pair, nullptr);
	vx_dwarf *d = vx_bf_dwarf(bf);
	ASSERT_NE(d, nullptr);
	vx_dwarf_cu *cu = vx_dwarf_cu_create(d, 0, VX_DWARF_CU_CREATE_LOAD);
	ASSERT_NE(cu, nullptr);
	ASSERT_NE(cu->name, nullptr);
	// The unit's name is the compiled source's file name, so it holds ".c".
	EXPECT_NE(std::string(cu->name).find(".c"), std::string::npos);
	vx_dwarf_cu_release(cu);
	vx_bf_close(bf);
}

// A table of cases. An absolute link is kept as it is. Links starting with ".." or a bare name
// resolve under /usr/lib/debug. ".dwz/lib.debug" and the empty link are refused, and a refusal
// logs the message checked below.
TEST(DwarfAlternate, PathChoice)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	struct {
		const char *link;
		const char *path; // null: none
	} cases[] = {
		{"/abs/common.debug", "/abs/common.debug"},
		{"../../.dwz/lib.debug", "/usr/lib/debug/.dwz/lib.debug"},
		{"../x", "/usr/lib/debug/./x"},
		{"lib.debug", "/usr/lib/debug/lib.debug"},
		{".dwz/lib.debug", nullptr},
		{"", nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.link);
		std::string out;
		bool ok = vxi::dwarf::alternate_path(c.link, out);
		EXPECT_EQ(ok, c.path != nullptr);
		if (ok) {
			EXPECT_EQ(out, c.path);
		}
	}
	EXPECT_TRUE(log_has("No valid path found for alternate section file."));
	std::string long_link(5000, 'a');
	std::string out;
	EXPECT_FALSE(vxi::dwarf::alternate_path(long_link, out)) << "longer than a path may be";
}

// Builds two C++ programs from one source at different optimization levels, so dwz -m has shared
// DWARF to move into the common file. a.orig is copied first because dwz rewrites a and b in
// place. -M sets the name written into their links to the common file's full path.
struct DwzFixture {
	TempDir dir;
	std::filesystem::path a, b, common, a_orig;
	bool build()
	{
		const char *source = R"(
#include <map>
#include <string>
struct Widget { std::string name; std::map<int, std::string> parts; int count() const { return (int)parts.size(); } };
static int use(Widget &w) { w.parts[1] = w.name; return w.count(); }
int main(int argc, char **argv) { Widget w{argv[0], {}}; return use(w) + argc; }
)";
		a = dir / "a";
		b = dir / "b";
		common = dir / "common.debug";
		a_orig = dir / "a.orig";
		if (!compile("g++", source, "-gdwarf-4", a, "c++") || !compile("g++", source, "-gdwarf-4 -O1", b, "c++"))
			return false;
		std::filesystem::copy_file(a, a_orig);
		RunResult r = run("dwz -m " + quote(common.string()) + " -M " + quote(common.string()) + " " +
		    quote(a.string()) + " " + quote(b.string()));
		return r.status == 0;
	}
};

// Collects every DIE's name. When alt_forms is given, it also counts each DW_FORM_GNU_strp_alt
// attribute on a DIE whose name was cached. With alt_forms null the counting loop never runs.
void all_names(vx_dwarf *dwarf, std::set<std::string> &names, size_t *alt_forms)
{
	for_each_die(dwarf, [&](vx_dwarf_die *d) {
		if (const char *n = vx_dwarf_die_name(d))
			names.insert(n);
		for (uint32_t i = 0; alt_forms && i < d->abbrev->attributes.length; i++)
			if (d->abbrev->attributes.entry[i].form == vxi::dwarf::FORM_GNU_strp_alt && d->cache.name)
				++*alt_forms;
	});
}

TEST(DwarfAlternate, DwzCommonFile)
{
	if (!have_tool("dwz") || !have_tool("g++"))
		GTEST_SKIP();
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	DwzFixture f;
	ASSERT_TRUE(f.build());
	std::set<std::string> before, after, common;
	OpenedDwarf orig(f.a_orig);
	ASSERT_NE(orig.dwarf, nullptr);
	all_names(orig.dwarf, before, nullptr);
	OpenedDwarf o(f.a);
	ASSERT_NE(o.dwarf, nullptr);
	ASSERT_NE(o.dwarf->alternate, nullptr) << "the common file is attached";
	size_t resolved_alt = 0;
	// DIEs dwz moved into the common file are named there. The union below therefore holds every
	// name reachable from a.
	all_names(o.dwarf->alternate, common, nullptr);
	all_names(o.dwarf, after, &resolved_alt);
	EXPECT_GT(resolved_alt, 0u) << "DW_FORM_GNU_strp_alt names come from the common file";
	after.insert(common.begin(), common.end());
	for (const std::string &n : before)
		EXPECT_TRUE(after.count(n)) << n << " lost through dwz";
	EXPECT_FALSE(log_has("missing alternate section file"));
}

TEST(DwarfAlternate, GnuRefAltResolvesInTheCommonFile)
{
	if (!have_tool("dwz") || !have_tool("g++"))
		GTEST_SKIP();
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	DwzFixture f;
	ASSERT_TRUE(f.build());
	OpenedDwarf o(f.a);
	ASSERT_NE(o.dwarf, nullptr);
	ASSERT_NE(o.dwarf->alternate, nullptr);
	std::set<std::string> ignored;
	// Names are read in both files once first; the checks below then compare cached fields.
	all_names(o.dwarf->alternate, ignored, nullptr);
	all_names(o.dwarf, ignored, nullptr);
	// Every DIE whose origin or specification is an alternate reference
	// finds a DIE of the common file, never one of its own file.
	size_t seen = 0;
	for_each_die(o.dwarf, [&](vx_dwarf_die *d) {
		// With VX_DWARF_DIE_F_AO_ALTERNATE, ao_offset is an offset in the common file, so it is
		// looked up there.
		vx_dwarf_die *target = (d->flags & VX_DWARF_DIE_F_AO_ALTERNATE)
		    ? vx_dwarf_die_get(o.dwarf->alternate, d->cache.ao_offset)
		    : nullptr;
		// Only DIEs without a name of their own are checked, since their name must come through
		// the target.
		if (target != nullptr && d->cache.name == nullptr) {
			// The name comes through the origin or specification, along
			// the whole chain (an origin may hold only a specification).
			EXPECT_EQ(vx_dwarf_die_name(d), vx_dwarf_die_name(target));
			if (target->cache.name != nullptr) {
				EXPECT_EQ(vx_dwarf_die_name(d), target->cache.name);
			}
			if (d->flags & VX_DWARF_DIE_F_ABSTRACT_ORIGIN) {
				EXPECT_EQ(vx_dwarf_die_abstract_origin(d), target);
			}
			seen++;
		}
	});
	EXPECT_GT(seen, 0u);
}

// For small programs `dwz -m` moves only strings: the common file holds
// .debug_str and no .debug_info, and still serves DW_FORM_GNU_strp_alt.
class DwarfStringOnlyAlternate : public ::testing::TestWithParam<const char *> {};

TEST_P(DwarfStringOnlyAlternate, NamesReadThroughStrpAlt)
{
	if (!have_tool("dwz"))
		GTEST_SKIP();
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	TempDir dir;
	auto a = dir / "a", b = dir / "b", common = dir / "common.debug", a_orig = dir / "a.orig";
	const char *source = "int shared_counter_variable_name;\nint main(void) { return shared_counter_variable_name; }\n";
	ASSERT_TRUE(compile("gcc", source, GetParam(), a));
	ASSERT_TRUE(compile("gcc", source, std::string(GetParam()) + " -O1", b));
	std::filesystem::copy_file(a, a_orig);
	// Without -M the link holds the path as given, here the common file's full path.
	RunResult r = run("dwz -m " + quote(common.string()) + " " + quote(a.string()) + " " + quote(b.string()));
	ASSERT_EQ(r.status, 0) << r.err;
	RunResult sections = run("readelf -S " + quote(common.string()));
	ASSERT_NE(sections.out.find(".debug_str"), std::string::npos) << sections.out;
	ASSERT_EQ(sections.out.find(".debug_info"), std::string::npos) << "the common file is string-only";

	OpenedDwarf o(a);
	ASSERT_NE(o.dwarf, nullptr);
	ASSERT_NE(o.dwarf->alternate, nullptr) << "the string-only common file is attached";
	EXPECT_FALSE(log_has("Failed to read alternate section file"));
	std::set<std::string> before, after, common_names;
	all_names(o.dwarf->alternate, common_names, nullptr);
	EXPECT_TRUE(common_names.empty()) << "the common file has no units";
	// Any DIE offset into a file with no units finds nothing.
	EXPECT_EQ(vx_dwarf_die_get(o.dwarf->alternate, 0xb), nullptr) << "a reference into it names nothing";
	size_t resolved_alt = 0;
	all_names(o.dwarf, after, &resolved_alt);
	EXPECT_GT(resolved_alt, 0u);
	EXPECT_TRUE(after.count("shared_counter_variable_name"));
	OpenedDwarf orig(a_orig);
	ASSERT_NE(orig.dwarf, nullptr);
	all_names(orig.dwarf, before, nullptr);
	// Names read through strp_alt match the original's exactly, none lost and none added.
	EXPECT_EQ(after, before);
	EXPECT_FALSE(log_has("missing alternate section file"));
}

// "-gdwarf-" is 8 characters, so the test names become v5, v4 and v2.
INSTANTIATE_TEST_SUITE_P(Versions, DwarfStringOnlyAlternate, ::testing::Values("-gdwarf-5", "-gdwarf-4", "-gdwarf-2"),
    [](const auto &info) { return std::string("v") + std::string(info.param).substr(8); });

// dwz -m without -M writes the common file's name as it was given, relative
// to where dwz ran: the link is found from the directory of the file that
// holds it, as gdb finds it, for a name beside it and one through "..", and
// from the separate debug file's directory when the link came from there.
class DwarfRelativeAlternate : public ::testing::TestWithParam<const char *> {};

TEST_P(DwarfRelativeAlternate, FoundFromTheLinkingFilesDirectory)
{
	if (!have_tool("dwz") || !have_tool("gdb"))
		GTEST_SKIP() << "dwz and gdb are needed";
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	const struct {
		const char *common; // dwz's -m argument, from the programs' directory
		const char *file;   // where it lands, from the test directory
		bool separate;      // then moved beside bin/.debug/a.debug, a's debug file
	} cases[] = {
		{"common.debug", "bin/common.debug", false},
		{"../.dwz/common.debug", ".dwz/common.debug", false},
		{"../.dwz/common.debug", ".dwz/common.debug", true},
	};
	const char *source = R"(
#include <map>
#include <string>
struct Widget { std::string name; std::map<int, std::string> parts; int count() const { return (int)parts.size(); } };
static int use(Widget &w) { w.parts[1] = w.name; return w.count(); }
int main(int argc, char **argv) { Widget w{argv[0], {}}; return use(w) + argc; }
)";
	for (const auto &c : cases) {
		SCOPED_TRACE(c.common);
		// A fresh directory for each case, so one case's common file cannot satisfy another's
		// link.
		TempDir dir;
		std::filesystem::create_directories(dir / "bin");
		std::filesystem::create_directories(dir / ".dwz");
		auto a = dir / "bin" / "a", b = dir / "bin" / "b", a_orig = dir / "a.orig";
		ASSERT_TRUE(compile("g++", source, GetParam(), a, "c++"));
		ASSERT_TRUE(compile("g++", source, std::string(GetParam()) + " -O1", b, "c++"));
		std::filesystem::copy_file(a, a_orig);
		// dwz runs inside bin with relative names, so the link holds c.common as written.
		RunResult r = run("cd " + quote((dir / "bin").string()) + " && dwz -m " + c.common + " a b");
		ASSERT_EQ(r.status, 0) << r.err;
		ASSERT_TRUE(std::filesystem::exists(dir / c.file));
		// readelf -p prints each string after its bracketed offset and two spaces.
		ASSERT_NE(run("readelf -p .gnu_debugaltlink " + quote(a.string())).out.find(std::string("]  ") + c.common),
		    std::string::npos) << "the link is relative";
		// The common file moves under bin, so "../.dwz/common.debug" resolves from bin/.debug,
		// a.debug's directory, to bin/.dwz/common.debug. a loses its own link, leaving only the
		// debug file's.
		if (c.separate) {
			std::filesystem::create_directories(dir / "bin" / ".debug");
			std::filesystem::create_directories(dir / "bin" / ".dwz");
			std::filesystem::rename(dir / c.file, dir / "bin" / c.file);
			r = run("cd " + quote((dir / "bin").string()) +
				" && objcopy --only-keep-debug a .debug/a.debug && objcopy --strip-debug "
				"--remove-section=.gnu_debugaltlink --add-gnu-debuglink=.debug/a.debug a");
			ASSERT_EQ(r.status, 0) << r.err;
		}

		// Opened with VX_BF_F_PAIR; the separate case needs the debug file reached through a's
		// debuglink.
		OpenedDwarf o(a, VX_BF_F_PAIR);
		ASSERT_NE(o.dwarf, nullptr);
		ASSERT_NE(o.dwarf->alternate, nullptr) << "the common file is attached";
		std::set<std::string> before, after;
		all_names(o.dwarf->alternate, after, nullptr);
		size_t resolved_alt = 0;
		all_names(o.dwarf, after, &resolved_alt);
		EXPECT_GT(resolved_alt, 0u) << "names read through the common file";
		OpenedDwarf orig(a_orig);
		ASSERT_NE(orig.dwarf, nullptr);
		all_names(orig.dwarf, before, nullptr);
		for (const std::string &n : before)
			EXPECT_TRUE(after.count(n)) << n << " lost through dwz";
		// gdb finds the same names through the same link.
		for (const char *name : {"Widget", "use"}) {
			// -nx keeps gdb from reading any init file. "No symbol" in the output would mean gdb
			// did not reach the name.
			std::string shown = run("gdb -nx -batch -ex " + quote(std::string("ptype ") + name) + " " +
			    quote(a.string()) + " 2>&1").out;
			EXPECT_EQ(shown.find("No symbol"), std::string::npos) << name << ": " << shown;
			EXPECT_TRUE(after.count(name)) << name;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Versions, DwarfRelativeAlternate, ::testing::Values("-gdwarf-5", "-gdwarf-4"),
    [](const auto &info) { return std::string("v") + std::string(info.param).substr(8); });

TEST(DwarfAlternate, BrokenLinks)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR | VX_LOG_DEBUG);
	TempDir dir;
	auto exe = dir / "exe";
	ASSERT_TRUE(compile("gcc", kProgram, "-g", exe));
	auto plain = plain_object(dir.path());
	struct {
		const char *name;
		std::string link;
		const char *message;
	} cases[] = {
		{"relative", std::string(".dwz/x\0id", 9), "No valid path found for alternate section file."},
		{"missing", std::string("/nonexistent/common.debug\0", 26), "Failed to open alternate section  file"},
		{"no_dwarf", plain.string() + std::string("\0", 1), "Failed to read alternate section file"},
		{"unterminated", "/abc", "Empty debug information"},
		{"self", (dir / "self").string() + std::string("\0", 1), "Paired alternate file"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		log_lines().clear();
		auto file = dir / c.name;
		// Each case is a copy of exe with the bad link added, written under the case's name.
		ASSERT_TRUE(add_sections(exe, {{".gnu_debugaltlink", c.link}}, file));
		OpenedDwarf o(file);
		ASSERT_NE(o.dwarf, nullptr) << "the file's own DWARF works without its alternate";
		EXPECT_TRUE(log_has(c.message));
		if (std::string(c.name) == "self") {
			// The alternate's own link is not followed again.
			ASSERT_NE(o.dwarf->alternate, nullptr);
			EXPECT_EQ(o.dwarf->alternate->alternate, nullptr);
		} else {
			EXPECT_EQ(o.dwarf->alternate, nullptr);
		}
		// The file's own units still load whatever became of its alternate.
		vx_dwarf_cu *cu = vx_dwarf_cu_create(o.dwarf, 0, VX_DWARF_CU_CREATE_LOAD);
		ASSERT_NE(cu, nullptr);
		vx_dwarf_cu_release(cu);
	}
}

} // namespace
