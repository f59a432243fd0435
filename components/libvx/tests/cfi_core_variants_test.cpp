// End to end through the other roads to call-frame information: clang's
// code, a program without .eh_frame_hdr (the whole .eh_frame parsed), one
// whose own functions have only .debug_frame and one whose PLT has a second
// part, and a library whose hand-written .eh_frame holds absolute
// addresses; every frame of every thread of their cores against gdb (pc and
// CFA) and eu-stack (pc).
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "fixture.h"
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

// Two functions whose .eh_frame is written out entry by entry: the FDE
// pointers are absolute (encoding 0x00, once through 'zR' and once by a CIE
// without augmentation), so the file holds their link-time addresses.
const char *const kAbsptrLibrary = R"(	.text
	.globl	abs_mid
	.type	abs_mid, @function
abs_mid:
.Lmid:
	subq	$8, %rsp
.Lmid_body:
	call	.Lleaf
	addq	$8, %rsp
	ret
.Lmid_end:
	.size	abs_mid, .-abs_mid
.Lleaf:
	subq	$24, %rsp
.Lleaf_body:
	movl	%edi, 8(%rsp)
	xorl	%eax, %eax
	movl	$1, (%rax)
	addq	$24, %rsp
	ret
.Lleaf_end:

	.section .eh_frame,"a",@progbits
.Lcie_zr:
	.long	.Lcie_zr_end - .Lcie_zr_id
.Lcie_zr_id:
	.long	0               # a CIE
	.byte	1               # version
	.asciz	"zR"
	.uleb128 1              # code alignment
	.sleb128 -8             # data alignment
	.byte	16              # return address: rip
	.uleb128 1              # augmentation data
	.byte	0x00            # FDE pointers: DW_EH_PE_absptr
	.byte	0x0c, 7, 8      # DW_CFA_def_cfa rsp+8
	.byte	0x90, 1         # DW_CFA_offset rip, cfa-8
	.balign 8
.Lcie_zr_end:
.Lfde_leaf:
	.long	.Lfde_leaf_end - .Lfde_leaf_id
.Lfde_leaf_id:
	.long	.Lfde_leaf_id - .Lcie_zr
	.quad	.Lleaf
	.quad	.Lleaf_end - .Lleaf
	.uleb128 0
	.byte	0x40 + (.Lleaf_body - .Lleaf)   # DW_CFA_advance_loc
	.byte	0x0e, 32                        # DW_CFA_def_cfa_offset 32
	.balign 8
.Lfde_leaf_end:
.Lcie_plain:
	.long	.Lcie_plain_end - .Lcie_plain_id
.Lcie_plain_id:
	.long	0
	.byte	3               # version 3: the return register as ULEB128
	.asciz	""              # no augmentation: absolute FDE pointers
	.uleb128 1
	.sleb128 -8
	.uleb128 16
	.byte	0x0c, 7, 8
	.byte	0x90, 1
	.balign 8
.Lcie_plain_end:
.Lfde_mid:
	.long	.Lfde_mid_end - .Lfde_mid_id
.Lfde_mid_id:
	.long	.Lfde_mid_id - .Lcie_plain
	.quad	.Lmid
	.quad	.Lmid_end - .Lmid
	.byte	0x40 + (.Lmid_body - .Lmid)
	.byte	0x0e, 16
	.balign 8
.Lfde_mid_end:
	.long	0
)";

const char *const kAbsptrProgram = R"(int abs_mid(int);
__attribute__((noinline)) int depth(int n)
{
	if (n == 0)
		return abs_mid(n) + 1;
	return depth(n - 1) + 1;
}
int main(int argc, char **argv)
{
	(void)argv;
	return depth(argc + 2);
}
)";

// The library is linked by lld at address 0 and loaded at a bias: an
// absolute FDE address read from the file needs the bias to match a pc.
TEST(CfiCoreVariants, AbsoluteFdeAddressesOfALibraryLoadedAtABias)
{
	if (!have_unwind_oracles() || !have_tool("ld.lld-14"))
		GTEST_SKIP() << "gdb, eu-stack and ld.lld-14 are needed";
	TempDir dir;
	auto lib = dir / "libabsptr.so";
	write_file(dir / "absptr.s", kAbsptrLibrary);
	// .eh_frame is read-only: its absolute addresses are relocated at load
	// time (-z notext), and the file holds their link-time values.
	RunResult r = run("gcc -c -o " + quote((dir / "absptr.o").string()) + " " + quote((dir / "absptr.s").string()) +
			  " && ld.lld-14 -shared -z notext --apply-dynamic-relocs --eh-frame-hdr -o " + quote(lib.string()) +
			  " " + quote((dir / "absptr.o").string()));
	ASSERT_EQ(r.status, 0) << r.err;
	ASSERT_NE(run("llvm-dwarfdump-14 --eh-frame " + quote(lib.string())).out.find("pc=0000"), std::string::npos);
	auto program = dir / "absptr";
	ASSERT_TRUE(compile("gcc", kAbsptrProgram,
	    "-g -O0 -no-pie -Wl,--no-as-needed -L" + dir.path().string() + " -labsptr -Wl,-rpath," + dir.path().string(), program));
	std::string why;
	auto core = make_core(dir, program, CoreMode::worker_crash, &why);
	if (!core)
		GTEST_SKIP() << why;
	CoreCheck check;
	expect_core_agrees(program, *core, check);
	EXPECT_EQ(check.threads, 1u);
	EXPECT_GE(check.frames, 7u) << "the library's two frames, depth four times, main";
	// The frames gdb names through the library and the program.
	std::map<int, std::string> names; // gdb shows frame 0 twice
	std::smatch m;
	static const std::regex frame(R"(^#(\d+)\s+(?:0x[0-9a-f]+ in )?(\S+) \()");
	std::istringstream bt(gdb(program, *core, "-ex bt"));
	for (std::string line; std::getline(bt, line);)
		if (std::regex_search(line, m, frame))
			names[std::stoi(m[1])] = m[2];
	ASSERT_GE(names.size(), 7u);
	EXPECT_EQ(names[1], "abs_mid");
	EXPECT_EQ(names[2], "depth");
}

} // namespace
