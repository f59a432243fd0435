// The CFA interpreter: every row of real objects against
// readelf --debug-dump=frames-interp, and crafted programs for the checks
// an instruction can fail.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <vector>

#include "byte_writer.h"
#include "cfi_oracle.h"
#include "elf_fixtures.h"
#include "vx/arch.h"
#include "vx/bf.h"
#include "vx/internal/dwarf_unwind.h"
#include "vx/process.h"
#include "vx/register.h"
#include "vx/vx_unwind.h"

namespace fs = std::filesystem;
using namespace vxi::test;

namespace {

// Every CIE, FDE and row of the .eh_frame of our build, libc and libstdc++.
TEST(CfiRows, EveryRowMatchesReadelf)
{
	init_library();
	TempDir dir;
	for (const fs::path &p : {make_program(dir, "own", "-O2"), fs::path("/lib/x86_64-linux-gnu/libc.so.6"),
		 fs::path("/usr/lib/x86_64-linux-gnu/libstdc++.so.6")}) {
		if (!fs::exists(p))
			continue;
		SCOPED_TRACE(p);
		ParsedSection s = parse_section(p, ".eh_frame");
		ASSERT_NE(s.unwind, nullptr);
		EXPECT_GT(expect_rows_match(Notation::Readelf, readelf_frames(p, ".eh_frame"), s.unwind, vx_arch_get(VX_ARCH_T_X86_64)),
		    3u);
	}
}

// Programs run as FDE instructions under a CIE of code factor 1, data -8.
struct Program {
	vx_dwarf_unwind_cie cie{};
	vx_dwarf_unwind_rule_data rules{};
	vx_error error{};
	std::unique_ptr<vx_dwarf_unwind_parse_cursor> pc = std::make_unique<vx_dwarf_unwind_parse_cursor>();
	std::vector<uint8_t> bytes;
	uint64_t location = 0;
	std::vector<std::string> failures;

	explicit Program(std::vector<uint8_t> b, vx_arch_type arch = VX_ARCH_T_X86_64) : bytes(std::move(b))
	{
		cie.code_factor = 1;
		cie.data_factor = -8;
		pc->arch = vx_arch_get(arch);
		pc->cursor = {bytes.data(), bytes.data(), bytes.data() + bytes.size(), bytes.data() + bytes.size()};
		// As a row is built: a failing instruction is skipped and the walk goes on.
		while (pc->cursor.cursor < pc->cursor.u_end) {
			error = {};
			if (!vx_dwarf_unwind_parse_rule(pc.get(), &cie, &rules, &location, VX_DWARF_DEBUG_CLASS_64, &error))
				failures.push_back(error.message + std::string(":") + std::to_string(error.error));
		}
	}
};

TEST(CfiInterpreter, AFailingInstructionConsumesItsOperands)
{
	// def_cfa rsp+8; offset_extended of DWARF register 72 (clang's d8 save
	// on AArch64, unmapped here); def_cfa_offset 16.
	Program p({0x0c, 0x07, 0x08, 0x05, 0x48, 0x06, 0x0e, 0x10});
	EXPECT_EQ(p.failures, std::vector<std::string>{"invalid register:72"});
	EXPECT_EQ(p.rules.cfa_proc.op, VX_DWARF_UNWIND_REG_OFFSET);
	EXPECT_EQ(p.rules.cfa_proc.md.offset.reg, 7);
	EXPECT_EQ(p.rules.cfa_proc.md.offset.offset, 16);
	EXPECT_EQ(p.location, 0u);
	// On AArch64, d8 (72) is refused too: the row keeps x29 as CFA base.
	Program a({0x0c, 0x1d, 0x10, 0x05, 0x48, 0x06, 0x9e, 0x01}, VX_ARCH_T_AARCH64);
	EXPECT_EQ(a.rules.cfa_proc.md.offset.reg, 29);
	EXPECT_EQ(a.rules.cfa_proc.md.offset.offset, 16);
	EXPECT_EQ(a.rules.reg_procs[30].op, VX_DWARF_UNWIND_CFA_OFFSET);
}

TEST(CfiInterpreter, ChecksAndTheirMessages)
{
	struct Case {
		const char *name;
		std::vector<uint8_t> bytes;
		std::vector<std::string> failures;
	} cases[] = {
	    {"cfa register as read beyond the registers", {0x0c, 0x28, 0x08}, {"invalid register:40"}},
	    {"def_cfa_register beyond", {0x0c, 0x07, 0x08, 0x0d, 0x40}, {"invalid register:64"}},
	    {"offset after expression", {0x0f, 0x01, 0x30, 0x0e, 0x08},
		{"operation VX_DW_CFA_def_cfa_offset applied to CFA operations not based on register offsets:4"}},
	    {"restore_state on empty stack", {0x0b}, {"CFA rule stack empty:0"}},
	    {"unknown opcode resumes after its byte", {0x17, 0x0c, 0x07, 0x08}, {"invalid CFA operation:23"}},
	    {"window save off AArch64", {0x2d}, {"invalid CFA operation:45"}},
	};
	for (const auto &c : cases) {
		Program p(c.bytes);
		EXPECT_EQ(p.failures, c.failures) << c.name;
	}
	std::vector<uint8_t> deep(33, 0x0a);
	Program p(deep);
	EXPECT_EQ(p.failures, std::vector<std::string>{"CFA rule stack exceeded maximum size:0"});
	EXPECT_EQ(p.pc->stack.ix, 32u);
}

TEST(CfiInterpreter, RememberAndRestoreGiveRowsBackInOrder)
{
	// def_cfa rsp+8, remember, def_cfa_offset 16, offset rbx c-16, remember,
	// def_cfa_offset 32, restore, restore.
	Program p({0x0c, 0x07, 0x08, 0x0a, 0x0e, 0x10, 0x83, 0x02, 0x0a, 0x0e, 0x20, 0x0b});
	EXPECT_EQ(p.rules.cfa_proc.md.offset.offset, 16);
	EXPECT_EQ(p.rules.reg_procs[3].op, VX_DWARF_UNWIND_CFA_OFFSET);
	Program q({0x0c, 0x07, 0x08, 0x0a, 0x0e, 0x10, 0x83, 0x02, 0x0a, 0x0e, 0x20, 0x0b, 0x0b});
	EXPECT_EQ(q.rules.cfa_proc.md.offset.offset, 8);
	EXPECT_EQ(q.rules.reg_procs[3].op, VX_DWARF_UNWIND_DEFAULT);
}

} // namespace

namespace {

// One FDE applied to a callee frame of an AArch64 process, without memory:
// the rules are register rules.
struct Aarch64Step {
	vx_process process{};
	vx_unwind_cursor cursor{};
	vx_dwarf_unwind_cie cie{};
	vx_dwarf_unwind_fde fde{};
	struct vx_dwarf_unwind unwind {};
	std::vector<uint8_t> bytes;
	vx_register_set out{};
	vx_error error{};

	Aarch64Step(std::vector<uint8_t> ins) : bytes(std::move(ins))
	{
		process.arch = vx_arch_get(VX_ARCH_T_AARCH64);
		cie.code_factor = 4;
		cie.data_factor = -8;
		cie.return_reg = 30;
		// CIE: CFA = sp + 0.
		cie.default_rule.cfa_proc.op = VX_DWARF_UNWIND_REG_OFFSET;
		cie.default_rule.cfa_proc.md.offset.reg = 31;
		cie.default_rule.cfa_proc.flags = VX_DWARF_UNWIND_PROC_VALUE;
		fde.cie = &cie;
		fde.range = {0x1000, 0x1100, 0};
		fde.cursor = {bytes.data(), bytes.data(), bytes.data() + bytes.size(), bytes.data() + bytes.size()};
		cursor.process = &process;
		cursor.flags = VX_UNWIND_CURSOR_F_REGISTERS;
		for (auto [id, v] : {std::pair{30, 0x2000ull}, {31, 0x7000ull}, {32, 0x1010ull}, {19, 0x3000ull}})
			vx_register_set_store(&cursor.registers, process.arch, id, v);
	}
	bool apply() { return vx_dwarf_unwind_apply_fde(&cursor, &unwind, &fde, &out, &error); }
};

TEST(CfiApply, Aarch64PcTakesTheRestoredLinkRegister)
{
	// x30 saved in x19 (DW_CFA_register 30, 19): the caller's pc is the
	// value restored for x30, not the callee's live x30.
	Aarch64Step saved({0x09, 0x1e, 0x13});
	ASSERT_TRUE(saved.apply()) << saved.error.message;
	EXPECT_EQ(saved.out.md.gp[30], 0x3000u);
	EXPECT_EQ(saved.out.ip, 0x3000u);
	// A leaf keeps its return address in x30.
	Aarch64Step leaf({});
	ASSERT_TRUE(leaf.apply()) << leaf.error.message;
	EXPECT_EQ(leaf.out.ip, 0x2000u);
	// The caller's sp is the CFA whatever the sp rule said.
	EXPECT_EQ(leaf.out.sp, 0x7000u);
}

TEST(CfiApply, ExpressionRulesRunTheEvaluatorWithTheCfaPushed)
{
	Aarch64Step step({
	    0x0f, 0x02, 0x8f, 0x10,             // DW_CFA_def_cfa_expression: DW_OP_breg31 16
	    0x16, 0x13, 0x02, 0x83, 0x08,       // DW_CFA_val_expression x19: DW_OP_breg19 8
	    0x16, 0x14, 0x02, 0x23, 0x04,       // DW_CFA_val_expression x20: DW_OP_plus_uconst 4 (on the CFA)
	    0x16, 0x15, 0x01, 0x96,             // DW_CFA_val_expression x21: DW_OP_nop, the CFA itself
	});
	ASSERT_TRUE(step.apply()) << step.error.message;
	EXPECT_EQ(step.out.sp, 0x7010u);
	EXPECT_EQ(step.out.md.gp[19], 0x3008u);
	EXPECT_EQ(step.out.md.gp[20], 0x7014u);
	EXPECT_EQ(step.out.md.gp[21], 0x7010u);
	// A failing expression fails its rule only.
	Aarch64Step bad({0x16, 0x13, 0x01, 0x2f});
	ASSERT_TRUE(bad.apply()) << bad.error.message;
	EXPECT_FALSE(vx_register_set_valid(&bad.out, 19));
}

} // namespace
