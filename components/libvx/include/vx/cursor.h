// A checked reader over borrowed bytes. Every parser of file data reads
// through it: reads never go past the end, offsets are checked without
// overflow, and a failed read leaves the position where it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

namespace vxi {

enum class Endian { little, big };

// True when [offset, offset + size) lies inside [0, total), overflow-safe.
constexpr bool range_ok(uint64_t offset, uint64_t size, uint64_t total)
{
	return size <= total && offset <= total - size;
}

// Rounds v up to a multiple of the power of two a; false when that overflows.
constexpr bool align_up(uint64_t v, uint64_t a, uint64_t &out)
{
	uint64_t r = (v + (a - 1)) & ~(a - 1);
	if (r < v)
		return false;
	out = r;
	return true;
}

class Cursor {
public:
	Cursor() = default;
	Cursor(const void *data, size_t size, Endian endian = Endian::little)
	    : data_(static_cast<const uint8_t *>(data)), size_(data ? size : 0), endian_(endian)
	{
	}
	explicit Cursor(std::span<const uint8_t> bytes, Endian endian = Endian::little)
	    : Cursor(bytes.data(), bytes.size(), endian)
	{
	}

	const uint8_t *data() const { return data_; }
	size_t size() const { return size_; }
	size_t offset() const { return pos_; }
	size_t remaining() const { return size_ - pos_; }
	bool at_end() const { return pos_ >= size_; }
	Endian endian() const { return endian_; }
	void set_endian(Endian e) { endian_ = e; }
	// Pointer to the current position (valid for remaining() bytes).
	const uint8_t *here() const { return data_ + pos_; }

	bool seek(uint64_t offset)
	{
		if (offset > size_)
			return false;
		pos_ = static_cast<size_t>(offset);
		return true;
	}
	bool skip(uint64_t n)
	{
		if (n > remaining())
			return false;
		pos_ += static_cast<size_t>(n);
		return true;
	}

	// Fixed-width unsigned or signed integer in the cursor's byte order.
	template <typename T>
	bool read(T &out)
	{
		static_assert(std::is_integral_v<T>);
		if (sizeof(T) > remaining())
			return false;
		out = load<T>(data_ + pos_);
		pos_ += sizeof(T);
		return true;
	}
	bool u8(uint8_t &v) { return read(v); }
	bool u16(uint16_t &v) { return read(v); }
	bool u32(uint32_t &v) { return read(v); }
	bool u64(uint64_t &v) { return read(v); }

	// An unsigned value of 1, 2, 4 or 8 bytes, zero-extended.
	bool uint_n(unsigned width, uint64_t &out)
	{
		switch (width) {
		case 1: { uint8_t v; if (!read(v)) return false; out = v; return true; }
		case 2: { uint16_t v; if (!read(v)) return false; out = v; return true; }
		case 4: { uint32_t v; if (!read(v)) return false; out = v; return true; }
		case 8: return read(out);
		default: return false;
		}
	}

	// Reads a value at an absolute offset without moving.
	template <typename T>
	bool peek_at(uint64_t offset, T &out) const
	{
		if (!range_ok(offset, sizeof(T), size_))
			return false;
		out = load<T>(data_ + offset);
		return true;
	}

	// LEB128: bits past the 64th are dropped (never shifted in), but the
	// bytes are consumed; running off the end fails.
	bool uleb128(uint64_t &out)
	{
		unsigned bits;
		uint8_t last;
		return leb128(out, bits, last);
	}
	bool sleb128(int64_t &out)
	{
		uint64_t v;
		unsigned bits;
		uint8_t last;
		if (!leb128(v, bits, last))
			return false;
		if (bits < 64 && (last & 0x40))
			v |= ~uint64_t(0) << bits;
		out = static_cast<int64_t>(v);
		return true;
	}

	// A NUL-terminated string that ends inside the range; the cursor moves
	// past the NUL. The view excludes the NUL.
	bool cstr(std::string_view &out)
	{
		if (at_end())
			return false;
		const void *nul = memchr(data_ + pos_, 0, remaining());
		if (nul == nullptr)
			return false;
		size_t len = static_cast<const uint8_t *>(nul) - (data_ + pos_);
		out = std::string_view(reinterpret_cast<const char *>(data_ + pos_), len);
		pos_ += len + 1;
		return true;
	}
	// The NUL-terminated string at an absolute offset, or null when the
	// offset is outside or no NUL follows inside the range.
	const char *cstr_at(uint64_t offset) const
	{
		if (offset >= size_)
			return nullptr;
		if (memchr(data_ + offset, 0, size_ - offset) == nullptr)
			return nullptr;
		return reinterpret_cast<const char *>(data_ + offset);
	}

	bool bytes(uint64_t n, std::span<const uint8_t> &out)
	{
		if (n > remaining())
			return false;
		out = std::span<const uint8_t>(data_ + pos_, static_cast<size_t>(n));
		pos_ += static_cast<size_t>(n);
		return true;
	}
	bool copy(void *dst, uint64_t n)
	{
		if (n > remaining())
			return false;
		memcpy(dst, data_ + pos_, static_cast<size_t>(n));
		pos_ += static_cast<size_t>(n);
		return true;
	}

	// Takes the next n bytes as a cursor of their own (same byte order).
	bool sub(uint64_t n, Cursor &out)
	{
		if (n > remaining())
			return false;
		out = Cursor(data_ + pos_, static_cast<size_t>(n), endian_);
		pos_ += static_cast<size_t>(n);
		return true;
	}
	// A cursor over [offset, offset + n) of this range, or false.
	bool slice(uint64_t offset, uint64_t n, Cursor &out) const
	{
		if (!range_ok(offset, n, size_))
			return false;
		out = Cursor(data_ + offset, static_cast<size_t>(n), endian_);
		return true;
	}

private:
	// The value's low 64 bits, the number of bits the encoding holds, and
	// its last byte (whose bit 6 is the sign).
	bool leb128(uint64_t &out, unsigned &bits, uint8_t &last)
	{
		uint64_t result = 0;
		unsigned shift = 0;
		for (size_t p = pos_; p < size_; p++) {
			uint8_t b = data_[p];
			if (shift < 64) {
				result |= static_cast<uint64_t>(b & 0x7f) << shift;
				shift += 7; // stops growing past 64, so it never wraps
			}
			if (!(b & 0x80)) {
				pos_ = p + 1;
				out = result;
				bits = shift;
				last = b;
				return true;
			}
		}
		return false;
	}

	template <typename T>
	T load(const uint8_t *p) const
	{
		using U = std::make_unsigned_t<T>;
		U v;
		memcpy(&v, p, sizeof(v));
		if (endian_ == Endian::big && sizeof(U) > 1)
			v = byteswap(v);
		return static_cast<T>(v);
	}
	template <typename U>
	static U byteswap(U v)
	{
		if constexpr (sizeof(U) == 2)
			return static_cast<U>(__builtin_bswap16(v));
		else if constexpr (sizeof(U) == 4)
			return static_cast<U>(__builtin_bswap32(v));
		else if constexpr (sizeof(U) == 8)
			return static_cast<U>(__builtin_bswap64(v));
		else
			return v;
	}

	const uint8_t *data_ = nullptr;
	size_t size_ = 0;
	size_t pos_ = 0;
	Endian endian_ = Endian::little;
};

} // namespace vxi
