// MINIDUMP_STRING: a byte length and UTF-16LE units, converted to UTF-8.
#include <cstdlib>
#include <string>

#include "bytes.h"

const uint16_t *minidump_get_minidump_string(const minidump *dump, RVA rva, size_t *length)
{
	uint32_t bytes;
	// The 32-bit byte count comes first. The rva is widened so that rva + 4 cannot wrap before
	// md::at checks the counted bytes after it. Either failure returns null and leaves *length
	// unset.
	if (!md::read(dump, rva, bytes) || md::at(dump, uint64_t{rva} + 4, bytes) == nullptr)
		return nullptr;
	*length = bytes;
	// *length counts bytes, not UTF-16 units. The returned units follow the count directly.
	return reinterpret_cast<const uint16_t *>(dump->mem + rva + 4);
}

namespace md {

// UTF-16 units (unaligned, little-endian) to a malloc'ed UTF-8 string.
char *utf16_to_utf8(const uint8_t *units, size_t bytes)
{
	std::string out;
	size_t n = bytes / 2; // an odd final byte is ignored
	for (size_t i = 0; i < n; i++) {
		uint32_t c = load<uint16_t>(units + 2 * i);
		if (c >= 0xD800 && c < 0xDC00 && i + 1 < n) {
			uint32_t low = load<uint16_t>(units + 2 * (i + 1));
			if (low >= 0xDC00 && low < 0xE000) {
				// Example: D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written
				// below as F0 9F 98 80. A high surrogate with no low one after it is written alone
				// as one unit.
				c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
				i++;
			}
		}
		if (c < 0x80) {
			out += static_cast<char>(c);
		} else if (c < 0x800) {
			out += static_cast<char>(0xC0 | (c >> 6));
			out += static_cast<char>(0x80 | (c & 0x3F));
		} else if (c < 0x10000) {
			out += static_cast<char>(0xE0 | (c >> 12));
			out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
			out += static_cast<char>(0x80 | (c & 0x3F));
		} else {
			out += static_cast<char>(0xF0 | (c >> 18));
			out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
			out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
			out += static_cast<char>(0x80 | (c & 0x3F));
		}
	}
	// The copy includes the NUL and is for the caller to free; it is null only when malloc fails.
	char *s = static_cast<char *>(malloc(out.size() + 1));
	if (s != nullptr)
		memcpy(s, out.c_str(), out.size() + 1);
	return s;
}

} // namespace md

char *minidump_get_minidump_string_utf8(const minidump *dump, RVA rva)
{
	size_t length;
	const uint16_t *units = minidump_get_minidump_string(dump, rva, &length);
	// A zero-length string gives null rather than an empty string, so callers must treat null as
	// empty.
	if (units == nullptr || length == 0)
		return nullptr;
	return md::utf16_to_utf8(reinterpret_cast<const uint8_t *>(units), length);
}
