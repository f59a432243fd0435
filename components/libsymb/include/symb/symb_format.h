// The SYMB file layout: a header, a string table and fixed-size sorted
// tables, read in place. Integers are in the writer's byte order; every
// offset is absolute in the file; addresses are module-relative.
#pragma once

#include <cstddef>
#include <cstdint>

// Version 4 is the layout of symb_header_v4; symb_func_stride switches record size at version 3.
enum : uint32_t { SYMB_VERSION_CURRENT = 4 };
enum : uint64_t {
	// One byte more than sizeof(symb_header_v1), which is 168.
	SYMB_HEADER_MIN_SIZE = 169,  // the reader's smallest image
	// Equal to sizeof(symb_header_v4), so the string table starts right after a version-4 header.
	SYMB_STRING_TABLE_OFFSET = 192,
	SYMB_PUBLIC_LAST_SIZE = 32768, // a public has no size: the last one gets this
};

// Each string field holds a string-table offset, and each table is an offset and count pair; the
// dumper treats a zero offset or zero count as an absent table.
struct symb_header_v1 {
	char magic[4];
	uint32_t version;
	uint64_t os;
	uint64_t arch;
	uint64_t debug_id;
	uint64_t debug_file;
	uint64_t code_id;
	uint64_t code_file;
	uint64_t string_table;
	uint64_t string_table_size;
	uint64_t files;
	uint64_t file_count;
	uint64_t functions;
	uint64_t function_count;
	uint64_t public_functions;
	uint64_t public_function_count;
	uint64_t windows_frame_info;
	uint64_t windows_frame_info_count;
	uint64_t cfi_initial_rules;
	uint64_t cfi_initial_rule_count;
	uint64_t cfi_delta_rules;
	uint64_t cfi_delta_rule_count;
};

// The sections table is read only through header_v2(), so it is skipped when the reader has no v2
// header.
struct symb_header_v2 : symb_header_v1 {
	uint64_t sections;
	uint64_t section_count;
};

struct symb_header_v4 : symb_header_v2 {
	uint64_t input_file_size;
};
using symb_header = symb_header_v4;

// The padding keeps name 8-aligned, which gives the 16-byte record checked below.
struct symb_file {
	int32_t index;
	uint32_t padding;
	uint64_t name;
};

// lines points to line_count symb_line records; files older than version 3 store functions in this
// 32-byte form.
struct symb_func {
	uint64_t name;
	uint32_t address;
	uint32_t size;
	int32_t parameter_size;
	uint32_t line_count;
	uint64_t lines;
};

// From version 3 functions use this 48-byte form, and inlines points to inline_count symb_inline
// records.
struct symb_func_inline : symb_func {
	uint32_t inline_count;
	uint32_t padding;
	uint64_t inlines;
};

struct symb_line {
	uint32_t address;
	uint32_t size;
	int32_t source_file_id;
	int32_t line;
};

// An inline record with this name has no string; the dumper prints an empty name for it.
enum : uint64_t { SYMB_INLINE_NO_NAME = ~uint64_t(0) };

struct symb_inline {
	uint32_t address;
	uint32_t size;
	int32_t source_file_id;
	int32_t line;
	uint32_t caller_file_id;
	uint8_t nesting_level;
	uint8_t flags;
	uint8_t padding[2];
	uint64_t name;
};

struct symb_public {
	uint64_t name;
	uint32_t address;
	int32_t parameter_size;
};

struct symb_window_frame_info {
	int32_t type;
	int32_t valid;
	uint16_t prolog_size;
	uint16_t epilog_size;
	uint16_t parameter_size;
	uint16_t saved_register_size;
	uint32_t local_size;
	uint32_t max_stack_size;
	uint32_t allocates_base_pointer;
	uint32_t padding;
	uint64_t program_string;
};

// address is inclusive, so the covered length is address + 1 - base; map and map_count locate the
// child records that symb_wfi_walk visits.
struct symb_nested_window_frame_info : symb_window_frame_info {
	uint32_t base;
	uint32_t address; // last address covered
	uint64_t map;
	uint64_t map_count;
};

// An initial rule covers [base, base + size); the dumper emits the delta rules whose addresses
// fall in that span after it.
struct symb_cfi_rule {
	uint32_t base;
	uint32_t size;
	uint64_t rule;
};

struct symb_cfi_delta_rule {
	uint32_t address;
	uint32_t padding;
	uint64_t rule;
};

struct symb_section {
	uint64_t virtaddr;
	uint64_t rawsize;
};

// Records are read in place from the file, so these sizes pin the layout a writer must produce.
static_assert(sizeof(symb_header_v1) == 168);
static_assert(sizeof(symb_header_v2) == 184);
static_assert(sizeof(symb_header_v4) == 192);
static_assert(sizeof(symb_file) == 16);
static_assert(sizeof(symb_func) == 32);
static_assert(sizeof(symb_func_inline) == 48);
static_assert(sizeof(symb_line) == 16);
static_assert(sizeof(symb_inline) == 32);
static_assert(sizeof(symb_public) == 16);
static_assert(sizeof(symb_window_frame_info) == 40);
static_assert(sizeof(symb_nested_window_frame_info) == 64);
static_assert(sizeof(symb_cfi_rule) == 16);
static_assert(sizeof(symb_cfi_delta_rule) == 16);
static_assert(sizeof(symb_section) == 16);

// Function record stride by version: the inline fields came with version 3.
constexpr size_t symb_func_stride(uint32_t version)
{
	// For example, version 2 gives a 32-byte stride and version 4 gives a 48-byte stride.
	return version >= 3 ? sizeof(symb_func_inline) : sizeof(symb_func);
}
