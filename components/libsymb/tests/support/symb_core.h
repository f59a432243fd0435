// The first thread of an ELF core file as a FakeProcess: its registers
// (DWARF numbering) from NT_PRSTATUS and its memory from the core's
// segments, read through libvx's ELF adapter.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "cfi_fake.h"
#include "elf_fixtures.h"

namespace symb::test {

class CoreProcess {
public:
	// False when the core does not open or has no thread registers.
	bool load(const std::filesystem::path &core);
	FakeProcess process; // callee = the first thread's registers

private:
	vx::test::BfPtr bf_;
	std::vector<vx_bf_map> maps_;
	static std::optional<uint64_t> read(void *closure, uint64_t address);
};

} // namespace symb::test
