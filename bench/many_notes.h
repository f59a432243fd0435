// Cores of many small notes and one sparse memory segment, built with the
// console-core generator the tests use.
#pragma once

#include <cstdint>
#include <filesystem>

#include "console_core.h"

namespace bench {

inline bool write_sparse_core(const std::filesystem::path &path, uint64_t memory_size, unsigned notes)
{
	ks::test::Segment segment;
	for (unsigned i = 0; i < notes; i++) {
		uint32_t type = 0x100 + i % 7;
		segment.notes.push_back({"CORE", type, ks::test::Bytes(32, static_cast<uint8_t>(type))});
	}
	ks::test::Core core;
	core.segments.push_back(std::move(segment));
	core.load_size = memory_size;
	return ks::test::write_core(path, core);
}

} // namespace bench
