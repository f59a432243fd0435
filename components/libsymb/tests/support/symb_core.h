// The first thread of an ELF core file as a FakeProcess: its registers
// (DWARF numbering) from NT_PRSTATUS and its memory from the core's
// segments, read through libvx's ELF adapter.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cfi_fake.h"
#include "elf_fixtures.h"

namespace symb::test {

class CoreProcess {
public:
	// False when the core does not open or has no thread registers.
	bool load(const std::filesystem::path &core);
	FakeProcess process; // callee = the first thread's registers
	std::vector<uint64_t> block; // those registers as the kernel's x86-64 block
	// The bytes of every segment the core holds, with their addresses.
	std::vector<std::pair<uint64_t, std::vector<uint8_t>>> segments() const;

private:
	vxi::test::BfPtr bf_;
	std::vector<vx_bf_map> maps_;
	static std::optional<uint64_t> read(void *closure, uint64_t address);
};

// kInlineProgram built at -O2 -g -no-pie under dir and a gcore core of it
// spinning in its innermost function; nullopt with the reason in *why when
// no core can be made (the compiler's failure fails the calling test).
struct SpinCore {
	std::filesystem::path program, core;
};
std::optional<SpinCore> make_spin_core(const vxi::test::TempDir &dir, std::string *why);

struct GdbFrame {
	uint64_t pc; // 0 when gdb shows none (the innermost frame)
	std::string function;
};
// The frames gdb's bt reports for a program's core, by number; *text gets
// the whole output.
std::map<int, GdbFrame> gdb_frames(const std::filesystem::path &program, const std::filesystem::path &core,
    std::string *text);

} // namespace symb::test
