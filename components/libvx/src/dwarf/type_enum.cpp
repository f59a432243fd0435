// Enumeration types: size and enumerators.
#include <cstdlib>

#include "vx/internal/type.h"

namespace vxi::dwarf {

namespace {

// Appends the enumerators of die; false (logged) at the first bad child.
bool vx_dwarf_type_enum_values(vx_type *type, vx_dwarf_die *die)
{
	uint32_t capacity = 0;
	for (vx_dwarf_die *child = die->children.first; child != nullptr; child = child->linkage) {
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

} // namespace

bool vx_dwarf_type_enum(vx_type *type, const TypeScope &scope)
{
	vx_dwarf_die *die = type->die;
	if (is_declaration(die)) {
		Definition def;
		if (!declaration_resolve(type, scope, __func__, def)) {
			vx_log_warning("Unmatched enum declaration %s", die->cache.name ? die->cache.name : "(null)");
			return false;
		}
		vx_log_debug("Found enum declaration %s in type cache", die->cache.name ? die->cache.name : "(null)");
		definition_name(type, def);
		die = def.die;
	}
	uint64_t size, bits;
	if (attr_constant(die, AT_byte_size, size) && bytes_to_bits(size, bits))
		type->encoding.n_bit = bits;
	if (!vx_dwarf_type_enum_values(type, die)) {
		vx_log_warning("Failed to create enum.");
		return false;
	}
	return true;
}

} // namespace vxi::dwarf
