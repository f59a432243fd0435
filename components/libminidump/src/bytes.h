// Checked access to the dump image: every read names an offset and a
// length, both checked against the image without overflow.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "minidump/minidump.h"

namespace md {

// [offset, offset + size) lies inside [0, total).
inline bool range_ok(uint64_t offset, uint64_t size, uint64_t total)
{
	return size <= total && offset <= total - size;
}

// The image offset of a pointer that points into it.
inline uint64_t offset_of(const minidump *dump, const void *p)
{
	return static_cast<uint64_t>(static_cast<const uint8_t *>(p) - dump->mem);
}

// Pointer to [offset, offset + size) of the image, or null.
inline const uint8_t *at(const minidump *dump, uint64_t offset, uint64_t size)
{
	if (dump->mem == nullptr || !range_ok(offset, size, dump->dump_size))
		return nullptr;
	return dump->mem + offset;
}

// A value of type T copied from the image (or from bytes already checked).
template <typename T>
inline T load(const void *p)
{
	T v;
	memcpy(&v, p, sizeof(T));
	return v;
}

template <typename T>
inline bool read(const minidump *dump, uint64_t offset, T &out)
{
	const uint8_t *p = at(dump, offset, sizeof(T));
	if (p == nullptr)
		return false;
	memcpy(&out, p, sizeof(T));
	return true;
}

// A field of a possibly short record: read only when it lies inside the
// record's first size bytes.
template <typename T>
inline bool field(const uint8_t *record, size_t size, size_t offset, T &out)
{
	if (!range_ok(offset, sizeof(T), size))
		return false;
	memcpy(&out, record + offset, sizeof(T));
	return true;
}

inline uint16_t swap16(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t swap64(uint64_t v) { return __builtin_bswap64(v); }
inline uint32_t host32(const minidump *dump, uint32_t v) { return dump->big_endian ? swap32(v) : v; }

// A list of count entries of entry bytes at offset lies inside the image.
inline bool list_ok(const minidump *dump, uint64_t offset, uint64_t count, uint64_t entry)
{
	return dump->mem != nullptr && offset < dump->dump_size && entry != 0 &&
	    count <= (dump->dump_size - offset) / entry;
}

// Bounded text: the view of a stream or line never past its end.
inline const char *find(const char *p, size_t n, char c)
{
	return static_cast<const char *>(memchr(p, c, n));
}

// A text field of a fixed-size record: cut to fit, NUL-terminated.
inline void copy_text(char *dst, size_t size, const char *text, size_t length)
{
	size_t n = std::min(length, size - 1);
	if (n > 0)
		memcpy(dst, text, n);
	dst[n] = '\0';
}
template <typename View>
inline void copy_text(char *dst, size_t size, View v)
{
	copy_text(dst, size, v.data(), v.size());
}

char *utf16_to_utf8(const uint8_t *units, size_t bytes);

// A whole fixed-size stream record copied out, when it lies in the file.
template <typename T>
inline bool stream_copy(const minidump *dump, const T *stream, T &out)
{
	return stream != nullptr && read(dump, offset_of(dump, stream), out);
}

} // namespace md
