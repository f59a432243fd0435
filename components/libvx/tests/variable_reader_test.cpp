// The typed readers of an evaluated expression's answer and the stack
// prefill: every kind of entry, bit-fields, and each failure text, over a
// fake process's memory and a cursor's registers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "dwarf_test.h"
#include "fake_target.h"
#include "vx/dwarf_expr.h"
#include "vx/register.h"
#include "vx/variable.h"
#include "vx/vx_unwind.h"

using namespace vxi::test;

namespace {

// Base of 64 fake bytes in which byte i is 0xf0 + i, so a little-endian 16-bit read at kMem gives
// 0xf1f0 and an 8-byte read from kMem + 60 runs off the end.
constexpr uint64_t kMem = 0x10000;
const double kDouble = 6.25e10;
// Stored at 0x30000 in SetUp: the real double fills 0x30000 to 0x30007 and the imaginary one
// 0x30008 to 0x3000f, which the complex tests address separately.
const double _Complex kComplex = [] {
	double _Complex c;
	__real__ c = 1.5;
	__imag__ c = -2.0;
	return c;
}();

// The object's bytes in memory order, used to seed fake memory and to cut a ten-byte long double
// block.
template <typename T>
std::vector<uint8_t> raw(const T &v)
{
	const auto *p = reinterpret_cast<const uint8_t *>(&v);
	return std::vector<uint8_t>(p, p + sizeof(T));
}

// One fake process and one cursor shared by every reader: er is the expression state whose single
// top entry each test sets through top(), and error collects the reader's message and detail.
struct TypedReaders : ::testing::Test {
	FakeTarget fake{425400};
	std::unique_ptr<FakeProcess> fp;
	vx_unwind_cursor un{};
	struct vx_dwarf_expr er {};
	vx_error error{};

	void SetUp() override
	{
		dwarf_test_start(0);
		std::vector<uint8_t> bytes(64);
		for (size_t i = 0; i < bytes.size(); i++)
			bytes[i] = static_cast<uint8_t>(0xf0 + i);
		// Three separate regions; an address outside them, such as 0x900000, fails to read.
		fake.memory(kMem, bytes);
		fake.memory(0x20000, raw(kDouble));
		fake.memory(0x30000, raw(kComplex));
		fp = std::make_unique<FakeProcess>(fake);
		ASSERT_TRUE(fp->attached) << vx_error_message(&fp->error);
		un.process = &fp->process;
		// Only registers stored in SetUp or in a test are readable; rbx (3) is never stored, so
		// register failures can be provoked.
		un.flags = VX_UNWIND_CURSOR_F_REGISTERS;
		vx_register_set_store(&un.registers, &x86_64_arch, 5, 0x1122334455667788ULL); // rdi
	}
	// The state holds one entry.
	void top(uint32_t kind, uint64_t value)
	{
		// Replaces the whole stack with one entry of the 64-bit class tied to this cursor, then
		// clears error so each check sees only the message of its own call.
		const vx_dwarf_expr_value v{kind, value};
		ASSERT_TRUE(vx_dwarf_expr_set(&er, &v, 1, VX_DWARF_DEBUG_CLASS_64, &un));
		error = {};
	}
	std::string message() const { return error.message ? error.message : ""; }
};

TEST_F(TypedReaders, IntegersOfEveryEntryKind)
{
	struct Row {
		uint32_t kind;
		uint64_t value, n_bit;
		int64_t ll;
		uint64_t ull;
	};
	static const uint64_t kData = 0x8899aabbccddeeffULL;
	// Each row is read at n_bit with no bit-field, both signed and unsigned. The value is cut to
	// n_bit and then sign-extended, so 0x1ff at 8 bits keeps 0xff, which is -1 signed. Address
	// rows read little-endian from the fake bytes: 24 bits at kMem + 1 take f1 f2 f3 into
	// 0xf3f2f1, which is negative because its top bit is set. A LOCAL entry's value points into
	// this process, here at kData, whose low 32 bits are 0xccddeeff.
	const Row rows[] = {
	    {VX_DWARF_EXPR_VALUE, 0xffffffff, 32, -1, 4294967295u},
	    {VX_DWARF_EXPR_VALUE, 0x1ff, 8, -1, 0xff},
	    {VX_DWARF_EXPR_VALUE, 0x7f, 8, 127, 127},
	    {VX_DWARF_EXPR_REGISTER, 5, 16, 0x7788, 0x7788},
	    {VX_DWARF_EXPR_REGISTER, 5, 64, 0x1122334455667788LL, 0x1122334455667788ULL},
	    {VX_DWARF_EXPR_ADDRESS, kMem, 16, int16_t(0xf1f0), 0xf1f0},
	    {VX_DWARF_EXPR_ADDRESS, kMem + 1, 24, int32_t(0xfff3f2f1), 0xf3f2f1},
	    {VX_DWARF_EXPR_ADDRESS, kMem, 64, int64_t(0xf7f6f5f4f3f2f1f0ULL), 0xf7f6f5f4f3f2f1f0ULL},
	    {VX_DWARF_EXPR_LOCAL, reinterpret_cast<uintptr_t>(&kData), 32, int32_t(0xccddeeff), 0xccddeeff},
	    {VX_DWARF_EXPR_ADDRESS | VX_DWARF_EXPR_ENTRY, kMem, 8, int8_t(0xf0), 0xf0},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(testing::Message() << "kind " << r.kind << " n_bit " << r.n_bit);
		int64_t ll = 0;
		uint64_t ull = 0;
		top(r.kind, r.value);
		EXPECT_TRUE(vx_dwarf_expr_value_ll(&er, &ll, r.n_bit, 0, 0, &error)) << message();
		EXPECT_EQ(ll, r.ll);
		EXPECT_TRUE(vx_dwarf_expr_value_ull(&er, &ull, r.n_bit, 0, 0, &error)) << message();
		EXPECT_EQ(ull, r.ull);
	}
}

TEST_F(TypedReaders, BitFields)
{
	struct Row {
		uint64_t value, n_bit;
		uint32_t bit_size, bit_offset;
		int64_t ll;
		uint64_t ull;
	};
	// bit_offset counts from the unit's most significant bit, so the field is shifted right by
	// n_bit - bit_offset - bit_size. For example, 3@29 in 32 bits shifts by 0, and 8@4 in 16 bits
	// takes 0x0ff0 >> 4 = 0xff, which is -1 signed. Likewise 4@0 in 64 bits takes the top nibble
	// 0xf. The signed result extends the field's own top bit.
	const Row rows[] = {
	    {7, 32, 3, 29, -1, 7},                             // the three lowest bits
	    {0x3, 32, 3, 29, 3, 3},
	    {0x80000000, 32, 1, 0, -1, 1},                     // the most significant bit
	    {0x0ff0, 16, 8, 4, -1, 0xff},
	    {0x1234, 16, 16, 0, 0x1234, 0x1234},
	    {~uint64_t(0) - 1, 64, 64, 0, -2, ~uint64_t(0) - 1}, // a whole 64-bit field: all-ones mask
	    {0xfedcba9876543210ULL, 64, 4, 60, 0, 0},
	    {0xfedcba9876543210ULL, 64, 4, 0, -1, 0xf},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(testing::Message() << std::hex << r.value << " " << r.bit_size << "@" << r.bit_offset);
		int64_t ll = 0;
		uint64_t ull = 0;
		top(VX_DWARF_EXPR_VALUE, r.value);
		EXPECT_TRUE(vx_dwarf_expr_value_ll(&er, &ll, r.n_bit, r.bit_size, r.bit_offset, &error)) << message();
		EXPECT_EQ(ll, r.ll);
		EXPECT_TRUE(vx_dwarf_expr_value_ull(&er, &ull, r.n_bit, r.bit_size, r.bit_offset, &error)) << message();
		EXPECT_EQ(ull, r.ull);
	}
	// A field outside its storage unit or wider than 64 bits is refused,
	// never shifted by 64 or more.
	const std::tuple<uint64_t, uint32_t, uint32_t> bad[] = {{32, 3, 30}, {32, 33, 0}, {64, 65, 0}, {8, 1, 200}};
	// Each tuple breaks one bound: 30 + 3 runs past 32 bits, 33 and 65 bits are wider than their
	// unit, and offset 200 lies far outside an 8-bit unit.
	for (auto [n_bit, size, offset] : bad) {
		uint64_t ull = 0;
		top(VX_DWARF_EXPR_VALUE, 1);
		EXPECT_FALSE(vx_dwarf_expr_value_ull(&er, &ull, n_bit, size, offset, &error));
		EXPECT_EQ(message(), "unsupported bit-field");
	}
}

TEST_F(TypedReaders, IntegerFailures)
{
	int64_t ll;
	uint64_t ull;
	top(VX_DWARF_EXPR_VALUE, 1);
	// 65 bits is one more than a 64-bit result holds; the 9 below is (65 + 7) / 8.
	EXPECT_FALSE(vx_dwarf_expr_value_ll(&er, &ll, 65, 0, 0, &error));
	EXPECT_EQ(message(), "unsupported bit count");
	EXPECT_EQ(error.error, 9u); // the signed reader gives the byte count
	EXPECT_FALSE(vx_dwarf_expr_value_ull(&er, &ull, 65, 0, 0, &error));
	EXPECT_EQ(error.error, 65u);

	// Setting head to 0 empties the stack without calling set, so the next read finds no entry.
	er.head = 0;
	EXPECT_FALSE(vx_dwarf_expr_value_ll(&er, &ll, 32, 0, 0, &error));
	EXPECT_EQ(message(), "empty stack");

	top(VX_DWARF_EXPR_REGISTER, 3); // rbx: not in the register set
	EXPECT_FALSE(vx_dwarf_expr_value_ull(&er, &ull, 32, 0, 0, &error));
	EXPECT_EQ(message(), "uninitialized register");
	EXPECT_EQ(error.error, 3u);

	// The integer readers refuse a piece entry and report its kind as the detail.
	top(VX_DWARF_EXPR_PIECE, 4);
	EXPECT_FALSE(vx_dwarf_expr_value_ll(&er, &ll, 32, 0, 0, &error));
	EXPECT_EQ(message(), "unsupported representation");
	EXPECT_EQ(error.error, uint64_t{VX_DWARF_EXPR_PIECE});

	top(VX_DWARF_EXPR_ADDRESS, kMem + 60); // 4 of 8 bytes readable
	EXPECT_FALSE(vx_dwarf_expr_value_ull(&er, &ull, 64, 0, 0, &error));
	EXPECT_NE(message(), "");
	top(VX_DWARF_EXPR_ADDRESS, 0x900000);
	EXPECT_FALSE(vx_dwarf_expr_value_ull(&er, &ull, 8, 0, 0, &error));
	EXPECT_NE(message(), "");
}

TEST_F(TypedReaders, FloatsAndDoubles)
{
	float f = 0;
	double d = 0;
	const float f_bits = -1.5f;
	uint32_t f_raw;
	memcpy(&f_raw, &f_bits, 4);
	// The register holds a float's bits in its low half and unrelated bits above them, so a 32-bit
	// float read must take only the low 32.
	vx_register_set_store(&un.registers, &x86_64_arch, 4, 0xabcd000000000000ULL | f_raw); // rsi
	top(VX_DWARF_EXPR_REGISTER, 4);
	ASSERT_TRUE(vx_dwarf_expr_value_flt(&er, &f, 32, &error)) << message();
	EXPECT_EQ(f, -1.5f); // the low 32 bits

	const double d_bits = kDouble;
	uint64_t d_raw;
	memcpy(&d_raw, &d_bits, 8);
	vx_register_set_store(&un.registers, &x86_64_arch, 4, d_raw);
	top(VX_DWARF_EXPR_REGISTER, 4);
	ASSERT_TRUE(vx_dwarf_expr_value_dbl(&er, &d, 64, &error)) << message();
	EXPECT_EQ(d, 6.25e10);
	top(VX_DWARF_EXPR_LOCAL, reinterpret_cast<uintptr_t>(&d_bits));
	ASSERT_TRUE(vx_dwarf_expr_value_dbl(&er, &d, 64, &error)) << message();
	EXPECT_EQ(d, 6.25e10);

	top(VX_DWARF_EXPR_ADDRESS, 0x20000);
	ASSERT_TRUE(vx_dwarf_expr_value_dbl(&er, &d, 64, &error)) << message();
	EXPECT_EQ(d, 6.25e10);
	// This address is four bytes into the double at 0x20000, so the float read gets its high half,
	// which is compared against the same bytes of d_bits.
	top(VX_DWARF_EXPR_ADDRESS, 0x20004);
	ASSERT_TRUE(vx_dwarf_expr_value_flt(&er, &f, 32, &error)) << message();
	float high;
	memcpy(&high, reinterpret_cast<const uint8_t *>(&d_bits) + 4, 4);
	EXPECT_EQ(f, high);

	struct Failure {
		bool dbl;
		uint32_t kind;
		uint64_t value, n_bit;
		const char *message;
		uint64_t detail;
	};
	// Floats and doubles are read only from registers or memory: plain values and LOCAL bytes are
	// refused with no detail. Sizes other than 32 or 64 report the bit count. The float and double
	// readers word the missing rbx differently.
	const Failure failures[] = {
	    {false, VX_DWARF_EXPR_VALUE, 1, 32, "unsupported DWARF state", 0},
	    {true, VX_DWARF_EXPR_VALUE, 1, 64, "unsupported DWARF state", 0},
	    {false, VX_DWARF_EXPR_LOCAL, reinterpret_cast<uintptr_t>(&f_bits), 32, "unsupported DWARF state", 0},
	    {false, VX_DWARF_EXPR_VALUE, 1, 40, "unsupported bit count", 40},
	    {true, VX_DWARF_EXPR_VALUE, 1, 72, "unsupported bit count", 72},
	    {false, VX_DWARF_EXPR_REGISTER, 3, 32, "uninitialized register", 3},
	    {true, VX_DWARF_EXPR_REGISTER, 3, 64, "failed to recover register", 3},
	};
	for (const Failure &x : failures) {
		SCOPED_TRACE(x.message);
		top(x.kind, x.value);
		EXPECT_FALSE(x.dbl ? vx_dwarf_expr_value_dbl(&er, &d, x.n_bit, &error)
		                   : vx_dwarf_expr_value_flt(&er, &f, x.n_bit, &error));
		EXPECT_EQ(message(), x.message);
		EXPECT_EQ(error.error, x.detail);
	}
	er.head = 0;
	EXPECT_FALSE(vx_dwarf_expr_value_flt(&er, &f, 32, &error));
	EXPECT_EQ(message(), "empty stack");
}

TEST_F(TypedReaders, LongDoublesAndComplexNumbers)
{
	const long double ld = -3.0e-4000L;

	long double got_ld = 0;
	top(VX_DWARF_EXPR_LOCAL, reinterpret_cast<uintptr_t>(&ld));
	ASSERT_TRUE(vx_dwarf_expr_value_ldbl(&er, &got_ld, 128, &error)) << message();
	EXPECT_EQ(got_ld, ld);
	double _Complex got_cd = 0;
	top(VX_DWARF_EXPR_ADDRESS, 0x30000);
	ASSERT_TRUE(vx_dwarf_expr_value_cdbl(&er, &got_cd, 128, &error)) << message();
	EXPECT_EQ(__real__ got_cd, 1.5);
	EXPECT_EQ(__imag__ got_cd, -2.0);
	float _Complex got_cf = 0;
	top(VX_DWARF_EXPR_ADDRESS, 0x30008); // the imaginary double's bytes as two floats
	ASSERT_TRUE(vx_dwarf_expr_value_cflt(&er, &got_cf, 64, &error)) << message();

	long double _Complex got_cld;
	struct Failure {
		uint32_t kind;
		uint64_t n_bit;
		const char *message;
		uint64_t detail;
	};
	// For a long double complex: a register cannot hold 256 bits, and a plain value is refused
	// with its kind as the detail. 264 bits is beyond the supported size. 32 bytes from 0x30008
	// run past the 16-byte complex region, and that message is not checked.
	const Failure failures[] = {
	    {VX_DWARF_EXPR_REGISTER, 256, "unsupported storage", 0},
	    {VX_DWARF_EXPR_VALUE, 256, "unsupported representation", VX_DWARF_EXPR_VALUE},
	    {VX_DWARF_EXPR_ADDRESS, 264, "unsupported bit count", 264},
	    {VX_DWARF_EXPR_ADDRESS, 256, "short read", 0},
	};
	for (const Failure &x : failures) {
		SCOPED_TRACE(x.message);
		// Address rows point at the imaginary half of kComplex; the other kinds get 5, the
		// register stored as rdi.
		top(x.kind, x.kind == VX_DWARF_EXPR_ADDRESS ? 0x30008 : 5);
		EXPECT_FALSE(vx_dwarf_expr_value_cldbl(&er, &got_cld, x.n_bit, &error));
		if (std::string(x.message) != "short read") {
			EXPECT_EQ(message(), x.message);
			EXPECT_EQ(error.error, x.detail);
		}
	}
	// A constant's block holds only the type's own bytes: an 80-bit long
	// double takes 10 of them, the rest is zero.
	const std::vector<uint8_t> ten = raw(ld);
	// A heap block of exactly ten bytes, so an 80-bit read must take no byte beyond it.
	std::unique_ptr<uint8_t[]> block(new uint8_t[10]);
	memcpy(block.get(), ten.data(), 10);
	top(VX_DWARF_EXPR_LOCAL, reinterpret_cast<uintptr_t>(block.get()));
	ASSERT_TRUE(vx_dwarf_expr_value_ldbl(&er, &got_ld, 80, &error)) << message();
	EXPECT_EQ(got_ld, ld);

	// The long double reader words its empty-stack message differently from the integer and float
	// readers.
	er.head = 0;
	EXPECT_FALSE(vx_dwarf_expr_value_ldbl(&er, &got_ld, 128, &error));
	EXPECT_EQ(message(), "empty DWARF stack");
}

TEST_F(TypedReaders, PrefillTakesAtMost256Values)
{
	// 257 entries, one more than the limit this test names.
	std::vector<vx_dwarf_expr_value> values(257, vx_dwarf_expr_value{VX_DWARF_EXPR_VALUE, 9});
	top(VX_DWARF_EXPR_ADDRESS, 77);
	// The refused call must leave the earlier one-entry state, with its class and cursor, as it
	// was.
	EXPECT_FALSE(vx_dwarf_expr_set(&er, values.data(), values.size(), VX_DWARF_DEBUG_CLASS_32, nullptr));
	EXPECT_EQ(er.head, 1u); // untouched
	EXPECT_EQ(er.stack[0].value, 77u);
	EXPECT_EQ(er.un, &un);
	// Exactly 256 entries are taken, and this call's 32-bit class and null cursor replace the old
	// ones.
	EXPECT_TRUE(vx_dwarf_expr_set(&er, values.data(), 256, VX_DWARF_DEBUG_CLASS_32, nullptr));
	EXPECT_EQ(er.head, 256u);
	EXPECT_EQ(er.class_, VX_DWARF_DEBUG_CLASS_32);
	EXPECT_EQ(er.un, nullptr);
}

} // namespace
