// The shared core of the typed arrays: allocation and growth of the block.
#include "vx/array.h"

#include <cstdlib>

namespace {

// Bytes of a block of n elements; false when that does not fit size_t.
bool block_size(size_t element_size, uint64_t n, size_t &out)
{
	size_t elements;
	if (__builtin_mul_overflow(element_size, n, &elements))
		return false;
	return !__builtin_add_overflow(sizeof(vx_array_header), elements, &out);
}

} // namespace

bool vx_array_create(void **place, size_t element_size, uint32_t capacity)
{
	size_t bytes;
	if (!block_size(element_size, capacity, bytes))
		return false;
	auto *header = static_cast<vx_array_header *>(malloc(bytes));
	if (header == nullptr)
		return false;
	header->size = 0;
	header->capacity = capacity;
	*place = header;
	return true;
}

bool vx_array_grow(void **place, size_t element_size, uint32_t index)
{
	auto *header = static_cast<vx_array_header *>(*place);
	if (header->capacity > index)
		return true;
	// Exact arithmetic: a capacity past 32 bits is refused rather than
	// wrapped into a smaller block or an endless loop.
	uint64_t n = header->size;
	while (n <= index)
		n = (3 * n + 3) / 2;
	size_t bytes;
	if (n > UINT32_MAX || !block_size(element_size, n, bytes))
		return false;
	header = static_cast<vx_array_header *>(realloc(header, bytes));
	if (header == nullptr)
		return false;
	header->capacity = static_cast<uint32_t>(n);
	*place = header;
	return true;
}

void vx_array_destroy(void *array)
{
	free(array);
}
