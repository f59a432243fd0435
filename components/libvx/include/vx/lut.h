// A growable table of pointers, indexed from 0.
#pragma once

#include <cstdint>

struct vx_lut {
	void **value;
	uint32_t capacity;
};

// Zero-filled storage of capacity slots.
bool vx_lut_init(struct vx_lut *lut, uint32_t capacity);
// Makes index valid: the table grows to exactly index + 1 slots, the new
// ones null. False when allocation fails or index + 1 wraps; the table is
// then unchanged.
bool vx_lut_grow(struct vx_lut *lut, uint32_t index);
// Releases the slot storage, not what the slots point to.
void vx_lut_deinit(struct vx_lut *lut);
