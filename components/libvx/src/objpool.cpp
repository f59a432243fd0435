// The object pool: rows of fixed-size items that never move.
#include "vx/objpool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "vx/internal/log.h"

namespace {

// Returns one row's item storage of row_len * item_size bytes, or nullptr when that product
// overflows size_t or malloc fails; the bytes are left uninitialized, since only slots below a
// row's size are ever handed out.
unsigned char *row_storage(const vx_objpool *pool)
{
	size_t bytes;
	if (__builtin_mul_overflow(size_t{pool->row_len}, pool->item_size, &bytes))
		return nullptr;
	return static_cast<unsigned char *>(malloc(bytes));
}

// Doubles the row table; the new rows are empty.
bool double_rows(vx_objpool *pool)
{
	uint32_t capacity;
	// A capacity of 4 becomes 8; a capacity above UINT32_MAX / 2 fails here and leaves the table
	// as it was.
	if (__builtin_mul_overflow(pool->row_capacity, 2u, &capacity))
		return false;
	auto *rows = static_cast<vx_objpool_row *>(realloc(pool->rows, sizeof(vx_objpool_row) * size_t{capacity}));
	if (rows == nullptr)
		return false;
	// Zeroing the new tail keeps rows past row_index empty, with null storage and size 0.
	memset(rows + pool->row_capacity, 0, sizeof(vx_objpool_row) * size_t{capacity - pool->row_capacity});
	pool->rows = rows;
	pool->row_capacity = capacity;
	return true;
}

} // namespace

bool vx_objpool_init(struct vx_objpool *pool, size_t item_size, uint32_t row_len, uint32_t row_capacity)
{
	// The index split in vx_objpool_item needs a power of two: 8 & 7 is 0 and passes, while 6 & 5
	// is 4 and fails.
	if (row_len == 0 || (row_len & (row_len - 1)) != 0) {
		vx_log_error("objpool row size must be power of 2");
		return false;
	}
	// A table of no rows would stay empty when doubled.
	if (row_capacity == 0 || item_size == 0)
		return false;
	// The pool is built in a local so that *pool is written only when every step succeeds.
	vx_objpool p = {};
	p.item_size = item_size;
	p.row_len = row_len;
	p.row_mask = row_len - 1;
	// For row_len 8, the mask is 7 and the shift is 3, so index 19 is row 2, slot 3.
	p.row_shift = static_cast<uint32_t>(__builtin_ctz(row_len));
	p.row_capacity = row_capacity;
	p.rows = static_cast<vx_objpool_row *>(calloc(row_capacity, sizeof(vx_objpool_row)));
	if (p.rows == nullptr)
		return false;
	// Row 0 always has storage, so vx_objpool_next can use rows[row_index] without a check.
	p.rows[0].items = row_storage(&p);
	if (p.rows[0].items == nullptr) {
		free(p.rows);
		return false;
	}
	*pool = p;
	return true;
}

void *vx_objpool_next(struct vx_objpool *pool)
{
	vx_objpool_row *row = &pool->rows[pool->row_index];
	if (row->size < pool->row_len)
		return row->items + size_t{row->size++} * pool->item_size;
	// The next row's indexes must fit 32 bits, and row_index stays below
	// UINT32_MAX so that walks over the rows end.
	uint64_t rows_max = std::min((uint64_t{1} << 32) >> pool->row_shift, uint64_t{UINT32_MAX});
	if (uint64_t{pool->row_index} + 1 >= rows_max)
		return nullptr;
	// realloc moves only the row headers; each row's item storage stays where it is, so pointers
	// already returned remain valid.
	if (pool->row_index >= pool->row_capacity - 1 && !double_rows(pool))
		return nullptr;
	unsigned char *items = row_storage(pool);
	if (items == nullptr)
		return nullptr;
	pool->row_index++;
	// The new row's size starts at 1, counting the item returned here.
	pool->rows[pool->row_index] = {items, 1};
	return items;
}

void *vx_objpool_item(const struct vx_objpool *pool, uint32_t index)
{
	uint32_t row = index >> pool->row_shift;
	uint32_t slot = index & pool->row_mask;
	// Rows past row_index, and slots not yet handed out, give nullptr.
	if (row > pool->row_index || slot >= pool->rows[row].size)
		return nullptr;
	return pool->rows[row].items + size_t{slot} * pool->item_size;
}

void vx_objpool_iterator_init(struct vx_objpool_iterator *iterator, struct vx_objpool *pool)
{
	*iterator = {pool, 0, 0};
}

bool vx_objpool_iterator_next(struct vx_objpool_iterator *iterator, void **out)
{
	vx_objpool *pool = iterator->pool;
	while (iterator->row <= pool->row_index) {
		const vx_objpool_row &row = pool->rows[iterator->row];
		if (iterator->item < row.size) {
			*out = row.items + size_t{iterator->item++} * pool->item_size;
			return true;
		}
		iterator->row++;
		iterator->item = 0;
	}
	return false;
}

void vx_objpool_destroy(struct vx_objpool *pool)
{
	if (pool->rows != nullptr) {
		// Rows past row_index hold no storage, so only rows 0 through row_index are freed.
		for (uint32_t i = 0; i <= pool->row_index; i++)
			free(pool->rows[i].items);
		free(pool->rows);
	}
	*pool = {};
}
