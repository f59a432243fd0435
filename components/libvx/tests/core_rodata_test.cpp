// Read-only file pages of real cores: gcore leaves them out and the kernel
// dumps them with no file size, yet a string literal, a const table and a
// string in libc's read-only data read as gdb reads them from the files.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core_fixtures.h"
#include "vx/process.h"

using namespace vxi::test;
namespace fs = std::filesystem;

namespace {

// argv: mode (0 sleeps for gcore, 1 faults for the kernel), ready-file path.
// The ready file holds the addresses: &literal, literal, table, a libc string.
const char *const kSource = R"(
#include <gnu/libc-version.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

const char *volatile literal = "a string literal that lives in .rodata";
const unsigned table[8] = {0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u,
                           0x55555555u, 0x66666666u, 0x77777777u, 0x88888888u};

int main(int argc, char **argv)
{
	if (argc < 3)
		return 2;
	char tmp[4096];
	snprintf(tmp, sizeof tmp, "%s.tmp", argv[2]);
	FILE *f = fopen(tmp, "w");
	if (f == NULL)
		return 1;
	fprintf(f, "%p %p %p %p\n", (void *)&literal, (void *)literal, (void *)table,
	    (void *)gnu_get_libc_version());
	fclose(f);
	rename(tmp, argv[2]);
	if (atoi(argv[1]) != 0)
		*(volatile int *)0 = 0;
	for (;;)
		pause();
}
)";

// The four addresses in the order the program writes them to its ready file; libc_string stays 0
// if the file could not be read.
struct Addresses {
	uint64_t literal_at = 0, literal = 0, table = 0, libc_string = 0;
};

// gdb's x/s of each address: the text between the quotes.
std::vector<std::string> gdb_strings(const fs::path &program, const fs::path &core, const std::vector<uint64_t> &at)
{
	// One -ex per address; lines not in x/s form are dropped, so the result can be shorter than at
	// and callers check its size.
	std::ostringstream cmd;
	for (uint64_t a : at)
		cmd << "-ex 'x/s 0x" << std::hex << a << "' ";
	std::vector<std::string> out;
	// The greedy group takes everything between the first quote and the quote that ends the line.
	static const std::regex line(R"(^0x[0-9a-f]+[^:]*:\s+\"(.*)\"$)");
	std::istringstream lines(gdb(program, core, cmd.str()));
	for (std::string l; std::getline(lines, l);) {
		std::smatch m;
		if (std::regex_match(l, m, line))
			out.push_back(m[1]);
	}
	return out;
}

// gdb's x/8xw of the address.
std::vector<uint32_t> gdb_table(const fs::path &program, const fs::path &core, uint64_t at)
{
	std::ostringstream cmd;
	cmd << "-ex 'x/8xw 0x" << std::hex << at << "'";
	std::vector<uint32_t> words;
	// Words are taken only after the colon, so the address label is not counted, and only as eight
	// hex digits.
	static const std::regex word(R"(\b0x([0-9a-f]{8})\b)");
	std::istringstream lines(gdb(program, core, cmd.str()));
	for (std::string l; std::getline(lines, l);) {
		size_t colon = l.find(':');
		if (colon == std::string::npos)
			continue;
		std::string rest = l.substr(colon + 1);
		for (std::sregex_iterator it(rest.begin(), rest.end(), word), end; it != end; ++it)
			words.push_back(static_cast<uint32_t>(std::stoul((*it)[1].str(), nullptr, 16)));
	}
	return words;
}

// Reads byte by byte until a NUL or a failed read; a failed read ends the string early and leaves
// its reason in error.
std::string read_string(vx_process *process, uint64_t at, vx_error *error)
{
	std::string s;
	for (char c; vx_process_read(process, at + s.size(), &c, 1, error) == 1 && c != '\0';)
		s += c;
	return s;
}

TEST(CoreRodata, ReadOnlyFilePagesReadAsGdbReadsThem)
{
	if (!have_tool("gdb"))
		GTEST_SKIP() << "gdb is not installed";
	TempDir dir;
	const struct {
		const char *name, *flags;
		CoreMode mode;
	} builds[] = {
	    {"pie_gcore", "-O0 -g", CoreMode::sleep},
	    {"pie_kernel", "-O0 -g", CoreMode::worker_crash},
	    {"nopie_gcore", "-O0 -g -no-pie", CoreMode::sleep},
	    {"noseparate_kernel", "-O0 -g -Wl,-z,noseparate-code", CoreMode::worker_crash},
	};
	std::string skipped;
	int tested = 0;
	for (const auto &b : builds) {
		SCOPED_TRACE(b.name);
		fs::path program = dir / b.name;
		ASSERT_TRUE(compile("gcc", kSource, b.flags, program));
		std::string why;
		auto core = make_core(dir, program, b.mode, &why);
		if (!core) {
			skipped += std::string(b.name) + ": " + why + "; ";
			continue;
		}
		Addresses a;
		// The ready file is read from the work directory named after the program and the numeric
		// mode.
		fs::path ready = dir / (program.filename().string() + ".work." + std::to_string(static_cast<int>(b.mode))) / "ready";
		std::ifstream in(ready);
		in >> std::hex >> a.literal_at >> a.literal >> a.table >> a.libc_string;
		// A zero libc string means the ready file was missing or held too few addresses.
		ASSERT_NE(a.libc_string, 0u) << "no addresses in " << ready;

		CoreProcess cp(*core, program);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		vx_error e{};
		uint64_t pointer = 0;
		// literal is a pointer in writable data; the word stored there must equal the literal's
		// address the program printed.
		ASSERT_EQ(vx_process_read(&cp.process, a.literal_at, &pointer, 8, &e), 8) << vx_error_message(&e);
		EXPECT_EQ(pointer, a.literal);

		std::vector<std::string> expected = gdb_strings(program, *core, {a.literal, a.libc_string});
		ASSERT_EQ(expected.size(), 2u) << "gdb read no strings";
		// gdb's first string is checked against the source text, so a wrong gdb read cannot pass
		// by agreeing with ours.
		EXPECT_EQ(expected[0], "a string literal that lives in .rodata");
		EXPECT_EQ(read_string(&cp.process, a.literal, &e), expected[0]) << vx_error_message(&e);
		EXPECT_EQ(read_string(&cp.process, a.libc_string, &e), expected[1]) << vx_error_message(&e);
		EXPECT_FALSE(expected[1].empty());

		std::vector<uint32_t> words(8);
		ASSERT_EQ(vx_process_read(&cp.process, a.table, words.data(), 32, &e), 32) << vx_error_message(&e);
		std::vector<uint32_t> gdb_words = gdb_table(program, *core, a.table);
		EXPECT_EQ(words, gdb_words);
		// The last word is checked against the source's constant as well as against gdb.
		EXPECT_EQ(words[7], 0x88888888u);
		tested++;
	}
	// The test skips only if no build produced a core; partial skips are reported and the test
	// still passes.
	if (tested == 0)
		GTEST_SKIP() << "no cores: " << skipped;
	if (!skipped.empty())
		std::cerr << "cores not made: " << skipped << "\n";
}

} // namespace
