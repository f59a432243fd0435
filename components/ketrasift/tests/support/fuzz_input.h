// The byte formats the fuzz targets read, and their writers for seeds.
//
// Decoder input: the first byte's low bit picks the layout (1: prospero),
// the rest is a USER_INFO note's data.
//
// Run input: a flags byte (bit 0: prospero, bit 1: add a memory segment),
// then notes until the input ends, each written as
//   kind (bits 0-2: name from kFuzzNoteNames, bit 3: start a new segment,
//         bits 4-7: bytes cut from the end of the segment), then
//   a 16-bit little-endian length and that many payload bytes (a last note
//   takes whatever is left).
#pragma once

#include <cstddef>
#include <cstdint>

#include "console_core.h"

namespace ks::test {

Bytes decode_fuzz_input(Layout layout, const Bytes &payload);
Layout decode_fuzz_layout(const uint8_t *data, size_t size);

// False when the core cannot be written in the run format (a name outside
// the list, a payload or a cut too large).
bool run_fuzz_input(Layout layout, const Core &core, Bytes &out);
Core core_from_run_fuzz_input(const uint8_t *data, size_t size, Layout &layout);

} // namespace ks::test
