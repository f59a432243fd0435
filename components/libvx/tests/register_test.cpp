/*
 * Checks how a kernel x86-64 register block fills a vx_register_set, how single stores turn pseudo
 * ids into each architecture's own sp, fp and ip ids while setting validity bits and mirror
 * fields, and the constant architecture tables: lookup by type and by uname machine name, masks,
 * register names and DWARF numbering. numbered_block gives each kernel word a value that names its
 * index, so a wrong mapping shows which word was taken. Stores are checked on zeroed sets, so any
 * refused store must leave every byte at zero.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sys/user.h>

#include "vx/register.h"

namespace {

// Each kernel word holds 0x1000 + its index, so a value names the word it
// came from.
struct user_regs_struct numbered_block()
{
	// The static_assert ties the word count to the kernel's struct, so the copy fills every field.
	struct user_regs_struct regs;
	static_assert(sizeof regs == VX_REGISTER_LINUX_X86_64_WORDS * 8);
	uint64_t words[VX_REGISTER_LINUX_X86_64_WORDS];
	for (int i = 0; i < VX_REGISTER_LINUX_X86_64_WORDS; i++)
		words[i] = 0x1000 + i;
	memcpy(&regs, words, sizeof regs);
	return regs;
}

TEST(RegisterSet, InitTakesEachRegisterFromItsKernelWord)
{
	struct user_regs_struct regs = numbered_block();
	struct vx_register_set set = {};
	vx_register_set_init(&set, reinterpret_cast<const uint64_t *>(&regs));

	// All 24 x86_64 ids are marked valid: the low 24 bits of the first map word and none of the
	// second.
	EXPECT_EQ(set.md.a_gp.map[0], 0x00ffffffu);
	EXPECT_EQ(set.md.a_gp.map[1], 0u);
	// Read back through the names of struct user_regs_struct.
	const struct {
		const char *name;
		unsigned long long value;
	} expected[] = {
	    {"rax", regs.rax}, {"rdx", regs.rdx}, {"rcx", regs.rcx}, {"rbx", regs.rbx},
	    {"rsi", regs.rsi}, {"rdi", regs.rdi}, {"rbp", regs.rbp}, {"rsp", regs.rsp},
	    {"r8", regs.r8}, {"r9", regs.r9}, {"r10", regs.r10}, {"r11", regs.r11},
	    {"r12", regs.r12}, {"r13", regs.r13}, {"r14", regs.r14}, {"r15", regs.r15},
	    {"rip", regs.rip}, {"cs", regs.cs}, {"ss", regs.ss}, {"ds", regs.ds},
	    {"es", regs.es}, {"fs", regs.fs}, {"gs", regs.gs}, {"eflags", regs.eflags},
	};
	ASSERT_EQ(std::size(expected), x86_64_arch.n_registers);
	// vx ids do not follow the kernel's word order: id 0, rax, receives word 10, value 0x100a.
	for (size_t id = 0; id < std::size(expected); id++) {
		EXPECT_STREQ(x86_64_arch.register_name_lut[id], expected[id].name);
		EXPECT_EQ(set.md.gp[id], expected[id].value) << expected[id].name;
	}
	EXPECT_EQ(set.fp, regs.rbp);
	EXPECT_EQ(set.sp, regs.rsp);
	EXPECT_EQ(set.ip, regs.rip);
}

// Stores 0xabcd under one id on an empty set. Pseudo ids resolve to the architecture's own
// register, x86_64 ip 16, sp 7, fp 6 and aarch64 32, 31, 29, and also set the matching mirror
// field; a negative id or one at or past n_registers, 24 for x86_64 and 33 for aarch64, is
// refused.
TEST(RegisterSet, StoreMapsPseudoIdsAndRejectsIdsOutsideTheArchitecture)
{
	const struct {
		const struct vx_arch *arch;
		vx_register_id_t id;
		bool stored;
		vx_register_id_t slot;     // id the value lands in
		// Pointer to the mirror field the store should also set.
		vx_register_gp_t vx_register_set::*mirror; // null: no mirror
	} cases[] = {
	    {&x86_64_arch, VX_REGISTER_PSEUDO_IP, true, 16, &vx_register_set::ip},
	    {&x86_64_arch, VX_REGISTER_PSEUDO_SP, true, 7, &vx_register_set::sp},
	    {&x86_64_arch, VX_REGISTER_PSEUDO_FP, true, 6, &vx_register_set::fp},
	    {&x86_64_arch, 3, true, 3, nullptr},
	    {&x86_64_arch, 23, true, 23, nullptr},
	    {&x86_64_arch, 24, false, 0, nullptr},
	    {&x86_64_arch, 30, false, 0, nullptr},
	    {&x86_64_arch, -1, false, 0, nullptr},
	    {&x86_64_arch, 0x7FFFFFFB, false, 0, nullptr},
	    {&aarch64_arch, VX_REGISTER_PSEUDO_IP, true, 32, &vx_register_set::ip},
	    {&aarch64_arch, VX_REGISTER_PSEUDO_SP, true, 31, &vx_register_set::sp},
	    {&aarch64_arch, VX_REGISTER_PSEUDO_FP, true, 29, &vx_register_set::fp},
	    {&aarch64_arch, 30, true, 30, nullptr},
	    {&aarch64_arch, 33, false, 0, nullptr},
	    {&aarch64_arch, 36, false, 0, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.arch->arch_type << " id " << c.id);
		struct vx_register_set set = {};
		EXPECT_EQ(vx_register_set_store(&set, c.arch, c.id, 0xabcd), c.stored);
		if (!c.stored) {
			struct vx_register_set zero = {};
			EXPECT_EQ(memcmp(&set, &zero, sizeof set), 0) << "a refused store changes nothing";
			continue;
		}
		EXPECT_EQ(set.md.gp[c.slot], 0xabcdu);
		EXPECT_TRUE(vx_register_set_valid(&set, c.slot));
		// Exactly one validity bit is set across both map words.
		uint32_t bits = __builtin_popcount(set.md.a_gp.map[0]) + __builtin_popcount(set.md.a_gp.map[1]);
		EXPECT_EQ(bits, 1u);
		// Only the mirror of the pseudo id changes; plain ids leave ip, sp and fp at 0.
		for (auto m : {&vx_register_set::ip, &vx_register_set::sp, &vx_register_set::fp})
			EXPECT_EQ(set.*m, m == c.mirror ? 0xabcdu : 0u);
	}
}

// aarch64 id 32 is bit 0 of the second map word and id 0 bit 0 of the first. The pseudo IP store
// lands in id 32 again, replacing 1 with 3 and setting ip, with no new bit.
TEST(RegisterSet, StoreKeepsEarlierBitsAndOverwritesValues)
{
	struct vx_register_set set = {};
	ASSERT_TRUE(vx_register_set_store(&set, &aarch64_arch, 32, 1));
	ASSERT_TRUE(vx_register_set_store(&set, &aarch64_arch, 0, 2));
	ASSERT_TRUE(vx_register_set_store(&set, &aarch64_arch, VX_REGISTER_PSEUDO_IP, 3));
	EXPECT_EQ(set.md.a_gp.map[0], 1u);
	EXPECT_EQ(set.md.a_gp.map[1], 1u);
	EXPECT_EQ(set.md.gp[32], 3u);
	EXPECT_EQ(set.ip, 3u);
}

// VX_ARCH_T_UNKNOWN resolves to the x86_64 description, and an out-of-range type to null.
TEST(Arch, DescriptionsByTypeAndMachineName)
{
	EXPECT_EQ(vx_arch_get(VX_ARCH_T_X86_64), &x86_64_arch);
	EXPECT_EQ(vx_arch_get(VX_ARCH_T_AARCH64), &aarch64_arch);
	EXPECT_EQ(vx_arch_get(VX_ARCH_T_UNKNOWN), &x86_64_arch);
	EXPECT_EQ(vx_arch_get(static_cast<vx_arch_type>(3)), nullptr);
	EXPECT_EQ(vx_arch_get_live(), &x86_64_arch);

	// Machine names match regardless of case and accept amd64, arm64 and x86_64h; other names, the
	// empty string and null give VX_ARCH_T_UNKNOWN.
	const struct {
		const char *machine;
		vx_arch_type type;
	} names[] = {
	    {nullptr, VX_ARCH_T_UNKNOWN}, {"x86_64", VX_ARCH_T_X86_64}, {"X86_64", VX_ARCH_T_X86_64},
	    {"amd64", VX_ARCH_T_X86_64}, {"x86_64h", VX_ARCH_T_X86_64}, {"AArch64", VX_ARCH_T_AARCH64},
	    {"arm64", VX_ARCH_T_AARCH64}, {"armv7l", VX_ARCH_T_UNKNOWN}, {"i686", VX_ARCH_T_UNKNOWN},
	    {"x86", VX_ARCH_T_UNKNOWN}, {"", VX_ARCH_T_UNKNOWN},
	};
	for (const auto &n : names)
		EXPECT_EQ(vx_arch_type_from_uname_machine(n.machine), n.type) << (n.machine ? n.machine : "null");
}

TEST(Arch, ConstantTables)
{
	const struct {
		const struct vx_arch *arch;
		vx_arch_type type;
		size_t n;
		vx_register_mask_t callee_saved, scratch, primary;
		vx_register_id_t sp, fp, ip;
		const char *first, *last;
	} tables[] = {
	    {&x86_64_arch, VX_ARCH_T_X86_64, 24, 0xf048, 0xf37, 0x100c0, 7, 6, 16, "rax", "eflags"},
	    {&aarch64_arch, VX_ARCH_T_AARCH64, 33, 0x3ff80000, 0xff, 0x1a0000000, 31, 29, 32, "x0", "pc"},
	};
	// For x86_64 the primary mask is 1 << 7 | 1 << 6 | 1 << 16 = 0x100c0; for aarch64 it is 1 <<
	// 31 | 1 << 29 | 1 << 32 = 0x1a0000000.
	for (const auto &t : tables) {
		EXPECT_EQ(t.arch->arch_type, t.type);
		EXPECT_EQ(t.arch->n_registers, t.n);
		EXPECT_EQ(t.arch->callee_saved_mask, t.callee_saved);
		EXPECT_EQ(t.arch->scratch_mask, t.scratch);
		EXPECT_EQ(t.arch->primary_mask, t.primary);
		EXPECT_EQ(t.arch->register_width, 8u);
		EXPECT_EQ(t.arch->sp_register_id, t.sp);
		EXPECT_EQ(t.arch->fp_register_id, t.fp);
		EXPECT_EQ(t.arch->ip_register_id, t.ip);
		EXPECT_STREQ(t.arch->register_name_lut[0], t.first);
		EXPECT_STREQ(t.arch->register_name_lut[t.n - 1], t.last);
		// The primary mask names exactly the three designated registers.
		EXPECT_EQ(t.arch->primary_mask, (1ull << t.sp) | (1ull << t.fp) | (1ull << t.ip));
	}
	// aarch64 id 31 is named sp, matching its sp_register_id.
	EXPECT_STREQ(aarch64_arch.register_name_lut[31], "sp");
	EXPECT_STREQ(x86_64_arch.register_name_lut[7], "rsp");
}

// x86_64 ids follow the System V DWARF numbers 0 to 16, rax through the return address slot rip,
// so those map to themselves; 49 to 55, rflags and es, cs, ss, ds, fs, gs, map to ids 23, 20, 17,
// 18, 19, 21 and 22. aarch64 maps 0 to 32 to themselves. Most other numbers, negatives and both
// extremes included, return n_registers, 24 or 33, an id that stores refuse.
TEST(Arch, DwarfRegisterNumbers)
{
	const struct {
		int64_t dwarf;
		vx_register_id_t x86_64, aarch64;
	} cases[] = {
	    {0, 0, 0}, {6, 6, 6}, {7, 7, 7}, {16, 16, 16}, {17, 24, 17}, {29, 24, 29}, {31, 24, 31},
	    {32, 24, 32}, {33, 24, 33}, {48, 24, 33}, {49, 23, 33}, {50, 20, 33}, {51, 17, 33},
	    {52, 18, 33}, {53, 19, 33}, {54, 21, 33}, {55, 22, 33}, {56, 24, 33}, {57, 24, 33},
	    {58, 21, 33}, {59, 24, 33}, {-1, 24, 33}, {INT64_MIN, 24, 33}, {INT64_MAX, 24, 33},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(x86_64_arch.dwarf_register_id(c.dwarf), c.x86_64) << c.dwarf;
		EXPECT_EQ(aarch64_arch.dwarf_register_id(c.dwarf), c.aarch64) << c.dwarf;
	}
}

} // namespace
