// Casts, dereferences, indexed elements and target strings over a fake
// process whose memory is laid out by each test, with types made by hand.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_target.h"
#include "vx/process.h"
#include "vx/type.h"
#include "vx/variable.h"

using namespace vxi::test;

namespace {

vx_type base_type(const char *name, uint32_t encoding, uint64_t n_bit)
{
	vx_type t{};
	t.h.kind = VX_TYPE_KIND_BASE;
	t.name = name;
	t.encoding.value = encoding;
	t.encoding.n_bit = n_bit;
	t.die = reinterpret_cast<vx_dwarf_die *>(static_cast<uintptr_t>(0x100 + encoding));
	return t;
}

vx_type pointer_to(vx_type *target)
{
	vx_type t{};
	t.h.kind = VX_TYPE_KIND_POINTER;
	t.k.target = target;
	t.encoding.n_bit = 64;
	return t;
}

// An enumeration whose underlying type is base: it takes base's encoding.
vx_type enum_over(const vx_type *base)
{
	vx_type t{};
	t.h.kind = VX_TYPE_KIND_ENUM;
	t.name = "E";
	t.encoding = base->encoding;
	return t;
}

vx_type array_of(vx_type *element, uint32_t end, uint64_t block, vx_type_arr *inner = nullptr)
{
	vx_type t{};
	t.h.kind = VX_TYPE_KIND_ARRAY;
	t.k.arr.type = element;
	t.k.arr.end = end;
	t.k.arr.block = block;
	t.k.arr.dim = inner;
	return t;
}

class VariableCast : public testing::Test {
protected:
	FakeTarget fake_{731101};
	std::unique_ptr<FakeProcess> fp_;
	vx_type int_ = base_type("int", 5, 32);
	vx_type schar_ = base_type("signed char", 6, 8);
	vx_type int_ptr_ = pointer_to(&int_);
	vx_type int_ptr_ptr_ = pointer_to(&int_ptr_);
	vx_type schar_ptr_ = pointer_to(&schar_);
	vx_type ints_ = array_of(&int_, 5, 20);
	vx_type schar_enum_ = enum_over(&schar_);
	vx_type schar_enums_ = array_of(&schar_enum_, 3, 3);
	vx_type row_ = array_of(&int_, 4, 16);
	vx_type grid_ = array_of(&int_, 3, 16, &row_.k.arr);
	vx_type tuple_{};

	void SetUp() override { tuple_.h.kind = VX_TYPE_KIND_TUPLE; }

	void attach()
	{
		fp_ = std::make_unique<FakeProcess>(fake_);
		ASSERT_TRUE(fp_->attached) << vx_error_message(&fp_->error);
	}
	// A variable of the fake process: at address, or a pointer holding
	// value when the type is a pointer.
	vx_variable variable(vx_type *type, uint64_t address, uint64_t value = 0)
	{
		vx_variable v{};
		v.name = "source";
		v.type = type;
		v.address = address;
		v.context.type = VX_VARIABLE_CONTEXT_PROCESS;
		v.context.process = fp_ != nullptr ? &fp_->process : nullptr;
		v.dwarf = reinterpret_cast<vx_dwarf *>(0xd0);
		v.c_base = 0x77;
		v.state = VX_VARIABLE_STATE_RESOLVED;
		v.value.type = VX_VARIABLE_TYPE_REFERENCE;
		v.value.v.ull = value;
		return v;
	}
	std::vector<uint8_t> text(const char *s, size_t n) { return std::vector<uint8_t>(s, s + n); }
	// A whole page starting with the bytes.
	std::vector<uint8_t> page(const char *s, size_t n)
	{
		std::vector<uint8_t> bytes(4096, 0);
		memcpy(bytes.data(), s, n);
		return bytes;
	}
};

// The result is a fresh, unresolved variable of the pointee type at the
// pointer's value, in the source's context.
TEST_F(VariableCast, DerefMakesTheUnresolvedPointee)
{
	vx_variable p = variable(&int_ptr_, 0x2000, 0x1000);
	vx_variable v;
	memset(static_cast<void *>(&v), 0xa5, sizeof v);
	vx_error error{};
	ASSERT_TRUE(vx_variable_deref(&v, &p, &error));
	EXPECT_EQ(v.type, &int_);
	EXPECT_EQ(v.die, int_.die);
	EXPECT_EQ(v.address, 0x1000u);
	EXPECT_EQ(v.reference, 0x1000u);
	EXPECT_EQ(v.state, 0u);
	EXPECT_EQ(v.name, nullptr);
	EXPECT_EQ(v.parent, nullptr);
	EXPECT_EQ(v.hint, 0u);
	EXPECT_EQ(v.dwarf, p.dwarf);
	EXPECT_EQ(v.c_base, p.c_base);
	EXPECT_EQ(v.context.type, VX_VARIABLE_CONTEXT_PROCESS);
	EXPECT_EQ(v.location.flags, 0u);
	// The source is untouched.
	EXPECT_EQ(p.value.v.ull, 0x1000u);
	EXPECT_STREQ(p.name, "source");

	vx_variable s = variable(&schar_ptr_, 0x2000, 0x3000);
	ASSERT_TRUE(vx_variable_deref(&v, &s, &error));
	EXPECT_EQ(v.hint, VX_VARIABLE_HINT_SIGNED_CHAR);

	// A structure is no reference: the result is left as it was.
	vx_variable t = variable(&tuple_, 0x2000);
	v.name = "kept";
	EXPECT_FALSE(vx_variable_deref_at(&v, &t, 0x1000, &error));
	EXPECT_STREQ(error.message, "dereferencing non-reference");
	EXPECT_EQ(error.error, 0u);
	EXPECT_STREQ(v.name, "kept");
}

TEST_F(VariableCast, CastAndTypedAccessKeepThePlace)
{
	vx_variable src = variable(&tuple_, 0x4000);
	src.reference = 0x4000;
	src.value.type = VX_VARIABLE_TYPE_TUPLE;
	vx_variable v;
	vx_variable_cast(&v, &src, &schar_);
	EXPECT_EQ(v.type, &schar_);
	EXPECT_EQ(v.die, schar_.die);
	EXPECT_EQ(v.address, 0x4000u);
	EXPECT_EQ(v.reference, 0x4000u);
	EXPECT_EQ(v.name, nullptr);
	EXPECT_EQ(v.hint, VX_VARIABLE_HINT_SIGNED_CHAR);
	// Unresolved, and owning none of the source's value.
	EXPECT_EQ(v.state, 0u);
	EXPECT_EQ(v.value.type, VX_VARIABLE_TYPE_LL);
	EXPECT_EQ(v.value.v.tpl.variable, nullptr);

	ASSERT_TRUE(vx_variable_type_deref_at(&v, &src, &int_, 0x9000));
	EXPECT_EQ(v.type, &int_);
	EXPECT_EQ(v.address, 0x9000u);
	EXPECT_EQ(v.reference, 0x9000u);
	EXPECT_EQ(v.context.process, src.context.process);
}

// Element n: of an array by one element of its outermost dimension, through
// a pointer at its value by the pointee's size. Only signed characters get
// the character hint, not an enumeration over signed char.
TEST_F(VariableCast, IndexedDereference)
{
	struct Case {
		const char *what;
		vx_type *type;
		uint64_t address, value;
		size_t n;
		uint64_t mask;
		uint64_t want;
		vx_type *element;
		unsigned long hint = 0;
	};
	const Case cases[] = {
	    {"ints[0]", &ints_, 0x1000, 0, 0, ~0ull, 0x1000, &int_},
	    {"ints[3]", &ints_, 0x1000, 0, 3, ~0ull, 0x100c, &int_},
	    {"grid[1]", &grid_, 0x1000, 0, 1, ~0ull, 0x1010, &int_},
	    {"grid[2]", &grid_, 0x1000, 0, 2, ~0ull, 0x1020, &int_},
	    {"p[2] of int *", &int_ptr_, 0x2000, 0x5000, 2, ~0ull, 0x5008, &int_},
	    {"p[2] of int * held in a register", &int_ptr_, 0, 0x5000, 2, ~0ull, 0x5008, &int_},
	    {"pp[2] of int **", &int_ptr_ptr_, 0x2000, 0x5000, 2, ~0ull, 0x5010, &int_ptr_},
	    {"masked", &int_ptr_, 0x2000, 0x5003, 1, ~0xfull, 0x5000, &int_},
	    {"e[2] of E[3], E over signed char", &schar_enums_, 0x1000, 0, 2, ~0ull, 0x1002, &schar_enum_, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		vx_variable src = variable(c.type, c.address, c.value);
		vx_variable d{};
		vx_error error{};
		ASSERT_TRUE(vx_variable_xderef_mask(&d, &src, c.n, c.mask, &error));
		EXPECT_EQ(d.address, c.want);
		EXPECT_EQ(d.reference, c.want);
		EXPECT_EQ(d.type, c.element);
		EXPECT_EQ(d.hint, c.hint);
	}
	// An array without an address, or a pointer whose value is unknown:
	// nothing, and no error filled.
	vx_variable nowhere = variable(&ints_, 0);
	vx_variable unread = variable(&int_ptr_, 0x2000, 0x5000);
	unread.state = 0;
	for (const vx_variable *src : {&nowhere, &unread}) {
		vx_variable d{};
		vx_error error{};
		EXPECT_FALSE(vx_variable_xderef(&d, src, 1, &error));
		EXPECT_EQ(error.message, nullptr);
	}
}

std::string copy(vx_variable *v, size_t limit, ssize_t *n)
{
	char buffer[80];
	memset(buffer, 'X', sizeof buffer);
	*n = vx_variable_strncpy(buffer, v, limit);
	buffer[sizeof buffer - 1] = 0;
	return buffer;
}

TEST_F(VariableCast, StringCopyAlwaysTerminates)
{
	fake_.memory(0x7000, text("abc\0zzzz", 8));
	attach();
	vx_variable v = variable(&schar_, 0x7000);
	ssize_t n;
	EXPECT_EQ(copy(&v, 16, &n), "abc");
	EXPECT_EQ(n, 3);
	EXPECT_EQ(copy(&v, 3, &n), "ab");
	EXPECT_EQ(n, 2);
	EXPECT_EQ(copy(&v, 1, &n), "");
	EXPECT_EQ(n, 0);
	// A limit of 0 leaves the buffer alone.
	EXPECT_EQ(copy(&v, 0, &n).substr(0, 3), "XXX");
	EXPECT_EQ(n, 0);
	// Made at an address (no own address): the reference is read.
	vx_variable r = variable(&schar_, 0);
	r.reference = 0x7001;
	EXPECT_EQ(copy(&r, 16, &n), "bc");
	// Nowhere, or unreadable.
	vx_variable nowhere = variable(&schar_, 0);
	EXPECT_EQ(copy(&nowhere, 16, &n), "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX");
	EXPECT_EQ(n, -1);
	vx_variable unreadable = variable(&schar_, 0x90000);
	copy(&unreadable, 16, &n);
	EXPECT_EQ(n, -1);
}

// Reads stop at page boundaries: a string whose NUL is the last byte before
// an unreadable page, one that crosses into the next page, and one that
// runs into an unreadable page without a NUL.
TEST_F(VariableCast, StringCopyAtPageBoundaries)
{
	fake_.strict_reads();
	fake_.memory(0x8000 - 6, text("edge!\0", 6));
	fake_.memory(0xa000 - 2, text("ab", 2));
	fake_.memory(0xa000, page("cdef", 4));
	fake_.memory(0xc000 - 4, text("wxyz", 4));
	attach();
	ssize_t n;
	vx_variable edge = variable(&schar_, 0x8000 - 6);
	EXPECT_EQ(copy(&edge, 64, &n), "edge!");
	EXPECT_EQ(n, 5);
	vx_variable across = variable(&schar_, 0xa000 - 2);
	EXPECT_EQ(copy(&across, 64, &n), "abcdef");
	EXPECT_EQ(n, 6);
	vx_variable open = variable(&schar_, 0xc000 - 4);
	EXPECT_EQ(copy(&open, 64, &n), "wxyz");
	EXPECT_EQ(n, 4);
}

TEST_F(VariableCast, StringSearch)
{
	fake_.strict_reads();
	fake_.memory(0x7000, page("abc", 3));
	fake_.memory(0xa000 - 2, text("ab", 2));
	fake_.memory(0xa000, page("cdef", 4));
	attach();
	size_t match = 99;
	vx_variable v = variable(&schar_, 0x7000);
	EXPECT_TRUE(vx_variable_strnchr(&v, 16, 'c', &match));
	EXPECT_EQ(match, 2u);
	EXPECT_FALSE(vx_variable_strnchr(&v, 16, 'z', &match));
	EXPECT_FALSE(vx_variable_strnchr(&v, 16, 0, &match));
	// Beyond the limit nothing is found, nor read.
	uint64_t before = fake_.read_bytes;
	EXPECT_FALSE(vx_variable_strnchr(&v, 2, 'c', &match));
	EXPECT_EQ(fake_.read_bytes - before, 2u);

	// Two bytes below a page boundary: a chunk of two, then the next page,
	// clipped to the limit too.
	vx_variable across = variable(&schar_, 0xa000 - 2);
	uint64_t reads = fake_.reads;
	EXPECT_TRUE(vx_variable_strnchr(&across, 64, 'e', &match));
	EXPECT_EQ(match, 4u);
	EXPECT_EQ(fake_.reads - reads, 2u);
	before = fake_.read_bytes;
	EXPECT_FALSE(vx_variable_strnchr(&across, 4, 'e', &match));
	EXPECT_EQ(fake_.read_bytes - before, 4u);
	EXPECT_TRUE(vx_variable_strnchr(&across, 5, 'e', &match));

	vx_variable nowhere = variable(&schar_, 0);
	EXPECT_FALSE(vx_variable_strnchr(&nowhere, 16, 'a', &match));
}

} // namespace
