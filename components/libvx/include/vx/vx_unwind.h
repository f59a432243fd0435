// Per-file unwinders and the unwinding entry points.
#pragma once

#include <cstdint>

#include "vx/error.h"

struct vx_bf;
struct vx_unwind_cursor;

enum vx_unwind_result {
	VX_UNWIND_SUCCESS = 0,
	VX_UNWIND_DONE = 1,
	VX_UNWIND_FAILURE = 2,
};

// One kind of per-file unwinder; each file keeps the first kind whose init
// accepts it.
struct vx_unwind_file_adapter {
	void *(*init)(struct vx_bf *bf);
	enum vx_unwind_result (*unwind)(void *context, struct vx_unwind_cursor *cursor, struct vx_error *error);
	void (*deinit)(void *context);
};

bool vx_unwind_file_adapter_register(const struct vx_unwind_file_adapter *adapter);
// The registered kinds, in probe order.
const struct vx_unwind_file_adapter *vx_unwind_file_adapters(uint32_t *count);
// Creates the registry and lets the DWARF, symb and Mach-O unwinders register.
bool vx_unwind_init(void);
