// gdb's frames of every thread of a core (pc and CFA from `info frame`),
// and a raw gdb run for the odd value a test needs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vxi::test {

struct GdbFrame {
	uint64_t pc = 0;
	uint64_t cfa = 0; // gdb's "frame at"; 0 where gdb knows none
	std::string function; // as `info frame` names it, empty when unknown
};

// Thread id -> frames, innermost first.
std::map<pid_t, std::vector<GdbFrame>> gdb_frames(const std::filesystem::path &program,
    const std::filesystem::path &core);

// gdb -batch over program and core with the given -ex commands; standard
// output only.
std::string gdb_batch(const std::filesystem::path &program, const std::filesystem::path &core,
    const std::vector<std::string> &commands);

} // namespace vxi::test
