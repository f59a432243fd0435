// The line table of a binary file: every row of its line-number programs,
// built once by running the whole .debug_line section through the DWARF
// line state machine, and the lookups that turn a program counter into a
// source position.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vx/dwarf.h"

struct vx_bf;

// A source position: a row of the table, or the result of a lookup.
struct vx_line {
	uint64_t address;      // raw program address; a lookup result has the load bias added
	const char *directory; // may be null
	const char *path;      // the file name as the table gives it; may be null
	uint64_t line;
	const uint8_t *md; // first byte of the unit that produced the row
	// A row at the address where its own sequence ends: it covers no code,
	// and lookups pass over it.
	bool empty;
};

enum vx_dwarf_lvm_state {
	VX_DWARF_LVM_STATE_START = 0,
	VX_DWARF_LVM_STATE_PHDR = 1,
	VX_DWARF_LVM_STATE_RESOLVING = 2,
	VX_DWARF_LVM_STATE_STOP = 3,
	VX_DWARF_LVM_STATE_COMPLETED = 4,
	VX_DWARF_LVM_STATE_FAIL = 5,
};

enum vx_dwarf_lvm_class {
	VX_DWARF_LVM_CLASS_32 = 0,
	VX_DWARF_LVM_CLASS_64 = 1,
};

enum vx_dwarf_lvm_row {
	VX_DWARF_LVM_ROW_ERROR = 0,
	VX_DWARF_LVM_ROW_MATCH = 1,
	VX_DWARF_LVM_ROW_SUCCESS = 2,
};

struct vx_dwarf_lvm_file {
	const char *path;      // may be null
	const char *directory; // may be null
};

// The line-number state machine and the header of the unit being run.
struct vx_dwarf_lvm_vm {
	enum vx_dwarf_lvm_class class_; // offset size of the current unit
	enum vx_dwarf_lvm_state state;
	struct {
		uint64_t unit_length;
		uint16_t version;
		uint8_t address_size;
		uint8_t segment_selector_size;
		uint64_t header_length;
		uint8_t minimum_instruction_length;
		uint8_t maximum_operations_per_instruction;
		uint8_t default_is_stmt;
		int8_t line_base;
		uint8_t line_range;
		uint8_t opcode_base;
	} phdr;
	const uint8_t *phdr_start;
	const uint8_t *data;
	const uint8_t *cursor;
	const uint8_t *end;
	const uint8_t *cu_end;
	uint64_t address;
	uint64_t op_index;
	uint64_t file;
	uint64_t line;
	uint64_t column;
	bool is_stmt;
	bool basic_block;
	bool end_sequence;
	bool prologue_end;
	bool epilogue_begin;
	uint64_t isa;
	uint64_t discriminator;
	// The rows the current sequence stored last, all at one address: those
	// an end at that address leaves empty.
	uint64_t run_address;
	size_t run_rows;
	struct {
		uint64_t *opcode_length;
		size_t capacity;
	} opcode;
	struct {
		const char **entry;
		size_t length;
		size_t capacity;
	} directory;
	struct {
		struct vx_dwarf_lvm_file *entry;
		size_t length;
		size_t capacity;
	} files;
};

enum { VX_DWARF_LVM_BUCKETS = 128 };

// Rows whose address has bits 16..22 equal to the bucket's index.
struct vx_dwarf_lvm_bucket {
	bool sorted;
	struct vx_line *entry;
	size_t length;
	size_t capacity;
	// The addresses at which sequences end, bucketed the same way: no row
	// reaches past the end of its sequence.
	struct {
		uint64_t *address;
		size_t length;
		size_t capacity;
		bool unsorted;
	} ends;
};

struct vx_dwarf_lvm {
	uint64_t base; // load bias added to row addresses in results
	struct vx_dwarf_lvm_vm vm;
	enum vx_dwarf_lvm_class class_; // width of DW_LNE_set_address
	struct vx_dwarf_lvm_bucket lines[VX_DWARF_LVM_BUCKETS];
	// The .debug_line section (an inflated copy is owned), and the string
	// sections read by the table itself when the file's DWARF object is
	// unavailable.
	struct vx_dwarf_section section;
	struct vx_dwarf_section str;
	struct vx_dwarf_section line_str;
	bool strings_loaded;
};

// One DWARF 5 entry-format description.
struct lnp_phdr_source_info_format_desc {
	uint8_t n_entries;
	struct {
		uint64_t content_type_code;
		uint64_t form_code;
	} entry[256];
};

// Building the table.
bool vx_dwarf_lvm_bf_init(struct vx_dwarf_lvm *lvm, struct vx_bf *bf);
// Points the state machine at the start of line-program bytes.
void vx_dwarf_lvm_vm_init(struct vx_dwarf_lvm *lvm, const uint8_t *start, const uint8_t *end);
bool vx_dwarf_lvm_phdr(struct vx_dwarf *dwarf, struct vx_dwarf_lvm *lvm);
bool vx_dwarf5_lvm_phdr_source_files(struct vx_dwarf *dwarf, struct vx_dwarf_lvm *lvm);
bool vx_dwarf5_source_info_format_descr(struct vx_dwarf_lvm_vm *vm, struct lnp_phdr_source_info_format_desc *desc);
bool vx_dwarf5_lvm_source_info(struct vx_dwarf *dwarf, struct vx_dwarf_lvm *lvm,
    const struct lnp_phdr_source_info_format_desc *desc, const char **path, uint64_t *directory);
bool vx_dwarf_lvm_skip_content(struct vx_dwarf_lvm_vm *vm, uint64_t form);
bool vx_string_from_section_offset(const uint8_t *start, const uint8_t *end, uint64_t offset, const char **out);
bool vx_dwarf_lvm_vm_directory_add(struct vx_dwarf_lvm_vm *vm, const char *string);
bool vx_dwarf_lvm_vm_file_add(struct vx_dwarf_lvm_vm *vm, const char *path, uint64_t directory);
enum vx_dwarf_lvm_row vx_dwarf_lvm_row(struct vx_dwarf_lvm *lvm, uint64_t address, uint32_t flags);
// Runs opcodes of the current unit until its end; false on a failure.
bool vx_dwarf_lvm_resolving(struct vx_dwarf_lvm *lvm, uint64_t address, uint32_t flags);
// Runs the state machine until the whole section is interpreted (the
// table is COMPLETED); false once it has failed.
bool vx_dwarf_lvm_build(struct vx_dwarf *dwarf, struct vx_dwarf_lvm *lvm, uint64_t address, uint32_t flags);
// The row covering an unrelocated address in a built table, or null.
const struct vx_line *vx_dwarf_lvm_lookup(struct vx_dwarf_lvm *lvm, uint64_t address, uint32_t flags);
// Releases the rows, the tables and owned section copies (not the record).
void vx_dwarf_lvm_destroy(struct vx_dwarf_lvm *lvm);

// Sorts a bucket's rows by address, keeping rows of one address in table
// order (the last of them that is not empty covers code), and its ends.
void vx_dwarf_lvm_bucket_sort(struct vx_dwarf_lvm_bucket *bucket);

// Lookups: the resolve_line and resolve_filename slots of the adapters.
bool vx_bf_resolve_pc(struct vx_bf *bf, uint64_t pc, struct vx_line *line, uint32_t flags);
bool vx_dwarf_lvm_resolve(struct vx_bf *bf, uint64_t pc, struct vx_line *line, uint32_t flags);
const char *vx_dwarf_lvm_file(struct vx_bf *bf, const struct vx_line *line, int64_t index);

// Flag of vx_bf_resolve_pc: the pc is a return address of a caller frame.
enum : uint32_t { VX_DWARF_LVM_F_CALLER = 1 };
