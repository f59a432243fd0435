// End to end: every frame of every thread of kernel and gcore cores of C
// programs, unwound through the call-frame information, against gdb (pc and
// CFA) and eu-stack (pc): -O0 and -O2, with and without frame pointers,
// threads waiting inside a signal handler, inside nested handlers on the
// alternate signal stack and in a function whose last instruction is a
// noreturn call, and faults inside a handler, a PLT entry and the
// lazy-binding resolver.
#include <gtest/gtest.h>

#include "unwind_fixtures.h"

using namespace vxi::test;

namespace {

TEST(CfiCore, EveryFrameOfEveryThreadAgreesWithGdbAndEuStack)
{
	if (!have_unwind_oracles())
		GTEST_SKIP() << "gdb and eu-stack are needed";
	CoreCheck check = expect_builds_agree(
	    {
	        {"o0_omit", "gcc", kUnwindCSource, "-O0 -fomit-frame-pointer", {CoreMode::sleep, CoreMode::handler_fault}},
	        {"o0", "gcc", kUnwindCSource, "-O0", {CoreMode::worker_crash}},
	        {"o2", "gcc", kUnwindCSource, "-O2",
	            {CoreMode::sleep, CoreMode::worker_crash, CoreMode::plt_fault, CoreMode::resolver_fault}},
	    });
	EXPECT_EQ(check.cores, 7u);
	EXPECT_EQ(check.threads, 35u);
	EXPECT_GT(check.frames, 180u);
	// Each core has a thread in its signal handler and one in two nested
	// handlers on the alternate signal stack.
	EXPECT_EQ(check.signal_frames, 21u);
}

} // namespace
