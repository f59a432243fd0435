// Pieces the binary-file layer shares between its sources and with the
// format adapters: the layer's allocator, name keys of its hash tables,
// printing indentation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

extern "C" {
#include <ck_ht.h>
#include <ck_malloc.h>
}

#include "vx/bf.h"

#include "acf/an_qsort.h"
#include "vx/misc.h"

// The symbol cache's address order, sorted by the library's quicksort.
AN_QSORT_DECLARE(an_qsort_symtab, struct vx_bf_symbol *);

// Test seam of the layer's allocator (vx_bf_malloc): when n >= 0, n more
// allocations succeed and the next fails.
extern long vx_bf_alloc_fail_countdown;

// Seed of the per-file section and symbol tables.
inline constexpr uint64_t VX_BF_HT_SEED = 6602834;

// A name table of the file: byte-string keys, 16 entries to start.
bool vx_bf_name_table_init(ck_ht_t *table);
void vx_bf_name_table_deinit(ck_ht_t *table);
// The table's keys carry a 16-bit length: longer names are never entered
// nor looked up, so they cannot alias a short name. A name is measured no
// further than that, however long it runs.
bool vx_bf_name_key_ok(const char *name);
// name -> value; false when the name is too long, present or not entered.
bool vx_bf_name_table_put(ck_ht_t *table, const char *name, void *value);
void *vx_bf_name_table_get(ck_ht_t *table, const char *name);
// Removes name when it maps to value.
void vx_bf_name_table_remove(ck_ht_t *table, const char *name, const void *value);

// Diagnostic printers indent with tabs, at most 512.
void vx_bf_print_indent(FILE *out, unsigned depth);

// Releases the lazily built debugging state that is ready (line table,
// unwind state, DWARF object); called by the last close.
void vx_bf_lazy_release(struct vx_bf *bf);

// A window mapped from the file only, never read into the heap: null when
// the file cannot be mapped (or the window is empty or outside it).
void *vx_bf_mmap_pages(struct vx_bf_mmap *m, struct vx_bf *bf, size_t size, uint64_t offset);
