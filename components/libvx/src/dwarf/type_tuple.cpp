// Structures, unions, classes and interfaces: size, data members and base
// classes.
#include <cstdlib>

#include "vx/internal/type.h"

namespace vxi::dwarf {

namespace {

const char *text(const char *s)
{
	return s != nullptr ? s : "";
}

// The type a child's DW_AT_type names, or null (no attribute, or it fails
// to build: `failed` tells which).
vx_type *child_type(vx_dwarf_die *child, const TypeScope &scope, bool &failed, uint64_t &ref)
{
	// failed is cleared first so that a null result tells the two cases apart: false means the
	// child has no DW_AT_type, true means the attribute is there but its type could not be built.
	failed = false;
	vx_dwarf_die_attr *v;
	const vx_dwarf_attribute *a;
	if (!vx_dwarf_die_attr_get(child, AT_type, &v, &a))
		return nullptr;
	// ref is written only when the attribute exists; otherwise it keeps the caller's value, which
	// is why member_add starts it at 0.
	ref = v->value;
	vx_dwarf_attr_pair pair{v, a};
	vx_type *t = nullptr;
	if (!vx_dwarf_type_get(&t, scope.dwarf, &pair, scope.root)) {
		failed = true;
		return nullptr;
	}
	return t;
}

// Per-walk capacities of the fields and parents arrays, handed to grow; a fresh pair is made for
// each call of vx_dwarf_type_struct_members.
struct Capacity {
	uint32_t fields = 0;
	uint32_t parents = 0;
};

// A parent without a type or without a location is logged and skipped, and so is one whose type
// fails to build or an array that cannot grow; none of these fails the tuple.
void parent_add(vx_type *type, vx_dwarf_die *child, const TypeScope &scope, Capacity &cap)
{
	vx_dwarf_die_attr *v;
	const vx_dwarf_attribute *a;
	if (!vx_dwarf_die_attr_get(child, AT_type, nullptr, nullptr)) {
		vx_log_error_in("vx_dwarf_type_struct_members", "Skipping parent class with no type");
		return;
	}
	if (!vx_dwarf_die_attr_get(child, AT_data_member_location, &v, &a)) {
		vx_log_error_in("vx_dwarf_type_struct_members", "Skipping parent class with no offset");
		return;
	}
	bool failed;
	uint64_t ref;
	vx_type *parent = child_type(child, scope, failed, ref);
	if (parent == nullptr) {
		vx_log_error_in("vx_dwarf_type_struct_members", "Failed to find type for parent class");
		return;
	}
	// The parent is recorded as vx_type_base gives it, not as the DIE's DW_AT_type names it.
	parent = vx_type_base(parent);
	vx_log_debug_in("vx_dwarf_type_struct_members", "Found parent type %s for type %s", text(parent->name),
	    text(type->name));
	auto &parents = type->k.tpl.parents;
	if (!grow(parents.map, parents.length, cap.parents)) {
		vx_log_error_in("vx_dwarf_type_struct_members", "failed to add parent");
		return;
	}
	// Unlike member offsets, the parent's location is kept as the raw attribute pair rather than a
	// decoded number.
	parents.map[parents.length++] = {parent, {v, a}};
}

// False when the member has no type (which fails the whole tuple).
bool member_add(vx_type *type, vx_dwarf_die *child, const TypeScope &scope, Capacity &cap)
{
	const char *label = child->cache.name;
	bool failed;
	uint64_t ref = 0;
	vx_type *member = child_type(child, scope, failed, ref);
	// Only a missing DW_AT_type returns false; a type that fails to build only drops this member,
	// and the walk goes on.
	if (member == nullptr && !failed)
		return false;
	if (member == nullptr) {
		vx_log_warning_in("vx_dwarf_type_struct_members", "Failed to load type: %s.%s (skipping)",
		    text(type->name), text(label));
		return true;
	}
	uint32_t qualifiers = attr_present(child, AT_mutable) ? uint32_t{VX_TYPE_QUALIFIER_MUTABLE} : 0u;
	vx_log_debug_in("vx_dwarf_type_struct_members", "%s.%s: Type offset: %#llx", text(type->name),
	    text(label), static_cast<unsigned long long>(ref));
	// With no DW_AT_data_member_location, the member is stored at offset 0.
	uint64_t offset = 0;
	vx_dwarf_die_attr *v;
	if (vx_dwarf_die_attr_get(child, AT_data_member_location, &v, nullptr))
		offset = v->value;
	else
		vx_log_debug_in("vx_dwarf_type_struct_members", "Failed to get data member location ");
	auto &fields = type->k.tpl.fields;
	// If grow fails, the member is dropped but true is still returned, so the walk carries on
	// without it.
	if (!grow(fields.map, fields.length, cap.fields)) {
		vx_log_warning_in("vx_dwarf_type_struct_members", "Failed to load member: %s.%s", text(type->name),
		    text(label));
		return true;
	}
	fields.map[fields.length++] = {qualifiers, label, offset, member, child};
	return true;
}

// A static data member as DWARF 4 gives it (and clang at 5): declared in
// the class, stored elsewhere, so no part of the object's bytes.
bool static_member(vx_dwarf_die *child)
{
	vx_dwarf_die_attr *v;
	const vx_dwarf_attribute *a;
	if (!vx_dwarf_die_attr_get(child, AT_declaration, &v, &a))
		return false;
	vx_dwarf_attr_pair pair{v, a};
	// set starts true, so a declaration whose flag value the call leaves unwritten still counts as
	// static.
	bool set = true;
	vx_dwarf_attribute_flag_value(&pair, &set);
	return set;
}

// Sets the size from DW_AT_byte_size or DW_AT_bit_size; false when
// neither gives one.
bool tuple_size(vx_type *type, vx_dwarf_die *die)
{
	// DW_AT_byte_size wins when present: if bytes_to_bits rejects it, the result is false and
	// DW_AT_bit_size is never tried.
	uint64_t size, bits;
	if (attr_constant(die, AT_byte_size, size))
		return bytes_to_bits(size, bits) && (type->encoding.n_bit = bits, true);
	if (attr_constant(die, AT_bit_size, bits)) {
		type->encoding.n_bit = bits;
		return true;
	}
	return false;
}

} // namespace

// Children are walked in sibling order. Inheritance entries and non-static members are added, and
// other tags are ignored. The first member lacking a type returns false, and anything added before
// it stays in the arrays.
bool vx_dwarf_type_struct_members(vx_type *type, vx_dwarf_die *die, const TypeScope &scope)
{
	Capacity cap;
	for (vx_dwarf_die *child = die->children.first; child != nullptr; child = child->linkage) {
		if (child->tag == TAG_inheritance)
			parent_add(type, child, scope, cap);
		else if (child->tag == TAG_member && !static_member(child) && !member_add(type, child, scope, cap))
			return false;
	}
	return true;
}

bool vx_dwarf_type_struct(vx_type *type, const TypeScope &scope, vx_type_tuple_type tuple)
{
	type->k.tpl.type = tuple;
	vx_dwarf_die *die = type->die;
	bool declaration = is_declaration(die);
	// A declaration may lack a size; a definition without one fails the type.
	if (!tuple_size(type, die) && !declaration) {
		vx_log_debug("Failed to resolve type: %s", text(type->name));
		return false;
	}
	if (!declaration)
		return vx_dwarf_type_struct_members(type, die, scope);
	Definition def;
	// An unmatched declaration is marked failed by type_fail, yet true is returned.
	if (!declaration_resolve(type, scope, __func__, def)) {
		vx_log_debug("Unmatched declaration %s", die->cache.name ? die->cache.name : "(null)");
		type_fail(type);
		return true;
	}
	vx_log_debug("Using specification from type cache for DIE %s", die->cache.name ? die->cache.name : "(null)");
	definition_name(type, def);
	// The result is ignored: if the definition gives no size, n_bit stays as it was.
	tuple_size(type, def.die);
	return vx_dwarf_type_struct_members(type, def.die, def.scope);
}

} // namespace vxi::dwarf
