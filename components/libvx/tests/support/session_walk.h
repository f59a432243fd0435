// What a debugger does with an attached process from start to end: every
// thread unwound, every frame resolved with its map entry, symbol
// (demangled), source line and DWARF function, every variable of every
// frame and inlined frame read with all it holds; then everything released.
// The leak checker of the sanitizer build watches the whole of it.
#pragma once

#include <cstddef>
#include <set>
#include <string>

#include "vx/process.h"

namespace vxi::test {

struct SessionCounts {
	size_t threads = 0, frames = 0, symbols = 0, lines = 0, variables = 0, values = 0;
	std::set<std::string> names; // every frame's symbol (demangled) or function name
};

SessionCounts session_walk(vx_process *process);

} // namespace vxi::test
