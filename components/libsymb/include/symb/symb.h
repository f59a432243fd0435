// The C++ side of libsymb: the text dump, the text form's header lines and
// the writers that lay out a SYMB file on a seekable stream.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "symb/symb_c.h"

// The text dump: false when the header is not a SYMB header, when a table
// lies outside the image or a string outside the string table.
bool symb_read(const void *memory, size_t size, std::ostream &out, uint64_t *input_file_size);

// The module description of a text symbol file's MODULE and INFO lines.
struct sym_info {
	std::string os, arch, debug_id, debug_file, code_id, code_file;
	std::vector<symb_section> sections;
};
bool sym_info_parse(const char *text, sym_info *info);

// The module's name and the address range its sections span (version 2+).
bool symb_default_map(const void *memory, size_t size, std::string *debug_file, uint64_t *start,
    uint64_t *length);

// Writers. Strings are collected first (offset 0), then the string table
// assigns their offsets; every record takes its strings from the map.
using StringMap = std::map<std::string, uint64_t>;

void symb_write_string_table(std::ostream &out, symb_header &header, StringMap &strings, const std::string &os,
    const std::string &arch, const std::string &debug_id, const std::string &debug_file,
    const std::string &code_id, const std::string &code_file);
void symb_write_header(std::ostream &out, symb_header &header);

void symb_write_files_header(std::ostream &out, symb_header &header, uint64_t count);
void symb_write_files(std::ostream &out, symb_header &header, const std::map<int32_t, std::string> &files,
    const StringMap &strings);
void symb_write_file_record(std::ostream &out, int32_t index, const std::string &name, const StringMap &strings);

// Returns where the first function's line records go.
uint64_t symb_write_functions_header(std::ostream &out, symb_header &header, uint64_t count);
// Writes function `index`'s record with its line table at *line_position
// and its inline table right after it; leaves the stream at the line table,
// *inline_position at the inline table and *line_position past both.
void symb_write_function_header(std::ostream &out, const symb_header &header, uint64_t index,
    uint64_t *line_position, symb_func_inline *record, uint64_t *inline_position, const StringMap &strings,
    const std::string &name, uint32_t address, uint32_t size, int32_t parameter_size, uint32_t line_count,
    uint32_t inline_count);
void symb_write_function_line(std::ostream &out, uint32_t address, uint32_t size, int32_t file_id, int32_t line);
void symb_generate_inline_record(symb_inline *record, uint32_t address, uint32_t size, int32_t line,
    uint8_t nesting_level, uint8_t flags);
void symb_update_inline_record_with_origin(symb_inline *record, StringMap &strings, int32_t source_file_id,
    const std::string &name);
void symb_write_inline_record(std::ostream &out, const symb_inline &record);

void symb_write_public_header(std::ostream &out, symb_header &header, uint64_t count);
void symb_write_public_function(std::ostream &out, uint32_t address, int32_t parameter_size,
    const StringMap &strings, const std::string &name);

uint64_t symb_write_wfi_header(std::ostream &out, symb_header &header, uint64_t count);
void symb_write_wfi_record(std::ostream &out, uint32_t base, uint32_t address, uint64_t map, uint64_t map_count,
    const symb_window_frame_info &info);

void symb_write_cfi_headers(std::ostream &out, symb_header &header, uint64_t initial_count, uint64_t delta_count);
void symb_write_cfi_init(std::ostream &out, uint32_t base, uint32_t size, const StringMap &strings,
    const std::string &rule);
void symb_write_cfi_delta(std::ostream &out, uint32_t address, const StringMap &strings, const std::string &rule);

void symb_write_sections_header(std::ostream &out, symb_header &header, uint64_t count);
void symb_write_sections(std::ostream &out, symb_header &header, const sym_info &info);
void symb_write_section_record(std::ostream &out, uint64_t virtaddr, uint64_t rawsize);
