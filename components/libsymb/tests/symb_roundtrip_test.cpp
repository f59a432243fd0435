// Round trips: a module gathered from a real gcc -g program is written with
// the writers, validated, dumped back to text and queried, and must give
// back what was written; at every .text address the queries must agree
// with addr2line and llvm-symbolizer on the ELF itself.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "fixture.h"
#include "symb_builder.h"

namespace {

using namespace symb::test;
using vxi::test::TempDir;

// The compiled ELF, the module gathered from it, and the SYMB image written from that module.
struct Built {
	std::filesystem::path elf;
	Module module;
	std::string image;
};

Built build(const TempDir &dir, const std::string &flags)
{
	Built b;
	b.elf = dir / "prog";
	// EXPECT rather than ASSERT, so a failed compile is reported while the build goes on and
	// returns.
	EXPECT_TRUE(vxi::test::compile("gcc", kInlineProgram, flags, b.elf));
	b.module = module_from_elf(b.elf);
	b.image = write_symb(b.module);
	return b;
}

struct Reader {
	symb_reader *r = nullptr;
	// A refused image is reported through EXPECT; r then holds whatever init left in it.
	explicit Reader(const std::string &image) { EXPECT_TRUE(symb_reader_init(&r, image.data(), image.size())); }
	~Reader() { symb_reader_destroy(r); }
};

class RoundTrip : public ::testing::TestWithParam<const char *> {};

TEST_P(RoundTrip, WrittenModuleDumpsAndQueriesBack)
{
	TempDir dir;
	Built b = build(dir, std::string("-O2 ") + GetParam());
	const Module &m = b.module;
	// The fixture really has what the round trip is about.
	ASSERT_GE(m.functions.size(), 5u);
	ASSERT_FALSE(m.publics.empty());
	ASSERT_FALSE(m.cfi.empty());
	size_t inline_count = 0, nested = 0;
	for (const Function &f : m.functions) {
		inline_count += f.inlines.size();
		for (const Inline &in : f.inlines)
			nested += in.level > 0;
	}
	ASSERT_GT(inline_count, 2u);
	ASSERT_GT(nested, 0u);

	ASSERT_TRUE(symb_validate(b.image.data(), b.image.size(), nullptr));
	std::ostringstream text;
	uint64_t input_size = 0;
	ASSERT_TRUE(symb_read(b.image.data(), b.image.size(), text, &input_size));
	EXPECT_EQ(text.str(), text_of(m));
	EXPECT_EQ(input_size, m.input_file_size);

	// The header lines of the dump parse back to the module description.
	sym_info info;
	ASSERT_TRUE(sym_info_parse(text.str().c_str(), &info));
	EXPECT_EQ(info.debug_file, m.info.debug_file);
	EXPECT_EQ(info.debug_id, m.info.debug_id);
	ASSERT_EQ(info.sections.size(), m.info.sections.size());

	Reader r(b.image);
	EXPECT_STREQ(symb_reader_arch(r.r), "x86_64");
	ASSERT_EQ(symb_num_functions(r.r), m.functions.size());
	ASSERT_EQ(symb_num_publics(r.r), m.publics.size());
	for (size_t i = 0; i < m.functions.size(); i++) {
		const char *name;
		uint32_t address, size;
		ASSERT_TRUE(symb_function_md_at_index(r.r, i, &name, &address, &size));
		EXPECT_EQ(name, m.functions[i].name);
		EXPECT_EQ(address, m.functions[i].address);
		EXPECT_EQ(size, m.functions[i].size);
	}
	for (const auto &[index, name] : m.files) {
		const char *found;
		ASSERT_TRUE(symb_lookup_filename(r.r, index, &found));
		EXPECT_EQ(found, name);
	}
	const char *none;
	// One past the number of files is expected to be absent, and a failed lookup stores nullptr.
	EXPECT_FALSE(symb_lookup_filename(r.r, static_cast<int32_t>(m.files.size()), &none));
	EXPECT_EQ(none, nullptr);
}

INSTANTIATE_TEST_SUITE_P(DwarfVersions, RoundTrip, ::testing::Values("-gdwarf-5", "-gdwarf-4", "-gdwarf-2"));

// One addr2line -f -i answer: frames innermost first.
struct Frame {
	std::string function, file;
	long line;
	bool operator==(const Frame &) const = default;
};

std::string base_name(const std::string &path)
{
	size_t slash = path.rfind('/');
	return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::map<uint64_t, std::vector<Frame>> addr2line(const std::filesystem::path &elf, const std::vector<uint64_t> &addresses,
    const TempDir &dir)
{
	std::ostringstream list;
	for (uint64_t a : addresses)
		list << std::hex << "0x" << a << '\n';
	vxi::test::write_file(dir / "addresses", list.str());
	// -a echoes each address as a line starting with "0x", and -i follows it with one function
	// line and one location line per frame, innermost first.
	std::istringstream in(vxi::test::run("addr2line -a -f -i -e " + vxi::test::quote(elf.string()) + " < " +
	                                    vxi::test::quote((dir / "addresses").string()))
	                          .out);
	std::map<uint64_t, std::vector<Frame>> out;
	std::vector<Frame> *current = nullptr;
	std::regex pos(R"(^(.*):(\?|\d+)( \(discriminator \d+\))?$)");
	for (std::string line; std::getline(in, line);) {
		if (line.starts_with("0x")) {
			current = &out[std::stoull(line, nullptr, 16)];
			continue;
		}
		std::string where;
		std::getline(in, where);
		std::smatch s;
		long l = 0;
		std::string file;
		if (std::regex_match(where, s, pos)) {
			file = base_name(s[1]);
			l = s[2] == "?" ? 0 : std::stol(s[2]);
		}
		current->push_back({line, file, l});
	}
	return out;
}

std::map<uint64_t, std::string> symbolizer(const std::filesystem::path &elf, const std::vector<uint64_t> &addresses,
    const TempDir &dir)
{
	std::ostringstream list;
	for (uint64_t a : addresses)
		list << std::hex << "0x" << a << '\n';
	vxi::test::write_file(dir / "addresses2", list.str());
	// --no-inlines gives exactly three lines per address (name, location, blank), read in the same
	// order as the addresses written.
	std::istringstream in(vxi::test::run("llvm-symbolizer-14 --no-inlines -f -e " +
	                                    vxi::test::quote(elf.string()) + " < " +
	                                    vxi::test::quote((dir / "addresses2").string()))
	                          .out);
	std::map<uint64_t, std::string> out;
	for (uint64_t a : addresses) {
		std::string name, where, blank;
		std::getline(in, name);
		std::getline(in, where);
		std::getline(in, blank);
		out[a] = name;
	}
	return out;
}

// The frames the SYMB file gives for an address, in addr2line's form.
struct Chain {
	const Module *m;
	std::vector<std::pair<std::string, std::pair<uint32_t, uint32_t>>> inlined; // name, (file, call line)
};

bool collect(const char *name, uint32_t file, uint32_t line, void *closure)
{
	static_cast<Chain *>(closure)->inlined.push_back({name != nullptr ? name : "??", {file, line}});
	return true;
}

std::vector<Frame> symb_frames(symb_reader *r, const Module &m, uint64_t address)
{
	std::vector<Frame> frames;
	const char *fname = nullptr;
	uint32_t fa = 0, fs = 0;
	bool have_function = false;
	for (uint64_t i = 0; i < symb_num_functions(r); i++) {
		// The unsigned subtraction also rejects addresses below fa. With fa = 0x1000 and fs =
		// 0x20, address 0xfff gives a huge difference, which is not below 0x20.
		if (symb_function_md_at_index(r, i, &fname, &fa, &fs) && address - fa < fs) {
			have_function = true;
			break;
		}
	}
	if (!have_function)
		return frames;
	uint64_t line_address;
	uint32_t file_id, line;
	std::string file = "??";
	long l = 0;
	if (symb_lookup_line_at_addr(r, address, &line_address, &file_id, &line)) {
		const char *name;
		if (symb_lookup_filename(r, static_cast<int32_t>(file_id), &name))
			file = name;
		l = line;
	}
	Chain chain{&m, {}};
	symb_for_each_inline_at_addr(r, address, collect, &chain);
	// Innermost first: each inlined function at the position inside it,
	// each caller at the call line of the call below it.
	std::string inner_file = file;
	long inner_line = l;
	// The inline walk reports the outermost record first, so it is read backwards. Each frame
	// takes the position of the frame below it, then passes its own call file and line upwards.
	// With a chain A, B the result is B at the line-table position, A at B's call site, and the
	// function at A's call site.
	for (size_t k = chain.inlined.size(); k-- > 0;) {
		frames.push_back({chain.inlined[k].first, inner_file, inner_line});
		const char *name;
		inner_file = symb_lookup_filename(r, static_cast<int32_t>(chain.inlined[k].second.first), &name) ? name : "??";
		inner_line = chain.inlined[k].second.second;
	}
	frames.push_back({fname, inner_file, inner_line});
	return frames;
}

std::string public_at(symb_reader *r, uint64_t address)
{
	for (uint64_t i = 0; i < symb_num_publics(r); i++) {
		const char *name;
		uint32_t a, size;
		// Sizes are measured to the next public, so the first public whose range contains the
		// address is the one that reaches it.
		if (symb_public_md_at_index(r, i, &name, &a, &size) && address - a < size)
			return name;
	}
	return "??";
}

TEST_P(RoundTrip, QueriesAgreeWithAddr2lineAtEveryTextAddress)
{
	TempDir dir;
	Built b = build(dir, std::string("-O2 ") + GetParam());
	std::smatch s;
	std::string sections = vxi::test::run("readelf -SW " + vxi::test::quote(b.elf.string())).out;
	// The two capture groups take the .text address and size; the offset column between them is
	// skipped.
	ASSERT_TRUE(std::regex_search(sections, s, std::regex(R"(\.text\s+PROGBITS\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+))")));
	uint64_t start = std::stoull(s[1], nullptr, 16), size = std::stoull(s[2], nullptr, 16);
	std::vector<uint64_t> addresses;
	for (uint64_t a = start; a < start + size; a++)
		addresses.push_back(a);
	auto oracle = addr2line(b.elf, addresses, dir);
	auto names = symbolizer(b.elf, addresses, dir);
	Reader r(b.image);
	size_t compared = 0, with_inlines = 0;
	for (uint64_t a : addresses) {
		std::vector<Frame> got = symb_frames(r.r, b.module, a);
		const std::vector<Frame> &want = oracle[a];
		if (got.empty()) {
			// Outside every function: where the symbolizer names a symbol
			// (its symbol-table fallback) it is the public reaching there;
			// in padding it names none while a public reaches on.
			if (names[a] != "??") {
				EXPECT_EQ(public_at(r.r, a), names[a]) << std::hex << a;
			}
			continue;
		}
		EXPECT_EQ(got.back().function, names[a]) << std::hex << a;
		if (want.size() == 1 && want[0].line == 0)
			continue; // no line information for the tools either (crt code)
		ASSERT_EQ(got.size(), want.size()) << std::hex << a;
		for (size_t k = 0; k < got.size(); k++) {
			EXPECT_EQ(got[k].function, want[k].function) << std::hex << a << " frame " << k;
			EXPECT_EQ(got[k].line, want[k].line) << std::hex << a << " frame " << k;
			EXPECT_EQ(got[k].file, want[k].file) << std::hex << a << " frame " << k;
		}
		compared++;
		with_inlines += got.size() > 1;
	}
	// These lower bounds check that enough addresses, including ones with inlines, were really
	// compared.
	EXPECT_GT(compared, 50u);
	EXPECT_GT(with_inlines, 10u);
}

} // namespace
