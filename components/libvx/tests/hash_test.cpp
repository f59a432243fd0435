#include <gtest/gtest.h>

#include <vector>

extern "C" {
#include <ck_ht.h>
}

#include "vx/hash.h"
#include "vx/misc.h"

namespace {

// ck_ht hashes byte-string keys with MurmurHash64A under the table's seed,
// so our hash must agree with it on every length, tail and seed.
TEST(Murmur64a, AgreesWithCkHashTables)
{
	std::vector<uint16_t> lengths;
	for (uint16_t n = 0; n <= 17; n++) // every tail length, one and two blocks
		lengths.push_back(n);
	for (uint16_t n : {23, 24, 31, 64, 255, 1000, 4099})
		lengths.push_back(n);
	const uint64_t seeds[] = {0, 1, 6602834, 6002834, 0xdeadbeefcafebabeULL, UINT64_MAX};

	// One byte of offset: keys need not be 8-byte aligned.
	std::vector<unsigned char> bytes(4099 + 1);
	for (size_t i = 0; i < bytes.size(); i++)
		bytes[i] = static_cast<unsigned char>(i * 167 + 13);
	const unsigned char *key = bytes.data() + 1;

	for (uint64_t seed : seeds) {
		ck_ht_t ht;
		ASSERT_TRUE(ck_ht_init(&ht, CK_HT_MODE_BYTESTRING, nullptr, &vx_misc_allocator, 8, seed));
		for (uint16_t len : lengths) {
			ck_ht_hash_t h;
			ck_ht_hash(&h, &ht, key, len);
			EXPECT_EQ(vx_murmur64a(key, len, seed), h.value) << "length " << len << " seed " << seed;
		}
		ck_ht_destroy(&ht);
	}
}

} // namespace
