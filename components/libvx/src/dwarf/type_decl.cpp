// Completing declarations: type units by signature, and the asset's type
// cache.
#include "vx/asset.h"
#include "vx/internal/type.h"

namespace {

using namespace vxi::dwarf;

// A string attribute whose value the reader decoded to text, else null.
// An alternate string is left out: a failed one keeps its raw offset.
const char *attr_string(vx_dwarf_die *die, uint64_t name)
{
	vx_dwarf_die_attr *v;
	const vx_dwarf_attribute *a;
	if (!vx_dwarf_die_attr_get(die, name, &v, &a) || v->value == 0)
		return nullptr;
	bool text = a->form == FORM_string || a->form == FORM_strp || a->form == FORM_line_strp;
	return text ? reinterpret_cast<const char *>(v->value) : nullptr;
}

} // namespace

namespace vxi::dwarf {

bool vx_dwarf_type_cache_lookup(vx_dwarf_die *die)
{
	vx_tc *cache = vx_asset_type_cache(vx_asset_monolithic_instance());
	if (cache == nullptr) {
		vx_log_debug("No type cache found.");
		return false;
	}
	return vx_tc_lookup(cache, die);
}

void definition_name(vx_type *type, const Definition &def)
{
	if (type->name == nullptr)
		type->name = vx_dwarf_die_name(def.die);
}

bool is_declaration(vx_dwarf_die *die)
{
	return attr_present(die, AT_declaration) || attr_present(die, AT_signature);
}

vx_dwarf_die *type_unit_die(vx_dwarf *dwarf, uint64_t signature, vx_dwarf_sig8 **root)
{
	vx_dwarf_sig8 *unit = vx_dwarf_sig8_get(dwarf, signature);
	if (unit == nullptr || unit->die == nullptr || dwarf->debug_types.start == nullptr)
		return nullptr;
	// The type DIE is the one at the unit's type offset, which need not
	// be its first child (a namespace or an enclosing class may come first).
	uint64_t header = static_cast<uint64_t>(unit->start - dwarf->debug_types.start);
	uint64_t offset;
	if (__builtin_add_overflow(header, unit->type_offset, &offset))
		return nullptr;
	vx_dwarf_die *die = vx_dwarf_die_find(unit->die, offset);
	if (die != nullptr)
		*root = unit;
	return die;
}

bool declaration_resolve(vx_type *type, const TypeScope &scope, const char *who, Definition &out)
{
	vx_dwarf_die_attr *v;
	const vx_dwarf_attribute *a;
	if (vx_dwarf_die_attr_get(type->die, AT_signature, &v, &a)) {
		vx_log_debug_in(who, "Signature reference found.");
		vx_dwarf_sig8 *root = nullptr;
		vx_dwarf_die *die = a->form == FORM_ref_sig8 ? type_unit_die(scope.dwarf, v->value, &root) : nullptr;
		if (die != nullptr && die != type->die) {
			out = {die, {scope.dwarf, root}};
			return true;
		}
		vx_log_warning_in(who, "Failed to resolve signature %#llx.",
		    static_cast<unsigned long long>(v->value));
	} else if (const char *linkage = attr_string(type->die, AT_linkage_name)) {
		vx_log_warning_in(who, "Linkage name: %s", linkage);
	}
	if (!vx_dwarf_type_cache_lookup(type->die))
		return false;
	vx_dwarf_die *spec = type->die->specification.die;
	vx_dwarf *spec_dwarf = type->die->specification.dwarf;
	if (spec == nullptr || spec_dwarf == nullptr)
		return false;
	vx_dwarf_asset_set(spec_dwarf, scope.dwarf->asset);
	out = {spec, {spec_dwarf, nullptr}};
	return true;
}

} // namespace vxi::dwarf
