// Decoders of a USER_INFO note's payload.
#pragma once

#include <cstddef>
#include <cstdint>

#include <json-c/json.h>

// Offsets into a note's data that differ between the two layouts.
struct ks_layout {
	size_t header;       // H: start of the payload, smallest non-empty size
	size_t tag;          // T: offset of the encoded form's tag
	size_t first_record; // M: first record of the encoded form (T + 10)
};

inline constexpr ks_layout KS_LAYOUT_DEFAULT = {20, 20, 30};
inline constexpr ks_layout KS_LAYOUT_PROSPERO = {128, 136, 146};

// When what a run made is released.
enum class ks_release {
	on_return, // free the document and close the file before returning
	at_exit,   // keep them until the process ends, as the program does
};

// Appends one [key, value] pair to array for every pair found in the note's
// data; messages go to standard error. A parsed XML document is freed
// before returning, or with at_exit kept until the process ends.
void ks_decode_user_info(const uint8_t *data, size_t size, const ks_layout &layout, json_object *array,
    ks_release release = ks_release::on_return);
