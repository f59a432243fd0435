// A C program full of globals (scalars, arrays, pointers, strings, a
// thread-local, sys/queue.h lists, a string ending right before an
// unreadable page), its gcore core, and gdb's reading of that core.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"

namespace vxi::test {

extern const char *const kGlobalsSource;

struct GlobalsCore {
	std::filesystem::path program;
	std::filesystem::path core;
};

// Compiles kGlobalsSource with compiler and flags (plus -g -O0), runs it and
// takes its core with gcore; nullopt with the reason when a tool is missing.
std::optional<GlobalsCore> make_globals_core(const TempDir &dir, const std::string &name, const std::string &compiler,
    const std::string &flags, std::string *why);

// gdb on the core: each command is a gdb printf of "KEY=..." lines; the map
// holds every KEY with the text after "=".
std::map<std::string, std::string> gdb_printf(const GlobalsCore &core, const std::vector<std::string> &commands);

} // namespace vxi::test
