// Line tables and symbols of real compiler output against public tools:
// every row against llvm-dwarfdump, lookups against addr2line,
// eu-addr2line and llvm-symbolizer wherever their answer is unambiguous,
// symbols against nm and c++filt.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "dwarf_test.h"
#include "fixture.h"
#include "vx/dwarf_lvm.h"

using namespace vxi::test;

namespace {

// C program for the line tables: an inlined square, a call into the other unit, a loop and a
// switch give many rows and several sequences.
const char *kMain = R"(
#include <stdio.h>
#include <stdlib.h>
static inline int square(int x) { return x * x; }
int helper(int n);
int work(int n)
{
	int total = 0;
	for (int i = 0; i < n; i++) {
		if (i % 3 == 0)
			total += square(i);
		else
			total -= helper(i);
	}
	return total;
}
struct pair { long a, b; };
long mix(struct pair *p, int k)
{
	long r = p->a;
	switch (k & 3) {
	case 0:
		r += p->b;
		break;
	case 1:
		r *= p->b + 1;
		break;
	default:
		r -= k;
	}
	p->b = r / 3;
	return r ^ p->b;
}
int main(int argc, char **argv)
{
	struct pair p = { argc, 7 };
	int n = argc > 1 ? atoi(argv[1]) : 10;
	for (int k = 0; k < n; k++)
		p.a += mix(&p, k);
	if (p.a == 42)
		puts("answer");
	printf("%d\n", work(n));
	return 0;
}
)";

// Second unit, so the table holds at least two units and file names are resolved per unit.
const char *kHelper = R"(
#include <string.h>
static int table[16];
int helper(int n)
{
	table[n & 15] += n;
	if (table[n & 15] > 100)
		memset(table, 0, sizeof table);
	return table[(n + 1) & 15];
}
)";

// Functions placed by the link: one 8 MiB above the rest, one across a
// 64 KiB boundary.
const char *kPlaced = R"(
__attribute__((noinline, section("farcode"))) int far_away(int x)
{
	int y = x * 3;
	y += x / 7;
	return y - 1;
}
__attribute__((noinline, section("spancode"))) int spanning(int x)
{
	volatile long v[12] = { x, x + 1, x + 2, x + 3, x + 4, x + 5, x + 6, x + 7, x + 8, x + 9, x + 10, x + 11 };
	long s = 0;
	for (int i = 0; i < 12; i++)
		s += v[i];
	return (int)s;
}
)";

// C++ program for the symbol checks: a template, a virtual class and std::map give mangled names
// to compare against c++filt.
const char *kCxx = R"(
#include <map>
#include <string>
namespace shapes {
template <typename T> struct Box { T value; T twice() const { return value + value; } };
struct Area { virtual ~Area() {} virtual double size(int k) const { return k * 2.5; } };
}
int main(int argc, char **)
{
	std::map<std::string, int> m{{"a", argc}};
	shapes::Box<long> b{argc};
	shapes::Area a;
	return static_cast<int>(b.twice() + m.size() + a.size(argc));
}
)";

// One row of llvm-dwarfdump's table; sequence counts the end rows seen before it, so an end row
// carries the number of the sequence it closes.
struct Row {
	uint64_t address;
	uint64_t line;
	std::string file;
	bool is_stmt;
	bool end;
	size_t sequence;
};

// The whole row table as llvm-dwarfdump prints it, file names resolved
// per unit.
std::vector<Row> dump_rows(const std::filesystem::path &file)
{
	// Only the text dump is used: unit headers, file_names entries and row lines are picked out by
	// the patterns below, and every other line is skipped.
	RunResult r = run("llvm-dwarfdump-14 --debug-line " + quote(file.string()));
	EXPECT_EQ(r.status, 0) << r.err;
	std::vector<Row> rows;
	std::map<uint64_t, std::string> names;
	std::istringstream in(r.out);
	std::string text;
	static const std::regex file_entry(R"(^file_names\[\s*(\d+)\]:)");
	static const std::regex name(R"(^\s+name: \"(.*)\")");
	// Columns are address, line, column, file, ISA and discriminator; the captures keep the
	// address, line, file index and trailing flags text.
	static const std::regex row(R"(^0x([0-9a-f]{16})\s+(\d+)\s+\d+\s+(\d+)\s+\d+\s+\d+\s*(.*)$)");
	uint64_t current = 0;
	size_t sequence = 0;
	std::smatch m;
	while (std::getline(in, text)) {
		// File indices restart with each unit, so the names of the previous unit are dropped at
		// every debug_line header.
		if (text.rfind("debug_line[", 0) == 0) {
			names.clear();
		} else if (std::regex_search(text, m, file_entry)) {
			// A file_names entry sets the index that the following name line fills.
			current = std::stoull(m[1]);
		} else if (std::regex_search(text, m, name)) {
			names[current] = m[1];
		} else if (std::regex_match(text, m, row)) {
			std::string flags = m[4];
			// An index with no listed name maps to an empty file name, since the map's operator[]
			// inserts one.
			Row r{std::stoull(m[1], nullptr, 16), std::stoull(m[2]), names[std::stoull(m[3])],
			    flags.find("is_stmt") != std::string::npos, flags.find("end_sequence") != std::string::npos,
			    sequence};
			rows.push_back(r);
			// Counting after the push keeps the end row in its own sequence; the next row starts a
			// new one.
			if (r.end)
				sequence++;
		}
	}
	return rows;
}

std::string basename_of(const std::string &path)
{
	size_t slash = path.rfind('/');
	// With no slash the path is returned unchanged: "a.c" stays "a.c", while "/src/a.c" becomes
	// "a.c".
	return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string row_text(uint64_t address, uint64_t line, const std::string &file)
{
	char buffer[64];
	snprintf(buffer, sizeof buffer, "%#llx %llu ", static_cast<unsigned long long>(address),
	    static_cast<unsigned long long>(line));
	// Rows compare as text such as "0x1000 10 a.c", by base name, so the tools' differing
	// directories do not count.
	return buffer + basename_of(file);
}

// "file:line" answers of a tool, one per address; "?" when it has none.
std::vector<std::string> tool_answers(const std::string &command, const std::vector<uint64_t> &pcs,
    const std::filesystem::path &work, size_t lines_per_answer)
{
	std::string list;
	for (uint64_t pc : pcs) {
		char buffer[32];
		// Addresses go to the tool one per line, in hex, on its standard input.
		snprintf(buffer, sizeof buffer, "%#llx\n", static_cast<unsigned long long>(pc));
		list += buffer;
	}
	write_file(work / "pcs.txt", list);
	RunResult r = run(command + " < " + quote((work / "pcs.txt").string()));
	EXPECT_EQ(r.status, 0) << command << r.err;
	std::vector<std::string> lines, out;
	std::istringstream in(r.out);
	std::string text;
	while (std::getline(in, text))
		if (!text.empty())
			lines.push_back(text);
	static const std::regex location(R"(^(.*?):(\d+)(?::\d+)?(?: \(discriminator \d+\))?$)");
	// With two lines per answer (function name, then location), only the second is read: indices
	// 1, 3, 5 and so on. Blank lines were dropped above, so llvm-symbolizer's separators do not
	// shift them.
	for (size_t i = lines_per_answer - 1; i < lines.size(); i += lines_per_answer) {
		std::smatch m;
		out.push_back(std::regex_match(lines[i], m, location) ? basename_of(m[1]) + ":" + std::string(m[2]) : "?");
	}
	EXPECT_EQ(out.size(), pcs.size()) << command;
	// Short output is padded with "?" so answers stay aligned with pcs even after the failed
	// expectation.
	out.resize(pcs.size(), "?");
	return out;
}

// Addresses whose covering row is unambiguous: every row at its address
// is a statement of one file and line. They are the rows themselves, the
// middle of their ranges and 64 KiB boundaries inside them.
std::vector<std::pair<uint64_t, const Row *>> unambiguous(const std::vector<Row> &rows)
{
	std::map<uint64_t, std::set<std::string>> answers;
	std::set<uint64_t> starts;
	for (const Row &r : rows) {
		starts.insert(r.address);
		if (!r.end)
			answers[r.address].insert(r.is_stmt && r.line != 0 ? basename_of(r.file) + ":" + std::to_string(r.line)
									   : "not a statement");
	}
	std::vector<std::pair<uint64_t, const Row *>> out;
	for (size_t i = 0; i + 1 < rows.size(); i++) {
		const Row &r = rows[i], &next = rows[i + 1];
		const auto &at = answers[r.address];
		if (r.end || at.size() != 1 || *at.begin() == "not a statement")
			continue;
		// The row is a case at its own address only when the next row moves on, so each run of
		// rows sharing an address adds one case, its last row.
		if (next.address != r.address)
			out.push_back({r.address, &r});
		// Inside the row's range only when the next row of its sequence is
		// above it and no other row starts in between.
		if (next.end || next.sequence != r.sequence || next.address <= r.address + 1)
			continue;
		// The nearest row start above r must lie beyond pc, so no row of any sequence begins in
		// (r.address, pc]; starts holds next.address, so upper_bound never returns end here.
		auto between = [&](uint64_t pc) { return *starts.upper_bound(r.address) > pc; };
		// For r at 0x1000 and next at 0x1010, mid is 0x1008.
		uint64_t mid = r.address + (next.address - r.address) / 2;
		if (between(mid))
			out.push_back({mid, &r});
		// The first 64 KiB multiple above the row: 0x41fff0 | 0xffff = 0x41ffff, plus one gives
		// 0x420000. Both it and the byte below are cases when they still lie inside the row.
		uint64_t boundary = (r.address | 0xffff) + 1;
		if (boundary < next.address && between(boundary)) {
			out.push_back({boundary, &r});
			out.push_back({boundary - 1, &r});
		}
	}
	return out;
}

// One build configuration: a label, the compiler, its flags, and whether placed.c is linked.
struct Fixture {
	const char *name;
	const char *compiler;
	const char *flags;
	bool placed; // links kPlaced at fixed addresses (non-PIE)
};

// gtest prints a failing parameter through this, so messages show the fixture's name.
void PrintTo(const Fixture &f, std::ostream *os)
{
	*os << f.name;
}

// The placed build starts spancode at 0x41fff0, 16 bytes below 0x420000, so spanning crosses a 64
// KiB boundary.
const Fixture kFixtures[] = {
    {"gcc_dwarf2", "gcc", "-gdwarf-2 -O0", false},
    {"gcc_dwarf3", "gcc", "-gdwarf-3 -O0", false},
    {"gcc_dwarf4", "gcc", "-gdwarf-4 -O2", false},
    {"gcc_dwarf5", "gcc", "-gdwarf-5 -O0", false},
    {"gcc_dwarf64", "gcc", "-gdwarf-5 -gdwarf64 -O0", false},
    {"gcc_dwarf4_64", "gcc", "-gdwarf-4 -gdwarf64 -O0", false},
    {"gcc_gz", "gcc", "-g -gz -O0", false},
    // Legacy compression renames every debug section .zdebug_*.
    {"gcc_zdebug4", "gcc", "-gdwarf-4 -gz=zlib-gnu -O2", false},
    {"gcc_zdebug5", "gcc", "-gdwarf-5 -gz=zlib-gnu -O0", false},
    {"clang_dwarf4", "clang-14", "-gdwarf-4 -O1", false},
    {"clang_dwarf5", "clang-14", "-gdwarf-5 -O1", false},
    {"pie", "gcc", "-g -O0 -fPIE -pie", false},
    {"shared", "gcc", "-g -O0 -fPIC -shared", false},
    {"placed", "gcc", "-g -O0 -no-pie -Wl,--section-start=farcode=0xc01000 -Wl,--section-start=spancode=0x41fff0", true},
};

class LvmOracle : public ::testing::TestWithParam<Fixture> {
protected:
	void SetUp() override { dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR); }

	// Writes all three sources into the fixture's directory and builds one output named after the
	// fixture; placed.c is compiled in only for the placed build.
	std::filesystem::path build(const Fixture &f)
	{
		write_file(dir / "main.c", kMain);
		write_file(dir / "helper.c", kHelper);
		write_file(dir / "placed.c", kPlaced);
		std::string sources = quote((dir / "helper.c").string()) + " " + quote((dir / "main.c").string());
		if (f.placed)
			sources += " " + quote((dir / "placed.c").string());
		auto out = dir / f.name;
		RunResult r = run(std::string(f.compiler) + " " + f.flags + " -o " + quote(out.string()) + " " + sources);
		EXPECT_EQ(r.status, 0) << r.err;
		return out;
	}

	TempDir dir;
};

// The table holds exactly the rows llvm-dwarfdump lists, with their file
// names, and the ends of its sequences apart.
TEST_P(LvmOracle, WholeRowTable)
{
	auto file = build(GetParam());
	std::vector<Row> rows = dump_rows(file);
	ASSERT_GT(rows.size(), 20u);
	vx_bf *bf = vx_bf_open(file.c_str(), 0, 0);
	ASSERT_NE(bf, nullptr);
	vx_line line{};
	// The first lookup builds the table; its answer does not matter here.
	vx_bf_resolve_pc(bf, rows[0].address, &line, 0);
	ASSERT_EQ(bf->state & VX_BF_STATE_LVM, uint32_t{VX_BF_STATE_LVM});
	ASSERT_EQ(bf->lvm->vm.state, VX_DWARF_LVM_STATE_COMPLETED) << log_lines().size();
	std::vector<std::string> ours, theirs;
	// Both lists are sorted before comparing, so bucket order does not matter and only the
	// multiset of rows must match.
	for (const auto &bucket : bf->lvm->lines)
		for (size_t i = 0; i < bucket.length; i++)
			ours.push_back(row_text(bucket.entry[i].address, bucket.entry[i].line,
			    bucket.entry[i].path ? bucket.entry[i].path : ""));
	for (const auto &bucket : bf->lvm->lines)
		for (size_t i = 0; i < bucket.ends.length; i++)
			ours.push_back(row_text(bucket.ends.address[i], 0, "end"));
	for (const Row &r : rows)
		theirs.push_back(row_text(r.address, r.end ? 0 : r.line, r.end ? "end" : r.file));
	std::sort(ours.begin(), ours.end());
	std::sort(theirs.begin(), theirs.end());
	EXPECT_EQ(ours, theirs);
	// With the log mask set in SetUp, an empty log means the build raised no warning or error.
	EXPECT_TRUE(log_lines().empty());
	vx_bf_close(bf);
}

// Every unambiguous address answers what all three tools answer.
TEST_P(LvmOracle, LookupsAgreeWithTheTools)
{
	auto file = build(GetParam());
	std::vector<Row> rows = dump_rows(file);
	auto cases = unambiguous(rows);
	ASSERT_GT(cases.size(), 8u);
	std::vector<uint64_t> pcs;
	for (const auto &c : cases)
		pcs.push_back(c.first);
	std::string f = quote(file.string());
	// addr2line -f and llvm-symbolizer print a function line before each location, while
	// eu-addr2line prints the location alone.
	auto binutils = tool_answers("addr2line -f -e " + f, pcs, dir.path(), 2);
	auto elfutils = tool_answers("eu-addr2line -e " + f, pcs, dir.path(), 1);
	auto llvm = tool_answers("llvm-symbolizer-14 --no-inlines --obj=" + f, pcs, dir.path(), 2);

	vx_bf *bf = vx_bf_open(file.c_str(), 0, 0);
	ASSERT_NE(bf, nullptr);
	bf->map = bf->base.vaddr_64; // loaded where it was linked
	size_t checked = 0, boundaries = 0;
	for (size_t i = 0; i < cases.size(); i++) {
		// A tool without an answer (eu-addr2line on some clang output)
		// abstains; those that answer must agree.
		std::set<std::string> told;
		for (const auto *tool : {&binutils, &elfutils, &llvm})
			if ((*tool)[i] != "?" && (*tool)[i].rfind("??", 0) != 0)
				told.insert((*tool)[i]);
		size_t answered = (binutils[i][0] != '?') + (elfutils[i][0] != '?') + (llvm[i][0] != '?');
		if (told.size() != 1 || answered < 2)
			continue;
		vx_line line{};
		std::string ours = "?";
		if (vx_bf_resolve_pc(bf, pcs[i], &line, 0))
			ours = basename_of(line.path ? line.path : "") + ":" + std::to_string(line.line);
		EXPECT_EQ(ours, *told.begin()) << std::hex << "pc " << pcs[i] << " row " << cases[i].second->address;
		checked++;
		// Cases exactly on a 64 KiB multiple come from the boundary pass of unambiguous.
		if (pcs[i] % 0x10000 == 0)
			boundaries++;
	}
	// More than half of the cases must pass the agreement filter for the comparison to mean much.
	EXPECT_GT(checked, cases.size() / 2);
	if (GetParam().placed) {
		EXPECT_GT(boundaries, 0u) << "a row covers a 64 KiB boundary";
	}
	vx_bf_close(bf);
}

// A pc in code without line information between two sequences (an object
// built without it, the C library's _start) answers no line, as
// addr2line does, on DWARF 4 and 5.
TEST(LvmGap, CodeWithoutLinesBetweenSequences)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	TempDir dir;
	write_file(dir / "a.c", "int first(int x) { return x + 1; }\n");
	write_file(dir / "b.c", "int middle(int x) { int y = x * 5; return y - 2; }\n");
	write_file(dir / "c.c", "int middle(int);\nint first(int);\nint main(int c, char **v) { (void)v; return first(middle(c)); }\n");
	for (const char *version : {"-gdwarf-4", "-gdwarf-5"}) {
		SCOPED_TRACE(version);
		auto obj = [&](const char *name, const char *flags) {
			auto o = dir / (std::string(name) + ".o");
			EXPECT_EQ(run("gcc -c -O0 " + std::string(flags) + " -o " + quote(o.string()) + " " +
				      quote((dir / (std::string(name) + ".c")).string())).status, 0);
			return quote(o.string());
		};
		// b.o has no line information, so the code of middle lies in a gap between the sequences
		// of a.o and c.o, which are linked on either side of it.
		std::string objects = obj("a", version) + " " + obj("b", "-g0") + " " + obj("c", version);
		auto exe = dir / "gap";
		ASSERT_EQ(run("gcc -no-pie -o " + quote(exe.string()) + " " + objects).status, 0);
		RunResult nm = run("nm " + quote(exe.string()));
		vx_bf *bf = vx_bf_open(exe.c_str(), 0, 0);
		ASSERT_NE(bf, nullptr);
		for (const char *symbol : {"middle", "_start"}) {
			std::smatch m;
			// nm prints "address T name"; the trailing newline stops "middle" from matching a
			// longer symbol.
			ASSERT_TRUE(std::regex_search(nm.out, m, std::regex("([0-9a-f]+) T " + std::string(symbol) + "\n")));
			uint64_t address = std::stoull(m[1], nullptr, 16);
			for (uint64_t pc : {address, address + 4}) {
				char text[32];
				snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(pc));
				ASSERT_EQ(run("addr2line -e " + quote(exe.string()) + " " + text).out.substr(0, 3), "??:") << symbol;
				vx_line line{};
				EXPECT_FALSE(vx_bf_resolve_pc(bf, pc, &line, 0))
				    << symbol << " " << text << " answers " << (line.path ? line.path : "?") << ":" << line.line;
				// A failed lookup leaves the path null rather than a stale value.
				EXPECT_EQ(line.path, nullptr);
			}
		}
		// The function below the gap still answers its lines.
		std::smatch m;
		ASSERT_TRUE(std::regex_search(nm.out, m, std::regex("([0-9a-f]+) T first\n")));
		vx_line line{};
		ASSERT_TRUE(vx_bf_resolve_pc(bf, std::stoull(m[1], nullptr, 16) + 4, &line, 0));
		EXPECT_STREQ(line.path, "a.c");
		EXPECT_EQ(line.line, 1u);
		vx_bf_close(bf);
	}
}

// Rows at one address are common at -O2, where a call inlined from a
// header starts where its caller's line does: the last of them covers the
// code, and every such address answers what addr2line answers.
TEST(LvmRowsAtOneAddress, CxxInlinedFromHeaders)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	TempDir dir;
	const char *source = R"(
#include <algorithm>
#include <numeric>
#include <string>
#include <vector>
__attribute__((noinline)) long total(const std::vector<long> &v) { return std::accumulate(v.begin(), v.end(), 0L); }
__attribute__((noinline)) std::vector<long> make(int n)
{
	std::vector<long> v;
	for (int i = 0; i < n; i++)
		v.push_back(i * 3);
	return v;
}
__attribute__((noinline)) std::string name(const std::vector<long> &v)
{
	std::string s;
	for (long x : v)
		s += std::to_string(x % 10);
	std::sort(s.begin(), s.end());
	return s;
}
int main(int argc, char **)
{
	auto v = make(argc * 10);
	v.resize(v.size() / 2);
	return (int)(total(v) + v.size() + name(v).size());
}
)";
	for (const char *version : {"-gdwarf-4", "-gdwarf-5"}) {
		SCOPED_TRACE(version);
		auto exe = dir / "vec";
		ASSERT_TRUE(compile("g++", source, std::string("-O2 ") + version, exe, "c++"));
		std::vector<Row> rows = dump_rows(exe);
		// Addresses whose rows disagree: the first and the last differ.
		std::map<uint64_t, std::vector<const Row *>> at;
		for (const Row &r : rows)
			if (!r.end)
				at[r.address].push_back(&r);
		std::vector<uint64_t> pcs;
		std::vector<std::string> last;
		for (const auto &[address, here] : at) {
			std::string a = basename_of(here.front()->file) + ":" + std::to_string(here.front()->line);
			std::string b = basename_of(here.back()->file) + ":" + std::to_string(here.back()->line);
			// Only addresses whose first and last rows differ can tell a first-row answer from a
			// last-row one.
			if (a != b) {
				pcs.push_back(address);
				last.push_back(b);
			}
		}
		ASSERT_GT(pcs.size(), 20u) << "rows sharing an address";
		auto told = tool_answers("addr2line -e " + quote(exe.string()), pcs, dir.path(), 1);
		vx_bf *bf = vx_bf_open(exe.c_str(), 0, 0);
		ASSERT_NE(bf, nullptr);
		size_t checked = 0;
		for (size_t i = 0; i < pcs.size(); i++) {
			// addr2line names a file of a few rows differently from
			// llvm-dwarfdump: there the line number alone is compared.
			bool same_line = told[i].substr(told[i].find(':')) == last[i].substr(last[i].find(':'));
			EXPECT_TRUE(same_line) << told[i] << " is not the last row, " << last[i];
			vx_line line{};
			std::string ours = "?";
			if (vx_bf_resolve_pc(bf, pcs[i], &line, 0))
				ours = basename_of(line.path ? line.path : "") + ":" + std::to_string(line.line);
			EXPECT_EQ(ours, last[i]) << std::hex << "pc " << pcs[i];
			// Counts full matches including the file name; the check below requires them for nine
			// cases in ten.
			checked += told[i] == last[i];
		}
		EXPECT_GT(checked, pcs.size() * 9 / 10) << "addr2line names the same files";
		vx_bf_close(bf);
	}
}

// g++ at -O2 often ends a sequence with a row at the very address of its
// end: that row covers no byte, so its address answers no line (unless
// another sequence starts there), as addr2line has it, while a return
// address there still answers the row below it.
TEST(LvmRowsAtOneAddress, RowAtTheEndOfItsOwnSequence)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	TempDir dir;
	const char *source = R"(
#include <map>
#include <string>
#include <vector>
#include <algorithm>
__attribute__((noinline)) std::map<std::string, int> count(const std::vector<std::string> &words)
{
	std::map<std::string, int> m;
	for (const auto &w : words)
		m[w]++;
	return m;
}
__attribute__((noinline)) std::vector<std::string> split(const std::string &text)
{
	std::vector<std::string> out;
	std::string word;
	for (char c : text) {
		if (c == ' ') {
			out.push_back(word);
			word.clear();
		} else {
			word += c;
		}
	}
	out.push_back(word);
	return out;
}
__attribute__((noinline)) std::string longest(const std::map<std::string, int> &m)
{
	std::vector<std::string> keys;
	for (const auto &[k, v] : m)
		keys.push_back(k + std::to_string(v));
	std::sort(keys.begin(), keys.end());
	return keys.empty() ? std::string() : keys.back();
}
int main(int argc, char **argv)
{
	auto m = count(split(argc > 1 ? argv[1] : "a b a c"));
	m.erase("b");
	return (int)m.size() + m.begin()->second + (int)longest(m).size();
}
)";
	for (const char *version : {"-gdwarf-5", "-gdwarf-4", "-gdwarf-2"}) {
		SCOPED_TRACE(version);
		auto exe = dir / "words";
		ASSERT_TRUE(compile("g++", source, std::string("-O2 ") + version, exe, "c++"));
		std::vector<Row> rows = dump_rows(exe);
		// Each sequence's end, and the last row below it in its sequence.
		std::vector<uint64_t> pcs;
		std::vector<std::string> below;
		for (size_t i = 1; i < rows.size(); i++) {
			// Wanted: an end row i with a non-end row just before it at the same address, that is,
			// a row covering no byte.
			if (!rows[i].end || rows[i - 1].end || rows[i - 1].address != rows[i].address)
				continue;
			size_t k = i - 1;
			// Walks back over every non-end row at that address to the first of them, k.
			while (k > 0 && !rows[k - 1].end && rows[k - 1].address == rows[i].address)
				k--;
			// Skipped when no row of the same sequence lies below that address, since a caller
			// frame would then have nothing to step back to.
			if (k == 0 || rows[k - 1].end)
				continue;
			pcs.push_back(rows[i].address);
			below.push_back(basename_of(rows[k - 1].file) + ":" + std::to_string(rows[k - 1].line));
		}
		ASSERT_FALSE(pcs.empty()) << "rows at the end of their sequence";
		auto told = tool_answers("addr2line -e " + quote(exe.string()), pcs, dir.path(), 1);
		vx_bf *bf = vx_bf_open(exe.c_str(), 0, 0);
		ASSERT_NE(bf, nullptr);
		size_t lineless = 0;
		for (size_t i = 0; i < pcs.size(); i++) {
			vx_line line{};
			std::string ours = "?";
			if (vx_bf_resolve_pc(bf, pcs[i], &line, 0))
				ours = basename_of(line.path ? line.path : "") + ":" + std::to_string(line.line);
			EXPECT_EQ(ours, told[i]) << std::hex << "pc " << pcs[i];
			// An addr2line answer of "?" marks one of the ends that answer no line.
			lineless += told[i] == "?";
			vx_line caller{};
			// As a return address, the same pc must answer the row below the rows at the end.
			ASSERT_TRUE(vx_bf_resolve_pc(bf, pcs[i], &caller, VX_DWARF_LVM_F_CALLER)) << std::hex << pcs[i];
			EXPECT_EQ(basename_of(caller.path ? caller.path : "") + ":" + std::to_string(caller.line), below[i])
			    << std::hex << "return address " << pcs[i];
		}
		EXPECT_GT(lineless, 0u) << "an end no other sequence starts at";
		vx_bf_close(bf);
	}
}

// Names each instance by its fixture, as in Fixtures/LvmOracle.WholeRowTable/gcc_dwarf4.
INSTANTIATE_TEST_SUITE_P(Fixtures, LvmOracle, ::testing::ValuesIn(kFixtures),
    [](const auto &info) { return std::string(info.param.name); });

// Symbols against nm: every name nm lists once is cached at its address
// with its size, every sized function answers an address inside it, and
// names demangle as c++filt does, versions cut.
class SymbolOracle : public ::testing::Test {
protected:
	void SetUp() override { dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR); }

	// One nm line; size is 0 when nm prints none.
	struct NmSymbol {
		uint64_t address;
		uint64_t size;
		char type;
		std::string name;
	};

	static std::vector<NmSymbol> nm(const std::filesystem::path &file)
	{
		// -n sorts by address, -S adds sizes where known, and --defined-only drops undefined
		// references.
		RunResult r = run("nm -nS --defined-only " + quote(file.string()));
		EXPECT_EQ(r.status, 0) << r.err;
		std::vector<NmSymbol> out;
		std::istringstream in(r.out);
		std::string text;
		// Symbols with a size print four fields; those without print three and get size 0 below.
		static const std::regex sized(R"(^([0-9a-f]+) ([0-9a-f]+) (\S) (.+)$)");
		static const std::regex unsized(R"(^([0-9a-f]+) (\S) (.+)$)");
		std::smatch m;
		while (std::getline(in, text)) {
			if (std::regex_match(text, m, sized))
				out.push_back({std::stoull(m[1], nullptr, 16), std::stoull(m[2], nullptr, 16), m[3].str()[0], m[4]});
			else if (std::regex_match(text, m, unsized))
				out.push_back({std::stoull(m[1], nullptr, 16), 0, m[2].str()[0], m[3]});
		}
		return out;
	}

	void check(const std::filesystem::path &file)
	{
		auto symbols = nm(file);
		ASSERT_GT(symbols.size(), 5u);
		std::map<std::string, int> count;
		for (const auto &s : symbols)
			count[s.name]++;
		vx_bf *bf = vx_bf_open(file.c_str(), 0, 0);
		ASSERT_NE(bf, nullptr);
		// nm prints link-time addresses, so the file is mapped at its link address for the
		// comparison.
		bf->map = bf->base.vaddr_64;
		std::string mangled;
		std::vector<vx_bf_symbol *> to_demangle;
		for (const auto &s : symbols) {
			// A name listed more than once has no single address to check, and absolute symbols
			// ('a', 'A') are skipped.
			if (count[s.name] != 1 || s.type == 'a' || s.type == 'A')
				continue;
			SCOPED_TRACE(s.name);
			vx_bf_symbol *found = vx_bf_symbol_name_get(bf, s.name.c_str());
			ASSERT_NE(found, nullptr);
			EXPECT_EQ(found->address, s.address);
			EXPECT_EQ(found->size, s.size);
			// The midpoint of a sized function must name it, but only where no other sized symbol
			// also covers that address.
			if ((s.type == 'T' || s.type == 't') && s.size > 0 && covered_once(symbols, s.address + s.size / 2)) {
				vx_bf_symbol *at = vx_bf_symbol_address_get(bf, s.address + s.size / 2);
				ASSERT_NE(at, nullptr);
				EXPECT_EQ(std::string(at->name), s.name);
			}
			if (s.name.rfind("_Z", 0) == 0 && s.name.find('@') != std::string::npos) {
				// Demangled whole, a versioned name fails: the raw name.
				EXPECT_EQ(vx_bf_symbol_demangle(found), s.name);
			} else if (s.name.rfind("_Z", 0) == 0) {
				mangled += s.name + "\n";
				to_demangle.push_back(found);
			} else {
				// Plain names are expected with any version suffix cut at the first '@':
				// "api@VERS_1" gives "api".
				EXPECT_EQ(vx_bf_symbol_demangle(found), s.name.substr(0, s.name.find('@')));
			}
		}
		// All remaining mangled names go through one c++filt run, and its output lines are read
		// back in the order to_demangle was filled.
		write_file(dir / "mangled.txt", mangled);
		RunResult filt = run("c++filt < " + quote((dir / "mangled.txt").string()));
		std::istringstream in(filt.out);
		for (vx_bf_symbol *s : to_demangle) {
			std::string expected;
			std::getline(in, expected);
			EXPECT_EQ(vx_bf_symbol_demangle(s), expected);
		}
		vx_bf_close(bf);
	}

	static bool covered_once(const std::vector<NmSymbol> &symbols, uint64_t address)
	{
		int n = 0;
		for (const auto &s : symbols)
			n += s.size > 0 && s.address <= address && address < s.address + s.size;
		return n == 1;
	}

	TempDir dir;
};

TEST_F(SymbolOracle, CProgram)
{
	auto out = dir / "c";
	// Both C sources are compiled as one translation unit at -O1.
	ASSERT_TRUE(compile("gcc", std::string(kMain) + kHelper, "-g -O1", out));
	check(out);
}

TEST_F(SymbolOracle, CxxProgram)
{
	auto out = dir / "cxx";
	ASSERT_TRUE(compile("g++", kCxx, "-g -O1", out, "c++"));
	check(out);
}

TEST_F(SymbolOracle, VersionedSharedObject)
{
	// Version script: api is exported under VERS_1 and under VERS_2, which inherits from VERS_1;
	// everything else is local.
	write_file(dir / "v.map", "VERS_1 { global: api; local: *; };\nVERS_2 { global: api; } VERS_1;\n");
	auto out = dir / "libv.so";
	// .symver binds old_api to api@VERS_1 and new_api to the default api@@VERS_2, so the library
	// carries two versioned api symbols.
	ASSERT_TRUE(compile("gcc",
	    "__asm__(\".symver old_api, api@VERS_1\");\n"
	    "__asm__(\".symver new_api, api@@VERS_2\");\n"
	    "int old_api(int x) { return x + 1; }\n"
	    "int new_api(int x) { return x + 2; }\n",
	    "-shared -fPIC -O1 -Wl,--version-script=" + quote((dir / "v.map").string()), out));
	auto symbols = nm(out);
	ASSERT_TRUE(std::any_of(symbols.begin(), symbols.end(), [](const auto &s) { return s.name == "api@VERS_1"; }));
	check(out);
	vx_bf *bf = vx_bf_open(out.c_str(), 0, 0);
	ASSERT_NE(bf, nullptr);
	// The default version's name, with "@@", also demangles to the bare name.
	vx_bf_symbol *versioned = vx_bf_symbol_name_get(bf, "api@@VERS_2");
	ASSERT_NE(versioned, nullptr);
	EXPECT_STREQ(vx_bf_symbol_demangle(versioned), "api");
	vx_bf_close(bf);
}

} // namespace
