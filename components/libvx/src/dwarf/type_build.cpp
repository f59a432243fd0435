// Finding or building the type a DWARF reference names.
#include <cstdlib>

#include "vx/internal/type.h"

namespace {

using namespace vxi::dwarf;

// Depth of the type requests being filled on this thread.
thread_local unsigned nesting = 0;

// Casting to unsigned long long makes every uint64_t match the %llx and %llu conversions in the
// log formats, whatever type uint64_t aliases on the platform.
unsigned long long ull(uint64_t v)
{
	return static_cast<unsigned long long>(v);
}

// The pointee, alias, qualified or return type; `fails` says whether a
// target that cannot be built fails the type or degrades to void.
bool target_build(vx_type *t, const TypeScope &scope, bool fails)
{
	// With no DW_AT_type the target is bottom and the type still succeeds, as for a pointer to
	// void or a subroutine with no return type.
	vx_dwarf_die_attr *v;
	const vx_dwarf_attribute *a;
	if (!vx_dwarf_die_attr_get(t->die, AT_type, &v, &a)) {
		t->k.target = vx_type_bottom();
		return true;
	}
	if (t->h.kind == VX_TYPE_KIND_POINTER)
		type_get_log(VX_LOG_DEBUG, "Type to: %llx / %llx [form=%#llx]", ull(v->value), ull(v->length),
		    ull(a->form));
	vx_dwarf_attr_pair pair{v, a};
	// The target is requested through the cache like any other reference, so it takes a reference
	// and counts one more level of nesting while it is built.
	if (vx_dwarf_type_get(&t->k.target, scope.dwarf, &pair, scope.root))
		return true;
	// A target that cannot be built becomes bottom either way. Pointers and subroutines pass fails
	// as false and succeed with that target; qualifiers and typedefs pass true, so their whole
	// type fails.
	type_get_log(VX_LOG_WARNING, "Failed to load target type for [%s]", t->name ? t->name : "");
	t->k.target = vx_type_bottom();
	return !fails;
}

bool qualifier_fill(vx_type *t, const TypeScope &scope, uint32_t bit)
{
	t->h.kind = VX_TYPE_KIND_QUALIFIER;
	t->qualifiers |= bit;
	return target_build(t, scope, true);
}

bool pointer_fill(vx_type *t, const TypeScope &scope)
{
	t->h.kind = VX_TYPE_KIND_POINTER;
	// The pointer width follows the object's DWARF class: 64 bits for the 64-bit class, 32 for any
	// other.
	t->encoding.n_bit = scope.dwarf->class_ == VX_DWARF_DEBUG_CLASS_64 ? 64 : 32;
	return target_build(t, scope, false);
}

bool tuple_fill(vx_type *t, const TypeScope &scope, vx_type_tuple_type tuple, const char *failure)
{
	t->h.kind = VX_TYPE_KIND_TUPLE;
	if (vx_dwarf_type_struct(t, scope, tuple))
		return true;
	// Structures pass a null message, so a failed structure logs nothing here and only returns
	// false.
	if (failure != nullptr)
		type_get_log(VX_LOG_WARNING, "%s", failure);
	return false;
}

bool base_fill(vx_type *t)
{
	t->h.kind = VX_TYPE_KIND_BASE;
	uint64_t encoding, size, bits;
	// Encoding and width are set only when their attributes are constants; without them the type
	// keeps the signed encoding set on entry and a width of zero. A base fill never fails.
	if (attr_constant(t->die, AT_encoding, encoding))
		t->encoding.value = static_cast<uint32_t>(encoding);
	if (attr_constant(t->die, AT_byte_size, size) && bytes_to_bits(size, bits))
		t->encoding.n_bit = bits;
	type_get_log(VX_LOG_DEBUG, "DW_TAG_base_type: %u %u", t->encoding.value,
	    static_cast<unsigned>(t->encoding.n_bit));
	return true;
}

// The trace line each modelled tag logs before its type is filled.
const char *tag_trace(uint64_t tag)
{
	// Tags absent from this list return null, and type_fill takes that as an unknown tag.
	switch (tag) {
	case TAG_array_type: return "BW_TAG_array_type";
	case TAG_class_type: return "DW_TAG_class_type";
	case TAG_enumeration_type: return "DW_TAG_enumeration_type";
	case TAG_pointer_type: return "DW_TAG_pointer_type";
	case TAG_reference_type: return "DW_TAG_reference_type";
	case TAG_rvalue_reference_type: return "DW_TAG_rvalue_reference_type";
	case TAG_string_type: return "DW_TAG_string_type";
	case TAG_structure_type: return "DW_TAG_structure_type";
	case TAG_subroutine_type: return "DW_TAG_subroutine_type";
	case TAG_typedef: return "DW_TAG_typedef";
	case TAG_union_type: return "DW_TAG_union_type";
	case TAG_ptr_to_member_type: return "DW_TAG_ptr_to_member_type";
	case TAG_base_type: return "DW_TAG_base_type";
	case TAG_const_type: return "DW_TAG_const_type";
	case TAG_packed_type: return "DW_TAG_packed_type";
	case TAG_volatile_type: return "DW_TAG_volatile_type";
	case TAG_restrict_type: return "DW_TAG_restrict_type";
	case TAG_interface_type: return "DW_TAG_interface_type";
	case TAG_unspecified_type: return "DW_TAG_unspecified_type";
	case TAG_shared_type: return "DW_TAG_shared_type";
	case TAG_atomic_type: return "DW_TAG_atomic_type";
	default: return nullptr;
	}
}

// Fills a stored type by its DIE's tag; false when the type failed.
bool type_fill(vx_type *t, const TypeScope &scope)
{
	uint64_t tag = t->die->tag;
	const char *trace = tag_trace(tag);
	// An unknown tag is logged but counts as success: the type stays in the set with the fields
	// calloc zeroed.
	if (trace == nullptr) {
		type_get_log(VX_LOG_WARNING, "Unknown tag: %#llx", ull(tag));
		return true;
	}
	type_get_log(VX_LOG_DEBUG, "%s", trace);
	// Each case sets the kind before it builds, because target_build logs its pointer trace only
	// when the kind already reads POINTER.
	switch (tag) {
	case TAG_array_type:
		return vx_dwarf_type_arr(t, scope);
	case TAG_class_type:
		return tuple_fill(t, scope, VX_TYPE_TUPLE_CLASS, "Failed to create class.");
	case TAG_structure_type:
		return tuple_fill(t, scope, VX_TYPE_TUPLE_STRUCT, nullptr);
	case TAG_union_type:
		return tuple_fill(t, scope, VX_TYPE_TUPLE_UNION, "Failed to create union.");
	case TAG_interface_type:
		return tuple_fill(t, scope, VX_TYPE_TUPLE_INTERFACE, "Failed to create interface.");
	case TAG_enumeration_type:
		t->h.kind = VX_TYPE_KIND_ENUM;
		return vx_dwarf_type_enum(t, scope);
	case TAG_pointer_type:
	case TAG_reference_type:
	case TAG_rvalue_reference_type:
		return pointer_fill(t, scope);
	case TAG_subroutine_type:
		t->h.kind = VX_TYPE_KIND_FUNCTION;
		return target_build(t, scope, false);
	case TAG_typedef:
		t->h.kind = VX_TYPE_KIND_ALIAS;
		return target_build(t, scope, true);
	case TAG_base_type:
		return base_fill(t);
	case TAG_const_type:
		return qualifier_fill(t, scope, VX_TYPE_QUALIFIER_CONST);
	case TAG_volatile_type:
		return qualifier_fill(t, scope, VX_TYPE_QUALIFIER_VOLATILE);
	case TAG_restrict_type:
		return qualifier_fill(t, scope, VX_TYPE_QUALIFIER_RESTRICT);
	case TAG_shared_type:
		return qualifier_fill(t, scope, VX_TYPE_QUALIFIER_SHARED);
	case TAG_atomic_type: // C11 _Atomic: the layout of the type it qualifies
		return qualifier_fill(t, scope, VX_TYPE_QUALIFIER_ATOMIC);
	default:
		return true; // string, packed, unspecified, pointer to member: BOTTOM
	}
}

// How a reference is resolved.
enum class Route { plain, unit, alternate, signature, type_unit };

// The DIE a reference names; root is updated for what is built below.
vx_dwarf_die *die_resolve(vx_dwarf *dwarf, Route route, uint64_t ref, vx_dwarf_sig8 *&root)
{
	vx_dwarf_die *die = nullptr;
	switch (route) {
	// The object here is already the alternate file that route_choose switched to, so ref is
	// looked up there.
	case Route::alternate:
		die = die_reach(dwarf, ref);
		if (die == nullptr) {
			type_get_log(VX_LOG_WARNING, "Failed to find type for offset %llu in base %#llx", ull(ref),
			    ull(dwarf->base_addr));
			return nullptr;
		}
		break;
	case Route::unit:
		type_get_log(VX_LOG_DEBUG, "Resolving: %#llx (DIE %#llx) (%d)", ull(ref), ull(ref), 1);
		die = die_reach(dwarf, ref);
		break;
	case Route::signature:
		// Here ref is the 8-byte signature; on success root becomes that type unit, so unit
		// references met while building this type resolve inside it.
		die = type_unit_die(dwarf, ref, &root);
		if (die != nullptr)
			type_get_log(VX_LOG_DEBUG, "Type from ref_sig8: DIE %#llx", ull(die->offset));
		break;
	case Route::type_unit: {
		// References inside a type unit are positions in the mapped
		// .debug_types data.
		uint64_t start = reinterpret_cast<uintptr_t>(dwarf->debug_types.start);
		// If ref lies below the section start this subtraction wraps, but the offset is used only
		// after the guard ref >= start. With the section at 0x1000 and ref 0x1040, the DIE at
		// offset 0x40 is searched from the unit's root DIE.
		uint64_t offset = ref - start;
		type_get_log(VX_LOG_DEBUG, "Type unit search: %#llx %#llx %#llx",
		    ull(reinterpret_cast<uintptr_t>(root->start)), ull(ref), ull(offset));
		if (dwarf->debug_types.start != nullptr && ref >= start && root->die != nullptr)
			die = vx_dwarf_die_find(root->die, offset);
		type_get_log(VX_LOG_DEBUG, "Extracting from type unit: ref %#llx DIE %#llx", ull(ref),
		    ull(die ? die->offset : 0));
		break;
	}
	case Route::plain:
		type_get_log(VX_LOG_DEBUG, "Resolving: %#llx (DIE %#llx) (%d)", ull(ref), ull(ref), 0);
		// A plain reference leaves any type unit, so what is built beneath it no longer resolves
		// against one.
		root = nullptr;
		die = vx_dwarf_die_get(dwarf, ref);
		break;
	}
	if (die == nullptr) {
		type_get_log(VX_LOG_DEBUG, "Failed to resolve DIE: %#llx", ull(ref));
		return nullptr;
	}
	type_get_log(VX_LOG_DEBUG, "Type: %#llx => DIE %#llx", ull(ref), ull(die->offset));
	return die;
}

// A new type in the set and at the head of the list; null when it cannot
// be made.
vx_type *type_enter(vx_dwarf *dwarf, TypeStore *store, const vx_type_key &key, vx_dwarf_die *die)
{
	// calloc zeroes the whole type, so every field not set below starts as zero or null.
	auto *t = static_cast<vx_type *>(calloc(1, sizeof(vx_type)));
	if (t == nullptr)
		return nullptr;
	t->key = key;
	// This first reference belongs to the caller that receives the new type.
	t->ref = 1;
	t->die = die;
	t->name = vx_dwarf_die_name(die);
	if (t->name != nullptr)
		type_get_log(VX_LOG_DEBUG, "Type name: %s", t->name);
	t->encoding.value = 5; // DW_ATE_signed until a base type says otherwise
	unsigned long hash = CK_HS_HASH(&store->set, vx_dwarf_type_hash, &t->key);
	// A put that fails, for instance because the key is already present, frees the new type and
	// returns null.
	if (!ck_hs_put(&store->set, hash, t)) {
		type_get_log(VX_LOG_WARNING, "Duplicate cache type entry for offset %#llx", ull(key.offset));
		free(t);
		return nullptr;
	}
	// The type is pushed at the head of the object's name list as well as entered in the set.
	t->linkage.name = dwarf->type.names;
	dwarf->type.names = t;
	// The unit stays loaded while its types point into its DIEs.
	if (die->cu != nullptr)
		die->cu->ref++;
	return t;
}

// How a reference of this form is resolved, in which object, and its set
// key; false when it cannot name anything.
bool route_choose(const vx_dwarf_attr_pair *location, vx_dwarf *&dwarf, vx_dwarf_sig8 *&root, vx_type_key &key,
    Route &route)
{
	const vx_dwarf_attribute *a = location->attribute;
	// A missing attribute reads as form 0, which matches no case and takes the plain route.
	uint32_t form = a != nullptr ? a->form : 0;
	route = Route::plain;
	if (form == FORM_GNU_ref_alt) {
		type_get_log(VX_LOG_DEBUG, "Alternate form for type.");
		// Without an alternate file the offset names nothing of this one.
		if (dwarf->alternate == nullptr) {
			type_get_log(VX_LOG_WARNING, "Failed to find type for offset %llu in base %#llx", ull(key.offset),
			    ull(dwarf->base_addr));
			return false;
		}
		// The object changes to the alternate file, so the store searched and filled afterwards is
		// the alternate's, keyed by the same offset.
		dwarf = dwarf->alternate;
		route = Route::alternate;
		root = nullptr;
	} else if (form == FORM_ref_sig8) {
		// The flag keeps a signature apart from a section offset with the same numeric value in
		// the set.
		key.type_unit = true;
		route = Route::signature;
	} else if (root != nullptr && a != nullptr && (a->form_class & VX_DWARF_FORM_CLASS_UNIT_REFERENCE)) {
		// A unit reference met while a type unit is current is a position inside that unit, not in
		// .debug_info.
		route = Route::type_unit;
	} else if (form == FORM_ref_addr) {
		route = Route::unit; // may lie in a unit not loaded yet
		root = nullptr;
	}
	return true;
}

} // namespace

bool vx_dwarf_type_get(struct vx_type **type, struct vx_dwarf *dwarf, struct vx_dwarf_attr_pair *location,
    struct vx_dwarf_sig8 *root)
{
	if (location == nullptr || location->die == nullptr || dwarf == nullptr)
		return false;
	uint64_t ref = location->die->value;
	vx_log_debug("Enter: base %#llx (alternate base %#llx) location offset %#llx root start %#llx",
	    ull(dwarf->base_addr), ull(dwarf->alternate ? dwarf->alternate->base_addr : 0), ull(ref),
	    ull(root ? reinterpret_cast<uintptr_t>(root->start) : 0));
	// The key starts as a plain offset; route_choose may mark it as a signature.
	vx_type_key key{false, ref};
	Route route;
	if (!route_choose(location, dwarf, root, key, route))
		return false;
	TypeStore *store = type_store(dwarf);
	if (store == nullptr)
		return false;
	unsigned long hash = CK_HS_HASH(&store->set, vx_dwarf_type_hash, &key);
	// A hit returns the stored type with one more reference and skips all building and the nesting
	// limit.
	if (auto *found = static_cast<vx_type *>(ck_hs_get(&store->set, hash, &key))) {
		found->ref++;
		vx_log_debug("Found cached entry: %d-%#llx %#llx (%s) (%u)", key.type_unit ? 1 : 0, ull(ref),
		    ull(found->qualifiers), found->name ? found->name : "<unknown>", found->ref);
		*type = found;
		return true;
	}
	// Only new types count towards the limit, so deep chains of distinct types stop here, while
	// repeats are served from the set.
	if (nesting >= kMaxTypeNesting) {
		vx_log_warning("Type request %#llx nests deeper than %u levels", ull(ref), kMaxTypeNesting);
		return false;
	}
	vx_dwarf_die *die = die_resolve(dwarf, route, ref, root);
	if (die == nullptr)
		return false;
	// The type is entered before it is filled, so a type that reaches itself, such as a structure
	// holding a pointer to its own type, finds itself in the set instead of recursing without end.
	vx_type *t = type_enter(dwarf, store, key, die);
	if (t == nullptr)
		return false;
	*type = t;
	// The counter is per thread and wraps only the fill, where the nested requests happen.
	nesting++;
	bool ok = type_fill(t, TypeScope{dwarf, root});
	nesting--;
	// A failed type is still returned through type and stays in the set; type_fail marks it before
	// false is returned.
	if (!ok)
		type_fail(t);
	return ok;
}
