// Small utilities: a bounded string copy, the allocator tables handed to ck
// and the creation of seeded hash sets.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <ck_hs.h>
#include <ck_malloc.h>
}

// Copies at most size - 1 bytes of source and a terminating NUL; returns
// strlen(source), so a result >= size means the copy was cut. A size of 0
// writes nothing.
size_t vx_strncpy(char *destination, size_t size, const char *source);

// The binary-file layer's allocation: plain malloc and free, the size and
// deferral arguments of ck ignored.
void *vx_bf_malloc(size_t size);
void vx_bf_free(void *p, size_t size, bool defer);
// The general release of ck tables.
void vx_misc_free(void *p, size_t size, bool defer);

// ck allocator tables {malloc, realloc, free}; neither reallocates.
extern struct ck_malloc vx_bf_allocator;
extern struct ck_malloc vx_misc_allocator;

// ck_hs_init with the general allocator and a seed drawn from the library's
// MT19937-64 generator, so that every hash set gets its own seed.
bool vx_ck_hs_init_capacity(ck_hs_t *hs, unsigned int mode, ck_hs_hash_cb_t *hash,
    ck_hs_compare_cb_t *compare, unsigned long capacity);
