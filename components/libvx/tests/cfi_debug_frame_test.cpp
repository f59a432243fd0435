// .debug_frame: every CIE, FDE and row of programs built without
// asynchronous unwind tables (gcc: CIE version 1, 32- and 64-bit DWARF;
// clang-14: version 4 with address and segment sizes) against readelf, and
// the per-file unwinder serving a pc only .debug_frame covers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "cfi_oracle.h"
#include "core_fixtures.h"
#include "elf_fixtures.h"
#include "vx/arch.h"
#include "vx/bf.h"
#include "vx/process.h"
#include "vx/register.h"
#include "vx/vx_unwind.h"

namespace fs = std::filesystem;
using namespace vxi::test;

namespace {

const char *const kSource = R"(
#include <alloca.h>
#include <stdio.h>
#include <string.h>
__attribute__((noinline)) static int depth(int n)
{
	char *p = alloca(n + 16);
	memset(p, n, n + 16);
	return n ? depth(n - 1) + p[n] : 0;
}
__attribute__((noinline)) long saves(long a, long b, long c, long d, long e, long f)
{
	long x = depth((int)a);
	x += depth((int)(x + b)) * c;
	x += depth((int)(x + d)) * e;
	return x * a * b * c * d * e * f;
}
int main(int argc, char **argv)
{
	(void)argv;
	printf("%d %ld\n", depth(argc), saves(argc, 2, 3, 4, 5, 6));
	return 0;
}
)";

struct Build {
	const char *name;
	const char *compiler;
	const char *flags;
};

const Build kBuilds[] = {
    {"gcc_O0_dwarf5", "gcc", "-O0 -g"},
    {"gcc_O2_dwarf4", "gcc", "-O2 -gdwarf-4"},
    {"gcc_O2_dwarf2", "gcc", "-O2 -gdwarf-2"},
    {"gcc_O2_dwarf64", "gcc", "-O2 -g -gdwarf64"},
    {"clang_O2", "clang-14", "-O2 -g"},
};

class CfiDebugFrame : public ::testing::TestWithParam<Build> {
protected:
	static void SetUpTestSuite() { init_library(); }
	// The program of this build, or an empty path (the test is skipped or failed).
	fs::path build()
	{
		const Build &b = GetParam();
		if (!have_tool(b.compiler))
			return {};
		fs::path p = dir / b.name;
		if (!compile(b.compiler, kSource, std::string(b.flags) + " -fno-asynchronous-unwind-tables", p))
			return {};
		return p;
	}
	TempDir dir;
};

TEST_P(CfiDebugFrame, EveryEntryAndRowMatchesReadelf)
{
	fs::path p = build();
	if (p.empty())
		GTEST_SKIP() << GetParam().compiler << " is missing or failed";
	OracleFrames want = readelf_frames(p, ".debug_frame");
	ASSERT_GE(want.fdes.size(), 3u);
	BfPtr bf = open_bf(p);
	ASSERT_NE(bf, nullptr);
	UnwindListPtr list = unwind_list(bf.get());
	// .eh_frame first (the start files still have one), then .debug_frame.
	ASSERT_NE(list, nullptr);
	ASSERT_NE(list->stqh_first, nullptr);
	EXPECT_STREQ(list->stqh_first->name, ".eh_frame");
	struct vx_dwarf_unwind *u = unwind_named(list.get(), ".debug_frame");
	ASSERT_NE(u, nullptr);
	EXPECT_EQ(u->flags, 0u);
	vx_error error{};
	ASSERT_TRUE(vx_dwarf_unwind_cies_init(u, &error));
	ASSERT_TRUE(vx_dwarf_unwind_parse(u, nullptr, &error)) << error.message << " " << error.error;
	EXPECT_GT(expect_rows_match(Notation::Readelf, want, u, vx_arch_get(VX_ARCH_T_X86_64)), want.fdes.size());
}

TEST_P(CfiDebugFrame, APcOnlyDebugFrameCoversUnwindsThroughIt)
{
	fs::path p = build();
	if (p.empty())
		GTEST_SKIP() << GetParam().compiler << " is missing or failed";
	uint64_t main_pc = text_symbol_address(p, "main");
	ASSERT_NE(main_pc, 0u);
	BfPtr bf = open_bf(p);
	ASSERT_NE(bf, nullptr);
	UnwindListPtr list = unwind_list(bf.get());
	ASSERT_NE(list, nullptr);
	struct vx_dwarf_unwind *eh = unwind_named(list.get(), ".eh_frame");
	ASSERT_NE(eh, nullptr);
	vx_error error{};
	ASSERT_TRUE(vx_dwarf_unwind_cies_init(eh, &error));
	vx_dwarf_unwind_fde *in_eh = nullptr;
	ASSERT_TRUE(vx_dwarf_unwind_fde_find_lookup(eh, nullptr, main_pc, &in_eh, &error));
	ASSERT_EQ(in_eh, nullptr) << ".eh_frame covers main";

	// At main's first instruction the CFA is rsp + 8 and the return
	// address is the word at rsp.
	MemoryProcess mp(VX_ARCH_T_X86_64);
	const uint64_t rsp = 0x7ffd0000, ret = 0x401234, rbx = 0x5555;
	std::vector<uint8_t> stack(64);
	memcpy(stack.data(), &ret, sizeof ret);
	mp.memory(rsp, stack);
	vx_unwind_cursor cursor = mp.cursor({{7, rsp}, {16, main_pc}, {3, rbx}});
	mp.process.options.personality = VX_PERSONALITY_STRICT;
	ASSERT_EQ(vx_dwarf_unwind(list.get(), &cursor, &error), VX_UNWIND_RESULT_SUCCESS) << error.message;
	EXPECT_EQ(cursor.registers.ip, ret);
	EXPECT_EQ(cursor.registers.sp, rsp + 8);
	EXPECT_EQ(cursor.registers.md.gp[3], rbx);             // callee-saved, no rule: kept
	EXPECT_FALSE(vx_register_set_valid(&cursor.registers, 0)); // rax: not inherited
	EXPECT_EQ(cursor.frame_type, VX_UNWIND_FRAME_NORMAL);
}

// A loaded program whose own functions only .debug_frame describes: every
// thread of its gcore core unwinds to gdb's frames, through .debug_frame
// moved by the load bias.
TEST(CfiDebugFrameCore, ThreadsUnwindThroughDebugFrameAsGdbDoes)
{
	if (!have_tool("gdb") || !have_tool("gcore"))
		GTEST_SKIP() << "gdb is not installed";
	init_library();
	TempDir dir;
	fs::path program = make_threaded(dir, "debug_frame", "-O2 -g -fno-asynchronous-unwind-tables -fomit-frame-pointer");
	ASSERT_TRUE(readelf_frames(program, ".eh_frame").fdes.size() < 8) << "the program's functions have .eh_frame";
	std::string why;
	auto core = make_core(dir, program, CoreMode::sleep, &why);
	ASSERT_TRUE(core) << why;
	GdbView gdb = gdb_view(program, *core);
	CoreProcess cp(*core, program);
	ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
	// The load bias of the program, and the ranges only .debug_frame covers.
	uint64_t bias = ~0ull;
	for (const GdbMapping &m : gdb.mappings)
		if (fs::path(m.path).filename() == program.filename() && m.offset == 0)
			bias = std::min(bias, m.start);
	ASSERT_NE(bias, ~0ull);
	OracleFrames debug_frame = readelf_frames(program, ".debug_frame");
	auto only_debug_frame = [&](uint64_t pc) {
		for (const auto &[offset, f] : debug_frame.fdes)
			if (pc - bias >= f.start && pc - bias < f.end)
				return true;
		return false;
	};
	size_t debug_frame_steps = 0;
	for (const GdbThread &g : gdb.threads) {
		vx_thread *t = vx_process_thread_get(&cp.process, g.tid);
		ASSERT_NE(t, nullptr);
		// Cursors linked callee to caller, as a stack walk links them: outer
		// frames are looked up at their return address - 1.
		std::deque<vx_unwind_cursor> frames(1);
		vx_error e{};
		ASSERT_TRUE(vx_unwind_cursor_init_thread(&frames[0], t, &e));
		std::vector<uint64_t> ours{frames[0].registers.ip};
		while (ours.size() < g.backtrace.size()) {
			vx_unwind_cursor next = frames.back();
			next.callee = &frames.back();
			bool own = only_debug_frame(next.registers.ip - (frames.size() > 1 ? 1 : 0));
			if (vx_process_unwind(&next, &e) != VX_UNWIND_RESULT_SUCCESS)
				break;
			frames.back().caller = &frames.emplace_back(next);
			ours.push_back(next.registers.ip);
			debug_frame_steps += own && !(next.flags & VX_UNWIND_CURSOR_F_FALLBACK);
		}
		EXPECT_EQ(ours, g.backtrace) << "thread " << g.tid << ": " << vx_error_message(&e);
	}
	// leaf, middle (whose call to leaf ends it), outer and worker of each
	// of the 4 workers.
	EXPECT_GE(debug_frame_steps, 16u);
}

INSTANTIATE_TEST_SUITE_P(Builds, CfiDebugFrame, ::testing::ValuesIn(kBuilds),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
