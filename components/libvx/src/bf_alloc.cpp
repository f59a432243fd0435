// The binary-file layer's allocator. A stand-in for the library-wide
// allocator tables: plain allocation, no reallocation, plain release.
#include "vx/internal/bf.h"

#include <cstdlib>

long vx_bf_alloc_fail_countdown = -1;

void *vx_bf_alloc(size_t size)
{
	if (vx_bf_alloc_fail_countdown >= 0 && vx_bf_alloc_fail_countdown-- == 0)
		return nullptr;
	return malloc(size);
}

void vx_bf_release(void *p)
{
	free(p);
}

namespace {

void *ck_alloc(size_t size)
{
	return vx_bf_alloc(size);
}

void ck_release(void *p, size_t, bool)
{
	vx_bf_release(p);
}

} // namespace

struct ck_malloc vx_bf_ck_allocator = {
    .malloc = ck_alloc,
    .realloc = nullptr,
    .free = ck_release,
};
