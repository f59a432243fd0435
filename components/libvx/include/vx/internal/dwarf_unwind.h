// Call-frame information of one binary file: .eh_frame (with its
// .eh_frame_hdr search table) and .debug_frame, the CIE/FDE records parsed
// from them and the rule rows their instructions build.
#pragma once

#include "vx/misc.h"
#include "vx/unwind_result.h"

#include <cstdint>

#include "vx/arch.h"
#include "vx/array.h"
#include "vx/dwarf.h"
#include "vx/error.h"

struct vx_bf;
struct vx_process;

enum { VX_DWARF_UNWIND_REGISTERS = 37, VX_DWARF_UNWIND_STACK = 32, VX_DWARF_UNWIND_CIE_AUG_ITEMS = 16 };

// A byte window: [start, end) is the section, cursor the read position,
// u_end the end of the entry being read.
struct vx_dwarf_unwind_bytes {
	const uint8_t *start;
	const uint8_t *cursor;
	const uint8_t *end;
	const uint8_t *u_end;
};

enum vx_dwarf_unwind_op {
	VX_DWARF_UNWIND_DEFAULT = 0,
	VX_DWARF_UNWIND_INVALIDATE = 1,
	VX_DWARF_UNWIND_COPY = 2,
	VX_DWARF_UNWIND_CFA_OFFSET = 3,
	VX_DWARF_UNWIND_VM = 4,
	VX_DWARF_UNWIND_REG_OFFSET = 5,
};

enum : uint32_t {
	VX_DWARF_UNWIND_PROC_VALUE = 1,  // the rule yields the value, not an address
	VX_DWARF_UNWIND_PROC_FACTOR = 2, // offset is scaled by the data factor
};

struct vx_dwarf_unwind_proc {
	enum vx_dwarf_unwind_op op;
	union {
		struct {
			int32_t reg;
			int64_t offset;
		} offset;
		struct {
			const uint8_t *data;
			uint64_t size;
		} vm;
	} md;
	uint32_t flags;
};

struct vx_dwarf_unwind_rule_data {
	struct vx_dwarf_unwind_proc cfa_proc;
	struct vx_dwarf_unwind_proc reg_procs[VX_DWARF_UNWIND_REGISTERS];
};

enum vx_dwarf_unwind_cie_aug {
	VX_DWARF_UNWIND_CIE_AUG_PTR_ENCODING = 0,
	VX_DWARF_UNWIND_CIE_AUG_LSDA = 1,
	VX_DWARF_UNWIND_CIE_AUG_PERSONALITY = 2,
	VX_DWARF_UNWIND_CIE_AUG_MAX = 3,
};

enum vx_dwarf_unwind_pe_rep {
	VX_DWARF_UNWIND_PE_REP_ABS = 0,
	VX_DWARF_UNWIND_PE_REP_LEB = 1,
	VX_DWARF_UNWIND_PE_REP_DATA2 = 2,
	VX_DWARF_UNWIND_PE_REP_DATA4 = 3,
	VX_DWARF_UNWIND_PE_REP_DATA8 = 4,
};

enum vx_dwarf_unwind_pe_rel {
	VX_DWARF_UNWIND_PE_REL_ABS = 0,
	VX_DWARF_UNWIND_PE_REL_PC = 1,
	VX_DWARF_UNWIND_PE_REL_TEXT = 2,
	VX_DWARF_UNWIND_PE_REL_DATA = 3,
	VX_DWARF_UNWIND_PE_REL_FUNC = 4,
	VX_DWARF_UNWIND_PE_REL_ALIGNED = 5,
};

enum : uint32_t {
	VX_DWARF_UNWIND_PE_F_SIGNED = 1,
	VX_DWARF_UNWIND_PE_F_INDIRECT = 2,
	VX_DWARF_UNWIND_PE_F_OMIT = 4,
};

struct vx_dwarf_unwind_ptr_encoding {
	enum vx_dwarf_unwind_pe_rep rep;
	enum vx_dwarf_unwind_pe_rel rel;
	uint32_t flags;
};

enum : uint32_t {
	VX_DWARF_UNWIND_CIE_F_SIGNAL = 1,
	VX_DWARF_UNWIND_CIE_F_AUG_DATA = 2,
	VX_DWARF_UNWIND_CIE_F_LSDA = 4,
};

struct vx_dwarf_unwind_cie {
	uint64_t offset;
	uint64_t length;
	uint8_t version;
	vx_register_id_t return_reg;
	uint8_t address_size;
	uint8_t segment_size;
	uint64_t code_factor;
	int64_t data_factor;
	uint64_t personality_fn;
	enum vx_dwarf_debug_class class_;
	uint32_t flags;
	enum vx_dwarf_unwind_cie_aug aug_items[VX_DWARF_UNWIND_CIE_AUG_ITEMS];
	uint32_t aug_count;
	struct vx_dwarf_unwind_ptr_encoding ptr_encoding;
	struct vx_dwarf_unwind_ptr_encoding lsda_encoding;
	struct vx_dwarf_unwind_ptr_encoding personality_encoding;
	struct vx_dwarf_unwind_rule_data default_rule;
};

struct vx_dwarf_unwind_fde {
	struct {
		uint64_t start;
		uint64_t end; // exclusive
		uint32_t segment;
	} range;
	struct vx_dwarf_unwind_bytes cursor; // cursor at the instructions, u_end at the entry's end
	uint32_t flags;
	uint32_t resources;
	uint64_t offset;
	uint64_t length;
	struct vx_dwarf_unwind_cie *cie;
	enum vx_dwarf_debug_class class_;
};

VX_ARRAY_DEFINE(fde, struct vx_dwarf_unwind_fde)

enum : uint32_t {
	VX_DWARF_UNWIND_R_FDES = 1,
	VX_DWARF_UNWIND_R_CIES = 2,
};

enum : uint32_t {
	VX_DWARF_UNWIND_F_PARSED = 1,
	VX_DWARF_UNWIND_F_PARSE_FAILED = 2,
	VX_DWARF_UNWIND_F_EH = 4,
	VX_DWARF_UNWIND_F_HDR = 8,
	VX_DWARF_UNWIND_F_HDR_DECODED = 16,
	VX_DWARF_UNWIND_F_HDR_BAD = 32,
	VX_DWARF_UNWIND_F_HDR_NO_TABLE = 64,
};

// Parse flags.
enum : uint32_t {
	VX_DWARF_UNWIND_P_EH = 1,
	VX_DWARF_UNWIND_P_CIE = 2,
	VX_DWARF_UNWIND_P_CIE_ON_DEMAND = 4,
};

struct vx_dwarf_unwind_expr_context {
	enum vx_dwarf_debug_class class_;
	uint64_t relocate;
	uint64_t tls_base;
	uint64_t link_map;
};

struct vx_dwarf_unwind {
	uint32_t resources;
	uint32_t flags;
	const char *name;
	struct {
		struct vx_dwarf_unwind_bytes cursor;
		uint64_t section_offset;
		uint64_t section_addr; // run-time address of the section's first byte
		uint64_t text_offset;
		uint32_t flags;
		struct vx_dwarf_unwind_expr_context expr_context;
	} parse;
	struct vx_bf *bf;
	struct {
		uint64_t eh_hdr_offset;
		uint64_t hdr_adjustment;
		uint64_t hdr_addr; // run-time address of .eh_frame_hdr
		const uint8_t *hdr_start;
		const uint8_t *hdr_end;
		const uint8_t *start; // search table
		const uint8_t *end;
		bool fdes_created;
		ck_hs_t fdes;
		struct vx_array_fde *list;
	} fdes;
	ck_hs_t cies;
	struct vx_dwarf_unwind *linkage;
};

struct vx_dwarf_unwind_parse_cursor {
	struct vx_dwarf_unwind *unwind;
	struct vx_process *process;
	const struct vx_arch *arch;
	struct vx_dwarf_unwind_bytes cursor;
	uint64_t section_offset;
	uint64_t section_addr;
	uint32_t flags;
	const struct vx_dwarf_unwind_fde *fde; // the FDE whose instructions run, for funcrel operands
	struct {
		uint32_t ix;
		struct vx_dwarf_unwind_rule_data rules[VX_DWARF_UNWIND_STACK];
	} stack;
};

enum vx_dwarf_unwind_parse_result {
	VX_DWARF_UNWIND_PARSE_FAILURE = 0,
	VX_DWARF_UNWIND_PARSE_SUCCESS = 1,
	VX_DWARF_UNWIND_PARSE_DONE = 2,
};

enum vx_dwarf_unwind_parse_type {
	VX_DWARF_UNWIND_PARSE_T_CIE = 1,
	VX_DWARF_UNWIND_PARSE_T_FDE = 2,
};

// An entry as parsed: one of the two records, by the found type.
struct vx_dwarf_unwind_entry {
	struct vx_dwarf_unwind_cie cie;
	struct vx_dwarf_unwind_fde fde;
};

void vx_dwarf_unwind_populate(struct vx_dwarf_unwind *unwind, const char *name, struct vx_bf *bf,
    const uint8_t *data_start, const uint8_t *data_end, uint64_t section_offset, uint32_t flags);
bool vx_dwarf_unwind_parse_ptr_encoding(struct vx_dwarf_unwind_ptr_encoding *encoding, uint8_t byte);
const char *vx_dwarf_unwind_pe_rep_name(enum vx_dwarf_unwind_pe_rep rep);
const char *vx_dwarf_unwind_pe_rel_name(enum vx_dwarf_unwind_pe_rel rel);
// Reads one encoded pointer; absolute and indirect ones are as wide as the
// file's addresses.
bool vx_dwarf_unwind_parse_address_eh(struct vx_dwarf_unwind_parse_cursor *pc, uint64_t *address,
    const struct vx_dwarf_unwind_ptr_encoding *encoding, const struct vx_dwarf_unwind_fde *fde, bool length,
    struct vx_error *error);
// The value of vx_dwarf_unwind_parse_address_eh given its relation (field:
// the run-time address it was read at) and, when indirect, read from the
// process.
bool vx_dwarf_unwind_resolve_pointer(const struct vx_dwarf_unwind_parse_cursor *pc, uint64_t field, uint64_t value,
    const struct vx_dwarf_unwind_ptr_encoding *encoding, const struct vx_dwarf_unwind_fde *fde, uint64_t *address,
    struct vx_error *error);
// A code address of .eh_frame (an FDE's pc begin, a DW_CFA_set_loc operand):
// vx_dwarf_unwind_resolve_pointer, with an absolute value of an ELF file
// moved by the file's load bias first.
bool vx_dwarf_unwind_resolve_code_address(const struct vx_dwarf_unwind_parse_cursor *pc, uint64_t field,
    uint64_t value, const struct vx_dwarf_unwind_ptr_encoding *encoding, const struct vx_dwarf_unwind_fde *fde,
    uint64_t *address, struct vx_error *error);
// Pc begin, pc range and DW_CFA_set_loc in .debug_frame: the CIE's address size.
inline unsigned vx_dwarf_unwind_cie_address_width(const struct vx_dwarf_unwind_cie *cie)
{
	return cie->address_size == 4 ? 4 : 8;
}
enum vx_dwarf_unwind_parse_result vx_dwarf_unwind_parse_entry(struct vx_dwarf_unwind_parse_cursor *pc,
    uint32_t allowed, struct vx_dwarf_unwind_entry *entry, enum vx_dwarf_unwind_parse_type *type,
    struct vx_error *error);
bool vx_dwarf_unwind_parse_fde(struct vx_dwarf_unwind_parse_cursor *pc, enum vx_dwarf_debug_class class_,
    uint64_t offset, uint64_t length, uint64_t cie_offset, struct vx_dwarf_unwind_fde *fde,
    struct vx_error *error);
bool vx_unwind_cache_cie(struct vx_dwarf_unwind *unwind, struct vx_dwarf_unwind_cie *cie, struct vx_error *error);
struct vx_dwarf_unwind_cie *vx_dwarf_unwind_cie_find(struct vx_dwarf_unwind *unwind, uint64_t offset);
bool vx_dwarf_unwind_parse(struct vx_dwarf_unwind *unwind, struct vx_process *process, struct vx_error *error);
bool vx_dwarf_unwind_fde_find_lookup(struct vx_dwarf_unwind *unwind, struct vx_process *process, uint64_t pc,
    struct vx_dwarf_unwind_fde **fde, struct vx_error *error);
// Creates the CIE set when it does not exist yet.
bool vx_dwarf_unwind_cies_init(struct vx_dwarf_unwind *unwind, struct vx_error *error);
void vx_dwarf_unwind_deinit(struct vx_dwarf_unwind *unwind);

// The interpreter.
void vx_dwarf_unwind_rule_data_init(struct vx_dwarf_unwind_rule_data *rules);
bool vx_dwarf_unwind_parse_rule(struct vx_dwarf_unwind_parse_cursor *pc, const struct vx_dwarf_unwind_cie *cie,
    struct vx_dwarf_unwind_rule_data *rules, uint64_t *location, enum vx_dwarf_debug_class class_,
    struct vx_error *error);
// Walks instructions without executing them: false when an expression's
// length runs past the entry.
bool vx_dwarf_unwind_rule_scan(const struct vx_dwarf_unwind_parse_cursor *pc, const struct vx_dwarf_unwind_cie *cie,
    struct vx_error *error);

#include "vx/cursor.h"

// An encoded pointer's value as read from c, before its relation applies.
bool vx_dwarf_unwind_read_pointer(const struct vx_dwarf_unwind_parse_cursor *pc, vxi::Cursor &c,
    const struct vx_dwarf_unwind_ptr_encoding *encoding, uint64_t *value, struct vx_error *error);

namespace vxi {

// A checked reader over the current entry, positioned at the cursor.
inline Cursor cfi_window(const vx_dwarf_unwind_bytes &b)
{
	Cursor c(b.start, static_cast<size_t>(b.u_end - b.start));
	c.seek(static_cast<uint64_t>(b.cursor - b.start));
	return c;
}

inline void cfi_commit(vx_dwarf_unwind_bytes &b, const Cursor &c) { b.cursor = b.start + c.offset(); }

} // namespace vxi

// The per-file unwinder: the .eh_frame unwinder, then the .debug_frame one.
struct vx_dwarf_unwind_list {
	struct vx_dwarf_unwind *stqh_first;
	struct vx_dwarf_unwind **stqh_last;
};

struct vx_unwind_cursor;
struct vx_register_set;
struct vx_bf_section;

bool vx_dwarf_unwind_init(void);
void *vx_dwarf_unwind_bf(struct vx_bf *bf);
struct vx_dwarf_unwind *vx_dwarf_unwind_bf_eh_section(struct vx_bf *bf, struct vx_bf_section *section);
enum vx_unwind_result vx_dwarf_unwind(void *context, struct vx_unwind_cursor *cursor, struct vx_error *error);
void vx_dwarf_unwind_list_deinit(void *context);
// Whether the FDE that covers pc is a signal trampoline's (its CIE has 'S').
bool vx_dwarf_unwind_trampoline(void *context, struct vx_process *process, uint64_t pc);
// The caller's registers from the FDE's row for the cursor's pc: DONE when
// the row leaves the return address undefined (the outermost frame).
enum vx_unwind_result vx_dwarf_unwind_step_fde(struct vx_unwind_cursor *cursor, struct vx_dwarf_unwind *unwind,
    const struct vx_dwarf_unwind_fde *fde, struct vx_register_set *out, struct vx_error *error);
bool vx_dwarf_unwind_apply_fde(struct vx_unwind_cursor *cursor, struct vx_dwarf_unwind *unwind,
    const struct vx_dwarf_unwind_fde *fde, struct vx_register_set *out, struct vx_error *error);
bool vx_dwarf_unwind_apply_fde_from_offset(struct vx_unwind_cursor *cursor, struct vx_dwarf_unwind *unwind,
    uint32_t offset, struct vx_register_set *out, struct vx_error *error);
// The row of an FDE that covers pc.
void vx_dwarf_unwind_row(struct vx_dwarf_unwind *unwind, struct vx_process *process, const struct vx_arch *arch,
    const struct vx_dwarf_unwind_fde *fde, uint64_t pc, struct vx_dwarf_unwind_rule_data *rules);
// The FDE of the full parse that holds pc, or null.
const struct vx_dwarf_unwind_fde *vx_dwarf_unwind_fde_search(struct vx_dwarf_unwind *unwind, uint64_t pc);
