// Enumeration types: size and enumerators.
#include <cstdlib>

#include "vx/internal/type.h"

namespace vxi::dwarf {

namespace {

// Appends the enumerators of die; false (logged) at the first bad child.
bool vx_dwarf_type_enum_values(vx_type *type, vx_dwarf_die *die)
{
	// The capacity is tracked only in this loop and is handed to grow with the length for each
	// enumerator added.
	uint32_t capacity = 0;
	for (vx_dwarf_die *child = die->children.first; child != nullptr; child = child->linkage) {
		// A child that is not an enumerator, or one without a name or a constant value, fails the
		// whole enumeration; enumerators already added stay in the map.
		if (child->tag != TAG_enumerator) {
			vx_log_warning_in("vx_dwarf_type_enum", "Invalid tag for enum.");
			return false;
		}
		if (child->cache.name == nullptr) {
			vx_log_warning_in("vx_dwarf_type_enum", "Enumerator missing name.");
			return false;
		}
		if (!(child->flags & VX_DWARF_DIE_F_CONST_VALUE)) {
			vx_log_warning_in("vx_dwarf_type_enum", "Enumerator missing value.");
			return false;
		}
		// The raw value is read as signed, so 0xffffffffffffffff reads as -1.
		auto value = static_cast<int64_t>(child->cache.location.die->value);
		vx_log_debug_in("vx_dwarf_type_enum", "Enumerator: %s = %lld", child->cache.name,
		    static_cast<long long>(value));
		if (!grow(type->k.en.map, type->k.en.length, capacity)) {
			vx_log_warning_in("vx_dwarf_type_enum", "Failed to create enumerator mapping.");
			return false;
		}
		type->k.en.map[type->k.en.length++] = {child->cache.name, value};
	}
	return true;
}

// The signedness of the values: the DW_ATE code of the underlying type
// (DW_AT_type), else the enumeration's own DW_AT_encoding; signed without
// either.
void vx_dwarf_type_enum_encoding(vx_type *type, vx_dwarf_die *die, const TypeScope &scope)
{
	vx_dwarf_die_attr *v;
	const vx_dwarf_attribute *a;
	// Typedefs and qualifiers around the underlying type are removed by vx_type_base; only a base
	// type gives the encoding. Otherwise the code falls back to DW_AT_encoding.
	if (vx_dwarf_die_attr_get(die, AT_type, &v, &a)) {
		vx_dwarf_attr_pair pair{v, a};
		vx_type *underlying = nullptr;
		if (vx_dwarf_type_get(&underlying, scope.dwarf, &pair, scope.root) && underlying != nullptr) {
			vx_type *base = vx_type_base(underlying);
			if (base->h.kind == VX_TYPE_KIND_BASE) {
				type->encoding.value = base->encoding.value;
				return;
			}
		}
	}
	uint64_t encoding;
	if (attr_constant(die, AT_encoding, encoding))
		type->encoding.value = static_cast<uint32_t>(encoding);
}

} // namespace

bool vx_dwarf_type_enum(vx_type *type, const TypeScope &scope)
{
	vx_dwarf_die *die = type->die;
	TypeScope def_scope = scope;
	// A declaration is replaced by its definition's DIE and scope, and every read below uses that
	// DIE; the type keeps its own name if it has one.
	if (is_declaration(die)) {
		Definition def;
		if (!declaration_resolve(type, scope, __func__, def)) {
			vx_log_warning("Unmatched enum declaration %s", die->cache.name ? die->cache.name : "(null)");
			return false;
		}
		vx_log_debug("Found enum declaration %s in type cache", die->cache.name ? die->cache.name : "(null)");
		definition_name(type, def);
		die = def.die;
		def_scope = def.scope;
	}
	uint64_t size, bits;
	if (attr_constant(die, AT_byte_size, size) && bytes_to_bits(size, bits))
		type->encoding.n_bit = bits;
	vx_dwarf_type_enum_encoding(type, die, def_scope);
	if (!vx_dwarf_type_enum_values(type, die)) {
		vx_log_warning("Failed to create enum.");
		return false;
	}
	return true;
}

} // namespace vxi::dwarf
