// The tests' converter: what the public tools say about a gcc -g program
// (symbols, line rows, inlined calls, CFI rows) gathered into a module
// description, laid out with libsymb's writers, and the text form the dump
// must give back for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "symb/symb.h"

namespace symb::test {

struct Line {
	uint32_t address, size;
	int32_t file, line;
};

struct Inline {
	uint32_t address, size;
	int32_t call_file, call_line;
	uint8_t level;
	std::string name;
};

struct Function {
	std::string name;
	uint32_t address, size;
	int32_t parameter_size = 0;
	std::vector<Line> lines;
	std::vector<Inline> inlines;
};

struct Public {
	std::string name;
	uint32_t address;
	int32_t parameter_size = 0;
};

struct CfiRule {
	uint32_t base, size;
	std::string rule;
	std::vector<std::pair<uint32_t, std::string>> deltas;
};

struct FrameInfo {
	uint32_t base = 0, address = 0; // address: the last byte covered; 0 = container only
	symb_window_frame_info info{};
	std::string program; // "" = none
	std::vector<FrameInfo> children;
};

struct Module {
	sym_info info;
	std::map<int32_t, std::string> files;
	std::vector<Function> functions; // sorted by address
	std::vector<Public> publics;     // sorted by address
	std::vector<FrameInfo> frame_info;
	std::vector<CfiRule> cfi; // sorted by base
	uint64_t input_file_size = 0;
};

// A C program with nested inlined calls at -O2 and a chain of real calls;
// given a path argument it writes "ready" there and spins in its innermost
// function (a target for gcore).
extern const char *const kInlineProgram;

// The SYMB file of a module, written with the writers.
std::string write_symb(const Module &module);
// The text form the dump gives for that file.
std::string text_of(const Module &module);

// A module of an ELF program: functions and publics from nm, lines from
// llvm-dwarfdump's line table, inlined calls from its DIEs, CFI from
// readelf's interpreted frames. File ids are the basenames' order. An
// AArch64 program's module is "arm64", and where its CFI leaves the return
// address unsaved (every function's entry, thread starts) the rule reads
// it from x30, as converters of AArch64 files write it.
Module module_from_elf(const std::filesystem::path &elf);

// Rule text of one readelf frames-interp row ("rsp+8", "c-8", ...) for the
// named columns; empty when a column cannot be said in the rule language.
// With a link register, a row that does not save the return address
// reads it from there.
std::string cfi_rule_text(const std::vector<std::string> &columns, const std::vector<std::string> &cells,
    const std::string &link_register = "");

} // namespace symb::test
