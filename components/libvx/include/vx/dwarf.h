// The DWARF reader of one binary file: debug sections, abbreviations, DIEs,
// compilation units and type units. Everything decoded points into the
// section data and stays valid while the binary file is open.
#pragma once

#include <cstddef>
#include <cstdint>

struct vx_asset;
struct vx_bf;
struct vx_dwarf;
struct vx_dwarf_cu;
struct vx_dwarf_call_site;
struct vx_dwarf_aranges;
struct vx_process;
struct vx_process_cu_subprograms;
struct vx_process_options;
struct vx_type;
struct vx_error;
struct vx_unwind_cursor;
struct vx_dwarf_expr;
struct vx_dwarf_expr_value;

namespace vxi::dwarf {
struct AbbrevCache;
struct CuTree;
struct DieSet;
struct Sig8Set;
struct TypeStore;
} // namespace vxi::dwarf

// Bit of vx_config.flags: debug sections are neither inflated nor looked up
// under their .z names.
enum : uint64_t { VX_DWARF_CONFIG_F_NO_INFLATE = 1 };

enum vx_dwarf_debug_class : int {
	VX_DWARF_DEBUG_CLASS_32 = 0,
	VX_DWARF_DEBUG_CLASS_64 = 1,
};

// State of the lazily parsed .debug_aranges index.
enum vx_dwarf_debug_state {
	VX_DWARF_DEBUG_STATE_HEADER = 0,   // next step parses a set header
	VX_DWARF_DEBUG_STATE_RESOLVE = 1,  // inside a set's tuples
	VX_DWARF_DEBUG_STATE_STOP = 2,     // section read to its end, not sorted yet
	VX_DWARF_DEBUG_STATE_COMPLETED = 3, // sorted: lookups are binary searches
	VX_DWARF_DEBUG_STATE_FAIL = 4,     // a bad header: no lookup succeeds again
};

// One .debug_aranges tuple: a range of the file's own addresses and the
// unit that covers it.
struct vx_dwarf_aranges {
	uint64_t address;    // as stored, not relocated
	uint64_t length;
	uint64_t die_offset; // .debug_info offset of the unit header
	struct vx_dwarf_cu *cu; // null until a caller attaches the unit
};

enum : uint32_t { VX_DWARF_SECTION_F_OWNED = 1 };

// One mapped debug section and its parse position. An absent section has
// a null start.
struct vx_dwarf_section {
	const uint8_t *start;
	const uint8_t *cursor;
	const uint8_t *end;
	const uint8_t *u_end; // end of the unit being parsed
	uint64_t offset;      // file offset
	uint32_t flags;       // VX_DWARF_SECTION_F_OWNED: start is an inflated buffer
};

struct vx_dwarf {
	enum vx_dwarf_debug_class class_;
	uint64_t relocate;
	uint64_t base_addr;
	uint64_t link_map;
	uint64_t tls_base;
	struct vx_dwarf_section debug_aranges;
	struct vx_dwarf_section debug_info;
	struct vx_dwarf_section debug_loc;
	struct vx_dwarf_section debug_abbrev;
	struct vx_dwarf_section debug_str;
	struct vx_dwarf_section debug_types;
	struct vx_dwarf_section debug_ranges;
	struct vx_dwarf_section debug_frame;
	struct vx_dwarf_section debug_line_str;
	struct vx_dwarf_section debug_rnglists;
	struct vx_dwarf_section debug_addr;
	struct vx_dwarf_section debug_loclists;
	struct {
		uint32_t address_size;
		uint32_t version;
		enum vx_dwarf_debug_state state;
		enum vx_dwarf_debug_class class_;
		uint64_t die_offset;
		struct vx_dwarf_aranges *entry;
		size_t length;
		size_t capacity;
	} aranges;
	struct {
		vxi::dwarf::CuTree *cache; // units ordered by section range
		const uint8_t *cursor;    // next unit header not yet parsed
	} cu;
	struct {
		vxi::dwarf::TypeStore *cache; // the set of built types (vx_dwarf_type_init)
		vxi::dwarf::Sig8Set *ref_sig8;
		struct vx_type *names;
	} type;
	struct {
		vxi::dwarf::AbbrevCache *cache;
	} abbrev;
	struct {
		vxi::dwarf::DieSet *cache;
	} die;
	struct vx_asset *asset;
	struct vx_dwarf *alternate;
	// The opened alternate file, closed with this object.
	struct vx_bf *alternate_bf;
};

// Form classes: what a consumer may take an attribute's value for.
enum : uint32_t {
	VX_DWARF_FORM_CLASS_ADDRESS = 1,
	VX_DWARF_FORM_CLASS_BLOCK = 2,
	VX_DWARF_FORM_CLASS_CONSTANT = 4,
	VX_DWARF_FORM_CLASS_LEB128 = 8,
	VX_DWARF_FORM_CLASS_FLAG = 16,
	VX_DWARF_FORM_CLASS_REFERENCE = 32,
	VX_DWARF_FORM_CLASS_SECTION_OFFSET = 64,
	VX_DWARF_FORM_CLASS_STRING = 128,
	VX_DWARF_FORM_CLASS_EXPRLOC = 256,
	VX_DWARF_FORM_CLASS_UNIT_REFERENCE = 512,
};

struct vx_dwarf_abbrev_key {
	uint64_t offset; // table offset in .debug_abbrev
	uint64_t code;
};

struct vx_dwarf_attribute {
	uint64_t name;
	uint32_t form;
	uint32_t form_class;
	int64_t implicit_const;
};

struct vx_dwarf_attributes {
	struct vx_dwarf_attribute *entry;
	uint32_t length;
	uint32_t capacity;
};

struct vx_dwarf_abbrev {
	struct vx_dwarf_abbrev_key key;
	uint64_t tag;
	bool children;
	struct vx_dwarf_attributes attributes;
};

struct vx_dwarf_die_attr {
	uint64_t value;
	uint64_t length;
};

struct vx_dwarf_attr_pair {
	struct vx_dwarf_die_attr *die;
	const struct vx_dwarf_attribute *attribute;
};

// DIE flags.
enum : uint64_t {
	VX_DWARF_DIE_F_ARTIFICIAL = 1,
	VX_DWARF_DIE_F_CONST_VALUE = 2,
	VX_DWARF_DIE_F_LOCATION = 4,
	VX_DWARF_DIE_F_TYPE = 8,
	VX_DWARF_DIE_F_PC_CACHED = 16,
	VX_DWARF_DIE_F_NO_RANGE = 32,
	VX_DWARF_DIE_F_LOW_PC = 64,
	VX_DWARF_DIE_F_RANGES = 128,
	VX_DWARF_DIE_F_ABSTRACT_ORIGIN = 0x100,
	VX_DWARF_DIE_F_SPECIFICATION = 0x200,
	// ao_offset names a DIE of the alternate file (DW_FORM_GNU_ref_alt).
	VX_DWARF_DIE_F_AO_ALTERNATE = 0x400,
};

struct vx_dwarf_die;

// `ao` of a DIE whose origin or specification lookup failed.
#define VX_DWARF_DIE_AO_FAILED (reinterpret_cast<struct vx_dwarf_die *>(~uintptr_t(0)))

struct vx_dwarf_die_list {
	struct vx_dwarf_die *first;
	struct vx_dwarf_die *last;
};

struct vx_dwarf_die {
	uint64_t flags;
	struct {
		const char *name;
		uint64_t line;
		uint8_t accessibility;
		struct vx_dwarf_attr_pair location;
		struct vx_dwarf_attr_pair type;
		uint64_t low_pc;
		uint64_t high_pc;
		uint64_t ao_offset;
	} cache;
	struct vx_dwarf_cu *cu;
	struct vx_dwarf_die *ao;
	struct vx_dwarf_die *parent;
	struct {
		struct vx_dwarf_die *die;
		struct vx_dwarf *dwarf;
	} specification;
	uint64_t offset;
	uint64_t tag;
	const struct vx_dwarf_abbrev *abbrev;
	struct vx_dwarf_die_list children;
	struct vx_dwarf_die *linkage; // next sibling
	union {
		struct vx_dwarf_die *tlinkage; // next in the unit's types
		struct vx_dwarf_die *slinkage; // next in the unit's subprograms
	} aux;
	struct {
		struct vx_dwarf_call_site *first;
	} cs;
	// The DWARF object the DIE was read from (also for type-unit DIEs,
	// which have no unit).
	struct vx_dwarf *dwarf;
	struct vx_dwarf_die_attr attr[]; // one per attribute of the abbreviation
};

enum : uint32_t {
	VX_DWARF_DIE_READ_CHILDREN = 1,
	VX_DWARF_DIE_READ_REGISTER = 2,
};

enum : uint32_t {
	VX_DWARF_CU_LOADED = 1,
	VX_DWARF_CU_FAILED = 2,
	VX_DWARF_CU_KEPT = 4, // holds a reference kept for DIE references from other units
	VX_DWARF_CU_LOADING = 8, // its DIEs are being read: a load is never entered twice
};

enum : uint32_t { VX_DWARF_CU_CREATE_LOAD = 1 };

struct vx_dwarf_cu {
	uint64_t start;
	uint64_t end;
	uint64_t abbrev_offset;
	uint64_t die_offset;
	uint64_t low_pc;
	uint64_t high_pc;
	uint32_t state;
	uint32_t addr_size;
	uint32_t ref;
	uint32_t version;
	enum vx_dwarf_debug_class class_;
	const char *name;
	struct vx_dwarf *dwarf;
	struct vx_dwarf_die_list die;
	struct vx_dwarf_die_list types;
	struct vx_dwarf_die_list subprograms;
	struct vx_dwarf_die_list range_subprograms;
	struct {
		struct vx_dwarf_call_site *first;
		struct vx_dwarf_call_site *last;
	} call_site;
};

struct vx_dwarf_sig8 {
	uint64_t type_signature;
	const uint8_t *start; // the unit header in the section data
	uint64_t unit_length;
	uint64_t debug_abbrev_offset;
	uint32_t address_size;
	uint64_t type_offset;
	struct vx_dwarf_die *die;
};

typedef bool (*vx_dwarf_cu_iterator_filter_t)(const char *name, void *closure);

enum : uint32_t { VX_DWARF_CU_ITERATOR_KEEP = 1 };

struct vx_dwarf_cu_iterator {
	struct vx_dwarf *dwarf;
	const uint8_t *cursor;
	struct vx_dwarf_cu *last;
	vx_dwarf_cu_iterator_filter_t filter;
	void *filter_closure;
	uint32_t flags;
};
typedef struct vx_dwarf_cu_iterator vx_dwarf_cu_iterator_t;

// Context and sections.
bool vx_dwarf_bf_init(struct vx_dwarf *dwarf, struct vx_bf *bf);
bool vx_dwarf_bf_section(struct vx_dwarf_section *section, struct vx_bf *bf, const char *name);
void vx_dwarf_link_init(struct vx_dwarf *dwarf, struct vx_bf *bf);
void vx_dwarf_asset_set(struct vx_dwarf *dwarf, struct vx_asset *asset);
// Releases owned section buffers, caches, units, DIEs, type units and the
// alternate object; the record itself stays with its owner.
void vx_dwarf_destroy(struct vx_dwarf *dwarf);

// Abbreviations.
bool vx_dwarf_abbrev_init(struct vx_dwarf *dwarf);
struct vx_dwarf_abbrev *vx_dwarf_abbrev_get(struct vx_dwarf *dwarf, uint64_t offset, uint64_t code);

// DIEs.
bool vx_dwarf_die_init(struct vx_dwarf *dwarf);
struct vx_dwarf_die *vx_dwarf_die_read(struct vx_dwarf_section *section, struct vx_dwarf_cu *cu,
    struct vx_dwarf *dwarf, uint64_t unit_start, uint64_t abbrev_offset,
    enum vx_dwarf_debug_class offset_class, uint32_t address_size, uint32_t version,
    uint32_t read_flags);
struct vx_dwarf_die *vx_dwarf_die_get(struct vx_dwarf *dwarf, uint64_t offset);
bool vx_dwarf_die_add(struct vx_dwarf *dwarf, struct vx_dwarf_die *die);
struct vx_dwarf_die *vx_dwarf_die_find(struct vx_dwarf_die *die, uint64_t offset);
void vx_dwarf_die_destroy(struct vx_dwarf *dwarf, struct vx_dwarf_die *die);
void vx_dwarf_die_print(uint32_t level, const struct vx_dwarf_die *die);
struct vx_dwarf_die *vx_dwarf_die_abstract_origin(struct vx_dwarf_die *die);
// The DIE named by DW_AT_abstract_origin or DW_AT_specification, or null.
struct vx_dwarf_die *vx_dwarf_die_origin(struct vx_dwarf_die *die);
bool vx_dwarf_die_attr_get(struct vx_dwarf_die *die, uint64_t name, struct vx_dwarf_die_attr **value,
    const struct vx_dwarf_attribute **attribute);
bool vx_dwarf_die_either_attr_get(struct vx_dwarf_die *die, uint64_t name1, uint64_t name2,
    struct vx_dwarf_die_attr **value, const struct vx_dwarf_attribute **attribute);
bool vx_dwarf_die_low_high(struct vx_dwarf_die *die, uint64_t *low, uint64_t *high);
struct vx_type *vx_dwarf_die_type_get(struct vx_dwarf_die *die);
const char *vx_dwarf_die_name(struct vx_dwarf_die *die);
bool vx_dwarf_attribute_flag_value(const struct vx_dwarf_attr_pair *pair, bool *out);
bool vx_dwarf_tag_is_type(uint64_t tag);
uint32_t vx_dwarf_form_class(uint64_t form);

// Compilation units.
struct vx_dwarf_cu *vx_dwarf_cu_create(struct vx_dwarf *dwarf, uint64_t offset, uint32_t flags);
struct vx_dwarf_cu *vx_dwarf_cu_get(struct vx_dwarf *dwarf, uint64_t offset);
bool vx_dwarf_cu_init(struct vx_dwarf_cu *cu, struct vx_dwarf_die *die);
bool vx_dwarf_cu_address_size(struct vx_dwarf_section *section, uint8_t *out);
bool vx_dwarf_cu_load(struct vx_dwarf_cu *cu);
void vx_dwarf_cu_destroy(struct vx_dwarf_cu *cu, struct vx_dwarf *dwarf);
// Drops one reference; the last one destroys the unit.
void vx_dwarf_cu_release(struct vx_dwarf_cu *cu);
struct vx_dwarf_cu *vx_dwarf_cu_offset(struct vx_dwarf *dwarf, uint64_t offset, struct vx_dwarf_die **die);
void vx_dwarf_cu_iterator_init(vx_dwarf_cu_iterator_t *it, struct vx_dwarf *dwarf,
    vx_dwarf_cu_iterator_filter_t filter, void *closure, uint32_t flags);
struct vx_dwarf_cu *vx_dwarf_cu_iterator_next(vx_dwarf_cu_iterator_t *it);
void vx_dwarf_cu_iterator_close(vx_dwarf_cu_iterator_t *it);
bool vx_dwarf_cu_types_hoist(struct vx_process *process, struct vx_dwarf_cu *cu);
// Sorts the unit's subprograms into the process's low/high and range-only
// records; the options decide whether range-only ones are indexed.
void vx_dwarf_cu_subprograms_hoist(const struct vx_process_options *options,
    struct vx_process_cu_subprograms *low_high, struct vx_process_cu_subprograms *ranges, struct vx_dwarf_cu *cu);

// Type units of .debug_types.
bool vx_dwarf_sig8_init(struct vx_dwarf *dwarf);
struct vx_dwarf_sig8 *vx_dwarf_sig8_get(struct vx_dwarf *dwarf, uint64_t signature);

// Call-site records: made by the DIE reader for each call-site DIE (the GNU
// and the DWARF 5 tag alike), indexed per process by return address.
struct vx_dwarf_cs_key {
	uint64_t ret_pc;
};

enum : uint32_t {
	VX_DWARF_CS_TAIL_CALL = 2,
	VX_DWARF_CS_CALLEE_DIE = 4,
	VX_DWARF_CS_TARGET_EXPR = 8,
};

struct vx_dwarf_call_site {
	struct vx_dwarf_cs_key key;
	struct vx_dwarf *dwarf;
	struct vx_dwarf_cu *cu;
	struct vx_dwarf_die *cs_die;
	union {
		uint64_t callee_tag;           // .debug_info offset, with VX_DWARF_CS_CALLEE_DIE
		struct vx_dwarf_attr_pair attr; // target expression, with VX_DWARF_CS_TARGET_EXPR
	} target;
	uint32_t flags;
	struct vx_dwarf_call_site *linkage;    // next in the unit's list (creation order)
	struct vx_dwarf_call_site *fn_linkage; // next in the subprogram's list (newest first)
};

// Outcome of a push onto the tail-call search stack.
enum vx_dwarf_call_site_append_result {
	VX_DWARF_CS_APPEND_SUCCESS = 0,
	VX_DWARF_CS_APPEND_DUPLICATE = 1,
	VX_DWARF_CS_APPEND_ERROR = 2,
};

struct vx_dwarf_call_site *vx_dwarf_cs_create(struct vx_dwarf *dwarf, struct vx_dwarf_die *die);
// Frees the records of a unit (they point into its DIEs).
void vx_dwarf_cs_release(struct vx_dwarf_cu *cu);
bool vx_dwarf_cs_init(struct vx_process *process);
void vx_dwarf_cs_deinit(struct vx_process *process);
void vx_dwarf_cs_hoist(struct vx_process *process, struct vx_dwarf_cu *cu);
struct vx_dwarf_call_site *vx_dwarf_cs_lookup(struct vx_process *process, uint64_t ret_pc);
// The value a parameter register had on entry, from the caller's call site;
// the expression holds the register and the caller's cursor.
bool vx_dwarf_cs_entry_val(struct vx_process *process, struct vx_dwarf_expr *er, struct vx_error *error);
// The same for an entry value of `function` (the subprogram of the frame it
// belongs to; null when unknown): a call site that definitely calls another
// function is refused as not found. A register entry without
// DW_OP_stack_value after it located the variable in memory: the result
// is then that address.
bool vx_dwarf_cs_entry_val_of(struct vx_process *process, struct vx_dwarf_expr *er, struct vx_dwarf_die *function,
    struct vx_error *error);

// Address ranges: the .debug_aranges index, range lists and the PC tests
// of one DIE.
//
// c_base is the unit's base address in the space the PCs are compared in:
// its relocated DW_AT_low_pc when the PCs are load addresses, 0 when they
// are the file's own addresses (the unit's base is then taken from the
// unit). Lists follow the DWARF rule for bases: offsets are relative to a
// running base that starts at the unit's base, base-address entries replace
// it, absolute entries are taken as they are; the load bias then moves
// every bound alike.

// The tuple covering a relocated PC; valid until the next call.
struct vx_dwarf_aranges *vx_dwarf_aranges_resolve_pc(struct vx_dwarf *dwarf, uint64_t pc);
int vx_dwarf_aranges_sort_compare(const struct vx_dwarf_aranges *a, const struct vx_dwarf_aranges *b);
// Walks one range list of the unit's format. With a needle: whether a range
// holds it; without: true unless the walk failed. low/high receive the
// smallest low and greatest high bound.
bool vx_dwarf_ranges(struct vx_dwarf *dwarf, struct vx_dwarf_cu *cu, uint64_t c_base, uint64_t offset,
    const uint64_t *needle, uint64_t *low, uint64_t *high);
bool vx_dwarf_in_range(struct vx_dwarf *dwarf, struct vx_dwarf_cu *cu, uint64_t c_base, uint64_t offset, uint64_t pc);
// The DIE's range list (its DW_AT_ranges when offset is 0), caching the
// overall range in the DIE.
bool vx_dwarf_die_ranges(struct vx_dwarf_die *die, uint64_t c_base, uint64_t offset, const uint64_t *needle,
    uint64_t *low, uint64_t *high);
bool vx_dwarf_die_has_ranges(struct vx_dwarf_die *die);
bool vx_dwarf_die_ranges_low_pc(struct vx_dwarf_die *die, uint64_t *low);
// Whether the DIE's code (low/high pair or range list) covers the PC.
bool vx_dwarf_block_pc(struct vx_dwarf_die *die, uint64_t pc, struct vx_dwarf *dwarf, uint64_t c_base);

// Location lists: evaluates the expression of the entry of the list at
// offset that covers the frame's PC (or the default location).
bool vx_dwarf_loc(struct vx_dwarf_expr *er, uint64_t offset, struct vx_dwarf_cu *cu, struct vx_dwarf *d,
    uint64_t c_base, struct vx_unwind_cursor *un, const struct vx_dwarf_expr_value *v, size_t v_n,
    struct vx_error *error);
