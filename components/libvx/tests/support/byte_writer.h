// Little-endian byte building for crafted test inputs: fixed widths,
// LEB128 and strings, over a string or a byte vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vxi::test {

template <typename Storage>
struct ByteWriter {
	Storage b;

	ByteWriter &u8(uint64_t v)
	{
		b.push_back(static_cast<typename Storage::value_type>(v));
		return *this;
	}
	ByteWriter &uint_n(uint64_t v, unsigned width)
	{
		for (unsigned i = 0; i < width; i++)
			u8(v >> (8 * i));
		return *this;
	}
	ByteWriter &u16(uint64_t v) { return uint_n(v, 2); }
	ByteWriter &u32(uint64_t v) { return uint_n(v, 4); }
	ByteWriter &u64(uint64_t v) { return uint_n(v, 8); }
	ByteWriter &uleb(uint64_t v)
	{
		do {
			uint8_t byte = v & 0x7f;
			v >>= 7;
			u8(byte | (v ? 0x80 : 0));
		} while (v);
		return *this;
	}
	ByteWriter &sleb(int64_t v)
	{
		for (;;) {
			uint8_t byte = v & 0x7f;
			v >>= 7;
			bool done = (v == 0 && !(byte & 0x40)) || (v == -1 && (byte & 0x40));
			u8(byte | (done ? 0 : 0x80));
			if (done)
				return *this;
		}
	}
	// With its NUL.
	ByteWriter &str(const std::string &s)
	{
		b.insert(b.end(), s.begin(), s.end());
		return u8(0);
	}
	ByteWriter &raw(const Storage &v)
	{
		b.insert(b.end(), v.begin(), v.end());
		return *this;
	}
	size_t size() const { return b.size(); }
};

} // namespace vxi::test
