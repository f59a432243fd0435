// Hostile images: short headers, every version, offsets and counts past
// the end or overflowing, strings without their NUL, a string table outside
// the file, frame-information tables that refer back into their own chain.
// Validation refuses each; the queries and the dump never read outside the
// image (the sanitizer build checks that) and the dump fails.
#include <gtest/gtest.h>

#include <sstream>

#include "symb/symb.h"
#include "symb_image.h"

namespace {

using namespace symb::test;

// The offset of a record field (the records extend one another, so
// offsetof does not apply). Base fields sit at the same offsets in the
// records that extend them.
template <typename S, typename T>
size_t field(T S::*member)
{
	static const S s{};
	return reinterpret_cast<const char *>(&(s.*member)) - reinterpret_cast<const char *>(&s);
}

// A small valid file of every table, the base every case corrupts.
SymbImage base(uint32_t version)
{
	SymbImage img(version);
	uint64_t name = img.str("name"), rule = img.str(".cfa: rsp 8 + .ra: .cfa -8 + ^"), file = img.str("a.c");
	img.seal_strings();
	uint64_t lines = img.append(std::vector<symb_line>{{0x10, 8, 0, 3}});
	uint64_t inlines = img.append(std::vector<symb_inline>{{0x10, 4, 0, 2, 0, 0, 0, {}, name}});
	if (version >= 3)
		img.header.functions = img.append(std::vector<symb_func_inline>{{{name, 0x10, 0x10, 0, 1, lines}, 1, 0, inlines}});
	else
		img.header.functions = img.append(std::vector<symb_func>{{name, 0x10, 0x10, 0, 1, lines}});
	img.header.function_count = 1;
	img.header.files = img.append(std::vector<symb_file>{{0, 0, file}});
	img.header.file_count = 1;
	img.header.public_functions = img.append(std::vector<symb_public>{{name, 0x40, 0}});
	img.header.public_function_count = 1;
	img.header.cfi_initial_rules = img.append(std::vector<symb_cfi_rule>{{0x10, 0x10, rule}});
	img.header.cfi_initial_rule_count = 1;
	img.header.cfi_delta_rules = img.append(std::vector<symb_cfi_delta_rule>{{0x14, 0, rule}});
	img.header.cfi_delta_rule_count = 1;
	symb_nested_window_frame_info child{};
	child.base = 0x10;
	child.address = 0x1f;
	child.program_string = rule;
	uint64_t children = img.append(std::vector<symb_nested_window_frame_info>{child});
	symb_nested_window_frame_info top{};
	top.map = children;
	top.map_count = 1;
	img.header.windows_frame_info = img.append(std::vector<symb_nested_window_frame_info>{top});
	img.header.windows_frame_info_count = 1;
	img.header.sections = img.append(std::vector<symb_section>{{0x1000, 0x100}});
	img.header.section_count = 1;
	return img;
}

// Every query over an image; what they answer does not matter, only that
// they stay inside it.
void query_everything(const std::string &image)
{
	symb_reader *r;
	if (!symb_reader_init(&r, image.data(), image.size()))
		return;
	symb_reader_arch(r);
	const char *name;
	uint32_t a, s, file, line;
	uint64_t at;
	for (uint64_t i = 0; i < 4; i++) {
		symb_function_md_at_index(r, i, &name, &a, &s);
		symb_public_md_at_index(r, i, &name, &a, &s);
	}
	for (int32_t i = -1; i < 3; i++)
		symb_lookup_filename(r, i, &name);
	for (uint64_t address : {0x0ul, 0x10ul, 0x14ul, 0x1ful, 0x40ul}) {
		symb_lookup_line_at_addr(r, address, &at, &file, &line);
		symb_for_each_inline_at_addr(r, address, [](const char *, uint32_t, uint32_t, void *) { return true; }, nullptr);
	}
	symb_reader_destroy(r);
	std::ostringstream out;
	symb_read(image.data(), image.size(), out, nullptr);
	std::string f;
	uint64_t start, length;
	symb_default_map(image.data(), image.size(), &f, &start, &length);
}

bool valid(const std::string &image)
{
	return symb_validate(image.data(), image.size(), nullptr);
}

TEST(SymbHostile, TheBaseImagesAreValidAndDump)
{
	for (uint32_t version : {1u, 2u, 3u, 4u}) {
		std::string image = base(version).bytes();
		EXPECT_TRUE(valid(image)) << version;
		std::ostringstream out;
		EXPECT_TRUE(symb_read(image.data(), image.size(), out, nullptr)) << version;
		EXPECT_NE(out.str().find("STACK WIN 0 10 10 0 0 0 0 0 0 1 .cfa"), std::string::npos) << out.str();
		EXPECT_NE(out.str().find("STACK CFI 14 .cfa"), std::string::npos);
		EXPECT_EQ(out.str().find("INFO SECTION") != std::string::npos, version >= 2);
		EXPECT_EQ(out.str().find("\nI 10 4 2 0 0 name") != std::string::npos, version >= 3);
	}
}

TEST(SymbHostile, CorruptHeaders)
{
	constexpr uint64_t kHuge = ~uint64_t(0) / 2;
	struct Case {
		const char *what;
		size_t field; // header offset
		uint64_t value;
	} cases[] = {
	    {"files past the end", field(&symb_header::files), 1 << 20},
	    {"file count past the end", field(&symb_header::file_count), 1000},
	    {"file count overflowing", field(&symb_header::file_count), kHuge},
	    {"functions inside the header", field(&symb_header::functions), 8},
	    {"function count overflowing", field(&symb_header::function_count), ~uint64_t(0) / 48 + 2},
	    {"publics past the end", field(&symb_header::public_functions), 1 << 20},
	    {"public count overflowing", field(&symb_header::public_function_count), kHuge},
	    {"initial rules past the end", field(&symb_header::cfi_initial_rules), 1 << 20},
	    {"delta rule count overflowing", field(&symb_header::cfi_delta_rule_count), kHuge},
	    {"frame info past the end", field(&symb_header::windows_frame_info), 1 << 20},
	    {"frame info count overflowing", field(&symb_header::windows_frame_info_count), kHuge},
	    {"sections past the end", field(&symb_header::sections), 1 << 20},
	    {"string table past the end", field(&symb_header::string_table), 1 << 20},
	    {"string table size past the end", field(&symb_header::string_table_size), 1 << 20},
	    {"string table wrapping", field(&symb_header::string_table_size), ~uint64_t(0) - 100},
	    {"string table in the header", field(&symb_header::string_table), 0},
	    {"os outside the strings", field(&symb_header::os), 8},
	    {"arch at the table's end", field(&symb_header::arch), 0},
	};
	for (uint32_t version : {1u, 2u, 3u, 4u}) {
		SymbImage img = base(version);
		std::string good = img.bytes();
		uint64_t table_end = img.header.string_table + img.header.string_table_size;
		for (const Case &c : cases) {
			std::string image = good;
			if (c.field == field(&symb_header::sections) && version < 2)
				continue; // not a field of version 1
			patch<uint64_t>(image, c.field, c.value == 0 && c.field == field(&symb_header::arch) ? table_end : c.value);
			EXPECT_FALSE(valid(image)) << c.what << " v" << version;
			query_everything(image);
		}
	}
}

TEST(SymbHostile, ShortImagesOfEveryVersion)
{
	for (uint32_t version : {0u, 1u, 2u, 3u, 4u, 5u}) {
		std::string good = base(version).bytes();
		for (size_t size : {0ul, 4ul, 168ul, 169ul, 183ul, 184ul, 191ul, 192ul, 200ul}) {
			std::string image = good.substr(0, size);
			EXPECT_FALSE(valid(image)) << version << " " << size;
			query_everything(image);
		}
		query_everything(good);
	}
}

TEST(SymbHostile, StringsWithoutTheirNul)
{
	SymbImage img = base(4);
	std::string image = img.bytes();
	// The last string runs into the padding: overwrite every padding byte.
	uint64_t end = img.header.string_table + img.header.string_table_size;
	for (uint64_t i = end - 1; image[i] == '\0'; i--)
		image[i] = 'x';
	EXPECT_FALSE(valid(image));
	query_everything(image);
}

TEST(SymbHostile, RecordsPointingOutside)
{
	SymbImage img = base(4);
	std::string good = img.bytes();
	uint64_t fn = img.header.functions;
	struct Case {
		const char *what;
		uint64_t offset;
		uint64_t value;
		size_t width;
	} cases[] = {
	    {"function name", fn + field(&symb_func::name), 3, 8},
	    {"line table past the end", fn + field(&symb_func::lines), 1 << 20, 8},
	    {"line count past the end", fn + field(&symb_func::line_count), 0xffffffff, 4},
	    {"inline table past the end", fn + field(&symb_func_inline::inlines), 1 << 20, 8},
	    {"inline count past the end", fn + field(&symb_func_inline::inline_count), 0xffffffff, 4},
	    {"file name", img.header.files + field(&symb_file::name), 1 << 20, 8},
	    {"public name", img.header.public_functions + field(&symb_public::name), 3, 8},
	    {"delta rule", img.header.cfi_delta_rules + field(&symb_cfi_delta_rule::rule), 1 << 20, 8},
	    // Offset 0 is a nameless public's only: any other record needs its string.
	    {"function name 0", fn + field(&symb_func::name), 0, 8},
	    {"file name 0", img.header.files + field(&symb_file::name), 0, 8},
	    {"initial rule 0", img.header.cfi_initial_rules + field(&symb_cfi_rule::rule), 0, 8},
	    {"delta rule 0", img.header.cfi_delta_rules + field(&symb_cfi_delta_rule::rule), 0, 8},
	};
	for (const Case &c : cases) {
		std::string image = good;
		if (c.width == 8)
			patch<uint64_t>(image, c.offset, c.value);
		else
			patch<uint32_t>(image, c.offset, static_cast<uint32_t>(c.value));
		EXPECT_FALSE(valid(image)) << c.what;
		query_everything(image);
	}
}

// Frame-information tables whose child pointers lead back into their own
// chain, or fan out into the same table again and again: validation and
// the dump stop, quickly.
TEST(SymbHostile, CyclicFrameInformation)
{
	SymbImage img = base(4);
	std::string image = img.bytes();
	uint64_t top = img.header.windows_frame_info;
	uint64_t child = top - sizeof(symb_nested_window_frame_info);
	// The child points at itself.
	std::string self = image;
	patch<uint64_t>(self, child + field(&symb_nested_window_frame_info::map), child);
	patch<uint64_t>(self, child + field(&symb_nested_window_frame_info::map_count), 1);
	EXPECT_FALSE(valid(self));
	query_everything(self);
	// The child points back at the top-level table.
	std::string back = image;
	patch<uint64_t>(back, child + field(&symb_nested_window_frame_info::map), top);
	patch<uint64_t>(back, child + field(&symb_nested_window_frame_info::map_count), 1);
	EXPECT_FALSE(valid(back));
	query_everything(back);

	// A table of 64 records that each own the same table: 64^64 paths.
	SymbImage fan(4);
	fan.seal_strings();
	uint64_t at = fan.append_bytes(std::string(64 * 64, '\0').data(), 64 * 64);
	std::string fanned = fan.bytes();
	for (int i = 0; i < 64; i++) {
		patch<uint64_t>(fanned, at + i * 64 + field(&symb_nested_window_frame_info::map), at);
		patch<uint64_t>(fanned, at + i * 64 + field(&symb_nested_window_frame_info::map_count), 64);
	}
	patch<uint64_t>(fanned, field(&symb_header::windows_frame_info), at);
	patch<uint64_t>(fanned, field(&symb_header::windows_frame_info_count), 64);
	EXPECT_FALSE(valid(fanned));
	query_everything(fanned);

	symb_validate_options options{2};
	EXPECT_FALSE(symb_validate(image.data(), image.size(), &options));
	options.expected_windows_frame_info_count = 1;
	EXPECT_TRUE(symb_validate(image.data(), image.size(), &options));
}

} // namespace
