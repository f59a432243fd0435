// Error records filled by failing operations.
#pragma once

#include <cstdint>

struct vx_error {
	const char *message; // static text, never freed
	uint64_t error;      // errno, library code, offset or opcode
};

// "%s: %#llx" of the record, in one static buffer valid until the next call;
// "" when message is null.
const char *vx_error_message(const struct vx_error *error);

static inline void vx_error_set(struct vx_error *e, const char *message, uint64_t error)
{
	if (e != nullptr) {
		e->message = message;
		e->error = error;
	}
}
