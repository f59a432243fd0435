// Build ids of files.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "vx/internal/bf.h"
#include "vx/internal/log.h"

namespace {

// The stored length never exceeds the field, whatever was set.
size_t stored_length(const struct vx_bf_build_id *id)
{
	return std::min<size_t>(id->length, VX_BF_BUILD_ID_MAX);
}

} // namespace

// Longer ids are cut to the field size with a warning instead of being refused.
void vx_bf_build_set(struct vx_bf *bf, const uint8_t *bytes, size_t length)
{
	if (length > VX_BF_BUILD_ID_MAX) {
		vx_log_warning("Build ID exceeds expected length.");
		length = VX_BF_BUILD_ID_MAX;
	}
	// A zero length copies nothing, so bytes may be null in that case.
	if (length != 0)
		memcpy(bf->build.id, bytes, length);
	bf->build.length = static_cast<uint8_t>(length);
}

// The buffer needs room for 2 * n + 1 characters. Each snprintf writes two hex digits and a NUL
// that the next digit overwrites, so {0xab, 0x01} gives "ab01".
void vx_bf_build_id_print(char *buffer, const struct vx_bf_build_id *id)
{
	size_t n = stored_length(id);
	for (size_t i = 0; i < n; i++)
		snprintf(buffer + 2 * i, 3, "%.2x", id->id[i]);
	buffer[2 * n] = '\0';
}

// Two empty ids compare equal.
bool vx_bf_build_id_equal(const struct vx_bf_build_id *a, const struct vx_bf_build_id *b)
{
	size_t n = stored_length(a);
	return n == stored_length(b) && memcmp(a->id, b->id, n) == 0;
}
