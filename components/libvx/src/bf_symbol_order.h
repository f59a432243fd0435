// Address order of the symbol cache. A local stand-in for the library's
// quicksort instance over symbol pointers.
#pragma once

#include <algorithm>
#include <functional>

#include "vx/bf.h"

namespace vx::bf_detail {

// By address; at one address zero-size symbols come first, then sized
// ones by size; ties by record identity.
inline bool symbol_before(const struct vx_bf_symbol *a, const struct vx_bf_symbol *b)
{
	if (a->address != b->address)
		return a->address < b->address;
	if ((a->size == 0) != (b->size == 0))
		return a->size == 0;
	if (a->size != b->size)
		return a->size < b->size;
	return std::less<const struct vx_bf_symbol *>()(a, b);
}

inline void sort_symbols(struct vx_bf_symbol **symbols, size_t count)
{
	std::sort(symbols, symbols + count, symbol_before);
}

} // namespace vx::bf_detail
