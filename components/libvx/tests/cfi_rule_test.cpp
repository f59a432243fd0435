// The CFA interpreter: every row of real objects against
// readelf --debug-dump=frames-interp, and crafted programs for the checks
// an instruction can fail.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <vector>

#include "byte_writer.h"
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

const std::map<std::string, int> kDwarfNumber = {{"rax", 0}, {"rdx", 1}, {"rcx", 2}, {"rbx", 3}, {"rsi", 4},
    {"rdi", 5}, {"rbp", 6}, {"rsp", 7}, {"r8", 8}, {"r9", 9}, {"r10", 10}, {"r11", 11}, {"r12", 12}, {"r13", 13},
    {"r14", 14}, {"r15", 15}, {"ra", 16}};

// One rule as readelf prints it.
std::string show(const vx_dwarf_unwind_proc &p, const vx_dwarf_unwind_cie *cie, bool cfa)
{
	int64_t off = p.md.offset.offset * ((p.flags & VX_DWARF_UNWIND_PROC_FACTOR) ? cie->data_factor : 1);
	std::ostringstream o;
	switch (p.op) {
	case VX_DWARF_UNWIND_DEFAULT:
	case VX_DWARF_UNWIND_INVALIDATE: return "u";
	case VX_DWARF_UNWIND_COPY: return "s";
	case VX_DWARF_UNWIND_VM: return (p.flags & VX_DWARF_UNWIND_PROC_VALUE) && !cfa ? "vexp" : "exp";
	case VX_DWARF_UNWIND_CFA_OFFSET:
		o << ((p.flags & VX_DWARF_UNWIND_PROC_VALUE) ? "v" : "c") << (off >= 0 ? "+" : "") << off;
		return o.str();
	case VX_DWARF_UNWIND_REG_OFFSET:
		for (const auto &[name, n] : kDwarfNumber)
			if (n == p.md.offset.reg)
				o << (cfa ? name : "r" + std::to_string(n) + " (" + name + ")");
		if (cfa)
			o << (off >= 0 ? "+" : "") << off;
		return o.str();
	}
	return "?";
}

struct UnwinderCloser {
	void operator()(struct vx_dwarf_unwind *u) const
	{
		vx_dwarf_unwind_deinit(u);
		free(u);
	}
};

void compare_rows(const fs::path &p)
{
	std::string sections = run("readelf -SW " + quote(p.string())).out;
	std::smatch m;
	static const std::regex sec(R"(\.eh_frame\s+PROGBITS\s+([0-9a-f]+) ([0-9a-f]+))");
	ASSERT_TRUE(std::regex_search(sections, m, sec));
	int64_t delta = static_cast<int64_t>(std::stoull(m[1], nullptr, 16) - std::stoull(m[2], nullptr, 16));
	BfPtr bf = open_bf(p);
	ASSERT_NE(bf, nullptr);
	std::unique_ptr<struct vx_dwarf_unwind, UnwinderCloser> u(
	    vx_dwarf_unwind_bf_eh_section(bf.get(), vx_bf_section_find(bf.get(), ".eh_frame", 0)));
	ASSERT_NE(u, nullptr);
	vx_error error{};
	ASSERT_TRUE(vx_dwarf_unwind_parse(u.get(), nullptr, &error)) << error.message;
	std::map<uint64_t, const vx_dwarf_unwind_fde *> by_offset;
	for (uint32_t i = 0; i < vx_array_fde_size(u->fdes.list); i++)
		by_offset[vx_array_fde_get(u->fdes.list, i)->offset] = vx_array_fde_get(u->fdes.list, i);
	const vx_arch *arch = vx_arch_get(VX_ARCH_T_X86_64);
	static const std::regex fde_line(R"(^([0-9a-f]+) [0-9a-f]+ [0-9a-f]+ FDE )");
	static const std::regex row(R"(^([0-9a-f]{16}) (.*)$)");
	std::string dump = run("readelf --debug-dump=frames-interp " + quote(p.string()) + " 2>/dev/null").out;
	const vx_dwarf_unwind_fde *fde = nullptr;
	std::vector<std::string> columns;
	size_t rows = 0;
	bool in_eh = false;
	for (const std::string &line : lines_of(dump)) {
		if (line.rfind("Contents of the ", 0) == 0)
			in_eh = line.find(" .eh_frame section") != std::string::npos;
		if (!in_eh)
			continue;
		if (std::regex_search(line, m, fde_line)) {
			fde = by_offset.at(std::stoull(m[1], nullptr, 16));
			columns.clear();
		} else if (line.find(" CIE") != std::string::npos && line.find(" FDE ") == std::string::npos) {
			fde = nullptr; // the CIE's own rows
		} else if (line.find("   LOC") == 0) {
			std::istringstream in(line);
			std::string w;
			columns.clear();
			while (in >> w)
				columns.push_back(w);
		} else if (fde != nullptr && std::regex_match(line, m, row)) {
			uint64_t pc = std::stoull(m[1], nullptr, 16) - delta;
			vx_dwarf_unwind_rule_data rules;
			vx_dwarf_unwind_row(u.get(), nullptr, arch, fde, pc, &rules);
			// Cells: "rN (name)" for a register rule, else one word.
			static const std::regex cell_re(R"(r\d+ \([^)]*\)|\S+)");
			std::string rest = m[2].str();
			std::vector<std::string> cells;
			for (std::sregex_iterator it(rest.begin(), rest.end(), cell_re), end; it != end; ++it)
				cells.push_back(it->str());
			for (size_t c = 1; c < columns.size() && c - 1 < cells.size(); c++) {
				const std::string &cell = cells[c - 1];
				std::string ours;
				if (columns[c] == "CFA") {
					ours = show(rules.cfa_proc, fde->cie, true);
				} else {
					auto it = kDwarfNumber.find(columns[c]);
					if (it == kDwarfNumber.end())
						continue;
					vx_register_id_t id = arch->dwarf_register_id(it->second);
					ours = show(rules.reg_procs[id], fde->cie, false);
				}
				ASSERT_EQ(ours, cell) << p << " FDE " << std::hex << fde->offset << " pc " << pc << " "
						      << columns[c];
			}
			rows++;
		}
	}
	EXPECT_GT(rows, 3u);
}

TEST(CfiRows, EveryRowMatchesReadelf)
{
	init_library();
	TempDir dir;
	compare_rows(make_program(dir, "own", "-O2"));
	compare_rows("/lib/x86_64-linux-gnu/libc.so.6");
	if (fs::exists("/usr/lib/x86_64-linux-gnu/libstdc++.so.6"))
		compare_rows("/usr/lib/x86_64-linux-gnu/libstdc++.so.6");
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
