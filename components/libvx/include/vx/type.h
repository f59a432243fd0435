// The library's model of a type of the debugged program, built from DWARF
// type DIEs on first use and kept by the DWARF object that holds the DIE.
// Types, their member, parent and enumerator arrays and their dimension
// records live as long as that object.
#pragma once

#include <cstdint>

#include "vx/dwarf.h"

enum vx_type_kind : uint32_t {
	VX_TYPE_KIND_BOTTOM = 0,
	VX_TYPE_KIND_ENUM = 1,
	VX_TYPE_KIND_POINTER = 2,
	VX_TYPE_KIND_ALIAS = 3,
	VX_TYPE_KIND_TUPLE = 4,
	VX_TYPE_KIND_ARRAY = 5,
	VX_TYPE_KIND_BASE = 6,
	VX_TYPE_KIND_FUNCTION = 7,
	VX_TYPE_KIND_QUALIFIER = 8,
};

enum vx_type_tuple_type : uint32_t {
	VX_TYPE_TUPLE_STRUCT = 0,
	VX_TYPE_TUPLE_UNION = 1,
	VX_TYPE_TUPLE_CLASS = 2,
	VX_TYPE_TUPLE_INTERFACE = 3,
};

// Qualifier bits of a QUALIFIER type, and of a member (mutable).
enum : uint32_t {
	VX_TYPE_QUALIFIER_VOLATILE = 1,
	VX_TYPE_QUALIFIER_CONST = 2,
	VX_TYPE_QUALIFIER_RESTRICT = 4,
	VX_TYPE_QUALIFIER_SHARED = 8,
	VX_TYPE_QUALIFIER_MUTABLE = 16,
	VX_TYPE_QUALIFIER_ATOMIC = 32,
};

// The set key: the reference a type was requested with. For a type-unit
// signature type_unit is set and offset is the signature.
struct vx_type_key {
	bool type_unit;
	uint64_t offset;
};

struct vx_type_header {
	enum vx_type_kind kind;
};

struct vx_type;

// One enumerator.
struct vx_type_enum {
	const char *label;
	int64_t value;
};

// One data member.
struct vx_type_tuple {
	uint32_t qualifiers; // VX_TYPE_QUALIFIER_MUTABLE
	const char *label;
	uint64_t offset; // DW_AT_data_member_location's value slot (0 without one)
	struct vx_type *type;
	struct vx_dwarf_die *die;
};

// One base class; its offset stays unevaluated (it may be an expression
// of the object's address).
struct vx_type_parent {
	struct vx_type *type;
	struct vx_dwarf_attr_pair offset;
};

// One array dimension: the outermost is k.arr of the array type, inner
// ones are linked through dim.
struct vx_type_arr {
	uint32_t depth;
	struct vx_type *type; // the element type
	struct vx_type_arr *dim;
	uint32_t start;
	uint32_t end; // index count; 0 when unbounded or deferred
	// Bytes: with an inner dimension, one step of this dimension; for the
	// innermost, the extent times the element size.
	uint64_t block;
	struct vx_dwarf_attr_pair ub; // a bound to evaluate per variable
	// With a bound evaluated per variable: the lowest index, as an
	// expression to evaluate too (lb.die set) or as a constant. Constant
	// bounds are folded into `end` when the type is built.
	struct vx_dwarf_attr_pair lb;
	int64_t lower;
	// DW_AT_byte_stride, when the subrange gives one: the elements must lie
	// one element size apart for the array to be read.
	struct vx_dwarf_attr_pair stride;
};

struct vx_type_encoding {
	uint32_t value;       // DW_ATE code
	uint64_t n_bit;       // size in bits
	uint16_t n_bit_offset; // always 0
};

struct vx_type {
	struct vx_type_key key;
	struct vx_type_header h;
	uint32_t ref;
	struct vx_dwarf_die *die;
	const char *name;
	uint32_t qualifiers;
	struct vx_type *base; // memo of vx_type_base
	union {
		struct vx_type *target;
		struct {
			struct vx_type_enum *map;
			uint32_t length;
		} en;
		struct {
			enum vx_type_tuple_type type;
			struct {
				struct vx_type_tuple *map;
				uint32_t length;
			} fields;
			struct {
				struct vx_type_parent *map;
				uint32_t length;
			} parents;
		} tpl;
		struct vx_type_arr arr;
	} k;
	struct vx_type_encoding encoding;
	const char *pp;
	struct {
		struct vx_type *name; // next built type of the owning object
	} linkage;
};

// Creates the DWARF object's type set (called when the object is set up).
bool vx_dwarf_type_init(struct vx_dwarf *dwarf);
unsigned long vx_dwarf_type_hash(const void *key, unsigned long seed);
bool vx_dwarf_type_compare(const void *a, const void *b);
// Finds or builds the type a referencing attribute names; root is the type
// unit the reference was read in, or null.
bool vx_dwarf_type_get(struct vx_type **type, struct vx_dwarf *dwarf, struct vx_dwarf_attr_pair *location,
    struct vx_dwarf_sig8 *root);
// The newest built type of that name, or null.
struct vx_type *vx_dwarf_type_from_name(struct vx_dwarf *dwarf, const char *name);
// Builds one dimension (and the inner ones) from a DW_TAG_subrange_type.
bool vx_dwarf_type_arr_dim(struct vx_dwarf_die *die, struct vx_type *element, struct vx_type_arr *arr);
// Frees every type the object built (with the object).
void vx_dwarf_type_destroy(struct vx_dwarf *dwarf);

struct vx_type *vx_type_base(struct vx_type *type);
uint64_t vx_type_sizeof(struct vx_type *type);
struct vx_type *vx_type_deref(struct vx_type *type);
struct vx_type *vx_type_bottom(void);
