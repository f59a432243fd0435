// The flat interface of libsymb: a reader handle over a SYMB image in
// memory, its queries and the stack-CFI unwinder. Every string handed out
// points into the image, which must outlive the handle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "symb/symb_format.h"

extern "C" {

struct symb_reader;

struct symb_cfi_ruleset {
	const symb_cfi_rule *initial_rule;
	const symb_cfi_delta_rule *delta_rules; // first delta that applies, or null
	int n_delta_rules;
};

struct symb_validate_options {
	size_t expected_windows_frame_info_count; // 0: not checked
};

// False stops the enumeration.
typedef bool (*symb_for_each_inline_callback)(const char *name, uint32_t source_file_id, uint32_t line,
    void *closure);

// Pseudo register indexes the unwinder hands to the callbacks.
enum : int {
	SYMB_CFI_REG_SP = 0x7FFFFFFD, // where the CFA goes
	SYMB_CFI_REG_IP = 0x7FFFFFFC, // where the return address goes
	SYMB_CFI_REG_FP = 0x7FFFFFFE,
};

// What the stack-CFI evaluator needs from the debugged process.
struct symb_cfi_unwind_adapter {
	int (*num_regs)(void *context);
	int (*reg_name_to_index)(void *context, const char *name, size_t length); // -1: none
	int (*cfa_reg_index)(void *context);
	int (*ra_reg_index)(void *context);
	bool (*read_callee_reg)(void *context, int index, uint64_t *value);
	bool (*read_process_mem)(void *context, uint64_t address, uint64_t *value); // 8 bytes
	bool (*write_caller_reg)(void *context, int index, uint64_t value);
	void (*write_caller_reg_default)(void *context, int index);
};

bool symb_reader_init(struct symb_reader **out, const void *memory, size_t size);
void symb_reader_destroy(struct symb_reader *reader);
const char *symb_reader_arch(struct symb_reader *reader);
uint64_t symb_num_functions(struct symb_reader *reader);
uint64_t symb_num_publics(struct symb_reader *reader);
bool symb_function_md_at_index(struct symb_reader *reader, uint64_t index, const char **name,
    uint32_t *address, uint32_t *size);
bool symb_public_md_at_index(struct symb_reader *reader, uint64_t index, const char **name,
    uint32_t *address, uint32_t *size);
bool symb_lookup_filename(struct symb_reader *reader, int32_t index, const char **name);
bool symb_lookup_line_at_addr(struct symb_reader *reader, uint64_t address, uint64_t *line_address,
    uint32_t *file_id, uint32_t *line);
bool symb_for_each_inline_at_addr(struct symb_reader *reader, uint64_t address,
    symb_for_each_inline_callback callback, void *closure);
bool symb_cfi_unwind(struct symb_reader *reader, uint64_t address, const struct symb_cfi_unwind_adapter *adapter,
    void *context);

bool symb_validate(const void *memory, size_t size, const struct symb_validate_options *options);
// Sets the file's access time to now, leaving its modification time.
void symb_touch(int fd);

} // extern "C"
