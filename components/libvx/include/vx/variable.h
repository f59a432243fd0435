// Variables of the debugged program and their decoded values.
#pragma once

#include <complex.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "vx/dwarf.h"
#include "vx/error.h"
#include "vx/type.h"

struct vx_frame;
struct vx_thread;
struct vx_process;
struct vx_unwind_cursor;
struct vx_dwarf_expr;

typedef uint64_t vx_variable_ref_t;

enum vx_variable_accessibility {
	VX_VARIABLE_ACCESS_NONE = 0,
	VX_VARIABLE_ACCESS_PUBLIC = 1,
	VX_VARIABLE_ACCESS_PROTECTED = 2,
	VX_VARIABLE_ACCESS_PRIVATE = 3,
};

enum vx_variable_context_type {
	VX_VARIABLE_CONTEXT_FRAME = 0,
	VX_VARIABLE_CONTEXT_THREAD = 1,
	VX_VARIABLE_CONTEXT_PROCESS = 2,
};

enum vx_variable_type {
	VX_VARIABLE_TYPE_LL = 0,
	VX_VARIABLE_TYPE_ULL = 1,
	VX_VARIABLE_TYPE_FLT = 2,
	VX_VARIABLE_TYPE_DBL = 3,
	VX_VARIABLE_TYPE_LDBL = 4,
	VX_VARIABLE_TYPE_CFLT = 5,
	VX_VARIABLE_TYPE_CDBL = 6,
	VX_VARIABLE_TYPE_CLDBL = 7,
	VX_VARIABLE_TYPE_STRING = 8,
	VX_VARIABLE_TYPE_ENUM = 9,
	VX_VARIABLE_TYPE_TUPLE = 10,
	VX_VARIABLE_TYPE_ARRAY = 11,
	VX_VARIABLE_TYPE_BOTTOM = 12,
	VX_VARIABLE_TYPE_FUNCTION = 13,
	VX_VARIABLE_TYPE_REFERENCE = 14,
};

// Variable state bits.
enum : unsigned long {
	VX_VARIABLE_STATE_FAILED = 1,
	VX_VARIABLE_STATE_RESOLVED = 2,
};

// Variable hint bits.
enum : unsigned long {
	VX_VARIABLE_HINT_SIGNED_CHAR = 1,
	VX_VARIABLE_HINT_PARAMETER = 2,
};

struct vx_variable;

struct vx_variable_tuple {
	struct vx_variable *variable; // the members themselves, in order
	uint32_t length;
	uint32_t capacity;
};

struct vx_variable_value {
	enum vx_variable_type type;
	union {
		int64_t ll;
		uint64_t ull;
		float flt;
		double dbl;
		long double ldbl;
		float _Complex cflt;
		double _Complex cdbl;
		long double _Complex cldbl;
		struct vx_type_enum enm;
		struct vx_variable_tuple tpl;
	} v;
};

struct vx_variable_context {
	enum vx_variable_context_type type;
	union {
		struct vx_frame *frame;
		struct vx_thread *thread;
		struct vx_process *process;
	};
	const char *obj_name;
	const char *cu_name;
};

struct vx_variable_location {
	unsigned long flags; // the DIE's VX_DWARF_DIE_F_LOCATION or VX_DWARF_DIE_F_CONST_VALUE
	struct vx_dwarf_attr_pair value;
};

struct vx_variable_link {
	struct vx_variable *tqe_next;
	struct vx_variable **tqe_prev;
};

struct vx_variable {
	struct vx_variable *parent;
	uint32_t inheritance_offset;
	uint32_t fprm_offset; // 1-based position among the frame's parameters
	uint32_t qualifiers;
	unsigned long hint;
	uint64_t base;   // an element's sub-array offset in its array
	uint64_t offset; // an element's 1-based position; 0 otherwise
	unsigned long state;
	bool tls;
	uint32_t bit_offset;
	uint32_t bit_size;
	enum vx_variable_accessibility accessibility;
	struct vx_type *type;
	const char *name;
	vx_variable_ref_t address;
	uint64_t reference;
	struct vx_variable_location location;
	struct vx_variable_context context;
	struct vx_dwarf_die *die;
	struct vx_dwarf *dwarf;
	uint64_t c_base;
	struct vx_variable_value value;
	uint64_t override_address;
	struct vx_error error;
	struct vx_variable_link linkage;
};

typedef struct vx_variable vx_variable_t;

// Variables handed out by queries.
struct vx_variable_array {
	vx_variable_t **values;
	size_t size;
};

bool vx_variable_value(struct vx_variable *v);
void vx_variable_deinit(struct vx_variable *v);
void vx_variable_destroy(struct vx_variable *v);
uint64_t vx_variable_sizeof(struct vx_variable *v);
struct vx_unwind_cursor *vx_variable_cursor(struct vx_variable *v);
const char *vx_variable_cu_name(struct vx_variable *v);
const char *vx_variable_obj_name(struct vx_variable *v);
struct vx_process *vx_variable_process(struct vx_variable *v);
struct vx_thread *vx_variable_thread(struct vx_variable *v);
int64_t vx_variable_enum(struct vx_variable *v, const char **label);
void vx_variable_array_free(struct vx_variable_array *array);

static inline vx_variable_ref_t vx_variable_ref(const struct vx_variable *v)
{
	return v->value.v.ull;
}

// The value an entry-value location stands for, computed at the caller's
// call site; the expression holds the DW_OP_entry_value result.
bool vx_variable_entry_value(struct vx_variable *v, struct vx_dwarf_expr *er, struct vx_error *error);

// Readers of the answer on top of an evaluated expression (the state must
// carry a cursor): an integer of n_bit bits, or a bit-field of it whose
// bit_offset counts from the storage unit's most significant bit.
bool vx_dwarf_expr_value_ll(struct vx_dwarf_expr *er, int64_t *v, uint64_t n_bit, uint32_t bit_size,
    uint32_t bit_offset, struct vx_error *error);
bool vx_dwarf_expr_value_ull(struct vx_dwarf_expr *er, uint64_t *v, uint64_t n_bit, uint32_t bit_size,
    uint32_t bit_offset, struct vx_error *error);
bool vx_dwarf_expr_value_flt(struct vx_dwarf_expr *er, float *v, uint64_t n_bit, struct vx_error *error);
bool vx_dwarf_expr_value_dbl(struct vx_dwarf_expr *er, double *v, uint64_t n_bit, struct vx_error *error);
bool vx_dwarf_expr_value_ldbl(struct vx_dwarf_expr *er, long double *v, uint64_t n_bit, struct vx_error *error);
bool vx_dwarf_expr_value_cflt(struct vx_dwarf_expr *er, float _Complex *v, uint64_t n_bit, struct vx_error *error);
bool vx_dwarf_expr_value_cdbl(struct vx_dwarf_expr *er, double _Complex *v, uint64_t n_bit, struct vx_error *error);
bool vx_dwarf_expr_value_cldbl(struct vx_dwarf_expr *er, long double _Complex *v, uint64_t n_bit,
    struct vx_error *error);

// Walking the elements of an array value, one element variable at a time.
struct vx_variable_array_iterator {
	uint32_t end; // one past the last index of the current dimension
	struct vx_variable *array;
	struct vx_type_arr *arr; // the current dimension
	uint32_t offset;         // the next index
	uint64_t base;           // byte offset of the current sub-array in the array
};

enum vx_variable_array_action {
	VX_VARIABLE_ARRAY_END = 0,
	VX_VARIABLE_ARRAY_VALUE = 1,
	VX_VARIABLE_ARRAY_NEST = 2,
};

bool vx_variable_array_length(struct vx_variable *array, size_t *length);
bool vx_variable_array_iterator_init(struct vx_variable_array_iterator *it, struct vx_variable *array);
enum vx_variable_array_action vx_variable_array_iterate(struct vx_variable_array_iterator *it,
    struct vx_variable *element, size_t *offset);
bool vx_variable_array_iterator_nest(struct vx_variable_array_iterator *n, struct vx_variable_array_iterator *parent);

// Member synthesis of a tuple value: one member, and the members of one base
// class (and of its own bases) at the subobject child_base derives it from.
bool vx_dwarf_type_member(struct vx_variable *variable, uint32_t inheritance_offset, struct vx_type_tuple *t);
bool vx_dwarf_type_parent(struct vx_variable *variable, uint64_t child_base, struct vx_type_parent *p,
    struct vx_error *error);

// Members by name (tuple values only).
struct vx_variable *vx_variable_member_get(struct vx_variable *variable, const char *name);
struct vx_variable *vx_variable_member_value_get(struct vx_variable *variable, const char *name);

// New variables from existing ones, without reading values: the result comes
// first and is zeroed, the source is left as it was.
void vx_variable_cast(struct vx_variable *v, const struct vx_variable *variable, struct vx_type *t);
bool vx_variable_type_deref_at(struct vx_variable *v, const struct vx_variable *variable, struct vx_type *t,
    uint64_t address);
bool vx_variable_deref_at(struct vx_variable *v, const struct vx_variable *variable, uint64_t address,
    struct vx_error *error);
bool vx_variable_deref(struct vx_variable *v, const struct vx_variable *variable, struct vx_error *error);
// Element n through a pointer or array variable, its address ANDed with mask.
bool vx_variable_xderef_mask(struct vx_variable *d, const struct vx_variable *i, size_t n, uint64_t mask,
    struct vx_error *error);
bool vx_variable_xderef(struct vx_variable *d, const struct vx_variable *i, size_t n, struct vx_error *error);

// Strings of the debugged process at a variable's address. The copy always
// ends with a NUL and returns the string's length (at most limit - 1), or -1.
ssize_t vx_variable_strncpy(char *buffer, struct vx_variable *v, size_t limit);
// Whether c occurs before the string's NUL within limit bytes; match
// receives its index.
bool vx_variable_strnchr(struct vx_variable *v, size_t limit, int c, size_t *match);

// Walkers over sys/queue.h lists of the debugged program: head's
// "lh_first" (or "tqh_first"), each entry's member named entry and its
// "le_next" (or "tqe_next"). The callback gets each entry; false from it
// ends the walk with false. A link seen twice or a list of more than
// 1,000,000 entries ends the walk with false.
typedef bool (*vx_list_foreach_cb_t)(struct vx_variable *entry, void *closure, struct vx_error *error);
bool vx_list_foreach(struct vx_variable *head, const char *entry, vx_list_foreach_cb_t cb, void *closure,
    struct vx_error *error);
bool vx_tailq_foreach(struct vx_variable *head, const char *entry, vx_list_foreach_cb_t cb, void *closure,
    struct vx_error *error);
