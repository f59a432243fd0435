// MurmurHash64A, the hash ck_ht uses for byte-string keys; the library's
// own hash sets use it too, so one key hashes alike everywhere.
#include "vx/hash.h"

#include <cstring>

uint64_t vx_murmur64a(const void *key, size_t len, uint64_t seed)
{
	constexpr uint64_t m = 0xc6a4a7935bd1e995ULL;
	constexpr int r = 47;
	const auto *p = static_cast<const unsigned char *>(key);
	uint64_t h = seed ^ (len * m);

	for (size_t n = len / 8; n != 0; n--, p += 8) {
		uint64_t k;
		memcpy(&k, p, sizeof(k));
		k *= m;
		k ^= k >> r;
		k *= m;
		h ^= k;
		h *= m;
	}

	size_t tail = len & 7;
	if (tail != 0) {
		for (size_t i = tail; i-- != 0;)
			h ^= uint64_t{p[i]} << (8 * i);
		h *= m;
	}

	h ^= h >> r;
	h *= m;
	h ^= h >> r;
	return h;
}
