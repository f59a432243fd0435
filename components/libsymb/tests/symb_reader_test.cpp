// The reader's edge cases on small hand-made images: the header check,
// record strides by version, the line, file, public and inline queries,
// the text dump's details, the module helpers and the text header lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "symb/symb.h"
#include "symb_image.h"

namespace {

using namespace symb::test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Owns one reader for a test and records whether init accepted the image. The field order matters:
// r gets its nullptr before ok's initializer runs symb_reader_init, so the pointer init writes is
// not overwritten. The destructor runs even when init failed, and SizeAndMagic shows that
// symb_reader_destroy is called with nullptr there.
struct Reader {
	symb_reader *r = nullptr;
	bool ok;
	explicit Reader(const std::string &image) : ok(symb_reader_init(&r, image.data(), image.size())) {}
	~Reader() { symb_reader_destroy(r); }
};

// Returns whatever symb_read wrote, even when it fails, so a test can check the text written
// before the failure. ok is optional and is set only when given.
std::string dump(const std::string &image, bool *ok = nullptr)
{
	std::ostringstream out;
	bool result = symb_read(image.data(), image.size(), out, nullptr);
	if (ok != nullptr)
		*ok = result;
	return out.str();
}

TEST(SymbHeader, SizeAndMagic)
{
	std::string image = SymbImage().bytes();
	// A 168-byte prefix is refused as too short and a 169-byte one is accepted, so 169 bytes is
	// the smallest header this default image is read with. A wrong magic is refused, and each
	// refusal prints exactly one line on stderr.
	struct Case {
		std::string bytes;
		bool ok;
		const char *message;
	} cases[] = {
	    {image.substr(0, 168), false, "symb: input file too short\n"},
	    {image.substr(0, 169), true, ""},
	    {"SYMX" + image.substr(4), false, "symb: magic mismatch\n"},
	    {image, true, ""},
	};
	for (const Case &c : cases) {
		// Capture starts before the Reader is built so the message printed by init is caught; an
		// accepted image must print nothing.
		CaptureStderr();
		Reader r(c.bytes);
		EXPECT_EQ(r.ok, c.ok) << c.bytes.size();
		EXPECT_EQ(GetCapturedStderr(), c.message);
	}
	symb_reader_destroy(nullptr); // ignored
}

// Version-4 fields are read only when the image holds the whole header: a
// 169-byte image claiming version 4 is not read past its end.
TEST(SymbHeader, LaterVersionFieldsNeedTheirWholeHeader)
{
	SymbImage img(4);
	img.header.input_file_size = 1234;
	std::string whole = img.bytes();
	uint64_t size = 0;
	std::ostringstream out;
	EXPECT_TRUE(symb_read(whole.data(), whole.size(), out, &size));
	EXPECT_EQ(size, 1234u);

	std::string cut = whole.substr(0, 169);
	// Set to 7 before the read: if the value is still 7 afterwards, the cut image's
	// input_file_size was never read.
	size = 7;
	std::ostringstream out2;
	symb_read(cut.data(), cut.size(), out2, &size);
	EXPECT_EQ(size, 7u);
	std::string file;
	uint64_t start = 0, length = 0;
	EXPECT_FALSE(symb_default_map(cut.data(), cut.size(), &file, &start, &length));
	EXPECT_FALSE(symb_validate(cut.data(), cut.size(), nullptr));
	std::string cut2 = whole.substr(0, 183);
	// Writes 2 into the 32-bit word at byte 4, the version that SymbImage wrote, so a 183-byte
	// image now claims version 2; it is refused as well.
	patch<uint32_t>(cut2, 4, 2);
	EXPECT_FALSE(symb_validate(cut2.data(), cut2.size(), nullptr));
}

// Two functions of a version-2 file: 32-byte records, no inline records.
std::string version2_image(SymbImage &img)
{
	uint64_t f = img.str("first"), s = img.str("second"), file = img.str("a.c");
	img.seal_strings();
	// The first function's lines cover 0x100..0x103 and 0x108..0x10f, which leaves a gap at
	// 0x104..0x107; both records name file 1, the index of the only file record.
	uint64_t lines1 = img.append(std::vector<symb_line>{{0x100, 4, 1, 10}, {0x108, 8, 1, 11}});
	uint64_t lines2 = img.append(std::vector<symb_line>{{0x200, 0x10, 1, 20}});
	// The same symb_func records are used for version 1 and version 2, so the second lookup works
	// only if the reader steps by that record size.
	img.header.functions = img.append(std::vector<symb_func>{{f, 0x100, 0x10, 0, 2, lines1}, {s, 0x200, 0x20, 0, 1, lines2}});
	img.header.function_count = 2;
	img.header.files = img.append(std::vector<symb_file>{{1, 0, file}});
	img.header.file_count = 1;
	return img.bytes();
}

TEST(SymbQuery, LinesByFunctionAndStride)
{
	for (uint32_t version : {1u, 2u}) {
		SymbImage img(version);
		std::string image = version2_image(img);
		ASSERT_TRUE(symb_validate(image.data(), image.size(), nullptr)) << version;
		Reader r(image);
		ASSERT_TRUE(r.ok);
		struct Case {
			uint64_t address;
			bool found;
			uint64_t line_address;
			uint32_t line;
		} cases[] = {
		    {0x100, true, 0x100, 10},
		    {0x103, true, 0x100, 10},
		    {0x104, false, 0, 0}, // between line records
		    {0x10f, true, 0x108, 11},
		    {0x20f, true, 0x200, 20}, // second function: found through the 32-byte stride
		    {0x21f, false, 0, 0},     // inside the function, past its last line
		    {0x220, false, 0, 0},     // past the function
		    {0xff, false, 0, 0},
		    {0x100000100, true, 0x100, 10}, // cut to 32 bits
		};
		for (const Case &c : cases) {
			// Every output starts at 99, and the checks expect 0 on a miss, so a failed lookup
			// clears its outputs rather than leaving them stale.
			uint64_t at = 99;
			uint32_t file = 99, line = 99;
			EXPECT_EQ(symb_lookup_line_at_addr(r.r, c.address, &at, &file, &line), c.found) << std::hex << c.address;
			EXPECT_EQ(at, c.line_address);
			EXPECT_EQ(line, c.line);
			EXPECT_EQ(file, c.found ? 1u : 0u);
		}
		const char *name;
		uint32_t address, size;
		ASSERT_TRUE(symb_function_md_at_index(r.r, 1, &name, &address, &size));
		EXPECT_STREQ(name, "second");
		EXPECT_EQ(address, 0x200u);
		// Index 2 equals function_count, so it is the first index out of range.
		EXPECT_FALSE(symb_function_md_at_index(r.r, 2, &name, &address, &size));
		// Records of versions 1 and 2 have no inline table, so the inline walk reports nothing and
		// returns false.
		EXPECT_FALSE(symb_for_each_inline_at_addr(r.r, 0x100, [](const char *, uint32_t, uint32_t, void *) { return true; }, nullptr));
	}
}

TEST(SymbQuery, PublicsReachToTheNextAndTheLastIs32768)
{
	SymbImage img;
	uint64_t a = img.str("alpha"), b = img.str("beta"), f = img.str("func");
	img.seal_strings();
	// The third field is not a length: alpha's reported size is 0x1040 - 0x1000 = 0x40, the
	// distance to the next public. The last public, beta, gets 32768, while the dump prints its
	// stored 8 unchanged.
	img.header.public_functions = img.append(std::vector<symb_public>{{a, 0x1000, 0}, {b, 0x1040, 8}});
	img.header.public_function_count = 2;
	img.header.functions = img.append(std::vector<symb_func_inline>{{{f, 0x1040, 0x10, 0, 0, 0}, 0, 0, 0}});
	img.header.function_count = 1;
	std::string image = img.bytes();
	Reader r(image);
	const char *name;
	uint32_t address, size;
	ASSERT_TRUE(symb_public_md_at_index(r.r, 0, &name, &address, &size));
	EXPECT_EQ(size, 0x40u);
	ASSERT_TRUE(symb_public_md_at_index(r.r, 1, &name, &address, &size));
	EXPECT_STREQ(name, "beta");
	EXPECT_EQ(size, 32768u);
	EXPECT_FALSE(symb_public_md_at_index(r.r, 2, &name, &address, &size));
	// A function and a public at one address: FUNC first.
	EXPECT_EQ(dump(image), "MODULE Linux x86_64 ID module\nPUBLIC 1000 0 alpha\nFUNC 1040 10 0 func\nPUBLIC 1040 8 beta\n");
}

TEST(SymbQuery, FilenamesBySignedIndex)
{
	SymbImage img;
	uint64_t n1 = img.str("neg.c"), n2 = img.str("zero.c"), n3 = img.str("big.c");
	img.seal_strings();
	// The indexes are signed and sparse (-5, 0, 70000), so a lookup finds a record by its index,
	// not by its position. The record for 70001 exists, but its name offset of 1 is not accepted.
	img.header.files = img.append(std::vector<symb_file>{{-5, 0, n1}, {0, 0, n2}, {70000, 0, n3}, {70001, 0, 1}});
	img.header.file_count = 4;
	std::string image = img.bytes();
	Reader r(image);
	struct Case {
		int32_t index;
		const char *name;
	} cases[] = {{-5, "neg.c"}, {0, "zero.c"}, {70000, "big.c"}, {1, nullptr}, {-6, nullptr}, {70001, nullptr}};
	for (const Case &c : cases) {
		// Set to "stale" so the check can show that a failed lookup stores nullptr instead of
		// leaving the old pointer.
		const char *name = "stale";
		EXPECT_EQ(symb_lookup_filename(r.r, c.index, &name), c.name != nullptr) << c.index;
		if (c.name != nullptr) {
			EXPECT_STREQ(name, c.name);
		} else {
			EXPECT_EQ(name, nullptr);
		}
	}
}

// One function with the given inline records; the chain found at address.
std::vector<std::string> chain(const std::vector<symb_inline> &records, uint64_t address, bool *found = nullptr)
{
	SymbImage img;
	uint64_t f = img.str("f");
	std::vector<symb_inline> named = records;
	std::vector<uint64_t> names;
	for (size_t i = 0; i < named.size(); i++)
		named[i].name = img.str("in" + std::to_string(i));
	img.seal_strings();
	uint64_t inlines = img.append(named);
	// One function covers 0..0xfff and owns every record, so only the inline ranges decide what is
	// found.
	img.header.functions = img.append(std::vector<symb_func_inline>{{{f, 0, 0x1000, 0, 0, 0}, uint32_t(named.size()), 0, inlines}});
	img.header.function_count = 1;
	std::string image = img.bytes();
	Reader r(image);
	std::vector<std::string> out;
	// The callback returns true, so the walk goes on through every matching record and collects
	// each name into the vector passed as the closure.
	bool ok = symb_for_each_inline_at_addr(r.r, address, [](const char *name, uint32_t, uint32_t, void *c) {
		static_cast<std::vector<std::string> *>(c)->push_back(name);
		return true;
	}, &out);
	if (found != nullptr)
		*found = ok;
	return out;
}

symb_inline rec(uint32_t address, uint32_t size, uint8_t level)
{
	// Value-initialised, so the fields not set here (call file, call line, name and the rest)
	// start at zero.
	symb_inline r{};
	r.address = address;
	r.size = size;
	r.nesting_level = level;
	return r;
}

TEST(SymbInline, NestedRangesOutermostFirst)
{
	using V = std::vector<std::string>;
	struct Case {
		const char *what;
		std::vector<symb_inline> records;
		uint64_t address;
		V want;
	} cases[] = {
	    {"two levels", {rec(0x10, 0x20, 0), rec(0x18, 0x4, 1)}, 0x19, V{"in0", "in1"}},
	    {"outer only", {rec(0x10, 0x20, 0), rec(0x18, 0x4, 1)}, 0x1c, V{"in0"}},
	    {"innermost stored first", {rec(0x18, 0x4, 1), rec(0x10, 0x20, 0)}, 0x19, V{"in1", "in0"}},
	    {"same range and level twice", {rec(0x10, 0x20, 0), rec(0x10, 0x20, 0)}, 0x10, V{"in0"}},
	    {"partial overlap ignored", {rec(0x10, 0x20, 0), rec(0x28, 0x20, 0)}, 0x2c, V{"in0"}},
	    {"partial overlap, outside the first", {rec(0x10, 0x20, 0), rec(0x28, 0x20, 0)}, 0x40, V{}},
	    {"siblings", {rec(0x10, 0x10, 0), rec(0x20, 0x10, 0)}, 0x25, V{"in1"}},
	    {"empty and wrapping ranges ignored", {rec(0x10, 0, 0), rec(0xfffffff0, 0x20, 0)}, 0x10, V{}},
	    {"three levels", {rec(0x10, 0x40, 0), rec(0x20, 0x10, 1), rec(0x24, 0x4, 2)}, 0x25, V{"in0", "in1", "in2"}},
	};
	// The cases fix the matching rules. Records are reported in stored order, not by level
	// ("innermost stored first" gives in1, in0). A second record equal to an earlier one is
	// skipped. A record that only partly overlaps an earlier one at its level is dropped
	// completely: at 0x40, only 0x28..0x47 contains the address, and still nothing is reported.
	// Ranges of size 0, or whose end passes 2^32 (0xfffffff0 + 0x20), never match.
	for (const Case &c : cases) {
		bool found;
		EXPECT_EQ(chain(c.records, c.address, &found), c.want) << c.what;
		EXPECT_EQ(found, !c.want.empty()) << c.what;
	}
}

TEST(SymbInline, UnnamedRecordsAndAnEarlyStop)
{
	SymbImage img;
	uint64_t f = img.str("f");
	img.seal_strings();
	std::vector<symb_inline> records{rec(0, 0x10, 0), rec(0, 0x8, 1)};
	// Both records carry the no-name marker: the dump writes them with an empty name after the
	// last blank, and the callback gets nullptr.
	records[0].name = records[1].name = SYMB_INLINE_NO_NAME; // no name: null
	uint64_t inlines = img.append(records);
	img.header.functions = img.append(std::vector<symb_func_inline>{{{f, 0, 0x10, 0, 0, 0}, 2, 0, inlines}});
	img.header.function_count = 1;
	std::string image = img.bytes();
	Reader r(image);
	std::ostringstream text;
	EXPECT_TRUE(symb_read(image.data(), image.size(), text, nullptr));
	EXPECT_EQ(text.str(), "MODULE Linux x86_64 ID module\nFUNC 0 10 0 f\nI 0 10 0 0 0 \nI 0 8 0 0 1 \n");
	int calls = 0;
	// The callback returns false on its first call. The walk stops there, so only one of the two
	// matching records is seen, and the walk then returns false.
	EXPECT_FALSE(symb_for_each_inline_at_addr(r.r, 4, [](const char *name, uint32_t, uint32_t, void *c) {
		EXPECT_EQ(name, nullptr);
		++*static_cast<int *>(c);
		return false;
	}, &calls));
	EXPECT_EQ(calls, 1);
}

TEST(SymbDump, HeaderDumpVariables)
{
	SymbImage img(4);
	img.header.input_file_size = 77;
	std::string image = img.bytes();
	unsetenv("SYMB_HEADER_DUMP");
	// SYMB_HEADER_DUMP_ONLY on its own changes nothing: the text is normal and stderr stays empty.
	setenv("SYMB_HEADER_DUMP_ONLY", "1", 1);
	CaptureStderr();
	EXPECT_EQ(dump(image), "MODULE Linux x86_64 ID module\n");
	EXPECT_EQ(GetCapturedStderr(), "");
	setenv("SYMB_HEADER_DUMP", "1", 1);
	CaptureStderr();
	// With both variables set, the header fields go to stderr and no text is written. Both
	// variables are unset at the end so later tests dump normally.
	EXPECT_EQ(dump(image), "");
	std::string err = GetCapturedStderr();
	EXPECT_EQ(err.substr(0, 36), "SYMB header version = 4\n.os = 192\n.a");
	EXPECT_NE(err.find(".cfi_delta_rule_count = 0\n.sections = 0\n.section_count = 0\n.input_file_size = 77\n"),
	    std::string::npos);
	unsetenv("SYMB_HEADER_DUMP");
	unsetenv("SYMB_HEADER_DUMP_ONLY");
}

// A name or rule outside the string table fails the dump instead of
// reporting success for a cut-off text.
TEST(SymbDump, StringOutsideTheTableFails)
{
	SymbImage img;
	uint64_t ok_name = img.str("ok");
	img.seal_strings();
	uint64_t end = img.header.string_table + img.header.string_table_size;
	// The second public's name offset is the first byte past the string table. The dump must fail,
	// yet it keeps the line already written for the first public.
	img.header.public_functions = img.append(std::vector<symb_public>{{ok_name, 0x10, 0}, {end, 0x20, 0}});
	img.header.public_function_count = 2;
	bool ok = true;
	std::string text = dump(img.bytes(), &ok);
	EXPECT_FALSE(ok);
	EXPECT_EQ(text, "MODULE Linux x86_64 ID module\nPUBLIC 10 0 ok\n");

	SymbImage img2;
	img2.seal_strings();
	// The single initial rule names string offset 5, and both validation and the dump refuse it.
	img2.header.cfi_initial_rules = img2.append(std::vector<symb_cfi_rule>{{0x10, 4, 5}});
	img2.header.cfi_initial_rule_count = 1;
	std::string image2 = img2.bytes();
	EXPECT_FALSE(symb_validate(image2.data(), image2.size(), nullptr));
	dump(image2, &ok);
	EXPECT_FALSE(ok);
}

TEST(SymbDefaultMap, SpanOfTheSections)
{
	struct Case {
		std::vector<symb_section> sections;
		bool ok;
		uint64_t start, length;
	} cases[] = {
	    {{{0x1000, 0x100}, {0x3000, 0x20}}, true, 0x1000, 0x2020},
	    {{{0x3000, 0x20}, {0x1000, 0x100}}, true, 0x1000, 0x2020}, // any order
	    {{{0x1000, 0x5000}, {0x2000, 0x10}}, true, 0x1000, 0x5000}, // the highest end, not the last
	    {{}, true, 11, 22},                                          // no sections: left as they were
	    {{{0xfffffffffffff000, 0x2000}}, false, 11, 22},             // an end past 2^64
	};
	for (const Case &c : cases) {
		SymbImage img(2);
		img.seal_strings();
		if (!c.sections.empty()) {
			img.header.sections = img.append(c.sections);
			img.header.section_count = c.sections.size();
		}
		std::string image = img.bytes();
		std::string file;
		uint64_t start = 11, length = 22;
		// start and length begin at 11 and 22. With no sections they are left unchanged and the
		// call succeeds; when an end wraps past 2^64 the call fails.
		EXPECT_EQ(symb_default_map(image.data(), image.size(), &file, &start, &length), c.ok);
		if (c.ok) {
			EXPECT_EQ(file, "module");
			EXPECT_EQ(start, c.start);
			EXPECT_EQ(length, c.length);
		}
	}
	SymbImage v1(1);
	std::string image = v1.bytes();
	std::string file;
	uint64_t start, length;
	// A version-1 image has no section table, so no default mapping can be made.
	EXPECT_FALSE(symb_default_map(image.data(), image.size(), &file, &start, &length));
}

TEST(SymInfo, HeaderLines)
{
	sym_info info;
	// The CRLF ending is removed from the MODULE line. Sections 1 and 2 are dropped and sections 0
	// and 3 are kept. The FILE line ends the header lines, so section 4 after it is never seen.
	ASSERT_TRUE(sym_info_parse("MODULE Linux x86_64 ABC0 my program name.so\r\n"
	                           "INFO CODE_ID C0DE\n"
	                           "INFO SECTION 0 virtaddr 1000 rawsize 200\n"
	                           "INFO SECTION 1 virtaddr zz rawsize 10\n"
	                           "INFO SECTION 2 virtaddr ffffffffffffffff rawsize 10\n"
	                           "INFO SECTION 3 virtaddr 2000 rawsize 30\n"
	                           "INFO OTHER stuff\n"
	                           "FILE 0 a.c\n"
	                           "INFO SECTION 4 virtaddr 3000 rawsize 30\n",
	    &info));
	EXPECT_EQ(info.os, "Linux");
	EXPECT_EQ(info.arch, "x86_64");
	EXPECT_EQ(info.debug_id, "ABC0");
	EXPECT_EQ(info.debug_file, "my program name.so"); // blanks in the name stay
	EXPECT_EQ(info.code_id, "C0DE");
	EXPECT_EQ(info.code_file, "my program name.so"); // defaults to the debug file
	ASSERT_EQ(info.sections.size(), 2u);
	EXPECT_EQ(info.sections[1].virtaddr, 0x2000u);
	EXPECT_EQ(info.sections[1].rawsize, 0x30u);

	sym_info none;
	// A MODULE line without an id and a file name is refused.
	EXPECT_FALSE(sym_info_parse("MODULE Linux x86_64\n", &none));
	sym_info skipped;
	std::string text = "INFO " + std::string(5000, 'x') + "\nMODULE a b id file\n";
	EXPECT_TRUE(sym_info_parse(text.c_str(), &skipped));
	EXPECT_EQ(skipped.debug_file, "file");
}

} // namespace
