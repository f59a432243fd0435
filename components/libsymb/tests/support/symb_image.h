// A small generator of SYMB images laid out by hand, of any version and
// with any header values, for the reader's edge cases and hostile inputs.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "symb/symb_format.h"

namespace symb::test {

class SymbImage {
public:
	// The six module strings go in first; more strings are added with str()
	// before seal_strings(), tables after it.
	explicit SymbImage(uint32_t version = 4);

	uint64_t str(const std::string &text);
	void seal_strings();

	// Appends records at the next 8-byte boundary; returns their offset.
	template <typename T>
	uint64_t append(const std::vector<T> &records)
	{
		return append_bytes(records.data(), records.size() * sizeof(T));
	}
	uint64_t append_bytes(const void *data, size_t size);

	symb_header header{};
	// The image: the header (cut to `header_size` bytes) over the body.
	std::string bytes(size_t header_size = sizeof(symb_header)) const;

private:
	std::string body_; // from offset 0; the header is laid over it
	bool sealed_ = false;
};

// Sets a header field of an existing image.
template <typename T>
void patch(std::string &image, size_t offset, T value)
{
	std::memcpy(image.data() + offset, &value, sizeof(value));
}

} // namespace symb::test
