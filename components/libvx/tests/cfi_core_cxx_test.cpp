// End to end for C++: every frame of every thread of kernel and gcore cores
// of a C++ program (std::thread, virtual calls, templates, a thread waiting
// in a catch block and one in a signal handler, the main thread joining),
// unwound through the call-frame information, against gdb (pc and CFA) and
// eu-stack (pc).
#include <gtest/gtest.h>

#include "unwind_fixtures.h"

using namespace vxi::test;

namespace {

TEST(CfiCoreCxx, EveryFrameOfEveryThreadAgreesWithGdbAndEuStack)
{
	if (!have_unwind_oracles())
		GTEST_SKIP() << "gdb and eu-stack are needed";
	CoreCheck check = expect_builds_agree(
	    {
	        {"o0", "g++", kUnwindCxxSource, "-O0", {CoreMode::sleep, CoreMode::worker_crash}},
	        {"o2_omit", "g++", kUnwindCxxSource, "-O2 -fomit-frame-pointer", {CoreMode::sleep, CoreMode::handler_fault}},
	    });
	EXPECT_EQ(check.cores, 4u);
	EXPECT_EQ(check.threads, 20u);
	EXPECT_GT(check.frames, 120u);
	// Each core has a thread waiting in its signal handler.
	EXPECT_EQ(check.signal_frames, 4u);
}

} // namespace
