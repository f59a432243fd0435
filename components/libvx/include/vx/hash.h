// The hash function of every hash set and table of the library.
#pragma once

#include <cstddef>
#include <cstdint>

// MurmurHash64A (64-bit MurmurHash2, variant A) of len bytes of key.
uint64_t vx_murmur64a(const void *key, size_t len, uint64_t seed);
