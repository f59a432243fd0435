// Pieces of the type builder shared between its source files.
#pragma once

#include <deque>
#include <span>

extern "C" {
#include <ck_hs.h>
}

#include "vx/internal/dwarf.h"
#include "vx/internal/log.h"
#include "vx/type.h"

// Messages of the tag table belong to the request that fills the type.
#define type_get_log(level, fmt, ...) VX_LOG_AT(level, "vx_dwarf_type_get", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace vxi::dwarf {

enum : uint64_t {
	TAG_array_type = 0x01,
	TAG_class_type = 0x02,
	TAG_enumeration_type = 0x04,
	TAG_member = 0x0d,
	TAG_pointer_type = 0x0f,
	TAG_reference_type = 0x10,
	TAG_string_type = 0x12,
	TAG_structure_type = 0x13,
	TAG_subroutine_type = 0x15,
	TAG_typedef = 0x16,
	TAG_union_type = 0x17,
	TAG_inheritance = 0x1c,
	TAG_ptr_to_member_type = 0x1f,
	TAG_subrange_type = 0x21,
	TAG_base_type = 0x24,
	TAG_const_type = 0x26,
	TAG_enumerator = 0x28,
	TAG_packed_type = 0x2d,
	TAG_volatile_type = 0x35,
	TAG_restrict_type = 0x37,
	TAG_interface_type = 0x38,
	TAG_unspecified_type = 0x3b,
	TAG_shared_type = 0x40,
	TAG_rvalue_reference_type = 0x42,
	TAG_atomic_type = 0x47,

	AT_ordering = 0x09,
	AT_byte_size = 0x0b,
	AT_bit_size = 0x0d,
	AT_language = 0x13,
	AT_lower_bound = 0x22,
	AT_upper_bound = 0x2f,
	AT_data_location = 0x50,
	AT_byte_stride = 0x51,
	AT_count = 0x37,
	AT_data_member_location = 0x38,
	AT_declaration = 0x3c,
	AT_encoding = 0x3e,
	AT_mutable = 0x61,
	AT_signature = 0x69,
	AT_linkage_name = 0x6e,
};

// Deepest nesting of type requests; a deeper one fails. Real programs nest
// a few dozen deep (libc 16, a C++ program of the standard containers 26);
// each level of a structure's member takes some 400 bytes of stack, 1.5 KiB
// under the address sanitizer, and the builder runs on its caller's
// thread, whose stack may be 256 KiB.
constexpr unsigned kMaxTypeNesting = 100;

// The type set and the storage of dimension records of one DWARF object.
struct TypeStore {
	ck_hs_t set;
	std::deque<vx_type_arr> dims;
};

inline TypeStore *type_store(vx_dwarf *dwarf)
{
	return dwarf != nullptr ? dwarf->type.cache : nullptr;
}

// Where nested types of the type being filled are requested.
struct TypeScope {
	vx_dwarf *dwarf;
	vx_dwarf_sig8 *root; // the type unit references are read in, or null
};

// A constant-form attribute (following DW_AT_specification).
bool attr_constant(vx_dwarf_die *die, uint64_t name, uint64_t &value);
bool attr_present(vx_dwarf_die *die, uint64_t name);

// Bits of a byte size; false when it does not fit.
bool bytes_to_bits(uint64_t bytes, uint64_t &bits);

// The whole byte size of a type: its base's bits / 8, or for an array the
// extent of its outermost dimension times that dimension's stride.
uint64_t type_byte_size(vx_type *type);

// Drops what a type's kind owns and makes it BOTTOM.
void type_fail(vx_type *type);

// Grows a builder array of n-element capacity to 2n + 2.
template <typename T>
bool grow(T *&map, uint32_t length, uint32_t &capacity)
{
	if (length < capacity)
		return true;
	uint64_t next = 2 * uint64_t{capacity} + 2;
	if (next > UINT32_MAX / sizeof(T))
		return false;
	void *p = realloc(map, next * sizeof(T));
	if (p == nullptr)
		return false;
	map = static_cast<T *>(p);
	capacity = static_cast<uint32_t>(next);
	return true;
}

// The DIE at a type unit's type offset; root := that unit.
vx_dwarf_die *type_unit_die(vx_dwarf *dwarf, uint64_t signature, vx_dwarf_sig8 **root);

// What completes a declaration: the defining DIE and where its nested
// types are requested.
struct Definition {
	vx_dwarf_die *die;
	TypeScope scope;
};
// The definition of a declaration: from the type unit of its
// DW_AT_signature, else from the asset's type cache. Messages are raised
// under the builder's name (`who`).
bool declaration_resolve(vx_type *type, const TypeScope &scope, const char *who, Definition &out);
bool vx_dwarf_type_cache_lookup(vx_dwarf_die *die);
// A declaration without a name of its own (a signature stub) takes its
// definition's.
void definition_name(vx_type *type, const Definition &def);
// A declaration: DW_AT_declaration, or a stub that names its type unit by
// DW_AT_signature alone (as gcc writes them).
bool is_declaration(vx_dwarf_die *die);

// The builders of the kinds with contents.
bool vx_dwarf_type_enum(vx_type *type, const TypeScope &scope);
bool vx_dwarf_type_struct(vx_type *type, const TypeScope &scope, vx_type_tuple_type tuple);
bool vx_dwarf_type_struct_members(vx_type *type, vx_dwarf_die *die, const TypeScope &scope);
bool vx_dwarf_type_arr(vx_type *type, const TypeScope &scope);
// Builds an array's dimension records from its subranges, outermost first.
bool type_arr_dims(std::span<vx_dwarf_die *const> subranges, vx_type *element, vx_type_arr *arr);

} // namespace vxi::dwarf
