// A pool of fixed-size items addressed by a 32-bit index. Items live in rows
// of a power-of-two length, so an index splits into row and slot with a
// shift and a mask, and an item never moves once handed out.
#pragma once

#include <cstddef>
#include <cstdint>

struct vx_objpool_row {
	unsigned char *items; // storage of row_len items
	uint32_t size;        // items handed out in this row
};

struct vx_objpool {
	struct vx_objpool_row *rows;
	size_t item_size;
	uint32_t row_len;   // a power of two
	uint32_t row_mask;  // row_len - 1
	uint32_t row_shift; // log2(row_len)
	uint32_t row_index; // the row being filled
	uint32_t row_capacity;
};

struct vx_objpool_iterator {
	struct vx_objpool *pool;
	uint32_t row;
	uint32_t item;
};

// A table of row_capacity empty rows with row 0's storage allocated. False
// (with an error message) when row_len is not a power of two, and false
// when item_size or row_capacity is 0 or allocation fails.
bool vx_objpool_init(struct vx_objpool *pool, size_t item_size, uint32_t row_len,
    uint32_t row_capacity);
// The next item; null when allocation fails or the 32-bit index space is
// used up.
void *vx_objpool_next(struct vx_objpool *pool);
// The item of that index, or null when it has not been handed out.
void *vx_objpool_item(const struct vx_objpool *pool, uint32_t index);
void vx_objpool_iterator_init(struct vx_objpool_iterator *iterator, struct vx_objpool *pool);
// Visits every handed-out item in index order; false at the end.
bool vx_objpool_iterator_next(struct vx_objpool_iterator *iterator, void **out);
// Releases the storage of every row in use and the row table.
void vx_objpool_destroy(struct vx_objpool *pool);
