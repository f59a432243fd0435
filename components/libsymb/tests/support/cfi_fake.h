// A register file and memory standing in for a debugged process, behind
// the stack-CFI callback table: x86-64 registers in DWARF order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "symb/symb_c.h"

namespace symb::test {

struct FakeProcess {
	std::map<int, uint64_t> callee;     // the registers the callee's frame holds
	std::map<uint64_t, uint64_t> memory; // 8-byte words by address
	std::map<int, uint64_t> caller;     // what the unwinder wrote
	std::set<int> defaulted;            // registers handed to write_caller_reg_default
	// Reads of memory outside `memory` go here when set (a core file).
	std::optional<uint64_t> (*read_memory)(void *closure, uint64_t address) = nullptr;
	void *memory_closure = nullptr;

	static const std::vector<std::string> &names();
	static int index_of(const std::string &name);
	static const symb_cfi_unwind_adapter adapter;
};

} // namespace symb::test
