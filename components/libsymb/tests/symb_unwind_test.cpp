// The SYMB unwinder through the per-file unwinder registry: a gcore core's
// thread (its registers and memory served by a fake target) unwound frame
// by frame from a SYMB file's STACK CFI rules, against gdb's callers; and
// the unwinder's own failures, register names and defaults.
#include <gtest/gtest.h>

#include "elf_fixtures.h"
#include "fake_target.h"
#include "symb_builder.h"
#include "symb_core.h"
#include "symb_image.h"
#include "vx/process.h"
#include "vx/vx_unwind.h"

namespace {

using namespace symb::test;
using vxi::test::BfPtr;
using vxi::test::TempDir;

// The registered unwinder that takes SYMB files.
const vx_unwind_file_adapter *symb_unwinder(vx_bf *bf, void **context)
{
	uint32_t count = 0;
	const vx_unwind_file_adapter *adapters = vx_unwind_file_adapters(&count);
	for (uint32_t i = 0; i < count; i++) {
		if ((*context = adapters[i].init(bf)) != nullptr)
			return &adapters[i];
	}
	return nullptr;
}

// The pcs of a walk of at most 9 frames from top by the unwinder alone,
// each caller stepped from a copy of its callee; ends at the first step
// that does not succeed.
std::vector<uint64_t> walk_pcs(const vx_unwind_file_adapter *a, void *context, const vx_unwind_cursor &top)
{
	std::vector<vx_unwind_cursor> frames{top};
	frames.reserve(9); // callees stay where their callers point
	std::vector<uint64_t> pcs{top.registers.ip};
	while (frames.size() < 9) {
		vx_unwind_cursor next = frames.back();
		next.callee = &frames.back();
		vx_error error{};
		if (a->unwind(context, &next, &error) != VX_UNWIND_RESULT_SUCCESS)
			break;
		pcs.push_back(next.registers.ip);
		frames.push_back(next);
	}
	return pcs;
}

TEST(SymbUnwind, TakesOnlySymbFiles)
{
	vxi::test::init_library();
	TempDir dir;
	std::filesystem::path prog = vxi::test::make_program(dir, "p", "-O0");
	vxi::test::write_file(dir / "p.symb", SymbImage().bytes());
	BfPtr elf = vxi::test::open_bf(prog), symb = vxi::test::open_bf(dir / "p.symb");
	ASSERT_NE(symb, nullptr);
	void *context = nullptr;
	const vx_unwind_file_adapter *a = symb_unwinder(symb.get(), &context);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(context, symb.get());
	// The unwinder that took the SYMB file refuses the ELF one (which call-frame
	// information serves).
	EXPECT_EQ(a->init(elf.get()), nullptr);

	vx_unwind_cursor cursor{};
	vx_error error{};
	EXPECT_EQ(a->unwind(context, &cursor, &error), VX_UNWIND_RESULT_FAILURE);
	EXPECT_STREQ(error.message, "No process context");
	vxi::test::FakeTarget fake(426001);
	vxi::test::FakeProcess fp(fake);
	ASSERT_TRUE(fp.attached);
	vx_unwind_cursor_init_process(&cursor, &fp.process);
	EXPECT_EQ(a->unwind(context, &cursor, &error), VX_UNWIND_RESULT_FAILURE);
	EXPECT_STREQ(error.message, "cannot unwind frame without registers");
}

// A file with one rule over [0x100, 0x140), a process whose stack holds
// the return address; rsp 0x1000, rbx and rbp set.
struct Small {
	TempDir dir;
	vxi::test::FakeTarget fake{426002};
	std::unique_ptr<vxi::test::FakeProcess> fp;
	BfPtr bf;
	vx_unwind_cursor cursor{};
	const vx_unwind_file_adapter *a = nullptr;
	void *context = nullptr;

	explicit Small(const std::string &rule, vx_personality personality = VX_PERSONALITY_GDB)
	{
		vxi::test::init_library();
		SymbImage img;
		uint64_t text = img.str(rule);
		img.seal_strings();
		img.header.cfi_initial_rules = img.append(std::vector<symb_cfi_rule>{{0x100, 0x40, text}});
		img.header.cfi_initial_rule_count = 1;
		vxi::test::write_file(dir / "m.symb", img.bytes());
		bf = vxi::test::open_bf(dir / "m.symb");
		std::vector<uint8_t> stack(0x100);
		uint64_t ra = 0x4242;
		std::memcpy(stack.data(), &ra, 8);
		fake.memory(0x1000, stack);
		vx_process_options options{};
		options.personality = personality;
		fp = std::make_unique<vxi::test::FakeProcess>(fake, &options);
		a = symb_unwinder(bf.get(), &context);
		vx_unwind_cursor_init_process(&cursor, &fp->process);
		std::vector<uint64_t> block(VX_REGISTER_LINUX_X86_64_WORDS);
		block[16] = 0x100; // rip
		block[19] = 0x1000; // rsp
		block[5] = 77;      // rbx
		block[4] = 0x2000;  // rbp
		vx_register_set_init(&cursor.registers, block.data());
		cursor.flags |= VX_UNWIND_CURSOR_F_REGISTERS;
	}
};

TEST(SymbUnwind, NamesDefaultsAndTheCaller)
{
	for (const char *rule : {".cfa: rsp 8 + .ra: .cfa -8 + ^", ".cfa: $rsp 8 + .ra: .cfa -8 + ^"}) {
		Small s(rule, VX_PERSONALITY_STRICT);
		ASSERT_TRUE(s.fp->attached);
		ASSERT_NE(s.a, nullptr);
		vx_error error{};
		ASSERT_EQ(s.a->unwind(s.context, &s.cursor, &error), VX_UNWIND_RESULT_SUCCESS) << rule;
		EXPECT_EQ(s.cursor.registers.ip, 0x4242u);
		EXPECT_EQ(s.cursor.registers.sp, 0x1008u);
		// rbx and rbp are callee-saved: kept; rax is not: unknown.
		EXPECT_TRUE(vx_register_set_valid(&s.cursor.registers, 3));
		EXPECT_EQ(s.cursor.registers.md.gp[3], 77u);
		EXPECT_EQ(s.cursor.registers.fp, 0x2000u);
		EXPECT_FALSE(vx_register_set_valid(&s.cursor.registers, 0));
	}
	{
		// gdb's personality keeps every register without a rule.
		Small gdb(".cfa: rsp 8 + .ra: .cfa -8 + ^");
		vx_error e{};
		ASSERT_EQ(gdb.a->unwind(gdb.context, &gdb.cursor, &e), VX_UNWIND_RESULT_SUCCESS);
		EXPECT_TRUE(vx_register_set_valid(&gdb.cursor.registers, 0));
	}
	// A memory read that fails fails the step and leaves the cursor alone.
	Small s(".cfa: rsp 8 + .ra: .cfa 4096 + ^");
	vxi::test::LogCapture log;
	vx_error error{};
	testing::internal::CaptureStderr();
	EXPECT_EQ(s.a->unwind(s.context, &s.cursor, &error), VX_UNWIND_RESULT_FAILURE);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "failed evaluating the return address\n");
	EXPECT_EQ(s.cursor.registers.ip, 0x100u);
	EXPECT_TRUE(log.contains(":[cfi_read_process_mem"));
	EXPECT_TRUE(log.contains("Failed to read register value from 0x2008"));
}

// A caller frame's pc is a return address: a call as its function's last
// instruction must find its own function's rule, not the next one's.
TEST(SymbUnwind, CallerFramesLookUpTheByteBefore)
{
	vx_unwind_cursor innermost{}, caller{};
	caller.callee = &innermost;
	const struct {
		const char *name;
		vx_unwind_cursor *callee;
		uint32_t flags;
		vx_unwind_frame_type type;
		bool found;
	} cases[] = {
	    {"innermost", nullptr, 0, VX_UNWIND_FRAME_NORMAL, false},
	    // A walk's first step: the cursor's callee is the innermost frame.
	    {"first step of a walk", &innermost, 0, VX_UNWIND_FRAME_NORMAL, false},
	    {"caller in a walk", &caller, 0, VX_UNWIND_FRAME_NORMAL, true},
	    {"caller stepped in place", nullptr, VX_UNWIND_CURSOR_F_CALLER, VX_UNWIND_FRAME_NORMAL, true},
	    {"signal frame", &caller, VX_UNWIND_CURSOR_F_CALLER | VX_UNWIND_CURSOR_F_SIGNAL, VX_UNWIND_FRAME_SIGNAL, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Small s(".cfa: rsp 8 + .ra: .cfa -8 + ^");
		s.cursor.registers.ip = 0x140; // just past the rule's range
		s.cursor.callee = c.callee;
		s.cursor.flags |= c.flags;
		s.cursor.frame_type = c.type;
		vx_error error{};
		EXPECT_EQ(s.a->unwind(s.context, &s.cursor, &error), c.found ? VX_UNWIND_RESULT_SUCCESS : VX_UNWIND_RESULT_FAILURE);
		if (c.found) {
			EXPECT_EQ(s.cursor.registers.ip, 0x4242u); // the rule of 0x13f
		}
	}
}

// An AArch64 program mapped at 0x400000 whose SYMB file (written from
// records made here) describes a leaf, a function that saves x29, x30 and
// d8/d9 (rules for v8 and v9, which the architecture's register file does
// not hold), and _start, which calls without saving x30. The stack holds
// the saved link register signed with pointer authentication.
struct Arm64Walk {
	static constexpr uint64_t kStack = 0x7fff0000;
	static constexpr uint64_t kSigned = 0x0023000000000000; // signature bits
	TempDir dir;
	vxi::test::FakeTarget fake{426004};
	std::unique_ptr<vxi::test::FakeProcess> fp;
	BfPtr bf;
	const vx_unwind_file_adapter *a = nullptr;
	void *context = nullptr;

	explicit Arm64Walk(vx_personality personality)
	{
		vxi::test::init_library();
		Module m;
		m.info.os = "Linux";
		m.info.arch = "arm64";
		m.info.debug_id = "000102030405060708090A0B0C0D0E0F0";
		m.info.debug_file = "prog";
		m.functions = {{"saver", 0x400100, 0x40, 0, {}, {}}, {"_start", 0x400200, 0x40, 0, {}, {}},
		    {"leaf", 0x400300, 0x10, 0, {}, {}}};
		m.cfi = {
		    // stp x29, x30, [sp, #-32]!; stp d8, d9, [sp, #16]
		    {0x400100, 0x40, ".cfa: sp 0 + .ra: x30",
		        {{0x400104, ".cfa: sp 32 + .ra: .cfa -24 + ^ x29: .cfa -32 + ^"},
		            {0x400108, "v8: .cfa -16 + ^ v9: .cfa -8 + ^"}}},
		    {0x400200, 0x40, ".cfa: sp 0 + .ra: x30", {}},
		    {0x400300, 0x10, ".cfa: sp 0 + .ra: x30", {}},
		};
		vxi::test::write_file(dir / "prog.symb", write_symb(m));
		bf = vxi::test::open_bf(dir / "prog.symb");
		std::vector<uint8_t> stack(0x100);
		const uint64_t words[] = {kStack + 0x40, kSigned | 0x400214, 0x4020000000000000, 0x4030000000000000};
		std::memcpy(stack.data(), words, sizeof(words));
		fake.memory(kStack, stack);
		fake.arch(&aarch64_arch);
		fake.maps("00400000-00401000 r-xp 00000000 08:01 7 /bin/prog\n");
		vx_process_options options{};
		options.personality = personality;
		fp = std::make_unique<vxi::test::FakeProcess>(fake, &options);
		a = symb_unwinder(bf.get(), &context);
	}

	// The pcs of a walk from the leaf, stopped mid-function with a link
	// register signed as a pac-ret leaf's caller left it; ends at the first
	// failed step.
	std::vector<uint64_t> pcs()
	{
		vx_unwind_cursor top{};
		vx_unwind_cursor_init_process(&top, &fp->process);
		for (int r = 0; r < 29; r++)
			vx_register_set_store(&top.registers, &aarch64_arch, r, 0x1000 + r);
		vx_register_set_store(&top.registers, &aarch64_arch, 29, kStack + 0x40);
		vx_register_set_store(&top.registers, &aarch64_arch, 30, kSigned | 0x400118);
		vx_register_set_store(&top.registers, &aarch64_arch, 31, kStack);
		vx_register_set_store(&top.registers, &aarch64_arch, 32, 0x400304);
		top.flags |= VX_UNWIND_CURSOR_F_REGISTERS;
		return walk_pcs(a, context, top);
	}
};

// Under either personality: the leaf returns through the live x30, signed
// return addresses lose their signature, the rules for v8/v9 do not cost
// the saver its frame, and _start's ".ra: x30" finds no link register in an
// outer frame (a call overwrote it), so the walk ends there.
TEST(SymbUnwind, Arm64LinkRegisterVectorRulesAndSignedReturns)
{
	for (vx_personality personality : {VX_PERSONALITY_GDB, VX_PERSONALITY_STRICT}) {
		SCOPED_TRACE(personality == VX_PERSONALITY_GDB ? "gdb" : "strict");
		Arm64Walk w(personality);
		ASSERT_TRUE(w.fp->attached) << vx_error_message(&w.fp->error);
		ASSERT_NE(w.a, nullptr);
		testing::internal::CaptureStderr();
		std::vector<uint64_t> pcs = w.pcs();
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_EQ(pcs, (std::vector<uint64_t>{0x400304, 0x400118, 0x400214})) << err;
		EXPECT_EQ(err, "failed evaluating the return address\n");
	}
}

TEST(SymbUnwind, CoreCallersAgreeWithGdb)
{
	vxi::test::init_library();
	TempDir dir;
	std::string why;
	auto spin = make_spin_core(dir, &why);
	if (!spin)
		GTEST_SKIP() << why;
	const std::filesystem::path &prog = spin->program;
	const std::filesystem::path *core_path = &spin->core;
	vxi::test::write_file(dir / "prog.symb", write_symb(module_from_elf(prog)));
	BfPtr symb = vxi::test::open_bf(dir / "prog.symb");
	ASSERT_NE(symb, nullptr);

	// The core's memory and first thread, served by a fake target.
	CoreProcess core;
	ASSERT_TRUE(core.load(*core_path));
	vxi::test::FakeTarget fake(426003);
	for (auto &[start, bytes] : core.segments())
		fake.memory(start, std::move(bytes));
	vxi::test::FakeProcess fp(fake);
	ASSERT_TRUE(fp.attached);

	void *context;
	const vx_unwind_file_adapter *a = symb_unwinder(symb.get(), &context);
	ASSERT_NE(a, nullptr);
	vx_unwind_cursor top{};
	vx_unwind_cursor_init_process(&top, &fp.process);
	vx_register_set_init(&top.registers, core.block.data());
	top.flags |= VX_UNWIND_CURSOR_F_REGISTERS;
	std::vector<uint64_t> pcs = walk_pcs(a, context, top);

	std::string bt;
	std::map<int, uint64_t> gdb;
	for (const auto &[n, f] : gdb_frames(prog, *core_path, &bt))
		if (n > 0)
			gdb[n] = f.pc;
	ASSERT_GE(gdb.size(), 3u) << bt;
	for (const auto &[n, pc] : gdb) {
		ASSERT_LT(static_cast<size_t>(n), pcs.size()) << bt;
		EXPECT_EQ(pcs[n], pc) << "frame " << n << "\n" << bt;
	}
}

} // namespace
