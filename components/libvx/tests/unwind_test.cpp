// The generic unwinder over a fake target: the step's order (file unwinder,
// OS, fallback), its plausibility checks, the x86-64 and AArch64 fallbacks
// and the image lookup.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cfi_oracle.h"
#include "elf_fixtures.h"
#include "fake_target.h"
#include "vx/internal/md_unwind.h"
#include "vx/pmap.h"
#include "vx/process.h"
#include "vx/vx_unwind.h"

using namespace vxi::test;
namespace fs = std::filesystem;

namespace {

constexpr pid_t kPid = 4242;
constexpr uint64_t kStack = 0x7ff000000000;
constexpr uint64_t kAnon = 0x10000000;
constexpr uint64_t kText = 0x400000;
constexpr uint64_t kData = 0x401000; // the program's writable data
constexpr uint64_t kReadOnly = 0x10001000;
constexpr uint64_t kOffMap = 0x20000000; // readable, but in no mapping

// Word indexes of the kernel's x86-64 register block.
enum { kBlockRbp = 4, kBlockRip = 16, kBlockRsp = 19, kBlockWords = 27 };

const char *const kMaps =
    "00400000-00401000 r-xp 00000000 08:01 1 /fake/prog\n"
    "00401000-00402000 rw-p 00001000 08:01 1 /fake/prog\n"
    "10000000-10001000 rw-p 00000000 00:00 0 \n"
    "10001000-10002000 r--p 00000000 00:00 0 \n"
    "7ff000000000-7ff000010000 rw-p 00000000 00:00 0 [stack]\n";

Bytes words(std::initializer_list<uint64_t> values)
{
	Bytes b;
	for (uint64_t v : values)
		append64(b, v);
	return b;
}

// A fake process with one thread whose rip, rsp and rbp are given (0:
// absent), stepped through the real unwinder.
struct Stepper {
	FakeTarget fake{kPid};
	std::unique_ptr<FakeProcess> p;
	vx_unwind_cursor cursor{};
	vx_error error{};

	Stepper(uint64_t rip, uint64_t rsp, uint64_t rbp, std::vector<std::pair<uint64_t, Bytes>> memory,
	    const char *maps = kMaps, bool exact = true)
	{
		fake.maps(maps);
		if (!exact)
			fake.inexact();
		for (auto &[base, bytes] : memory)
			fake.memory(base, bytes);
		fake.thread(kPid, std::vector<uint64_t>(kBlockWords, 0));
		p = std::make_unique<FakeProcess>(fake);
		EXPECT_TRUE(p->attached) << vx_error_message(&p->error);
		EXPECT_TRUE(vx_unwind_init_live(&p->process.unwind, &p->process, kPid, &error));
		vx_thread *t = vx_process_thread_get(&p->process, kPid);
		vx_register_set &r = t->cursor.registers;
		r = {};
		const std::pair<vx_register_id_t, uint64_t> set[] = {{16, rip}, {7, rsp}, {6, rbp}};
		for (auto [id, v] : set)
			if (v != 0)
				vx_register_set_store(&r, &x86_64_arch, id, v);
		EXPECT_TRUE(vx_unwind_cursor_init_thread(&cursor, t, &error));
	}
	uint64_t reg(vx_register_id_t id) const { return cursor.registers.md.gp[id]; }
};

TEST(UnwindFallbackX86, RipWhereNoCodeIsReturnsToTheWordAtRsp)
{
	// rip outside every mapping or in writable data that is not executable: the
	// call pushed the return address at rsp, so the caller's rsp is above
	// it. In the text, the frame chain answers instead.
	const struct {
		uint64_t rip;
		bool exact, bad;
	} cases[] = {
	    {0, true, true},
	    {0xdead0000, true, true},
	    {kAnon + 0x40, true, true}, // rw-p data
	    {kText + 0x40, true, false},
	    // In an exact map read-only data holds no code.
	    {kReadOnly + 0x40, true, true},
	    // Read-only is how a dump without a map of the process marks every
	    // range, its code too: not known to be data.
	    {kReadOnly + 0x40, false, false},
	    {kAnon + 0x40, false, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << std::hex << c.rip << (c.exact ? " exact" : " inexact"));
		Stepper s(c.rip, kStack + 0x100, kStack + 0x200,
		    {{kStack + 0x100, words({kText + 0x123}) + Bytes(0xf8, 0) + words({kStack + 0x300, kText + 0x10})}}, kMaps,
		    c.exact);
		vx_register_set_store(&s.cursor.registers, &x86_64_arch, 16, c.rip); // a pc of 0 is a value too
		EXPECT_EQ(vx_unwind_vx(&s.cursor, &s.error), VX_UNWIND_RESULT_SUCCESS);
		EXPECT_EQ(s.reg(16), c.bad ? kText + 0x123 : kText + 0x10);
		EXPECT_EQ(s.cursor.registers.ip, s.reg(16));
		EXPECT_EQ(s.reg(7), c.bad ? kStack + 0x108 : kStack + 0x210);
		EXPECT_EQ(s.cursor.registers.sp, s.reg(7));
		EXPECT_TRUE(s.cursor.flags & VX_UNWIND_CURSOR_F_FALLBACK);
	}
}

// Only the innermost frame or one a signal interrupted can have called
// where no code is: a caller's pc is a return address, and the word at its
// rsp none of its own.
TEST(UnwindFallbackX86, OnlyAnInterruptedFrameReturnsToTheWordAtRsp)
{
	const struct {
		const char *what;
		uint32_t flags;
		uint64_t rip, rsp;
	} cases[] = {
	    {"innermost", 0, kText + 0x123, kStack + 0x108},
	    {"restored from a signal frame", VX_UNWIND_CURSOR_F_CALLER | VX_UNWIND_CURSOR_F_SIGNAL, kText + 0x123,
		kStack + 0x108},
	    {"a caller", VX_UNWIND_CURSOR_F_CALLER, kText + 0x10, kStack + 0x210},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		Stepper s(0xdead0000, kStack + 0x100, kStack + 0x200,
		    {{kStack + 0x100, words({kText + 0x123}) + Bytes(0xf8, 0) + words({kStack + 0x300, kText + 0x10})}});
		s.cursor.flags |= c.flags;
		EXPECT_EQ(vx_unwind_vx(&s.cursor, &s.error), VX_UNWIND_RESULT_SUCCESS);
		EXPECT_EQ(s.reg(16), c.rip);
		EXPECT_EQ(s.reg(7), c.rsp);
	}
}

// In an exact map neither the frame record nor the scan takes a return
// address into a file's read-only data.
TEST(UnwindFallbackX86, ReadOnlyDataHoldsNoReturnAddressInAnExactMap)
{
	constexpr uint64_t kRodata = 0x402000;
	std::string maps = std::string(kMaps) + "00402000-00403000 r--p 00002000 08:01 1 /fake/prog\n";
	// The record at rbp = rsp returns into .rodata; above it the scan meets
	// that word, then one into the text.
	const Bytes stack = words({kStack + 0x180, kRodata + 0x30, kText + 0x44});
	for (bool exact : {true, false}) {
		SCOPED_TRACE(exact ? "exact" : "inexact");
		Stepper s(kText + 0x50, kStack + 0x100, kStack + 0x100, {{kStack + 0x100, stack}}, maps.c_str(), exact);
		ASSERT_EQ(vx_unwind_vx(&s.cursor, &s.error), VX_UNWIND_RESULT_SUCCESS);
		EXPECT_EQ(s.reg(16), exact ? kText + 0x44 : kRodata + 0x30);
		EXPECT_EQ(s.reg(7), exact ? kStack + 0x118 : kStack + 0x110);
	}
}

TEST(UnwindFallbackX86, BadRipWithAWordThatReturnsToNoCodeFallsToTheFrameChain)
{
	// Unmapped, or in the program's writable data.
	for (uint64_t word : {uint64_t{0x5555}, kData + 0x40}) {
		SCOPED_TRACE(word);
		Stepper s(0xdead0000, kStack + 0x100, kStack + 0x200,
		    {{kStack + 0x100, words({word}) + Bytes(0xf8, 0) + words({kStack + 0x300, kText + 0x10})}});
		EXPECT_EQ(vx_unwind_vx(&s.cursor, &s.error), VX_UNWIND_RESULT_SUCCESS);
		EXPECT_EQ(s.reg(16), kText + 0x10);
		EXPECT_EQ(s.reg(7), kStack + 0x210);
		EXPECT_EQ(s.reg(6), kStack + 0x300);
	}
}

TEST(UnwindFallbackX86, FrameRecordThatIsNoCallersAbandonsTheChainForTheScan)
{
	// The record at rbp = kStack + 0x180; the words at rsp: one byte past
	// the start of an anonymous mapping, a stack address, a word whose
	// predecessor byte is in the program's writable data, then one whose
	// predecessor byte is in its code.
	const struct {
		const char *what;
		uint64_t saved_rbp, return_address;
	} cases[] = {
	    {"saved rbp below rbp", kStack + 0x170, kText + 0x99},
	    {"saved rbp equal to rbp", kStack + 0x180, kText + 0x99},
	    {"return address in writable data", kStack + 0x300, kData + 0x99},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		Stepper s(kText + 0x50, kStack + 0x100, kStack + 0x180,
		    {{kStack + 0x100, words({kAnon + 1, kStack + 0x1001, kData + 1, kText + 1}) + Bytes(0x60, 0) +
		                          words({c.saved_rbp, c.return_address})}});
		EXPECT_EQ(vx_unwind_vx(&s.cursor, &s.error), VX_UNWIND_RESULT_SUCCESS);
		EXPECT_EQ(s.reg(16), kText + 1);
		EXPECT_EQ(s.reg(7), kStack + 0x120);
	}
}

// A frame record below rsp would give a caller below its callee: the two
// could alternate to the walk's limit. The scan finds the caller instead.
TEST(UnwindFallbackX86, CallerRspBelowTheCalleesAbandonsTheChain)
{
	Stepper s(kText + 0x50, kStack + 0x300, kStack + 0x200,
	    {{kStack + 0x200, words({kStack + 0x400, kText + 0x60})}, {kStack + 0x300, words({kText + 0x70})}});
	EXPECT_EQ(vx_unwind_vx(&s.cursor, &s.error), VX_UNWIND_RESULT_SUCCESS);
	EXPECT_EQ(s.reg(16), kText + 0x70);
	EXPECT_EQ(s.reg(7), kStack + 0x308);
}

TEST(UnwindFallbackX86, ScanWindowIsSmallerInAFrameTheFallbackMade)
{
	// rbp cannot be read, so the scan runs; the only plausible word sits
	// 640 bytes up the stack.
	Bytes stack(640, 0);
	stack = stack + words({kText + 0x40});
	for (bool made_by_fallback : {false, true}) {
		Stepper s(kText + 0x50, kStack + 0x100, 0xdead000, {{kStack + 0x100, stack}});
		if (made_by_fallback)
			s.cursor.flags |= VX_UNWIND_CURSOR_F_FALLBACK;
		EXPECT_EQ(vx_unwind_vx(&s.cursor, &s.error), made_by_fallback ? VX_UNWIND_RESULT_FAILURE : VX_UNWIND_RESULT_SUCCESS);
		if (!made_by_fallback) {
			EXPECT_EQ(s.reg(7), kStack + 0x100 + 648);
		}
	}
}

TEST(UnwindFallbackX86, UnknownRbpEndsTheStack)
{
	Stepper s(kText + 0x50, kStack + 0x100, 0, {{kStack + 0x100, words({kText + 1})}});
	EXPECT_EQ(vx_unwind_vx(&s.cursor, &s.error), VX_UNWIND_RESULT_DONE);
}

TEST(UnwindFallback, FramePointerValidation)
{
	const struct {
		uint64_t fp, base;
		bool ok;
		const char *message;
		uint64_t detail;
	} cases[] = {
	    {0x1000, 0x1000, true, nullptr, 0},
	    {0x1000 + 0x7fffff, 0x1000, true, nullptr, 0},
	    {0x1000 + 0x800000, 0x1000, false, "exceeds base pointer growth", 0x800000},
	    {0xff0, 0x1000, false, "base pointer must be greater than that of the callee frame", 0xff0},
	};
	for (const auto &c : cases) {
		vx_error e{};
		EXPECT_EQ(vx_unwind_fp_validate(c.fp, c.base, &e), c.ok) << std::hex << c.fp;
		if (!c.ok) {
			EXPECT_STREQ(e.message, c.message);
			EXPECT_EQ(e.error, c.detail);
		}
	}
}

TEST(UnwindNext, StepChecksAndTheFrameWord)
{
	{
		Stepper s(kText + 0x50, kStack + 0x100, kStack + 0x200,
		    {{kStack + 0x200, words({kStack + 0x300, kText + 0x60})}});
		// A thread's own registers are the innermost frame's; a step's are
		// a caller's, whose pc is a return address.
		EXPECT_FALSE(s.cursor.flags & VX_UNWIND_CURSOR_F_CALLER);
		EXPECT_FALSE(vx_unwind_cursor_at_return(&s.cursor));
		EXPECT_EQ(vx_unwind_next(&s.cursor, &s.error), VX_UNWIND_RESULT_SUCCESS);
		EXPECT_TRUE(s.cursor.flags & VX_UNWIND_CURSOR_F_CALLER);
		EXPECT_TRUE(vx_unwind_cursor_at_return(&s.cursor));
		s.cursor.frame_type = VX_UNWIND_FRAME_SIGNAL;
		EXPECT_FALSE(vx_unwind_cursor_at_return(&s.cursor)); // stopped where the signal came
		s.cursor.frame_type = VX_UNWIND_FRAME_NORMAL;
		EXPECT_EQ(s.cursor.registers.fp, s.cursor.registers.sp);
		EXPECT_EQ(s.reg(6), kStack + 0x300); // the register itself keeps the caller's rbp
		EXPECT_FALSE(s.cursor.flags & VX_UNWIND_CURSOR_F_SIGNAL);
		EXPECT_EQ(vx_process_thread_get(&s.p->process, kPid)->current, &s.cursor);
	}
	// A new SP outside every mapping ends the stack; the corruption line
	// only for an SP of 4096 or more.
	for (uint64_t rbp : {kOffMap, uint64_t{0x100}}) {
		Stepper s(kText + 0x50, rbp - 0x10, rbp, {{rbp, words({rbp + 0x100, kText + 0x60})}});
		LogCapture log;
		EXPECT_EQ(vx_unwind_next(&s.cursor, &s.error), VX_UNWIND_RESULT_DONE);
		EXPECT_EQ(LogCapture::contains("Invalid frame detected, potential stack corruption due to invalid SP"),
		    rbp >= 4096);
	}
	{
		Stepper s(kText + 0x50, kStack + 0x100, kStack + 0x200, {});
		s.cursor.flags &= ~uint32_t{VX_UNWIND_CURSOR_F_REGISTERS};
		EXPECT_EQ(vx_unwind_next(&s.cursor, &s.error), VX_UNWIND_RESULT_FAILURE);
		EXPECT_STREQ(s.error.message, "stopped unwinding (no registers)");
		s.cursor.process = nullptr;
		EXPECT_EQ(vx_unwind_vx(&s.cursor, &s.error), VX_UNWIND_RESULT_FAILURE);
		EXPECT_STREQ(s.error.message, "no process context");
	}
}

TEST(UnwindNext, EndsOfTheStack)
{
	// The frame chain gives the caller; the step decides whether it is one.
	const struct {
		const char *what;
		uint64_t saved_rbp, return_address; // at rbp = kStack + 0x200
		enum vx_unwind_result result;
	} cases[] = {
	    {"a caller", kStack + 0x300, kText + 0x60, VX_UNWIND_RESULT_SUCCESS},
	    {"a return address of 0", kStack + 0x300, 0, VX_UNWIND_RESULT_DONE},
	    // The caller's rsp is rbp + 16: a frame at rsp = kStack + 0x210 and
	    // pc kText + 0x60 would step to itself. The fallback takes no record
	    // that points at itself (and the scan above it finds nothing).
	    {"a step that does not move", kStack + 0x200, kText + 0x60, VX_UNWIND_RESULT_FAILURE},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		uint64_t rsp = c.saved_rbp == kStack + 0x200 ? kStack + 0x210 : kStack + 0x100;
		uint64_t rip = c.saved_rbp == kStack + 0x200 ? kText + 0x60 : kText + 0x50;
		Stepper s(rip, rsp, kStack + 0x200, {{kStack + 0x200, words({c.saved_rbp, c.return_address})}});
		ASSERT_EQ(vx_unwind_next(&s.cursor, &s.error), c.result);
		if (c.result != VX_UNWIND_RESULT_SUCCESS)
			continue;
		// The caller the chain gave: its pc, rsp above the record, rbp saved.
		EXPECT_EQ(s.cursor.registers.ip, c.return_address);
		EXPECT_EQ(s.cursor.registers.sp, kStack + 0x210);
		EXPECT_EQ(s.reg(6), c.saved_rbp);
	}
	// An innermost pc of 0 is a call through a null pointer, not an end.
	Stepper s(0, kStack + 0x100, kStack + 0x200, {{kStack + 0x100, words({kText + 0x70})}});
	vx_register_set_store(&s.cursor.registers, &x86_64_arch, 16, 0);
	EXPECT_EQ(vx_unwind_next(&s.cursor, &s.error), VX_UNWIND_RESULT_SUCCESS);
	EXPECT_EQ(s.cursor.registers.ip, kText + 0x70);
	EXPECT_EQ(s.cursor.registers.sp, kStack + 0x108);
}

// Code is never a stack: a step whose caller's rsp lies in a mapping known
// to be executable and not writable ends the walk; an executable stack is
// writable too and goes on.
TEST(UnwindNext, StackPointerInCodeEndsTheStack)
{
	const struct {
		const char *mode;
		enum vx_unwind_result result;
	} cases[] = {{"r-xp", VX_UNWIND_RESULT_DONE}, {"rwxp", VX_UNWIND_RESULT_SUCCESS}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.mode);
		std::string maps = std::string(kMaps) + "7ff000010000-7ff000020000 " + c.mode + " 00000000 08:01 2 /fake/above\n";
		// The record at rbp gives the caller's rsp rbp + 16, the first byte above the stack.
		Stepper s(kText + 0x50, kStack + 0xff00, kStack + 0xfff0,
		    {{kStack + 0xfff0, words({kStack + 0x10100, kText + 0x60})}}, maps.c_str());
		EXPECT_EQ(vx_unwind_next(&s.cursor, &s.error), c.result);
	}
}

// The caller the process unwinder gives in place of the real one's.
struct GivenCaller {
	uint64_t ip, sp;
	bool from_signal; // restored from a signal frame
};
GivenCaller given;

enum vx_unwind_result give_caller(struct vx_unwind_cursor *cursor, struct vx_error *)
{
	vx_register_set_store(&cursor->registers, &x86_64_arch, 16, given.ip);
	vx_register_set_store(&cursor->registers, &x86_64_arch, 7, given.sp);
	cursor->frame_type = given.from_signal ? VX_UNWIND_FRAME_SIGNAL : VX_UNWIND_FRAME_NORMAL;
	return VX_UNWIND_RESULT_SUCCESS;
}

// In an exact map a caller whose return address follows no code (outside
// every mapping, in data) ends the walk at its callee, whichever unwinder
// gave it; a frame restored from a signal frame may have been stopped
// anywhere, and a map that does not know code from read-only data (a dump
// without maps lines) takes read-only addresses.
TEST(UnwindNext, CallerThatReturnsToNoCodeEndsTheStack)
{
	const struct {
		const char *what;
		GivenCaller caller;
		bool exact;
		enum vx_unwind_result result;
	} cases[] = {
	    {"code", {kText + 0x60, kStack + 0x900, false}, true, VX_UNWIND_RESULT_SUCCESS},
	    {"read-only data", {kReadOnly + 0x60, kStack + 0x900, false}, true, VX_UNWIND_RESULT_DONE},
	    {"writable data", {kAnon + 0x60, kStack + 0x900, false}, true, VX_UNWIND_RESULT_DONE},
	    {"outside every mapping", {kOffMap, kStack + 0x900, false}, true, VX_UNWIND_RESULT_DONE},
	    // The call was the text's last instruction.
	    {"the first byte after the text", {kData, kStack + 0x900, false}, true, VX_UNWIND_RESULT_SUCCESS},
	    {"the first byte of the text", {kText, kStack + 0x900, false}, true, VX_UNWIND_RESULT_DONE},
	    {"1: the byte before is 0", {1, kStack + 0x900, false}, true, VX_UNWIND_RESULT_DONE},
	    {"data, out of a signal frame", {kAnon + 0x60, kStack + 0x900, true}, true, VX_UNWIND_RESULT_SUCCESS},
	    {"read-only, inexact map", {kReadOnly + 0x60, kStack + 0x900, false}, false, VX_UNWIND_RESULT_SUCCESS},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		Stepper s(kText + 0x50, kStack + 0x800, kStack + 0x900, {}, kMaps, c.exact);
		s.p->process.unwind.adapter.unwind = give_caller;
		given = c.caller;
		LogCapture log;
		EXPECT_EQ(vx_unwind_next(&s.cursor, &s.error), c.result);
		EXPECT_EQ(LogCapture::contains("returns to no code"), c.result == VX_UNWIND_RESULT_DONE);
	}
}

// gcc's split-stack support names the function that moves to another
// stack segment __morestack.
const char *const kMorestackSource = R"(
__asm__("\t.text\n"
	"\t.globl __morestack\n"
	"\t.type __morestack, @function\n"
	"__morestack:\n"
	"\t.fill 16, 1, 0x90\n"
	"\tret\n"
	"\t.size __morestack, .-__morestack\n");
int main(void) { return 0; }
)";

// Stacks grow down: a caller whose stack pointer lies below its callee's in
// the same mapping ends the walk, whichever unwinder gave it. A caller on
// another mapping, at the same stack pointer (an AArch64 leaf), restored
// from a signal frame, or of __morestack goes on.
TEST(UnwindNext, CallerBelowItsCalleeOnTheSameStackEndsTheStack)
{
	TempDir dir;
	fs::path program = dir / "morestack";
	ASSERT_TRUE(compile("gcc", kMorestackSource, "-O0", program));
	uint64_t morestack = text_symbol_address(program, "__morestack");
	ASSERT_NE(morestack, 0u);
	std::string maps = "00400000-00403000 r-xp 00000000 08:01 1 " + program.string() +
	    "\n10000000-10001000 rw-p 00000000 00:00 0 \n7ff000000000-7ff000010000 rw-p 00000000 00:00 0 [stack]\n";
	const uint64_t sp = kStack + 0x800;
	const struct {
		const char *what;
		uint64_t callee_ip;
		GivenCaller caller;
		enum vx_unwind_result result;
	} cases[] = {
	    {"above", kText + 0x50, {kText + 0x60, sp + 0x10, false}, VX_UNWIND_RESULT_SUCCESS},
	    {"below", kText + 0x50, {kText + 0x60, sp - 0x10, false}, VX_UNWIND_RESULT_DONE},
	    {"a byte below", kText + 0x50, {kText + 0x60, sp - 1, false}, VX_UNWIND_RESULT_DONE},
	    {"equal", kText + 0x50, {kText + 0x60, sp, false}, VX_UNWIND_RESULT_SUCCESS},
	    {"below, on another mapping", kText + 0x50, {kText + 0x60, kAnon + 0x800, false}, VX_UNWIND_RESULT_SUCCESS},
	    {"below, out of a signal frame", kText + 0x50, {kText + 0x60, sp - 0x10, true}, VX_UNWIND_RESULT_SUCCESS},
	    {"below, from __morestack", kText + morestack + 4, {kText + 0x60, sp - 0x10, false},
		VX_UNWIND_RESULT_SUCCESS},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		Stepper s(c.callee_ip, sp, kStack + 0x900, {}, maps.c_str());
		s.p->process.unwind.adapter.unwind = give_caller;
		given = c.caller;
		LogCapture log;
		EXPECT_EQ(vx_unwind_next(&s.cursor, &s.error), c.result);
		EXPECT_EQ(LogCapture::contains("below its callee's SP"), c.result == VX_UNWIND_RESULT_DONE);
		if (c.result == VX_UNWIND_RESULT_SUCCESS) {
			EXPECT_EQ(s.cursor.registers.sp, c.caller.sp);
		}
	}
}

// Functions without call-frame information, and where their pc stands in
// their prologue: before the push (or with no frame at all) the return
// address is at rsp, on the mov the frame record is, past it rbp points at
// it. A function that moved rsp without a frame leaves no return address
// at rsp: the rbp chain then answers.
const char *const kPrologueSource = R"(	.text
	.globl	with_endbr
	.type	with_endbr, @function
with_endbr:
	endbr64
	pushq	%rbp
	movq	%rsp, %rbp
	nop
	popq	%rbp
	ret
	.size	with_endbr, .-with_endbr
	.globl	load_form
	.type	load_form, @function
load_form:
	pushq	%rbp
	.byte	0x48, 0x8b, 0xec	# mov %rsp,%rbp in its other encoding
	nop
	popq	%rbp
	ret
	.size	load_form, .-load_form
	.globl	noreturn_call
	.type	noreturn_call, @function
noreturn_call:
	pushq	%rbp
	movq	%rsp, %rbp
	call	frameless
	.size	noreturn_call, .-noreturn_call
	.globl	frameless
	.type	frameless, @function
frameless:
	subq	$8, %rsp
	nop
	addq	$8, %rsp
	ret
	.size	frameless, .-frameless
)";

TEST(UnwindFallbackX86, PrologueSaysWhereTheFrameIs)
{
	if (!have_tool("nm"))
		GTEST_SKIP() << "nm is needed";
	TempDir dir;
	fs::path lib = dir / "libprologue.so";
	write_file(dir / "prologue.s", kPrologueSource);
	RunResult built = run("gcc -shared -nostdlib -o " + quote(lib.string()) + " " + quote((dir / "prologue.s").string()));
	ASSERT_EQ(built.status, 0) << built.err;
	// Loaded at kText, its file image as its memory (the linker puts each
	// segment at its file offset); nm gives each function's offset.
	std::map<std::string, uint64_t> at;
	for (const std::string &line : lines_of(run("nm " + quote(lib.string())).out)) {
		char name[64];
		unsigned long long value;
		if (sscanf(line.c_str(), "%llx %*c %63s", &value, name) == 2)
			at[name] = kText + value;
	}
	ASSERT_EQ(at.count("frameless"), 1u);
	std::string maps = "00400000-00404000 r-xp 00000000 08:01 1 " + lib.string() +
	    "\n7ff000000000-7ff000010000 rw-p 00000000 00:00 0 [stack]\n";
	Bytes image = read_file(lib);
	constexpr uint64_t kRsp = kStack + 0x100, kRbp = kStack + 0x200, kReturn = kText + 0x2f00;
	const Bytes at_rsp = words({kReturn, kText + 0x2f80}), record_at_rsp = words({kStack + 0x180, kReturn}),
	            junk_at_rsp = words({0, kReturn});
	struct Caller {
		uint64_t rip, rsp, rbp;
	};
	const Caller return_at_rsp{kReturn, kRsp + 8, kRbp}, pushed{kReturn, kRsp + 16, kStack + 0x180},
	             chain{kText + 0x2f40, kRbp + 16, kStack + 0x300};
	const struct {
		const char *function;
		uint64_t offset;
		bool at_return; // the pc is a return address
		const Bytes &stack;
		Caller caller;
	} cases[] = {
	    {"with_endbr", 0, false, at_rsp, return_at_rsp},
	    {"with_endbr", 4, false, at_rsp, return_at_rsp},   // on the push
	    {"with_endbr", 5, false, record_at_rsp, pushed},    // on the mov
	    {"with_endbr", 8, false, record_at_rsp, chain},     // past it
	    {"load_form", 1, false, record_at_rsp, pushed},
	    {"load_form", 4, false, record_at_rsp, chain},
	    {"frameless", 0, false, at_rsp, return_at_rsp},
	    {"frameless", 4, false, at_rsp, return_at_rsp},
	    {"frameless", 4, false, junk_at_rsp, chain},        // rsp moved: no return address there
	    // The call is noreturn_call's last instruction: its return address
	    // is frameless's first byte, and the function is the one before.
	    {"frameless", 0, true, at_rsp, chain},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.function) + "+" + std::to_string(c.offset) + (c.at_return ? " returned to" : ""));
		uint64_t pc = at[c.function] + c.offset;
		Stepper s(pc, kRsp, kRbp,
		    {{kText, image}, {kRsp, c.stack}, {kRbp, words({kStack + 0x300, kText + 0x2f40})}}, maps.c_str());
		if (c.at_return)
			s.cursor.flags |= VX_UNWIND_CURSOR_F_CALLER;
		ASSERT_EQ(vx_unwind_vx(&s.cursor, &s.error), VX_UNWIND_RESULT_SUCCESS) << vx_error_message(&s.error);
		EXPECT_EQ(s.reg(16), c.caller.rip);
		EXPECT_EQ(s.reg(7), c.caller.rsp);
		EXPECT_EQ(s.reg(6), c.caller.rbp);
	}
}

TEST(UnwindNext, TargetDefaultsAreTheGenericUnwinder)
{
	Stepper s(kText + 0x50, kStack + 0x100, kStack + 0x200, {{kStack + 0x200, words({kStack + 0x300, kText + 0x60})}});
	EXPECT_EQ(vx_process_unwind(&s.cursor, &s.error), VX_UNWIND_RESULT_SUCCESS);
	EXPECT_EQ(s.reg(16), kText + 0x60);
}

TEST(UnwindImage, PathIsAlwaysTerminated)
{
	Stepper s(kText, kStack, kStack, {});
	vx_process *process = &s.p->process;
	const struct {
		size_t length;
		std::string expect;
	} cases[] = {{64, "/fake/prog"}, {11, "/fake/prog"}, {10, "/fake/pro"}, {1, ""}};
	for (const auto &c : cases) {
		char buffer[80];
		memset(buffer, 'x', sizeof buffer);
		uint64_t base = 1, offset = 1;
		ASSERT_TRUE(vx_process_get_elf_image(process, kText + 0x10, &base, &offset, buffer, c.length, &s.error));
		EXPECT_EQ(base, kText);
		EXPECT_EQ(offset, 0u);
		EXPECT_EQ(std::string(buffer), c.expect) << c.length;
		EXPECT_EQ(buffer[c.length], 'x'); // nothing beyond length
	}
	char untouched = 'x';
	uint64_t base, offset;
	EXPECT_TRUE(vx_unwind_get_elf_image(process, kText, &base, &offset, &untouched, 0, &s.error));
	EXPECT_EQ(untouched, 'x');
	char anon[16];
	EXPECT_TRUE(vx_unwind_get_elf_image(process, kAnon, &base, &offset, anon, sizeof anon, &s.error));
	EXPECT_STREQ(anon, "");
	EXPECT_FALSE(vx_unwind_get_elf_image(process, 0x30000000, &base, &offset, anon, sizeof anon, &s.error));
	EXPECT_STREQ(s.error.message, "no entry found");
}

// A per-file unwinder that accepts files whose path holds "accepted" and
// ends every stack there.
int probes = 0;
void *probe_init(vx_bf *bf)
{
	probes++;
	return strstr(bf->path, "accepted") != nullptr ? bf : nullptr;
}
vx_unwind_result probe_unwind(void *, vx_unwind_cursor *, vx_error *)
{
	return VX_UNWIND_RESULT_DONE;
}
void probe_deinit(void *) {}

TEST(UnwindFile, AcceptingUnwinderEndsTheStackAndAFileIsProbedOnce)
{
	init_library();
	static const vx_unwind_file_adapter probe = {probe_init, probe_unwind, probe_deinit};
	static bool registered = vx_unwind_file_adapter_register(&probe);
	ASSERT_TRUE(registered);
	TempDir dir;
	fs::path accepted = make_program(dir, "accepted", "-O0");
	fs::path other = make_program(dir, "other", "-O0");
	// Without call-frame sections the DWARF unwinder, tried first, declines both.
	for (const fs::path &p : {accepted, other})
		ASSERT_EQ(run("objcopy --remove-section=.eh_frame --remove-section=.eh_frame_hdr " + quote(p.string())).status, 0);
	std::string maps = "00400000-00401000 r-xp 00000000 08:01 1 " + accepted.string() +
	    "\n00500000-00501000 r-xp 00000000 08:01 1 " + other.string() +
	    "\n7ff000000000-7ff000010000 rw-p 00000000 00:00 0 [stack]\n";
	Bytes frame = words({kStack + 0x300, kText + 0x60});
	{
		Stepper s(kText + 0x50, kStack + 0x100, kStack + 0x200, {{kStack + 0x200, frame}}, maps.c_str());
		EXPECT_EQ(vx_unwind_next(&s.cursor, &s.error), VX_UNWIND_RESULT_DONE);
		EXPECT_EQ(s.reg(16), kText + 0x50); // no fallback ran
	}
	probes = 0;
	Stepper s(0x500050, kStack + 0x100, kStack + 0x200, {{kStack + 0x200, words({kStack + 0x300, 0x500060})}},
	    maps.c_str());
	EXPECT_EQ(vx_unwind_next(&s.cursor, &s.error), VX_UNWIND_RESULT_SUCCESS);
	EXPECT_TRUE(s.cursor.flags & VX_UNWIND_CURSOR_F_FALLBACK);
	s.cursor.registers.ip = 0x500050;
	EXPECT_EQ(vx_unwind_vx(&s.cursor, &s.error), VX_UNWIND_RESULT_FAILURE); // [rbp] no longer readable
	EXPECT_EQ(probes, 1);
}

// AArch64: the frame record at x29.
struct Arm {
	FakeTarget fake{kPid + 1};
	std::unique_ptr<FakeProcess> p;
	vx_unwind_cursor cursor{};
	vx_error error{};
	Arm(uint64_t fp, uint64_t lr, Bytes record)
	{
		fake.arch(&aarch64_arch);
		fake.maps("aaaa00000000-aaaa00001000 r-xp 00000000 08:01 1 /fake/arm\n"
		          "ffff00000000-ffff00010000 rw-p 00000000 00:00 0 [stack]\n");
		fake.memory(0xffff00000100, record);
		fake.thread(kPid + 1, std::vector<uint64_t>(kBlockWords, 0));
		p = std::make_unique<FakeProcess>(fake);
		EXPECT_TRUE(p->attached);
		EXPECT_TRUE(vx_unwind_init_live(&p->process.unwind, &p->process, kPid + 1, &error));
		vx_thread *t = vx_process_thread_get(&p->process, kPid + 1);
		t->cursor.registers = {};
		vx_register_set_store(&t->cursor.registers, &aarch64_arch, 29, fp);
		vx_register_set_store(&t->cursor.registers, &aarch64_arch, 30, lr);
		vx_register_set_store(&t->cursor.registers, &aarch64_arch, 31, 0xffff00000080);
		vx_register_set_store(&t->cursor.registers, &aarch64_arch, 32, 0xaaaa00000010);
		EXPECT_TRUE(vx_unwind_cursor_init_thread(&cursor, t, &error));
	}
};

TEST(UnwindFallbackAArch64, FrameRecordWithPointerAuthenticationMask)
{
	Arm a(0xffff00000100, 0xaaaa00000400, words({0xffff00000200, 0x0012aaaa00000500}));
	ASSERT_NE(a.p->process.arch_md, nullptr);
	EXPECT_EQ(aarch64_fallback_unwind(&a.cursor, &a.error), VX_UNWIND_RESULT_SUCCESS);
	const vx_register_gp_t *gp = a.cursor.registers.md.gp;
	EXPECT_EQ(gp[32], 0xaaaa00000400u); // the callee's x30
	EXPECT_EQ(gp[30], 0xaaaa00000500u); // masked to the low 48 bits
	EXPECT_EQ(gp[29], 0xffff00000200u);
	EXPECT_EQ(gp[31], 0xffff00000110u);
	EXPECT_EQ(a.cursor.registers.ip, 0xaaaa00000400u);
	auto *record = static_cast<vx_aarch64_process *>(a.p->process.arch_md);
	EXPECT_EQ(record->mask, 0xffffffffffffu);
}

TEST(UnwindFallbackAArch64, EndsAndFailures)
{
	{
		Arm a(0, 0xaaaa00000400, {});
		uint64_t reads = a.fake.reads;
		EXPECT_EQ(aarch64_fallback_unwind(&a.cursor, &a.error), VX_UNWIND_RESULT_DONE);
		EXPECT_EQ(a.fake.reads, reads);
	}
	{
		Arm a(0xffff00000100, 0xaaaa00000400, words({0xffff00000080, 0xaaaa00000500}));
		EXPECT_EQ(aarch64_fallback_unwind(&a.cursor, &a.error), VX_UNWIND_RESULT_FAILURE);
		EXPECT_STREQ(a.error.message, "base pointer must be greater than that of the callee frame");
	}
	{
		Arm a(0xffff00000100, 0xaaaa00000400, words({0, 0xaaaa00000500}));
		EXPECT_EQ(aarch64_fallback_unwind(&a.cursor, &a.error), VX_UNWIND_RESULT_SUCCESS);
		EXPECT_EQ(aarch64_fallback_unwind(&a.cursor, &a.error), VX_UNWIND_RESULT_DONE); // caller FP 0 ends it
	}
	{
		Arm a(0xffff00000900, 0xaaaa00000400, {});
		EXPECT_EQ(aarch64_fallback_unwind(&a.cursor, &a.error), VX_UNWIND_RESULT_FAILURE);
		EXPECT_STREQ(a.error.message, "unable to read frame context");
	}
}

TEST(UnwindInit, OnlyTheOneUnwinderType)
{
	FakeTarget fake(kPid + 2);
	FakeProcess p(fake);
	ASSERT_TRUE(p.attached);
	vx_error e{};
	p.process.options.unwind_type = static_cast<vx_unwind_type>(3);
	EXPECT_FALSE(vx_unwind_init_core(&p.process.unwind, &p.process, "core", &e));
	EXPECT_STREQ(e.message, "invalid unwind type");
	p.process.options.unwind_type = VX_UNWIND_VX;
	EXPECT_TRUE(vx_unwind_init_core_kernel(&p.process.unwind, &p.process, "core", &e));
	EXPECT_EQ(p.process.unwind.adapter.unwind, vx_unwind_vx);
}

} // namespace
