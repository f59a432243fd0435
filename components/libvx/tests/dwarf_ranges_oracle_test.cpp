// Address ranges and location lists of real compiler output, loaded at a
// load bias, against llvm-dwarfdump: the unit and subprogram of a PC
// (--lookup) and the location-list entry of each variable at a PC
// (--debug-info).
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "dwarf_test.h"
#include "fixture.h"
#include "vx/internal/dwarf.h"

using namespace vxi::test;
using namespace vxi::dwarf;

namespace {

// The load bias that open adds to the file's base address. The tests add it to each probed PC
// before asking the library.
constexpr uint64_t kBias = 0x7f3a00000000ULL;
// All bits set marks "no unit" or "no subprogram" in the lookup pairs, on both the oracle's side
// and the library's side.
constexpr uint64_t kNone = ~uint64_t(0);

// main.c calls sum and count from kLib, so non-shared builds hold two units.
const char *kMain = R"(
#include <stdio.h>
#include <stdlib.h>
long sum(const long *p, int n);
int count(const char *s, char c);
// A call to a cold function splits scale: its subprogram gets a range list.
__attribute__((cold, noinline)) void complain(int v)
{
	fprintf(stderr, "negative %d\n", v);
}
__attribute__((noinline)) int scale(int v, int k)
{
	int r = v * k;
	if (v < 0) {
		complain(v);
		for (int j = 0; j < k; j++)
			r += j * v;
	}
	return r + k;
}
int main(int argc, char **argv)
{
	long values[4] = {argc, 2, 3, 4};
	int s = 0;
	for (int i = 0; i < argc; i++)
		s += scale(i, atoi(argv[i])) + count(argv[i], 'a');
	printf("%d %ld\n", s, sum(values, argc));
	return s & 1;
}
)";

// lib.c is built alone as the shared object in the shared fixtures. mix takes a struct by value.
const char *kLib = R"(
#include <string.h>
struct pair { long a; int b; };
__attribute__((noinline)) long sum(const long *p, int n)
{
	long t = 0;
	for (int i = 0; i < n; i++)
		t += p[i] * (i + 1);
	return t;
}
__attribute__((noinline)) int count(const char *s, char c)
{
	int n = 0;
	const char *start = s;
	for (; *s; s++)
		n += *s == c;
	return n + (int)strlen(start);
}
__attribute__((noinline)) long mix(struct pair p, long k)
{
	struct pair q = {p.a * k, p.b + 7};
	return q.a + q.b + sum(&k, 1);
}
)";

struct Fixture {
	const char *name;
	const char *compiler;
	const char *flags;
	bool shared; // a shared object of the library file alone
};

void PrintTo(const Fixture &f, std::ostream *os)
{
	*os << f.compiler << " " << f.flags;
}

// Shared fixtures are linked with -shared -fPIC and the others with -fPIE -pie (see SetUp).
const Fixture kFixtures[] = {
    {"gcc_dwarf5", "gcc", "-O2 -gdwarf-5", false},
    {"gcc_dwarf4", "gcc", "-O2 -gdwarf-4", false},
    {"gcc_dwarf2", "gcc", "-O2 -gdwarf-2", false},
    {"gcc_shared5", "gcc", "-O2 -gdwarf-5", true},
    {"gcc_shared4", "gcc", "-O2 -gdwarf-4", true},
    {"clang_dwarf4", "clang-14", "-O2 -gdwarf-4 -ffunction-sections", false},
    {"clang_shared4", "clang-14", "-O2 -gdwarf-4 -ffunction-sections", true},
};

// Base 16 accepts an optional 0x prefix, so both nm's bare digits and the dump's 0x... values
// parse. Text that is not hex throws.
uint64_t hex(const std::string &s)
{
	return std::stoull(s, nullptr, 16);
}

// Names of the operations of one expression, nested ones included.
bool op_names(vxi::Cursor &c, std::vector<std::string> &out);

struct OpShape {
	uint8_t code;
	const char *name;
	const char *operands; // a: address, 1/2/4/8: fixed, u: ULEB, s: SLEB, b: ULEB-counted block, e: nested expression
};

// Opcodes in the lit, reg and breg ranges are handled arithmetically in op_names. Any other opcode
// missing here makes the decoding fail.
const OpShape kOps[] = {
    {0x03, "addr", "a"}, {0x06, "deref", ""}, {0x08, "const1u", "1"}, {0x09, "const1s", "1"}, {0x0a, "const2u", "2"},
    {0x0b, "const2s", "2"}, {0x0c, "const4u", "4"}, {0x0d, "const4s", "4"}, {0x0e, "const8u", "8"},
    {0x0f, "const8s", "8"}, {0x10, "constu", "u"}, {0x11, "consts", "s"}, {0x12, "dup", ""}, {0x13, "drop", ""},
    {0x14, "over", ""}, {0x15, "pick", "1"}, {0x16, "swap", ""}, {0x17, "rot", ""}, {0x19, "abs", ""},
    {0x1a, "and", ""}, {0x1b, "div", ""}, {0x1c, "minus", ""}, {0x1d, "mod", ""}, {0x1e, "mul", ""},
    {0x1f, "neg", ""}, {0x20, "not", ""}, {0x21, "or", ""}, {0x22, "plus", ""}, {0x23, "plus_uconst", "u"},
    {0x24, "shl", ""}, {0x25, "shr", ""}, {0x26, "shra", ""}, {0x27, "xor", ""}, {0x28, "bra", "2"},
    {0x29, "eq", ""}, {0x2a, "ge", ""}, {0x2b, "gt", ""}, {0x2c, "le", ""}, {0x2d, "lt", ""}, {0x2e, "ne", ""},
    {0x2f, "skip", "2"}, {0x90, "regx", "u"}, {0x91, "fbreg", "s"}, {0x92, "bregx", "us"}, {0x93, "piece", "u"},
    {0x94, "deref_size", "1"}, {0x96, "nop", ""}, {0x9c, "call_frame_cfa", ""}, {0x9d, "bit_piece", "uu"},
    {0x9e, "implicit_value", "b"}, {0x9f, "stack_value", ""}, {0xa0, "implicit_pointer", "4s"},
    {0xa3, "entry_value", "e"}, {0xa8, "convert", "u"}, {0xe0, "GNU_push_tls_address", ""},
    {0xf2, "GNU_implicit_pointer", "4s"}, {0xf3, "GNU_entry_value", "e"}, {0xf7, "GNU_convert", "u"},
    {0xfa, "GNU_parameter_ref", "4"},
};

// Consumes the operands of one operation by its shape string and checks only that they fit. 'a'
// always reads 8 bytes. 'e' decodes the nested expression and appends its names to the same out,
// after the outer operation's name. Any short read returns false.
bool operands(vxi::Cursor &c, const char *shape, std::vector<std::string> &out)
{
	for (const char *p = shape; *p; p++) {
		uint64_t u;
		int64_t s;
		vxi::Cursor nested;
		bool ok = true;
		switch (*p) {
		case 'a': ok = c.u64(u); break;
		case 'u': ok = c.uleb128(u); break;
		case 's': ok = c.sleb128(s); break;
		case 'b': ok = c.uleb128(u) && c.skip(u); break;
		case 'e': ok = c.uleb128(u) && c.sub(u, nested) && op_names(nested, out); break;
		// A digit shape gives its own byte width: '4' minus '0' reads 4 bytes, so "4s" reads a
		// 4-byte value and then an SLEB.
		default: ok = c.uint_n(static_cast<unsigned>(*p - '0'), u); break;
		}
		if (!ok)
			return false;
	}
	return true;
}

bool op_names(vxi::Cursor &c, std::vector<std::string> &out)
{
	while (!c.at_end()) {
		uint8_t op;
		// at_end was checked just above, so at least one byte remains.
		c.u8(op);
		const char *shape = "";
		std::string name;
		// Ranges 0x30 to 0x4f give lit0 to lit31, and 0x50 to 0x6f give reg0 to reg31. From 0x70
		// to 0x8f, breg takes one SLEB offset; for example 0x75 becomes breg5.
		if (op >= 0x30 && op < 0x50)
			name = "lit" + std::to_string(op - 0x30);
		else if (op >= 0x50 && op < 0x70)
			name = "reg" + std::to_string(op - 0x50);
		else if (op >= 0x70 && op < 0x90) {
			name = "breg" + std::to_string(op - 0x70);
			shape = "s";
		} else {
			for (const OpShape &s : kOps)
				if (s.code == op) {
					name = s.name;
					shape = s.operands;
				}
		}
		// An unknown opcode ends the decoding, and expression_text then reports "undecodable".
		if (name.empty())
			return false;
		out.push_back("DW_OP_" + name);
		if (!operands(c, shape, out))
			return false;
	}
	return true;
}

// Produces only operation names, each followed by a space. This is the same shape llvm_ops gives,
// so the two strings compare directly and operand values are not compared.
std::string expression_text(const LocExpr &e)
{
	vxi::Cursor c(e.start, static_cast<size_t>(e.end - e.start));
	std::vector<std::string> names;
	if (!op_names(c, names))
		return "undecodable";
	std::string text;
	for (const std::string &n : names)
		text += n + " ";
	return text;
}

// Takes every DW_OP_ token from llvm-dwarfdump's text and drops registers, offsets and other
// operands.
std::string llvm_ops(const std::string &text)
{
	static const std::regex op("DW_OP_[A-Za-z0-9_]+");
	std::string out;
	for (std::sregex_iterator it(text.begin(), text.end(), op), end; it != end; ++it)
		out += it->str() + " ";
	return out;
}

// One location list as llvm-dwarfdump resolves it: file addresses.
struct ListEntry {
	// Half-open [low, high) in file addresses, as printed by the dump.
	uint64_t low, high;
	std::string ops;
};
struct DumpedList {
	uint64_t die;    // the variable's DIE
	uint64_t offset; // of the list
	std::vector<ListEntry> entries;
};

// A line-driven state machine. A DIE line records the current DIE and ends any open list. A
// DW_AT_location line with a trailing offset opens a list. Entry lines are appended only while a
// list is open. Any other line closes it.
std::vector<DumpedList> dumped_lists(const std::string &dump)
{
	static const std::regex die_line(R"(^(0x[0-9a-f]+):\s+DW_TAG_)");
	static const std::regex list_start(R"(DW_AT_location\s+\((0x[0-9a-f]+):\s*$)");
	// Matches "[0xlow, 0xhigh): ops" with an optional closing parenthesis at the end.
	static const std::regex entry(R"(^\s+\[(0x[0-9a-f]+), (0x[0-9a-f]+)\):(.*?)\)?$)");
	std::vector<DumpedList> lists;
	std::istringstream in(dump);
	std::string line;
	uint64_t die = 0;
	bool inside = false;
	std::smatch m;
	while (std::getline(in, line)) {
		if (std::regex_search(line, m, die_line)) {
			die = hex(m[1]);
			inside = false;
		} else if (std::regex_search(line, m, list_start)) {
			lists.push_back({die, hex(m[1]), {}});
			inside = true;
		} else if (inside && std::regex_search(line, m, entry)) {
			lists.back().entries.push_back({hex(m[1]), hex(m[2]), llvm_ops(m[3])});
			// The last entry closes the attribute's parenthesis.
			std::string rest = line.substr(line.find("):") + 2);
			// The list stays open while the text after "):" has no more ')' than '('. For example,
			// "DW_OP_reg5 RDI)" has one ')' and no '(', so it ends the list.
			inside = std::count(rest.begin(), rest.end(), ')') <= std::count(rest.begin(), rest.end(), '(');
		} else {
			inside = false;
		}
	}
	return lists;
}

class RangesOracle : public ::testing::TestWithParam<Fixture> {
protected:
	// Both sources are written in every fixture. Shared builds compile lib.c alone; the others
	// link main.c and lib.c into one position-independent executable.
	void SetUp() override
	{
		const Fixture &f = GetParam();
		if (!have_tool(f.compiler) || !have_tool("llvm-dwarfdump-14"))
			GTEST_SKIP() << "missing tools";
		dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
		write_file(dir / "main.c", std::string(kMain));
		write_file(dir / "lib.c", std::string(kLib));
		file = dir / f.name;
		std::string sources = f.shared ? quote((dir / "lib.c").string())
		                               : quote((dir / "main.c").string()) + " " + quote((dir / "lib.c").string());
		std::string kind = f.shared ? "-shared -fPIC" : "-fPIE -pie";
		RunResult r = run(std::string(f.compiler) + " " + f.flags + " " + kind + " -o " + quote(file.string()) + " " + sources);
		ASSERT_EQ(r.status, 0) << r.err;
	}

	// Opens the file as loaded at bias (its own addresses plus bias).
	vx_dwarf *open(uint64_t bias)
	{
		// Stores the handle in bf for TearDown. A caller that opens again must close the previous
		// bf first, as LocationListsAgreeWithDebugInfo does.
		bf = vx_bf_open(file.c_str(), 0, 0);
		if (bf == nullptr)
			return nullptr;
		// Moves the mapping to the file's own base address plus bias, so a bias of 0 leaves file
		// addresses unchanged.
		bf->map = bf->base.vaddr_64 + bias;
		return vx_bf_dwarf(bf);
	}

	void TearDown() override
	{
		if (bf != nullptr)
			vx_bf_close(bf);
	}

	// Every loaded unit of the file, in section order.
	std::vector<vx_dwarf_cu *> units(vx_dwarf *dwarf)
	{
		// Collects each unit the iterator yields, in order, before closing the iterator.
		std::vector<vx_dwarf_cu *> out;
		vx_dwarf_cu_iterator_t it;
		vx_dwarf_cu_iterator_init(&it, dwarf, nullptr, nullptr, VX_DWARF_CU_ITERATOR_KEEP);
		while (vx_dwarf_cu *cu = vx_dwarf_cu_iterator_next(&it))
			out.push_back(cu);
		vx_dwarf_cu_iterator_close(&it);
		return out;
	}

	TempDir dir;
	std::filesystem::path file;
	vx_bf *bf = nullptr;
};

// The PCs worth asking: each function's first and last byte, and a few
// with no debugging information; `cold` counts split-off cold parts.
std::vector<uint64_t> probe_pcs(const std::filesystem::path &file, size_t &cold)
{
	// nm -S prints address, size, type and name. Only text symbols with a non-zero size are
	// probed, at their first and last byte. The list starts with 0x10.
	RunResult r = run("nm --defined-only -S " + quote(file.string()));
	std::vector<uint64_t> pcs = {0x10};
	cold = 0;
	std::istringstream in(r.out);
	std::string address, size, type, name;
	while (in >> address >> size >> type) {
		// Takes the rest of the line as the name, so a leading space stays in it; find(".cold") is
		// unaffected.
		std::getline(in, name);
		if (type != "T" && type != "t")
			continue;
		uint64_t a = hex(address), n = hex(size);
		if (n == 0)
			continue;
		pcs.push_back(a);
		pcs.push_back(a + n - 1);
		cold += name.find(".cold") != std::string::npos;
	}
	return pcs;
}

// llvm-dwarfdump's unit header offset and subprogram DIE for a PC
// (kNone when it names none).
std::pair<uint64_t, uint64_t> oracle_lookup(const std::filesystem::path &file, uint64_t pc)
{
	char arg[32];
	// %#llx writes a 0x-prefixed hex address, as --lookup takes it.
	snprintf(arg, sizeof(arg), "%#llx", static_cast<unsigned long long>(pc));
	RunResult r = run("llvm-dwarfdump-14 --lookup=" + std::string(arg) + " " + quote(file.string()));
	static const std::regex unit_line(R"(^(0x[0-9a-f]+): Compile Unit:)");
	static const std::regex sub_line(R"(^(0x[0-9a-f]+):\s+DW_TAG_subprogram)");
	std::istringstream in(r.out);
	std::string line;
	std::smatch m;
	uint64_t unit = kNone, sub = kNone;
	// The last Compile Unit line gives the unit. Only the first subprogram line is kept.
	while (std::getline(in, line)) {
		if (std::regex_search(line, m, unit_line))
			unit = hex(m[1]);
		else if (sub == kNone && std::regex_search(line, m, sub_line))
			sub = hex(m[1]);
	}
	return {unit, sub};
}

// The unit (header offset) and top-level subprogram whose code covers a
// relocated PC, by low/high pairs and range lists.
std::pair<uint64_t, uint64_t> our_lookup(const std::vector<vx_dwarf_cu *> &units, vx_dwarf *dwarf, uint64_t pc)
{
	// Answers from the first unit whose top DIE covers pc and tries no later unit. Only direct
	// children of the unit DIE are searched, following linkage. A covered unit with no matching
	// subprogram yields {cu->start, kNone}.
	for (vx_dwarf_cu *cu : units) {
		vx_dwarf_die *top = cu->die.first;
		if (top == nullptr || !vx_dwarf_block_pc(top, pc, dwarf, 0))
			continue;
		for (vx_dwarf_die *d = top->children.first; d != nullptr; d = d->linkage)
			if (d->tag == TAG_subprogram && vx_dwarf_block_pc(d, pc, dwarf, 0))
				return {cu->start, d->offset};
		return {cu->start, kNone};
	}
	return {kNone, kNone};
}

TEST_P(RangesOracle, UnitOfPcAgreesWithLookup)
{
	size_t cold = 0;
	std::vector<uint64_t> pcs = probe_pcs(file, cold);
	ASSERT_GT(pcs.size(), 6u);
	// gcc's programs hold a subprogram in two pieces.
	if (std::string(GetParam().compiler) == "gcc" && !GetParam().shared) {
		EXPECT_GT(cold, 0u);
	}
	std::vector<std::pair<uint64_t, uint64_t>> expected;
	for (uint64_t pc : pcs)
		expected.push_back(oracle_lookup(file, pc));
	vx_dwarf *dwarf = open(kBias);
	ASSERT_NE(dwarf, nullptr);
	// The .debug_aranges index is checked only when the file has that section.
	bool aranges = dwarf->debug_aranges.start != nullptr;
	std::vector<vx_dwarf_cu *> all = units(dwarf);
	ASSERT_FALSE(all.empty());
	size_t found = 0, subprograms = 0;
	for (size_t i = 0; i < pcs.size(); i++) {
		SCOPED_TRACE(testing::Message() << std::hex << pcs[i]);
		// The oracle was asked with the file address; the library is asked with the biased one.
		uint64_t pc = pcs[i] + kBias;
		EXPECT_EQ(our_lookup(all, dwarf, pc), expected[i]);
		found += expected[i].first != kNone;
		subprograms += expected[i].second != kNone;
		if (aranges) {
			vx_dwarf_aranges *t = vx_dwarf_aranges_resolve_pc(dwarf, pc);
			// The aranges tuple's die_offset must equal the unit header offset that llvm-dwarfdump
			// reports.
			EXPECT_EQ(t != nullptr ? t->die_offset : kNone, expected[i].first);
		}
	}
	EXPECT_GE(found, 6u);
	EXPECT_GE(subprograms, 6u);
	if (aranges) {
		// After every probe, the aranges index must have read the whole section.
		EXPECT_EQ(dwarf->aranges.state, VX_DWARF_DEBUG_STATE_COMPLETED);
	}
	// Any captured warning or error fails the test.
	for (const std::string &l : log_lines())
		ADD_FAILURE() << l;
}

TEST_P(RangesOracle, LocationListsAgreeWithDebugInfo)
{
	RunResult r = run("llvm-dwarfdump-14 --debug-info " + quote(file.string()));
	ASSERT_EQ(r.status, 0);
	std::vector<DumpedList> lists = dumped_lists(r.out);
	// At least four location lists must be found in the dump; fewer suggests the parser missed the
	// format.
	ASSERT_GE(lists.size(), 4u);
	// The same lists are checked unbiased and then biased. bf is closed first because open
	// overwrites it.
	for (uint64_t bias : {uint64_t{0}, kBias}) {
		SCOPED_TRACE(bias ? "biased" : "unbiased");
		if (bf != nullptr)
			vx_bf_close(bf);
		vx_dwarf *dwarf = open(bias);
		ASSERT_NE(dwarf, nullptr);
		size_t checked = 0;
		for (const DumpedList &list : lists) {
			vx_dwarf_die *die = nullptr;
			// Finds the unit that holds the variable's DIE, whose top DIE gives the base below.
			vx_dwarf_cu *cu = vx_dwarf_cu_offset(dwarf, list.die, &die);
			ASSERT_NE(cu, nullptr);
			vx_dwarf_die *top = cu->die.first;
			vx_dwarf_die_attr *v;
			const vx_dwarf_attribute *a;
			// The relocated base of the unit, as frames pass it.
			uint64_t c_base = vx_dwarf_die_attr_get(top, AT_low_pc, &v, &a) ? v->value : 0;
			std::vector<uint64_t> pcs;
			for (const ListEntry &e : list.entries) {
				// Empty entries cover nothing. Each other entry probes both of its edges from both
				// sides; for example, [0x1000, 0x1010) probes 0x1000, 0x100f, 0x1010 and 0xfff.
				if (e.low == e.high)
					continue;
				pcs.insert(pcs.end(), {e.low, e.high - 1, e.high, e.low - 1});
			}
			for (uint64_t pc : pcs) {
				SCOPED_TRACE(testing::Message() << "list " << std::hex << list.offset << " pc " << pc);
				std::string want = "none";
				// The expected answer is the first entry covering pc, or "none" when no entry
				// does.
				for (const ListEntry &e : list.entries)
					if (e.low <= pc && pc < e.high) {
						want = e.ops;
						break;
					}
				LocExpr expr{};
				vx_error error{};
				// Dumped addresses are file addresses, so the library gets pc plus the bias the
				// file was opened at.
				bool ok = vxi::dwarf::vx_dwarf_loc(dwarf, cu, c_base, list.offset, pc + bias, expr, &error);
				EXPECT_EQ(ok ? expression_text(expr) : "none", want);
				checked++;
			}
		}
		EXPECT_GT(checked, 20u);
	}
	for (const std::string &l : log_lines())
		ADD_FAILURE() << l;
}

// Names each instantiation after Fixture::name, for example
// Fixtures/RangesOracle.UnitOfPcAgreesWithLookup/gcc_dwarf5.
INSTANTIATE_TEST_SUITE_P(Fixtures, RangesOracle, ::testing::ValuesIn(kFixtures),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
