// Stack-CFI rules: compiling and evaluating them against a fake process
// (the rule language's edge cases, operand order, the error messages), the
// rule lookup with its deltas, and, on a real program, the callers the
// rules recover from a gcore core against the callers gdb reports.
#include <gtest/gtest.h>

#include "cfi_fake.h"
#include "elf_fixtures.h"
#include "symb_core.h"
#include "symb_builder.h"
#include "symb_image.h"

namespace {

using namespace symb::test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A file with one initial rule over [0x100, 0x140) and the given deltas.
std::string rules_image(const std::string &initial, const std::vector<std::pair<uint32_t, std::string>> &deltas = {})
{
	SymbImage img;
	uint64_t init = img.str(initial);
	std::vector<symb_cfi_delta_rule> d;
	for (const auto &[address, text] : deltas)
		d.push_back({address, 0, img.str(text)});
	img.seal_strings();
	img.header.cfi_initial_rules = img.append(std::vector<symb_cfi_rule>{{0x100, 0x40, init}});
	img.header.cfi_initial_rule_count = 1;
	if (!d.empty()) {
		img.header.cfi_delta_rules = img.append(d);
		img.header.cfi_delta_rule_count = d.size();
	}
	return img.bytes();
}

struct Unwound {
	bool ok;
	std::string err;
	FakeProcess p;
};

Unwound unwind(const std::string &image, FakeProcess p, uint64_t address = 0x100,
    const symb_cfi_unwind_adapter *adapter = &FakeProcess::adapter)
{
	symb_reader *r;
	EXPECT_TRUE(symb_reader_init(&r, image.data(), image.size()));
	CaptureStderr();
	bool ok = symb_cfi_unwind(r, address, adapter, &p);
	std::string err = GetCapturedStderr();
	symb_reader_destroy(r);
	return {ok, err, p};
}

FakeProcess stack()
{
	FakeProcess p;
	p.callee = {{7, 0x1000}, {6, 0x2000}, {3, 33}};
	p.memory = {{0x1000, 0x4242}, {0x1ff8, 0x3000}, {0x2008, 0x5555}};
	return p;
}

constexpr int RSP = 7, RIP = 16, RBP = 6, RBX = 3;

TEST(SymbCfi, CfaAndReturnAddress)
{
	Unwound u = unwind(rules_image(".cfa: rsp 8 + .ra: .cfa -8 + ^"), stack());
	ASSERT_TRUE(u.ok) << u.err;
	EXPECT_EQ(u.p.caller[RSP], 0x1008u);
	EXPECT_EQ(u.p.caller[RIP], 0x4242u);
	// Registers without a rule are the caller's defaults to decide.
	EXPECT_EQ(u.p.defaulted.size(), FakeProcess::names().size());
	EXPECT_EQ(u.err, "");
}

TEST(SymbCfi, LaterDefinitionsReplaceEarlierOnes)
{
	Unwound twice = unwind(rules_image(".cfa: rbp 8 + .cfa: rsp 8 + .ra: .cfa -8 + ^"), stack());
	ASSERT_TRUE(twice.ok);
	EXPECT_EQ(twice.p.caller[RSP], 0x1008u);
	// A delta rule replaces the initial rule's .ra and adds rbp.
	Unwound delta = unwind(rules_image(".cfa: rsp 8 + .ra: .cfa -8 + ^", {{0x104, ".ra: rbp 8 + ^ rbp: .cfa -8 + ^"}}),
	    stack(), 0x104);
	ASSERT_TRUE(delta.ok) << delta.err;
	EXPECT_EQ(delta.p.caller[RIP], 0x5555u);
	EXPECT_EQ(delta.p.caller[RBP], 0x4242u);
	EXPECT_EQ(delta.p.defaulted.count(RBP), 0u);
}

// Deltas apply from their address on, within their initial rule.
TEST(SymbCfi, RuleLookupWithDeltas)
{
	std::string image = rules_image(".cfa: rsp 8 + .ra: .cfa -8 + ^",
	    {{0x104, ".cfa: rsp 16 + .ra: rbx"}, {0x108, ".cfa: rsp 24 +"}});
	struct Case {
		uint64_t address;
		bool ok;
		uint64_t cfa, ra;
	} cases[] = {
	    {0xff, false, 0, 0},
	    {0x100, true, 0x1008, 0x4242},
	    {0x103, true, 0x1008, 0x4242},
	    {0x104, true, 0x1010, 33},
	    {0x107, true, 0x1010, 33},
	    {0x108, true, 0x1018, 33},
	    {0x13f, true, 0x1018, 33},
	    {0x140, false, 0, 0},
	};
	for (const Case &c : cases) {
		Unwound u = unwind(image, stack(), c.address);
		EXPECT_EQ(u.ok, c.ok) << std::hex << c.address;
		if (c.ok) {
			EXPECT_EQ(u.p.caller[RSP], c.cfa) << std::hex << c.address;
			EXPECT_EQ(u.p.caller[RIP], c.ra) << std::hex << c.address;
		}
	}
}

// Operand order is the producers': the value below the top is the left one.
TEST(SymbCfi, OperatorsAndLiterals)
{
	struct Case {
		const char *expression;
		uint64_t value;
	} cases[] = {
	    {"10 3 -", 7},
	    {"3 10 -", uint64_t(-7)},
	    {"20 4 /", 5},
	    {"20 0 /", 0},
	    {"20 6 %", 2},
	    {"20 0 %", 0},
	    {"4100 16 @", 4096},
	    {"6 7 *", 42},
	    {"32767", 32767},
	    {"-32767", uint64_t(-32767)},
	    {"0", 0},
	    {"-0", 0},
	    {"10", 10},
	    {"rbx", 33},
	    {"$rbx", 33},
	    {"rbp 8 - ^", 0x3000},
	};
	for (const Case &c : cases) {
		Unwound u = unwind(rules_image(std::string(".cfa: ") + c.expression + " .ra: 1"), stack());
		ASSERT_TRUE(u.ok) << c.expression << ": " << u.err;
		EXPECT_EQ(u.p.caller[RSP], c.value) << c.expression;
	}
}

TEST(SymbCfi, ParseErrors)
{
	struct Case {
		const char *rule;
		const char *message;
	} cases[] = {
	    {".cfa: 32768 .ra: 1", "immediate value out of range"},
	    {".cfa: -32768 .ra: 1", "immediate value out of range"},
	    {".cfa: rsp 8 = .ra: 1", "unsupported token '=' in expression"},
	    {".cfa: rsp # .ra: 1", "unexpected character '#'"},
	    {".cfa: nosuch .ra: 1", "invalid register name 'nosuch'"},
	    // A skipped definition still has to be well formed.
	    {".cfa: 1 .ra: 1 v8: 1 # 2", "unexpected character '#'"},
	};
	for (const Case &c : cases) {
		Unwound u = unwind(rules_image(c.rule), stack());
		EXPECT_FALSE(u.ok) << c.rule;
		EXPECT_NE(u.err.find(std::string("error parsing expression '") + c.rule + "': error parsing record '" + c.rule +
		                     "' at character "),
		    std::string::npos)
		    << u.err;
		EXPECT_NE(u.err.find(c.message), std::string::npos) << c.rule << ": " << u.err;
		EXPECT_NE(u.err.find("failed parsing rule: "), std::string::npos);
		EXPECT_NE(u.err.find("failed parsing CFI rules\n"), std::string::npos);
	}
	// Tokens before the first definition are dropped with a warning.
	Unwound dropped = unwind(rules_image("rsp 8 + .cfa: rsp 8 + .ra: 5"), stack());
	EXPECT_TRUE(dropped.ok);
	EXPECT_NE(dropped.err.find("warning: dropping cfi token; no current expression\n"), std::string::npos);
}

// A definition of a register the architecture does not describe (v8-v15,
// the callee-saved vector halves of AArch64) is skipped with its
// expression; the row's other definitions apply.
TEST(SymbCfi, DefinitionsOfUnknownRegistersAreSkipped)
{
	struct Case {
		const char *initial;
		const char *delta; // at 0x104; "" = none
		uint64_t address;
		uint64_t cfa, ra, rbx;
	} cases[] = {
	    {".cfa: rsp 8 + .ra: .cfa -8 + ^ v8: .cfa -16 + ^ rbx: .cfa -8 + ^", "", 0x100, 0x1008, 0x4242, 0x4242},
	    {"v8: .cfa -16 + ^ .cfa: rsp 8 + v9: .cfa -24 + ^ .ra: .cfa -8 + ^ rbx: 5", "", 0x100, 0x1008, 0x4242, 5},
	    // Its expression may name what the architecture lacks as well.
	    {".cfa: rsp 8 + .ra: .cfa -8 + ^ v8: v8 rbx: 6", "", 0x100, 0x1008, 0x4242, 6},
	    // A delta that only saves vector registers keeps the initial rule.
	    {".cfa: rsp 8 + .ra: .cfa -8 + ^ rbx: 7", "v8: .cfa -16 + ^ v9: .cfa -24 + ^", 0x104, 0x1008, 0x4242, 7},
	    {".cfa: rsp 8 + .ra: .cfa -8 + ^", "v8: .cfa -16 + ^ .cfa: rsp 24 + rbx: 9", 0x104, 0x1018, 0x5555, 9},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.initial);
		std::vector<std::pair<uint32_t, std::string>> deltas;
		if (*c.delta != '\0')
			deltas.push_back({0x104, c.delta});
		FakeProcess p = stack();
		p.memory[0x1010] = 0x5555;
		Unwound u = unwind(rules_image(c.initial, deltas), p, c.address);
		ASSERT_TRUE(u.ok) << u.err;
		EXPECT_EQ(u.err, "");
		EXPECT_EQ(u.p.caller[RSP], c.cfa);
		EXPECT_EQ(u.p.caller[RIP], c.ra);
		EXPECT_EQ(u.p.caller[RBX], c.rbx);
		EXPECT_EQ(u.p.defaulted.count(RBX), 0u);
	}
}

// Register numbers the token byte cannot hold are refused, not wrapped;
// so is a known name whose number the architecture's count does not reach.
TEST(SymbCfi, RegisterIndexesAbove63)
{
	symb_cfi_unwind_adapter wide = FakeProcess::adapter;
	wide.num_regs = [](void *) { return 70; };
	wide.reg_name_to_index = [](void *, const char *name, size_t length) {
		return std::string(name, length) == "r64" ? 64 : std::string(name, length) == "r63" ? 63 : -1;
	};
	Unwound token = unwind(rules_image(".cfa: r64 .ra: 1"), stack(), 0x100, &wide);
	EXPECT_FALSE(token.ok);
	EXPECT_NE(token.err.find("register index out of range: 64"), std::string::npos) << token.err;
	Unwound target = unwind(rules_image(".cfa: 1 .ra: 1 r64: 1"), stack(), 0x100, &wide);
	EXPECT_FALSE(target.ok);
	EXPECT_NE(target.err.find("register index out of range: 64"), std::string::npos) << target.err;
	symb_cfi_unwind_adapter narrow = FakeProcess::adapter;
	narrow.reg_name_to_index = [](void *, const char *name, size_t length) {
		return std::string(name, length) == "r20" ? 20 : -1;
	};
	Unwound beyond = unwind(rules_image(".cfa: 1 .ra: 1 r20: 1"), stack(), 0x100, &narrow);
	EXPECT_FALSE(beyond.ok);
	EXPECT_NE(beyond.err.find("register index out of range: 20"), std::string::npos) << beyond.err;
}

TEST(SymbCfi, EvaluationErrors)
{
	struct Case {
		const char *rule;
		const char *message;
	} cases[] = {
	    {".cfa: 1 2 .ra: 1", "unexpected number of values of stack (2)\nfailed evaluating the canonical frame adddress\n"},
	    {".cfa: + .ra: 1", "failed to pop values off stack\n"},
	    {".cfa: ^ .ra: 1", "failed to pop value off stack\n"},
	    {".cfa: .ra .ra: 1", "unexpected token encountered in eval\n"},
	    {".cfa: 1 .ra: 8 ^", "failed evaluating the return address\n"},
	    // A register the callee's frame does not hold fails the expression.
	    {".cfa: r12 .ra: 1", "failed evaluating the canonical frame adddress\n"},
	};
	for (const Case &c : cases) {
		Unwound u = unwind(rules_image(c.rule), stack());
		EXPECT_FALSE(u.ok) << c.rule;
		EXPECT_NE(u.err.find(c.message), std::string::npos) << c.rule << ": " << u.err;
	}
	// Both targets are needed; without either, false and nothing said.
	for (const char *rule : {".cfa: 1", ".ra: 1", "rbx: 1"}) {
		Unwound u = unwind(rules_image(rule), stack());
		EXPECT_FALSE(u.ok) << rule;
		EXPECT_EQ(u.err, "") << rule;
	}
}

TEST(SymbCfi, RegisterRulesAndDefaults)
{
	Unwound u = unwind(rules_image(".cfa: rsp 8 + .ra: 1 rbx: .cfa 8 - ^ r12: r13"), stack());
	ASSERT_TRUE(u.ok) << u.err;
	EXPECT_EQ(u.p.caller[RBX], 0x4242u);
	EXPECT_EQ(u.p.caller.count(12), 0u); // its rule failed: left unwritten
	EXPECT_EQ(u.p.defaulted.count(12), 0u);
	EXPECT_EQ(u.p.defaulted.count(RBX), 0u);
	EXPECT_EQ(u.p.defaulted.count(RBP), 1u);
}

// The callers of the innermost frame of a gcore core, recovered from the
// program's own CFI rows turned into STACK CFI rules, against gdb's.
TEST(SymbCfiCore, CallersAgreeWithGdb)
{
	vxi::test::init_library();
	vxi::test::TempDir dir;
	std::string why;
	auto spin = make_spin_core(dir, &why);
	if (!spin)
		GTEST_SKIP() << why;
	const std::filesystem::path &prog = spin->program;
	const std::filesystem::path *core_path = &spin->core;
	Module m = module_from_elf(prog);
	std::string image = write_symb(m);

	CoreProcess core;
	ASSERT_TRUE(core.load(*core_path));
	FakeProcess &p = core.process;

	symb_reader *r;
	ASSERT_TRUE(symb_reader_init(&r, image.data(), image.size()));
	std::vector<uint64_t> pcs{p.callee[RIP]};
	for (int frame = 0; frame < 8; frame++) {
		// A caller's pc is a return address: its call is the byte before.
		uint64_t lookup = pcs.back() - (frame == 0 ? 0 : 1);
		p.caller.clear();
		if (!symb_cfi_unwind(r, lookup, &FakeProcess::adapter, &p))
			break;
		pcs.push_back(p.caller[RIP]);
		p.callee = p.caller;
	}
	symb_reader_destroy(r);

	std::string bt;
	std::vector<GdbFrame> gdb;
	for (const auto &[n, f] : gdb_frames(prog, *core_path, &bt))
		gdb.push_back(f);
	ASSERT_GE(gdb.size(), 4u) << bt;
	EXPECT_EQ(gdb[0].function, "spin") << bt;
	// gdb stops at main; every caller it reports, the rules recover, and
	// main's own caller (in libc) as well.
	ASSERT_GE(pcs.size(), gdb.size() + 1) << bt;
	for (size_t k = 1; k < gdb.size(); k++)
		EXPECT_EQ(pcs[k], gdb[k].pc) << "frame " << k << "\n" << bt;
	EXPECT_EQ(gdb.back().function, "main");
}

} // namespace
