// The tool end to end on real cores and on files that are not cores.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "elf_fixtures.h"

namespace fs = std::filesystem;
using namespace vx::test;

namespace {

RunResult ketrasift(const fs::path &input)
{
	// The time-out turns a run that blocks into a failure (status 124). The
	// tool leaves its objects to the process exit, so a leak checker of a
	// sanitizer build must not count them.
	return run("ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 timeout 20 " + quote(build_path("components/ketrasift/ketrasift").string()) + " " +
	    quote(input.string()));
}

TEST(KetrasiftCore, GcoreWithoutUserInfoPrintsEmptyObject)
{
	TempDir dir;
	std::string why;
	auto core = make_gcore(dir, make_program(dir, "sleeper", "-O0"), &why);
	ASSERT_TRUE(core) << why;
	RunResult r = ketrasift(*core);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "{}\n");
	EXPECT_EQ(r.err, "");
}

TEST(KetrasiftCore, KernelCoreWithoutUserInfoPrintsEmptyObject)
{
	TempDir dir;
	std::string why;
	auto core = make_kernel_core(dir, &why);
	if (!core)
		GTEST_SKIP() << why;
	RunResult r = ketrasift(*core);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "{}\n");
}

TEST(KetrasiftCore, FifoAndDirectoryFailWithoutBlocking)
{
	TempDir dir;
	fs::path fifo = dir / "fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	fs::create_directories(dir / "a-directory");
	for (const fs::path &p : {fifo, dir / "a-directory"}) {
		SCOPED_TRACE(p.filename().string());
		RunResult r = ketrasift(p);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "error: failed to open file\n");
	}
}

} // namespace
