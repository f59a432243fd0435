// Walks of AArch64 crash dumps (a cross-compiled program crashed under
// qemu-user, its core rewritten as a minidump) against gdb-multiarch on
// qemu's core: return addresses signed by pointer authentication, library
// frames of a program mapped low, and the frame-pointer fallback after
// frames unwound by call-frame information.
#include <gtest/gtest.h>

#include "aarch64_dump.h"
#include "core_fixtures.h"
#include "vx/bf.h"
#include "vx/vx_unwind.h"

using namespace vxi::test;

namespace {

// The walk's first frames are gdb's whole backtrace (which ends at main).
void expect_gdb_frames(const Aarch64Dump &d, vx_thread *thread, size_t at_least)
{
	std::vector<uint64_t> want = gdb_multiarch_backtrace(d);
	ASSERT_GE(want.size(), at_least) << gdb_multiarch(d, "-ex bt");
	std::vector<uint64_t> ours = unwound_pcs(thread, want.size());
	ASSERT_EQ(ours.size(), want.size()) << gdb_multiarch(d, "-ex bt");
	for (size_t i = 0; i < want.size(); i++)
		EXPECT_EQ(ours[i], want[i]) << std::hex << "frame " << i << "\n" << gdb_multiarch(d, "-ex bt");
}

// The walk's first frames lie in the named functions of the program, in
// order ("" for a frame elsewhere).
void expect_chain(const Aarch64Dump &d, vx_thread *thread, const std::vector<std::string> &names)
{
	auto ranges = aarch64_function_ranges(d.program);
	const vx_bf *exe = thread->process->executable;
	ASSERT_NE(exe, nullptr);
	uint64_t bias = exe->type == VX_BF_TYPE_DYN ? exe->map - exe->base.vaddr_64 : 0;
	std::vector<uint64_t> ours = unwound_pcs(thread, names.size());
	ASSERT_EQ(ours.size(), names.size());
	for (size_t i = 0; i < names.size(); i++) {
		if (names[i].empty()) // a frame outside the program
			continue;
		auto [start, end] = ranges[names[i]];
		start += bias;
		end += bias;
		EXPECT_TRUE(ours[i] >= start && ours[i] < end) << std::hex << "frame " << i << " " << ours[i] << " is not in "
							       << names[i] << " [" << start << ", " << end << ")";
	}
}

// top and mid save x30 signed (paciasp) in their frame records. qemu's core
// has no pointer-authentication note, so gdb-multiarch cannot strip them:
// the oracle is the program's own chain.
const char *const kSigned = R"(
int *volatile where;
int depth;
__attribute__((noinline)) void leaf(void) { *where = depth; }
__attribute__((noinline)) void mid(void) { leaf(); depth++; }
__attribute__((noinline)) void top(void) { mid(); depth++; }
int main(void) { top(); return depth; }
)";

TEST(Aarch64Unwind, SignedReturnAddressesAreStrippedInCfiFrames)
{
	for (const char *flags : {"-O2 -no-pie -mbranch-protection=pac-ret", "-O0 -pie -fPIE -mbranch-protection=pac-ret",
		 "-O2 -static -mbranch-protection=standard -fomit-frame-pointer"}) {
		SCOPED_TRACE(flags);
		TempDir dir;
		VX_AARCH64_DUMP(d, dir, "signed", kSigned, flags);
		// The program signs its return addresses.
		ASSERT_NE(run("aarch64-linux-gnu-objdump -d " + quote(d.program.string())).out.find("paciasp"),
		    std::string::npos);
		CoreProcess cp(d.dump, d.program);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		expect_chain(d, cp.process.threads, {"leaf", "mid", "top", "main"});
	}
}

// A no-PIE program's comparison function crashes inside qsort: the C
// library's frames lie far above the program's text.
const char *const kLibraryFrames = R"(
#include <stdlib.h>
int *volatile where;
static int compare(const void *a, const void *b) { *where = 1; return *(const int *)a - *(const int *)b; }
int main(void) { int v[4] = {3, 1, 2, 0}; qsort(v, 4, sizeof v[0], compare); return v[0]; }
)";

TEST(Aarch64Unwind, LibraryReturnAddressesOfALowProgramKeepTheirHighBits)
{
	if (!have_tool("gdb-multiarch"))
		GTEST_SKIP() << "gdb-multiarch is not installed";
	// Libraries found and unwound by their call-frame information; then
	// libraries the debugger lacks (a dump from a device), so that the
	// program's text is the only executable file mapping, and a comparison
	// function without call-frame information (nor a frame record): every
	// step is the frame-record walk's.
	struct Case {
		const char *flags, *options;
	};
	for (const Case &c : {Case{"-O2 -no-pie", ""},
		 Case{"-O0 -no-pie -fno-asynchronous-unwind-tables -fno-unwind-tables -g0", "--libraries-at /device"}}) {
		SCOPED_TRACE(std::string(c.flags) + " " + c.options);
		TempDir dir;
		VX_AARCH64_DUMP(d, dir, "library", kLibraryFrames, c.flags, c.options);
		CoreProcess cp(d.dump, d.program);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		expect_gdb_frames(d, cp.process.threads, 4);
	}
}

// The program has no call-frame information; the C library's strlen,
// where it crashes, has. Its caller inner is unwound by that information,
// then outer and main by the frame-record walk: the first from a frame
// call-frame information made, the second from one the walk made.
const char *const kNoCfiCaller = R"(
#include <string.h>
const char *volatile where;
__attribute__((noinline)) size_t inner(void) { return strlen(where) + 1; }
__attribute__((noinline)) size_t outer(void) { return inner() + 2; }
int main(void) { return (int)outer(); }
)";

TEST(Aarch64Unwind, FrameRecordWalkAfterACfiFrameShowsEachFrameOnce)
{
	if (!have_tool("gdb-multiarch"))
		GTEST_SKIP() << "gdb-multiarch is not installed";
	// gdb-multiarch cannot strip signed return addresses in qemu's core.
	struct Case {
		const char *flags;
		bool gdb;
	};
	for (const Case &c : {Case{"-O0 -no-pie -fno-asynchronous-unwind-tables -fno-unwind-tables -g0", true},
		 Case{"-O2 -no-pie -fno-omit-frame-pointer -fno-asynchronous-unwind-tables -fno-unwind-tables -g0 "
		      "-mbranch-protection=pac-ret",
		     false}}) {
		SCOPED_TRACE(c.flags);
		TempDir dir;
		VX_AARCH64_DUMP(d, dir, "nocfi", kNoCfiCaller, c.flags);
		CoreProcess cp(d.dump, d.program);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		if (c.gdb)
			expect_gdb_frames(d, cp.process.threads, 4);
		expect_chain(d, cp.process.threads, {"", "inner", "outer", "main"});
		// strlen -> inner by its call-frame information, then the walk.
		std::vector<uint32_t> flags_of;
		unwound_pcs(cp.process.threads, 4, &flags_of);
		ASSERT_EQ(flags_of.size(), 4u);
		EXPECT_FALSE(flags_of[1] & VX_UNWIND_CURSOR_F_FALLBACK);
		EXPECT_TRUE(flags_of[2] & VX_UNWIND_CURSOR_F_FALLBACK);
		EXPECT_TRUE(flags_of[3] & VX_UNWIND_CURSOR_F_FALLBACK);
	}
}

} // namespace
