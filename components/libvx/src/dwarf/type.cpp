// The type set of a DWARF object, and the questions asked of a built type.
#include <cstdlib>
#include <cstring>

#include "vx/hash.h"
#include "vx/internal/type.h"
#include "vx/misc.h"

namespace {

using namespace vxi::dwarf;

// One shared bottom type, returned for a missing target or a cycle and as the result of
// vx_type_bottom.
vx_type bottom_type = [] {
	vx_type t{};
	t.h.kind = VX_TYPE_KIND_BOTTOM;
	t.name = "void";
	return t;
}();

// Initial capacity of the type hash set.
constexpr unsigned long kTypeCapacity = 64;

bool layered(const vx_type *t)
{
	return t->h.kind == VX_TYPE_KIND_ALIAS || t->h.kind == VX_TYPE_KIND_QUALIFIER;
}

} // namespace

namespace vxi::dwarf {

bool attr_present(vx_dwarf_die *die, uint64_t name)
{
	return vx_dwarf_die_attr_get(die, name, nullptr, nullptr);
}

bool attr_constant(vx_dwarf_die *die, uint64_t name, uint64_t &value)
{
	vx_dwarf_die_attr *v;
	const vx_dwarf_attribute *a;
	if (!vx_dwarf_die_attr_get(die, name, &v, &a))
		return false;
	// A present attribute whose form is neither a constant nor a LEB128 still yields false.
	if (!(a->form_class & (VX_DWARF_FORM_CLASS_CONSTANT | VX_DWARF_FORM_CLASS_LEB128)))
		return false;
	value = v->value;
	return true;
}

bool bytes_to_bits(uint64_t bytes, uint64_t &bits)
{
	// False when the product overflows 64 bits; bits is then not to be used.
	return !__builtin_mul_overflow(bytes, uint64_t{8}, &bits);
}

uint64_t type_byte_size(vx_type *type)
{
	vx_type *base = vx_type_base(type);
	if (base->h.kind != VX_TYPE_KIND_ARRAY)
		return base->encoding.n_bit / 8;
	const vx_type_arr &a = base->k.arr;
	if (a.dim == nullptr)
		return a.block; // the innermost block is already extent x element
	uint64_t size;
	// Extent times block, e.g. start 0, end 10, block 4 gives 40; an overflowing product gives 0.
	if (__builtin_mul_overflow(uint64_t{a.end - a.start}, a.block, &size))
		return 0;
	return size;
}

// Frees the maps an enum or tuple owns, clears the payload and turns the type into a bottom type.
void type_fail(vx_type *type)
{
	switch (type->h.kind) {
	case VX_TYPE_KIND_ENUM:
		free(type->k.en.map);
		break;
	case VX_TYPE_KIND_TUPLE:
		free(type->k.tpl.fields.map);
		free(type->k.tpl.parents.map);
		break;
	default:
		break; // dimension records live in the object's store
	}
	memset(&type->k, 0, sizeof(type->k));
	type->h.kind = VX_TYPE_KIND_BOTTOM;
}

} // namespace vxi::dwarf

unsigned long vx_dwarf_type_hash(const void *key, unsigned long seed)
{
	const auto *k = static_cast<const vx_type_key *>(key);
	// The type-unit flag is hashed with the offset, so equal offsets in a type unit and elsewhere
	// are different keys.
	uint64_t words[2] = {k->type_unit ? 1u : 0u, k->offset};
	return vx_murmur64a(words, sizeof(words), seed);
}

bool vx_dwarf_type_compare(const void *a, const void *b)
{
	const auto *x = static_cast<const vx_type_key *>(a);
	const auto *y = static_cast<const vx_type_key *>(b);
	return x->type_unit == y->type_unit && x->offset == y->offset;
}

bool vx_dwarf_type_init(struct vx_dwarf *dwarf)
{
	// Any earlier store is destroyed first, so calling init again does not leak it.
	vx_dwarf_type_destroy(dwarf);
	auto *store = new (std::nothrow) TypeStore();
	if (store == nullptr)
		return false;
	if (!vx_ck_hs_init_capacity(&store->set, CK_HS_MODE_OBJECT | CK_HS_MODE_SPMC, vx_dwarf_type_hash,
		vx_dwarf_type_compare, kTypeCapacity)) {
		delete store;
		return false;
	}
	dwarf->type.cache = store;
	dwarf->type.names = nullptr;
	return true;
}

void vx_dwarf_type_destroy(struct vx_dwarf *dwarf)
{
	TypeStore *store = type_store(dwarf);
	if (store == nullptr)
		return;
	// Named types are chained through linkage.name; the next link is read before the type is
	// freed.
	for (vx_type *t = dwarf->type.names; t != nullptr;) {
		vx_type *next = t->linkage.name;
		type_fail(t);
		free(t);
		t = next;
	}
	ck_hs_destroy(&store->set);
	delete store;
	dwarf->type.cache = nullptr;
	dwarf->type.names = nullptr;
}

struct vx_type *vx_dwarf_type_from_name(struct vx_dwarf *dwarf, const char *name)
{
	// Linear scan of the name chain, answering the first type whose name matches.
	for (vx_type *t = dwarf->type.names; t != nullptr; t = t->linkage.name)
		if (t->name != nullptr && strcmp(t->name, name) == 0)
			return t;
	return nullptr;
}

// Follows ALIAS and QUALIFIER layers. A cycle of them (only malformed
// DWARF makes one) ends at the bottom type; so does a layer still being
// built, which is then not remembered.
struct vx_type *vx_type_base(struct vx_type *type)
{
	// A base found earlier is cached in the type itself.
	if (type->base != nullptr)
		return type->base;
	// Floyd's walk: fast takes two layers per step, slow one.
	vx_type *slow = type, *fast = type;
	for (;;) {
		for (int i = 0; i < 2; i++) {
			if (!layered(fast)) {
				type->base = fast;
				return fast;
			}
			fast = fast->k.target;
			// A layer without a target yields the bottom type without caching it, so a later call
			// looks again.
			if (fast == nullptr)
				return &bottom_type;
		}
		slow = slow->k.target;
		// slow only meets fast inside a cycle of layers; the bottom type is cached for it.
		if (slow == fast) {
			type->base = &bottom_type;
			return type->base;
		}
	}
}

uint64_t vx_type_sizeof(struct vx_type *type)
{
	// The size is the base type's bit count, not a byte count.
	return vx_type_base(type)->encoding.n_bit;
}

struct vx_type *vx_type_deref(struct vx_type *type)
{
	vx_type *base = vx_type_base(type);
	// A pointer answers its target and an array its element type; any other base answers null.
	if (base->h.kind == VX_TYPE_KIND_POINTER)
		return base->k.target;
	if (base->h.kind == VX_TYPE_KIND_ARRAY)
		return base->k.arr.type;
	return nullptr;
}

struct vx_type *vx_type_bottom(void)
{
	return &bottom_type;
}
