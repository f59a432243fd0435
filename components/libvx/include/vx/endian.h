// Conversion between host order (little endian) and a named byte order.
// Each write is the same operation as its read.
#pragma once

#include <cstdint>

// The _le functions return their argument unchanged only because the host is little endian; this
// assertion stops any build where that would not hold.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the library runs on little-endian hosts");

// A byte swap undoes itself: 0x1234 read as big endian gives 0x3412, and swapping that again gives
// 0x1234.
inline uint16_t vx_endian_read_16_be(uint16_t v) { return __builtin_bswap16(v); }
inline uint16_t vx_endian_read_16_le(uint16_t v) { return v; }
inline uint32_t vx_endian_read_32_be(uint32_t v) { return __builtin_bswap32(v); }
inline uint32_t vx_endian_read_32_le(uint32_t v) { return v; }
inline uint64_t vx_endian_read_64_be(uint64_t v) { return __builtin_bswap64(v); }
inline uint64_t vx_endian_read_64_le(uint64_t v) { return v; }

// Each write calls its read, because the same swap converts both to and from the named order.
inline uint16_t vx_endian_write_16_be(uint16_t v) { return vx_endian_read_16_be(v); }
inline uint16_t vx_endian_write_16_le(uint16_t v) { return vx_endian_read_16_le(v); }
inline uint32_t vx_endian_write_32_be(uint32_t v) { return vx_endian_read_32_be(v); }
inline uint32_t vx_endian_write_32_le(uint32_t v) { return vx_endian_read_32_le(v); }
inline uint64_t vx_endian_write_64_be(uint64_t v) { return vx_endian_read_64_be(v); }
inline uint64_t vx_endian_write_64_le(uint64_t v) { return vx_endian_read_64_le(v); }
