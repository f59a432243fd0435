// Compact unwind fixtures: assembly of functions with chosen encodings that
// clang-14 and ld64.lld-14 turn into a real "__unwind_info", and a small
// builder of "__unwind_info" bytes with regular and compressed pages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "elf_image.h"

namespace vxi::test {

// One function of the generated assembly: its size in instructions and
// the encoding written for it in __compact_unwind.
struct AsmFunction {
	uint32_t instructions;
	uint32_t encoding;
};

// Assembly for arch ("x86_64" or "arm64"): functions _f0, _f1, ... of the
// given sizes, each with its __compact_unwind entry, and _start.
std::string compact_unwind_assembly(const std::string &arch, const std::vector<AsmFunction> &functions);

struct UnwindEntry {
	uint32_t func_offset;
	uint32_t encoding;
};

struct UnwindPage {
	bool compressed = true;
	std::vector<UnwindEntry> entries; // the first one's offset is the index entry's
};

// "__unwind_info" bytes: header, common encodings, index (with its
// sentinel at end), then the pages in order.
struct UnwindInfo {
	uint32_t version = 1;
	std::vector<uint32_t> common;
	std::vector<UnwindPage> pages;
	uint32_t end = 0; // the sentinel's function offset
	Bytes build() const;
	// Offsets in build(): the index array, and each page.
	static constexpr uint64_t kHeaderSize = 28;
	uint64_t index_offset() const { return kHeaderSize + 4 * common.size(); }
	uint64_t page_offset(size_t page) const;
};

} // namespace vxi::test
