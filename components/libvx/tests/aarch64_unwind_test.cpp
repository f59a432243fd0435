// Walks of AArch64 crash dumps (a cross-compiled program crashed under
// qemu-user, its core rewritten as a minidump): return addresses signed by
// pointer authentication.
#include <gtest/gtest.h>

#include "aarch64_dump.h"
#include "core_fixtures.h"
#include "vx/bf.h"
#include "vx/vx_unwind.h"

using namespace vxi::test;

namespace {

// The walk's first frames lie in the named functions, in order.
void expect_chain(const Aarch64Dump &d, vx_thread *thread, const std::vector<std::string> &names)
{
	auto ranges = aarch64_function_ranges(d.program);
	const vx_bf *exe = thread->process->executable;
	ASSERT_NE(exe, nullptr);
	uint64_t bias = exe->type == VX_BF_TYPE_DYN ? exe->map - exe->base.vaddr_64 : 0;
	std::vector<uint64_t> ours = unwound_pcs(thread, names.size());
	ASSERT_EQ(ours.size(), names.size());
	for (size_t i = 0; i < names.size(); i++) {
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

} // namespace
