// The DWARF expression evaluator against a fake frame: registers from the
// cursor's register set, memory from a fake target read through the process.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fake_target.h"
#include "small_stack.h"
#include "vx/dwarf_expr.h"
#include "vx/register.h"
#include "vx/vx_unwind.h"

using namespace vxi::test;

namespace {

using Code = std::vector<uint8_t>;

// The frame base and CFA the cursor reports; fbreg and call_frame_cfa results are offsets from
// these.
constexpr uint64_t kFb = 0x7000, kCfa = 0x8000;
// Distinct rbp values for the frame and its caller show which cursor a register read used.
constexpr uint64_t kRbp = 0x20010, kCallerRbp = 0x30000;
// kPtr holds the bytes 00 00 01 00 00 00 00 00, which read little-endian give 0x10000, that is
// kMem.
constexpr uint64_t kMem = 0x10000, kPtr = 0x20000;
// INT64_MIN's bit pattern, used for the overflow and shift cases.
constexpr uint64_t kMin = uint64_t(1) << 63;
constexpr uint32_t kRegs = VX_UNWIND_CURSOR_F_REGISTERS, kFrame = VX_UNWIND_CURSOR_F_FRAME;
constexpr uint32_t kAll = kRegs | kFrame;
constexpr const char *kInvalid = "invalid DWARF expression";

// One frame (and its caller) of a process whose memory holds 0x11 0x22 ...
// at kMem and the pointer kMem at kPtr.
struct Frame {
	FakeTarget fake{425201};
	std::unique_ptr<FakeProcess> fp;
	vx_unwind_cursor un{}, caller{};
	struct vx_dwarf_expr er{};
	vx_error error{};
	// Starts as a non-zero value so tests can see that an evaluation overwrites it.
	unsigned long flags = 99;
	vx_dwarf_expr_context ctx{VX_DWARF_DEBUG_CLASS_64, 0, 0, nullptr};

	Frame(uint32_t un_flags = kAll, bool with_caller = false)
	{
		fake.memory(kMem, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
		fake.memory(kPtr, {0x00, 0x00, 0x01, 0, 0, 0, 0, 0});
		fp = std::make_unique<FakeProcess>(fake);
		// Both cursors share one fake process and start with every flag; un's flags are then
		// replaced by the caller's choice.
		for (vx_unwind_cursor *c : {&un, &caller}) {
			c->process = &fp->process;
			c->flags = kAll;
		}
		un.flags = un_flags;
		un.fb = kFb;
		un.cfa = kCfa;
		vx_register_set_store(&un.registers, &x86_64_arch, 6, kRbp);
		vx_register_set_store(&un.registers, &x86_64_arch, 7, 0x7ff000);
		vx_register_set_store(&caller.registers, &x86_64_arch, 6, kCallerRbp);
		// The caller's register 5 holds 0x55. "value entry computes" reads it through breg5 0 and
		// adds 5 to get 0x5a.
		vx_register_set_store(&caller.registers, &x86_64_arch, 5, 0x55);
		// The cursors are linked only on request, so entry-value operations without a caller fail.
		if (with_caller) {
			un.caller = &caller;
			caller.callee = &un;
		}
	}

	// Each call reuses er, un, flags and error, so a later evaluation sees the same cursor but
	// overwrites the results.
	bool eval(const Code &code, const vx_dwarf_expr_value *prefill = nullptr, size_t n = 0)
	{
		// Every pointer of the cursor sits at the start or the end of code, so operand reads and
		// branch targets are bounded by the code's end.
		vx_dwarf_cursor ds{code.data(), code.data(), code.data() + code.size(), code.data() + code.size()};
		return vx_dwarf_expr(&er, &ctx, &ds, &un, prefill, n, &flags, &error);
	}
	// Valid only when head is above zero; head counts the entries on the stack.
	vx_dwarf_expr_value top() const { return er.stack[er.head - 1]; }
};

// One expression and what it leaves: an error (message, detail) or the
// stack depth and top entry.
struct Case {
	const char *name;
	Code code;
	const char *error; // null: success
	uint64_t detail;   // error detail, or the top value
	uint32_t head = 1;
	uint32_t kind = 0;
	uint32_t un_flags = kAll;
	bool caller = false;
};

// A fresh Frame per case keeps registers, flags and stack from carrying over between cases.
void run(const std::vector<Case> &cases)
{
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Frame f(c.un_flags, c.caller);
		ASSERT_TRUE(f.fp->attached) << vx_error_message(&f.fp->error);
		bool ok = f.eval(c.code);
		if (c.error != nullptr) {
			ASSERT_FALSE(ok);
			EXPECT_STREQ(f.error.message, c.error);
			EXPECT_EQ(f.error.error, c.detail);
			continue;
		}
		ASSERT_TRUE(ok) << vx_error_message(&f.error);
		ASSERT_EQ(f.er.head, c.head);
		// Head 0 cases, such as dropping an empty stack, have no top entry to check.
		if (c.head == 0)
			continue;
		EXPECT_EQ(f.top().flags, c.kind);
		EXPECT_EQ(f.top().value, c.detail);
	}
}

// Opcode followed by an 8-byte little-endian operand. For example, u64le(0x03, 0x601040) gives 03
// 40 10 60 00 00 00 00 00.
Code u64le(uint8_t op, uint64_t v)
{
	Code c{op};
	for (int i = 0; i < 8; i++)
		c.push_back(static_cast<uint8_t>(v >> (8 * i)));
	return c;
}

Code cat(std::initializer_list<Code> parts)
{
	Code out;
	for (const Code &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

TEST(DwarfExpr, Constants)
{
	// LEB128 operands decode by 7-bit groups. For example, e5 8e 26 is 0x65 + (0x0e << 7) + (0x26
	// << 14) = 624485. A ULEB cut off at the end reads as 0, while a fixed-size operand cut short
	// is an error.
	run({
	    {"const1s ff", {0x09, 0xff}, nullptr, ~uint64_t(0), 1, 17},
	    {"const1u ff", {0x08, 0xff}, nullptr, 255, 1, 16},
	    {"const2s", {0x0b, 0x00, 0x80}, nullptr, 0xffffffffffff8000ULL, 1, 17},
	    {"const2u", {0x0a, 0x34, 0x12}, nullptr, 0x1234, 1, 16},
	    {"const4s", {0x0d, 0xfe, 0xff, 0xff, 0xff}, nullptr, uint64_t(-2), 1, 17},
	    {"const4u", {0x0c, 0xfe, 0xff, 0xff, 0xff}, nullptr, 0xfffffffe, 1, 16},
	    {"const8s", u64le(0x0f, kMin), nullptr, kMin, 1, 17},
	    {"const8u", u64le(0x0e, 0x0123456789abcdefULL), nullptr, 0x0123456789abcdefULL, 1, 16},
	    {"constu", {0x10, 0xe5, 0x8e, 0x26}, nullptr, 624485, 1, 16},
	    {"consts -123456", {0x11, 0xc0, 0xbb, 0x78}, nullptr, uint64_t(-123456), 1, 17},
	    {"constu at the end reads 0", {0x10}, nullptr, 0, 1, 16},
	    {"lit31", {0x4f}, nullptr, 31, 1, 16},
	    {"nop run", {0x96, 0x96, 0x96, 0x31}, nullptr, 1, 1, 16},
	    {"const4u short of u_end", {0x0c, 0x01, 0x02}, kInvalid, 0},
	    {"pick operand missing", {0x30, 0x15}, kInvalid, 0},
	});
}

TEST(DwarfExpr, StackMoves)
{
	// drop on an empty stack succeeds and leaves head 0. Bytes after stack_value are not
	// evaluated, so "stack value ends" keeps only the 1.
	run({
	    {"dup", {0x33, 0x12}, nullptr, 3, 2, 16},
	    {"dup empty", {0x12}, "DW_OP_dup: stack is empty", 0},
	    {"drop empty", {0x13}, nullptr, 0, 0},
	    {"drop", {0x31, 0x32, 0x13}, nullptr, 1, 1, 16},
	    {"over", {0x31, 0x32, 0x14}, nullptr, 1, 3, 16},
	    {"over needs two", {0x31, 0x14}, kInvalid, 0},
	    {"pick 1", {0x33, 0x34, 0x15, 1}, nullptr, 3, 3, 16},
	    {"pick 2 of two", {0x33, 0x34, 0x15, 2}, "DW_OP_pick: invalid index", 0},
	    {"swap", {0x31, 0x32, 0x16}, nullptr, 1, 2, 16},
	    {"swap needs two", {0x16}, kInvalid, 0},
	    // 1 2 3 rot -> 3 1 2: the old second (2) is the top.
	    {"rot top", {0x31, 0x32, 0x33, 0x17}, nullptr, 2, 3, 16},
	    {"rot third", {0x31, 0x32, 0x33, 0x17, 0x13, 0x13}, nullptr, 3, 1, 16},
	    {"rot needs three", {0x31, 0x32, 0x17}, kInvalid, 0},
	    {"stack value ends", {0x31, 0x9f, 0x32}, nullptr, 1, 1, 16},
	    {"stack value needs one", {0x9f}, kInvalid, 0},
	    {"stack value keeps bits", {0x56, 0x9f}, nullptr, 6, 1, 4 | 16},
	});
}

TEST(DwarfExpr, Arithmetic)
{
	const Code min = u64le(0x0e, kMin);
	// Division truncates toward zero (-7 / 2 is -3), and INT64_MIN / -1 yields INT64_MIN. mod is
	// unsigned: 0xffffffffffffffff mod 10 is 5. Shift counts wrap at 64, so a shift by 65 moves by
	// 1.
	run({
	    {"div by zero", {0x31, 0x30, 0x1b}, "DW_OP_div by zero", 0},
	    {"mod by zero", {0x31, 0x30, 0x1d}, "DW_OP_mod by zero", 0},
	    {"-1 < 1", {0x30, 0x31, 0x1c, 0x31, 0x2d}, nullptr, 1, 1, 16},
	    {"-7 / 2", {0x11, 0x79, 0x32, 0x1b}, nullptr, uint64_t(-3), 1, 17},
	    {"INT64_MIN / -1", cat({min, {0x09, 0xff, 0x1b}}), nullptr, kMin, 1, 16},
	    {"-1 mod 10 unsigned", {0x11, 0x7f, 0x3a, 0x1d}, nullptr, 5, 1, 17},
	    {"abs -5", {0x11, 0x7b, 0x19}, nullptr, 5, 1, 17},
	    {"abs INT64_MIN", cat({min, {0x19}}), nullptr, kMin, 1, 16},
	    {"neg INT64_MIN", cat({min, {0x1f}}), nullptr, kMin, 1, 16},
	    {"neg 5", {0x35, 0x1f}, nullptr, uint64_t(-5), 1, 16},
	    {"not 0", {0x30, 0x20}, nullptr, ~uint64_t(0), 1, 16},
	    {"abs needs one", {0x19}, kInvalid, 0},
	    {"and", {0x3c, 0x3a, 0x1a}, nullptr, 8, 1, 16},
	    {"or", {0x3c, 0x33, 0x21}, nullptr, 15, 1, 16},
	    {"xor", {0x3c, 0x3a, 0x27}, nullptr, 6, 1, 16},
	    {"plus wraps", cat({u64le(0x0e, ~uint64_t(0)), {0x32, 0x22}}), nullptr, 1, 1, 16},
	    {"minus wraps", {0x30, 0x31, 0x1c}, nullptr, ~uint64_t(0), 1, 16},
	    {"mul wraps", cat({min, {0x32, 0x1e}}), nullptr, 0, 1, 16},
	    {"plus_uconst", {0x31, 0x23, 0x80, 0x01}, nullptr, 129, 1, 16},
	    {"plus_uconst needs one", {0x23, 0x01}, kInvalid, 0},
	    {"plus keeps the second's bits", {0x31, 0x09, 0x01, 0x22}, nullptr, 2, 1, 16},
	    {"shl by 65 is by 1", {0x31, 0x08, 65, 0x24}, nullptr, 2, 1, 16},
	    {"shr logical", cat({min, {0x08, 63, 0x25}}), nullptr, 1, 1, 16},
	    {"shra arithmetic", cat({min, {0x08, 63, 0x26}}), nullptr, ~uint64_t(0), 1, 16},
	    {"shra positive", {0x38, 0x31, 0x26}, nullptr, 4, 1, 16},
	    {"shl needs two", {0x24}, kInvalid, 0},
	    {"eq", {0x33, 0x33, 0x29}, nullptr, 1, 1, 16},
	    {"ne", {0x33, 0x33, 0x2e}, nullptr, 0, 1, 16},
	    {"-1 ge 1 signed", {0x11, 0x7f, 0x31, 0x2a}, nullptr, 0, 1, 17},
	    {"1 gt -1 signed", {0x31, 0x11, 0x7f, 0x2b}, nullptr, 1, 1, 16},
	    {"3 le 3", {0x33, 0x33, 0x2c}, nullptr, 1, 1, 16},
	    {"INT64_MIN lt 0", cat({min, {0x30, 0x2d}}), nullptr, 1, 1, 16},
	});
}

TEST(DwarfExpr, Branches)
{
	// Branch operands are signed 2-byte offsets from the byte after the operand. For "endless
	// loop", skip at 0 with offset 0xfffd (-3) returns to 0; it is rejected instead of running
	// forever.
	run({
	    {"bra not taken pops", {0x30, 0x28, 0x01, 0x00, 0x35}, nullptr, 5, 1, 16},
	    {"bra taken", {0x31, 0x28, 0x01, 0x00, 0x35, 0x36}, nullptr, 6, 1, 16},
	    {"skip forward", {0x2f, 0x01, 0x00, 0x35, 0x36}, nullptr, 6, 1, 16},
	    {"skip to u_end", {0x31, 0x2f, 0x01, 0x00, 0x35}, nullptr, 1, 1, 16},
	    {"bra on an empty stack", {0x28, 0x00, 0x00}, kInvalid, 0},
	    {"skip before start", {0x2f, 0xf0, 0xff}, kInvalid, 0},
	    {"skip past u_end", {0x2f, 0x05, 0x00}, kInvalid, 0},
	    {"bra past u_end", {0x31, 0x28, 0x02, 0x00, 0x30}, kInvalid, 0},
	    {"skip operand short", {0x2f, 0x01}, kInvalid, 0},
	    {"endless loop", {0x2f, 0xfd, 0xff}, kInvalid, 0},
	});
}

TEST(DwarfExpr, FrameOperations)
{
	const uint64_t rbp_off = kRbp + 16;
	// fbreg's 0x68 is SLEB -24 and bregx's 0x70 is -16. Register 3 is never stored in the frame
	// and 100 has no mapping, so both report the register number as the error detail.
	run({
	    {"fbreg -24", {0x91, 0x68}, nullptr, kFb - 24, 1, 8},
	    {"fbreg without frame", {0x91, 0x68}, "DW_OP_fbreg unsupported without frame context", 0, 1, 0, kRegs},
	    {"call_frame_cfa", {0x9c}, nullptr, kCfa, 1, 8},
	    {"cfa without frame", {0x9c}, "DW_OP_call_frame_cfa unsupported without frame context", 0, 1, 0, kRegs},
	    {"reg6", {0x56}, nullptr, 6, 1, 4},
	    {"regx 17", {0x90, 17}, nullptr, 17, 1, 4},
	    {"breg6 +16", {0x76, 0x10}, nullptr, rbp_off, 1, 8},
	    {"bregx 6 -16", {0x92, 6, 0x70}, nullptr, kRbp - 16, 1, 8},
	    {"breg without registers", {0x76, 0}, "operation DW_OP_breg unsupported without register values", 0, 1, 0,
	        kFrame},
	    {"bregx without registers", {0x92, 6, 0}, "operation DW_OP_bregx unsupported without register values", 0, 1,
	        0, kFrame},
	    {"breg of a register not in the frame", {0x73, 0}, "invalid register", 3},
	    {"bregx of an unmapped register", {0x92, 100, 0}, "invalid register", 100},
	    {"bregx of a huge number", {0x92, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0},
	        "invalid register", ~uint64_t(0)},
	});
}

TEST(DwarfExpr, RegisterMask)
{
	// reg_mask gets one bit per register the expression reads, and it starts over on each
	// evaluation: the second run shows only register 7.
	Frame f;
	ASSERT_TRUE(f.eval({0x56}));
	EXPECT_EQ(f.er.reg_mask, uint64_t(1) << 6);
	ASSERT_TRUE(f.eval({0x77, 0x00, 0x13, 0x90, 200}));
	EXPECT_EQ(f.er.reg_mask, uint64_t(1) << 7) << "regx 200 lies beyond the registers";
}

TEST(DwarfExpr, PiecesOfOneRegisterWidth)
{
	// An 8-byte piece of one register reads as the register itself. A 4-byte piece keeps two
	// entries, with the piece size on top.
	run({
	    {"reg6 piece 8 reads as reg6", {0x56, 0x93, 0x08}, nullptr, 6, 1, 4},
	    {"reg6 piece 4 stays two entries", {0x56, 0x93, 0x04}, nullptr, 4, 2, 32},
	    // gcc 12 -O2, a two-member struct: value piece then register piece.
	    {"stack value then piece continues", {0x37, 0x9f, 0x93, 0x08, 0x55, 0x93, 0x08}, nullptr, 8, 4, 32},
	    {"stack value then other byte ends", {0x37, 0x9f, 0x55, 0x93, 0x08}, nullptr, 7, 1, 16},
	});
	Frame f;
	// The value 7 stays at the stack's bottom while a piece marker is the top, so the whole-value
	// reader refuses even with every kind allowed.
	ASSERT_TRUE(f.eval({0x37, 0x9f, 0x93, 0x08, 0x55, 0x93, 0x08}));
	EXPECT_EQ(f.er.stack[0].flags, 16u);
	EXPECT_EQ(f.er.stack[0].value, 7u);
	uint64_t v = 0;
	EXPECT_FALSE(vx_dwarf_expr_ull(&f.er, &v, ~uint64_t(0), &f.error)) << "a piece marker is not a whole value";
	EXPECT_STREQ(f.error.message, "type mismatch");
}

TEST(DwarfExpr, Memory)
{
	// const4u pushes kPtr (0x20000), and deref loads kMem from it. deref_size 3 at kMem reads 11
	// 22 33 as 0x332211.
	run({
	    {"deref", {0x0c, 0x00, 0x00, 0x02, 0x00, 0x06}, nullptr, kMem, 1, 8},
	    {"deref twice", {0x0c, 0x00, 0x00, 0x02, 0x00, 0x06, 0x06}, nullptr, 0x8877665544332211ULL, 1, 8},
	    {"deref_size 3", {0x0c, 0x00, 0x00, 0x01, 0x00, 0x94, 3}, nullptr, 0x332211, 1, 0},
	    {"deref_size 0 pushes nothing", {0x0c, 0x00, 0x00, 0x01, 0x00, 0x94, 0}, nullptr, 0, 0},
	    {"deref_size 9", {0x30, 0x94, 9}, "invalid dereference size", 9},
	    {"deref needs one", {0x06}, kInvalid, 0},
	    {"addr", u64le(0x03, 0x601040), nullptr, 0x601040, 1, 8},
	    {"addr short", {0x03, 0x40, 0x10, 0x60}, kInvalid, 0},
	    {"xderef", {0x30, 0x30, 0x18}, "ignoring operation", 0x18},
	    {"xderef_size", {0x30, 0x30, 0x95, 1}, "ignoring operation", 0x95},
	});
	Frame f;
	ASSERT_FALSE(f.eval({0x0c, 0x00, 0x00, 0x05, 0x00, 0x06})) << "nothing is mapped at 0x50000";
	EXPECT_NE(f.error.message, nullptr);
	// 0x10006 plus 4 bytes runs past the end of kMem's 8-byte block at 0x10008.
	ASSERT_FALSE(f.eval({0x0c, 0x06, 0x00, 0x01, 0x00, 0x94, 4})) << "a read running past the segment";
	EXPECT_NE(f.error.message, nullptr);
}

TEST(DwarfExpr, AddressClass32)
{
	Frame f;
	// The second context field is added to DW_OP_addr's operand: 0x401000 + 0x100000000 cut to 32
	// bits is 0x401000.
	f.ctx = {VX_DWARF_DEBUG_CLASS_32, 0x100000000ULL, 0, nullptr};
	ASSERT_TRUE(f.eval({0x03, 0x00, 0x10, 0x40, 0x00})) << vx_error_message(&f.error);
	EXPECT_EQ(f.top().flags, 8u);
	EXPECT_EQ(f.top().value, 0x401000u) << "the sum is cut to 32 bits";
	// deref reads 4 bytes at the address cut to 32 bits; deref_size 8 is too wide.
	ASSERT_TRUE(f.eval({0x0e, 0x00, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 0x06}));
	EXPECT_EQ(f.top().value, 0x44332211u);
	ASSERT_FALSE(f.eval({0x30, 0x94, 8}));
	EXPECT_STREQ(f.error.message, "invalid dereference size");
}

// An array's bounds read its descriptor through the object the caller
// names; without one the operation stays unsupported (below).
TEST(DwarfExpr, ObjectAddress)
{
	Frame f;
	f.ctx.has_object = true;
	f.ctx.object = 0x7000;
	// push_object_address gives 0x7000, plus_uconst 0x38 and lit1 plus add up to 0x7039.
	ASSERT_TRUE(f.eval({0x97, 0x23, 0x38, 0x31, 0x22})) << vx_error_message(&f.error);
	EXPECT_EQ(f.er.head, 1u);
	EXPECT_EQ(f.top().value, 0x7039u);
	EXPECT_EQ(f.top().flags, 8u) << "an address, as the object is";
}

TEST(DwarfExpr, UnsupportedOperations)
{
	run({
	    {"call2", {0x98, 0, 0}, "unsupported operation", 0x98},
	    {"implicit_pointer", {0xa0}, "unsupported operation", 0xa0},
	    {"push_object_address", {0x97}, "unsupported operation", 0x97},
	    {"implicit_value", {0x9e, 1, 0}, "unsupported operation", 0x9e},
	    {"GNU_convert", {0xf7, 0x80, 0x01}, "unsupported operation", 0xf7},
	    {"0x00", {0x00}, "unsupported operation", 0},
	    {"bit_piece", {0x9d}, "unsupported operation", 0x9d},
	    {"above the table", {0xf8}, "unsupported operation", 0xf8},
	    {"lo_user", {0xe1}, "unsupported operation", 0xe1},
	});
}

TEST(DwarfExpr, StackLimit)
{
	// 256 lit0 operations fill the stack exactly. Any further operation then fails as full, even
	// drop, nop or plus, which would not grow it.
	Frame f;
	Code full(256, 0x30);
	ASSERT_TRUE(f.eval(full));
	EXPECT_EQ(f.er.head, 256u);
	for (uint8_t op : {0x30, 0x13, 0x96, 0x22}) {
		Code more = full;
		more.push_back(op);
		ASSERT_FALSE(f.eval(more)) << int(op);
		EXPECT_STREQ(f.error.message, "expression stack is full");
	}
}

TEST(DwarfExpr, Prefill)
{
	// Prefill entries go on the stack before the code runs: 40 and 2 plus gives 42. More than 256
	// entries fail.
	Frame f;
	const vx_dwarf_expr_value two[] = {{16, 40}, {16, 2}};
	ASSERT_TRUE(f.eval({0x22}, two, 2));
	EXPECT_EQ(f.er.head, 1u);
	EXPECT_EQ(f.top().value, 42u);
	std::vector<vx_dwarf_expr_value> many(257, {16, 0});
	EXPECT_FALSE(f.eval({}, many.data(), many.size()));
	EXPECT_STREQ(f.error.message, "failed to prefill");
	ASSERT_TRUE(f.eval({}, many.data(), 256));
	EXPECT_EQ(f.er.head, 256u);
	EXPECT_EQ(f.flags, 0u);
}

TEST(DwarfExpr, EntryValue)
{
	// An entry value evaluates its nested expression in the caller's cursor, and the outer
	// expression then goes on in that caller. A register-entry result may only be kept, copied or
	// pieced, never used in arithmetic, comparison, a branch or a dereference.
	run({
	    {"no caller", {0xa3, 1, 0x55}, kInvalid, 0},
	    {"GNU no caller", {0xf3, 1, 0x55}, kInvalid, 0},
	    {"reg5 in the caller", {0xa3, 1, 0x55}, nullptr, 5, 1, 4 | 128, kAll, true},
	    {"breg6 in the caller", {0xf3, 2, 0x76, 0x08}, nullptr, kCallerRbp + 8, 1, 8 | 128, kAll, true},
	    {"later breg reads the caller", {0xa3, 1, 0x55, 0x13, 0x76, 0x00}, nullptr, kCallerRbp, 1, 8, kAll, true},
	    {"nested length past u_end", {0xa3, 5, 0x55}, kInvalid, 0, 1, 0, kAll, true},
	    {"empty nested result", {0xa3, 1, 0x96}, kInvalid, 0, 1, 0, kAll, true},
	    {"nested failure", {0xa3, 1, 0x98}, "unsupported operation", 0x98, 1, 0, kAll, true},
	    // gcc 12: DW_OP_entry_value (DW_OP_reg5); DW_OP_plus_uconst 5; DW_OP_stack_value.
	    {"register entry in arithmetic", {0xa3, 1, 0x55, 0x23, 5, 0x9f}, kInvalid, 0, 1, 0, kAll, true},
	    {"register entry compared", {0xa3, 1, 0x55, 0x30, 0x29}, kInvalid, 0, 1, 0, kAll, true},
	    {"register entry as condition", {0xa3, 1, 0x55, 0x28, 0, 0}, kInvalid, 0, 1, 0, kAll, true},
	    {"register entry dereferenced", {0xa3, 1, 0x55, 0x06}, kInvalid, 0, 1, 0, kAll, true},
	    {"register entry deref_size", {0xa3, 1, 0x55, 0x94, 1}, kInvalid, 0, 1, 0, kAll, true},
	    {"register entry negated", {0xa3, 1, 0x55, 0x1f}, kInvalid, 0, 1, 0, kAll, true},
	    {"register entry kept by stack value", {0xa3, 1, 0x55, 0x12, 0x16, 0x9f}, nullptr, 5, 2, 4 | 16 | 128, kAll,
	        true},
	    {"register entry with a piece", {0xa3, 1, 0x55, 0x93, 4}, nullptr, 4, 2, 32, kAll, true},
	    {"value entry computes", {0xa3, 2, 0x75, 0x00, 0x23, 5, 0x9f}, nullptr, 0x5a, 1, 8 | 16 | 128, kAll, true},
	});
	Frame f(kAll, true);
	ASSERT_TRUE(f.eval({0xa3, 2, 0x76, 0x00}));
	EXPECT_EQ(f.er.un, &f.caller);
	EXPECT_EQ(f.er.reg_mask, uint64_t(1) << 6);
}

// Entry values nested in entry values, each level one caller further out
// (the two opcodes alternate): eight levels are read, deeper ones fail
// before they recurse, however long the chain of callers and however
// small the thread's stack.
TEST(DwarfExpr, EntryValueNesting)
{
	// Caller i holds 0x1000 + i in register 5. With 8 levels the innermost breg5 0 runs in
	// chain[7] and yields 0x1007, that is 0x1000 + levels - 1.
	constexpr size_t kCallers = 4096;
	Frame f;
	ASSERT_TRUE(f.fp->attached) << vx_error_message(&f.fp->error);
	std::vector<vx_unwind_cursor> chain(kCallers, f.caller);
	vx_unwind_cursor *callee = &f.un;
	for (size_t i = 0; i < kCallers; i++) {
		vx_register_set_store(&chain[i].registers, &x86_64_arch, 5, 0x1000 + i);
		callee->caller = &chain[i];
		chain[i].callee = callee;
		callee = &chain[i];
	}
	// levels entry values around DW_OP_breg5 0.
	auto nested = [](size_t levels) {
		Code c{0x75, 0x00};
		for (size_t i = 0; i < levels; i++) {
			Code outer{static_cast<uint8_t>(i % 2 ? 0xf3 : 0xa3)};
			// Encodes the nested length as ULEB128, 7 bits per byte with the high bit set on all
			// but the last.
			for (size_t n = c.size(); ; n >>= 7) {
				outer.push_back(static_cast<uint8_t>((n & 0x7f) | (n >= 0x80 ? 0x80 : 0)));
				if (n < 0x80)
					break;
			}
			outer.insert(outer.end(), c.begin(), c.end());
			c = std::move(outer);
		}
		return c;
	};
	const struct {
		size_t levels;
		bool ok;
	} cases[] = {{1, true}, {8, true}, {9, false}, {3000, false}};
	auto check = [&] {
		for (const auto &c : cases) {
			SCOPED_TRACE(c.levels);
			bool ok = f.eval(nested(c.levels));
			EXPECT_EQ(ok, c.ok) << vx_error_message(&f.error);
			if (!ok) {
				EXPECT_STREQ(f.error.message, kInvalid);
				EXPECT_EQ(f.error.error, 0u);
				continue;
			}
			EXPECT_EQ(f.top().value, 0x1000 + c.levels - 1);
			EXPECT_EQ(f.top().flags, 8u | 128u);
			EXPECT_EQ(f.er.un, &chain[0]) << "the outer expression goes on in its caller";
		}
	};
	check();
	// The same cases again on a small thread stack. Nine or 3000 levels must still fail cleanly
	// instead of recursing out of stack.
	on_small_stack(check);
}

TEST(DwarfExpr, ThreadLocal)
{
	const Code addr = u64le(0x03, 0x10);
	run({
	    {"without thread", cat({addr, {0xe0}}), "cannot evaluate thread-local variable without thread context", 0},
	    {"needs one", {0x9b}, kInvalid, 0, 1, 0, kAll | VX_UNWIND_CURSOR_F_THREAD},
	    {"kind 0 entry", {0x0c, 0x00, 0x00, 0x01, 0x00, 0x94, 1, 0x9b}, kInvalid, 0, 1, 0,
	        kAll | VX_UNWIND_CURSOR_F_THREAD},
	    {"register entry", {0x56, 0x9b}, kInvalid, 0, 1, 0, kAll | VX_UNWIND_CURSOR_F_THREAD},
	});
	// The fake target has no thread-debugging support: the base is refused.
	Frame f(kAll | VX_UNWIND_CURSOR_F_THREAD);
	// A thread is given but the fake target cannot supply its TLS base. The TLS flag is still
	// reported for the failed evaluation, and the next one clears it.
	vx_thread thread{};
	thread.process = &f.fp->process;
	f.un.thread = &thread;
	ASSERT_FALSE(f.eval(cat({addr, {0xe0}})));
	EXPECT_STREQ(f.error.message, "failed to extract TLS base");
	EXPECT_EQ(f.flags, VX_DWARF_EXPR_F_TLS);
	ASSERT_TRUE(f.eval({0x31}));
	EXPECT_EQ(f.flags, 0u) << "every evaluation clears the flags";
}

TEST(DwarfExpr, Readers)
{
	// On an empty stack both readers return false, and the error is left untouched. After breg6 0
	// the top is kRbp with kind 8; ull accepts a mask containing 8 and rejects 16 with "type
	// mismatch".
	Frame f;
	uint64_t v = 0, kind = 0;
	ASSERT_TRUE(f.eval({}));
	EXPECT_FALSE(vx_dwarf_expr_ull_type(&f.er, &v, &kind));
	f.error = {};
	EXPECT_FALSE(vx_dwarf_expr_ull(&f.er, &v, 8, &f.error));
	EXPECT_EQ(f.error.message, nullptr) << "an empty stack leaves the error alone";
	ASSERT_TRUE(f.eval({0x76, 0x00}));
	ASSERT_TRUE(vx_dwarf_expr_ull_type(&f.er, &v, &kind));
	EXPECT_EQ(v, kRbp);
	EXPECT_EQ(kind, 8u);
	EXPECT_TRUE(vx_dwarf_expr_ull(&f.er, &v, 8 | 16, &f.error));
	EXPECT_FALSE(vx_dwarf_expr_ull(&f.er, &v, 16, &f.error));
	EXPECT_STREQ(f.error.message, "type mismatch");
}

} // namespace
