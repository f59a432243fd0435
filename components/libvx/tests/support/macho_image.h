// A small builder of 64-bit Mach-O images and fat files for tests: segments
// with their sections and bytes, a symbol table, laid out in a plain order
// (header, load commands, section bytes, symbols, strings). Tests corrupt
// the result by patching fields at the offsets the layout reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "elf_image.h"

namespace vxi::test {

enum : uint32_t {
	kMachoX86_64 = 0x01000007,
	kMachoArm64 = 0x0100000C,
	kMachoExecute = 2,
	kMachoDylib = 6,
	kMachoPie = 0x200000,
};

struct MachoSection {
	std::string sectname; // up to 16 bytes, written without NUL when 16
	std::string segname;
	uint64_t addr = 0;
	Bytes data;
	uint32_t align = 0;
};

struct MachoSegment {
	std::string name;
	uint64_t vmaddr = 0;
	uint64_t vmsize = 0;
	uint32_t initprot = 0; // VM_PROT bits: 1 read, 2 write, 4 execute
	std::vector<MachoSection> sections;
};

struct MachoSymbol {
	std::string name;
	uint8_t type = 0x0F; // N_SECT | N_EXT
	uint8_t sect = 1;
	uint64_t value = 0;
};

struct MachoImage {
	uint32_t cputype = kMachoX86_64;
	uint32_t filetype = kMachoExecute;
	uint32_t flags = 0;
	std::vector<MachoSegment> segments;
	bool with_symtab = true;
	std::vector<MachoSymbol> symbols;

	Bytes build() const;
	// Offset of the first load command, and of the first section record of
	// the first segment, in what build() returns.
	static constexpr uint64_t kFirstCommand = 32;
	static constexpr uint64_t kFirstSection = 32 + 72;
};

struct FatSlice {
	uint32_t cputype;
	Bytes image;
};

// A fat file: big-endian header and records, each slice at a 4096-byte
// boundary in the order given.
Bytes fat_file(const std::vector<FatSlice> &slices);

} // namespace vxi::test
