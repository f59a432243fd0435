// The checked reader every parser uses.
#include <gtest/gtest.h>

#include <vector>

#include "vx/cursor.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads go through a byte order fixed when the cursor is built, little-endian unless a byte order
// is given. Each successful read advances the offset by its width.
TEST(Cursor, FixedWidthInBothOrders)
{
	// Nine bytes, so 2 + 4 bytes read leave three, one short of a u64.
	const Bytes b = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
	vxi::Cursor le(b.data(), b.size());
	uint16_t v16;
	uint32_t v32;
	uint64_t v64;
	ASSERT_TRUE(le.u16(v16));
	EXPECT_EQ(v16, 0x0201);
	ASSERT_TRUE(le.u32(v32));
	EXPECT_EQ(v32, 0x06050403u);
	EXPECT_FALSE(le.u64(v64)) << "3 bytes left";
	EXPECT_EQ(le.offset(), 6u) << "a failed read does not move";
	// Built big-endian over the same nine bytes, so the first eight read as 0x0102030405060708 and
	// the ninth remains for the signed read.
	vxi::Cursor be(b.data(), b.size(), vxi::Endian::big);
	ASSERT_TRUE(be.u64(v64));
	EXPECT_EQ(v64, 0x0102030405060708u);
	int8_t s8;
	ASSERT_TRUE(be.read(s8));
	EXPECT_EQ(s8, 9);
	EXPECT_TRUE(be.at_end());
	uint64_t w;
	vxi::Cursor n(b.data(), b.size());
	// uint_n reads any of the widths 1, 2, 4 or 8, and moves by that width.
	for (unsigned width : {1u, 2u, 4u, 8u}) {
		ASSERT_TRUE(n.seek(0));
		ASSERT_TRUE(n.uint_n(width, w));
		EXPECT_EQ(n.offset(), width);
	}
	// Width 3 is not one of these, so it fails even though bytes remain.
	EXPECT_FALSE(n.uint_n(3, w));
	// peek_at reads at an absolute offset without moving. Offset 2 needs bytes 2..9 of nine, which
	// is one past the end. Offset 1 takes bytes 1..8, which read little-endian as
	// 0x0908070605040302.
	EXPECT_FALSE(n.peek_at(2, v64));
	ASSERT_TRUE(n.peek_at(1, v64));
	EXPECT_EQ(v64, 0x0908070605040302u);
}

// Each row decodes the same bytes as ULEB128 and SLEB128. For 0xe5 0x8e 0x26 the sum is 0x65 +
// (0x0e << 7) + (0x26 << 14) = 101 + 1792 + 622592 = 624485. For 0xc0 0xbb 0x78 the unsigned value
// is 1973696; bit 6 of the last byte then sign-extends it by subtracting 1 << 21, giving -123456.
TEST(Cursor, Leb128Table)
{
	struct Case {
		Bytes bytes;
		bool ok;
		uint64_t u;
		int64_t s;
		size_t used;
	};
	const Case cases[] = {
	    {{0x00}, true, 0, 0, 1},
	    {{0x7f}, true, 127, -1, 1},
	    {{0x80, 0x01}, true, 128, 128, 2},
	    {{0xe5, 0x8e, 0x26}, true, 624485, 624485, 3},
	    {{0xc0, 0xbb, 0x78}, true, 1973696, -123456, 3},
	    // Ten bytes fill 64 bits; the last byte's high bits are dropped.
	    {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, true, UINT64_MAX, -1, 10},
	    // Padding past 64 bits is consumed, never shifted in.
	    {{0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7f}, true, 1, 1, 13},
	    {{0x80}, false, 0, 0, 0},
	    {{}, false, 0, 0, 0},
	};
	for (const Case &c : cases) {
		vxi::Cursor u(c.bytes.data(), c.bytes.size()), s(c.bytes.data(), c.bytes.size());
		// The value 99 shows whether a read wrote anything. Outputs are checked only on success,
		// and the offset must stay at 0 after a failure.
		uint64_t uv = 99;
		int64_t sv = 99;
		EXPECT_EQ(u.uleb128(uv), c.ok);
		EXPECT_EQ(s.sleb128(sv), c.ok);
		if (c.ok) {
			EXPECT_EQ(uv, c.u);
			EXPECT_EQ(sv, c.s);
		}
		EXPECT_EQ(u.offset(), c.used);
		EXPECT_EQ(s.offset(), c.used);
	}
}

// A string must find its NUL inside the range.
TEST(Cursor, StringsEndInsideTheRange)
{
	const Bytes b = {'a', 'b', 0, 'c', 'd'};
	vxi::Cursor c(b.data(), b.size());
	std::string_view s;
	ASSERT_TRUE(c.cstr(s));
	EXPECT_EQ(s, "ab");
	EXPECT_FALSE(c.cstr(s)) << "no NUL before the end";
	EXPECT_EQ(c.offset(), 3u);
	EXPECT_STREQ(c.cstr_at(1), "b");
	// Offset 3 starts "cd", which has no NUL before the end. Offset 5 is the end itself, and
	// UINT64_MAX must not wrap.
	EXPECT_EQ(c.cstr_at(3), nullptr);
	EXPECT_EQ(c.cstr_at(5), nullptr);
	EXPECT_EQ(c.cstr_at(UINT64_MAX), nullptr);
}

// The checks are range_ok(offset, length, size). At UINT64_MAX plus 2 the sum wraps to 1, which a
// plain sum against size would pass.
TEST(Cursor, RangesAreOverflowSafe)
{
	EXPECT_TRUE(vxi::range_ok(0, 10, 10));
	EXPECT_TRUE(vxi::range_ok(10, 0, 10));
	EXPECT_FALSE(vxi::range_ok(11, 0, 10));
	EXPECT_FALSE(vxi::range_ok(1, 10, 10));
	EXPECT_FALSE(vxi::range_ok(UINT64_MAX, 2, 10));
	EXPECT_FALSE(vxi::range_ok(2, UINT64_MAX, 10));
	uint64_t out = 0;
	EXPECT_TRUE(vxi::align_up(5, 4, out));
	EXPECT_EQ(out, 8u);
	// Rounding UINT64_MAX - 1 up to 4 would overflow, so it fails instead.
	EXPECT_FALSE(vxi::align_up(UINT64_MAX - 1, 4, out));

	const Bytes b = {1, 2, 3, 4, 5, 6};
	vxi::Cursor c(b.data(), b.size(), vxi::Endian::big);
	vxi::Cursor part;
	// Offset 4 plus length 3 reaches 7, which is past six bytes. Offset 2 plus length 4 ends
	// exactly at 6.
	EXPECT_FALSE(c.slice(4, 3, part));
	EXPECT_FALSE(c.slice(UINT64_MAX, 2, part));
	ASSERT_TRUE(c.slice(2, 4, part));
	EXPECT_EQ(part.size(), 4u);
	// A slice inherits its parent's byte order.
	EXPECT_EQ(part.endian(), vxi::Endian::big);
	ASSERT_TRUE(c.skip(1));
	// After skip(1) five bytes remain, so sub(6) fails. sub(2) takes bytes {2, 3} and moves the
	// parent to offset 3.
	EXPECT_FALSE(c.sub(6, part));
	ASSERT_TRUE(c.sub(2, part));
	EXPECT_EQ(c.offset(), 3u);
	uint16_t v;
	ASSERT_TRUE(part.u16(v));
	EXPECT_EQ(v, 0x0203);
	EXPECT_FALSE(c.skip(UINT64_MAX));
	// Seeking to 6, the end, would be allowed; 7 is past it.
	EXPECT_FALSE(c.seek(7));
	vxi::Cursor empty(nullptr, 100);
	EXPECT_EQ(empty.size(), 0u) << "no data means no bytes";
}

} // namespace
