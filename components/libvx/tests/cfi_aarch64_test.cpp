// AArch64 call-frame information: every CIE, FDE and row of clang-14 shared
// objects (d8-d15 saves, frame-pointer and sp-based frames, return-address
// signing) against llvm-dwarfdump-14 (.eh_frame and .debug_frame), and the
// header table against the full parse.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "cfi_oracle.h"
#include "elf_fixtures.h"
#include "vx/arch.h"
#include "vx/bf.h"
#include "vx/register.h"

namespace fs = std::filesystem;
using namespace vxi::test;

namespace {

// No libc headers exist for the target: the source declares what it calls.
const char *const kSource = R"(
double g(double);
long f2(long);
void sink(const volatile char *);
double keep_eight(double a, double b, double c, double d, double e, double f, double h, double k)
{
	double x = g(a);
	x += g(x) * b; x += g(x) * c; x += g(x) * d; x += g(x) * e;
	x += g(x) * f; x += g(x) * h; x += g(x) * k;
	return x + a + b + c + d + e + f + h + k;
}
double keep_two(double a, double b) { return g(a) * b + a; }
long leaf(long a) { return a * 3 + 1; }
long calls(long a) { return f2(a) + f2(a + 1) + 1; }
long big_frame(long a) { volatile char buf[70000]; buf[a] = 1; sink(buf); return f2(buf[3]) + 1; }
long dynamic(long n) { volatile char buf[n]; buf[0] = 2; sink(buf); return f2(buf[n - 1]); }
long saves(long a, long b, long c, long d, long e, long f)
{
	long x = f2(a);
	x += f2(x + b); x += f2(x + c); x += f2(x + d); x += f2(x + e); x += f2(x + f);
	return x * a * b * c * d * e * f;
}
long tail(long a) { return f2(a + 7); }
)";

struct Build {
	const char *name;
	const char *flags;
};

const Build kBuilds[] = {
    {"frame_pointer", "-O2"},
    {"omit_frame_pointer", "-O2 -fomit-frame-pointer"},
    {"pac_ret", "-O2 -mbranch-protection=pac-ret"},
    {"O0", "-O0"},
};

class CfiAarch64 : public ::testing::TestWithParam<Build> {
protected:
	static void SetUpTestSuite() { init_library(); }
	// The shared object of this build, linked (in an object file pc-begin is
	// an unapplied relocation); empty when the tools are missing or failed.
	fs::path build(const std::string &extra = "")
	{
		if (!have_tool("clang-14") || !have_tool("llvm-dwarfdump-14") || !have_tool("ld.lld"))
			return {};
		fs::path so = dir / "a64.so";
		std::string flags = std::string("--target=aarch64-linux-gnu -fPIC -shared -nostdlib -fuse-ld=lld ");
		if (!compile("clang-14", kSource, flags + GetParam().flags + extra, so))
			return {};
		return so;
	}
	TempDir dir;
};

TEST_P(CfiAarch64, EveryFdeAndRowMatchesLlvmDwarfdump)
{
	fs::path so = build();
	if (so.empty())
		GTEST_SKIP() << "clang-14, lld or llvm-dwarfdump-14 missing or failed";
	BfPtr bf = open_bf(so);
	ASSERT_NE(bf, nullptr);
	ASSERT_EQ(bf->arch_type, VX_ARCH_T_AARCH64);
	const vx_arch *arch = vx_arch_get(VX_ARCH_T_AARCH64);
	OracleFrames want = llvm_frames(so, ".eh_frame");
	ASSERT_GE(want.fdes.size(), 8u);

	UnwindListPtr list = unwind_list(bf.get());
	struct vx_dwarf_unwind *u = unwind_named(list.get(), ".eh_frame");
	ASSERT_NE(u, nullptr);
	vx_error error{};
	ASSERT_TRUE(vx_dwarf_unwind_cies_init(u, &error));
	// The header table finds the FDE the full parse holds at each FDE's
	// start, middle and end - 1.
	std::map<uint64_t, uint64_t> looked_up; // pc -> FDE offset
	for (const auto &[offset, f] : want.fdes)
		for (uint64_t pc : {f.start, f.start + (f.end - f.start) / 2, f.end - 1}) {
			vx_dwarf_unwind_fde *found = nullptr;
			ASSERT_TRUE(vx_dwarf_unwind_fde_find_lookup(u, nullptr, pc, &found, &error)) << error.message;
			ASSERT_NE(found, nullptr) << std::hex << pc;
			EXPECT_EQ(found->offset, offset) << std::hex << pc;
			looked_up[pc] = found->offset;
		}
	ASSERT_TRUE(vx_dwarf_unwind_parse(u, nullptr, &error)) << error.message << " " << error.error;
	for (const auto &[pc, offset] : looked_up)
		EXPECT_EQ(vx_dwarf_unwind_fde_search(u, pc)->offset, offset) << std::hex << pc;

	size_t rows = expect_rows_match(Notation::Llvm, want, u, arch);
	EXPECT_GT(rows, want.fdes.size());
	// The fixture exercises what it is for: every d8-d15 save at -O2.
	std::set<std::string> d_saves;
	bool signing = false;
	for (const auto &[offset, f] : want.fdes) {
		for (const OracleRow &row : f.rows) {
			for (const auto &[column, cell] : row.cells) {
				if (column.size() >= 2 && column[0] == 'B')
					d_saves.insert(column);
				signing |= column == "reg34";
			}
		}
	}
	if (std::string(GetParam().flags) != "-O0") {
		EXPECT_EQ(d_saves, (std::set<std::string>{"B8", "B9", "B10", "B11", "B12", "B13", "B14", "B15"}));
	}
	EXPECT_EQ(signing, std::string(GetParam().name) == "pac_ret");
}

// Without asynchronous unwind tables the object has only .debug_frame
// (CIE version 4): its entries and rows against the tool as well.
TEST_P(CfiAarch64, DebugFrameRowsMatchLlvmDwarfdump)
{
	fs::path so = build(" -g -fno-asynchronous-unwind-tables");
	if (so.empty())
		GTEST_SKIP() << "clang-14, lld or llvm-dwarfdump-14 missing or failed";
	OracleFrames want = llvm_frames(so, ".debug_frame");
	ASSERT_GE(want.fdes.size(), 8u);
	ParsedSection parsed = parse_section(so, ".debug_frame");
	ASSERT_NE(parsed.unwind, nullptr);
	EXPECT_EQ(unwind_named(parsed.list.get(), ".eh_frame"), nullptr);
	EXPECT_GT(expect_rows_match(Notation::Llvm, want, parsed.unwind, vx_arch_get(VX_ARCH_T_AARCH64)),
	    want.fdes.size());
	for (const auto &[offset, c] : want.cies)
		EXPECT_EQ(vx_dwarf_unwind_cie_find(parsed.unwind, offset)->version, 4u);
}

// An address computed from the tool's cell: "WSP+80", "W29+16", "[CFA-16]".
uint64_t cell_address(const std::string &cell, uint64_t sp, uint64_t x29, uint64_t cfa)
{
	std::smatch m;
	static const std::regex re(R"(\[?(WSP|W29|CFA)([+-]\d+)?\]?)");
	if (!std::regex_match(cell, m, re)) {
		ADD_FAILURE() << "unexpected cell " << cell;
		return 0;
	}
	uint64_t base = m[1] == "WSP" ? sp : m[1] == "W29" ? x29 : cfa;
	return base + (m[2].matched ? std::stoll(m[2]) : 0);
}

// Each row applied to a frame: the caller's sp is the CFA, its pc the x30
// the row restores (the callee's live x30 where the row saves none), its
// x29 the saved one.
TEST_P(CfiAarch64, EveryRowAppliedGivesTheCallerTheToolDescribes)
{
	fs::path so = build();
	if (so.empty())
		GTEST_SKIP() << "clang-14, lld or llvm-dwarfdump-14 missing or failed";
	ParsedSection parsed = parse_section(so, ".eh_frame");
	struct vx_dwarf_unwind *u = parsed.unwind;
	ASSERT_NE(u, nullptr);
	vx_error error{};
	auto fdes = parsed_fdes(u);

	// A stack whose every word tells its own address.
	const uint64_t sp = 0x10000000, x29 = sp + 0x100, x30 = 0x3030, size = 0x12000;
	std::vector<uint8_t> stack(size);
	for (uint64_t a = 0; a < size; a += 8) {
		uint64_t word = 0xa000000000000000ull | (sp + a);
		memcpy(stack.data() + a, &word, 8);
	}
	MemoryProcess mp(VX_ARCH_T_AARCH64);
	mp.memory(sp, stack);
	size_t rows = 0, saved_lr = 0;
	for (const auto &[offset, f] : llvm_frames(so, ".eh_frame").fdes) {
		for (const OracleRow &row : f.rows) {
			SCOPED_TRACE(std::to_string(row.pc));
			std::map<vx_register_id_t, uint64_t> regs{{31, sp}, {29, x29}, {30, x30}, {32, row.pc}};
			for (vx_register_id_t r = 0; r < 29; r++)
				regs[r] = 0x1000 + r;
			vx_unwind_cursor cursor = mp.cursor(regs);
			vx_register_set out{};
			ASSERT_TRUE(vx_dwarf_unwind_apply_fde(&cursor, u, fdes.at(offset), &out, &error)) << error.message;
			uint64_t cfa = cell_address(row.cells.at("CFA"), sp, x29, 0);
			auto word_at = [&](const std::string &column, uint64_t otherwise) {
				auto it = row.cells.find(column);
				return it == row.cells.end() ? otherwise : 0xa000000000000000ull | cell_address(it->second, sp, x29, cfa);
			};
			EXPECT_EQ(out.sp, cfa);
			EXPECT_EQ(out.ip, word_at("W30", x30));
			EXPECT_EQ(out.md.gp[29], word_at("W29", x29));
			EXPECT_EQ(out.md.gp[19], word_at("W19", 0x1000 + 19));
			saved_lr += row.cells.count("W30");
			rows++;
		}
	}
	EXPECT_GT(saved_lr, 3u);
	EXPECT_GT(rows, saved_lr);
}

INSTANTIATE_TEST_SUITE_P(Builds, CfiAarch64, ::testing::ValuesIn(kBuilds),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
