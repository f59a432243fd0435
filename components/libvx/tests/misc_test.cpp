/*
 * Checks four small library helpers against plain expectations: vx_strncpy's truncation and return
 * value, the endian read and write conversions, hash sets seeded from the library's random
 * generator, and the two ck allocator tables. The endian tests compare against a fixed byte layout
 * and also round-trip values in both byte orders. The hash-set tests reseed the generator with
 * vx_misc_init_rand_state before making sets. They then compare each set's seed with
 * std::mt19937_64 started from the same seed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

extern "C" {
#include <ck_ht.h>
}

#include "vx/endian.h"
#include "vx/hash.h"
#include "vx/misc.h"
#include "vx/vx.h"

namespace {

TEST(Strncpy, CopiesWhatFitsAndReturnsTheSourceLength)
{
	// Each result is the source's full length, whatever size allows: "abcdef" into size 4 stores
	// "abc" plus its terminator and returns 6, and "x" into size 1 stores only the terminator and
	// returns 1.
	const struct {
		const char *source;
		size_t size;
		const char *stored;
		size_t result;
	} cases[] = {
	    {"abcdef", 4, "abc", 6}, // cut: result >= size
	    {"abc", 4, "abc", 3},
	    {"abc", 3, "ab", 3},
	    {"", 1, "", 0},
	    {"x", 1, "", 1},
	    {"abcdef", 64, "abcdef", 6},
	};
	for (const auto &c : cases) {
		char buffer[80];
		// Prefilling with '#' lets the loop below catch any byte written at or past size.
		memset(buffer, '#', sizeof(buffer));
		EXPECT_EQ(vx_strncpy(buffer, c.size, c.source), c.result) << c.source << " " << c.size;
		EXPECT_STREQ(buffer, c.stored);
		for (size_t i = c.size; i < sizeof(buffer); i++)
			ASSERT_EQ(buffer[i], '#') << "byte " << i << " past the size was written";
	}
}

TEST(Strncpy, SizeZeroWritesNothing)
{
	char buffer[2] = {'#', '#'};
	// With size 0 not even a terminator may be written, yet the result is still the source length
	// of 3. Writing at buffer + 1 makes a stray write either before or at the destination show in
	// one of the two bytes.
	EXPECT_EQ(vx_strncpy(buffer + 1, 0, "abc"), 3u);
	EXPECT_EQ(buffer[0], '#');
	EXPECT_EQ(buffer[1], '#');
}

TEST(Endian, ConversionsMatchTheByteLayout)
{
	// A value converted to big endian and stored lies in memory most
	// significant byte first; converted to little endian, least first.
	const uint8_t bytes[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
	uint16_t w16;
	uint32_t w32;
	uint64_t w64;

	w16 = vx_endian_write_16_be(0x0123);
	EXPECT_EQ(memcmp(&w16, bytes, 2), 0);
	w32 = vx_endian_write_32_be(0x01234567);
	EXPECT_EQ(memcmp(&w32, bytes, 4), 0);
	w64 = vx_endian_write_64_be(0x0123456789abcdefULL);
	EXPECT_EQ(memcmp(&w64, bytes, 8), 0);

	memcpy(&w16, bytes, 2);
	EXPECT_EQ(vx_endian_read_16_be(w16), 0x0123);
	// The same two bytes 0x01, 0x23 read little endian put 0x23 on top, giving 0x2301.
	EXPECT_EQ(vx_endian_read_16_le(w16), 0x2301);
	memcpy(&w32, bytes, 4);
	EXPECT_EQ(vx_endian_read_32_be(w32), 0x01234567u);
	EXPECT_EQ(vx_endian_read_32_le(w32), 0x67452301u);
	memcpy(&w64, bytes, 8);
	EXPECT_EQ(vx_endian_read_64_be(w64), 0x0123456789abcdefULL);
	EXPECT_EQ(vx_endian_read_64_le(w64), 0xefcdab8967452301ULL);
}

TEST(Endian, RoundTrips)
{
	// Truncating changes some values: 0x8000000000000001 becomes 1 as a 16-bit value, and
	// UINT64_MAX becomes 0xffff and 0xffffffff.
	const uint64_t values[] = {0, 1, 0x80, 0xff00, 0x12345678, 0x8000000000000001ULL, UINT64_MAX};
	for (uint64_t v : values) {
		auto v16 = static_cast<uint16_t>(v);
		auto v32 = static_cast<uint32_t>(v);
		EXPECT_EQ(vx_endian_read_16_be(vx_endian_write_16_be(v16)), v16);
		EXPECT_EQ(vx_endian_read_16_le(vx_endian_write_16_le(v16)), v16);
		EXPECT_EQ(vx_endian_read_32_be(vx_endian_write_32_be(v32)), v32);
		EXPECT_EQ(vx_endian_read_32_le(vx_endian_write_32_le(v32)), v32);
		EXPECT_EQ(vx_endian_read_64_be(vx_endian_write_64_be(v)), v);
		EXPECT_EQ(vx_endian_read_64_le(vx_endian_write_64_le(v)), v);
	}
}

// Hashes the NUL-terminated key with the seed the set passes in, so equal strings hash equally
// within one set.
unsigned long hash_string(const void *key, unsigned long seed)
{
	const char *s = static_cast<const char *>(key);
	return vx_murmur64a(s, strlen(s), seed);
}

bool same_string(const void *a, const void *b)
{
	return strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}

TEST(HashSet, EachSetDrawsItsSeedFromTheGenerator)
{
	// The library's generator is the published MT19937-64, which the
	// standard library implements too.
	std::mt19937_64 reference(20240601);
	// The two seeds a freshly reseeded generator hands to its first two sets are expected to be
	// these two outputs, in order.
	uint64_t first = reference(), second = reference();

	unsigned long seeds[2][2];
	for (auto &run : seeds) {
		// Reseeding before each run restarts the sequence, so run 1 must draw exactly the seeds
		// run 0 drew.
		vx_misc_init_rand_state(20240601);
		for (unsigned long &seed : run) {
			ck_hs_t hs;
			ASSERT_TRUE(vx_ck_hs_init_capacity(&hs, CK_HS_MODE_OBJECT | CK_HS_MODE_SPMC, hash_string,
			    same_string, 16));
			seed = hs.seed;
			EXPECT_EQ(hs.m, &vx_misc_allocator);

			// The set works with the library's allocator and hash.
			static const char key[] = "libc.so.6";
			unsigned long h = CK_HS_HASH(&hs, hash_string, key);
			EXPECT_TRUE(ck_hs_put(&hs, h, key));
			EXPECT_EQ(ck_hs_get(&hs, h, "libc.so.6"), key);
			ck_hs_destroy(&hs);
		}
	}
	EXPECT_EQ(seeds[0][0], first);
	EXPECT_EQ(seeds[0][1], second);
	EXPECT_NE(seeds[0][0], seeds[0][1]);
	// The same start-up seed gives the same hash-set seeds.
	EXPECT_EQ(seeds[1][0], seeds[0][0]);
	EXPECT_EQ(seeds[1][1], seeds[0][1]);
}

TEST(HashSet, AllocatorTablesServeCkTables)
{
	// ck needs malloc and free; neither table reallocates.
	for (ck_malloc *allocator : {&vx_bf_allocator, &vx_misc_allocator}) {
		EXPECT_EQ(allocator->realloc, nullptr);
		ck_ht_t ht;
		ASSERT_TRUE(ck_ht_init(&ht, CK_HT_MODE_BYTESTRING, nullptr, allocator, 2, 6602834));
		static const char *const names[] = {".text", ".data", ".bss", ".debug_info", ".symtab"};
		for (const char *name : names) {
			ck_ht_entry_t entry;
			ck_ht_hash_t h;
			ck_ht_hash(&h, &ht, name, static_cast<uint16_t>(strlen(name)));
			ck_ht_entry_set(&entry, h, name, static_cast<uint16_t>(strlen(name)), name);
			ASSERT_TRUE(ck_ht_put_spmc(&ht, h, &entry)); // grows past capacity 2
		}
		// All five names are counted, so growing past the starting capacity worked with tables
		// whose realloc entry is null.
		EXPECT_EQ(ck_ht_count(&ht), 5u);
		ck_ht_destroy(&ht);
	}
}

} // namespace
