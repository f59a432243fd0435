// End to end through the other roads to call-frame information: clang's
// code, a program without .eh_frame_hdr (the whole .eh_frame parsed), one
// whose own functions have only .debug_frame and one whose PLT has a second
// part; every frame of every thread of their cores against gdb (pc and CFA)
// and eu-stack (pc).
#include <gtest/gtest.h>

#include "unwind_fixtures.h"

using namespace vxi::test;

namespace {

TEST(CfiCoreVariants, EveryFrameOfEveryThreadAgreesWithGdbAndEuStack)
{
	if (!have_unwind_oracles() || !have_tool("clang-14"))
		GTEST_SKIP() << "gdb, eu-stack and clang-14 are needed";
	CoreCheck check = expect_builds_agree({
	    {"clang_o2", "clang-14", kUnwindCSource, "-O2", {CoreMode::sleep}},
	    {"clangxx_o0", "clang++-14", kUnwindCxxSource, "-O0", {CoreMode::handler_fault}},
	    {"no_hdr", "gcc", kUnwindCSource, "-O2", {CoreMode::plt_fault}, "objcopy --remove-section .eh_frame_hdr %s"},
	    // Bound at load time, with the PLT's second part (.plt.sec) whose
	    // entries begin with endbr64.
	    {"ibt_now", "gcc", kUnwindCSource, "-O2 -fcf-protection=full -Wl,-z,ibtplt -Wl,-z,now", {CoreMode::plt_fault}},
	    {"debug_frame", "gcc", kUnwindCSource, "-O0 -fno-asynchronous-unwind-tables -fno-unwind-tables",
	        {CoreMode::sleep}},
	});
	EXPECT_EQ(check.cores, 5u);
	EXPECT_EQ(check.threads, 25u);
	EXPECT_GT(check.frames, 130u);
	EXPECT_EQ(check.signal_frames, 13u);
}

} // namespace
