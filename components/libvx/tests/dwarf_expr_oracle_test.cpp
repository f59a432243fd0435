// Location lists of real optimised builds evaluated at frame 0 against gdb:
// the program stops in a function, gdb gives its registers, the CFA, the
// stack bytes and each variable's value; a fake target serves those to the
// evaluator, and the location each list yields must hold gdb's value.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include "fake_target.h"
#include "fixture.h"
#include "vx/bf.h"
#include "vx/dwarf.h"
#include "vx/dwarf_expr.h"
#include "vx/process.h"
#include "vx/register.h"
#include "vx/vx_unwind.h"

using namespace vxi::test;

namespace {

const char *kSource = R"(#include <stdio.h>
#include <stdlib.h>
__attribute__((noinline)) void marker(long x) { __asm__ volatile("" : : "r"(x) : "memory"); }
__attribute__((noinline)) long work(long a, long b, long *p)
{
	long s = a * 3 + b;
	long t = *p ^ s;
	long u = a * 2 + 7; // unused: a computed value (stack value)
	long w = *p + 1;    // unused: a value read through memory
	marker(s);
	return s + t * a + b;
}
int main(int argc, char **argv)
{
	long v = argc > 1 ? strtol(argv[1], 0, 0) : 0x1234;
	printf("%ld\n", work(argc + 40, argc * 7 + 1, &v));
	return 0;
}
)";
constexpr int kLine = 10; // marker(s)
// gdb dumps the bytes from sp-kStackBelow to sp+kStackAbove, and the fake target maps only that
// window. A location that reads memory outside it fails to read.
constexpr uint64_t kStackBelow = 1024, kStackAbove = 4096;

// name becomes the instantiated test's suffix, and compiler is also the tool checked for before
// building.
struct Build {
	const char *name, *compiler, *flags;
	bool cfa_frame_base; // gcc: DW_AT_frame_base is DW_OP_call_frame_cfa; clang: rsp
};
const Build kBuilds[] = {
    {"gcc_dwarf5", "gcc", "-O2 -g -no-pie", true},
    {"gcc_dwarf4", "gcc", "-O2 -gdwarf-4 -no-pie", true},
    {"clang_dwarf4", "clang-14", "-O2 -gdwarf-4 -no-pie", false},
};

// DWARF register numbers of gdb's register names.
const std::map<std::string, int> kDwarfRegs = {{"rax", 0}, {"rdx", 1}, {"rcx", 2}, {"rbx", 3}, {"rsi", 4},
    {"rdi", 5}, {"rbp", 6}, {"rsp", 7}, {"r8", 8}, {"r9", 9}, {"r10", 10}, {"r11", 11}, {"r12", 12}, {"r13", 13},
    {"r14", 14}, {"r15", 15}, {"rip", 16}};

// What gdb reports at the breakpoint: DWARF-numbered registers, the first "frame at" address taken
// as the CFA, and the hex values of the variables it could print.
struct Stop {
	std::map<int, uint64_t> regs;
	uint64_t cfa = 0;
	std::map<std::string, uint64_t> values; // printed, not optimised out
};

Stop stop_in_gdb(const std::filesystem::path &prog, const std::filesystem::path &stack)
{
	// The command sets the breakpoint, runs, then prints the registers and frame and dumps the
	// stack window to the stack file. Everything is read back from stdout.
	std::string cmd = "gdb -nx -batch -ex 'break t.c:" + std::to_string(kLine) + "' -ex run -ex 'info registers'" +
	                  " -ex 'info frame' -ex 'dump binary memory " + stack.string() + " $sp-" +
	                  std::to_string(kStackBelow) + " $sp+" + std::to_string(kStackAbove) + "'";
	// Each variable gets its own printf line with a VAR prefix that the parser matches whole. A
	// variable gdb cannot print yields no VAR line, so it never enters values.
	for (const char *v : {"a", "b", "s", "t", "p", "u", "w"})
		cmd += std::string(" -ex 'printf \"VAR ") + v + " %#lx\\n\", " + v + "'";
	// stderr is merged into the output, and kill ends the stopped program so the batch run exits.
	cmd += " -ex kill " + quote(prog.string()) + " 2>&1";
	RunResult r = run(cmd);
	Stop s;
	std::istringstream in(r.out);
	std::string line;
	std::smatch m;
	const std::regex reg(R"(^(\w+)\s+0x([0-9a-f]+))"), frame(R"(frame at 0x([0-9a-f]+))"),
	    var(R"(^VAR (\w+) 0x([0-9a-f]+)$)");
	while (std::getline(in, line)) {
		// Only registers named in kDwarfRegs are kept. Flags, segment and vector registers are
		// dropped even though their lines match the pattern.
		if (std::regex_search(line, m, reg) && kDwarfRegs.count(m[1]))
			s.regs[kDwarfRegs.at(m[1])] = std::stoull(m[2], nullptr, 16);
		else if (std::regex_search(line, m, frame) && s.cfa == 0)
			s.cfa = std::stoull(m[1], nullptr, 16);
		else if (std::regex_match(line, m, var))
			s.values[m[1]] = std::stoull(m[2], nullptr, 16);
	}
	return s;
}

// Location-list offsets of work's parameters and variables, by name, with
// their DIE offsets.
std::map<std::string, std::pair<uint64_t, uint64_t>> lists_of_work(const std::filesystem::path &prog)
{
	// llvm-dwarfdump is used to find the lists for every build, gcc ones included.
	RunResult r = run("llvm-dwarfdump-14 --debug-info " + quote(prog.string()));
	std::map<std::string, std::pair<uint64_t, uint64_t>> out;
	std::istringstream in(r.out);
	std::string line, name;
	std::smatch m;
	bool in_work = false;
	// The all-ones value marks "no location list seen" for the current DIE.
	uint64_t die = 0, list = ~uint64_t(0);
	const std::regex tag(R"(^0x([0-9a-f]+):\s+(DW_TAG_\w+))"), nm(R"re(DW_AT_name\s+\("(\w+)"\))re"),
	    loc(R"(DW_AT_location\s+\(0x([0-9a-f]+):)");
	// Records the DIE just finished, but only if it lies inside work and carried both a name and a
	// list offset. The per-DIE state is then reset.
	auto flush = [&] {
		if (in_work && list != ~uint64_t(0) && !name.empty())
			out[name] = {die, list};
		name.clear();
		list = ~uint64_t(0);
	};
	while (std::getline(in, line)) {
		if (std::regex_search(line, m, tag)) {
			flush();
			die = std::stoull(m[1], nullptr, 16);
			// Every subprogram DIE ends work's scope. The name line that follows switches it back
			// on only for work itself, so the children up to the next subprogram count as work's.
			if (m[2] == "DW_TAG_subprogram")
				in_work = false;
		} else if (std::regex_search(line, m, nm)) {
			name = m[1];
			if (name == "work")
				in_work = true;
		} else if (std::regex_search(line, m, loc)) {
			// Only locations printed as a list offset match here. A variable with a
			// single-expression location is never recorded.
			list = std::stoull(m[1], nullptr, 16);
		}
	}
	flush();
	return out;
}

class ExprOracle : public ::testing::TestWithParam<Build> {};

TEST_P(ExprOracle, LocationListsHoldGdbValuesAtFrameZero)
{
	const Build &b = GetParam();
	if (!have_tool("gdb") || !have_tool(b.compiler))
		GTEST_SKIP() << "gdb or " << b.compiler << " missing";
	TempDir dir;
	write_file(dir / "t.c", std::string(kSource));
	ASSERT_TRUE(run("cd " + quote(dir.path().string()) + " && " + b.compiler + " " + b.flags + " -o prog t.c")
	                .status == 0);
	const auto prog = dir / "prog";
	Stop stop = stop_in_gdb(prog, dir / "stack.bin");
	// DWARF registers 7 (rsp) and 16 (rip) must both have been parsed, or gdb never reached the
	// breakpoint.
	ASSERT_TRUE(stop.regs.count(7) && stop.regs.count(16) && stop.cfa != 0) << "gdb did not stop";
	auto lists = lists_of_work(prog);
	ASSERT_GE(lists.size(), 2u);

	FakeTarget fake(425301);
	// The dump is mapped at the same address it was taken from, so stack reads during evaluation
	// return gdb's bytes.
	fake.memory(stop.regs[7] - kStackBelow, read_file(dir / "stack.bin"));
	FakeProcess fp(fake);
	ASSERT_TRUE(fp.attached) << vx_error_message(&fp.error);
	vx_unwind_cursor un{};
	un.process = &fp.process;
	// Both register values and frame values are available, so breg, fbreg and call_frame_cfa can
	// all be evaluated.
	un.flags = VX_UNWIND_CURSOR_F_REGISTERS | VX_UNWIND_CURSOR_F_FRAME;
	for (auto [n, v] : stop.regs)
		vx_register_set_store(&un.registers, &x86_64_arch, n, v);
	un.cfa = stop.cfa;
	un.fb = b.cfa_frame_base ? stop.cfa : stop.regs[7];

	vx_bf *bf = vx_bf_open(prog.c_str(), 0, 0);
	ASSERT_NE(bf, nullptr);
	vx_dwarf *dwarf = vx_bf_dwarf(bf);
	ASSERT_NE(dwarf, nullptr);
	size_t compared = 0;
	for (const auto &[name, where] : lists) {
		SCOPED_TRACE(name);
		vx_dwarf_die *die = nullptr;
		// The CU is found from the DIE offset taken from llvm-dwarfdump. Its first DIE then
		// supplies the base address.
		vx_dwarf_cu *cu = vx_dwarf_cu_offset(dwarf, where.first, &die);
		ASSERT_NE(cu, nullptr);
		vx_dwarf_die_attr *v;
		const vx_dwarf_attribute *a;
		// The CU's low_pc is the base address for the list's entries; it is 0 when the attribute
		// is absent.
		uint64_t c_base = vx_dwarf_die_attr_get(cu->die.first, 0x11 /* low_pc */, &v, &a) ? v->value : 0;
		struct vx_dwarf_expr er;
		vx_error error{};
		bool ok = vx_dwarf_loc(&er, where.second, cu, dwarf, c_base, &un, nullptr, 0, &error);
		auto want = stop.values.find(name);
		if (!ok) {
			// No entry here (gdb agrees it is gone), or an entry value that
			// needs the caller's frame.
			EXPECT_TRUE(want == stop.values.end() || std::string(error.message) == "invalid DWARF expression")
			    << vx_error_message(&error);
			continue;
		}
		if (want == stop.values.end())
			continue;
		// The top stack entry is the variable's location.
		vx_dwarf_expr_value top = er.stack[er.head - 1];
		// A result still marked with the entry flag would need the caller's frame, which this fake
		// process lacks.
		ASSERT_EQ(top.flags & VX_DWARF_EXPR_ENTRY, 0u);
		uint64_t got = 0;
		if (top.flags & VX_DWARF_EXPR_VALUE) {
			got = top.value;
		} else if (top.flags & VX_DWARF_EXPR_REGISTER) {
			ASSERT_TRUE(vx_register_set_valid(&un.registers, static_cast<vx_register_id_t>(top.value)));
			// A register location is read straight from the cursor's register set that was filled
			// from gdb.
			got = un.registers.md.gp[top.value];
		} else {
			ASSERT_EQ(top.flags, uint32_t(VX_DWARF_EXPR_ADDRESS));
			// Any other result must be a plain address; 8 bytes are read there through the fake
			// process.
			ASSERT_EQ(vx_process_read(&fp.process, top.value, &got, 8, &error), 8) << vx_error_message(&error);
		}
		EXPECT_EQ(got, want->second) << std::hex << "kind " << top.flags;
		compared++;
	}
	// At least two variables must actually be compared, so a build whose lists all fail or whose
	// variables gdb cannot print does not pass vacuously.
	EXPECT_GE(compared, 2u);
	vx_bf_close(bf);
}

INSTANTIATE_TEST_SUITE_P(Builds, ExprOracle, ::testing::ValuesIn(kBuilds),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
