// Bounded string copy, the ck allocator tables and seeded hash sets.
#include "vx/misc.h"

#include <cstdlib>
#include <cstring>

#include "vx/vx.h"

size_t vx_strncpy(char *destination, size_t size, const char *source)
{
	size_t length = strlen(source);
	if (size == 0)
		return length;
	// Copies at most size - 1 bytes, e.g. size 4 with "hello" stores "hel" and returns 5, so a
	// return at or above size means the copy was cut.
	size_t n = length < size ? length : size - 1;
	memcpy(destination, source, n);
	destination[n] = '\0';
	return length;
}

// Negative leaves allocation alone; at n, the (n+1)th vx_bf_malloc call returns null and the count
// then sits at -1.
long vx_bf_alloc_fail_countdown = -1;

void *vx_bf_malloc(size_t size)
{
	if (vx_bf_alloc_fail_countdown >= 0 && vx_bf_alloc_fail_countdown-- == 0)
		return nullptr;
	return malloc(size);
}

void vx_bf_free(void *p, size_t, bool)
{
	free(p);
}

void vx_misc_free(void *p, size_t, bool)
{
	free(p);
}

struct ck_malloc vx_bf_allocator = {vx_bf_malloc, nullptr, vx_bf_free};
struct ck_malloc vx_misc_allocator = {malloc, nullptr, vx_misc_free};

bool vx_ck_hs_init_capacity(ck_hs_t *hs, unsigned int mode, ck_hs_hash_cb_t *hash,
    ck_hs_compare_cb_t *compare, unsigned long capacity)
{
	// Each set is seeded by its own vx_misc_rand64 call.
	return ck_hs_init(hs, mode, hash, compare, &vx_misc_allocator, capacity, vx_misc_rand64());
}
