// Pieces of the value reader shared between its source files.
#pragma once

#include <cstdint>

#include "vx/dwarf_expr.h"
#include "vx/variable.h"

namespace vxi::variable {

inline unsigned long long ull(uint64_t v)
{
	return static_cast<unsigned long long>(v);
}

// The base of t is a DW_ATE_signed_char base type: data of t (or an array
// of or a pointer to it) get the signed-character hint. An enumeration
// over signed char carries the encoding too, but is no character.
inline bool signed_char_type(vx_type *t)
{
	const vx_type *base = vx_type_base(t);
	return base->h.kind == VX_TYPE_KIND_BASE && base->encoding.value == 6;
}

// The value type of a type's base kind (and a base type's encoding); false
// (the variable failed) when none fits.
bool value_type(vx_variable *v, const vx_type *base, vx_variable_type &out);

// Step 10 of a located variable: reads the value the expression's answer
// holds by the value type already set; in_memory says whether the answer
// is a memory address. Sets the resolved bit on success.
bool decode(vx_variable *v, struct vx_dwarf_expr &er, bool in_memory);

// Locates a member of a tuple held in the debugger's memory (a register's
// bytes): the answer becomes a pointer to its bytes inside [bytes, bytes +
// length). False (the member failed) when it lies outside.
bool locate_held_member(vx_variable *m, struct vx_dwarf_expr &er, const uint8_t *bytes, uint64_t length);

// The architecture of an expression state's cursor, or null.
const vx_arch *state_arch(const struct vx_dwarf_expr *er);
// The content of DWARF register number in the state's cursor, when the
// cursor knows it.
bool register_content(const struct vx_dwarf_expr *er, uint64_t number, uint64_t &out);
// The architecture's name of DWARF register number, or "unknown".
const char *register_name(const struct vx_dwarf_expr *er, uint64_t number);

} // namespace vxi::variable
