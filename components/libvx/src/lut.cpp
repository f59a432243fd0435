/*
 * A growable table of void pointers indexed from zero. vx_lut_init allocates it zeroed,
 * vx_lut_grow extends it so that a given index fits and nulls the new slots, and vx_lut_deinit
 * frees it and leaves it empty with capacity 0.
 */
#include "vx/lut.h"

#include <cstdlib>
#include <cstring>

bool vx_lut_init(struct vx_lut *lut, uint32_t capacity)
{
	// A capacity of zero still allocates one slot, so a zero-size calloc can never look like a
	// failure; capacity stays 0.
	void **value = static_cast<void **>(calloc(capacity ? capacity : 1, sizeof(void *)));
	if (value == nullptr)
		return false;
	lut->value = value;
	lut->capacity = capacity;
	return true;
}

bool vx_lut_grow(struct vx_lut *lut, uint32_t index)
{
	if (lut->capacity > index)
		return true;
	// index + 1 would wrap to 0 here. Example: index 7 at capacity 4 grows the table to 8 slots.
	if (index == UINT32_MAX)
		return false;
	uint32_t n = index + 1;
	void **value = static_cast<void **>(realloc(lut->value, sizeof(void *) * size_t{n}));
	if (value == nullptr)
		return false;
	// Owners free every slot up to the capacity, so new slots must be null.
	memset(value + lut->capacity, 0, sizeof(void *) * size_t{n - lut->capacity});
	lut->value = value;
	lut->capacity = n;
	return true;
}

void vx_lut_deinit(struct vx_lut *lut)
{
	free(lut->value);
	lut->value = nullptr;
	lut->capacity = 0;
}
