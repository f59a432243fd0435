// Fuzzes a SYMB image: whole-file validation, the text dump, and every
// query of the flat interface over the image whether it validated or not.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "symb/symb.h"

namespace {

// Swallows the dump.
class NullBuffer : public std::streambuf {
protected:
	int overflow(int c) override { return c; }
	std::streamsize xsputn(const char *, std::streamsize n) override { return n; }
};

bool count_inline(const char *name, uint32_t, uint32_t, void *closure)
{
	if (name != nullptr)
		*static_cast<size_t *>(closure) += strlen(name);
	return true;
}

void query(symb_reader *r, uint64_t address)
{
	uint64_t at;
	uint32_t file, line;
	if (symb_lookup_line_at_addr(r, address, &at, &file, &line)) {
		const char *name;
		if (symb_lookup_filename(r, static_cast<int32_t>(file), &name))
			(void)strlen(name);
	}
	size_t total = 0;
	symb_for_each_inline_at_addr(r, address, count_inline, &total);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The image is copied so that reads past its end are caught exactly.
	std::vector<uint8_t> image(data, data + size);
	symb_validate(image.data(), image.size(), nullptr);
	NullBuffer sink;
	std::ostream out(&sink);
	uint64_t input_size;
	symb_read(image.data(), image.size(), out, &input_size);
	std::string file;
	uint64_t start, length;
	symb_default_map(image.data(), image.size(), &file, &start, &length);

	symb_reader *r;
	if (!symb_reader_init(&r, image.data(), image.size()))
		return 0;
	if (const char *arch = symb_reader_arch(r))
		(void)strlen(arch);
	const char *name;
	uint32_t address, length32;
	uint64_t functions = symb_num_functions(r);
	for (uint64_t i = 0; i < functions && i < 64; i++) {
		if (symb_function_md_at_index(r, i, &name, &address, &length32)) {
			if (name != nullptr)
				(void)strlen(name);
			query(r, address);
			query(r, uint64_t(address) + length32 / 2);
		}
	}
	for (uint64_t i = 0; i < symb_num_publics(r) && i < 64; i++)
		if (symb_public_md_at_index(r, i, &name, &address, &length32) && name != nullptr)
			(void)strlen(name);
	for (int32_t i = -1; i < 4; i++)
		symb_lookup_filename(r, i, &name);
	symb_reader_destroy(r);
	return 0;
}
