// Call-frame information written with assembler directives: each case's
// rows against readelf --debug-dump=frames-interp, the same cases (and
// AArch64 ones) in Mach-O dylibs linked by ld64.lld-14 against
// llvm-dwarfdump-14, and .cfi_escape entries whose expression lengths run
// past their entry failing that entry.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <span>
#include <sstream>

#include "byte_writer.h"
#include "cfi_oracle.h"
#include "elf_fixtures.h"
#include "macho_fixtures.h"
#include "vx/arch.h"
#include "vx/bf.h"
#include "vx/register.h"

namespace fs = std::filesystem;
using namespace vxi::test;

namespace {

// One function: directives and instructions between .cfi_startproc and
// .cfi_endproc (a ret is added).
struct AsmCase {
	const char *name;
	std::vector<std::string> body;
};

const AsmCase kCases[] = {
    {"frame_pointer",
	{"push %rbp", ".cfi_def_cfa_offset 16", ".cfi_offset %rbp, -16", "mov %rsp, %rbp", ".cfi_def_cfa_register %rbp",
	    "nop", "pop %rbp", ".cfi_def_cfa %rsp, 8", ".cfi_restore %rbp"}},
    {"rel_offset_register",
	{"push %rbx", ".cfi_adjust_cfa_offset 8", ".cfi_rel_offset %rbx, 0", "mov %r12, %r13",
	    ".cfi_register %r12, %r13", "nop", ".cfi_restore %r12", "pop %rbx", ".cfi_adjust_cfa_offset -8"}},
    {"remember_restore",
	{".cfi_remember_state", "push %r15", ".cfi_def_cfa_offset 16", ".cfi_offset %r15, -16", ".cfi_remember_state",
	    "push %r14", ".cfi_def_cfa_offset 24", ".cfi_offset %r14, -24", "nop", ".cfi_restore_state", "nop",
	    ".cfi_restore_state", "nop"}},
    {"undefined_same_value", {".cfi_undefined %rip", "nop", ".cfi_same_value %rbx", ".cfi_undefined %rax", "nop"}},
    {"val_offset", {".cfi_val_offset %rbx, -16", "nop", ".cfi_restore %rbx", "nop"}},
    {"expressions",
	{".cfi_escape 0x10, 0x03, 0x02, 0x77, 0x08", // DW_CFA_expression rbx: DW_OP_breg7 8
	    "nop", ".cfi_escape 0x16, 0x0c, 0x02, 0x77, 0x10", // DW_CFA_val_expression r12: DW_OP_breg7 16
	    "nop", ".cfi_escape 0x0f, 0x03, 0x77, 0x08, 0x06", // DW_CFA_def_cfa_expression: DW_OP_breg7 8; DW_OP_deref
	    "nop"}},
    {"odd_opcodes",
	{".cfi_escape 0x12, 0x07, 0x7e",   // DW_CFA_def_cfa_sf rsp, -2 (x -8)
	    "nop", ".cfi_escape 0x13, 0x7c", // DW_CFA_def_cfa_offset_sf -4
	    ".cfi_escape 0x11, 0x03, 0x7e",  // DW_CFA_offset_extended_sf rbx, -2
	    ".cfi_escape 0x15, 0x0d, 0x02",  // DW_CFA_val_offset_sf r13, 2
	    ".cfi_escape 0x14, 0x0e, 0x03",  // DW_CFA_val_offset r14, 3
	    ".cfi_escape 0x05, 0x11, 0x02",  // DW_CFA_offset_extended xmm0 (no register here)
	    ".cfi_escape 0x2e, 0x20",        // DW_CFA_GNU_args_size
	    ".cfi_escape 0x2d",              // DW_CFA_GNU_window_save: not on x86-64
	    ".cfi_escape 0x00",              // DW_CFA_nop
	    "nop", ".cfi_escape 0x06, 0x03", // DW_CFA_restore_extended rbx
	    ".cfi_escape 0x09, 0x0e, 0x0f",  // DW_CFA_register r14 in r15
	    "nop"}},
    {"advance_escapes",
	{"nop", "nop", "nop", "nop", "nop", "nop", "nop", "nop", "nop", "nop", "nop", "nop",
	    ".cfi_escape 0x02, 0x01",                 // DW_CFA_advance_loc1 1
	    ".cfi_def_cfa_offset 16", ".cfi_escape 0x03, 0x02, 0x00", // DW_CFA_advance_loc2 2
	    ".cfi_def_cfa_offset 24", ".cfi_escape 0x04, 0x01, 0x00, 0x00, 0x00", // DW_CFA_advance_loc4 1
	    ".cfi_def_cfa_offset 32",
	    ".cfi_escape 0x91, 0x02", // DW_CFA_offset xmm0 (no register here), operand consumed
	    ".cfi_escape 0xd1",       // DW_CFA_restore xmm0
	    ".cfi_offset %rbx, -24"}},
    {"signal_frame", {".cfi_signal_frame", "nop"}},
    {"personality", {".cfi_personality 0x1b, pers", ".cfi_lsda 0x1b, lsda", "push %rbx", ".cfi_def_cfa_offset 16",
			    "nop"}},
};

std::string function_text(const std::string &name, const std::vector<std::string> &body)
{
	std::ostringstream s;
	s << "\t.globl " << name << "\n\t.type " << name << ", @function\n" << name << ":\n\t.cfi_startproc\n";
	for (const std::string &line : body)
		s << "\t" << line << "\n";
	s << "\tret\n\t.cfi_endproc\n";
	return s.str();
}

std::string file_text(const std::string &functions)
{
	return "\t.text\n" + functions + "pers:\n\tret\n\t.section .rodata\nlsda:\n\t.long 0\n";
}

fs::path assemble(const TempDir &dir, const std::string &name, const std::string &text)
{
	fs::path s = dir / (name + ".s"), so = dir / (name + ".so");
	write_file(s, text);
	RunResult r = run("gcc -shared -nostdlib -o " + quote(so.string()) + " " + quote(s.string()));
	EXPECT_EQ(r.status, 0) << r.err;
	return so;
}

class CfiAsm : public ::testing::Test {
protected:
	static void SetUpTestSuite() { init_library(); }
	TempDir dir;
};

TEST_F(CfiAsm, EveryCaseMatchesReadelf)
{
	std::string functions;
	for (const AsmCase &c : kCases)
		functions += function_text(c.name, c.body);
	fs::path so = assemble(dir, "cases", file_text(functions));
	BfPtr bf = open_bf(so);
	ASSERT_NE(bf, nullptr);
	UnwindListPtr list = unwind_list(bf.get());
	struct vx_dwarf_unwind *u = unwind_named(list.get(), ".eh_frame");
	ASSERT_NE(u, nullptr);
	EXPECT_EQ(u->flags, VX_DWARF_UNWIND_F_EH | VX_DWARF_UNWIND_F_HDR);
	vx_error error{};
	ASSERT_TRUE(vx_dwarf_unwind_cies_init(u, &error));
	// The header table finds each case's FDE first; the full parse then meets
	// the CIEs those lookups cached.
	for (const AsmCase &c : kCases) {
		uint64_t pc = text_symbol_address(so, c.name);
		vx_dwarf_unwind_fde *found = nullptr;
		ASSERT_TRUE(vx_dwarf_unwind_fde_find_lookup(u, nullptr, pc, &found, &error)) << c.name << error.message;
		ASSERT_NE(found, nullptr) << c.name;
		EXPECT_EQ(found->range.start, pc) << c.name;
	}
	ASSERT_TRUE(vx_dwarf_unwind_parse(u, nullptr, &error)) << error.message << " " << error.error;
	OracleFrames want = readelf_frames(so, ".eh_frame");
	EXPECT_EQ(want.fdes.size(), std::size(kCases));
	EXPECT_GT(expect_rows_match(Notation::Readelf, want, u, vx_arch_get(VX_ARCH_T_X86_64)), std::size(kCases) * 2);

	// The personality pointer of the "zPLR" CIE names the routine.
	const vx_dwarf_unwind_fde *pers = vx_dwarf_unwind_fde_search(u, text_symbol_address(so, "personality"));
	ASSERT_NE(pers, nullptr);
	EXPECT_EQ(pers->cie->personality_fn, text_symbol_address(so, "pers"));
	EXPECT_TRUE(pers->cie->flags & VX_DWARF_UNWIND_CIE_F_LSDA);

	// A step through the 'S' CIE makes a signal frame.
	MemoryProcess mp(VX_ARCH_T_X86_64);
	const uint64_t rsp = 0x7ffd0000, ret = 0x401234;
	std::vector<uint8_t> stack(64);
	memcpy(stack.data(), &ret, sizeof ret);
	mp.memory(rsp, stack);
	vx_unwind_cursor cursor = mp.cursor({{7, rsp}, {16, text_symbol_address(so, "signal_frame")}});
	ASSERT_EQ(vx_dwarf_unwind(list.get(), &cursor, &error), VX_UNWIND_RESULT_SUCCESS) << error.message;
	EXPECT_EQ(cursor.frame_type, VX_UNWIND_FRAME_SIGNAL);
	EXPECT_EQ(cursor.registers.ip, ret);
	EXPECT_EQ(cursor.registers.sp, rsp + 8);
}

// Functions whose call-frame information compact unwind cannot express (a
// register saved in another, expression rules, a realigned stack), for
// each architecture of a Mach-O dylib. (llvm-dwarfdump-14 forgets the CFA
// at DW_CFA_restore_state, so the remembered rows keep theirs.)
const AsmCase kMachoX86Cases[] = {
    {"register_save",
	{"push %rbx", ".cfi_def_cfa_offset 16", ".cfi_offset %rbx, -16", "mov %r12, %r13", ".cfi_register %r12, %r13",
	    "nop", "pop %rbx", ".cfi_def_cfa_offset 8"}},
    {"realign",
	{"push %rbp", ".cfi_def_cfa_offset 16", ".cfi_offset %rbp, -16", "mov %rsp, %rbp", ".cfi_def_cfa_register %rbp",
	    ".cfi_escape 0x10, 0x03, 0x02, 0x76, 0x78", // DW_CFA_expression rbx: DW_OP_breg6 -8
	    "and $-64, %rsp", "nop", "leave", ".cfi_def_cfa %rsp, 8"}},
    {"expressions",
	{".cfi_escape 0x16, 0x0c, 0x02, 0x77, 0x10", // DW_CFA_val_expression r12: DW_OP_breg7 16
	    "nop", ".cfi_undefined %rax", "nop"}},
    {"remember_restore", {".cfi_remember_state", ".cfi_offset %rbx, -16", "nop", ".cfi_restore_state", "nop"}},
};
const AsmCase kMachoArm64Cases[] = {
    {"register_save",
	{"sub sp, sp, #16", ".cfi_def_cfa_offset 16", "mov x9, x30", ".cfi_register x30, x9", "str x19, [sp]",
	    ".cfi_offset x19, -16", "nop", "add sp, sp, #16", ".cfi_def_cfa_offset 0"}},
    {"expressions",
	{".cfi_escape 0x10, 0x13, 0x02, 0x8f, 0x08", // DW_CFA_expression x19: DW_OP_breg31 8
	    "nop", ".cfi_escape 0x16, 0x14, 0x02, 0x8f, 0x10", // DW_CFA_val_expression x20: DW_OP_breg31 16
	    "nop"}},
    {"remember_restore", {".cfi_remember_state", ".cfi_offset x19, -16", "nop", ".cfi_restore_state", "nop"}},
    {"undefined", {".cfi_undefined x21", "nop", ".cfi_same_value x22", "nop"}},
};

// A Mach-O dylib's functions: each case's body between .cfi_startproc and
// .cfi_endproc, then a return.
std::string macho_text(const std::span<const AsmCase> cases)
{
	std::ostringstream s;
	s << "\t.text\n";
	for (const AsmCase &c : cases) {
		s << "\t.globl _" << c.name << "\n\t.p2align 2\n_" << c.name << ":\n\t.cfi_startproc\n";
		for (const std::string &line : c.body)
			s << "\t" << line << "\n";
		s << "\tret\n\t.cfi_endproc\n";
	}
	return s.str();
}

class CfiAsmMacho : public ::testing::TestWithParam<const char *> {
protected:
	static void SetUpTestSuite() { init_library(); }
	TempDir dir;
};

// ld64.lld-14 writes "__eh_frame" with pc-relative 8-byte pointers
// (encoding 0x10) in entries of a 32-bit length. Every entry and row
// agrees with llvm-dwarfdump-14, and each FDE taken by its offset, as the
// compact unwinder takes a DWARF-mode function's, steps as the full parse's.
TEST_P(CfiAsmMacho, Ld64DylibFdesMatchLlvmDwarfdump)
{
	if (!have_macho_tools() || !have_tool("llvm-dwarfdump-14"))
		GTEST_SKIP() << "clang-14, ld64.lld-14 or llvm-14 tools missing";
	const std::string arch = GetParam();
	const bool arm = arch == "arm64";
	std::span<const AsmCase> cases = arm ? std::span<const AsmCase>(kMachoArm64Cases) : kMachoX86Cases;
	fs::path object = dir / "cases.o";
	ASSERT_TRUE(compile("clang-14", macho_text(cases), "-target " + arch + "-apple-macos11 -c", object, "assembler"));
	fs::path dylib = macho_link(dir, "cases.dylib", {object}, arch, "-dylib");
	OracleFrames want = llvm_frames(dylib, ".eh_frame");
	ASSERT_EQ(want.fdes.size(), cases.size());

	BfPtr bf = open_bf(dylib);
	ASSERT_NE(bf, nullptr);
	Bytes eh = *section_data(bf.get(), "__eh_frame");
	struct vx_bf_section_stat st{};
	ASSERT_TRUE(vx_bf_section_stat(vx_bf_section_find(bf.get(), "__eh_frame", 0), &st));
	struct vx_dwarf_unwind u {};
	vx_dwarf_unwind_populate(&u, ".eh_frame", bf.get(), eh.data(), eh.data() + eh.size(), st.offset,
	    VX_DWARF_UNWIND_F_EH);
	u.parse.section_addr = st.addr;
	vx_error error{};
	ASSERT_TRUE(vx_dwarf_unwind_parse(&u, nullptr, &error)) << error.message << " " << error.error;
	std::map<uint64_t, const vx_dwarf_unwind_fde *> parsed = parsed_fdes(&u);
	for (const auto &[offset, f] : parsed) {
		EXPECT_EQ(f->class_, VX_DWARF_DEBUG_CLASS_32) << std::hex << offset;
		EXPECT_EQ(f->cie->ptr_encoding.rep, VX_DWARF_UNWIND_PE_REP_ABS) << std::hex << offset;
		EXPECT_EQ(f->cie->ptr_encoding.rel, VX_DWARF_UNWIND_PE_REL_PC) << std::hex << offset;
	}
	EXPECT_GT(expect_rows_match(arm ? Notation::Llvm : Notation::LlvmX86, want, &u,
		      vx_arch_get(arm ? VX_ARCH_T_AARCH64 : VX_ARCH_T_X86_64)),
	    want.fdes.size());

	MemoryProcess mp(arm ? VX_ARCH_T_AARCH64 : VX_ARCH_T_X86_64);
	const uint64_t stack = 0x7ffd0000;
	std::vector<uint8_t> words(64);
	for (size_t i = 0; i < words.size(); i++)
		words[i] = static_cast<uint8_t>(0x40 + i);
	mp.memory(stack, words);
	for (const auto &[offset, f] : want.fdes) {
		// One instruction in, with the registers the rules read.
		vx_unwind_cursor cursor = arm ? mp.cursor({{31, stack}, {30, 0x1234}, {9, 0x5678}, {32, f.start + 4}})
					      : mp.cursor({{7, stack}, {6, stack + 16}, {13, 0x5678}, {16, f.start + 1}});
		vx_register_set by_offset{}, whole{};
		ASSERT_TRUE(vx_dwarf_unwind_apply_fde_from_offset(&cursor, &u, static_cast<uint32_t>(offset), &by_offset,
		    &error)) << std::hex << f.start << " " << error.message;
		ASSERT_TRUE(vx_dwarf_unwind_apply_fde(&cursor, &u, parsed.at(offset), &whole, &error)) << error.message;
		EXPECT_NE(by_offset.ip, 0u) << std::hex << f.start;
		EXPECT_EQ(by_offset.sp, whole.sp) << std::hex << f.start;
		EXPECT_EQ(by_offset.ip, whole.ip) << std::hex << f.start;
		EXPECT_EQ(memcmp(&by_offset.md, &whole.md, sizeof whole.md), 0) << std::hex << f.start;
	}
	vx_dwarf_unwind_deinit(&u);
}

INSTANTIATE_TEST_SUITE_P(Arch, CfiAsmMacho, ::testing::Values("x86_64", "arm64"));

// An expression whose length runs past its entry: the FDE is corrupt and
// no byte beyond the section is read (the section is an exact heap copy).
TEST_F(CfiAsm, ExpressionLengthsPastTheEntryFailTheEntry)
{
	const struct {
		const char *name;
		const char *escape;
	} hostile[] = {
	    {"expression", ".cfi_escape 0x10, 0x03, 0x7f"},
	    {"val_expression", ".cfi_escape 0x16, 0x03, 0x40"},
	    {"cfa_expression", ".cfi_escape 0x0f, 0x20"},
	    {"wrapping_length", ".cfi_escape 0x10, 0x03, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01"},
	};
	for (const auto &h : hostile) {
		SCOPED_TRACE(h.name);
		// A sound function first: one corrupt entry fails the section's full parse.
		std::string text = file_text(function_text("good", {"push %rbx", ".cfi_def_cfa_offset 16", "nop"}) +
		    function_text("bad", {"nop", h.escape, "nop"}));
		fs::path so = assemble(dir, h.name, text);
		uint64_t bad = text_symbol_address(so, "bad");
		OracleFrames listing = readelf_frames(so, ".eh_frame");
		uint64_t bad_offset = ~0ull;
		for (const auto &[offset, f] : listing.fdes)
			if (f.start == bad)
				bad_offset = offset;
		ASSERT_NE(bad_offset, ~0ull);

		BfPtr bf = open_bf(so);
		ASSERT_NE(bf, nullptr);
		vx_bf_section *eh = vx_bf_section_find(bf.get(), ".eh_frame", 0);
		ASSERT_NE(eh, nullptr);
		struct vx_bf_section_stat st{};
		ASSERT_TRUE(vx_bf_section_stat(eh, &st));
		Bytes bytes = *section_data(bf.get(), ".eh_frame");
		struct vx_dwarf_unwind u {};
		vx_dwarf_unwind_populate(&u, ".eh_frame", bf.get(), bytes.data(), bytes.data() + bytes.size(), st.offset,
		    VX_DWARF_UNWIND_F_EH);
		u.parse.section_addr = st.addr;
		vx_error error{};
		EXPECT_FALSE(vx_dwarf_unwind_parse(&u, nullptr, &error));
		EXPECT_STREQ(error.message, "expression runs past its entry");

		// Through a header table naming the FDE: the lookup fails.
		const uint64_t hdr_addr = 0x100;
		ByteWriter<Bytes> hdr;
		hdr.u8(1).u8(0xff).u8(0x03).u8(0x3b).u32(1).u32(bad - hdr_addr).u32(bad_offset);
		u.fdes.hdr_start = hdr.b.data();
		u.fdes.hdr_end = hdr.b.data() + hdr.b.size();
		u.fdes.hdr_addr = hdr_addr;
		u.fdes.hdr_adjustment = 0;
		u.flags |= VX_DWARF_UNWIND_F_HDR;
		vx_dwarf_unwind_fde *found = nullptr;
		error = {};
		EXPECT_FALSE(vx_dwarf_unwind_fde_find_lookup(&u, nullptr, bad, &found, &error));
		EXPECT_STREQ(error.message, "failed to parse FDE lookup");
		EXPECT_EQ(error.error, bad_offset);

		// By its offset, as compact unwind asks: the same failure.
		MemoryProcess mp(VX_ARCH_T_X86_64);
		vx_unwind_cursor cursor = mp.cursor({{7, 0x7ffd0000}, {16, bad}});
		vx_register_set out{};
		error = {};
		EXPECT_FALSE(vx_dwarf_unwind_apply_fde_from_offset(&cursor, &u, static_cast<uint32_t>(bad_offset), &out, &error));
		EXPECT_STREQ(error.message, "failed to parse FDE lookup");
		EXPECT_EQ(error.error, bad_offset);
		vx_dwarf_unwind_deinit(&u);

		// The file's own unwinder gives up on the section, without a crash.
		UnwindListPtr list = unwind_list(bf.get());
		cursor = mp.cursor({{7, 0x7ffd0000}, {16, text_symbol_address(so, "good")}});
		error = {};
		EXPECT_EQ(vx_dwarf_unwind(list.get(), &cursor, &error), VX_UNWIND_RESULT_FAILURE);
		EXPECT_STREQ(error.message, "all unwinders failed");
	}
}

} // namespace
