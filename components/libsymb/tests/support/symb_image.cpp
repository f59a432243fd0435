/*
 * SymbImage builds the image in one string whose first SYMB_STRING_TABLE_OFFSET bytes are reserved
 * for the header. Strings follow; sealing pads the string area to 8 bytes, and later tables are
 * appended on 8-byte boundaries. bytes() lays a copy of the header over the front.
 */
#include "symb_image.h"

#include <algorithm>

namespace symb::test {

SymbImage::SymbImage(uint32_t version) : body_(SYMB_STRING_TABLE_OFFSET, '\0')
{
	std::memcpy(header.magic, "SYMB", 4);
	header.version = version;
	header.string_table = SYMB_STRING_TABLE_OFFSET;
	header.os = str("Linux");
	header.arch = str("x86_64");
	header.debug_id = str("ID");
	header.debug_file = str("module");
}

uint64_t SymbImage::str(const std::string &text)
{
	uint64_t at = body_.size();
	body_ += text;
	body_ += '\0';
	return at;
}

void SymbImage::seal_strings()
{
	// Rounds up to a multiple of 8: 45 bytes become 48.
	body_.resize((body_.size() + 7) & ~size_t(7), '\0');
	header.string_table_size = body_.size() - SYMB_STRING_TABLE_OFFSET;
	sealed_ = true;
}

uint64_t SymbImage::append_bytes(const void *data, size_t size)
{
	if (!sealed_)
		seal_strings();
	body_.resize((body_.size() + 7) & ~size_t(7), '\0');
	uint64_t at = body_.size();
	body_.append(static_cast<const char *>(data), size);
	return at;
}

std::string SymbImage::bytes(size_t header_size) const
{
	std::string out = body_;
	symb_header h = header;
	if (!sealed_) {
		out.resize((out.size() + 7) & ~size_t(7), '\0');
		h.string_table_size = out.size() - SYMB_STRING_TABLE_OFFSET;
	}
	// A shorter header_size leaves the remaining reserved bytes as zeros from the body.
	std::memcpy(out.data(), &h, std::min(header_size, sizeof(h)));
	return out;
}

} // namespace symb::test
