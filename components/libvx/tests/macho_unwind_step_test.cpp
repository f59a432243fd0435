// One compact-unwind step on a synthetic stack laid out from each encoding
// (frame, frameless immediate and indirect, DWARF, on x86-64 and AArch64):
// the caller's registers must be what the encoding implies. Also the
// per-image state: which images get one.
#include <gtest/gtest.h>

#include <map>

#include "byte_writer.h"
#include "elf_fixtures.h"
#include "fake_target.h"
#include "macho_image.h"
#include "macho_unwind_gen.h"
#include "vx/process.h"
#include "vx/internal/macho_unwind.h"

using namespace vxi::test;

namespace {

constexpr vx_register_id_t RBX = 3, RBP = 6, RSP = 7, R12 = 12, R13 = 13, R14 = 14, R15 = 15, RIP = 16;
constexpr vx_register_id_t X19 = 19, X20 = 20, X23 = 23, X24 = 24, FP = 29, LR = 30, SP = 31, PC = 32;
constexpr vx_register_id_t RAX = 0;

// A thread stopped in a function: its registers, the memory of its stack
// and image, and a personality that keeps the callee-saved registers.
struct FakeFrame {
	const vx_arch *arch;
	vx_register_set callee{};
	std::map<uint64_t, uint64_t> memory;
	std::vector<uint64_t> reads;

	explicit FakeFrame(vx_arch_type type) : arch(vx_arch_get(type)) { init_library(); }

	void set(vx_register_id_t id, uint64_t v) { ASSERT_TRUE(vx_register_set_store(&callee, arch, id, v)); }

	static bool read(void *closure, uint64_t address, uint64_t *value, vx_error *error)
	{
		auto *f = static_cast<FakeFrame *>(closure);
		f->reads.push_back(address);
		auto it = f->memory.find(address);
		if (it == f->memory.end()) {
			vx_error_set(error, "unmapped", address);
			return false;
		}
		*value = it->second;
		return true;
	}
	static bool inherit(void *closure, vx_register_id_t id, bool *out, vx_error *)
	{
		auto *f = static_cast<FakeFrame *>(closure);
		*out = id >= 0 && static_cast<size_t>(id) < f->arch->n_registers && (f->arch->callee_saved_mask >> id & 1);
		return true;
	}

	vx_unwind_result step(uint32_t encoding, vx_register_set &caller, uint64_t map = 0, uint32_t func_offset = 0)
	{
		macho_unwind_frame frame{arch, &callee, map, func_offset, encoding, this, read, inherit};
		vx_error error{};
		return macho_unwind_registers(&frame, &caller, &error);
	}
};

uint64_t reg(const vx_register_set &set, vx_register_id_t id)
{
	EXPECT_TRUE(vx_register_set_valid(&set, id)) << "register " << id;
	return set.md.gp[id];
}

TEST(CompactStep, X86RbpFrameRestoresSavedSlots)
{
	FakeFrame f(VX_ARCH_T_X86_64);
	const uint64_t rbp = 0x7ffe1000;
	f.set(RBP, rbp);
	f.set(RSP, rbp - 0x40);
	f.set(RIP, 0x100001234);
	f.set(R13, 0x1313);
	f.set(RAX, 0xaaaa);
	f.memory = {{rbp - 16, 0xb0b0}, {rbp - 8, 0x1212}, {rbp, 0x7ffe2000}, {rbp + 8, 0x100000500}};
	vx_register_set caller{};
	// Saved area 2 slots below RBP: RBX (1), then R12 (2).
	ASSERT_EQ(f.step(0x01000000 | 2 << 16 | 1 | 2 << 3, caller), VX_UNWIND_RESULT_SUCCESS);
	EXPECT_EQ(reg(caller, RBX), 0xb0b0u);
	EXPECT_EQ(reg(caller, R12), 0x1212u);
	EXPECT_EQ(reg(caller, RBP), 0x7ffe2000u);
	EXPECT_EQ(reg(caller, RIP), 0x100000500u);
	EXPECT_EQ(reg(caller, RSP), rbp + 16);
	EXPECT_EQ(caller.ip, 0x100000500u);
	EXPECT_EQ(caller.sp, rbp + 16);
	EXPECT_EQ(caller.fp, 0x7ffe2000u);
	// Callee-saved and untouched: inherited; scratch: unknown.
	EXPECT_EQ(reg(caller, R13), 0x1313u);
	EXPECT_FALSE(vx_register_set_valid(&caller, RAX));
}

struct Frameless {
	const char *what;
	uint32_t encoding;
	uint64_t stack;                                           // bytes the function allocated
	std::vector<std::pair<vx_register_id_t, uint64_t>> saved; // in stack order, lowest first
};

TEST(CompactStep, X86FramelessImmediate)
{
	const Frameless cases[] = {
	    {"stack field 2, no registers", 0x02000000 | 2 << 16, 16, {}},
	    // RBX, R12, R14 pushed in that order: digits 0, 0, 1.
	    {"three registers", 0x02000000 | 5 << 16 | 3 << 10 | 1, 40, {{RBX, 1}, {R12, 2}, {R14, 3}}},
	    // R15 then RBX: digits 4, 0 -> 4 * 5 + 0.
	    {"two registers out of order", 0x02000000 | 4 << 16 | 2 << 10 | 20, 32, {{R15, 5}, {RBX, 1}}},
	    // Six registers, the permutation of RBP first then the rest in order.
	    {"six registers", 0x02000000 | 7 << 16 | 6 << 10 | 5 * 120, 56,
	        {{RBP, 6}, {RBX, 1}, {R12, 2}, {R13, 3}, {R14, 4}, {R15, 5}}},
	};
	for (const Frameless &c : cases) {
		SCOPED_TRACE(c.what);
		FakeFrame f(VX_ARCH_T_X86_64);
		const uint64_t rsp = 0x7ffe0000;
		f.set(RSP, rsp);
		uint64_t at = rsp + c.stack - 8 - 8 * c.saved.size();
		for (auto [id, v] : c.saved)
			f.memory[at] = v, at += 8;
		f.memory[rsp + c.stack - 8] = 0x100000777;
		vx_register_set caller{};
		ASSERT_EQ(f.step(c.encoding, caller), VX_UNWIND_RESULT_SUCCESS);
		EXPECT_EQ(reg(caller, RIP), 0x100000777u);
		EXPECT_EQ(reg(caller, RSP), rsp + c.stack);
		for (auto [id, v] : c.saved)
			EXPECT_EQ(reg(caller, id), v) << id;
	}
}

// The operand of "sub $n, %rsp" is read where the image is loaded, not at
// its link-time address, and the adjust field counts 8-byte slots.
TEST(CompactStep, X86FramelessIndirectReadsTheLoadedOperand)
{
	FakeFrame f(VX_ARCH_T_X86_64);
	const uint64_t map = 0x555500000000, rsp = 0x7ffe0000;
	const uint32_t func = 0x1230, field = 6;
	f.set(RSP, rsp);
	f.memory[map + func + field] = 0xFFFFFFFF00000200; // only the low 32 bits
	// Operand 0x200 + adjust 2 slots = 0x210 bytes; one saved RBP (digit 5).
	const uint64_t stack = 0x210;
	f.memory[rsp + stack - 16] = 0x6666;
	f.memory[rsp + stack - 8] = 0x100000999;
	vx_register_set caller{};
	ASSERT_EQ(f.step(0x03000000 | field << 16 | 2 << 13 | 1 << 10 | 5, caller, map, func), VX_UNWIND_RESULT_SUCCESS);
	EXPECT_EQ(f.reads.front(), map + func + field);
	EXPECT_EQ(reg(caller, RBP), 0x6666u);
	EXPECT_EQ(reg(caller, RIP), 0x100000999u);
	EXPECT_EQ(reg(caller, RSP), rsp + stack);

	// An unreadable operand fails the step, and says where it was read.
	f.memory.erase(map + func + field);
	LogCapture log;
	EXPECT_EQ(f.step(0x03000000 | field << 16, caller, map, func), VX_UNWIND_RESULT_FAILURE);
	EXPECT_TRUE(LogCapture::contains(
	    ":[decode_x86_64_frameless_opcode] Failed to read subl operand from 0x555500001236: unmapped: 0x555500001236"))
	    << LogCapture::text();
}

TEST(CompactStep, X86StepsThatFail)
{
	struct Case {
		const char *what;
		uint32_t encoding;
		bool rbp_valid, rsp_valid;
	} cases[] = {
	    {"RBP frame without RBP", 0x01000000, false, true},
	    {"frameless without RSP", 0x02020000, true, false},
	    {"register count 7", 0x02020000 | 7 << 10, true, true},
	    {"permutation digit past the registers", 0x02020000 | 1 << 10 | 6, true, true},
	    {"DWARF mode is not a frame mode", 0x04000010, true, true},
	    {"unknown mode", 0x05000000, true, true},
	    {"saved register unreadable", 0x01000000 | 1 << 16 | 1, true, true},
	    {"return address unreadable", 0x02100000, true, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		FakeFrame f(VX_ARCH_T_X86_64);
		if (c.rbp_valid)
			f.set(RBP, 0x7ffe1000);
		if (c.rsp_valid)
			f.set(RSP, 0x7ffe0000);
		f.memory = {{0x7ffe1000, 1}, {0x7ffe1008, 2}, {0x7ffe0008, 3}, {0x7ffe0010, 4}};
		vx_register_set caller{};
		EXPECT_EQ(f.step(c.encoding, caller), VX_UNWIND_RESULT_FAILURE);
	}
}

TEST(CompactStep, Arm64Frame)
{
	FakeFrame f(VX_ARCH_T_AARCH64);
	const uint64_t fp = 0x16fd0000;
	f.set(FP, fp);
	f.set(SP, fp - 0x80);
	f.set(LR, 0x100000321);
	f.memory = {{fp - 8, 19}, {fp - 16, 20}, {fp - 24, 23}, {fp - 32, 24}, {fp, 0x16fd1000}, {fp + 8, 0x100000400}};
	vx_register_set caller{};
	// Pairs x19/x20 and x23/x24, and d8/d9 which are not loaded.
	ASSERT_EQ(f.step(0x04000000 | 1 | 4 | 0x100, caller), VX_UNWIND_RESULT_SUCCESS);
	EXPECT_EQ(reg(caller, X19), 19u);
	EXPECT_EQ(reg(caller, X20), 20u);
	EXPECT_EQ(reg(caller, X23), 23u);
	EXPECT_EQ(reg(caller, X24), 24u);
	EXPECT_EQ(reg(caller, FP), 0x16fd1000u);
	EXPECT_EQ(reg(caller, PC), 0x100000400u);
	EXPECT_EQ(reg(caller, SP), fp + 16);

	FakeFrame no_fp(VX_ARCH_T_AARCH64);
	EXPECT_EQ(no_fp.step(0x04000000, caller), VX_UNWIND_RESULT_FAILURE);
}

TEST(CompactStep, Arm64Frameless)
{
	FakeFrame f(VX_ARCH_T_AARCH64);
	const uint64_t sp = 0x16fe0000;
	f.set(SP, sp);
	f.set(LR, 0x100000654);
	f.memory = {{sp + 32, 19}, {sp + 24, 20}};
	vx_register_set caller{};
	// 32 bytes, x19/x20 and one floating-point pair: SP + 32 - 32.
	ASSERT_EQ(f.step(0x02000000 | 2 << 12 | 1 | 0x100, caller), VX_UNWIND_RESULT_SUCCESS);
	EXPECT_EQ(reg(caller, X19), 19u);
	EXPECT_EQ(reg(caller, X20), 20u);
	EXPECT_EQ(reg(caller, SP), sp);
	EXPECT_EQ(reg(caller, PC), 0x100000654u);

	// The return address is in LR; without it the step fails.
	FakeFrame no_lr(VX_ARCH_T_AARCH64);
	no_lr.set(SP, sp);
	EXPECT_EQ(no_lr.step(0x02000000 | 2 << 12, caller), VX_UNWIND_RESULT_FAILURE);
	FakeFrame no_sp(VX_ARCH_T_AARCH64);
	no_sp.set(LR, 1);
	EXPECT_EQ(no_sp.step(0x02000000, caller), VX_UNWIND_RESULT_FAILURE);
}

TEST(CompactStep, DwarfModeGivesTheFdeOffset)
{
	struct Case {
		vx_arch_type arch;
		uint32_t encoding;
		bool dwarf;
		uint32_t fde;
	} cases[] = {
	    {VX_ARCH_T_X86_64, 0x04000123, true, 0x123},
	    {VX_ARCH_T_X86_64, 0x04FFFFFF, true, 0xFFFFFF},
	    {VX_ARCH_T_X86_64, 0x03000123, false, 0},
	    {VX_ARCH_T_AARCH64, 0x03000456, true, 0x456},
	    {VX_ARCH_T_AARCH64, 0x04000456, false, 0},
	};
	for (const Case &c : cases) {
		uint32_t fde = 0;
		EXPECT_EQ(macho_unwind_dwarf_fde(c.arch, c.encoding, &fde), c.dwarf) << std::hex << c.encoding;
		EXPECT_EQ(fde, c.fde) << std::hex << c.encoding;
	}
}

// Images of either architecture with a version-1 "__unwind_info" of at
// least a header get a compact unwinder; nothing else does.
TEST(CompactState, WhichImagesGetOne)
{
	UnwindInfo u;
	u.pages.push_back({true, {{0x1000, 0x01000000}}});
	u.end = 0x1100;
	Bytes info = u.build();
	Bytes version2 = info;
	put32(version2, 0, 2);
	struct Case {
		const char *what;
		uint32_t cputype;
		Bytes section;
		bool with_section;
		bool accepted;
	} cases[] = {
	    {"x86-64", kMachoX86_64, info, true, true},
	    {"arm64", kMachoArm64, info, true, true},
	    {"no __unwind_info", kMachoX86_64, {}, false, false},
	    {"version 2", kMachoX86_64, version2, true, false},
	    {"shorter than the header", kMachoX86_64, Bytes(info.begin(), info.begin() + 27), true, false},
	    {"other architecture", 0x00000012, info, true, false},
	};
	TempDir dir;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		MachoImage img;
		img.cputype = c.cputype;
		MachoSegment text{"__TEXT", 0x100000000, 0x4000, 5, {{"__text", "", 0x100001000, Bytes(0x100, 0x90), 4}}};
		if (c.with_section)
			text.sections.push_back({"__unwind_info", "", 0x100002000, c.section, 2});
		img.segments.push_back(text);
		BfPtr bf = open_image(dir, img.build());
		ASSERT_NE(bf, nullptr);
		void *state = vx_macho_unwind_bf(bf.get());
		EXPECT_EQ(state != nullptr, c.accepted);
		if (state != nullptr) {
			auto *s = static_cast<macho_unwind *>(state);
			EXPECT_EQ(static_cast<size_t>(s->end - s->start), c.section.size());
			EXPECT_EQ(s->bf, bf.get());
		}
		vx_macho_unwind_list_deinit(state);
	}
	// Not a Mach-O file.
	ElfImage elf;
	elf.add(section(".text", SHT_PROGBITS, Bytes(16, 0x90)));
	BfPtr bf = open_image(dir, elf.build(), "elf");
	ASSERT_NE(bf, nullptr);
	EXPECT_EQ(vx_macho_unwind_bf(bf.get()), nullptr);
}

// DWARF-mode functions go to the DWARF unwinder of "__eh_frame"; without
// that section the hand-off fails, and keeps failing without trying again.
TEST(CompactState, DwarfHandOffFailsWithoutAnEhFrame)
{
	UnwindInfo u;
	u.pages.push_back({true, {{0x1000, 0x04000040}}});
	u.end = 0x1100;
	TempDir dir;
	MachoImage img;
	img.segments.push_back({"__TEXT", 0x100000000, 0x4000, 5,
	    {{"__text", "", 0x100001000, Bytes(0x100, 0x90), 4}, {"__unwind_info", "", 0x100002000, u.build(), 2}}});
	BfPtr bf = open_image(dir, img.build());
	ASSERT_NE(bf, nullptr);
	auto *state = static_cast<macho_unwind *>(vx_macho_unwind_bf(bf.get()));
	ASSERT_NE(state, nullptr);
	macho_unwind_found found{};
	vx_error error{};
	ASSERT_TRUE(macho_unwind_lookup({state->start, state->end}, 0x1010, &found, &error));
	uint32_t fde = 0;
	ASSERT_TRUE(macho_unwind_dwarf_fde(VX_ARCH_T_X86_64, found.encoding, &fde));
	EXPECT_EQ(fde, 0x40u);

	// The step hands the function found at its ip to the DWARF unwinder.
	FakeFrame f(VX_ARCH_T_X86_64);
	f.set(RIP, 0x1010);
	f.set(RSP, 0x7ffe0000);
	for (int attempt = 0; attempt < 2; attempt++) {
		macho_unwind_frame frame{f.arch, &f.callee, 0, 0, 0, &f, FakeFrame::read, FakeFrame::inherit};
		vx_register_set caller{};
		EXPECT_EQ(macho_unwind_frame_step(state, &frame, false, &caller, &error), VX_UNWIND_RESULT_FAILURE);
		EXPECT_EQ(state->state & MACHO_UNWIND_DWARF_FAILED, MACHO_UNWIND_DWARF_FAILED);
		EXPECT_EQ(error.error, 0x40u);
		EXPECT_EQ(state->func_offset, 0x1000u);
	}
	vx_macho_unwind_list_deinit(state);
}

} // namespace

namespace {

// A dylib loaded at 0x7f0000000000 with two functions: 0x1000, an RBP
// frame; 0x1010, frameless with 16 bytes and nothing saved.
struct TwoFunctions {
	TempDir dir;
	BfPtr bf;
	macho_unwind *state = nullptr;

	TwoFunctions()
	{
		UnwindInfo u;
		u.pages.push_back({true, {{0x1000, 0x01000000}, {0x1010, 0x02020000}}});
		u.end = 0x1100;
		MachoImage img;
		img.filetype = kMachoDylib;
		img.segments.push_back({"__TEXT", 0, 0x4000, 5,
		    {{"__text", "", 0x1000, Bytes(0x100, 0x90), 4}, {"__unwind_info", "", 0x2000, u.build(), 2}}});
		bf = open_image(dir, img.build());
		if (bf != nullptr) {
			bf->map = 0x7f0000000000;
			state = static_cast<macho_unwind *>(vx_macho_unwind_bf(bf.get()));
		}
	}
	~TwoFunctions() { vx_macho_unwind_list_deinit(state); }
};

// A whole step from the frame's ip: the lookup in the image's section, at
// ip - 1 for a caller frame, then the encoding found.
TEST(CompactState, StepsFromTheInstructionPointer)
{
	TwoFunctions image;
	ASSERT_NE(image.state, nullptr);
	vx_bf *bf = image.bf.get();
	macho_unwind *state = image.state;

	FakeFrame f(VX_ARCH_T_X86_64);
	const uint64_t rbp = 0x7ffe1000, rsp = 0x7ffe0000;
	f.set(RBP, rbp);
	f.set(RSP, rsp);
	// The call ending the function at 0x1000 returns to 0x1010.
	f.set(RIP, bf->map + 0x1010);
	f.memory = {{rbp, 0x7ffe2000}, {rbp + 8, 0x1111}, {rsp + 8, 0x2222}};
	struct Case {
		bool outer;
		uint32_t func_offset;
		uint64_t rip;
	} cases[] = {{true, 0x1000, 0x1111}, {false, 0x1010, 0x2222}};
	for (const Case &c : cases) {
		macho_unwind_frame frame{f.arch, &f.callee, 0, 0, 0, &f, FakeFrame::read, FakeFrame::inherit};
		vx_register_set caller{};
		vx_error error{};
		ASSERT_EQ(macho_unwind_frame_step(state, &frame, c.outer, &caller, &error), VX_UNWIND_RESULT_SUCCESS)
		    << vx_error_message(&error);
		EXPECT_EQ(state->func_offset, c.func_offset);
		EXPECT_EQ(reg(caller, RIP), c.rip);
	}
	// Outside the section's functions.
	f.set(RIP, bf->map + 0x1100);
	macho_unwind_frame frame{f.arch, &f.callee, 0, 0, 0, &f, FakeFrame::read, FakeFrame::inherit};
	vx_register_set caller{};
	vx_error error{};
	EXPECT_EQ(macho_unwind_frame_step(state, &frame, false, &caller, &error), VX_UNWIND_RESULT_FAILURE);
	EXPECT_STREQ(error.message, "Unable to locate index page for %#llx");
	EXPECT_EQ(error.error, 0x1100u);
}

} // namespace


namespace {

// The cursor's step: the process's memory read through the process
// object, the caller's registers replacing the cursor's.
TEST(CompactCursor, StepsAProcessFrame)
{
	TwoFunctions image;
	ASSERT_NE(image.state, nullptr);
	vx_bf *bf = image.bf.get();
	macho_unwind *state = image.state;

	FakeTarget fake(426160);
	const uint64_t rbp = 0x7ffe1000;
	ByteWriter<Bytes> stack;
	stack.u64(0x7ffe2000).u64(bf->map + 0x1050);
	fake.memory(rbp, stack.b);
	FakeProcess fp(fake);
	ASSERT_TRUE(fp.attached) << vx_error_message(&fp.error);

	vx_unwind_cursor callee_of_callee{}, callee{};
	callee.callee = &callee_of_callee;
	vx_unwind_cursor cursor{};
	cursor.process = &fp.process;
	cursor.flags = VX_UNWIND_CURSOR_F_REGISTERS;
	const vx_arch *arch = &x86_64_arch;
	vx_register_set_store(&cursor.registers, arch, RBP, rbp);
	vx_register_set_store(&cursor.registers, arch, RSP, rbp - 0x20);
	vx_register_set_store(&cursor.registers, arch, RBX, 0xb0b0);
	// A return address just past the function at 0x1000.
	vx_register_set_store(&cursor.registers, arch, RIP, bf->map + 0x1010);
	cursor.callee = &callee;

	vx_error error{};
	ASSERT_EQ(vx_macho_unwind(state, &cursor, &error), VX_UNWIND_RESULT_SUCCESS) << vx_error_message(&error);
	EXPECT_EQ(state->func_offset, 0x1000u);
	EXPECT_EQ(cursor.registers.ip, bf->map + 0x1050);
	EXPECT_EQ(cursor.registers.sp, rbp + 16);
	EXPECT_EQ(cursor.registers.fp, 0x7ffe2000u);
	EXPECT_EQ(reg(cursor.registers, RBX), 0xb0b0u);

	// Without a process, without registers, or with the stack unreadable.
	vx_unwind_cursor bare{};
	EXPECT_EQ(vx_macho_unwind(state, &bare, &error), VX_UNWIND_RESULT_FAILURE);
	EXPECT_STREQ(error.message, "No process context");
	bare.process = &fp.process;
	EXPECT_EQ(vx_macho_unwind(state, &bare, &error), VX_UNWIND_RESULT_FAILURE);
	EXPECT_STREQ(error.message, "cannot unwind frame without registers");
	vx_register_set_store(&cursor.registers, arch, RBP, 0x10000);
	vx_register_set_store(&cursor.registers, arch, RIP, bf->map + 0x1004);
	vx_register_set before = cursor.registers;
	EXPECT_EQ(vx_macho_unwind(state, &cursor, &error), VX_UNWIND_RESULT_FAILURE);
	EXPECT_EQ(memcmp(&before, &cursor.registers, sizeof(before)), 0) << "a failed step leaves the cursor";
}

// An x86-64 "__eh_frame" of one CIE ('zR', pc-relative sdata4 pointers:
// CFA = rsp + 16, rip at CFA - 8) and, at fde_offset, one FDE adding rbp at
// CFA - 16 for the function at func; the section is at addr.
Bytes eh_frame(uint64_t addr, uint64_t func, uint32_t *fde_offset)
{
	ByteWriter<Bytes> cie;
	cie.u32(0).u8(1).str("zR").uleb(1).sleb(-8).uleb(16).uleb(1).u8(0x1b);
	cie.u8(0x0c).uleb(7).uleb(16); // DW_CFA_def_cfa rsp, 16
	cie.u8(0x80 | 16).uleb(1);     // DW_CFA_offset rip, 1 * -8
	while ((cie.b.size() + 4) % 8 != 0)
		cie.u8(0); // DW_CFA_nop
	ByteWriter<Bytes> out;
	out.u32(cie.b.size()).raw(cie.b);
	*fde_offset = static_cast<uint32_t>(out.b.size());
	ByteWriter<Bytes> fde;
	fde.u32(*fde_offset + 4);                                         // back to the CIE
	fde.u32(static_cast<uint32_t>(func - (addr + *fde_offset + 8))); // pc_begin, pc-relative
	fde.u32(0x100).uleb(0);
	fde.u8(0x80 | 6).uleb(2); // DW_CFA_offset rbp, 2 * -8
	while ((fde.b.size() + 4) % 8 != 0)
		fde.u8(0);
	out.u32(fde.b.size()).raw(fde.b);
	return out.b;
}

// A DWARF-mode function: the step applies the FDE the encoding names in
// "__eh_frame" to the process's stack.
TEST(CompactCursor, StepsADwarfModeFrameThroughEhFrame)
{
	uint32_t fde_offset = 0;
	Bytes eh = eh_frame(0x3000, 0x1000, &fde_offset);
	UnwindInfo u;
	// The function at 0x1080 names an FDE past the section's end.
	u.pages.push_back({true, {{0x1000, 0x04000000 | fde_offset}, {0x1080, 0x0400fff0}}});
	u.end = 0x1100;
	TempDir dir;
	MachoImage img;
	img.filetype = kMachoDylib;
	img.segments.push_back({"__TEXT", 0, 0x4000, 5,
	    {{"__text", "", 0x1000, Bytes(0x100, 0x90), 4}, {"__unwind_info", "", 0x2000, u.build(), 2},
	        {"__eh_frame", "", 0x3000, eh, 3}}});
	BfPtr bf = open_image(dir, img.build());
	ASSERT_NE(bf, nullptr);
	bf->map = 0x7f0000000000;
	auto *state = static_cast<macho_unwind *>(vx_macho_unwind_bf(bf.get()));
	ASSERT_NE(state, nullptr);

	FakeTarget fake(426161);
	const uint64_t rsp = 0x7ffe1000;
	ByteWriter<Bytes> stack;
	stack.u64(0x7ffe2000).u64(0x400abc); // saved rbp, return address
	fake.memory(rsp, stack.b);
	FakeProcess fp(fake);
	ASSERT_TRUE(fp.attached) << vx_error_message(&fp.error);

	vx_unwind_cursor cursor{};
	cursor.process = &fp.process;
	cursor.flags = VX_UNWIND_CURSOR_F_REGISTERS;
	const vx_arch *arch = &x86_64_arch;
	vx_register_set_store(&cursor.registers, arch, RBP, 0x1234);
	vx_register_set_store(&cursor.registers, arch, RSP, rsp);
	vx_register_set_store(&cursor.registers, arch, RIP, bf->map + 0x1040);

	vx_error error{};
	ASSERT_EQ(vx_macho_unwind(state, &cursor, &error), VX_UNWIND_RESULT_SUCCESS) << vx_error_message(&error);
	EXPECT_EQ(state->state & MACHO_UNWIND_DWARF_READY, MACHO_UNWIND_DWARF_READY);
	EXPECT_EQ(cursor.registers.ip, 0x400abcu);
	EXPECT_EQ(cursor.registers.sp, rsp + 16);
	EXPECT_EQ(cursor.registers.fp, 0x7ffe2000u);

	// An FDE offset past "__eh_frame" fails that step only.
	vx_register_set_store(&cursor.registers, arch, RIP, bf->map + 0x1090);
	EXPECT_EQ(vx_macho_unwind(state, &cursor, &error), VX_UNWIND_RESULT_FAILURE);
	EXPECT_STREQ(error.message, "invalid FDE offset exceeded eh_frame section length");
	EXPECT_EQ(cursor.registers.ip, bf->map + 0x1090) << "a failed step leaves the cursor";
	EXPECT_EQ(state->state & MACHO_UNWIND_DWARF_FAILED, 0u);
	vx_macho_unwind_list_deinit(state);
}

// Registered as a per-file unwinder at start-up.
TEST(CompactCursor, RegisteredAtStartUp)
{
	init_library();
	uint32_t n = 0;
	const vx_unwind_file_adapter *list = vx_unwind_file_adapters(&n);
	bool found = false;
	for (uint32_t i = 0; i < n; i++)
		found = found || (list[i].init == vx_macho_unwind_bf && list[i].unwind == vx_macho_unwind &&
		                     list[i].deinit == vx_macho_unwind_list_deinit);
	EXPECT_TRUE(found);
}

} // namespace
