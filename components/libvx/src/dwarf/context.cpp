// The DWARF object: its twelve sections, its caches and its release.
#include <cstdlib>
#include <string>
#include <vector>

#include "vx/internal/dwarf.h"
#include "vx/internal/log.h"
#include "vx/type.h"

namespace vxi::dwarf {

// Hook that vx_dwarf_destroy calls on the alternate file handle when both the handle and this
// pointer are set. While it is null, the handle is only dropped, not closed.
void (*alternate_close)(vx_bf *bf);

namespace {

// One row of the section table. It holds a pointer-to-member naming the vx_dwarf field to fill,
// the bare name that section_names expands into spellings, and whether sections_init needs the
// section.
struct SectionSlot {
	vx_dwarf_section vx_dwarf::*field;
	const char *base;
	bool mandatory;
};

// The order in which sections are mapped.
constexpr SectionSlot kSections[] = {
	{&vx_dwarf::debug_info, "debug_info", true},
	{&vx_dwarf::debug_aranges, "debug_aranges", false},
	{&vx_dwarf::debug_ranges, "debug_ranges", false},
	{&vx_dwarf::debug_abbrev, "debug_abbrev", true},
	{&vx_dwarf::debug_loc, "debug_loc", false},
	{&vx_dwarf::debug_str, "debug_str", false},
	{&vx_dwarf::debug_types, "debug_types", false},
	{&vx_dwarf::debug_frame, "debug_frame", false},
	{&vx_dwarf::debug_line_str, "debug_line_str", false},
	{&vx_dwarf::debug_rnglists, "debug_rnglists", false},
	{&vx_dwarf::debug_addr, "debug_addr", false},
	{&vx_dwarf::debug_loclists, "debug_loclists", false},
};

// Tries each spelling through fetch and stops at the first that succeeds. When none succeeds the
// field is zeroed, so later code sees a null start for it.
bool section_map(vx_dwarf *dwarf, const SectionSlot &slot, const SectionFetch &fetch)
{
	vx_dwarf_section *section = &(dwarf->*slot.field);
	for (const std::string &name : section_names(slot.base)) {
		if (fetch(section, name.c_str()))
			return true;
	}
	*section = {};
	return false;
}

// Frees the bytes only when the owned flag is set; otherwise the pointer is just dropped. Zeroing
// afterwards clears that flag, so releasing the same section twice frees nothing.
void section_release(vx_dwarf_section *section)
{
	if (section->flags & VX_DWARF_SECTION_F_OWNED)
		free(const_cast<uint8_t *>(section->start));
	*section = {};
}

} // namespace

// Spellings are tried in this order: dot prefix, double-underscore prefix, then the ".z" prefix
// unless inflation is switched off globally. For example, base "debug_str" gives ".debug_str",
// "__debug_str" and ".zdebug_str".
std::vector<std::string> section_names(const char *base)
{
	std::vector<std::string> names = {std::string(".") + base, std::string("__") + base};
	if (!(vx_global_config.flags & VX_DWARF_CONFIG_F_NO_INFLATE))
		names.push_back(std::string(".z") + base);
	return names;
}

// The same name search as section_map, but made against one binary file directly rather than
// through the section table and a fetch callback.
bool section_find(vx_dwarf_section *section, vx_bf *bf, const char *base)
{
	for (const std::string &name : section_names(base))
		if (vx_dwarf_bf_section(section, bf, name.c_str()))
			return true;
	*section = {};
	return false;
}

bool sections_init(vx_dwarf *dwarf, const SectionFetch &fetch, bool strings_only)
{
	// Clears every flag word before any fetch runs, so no slot starts with a stale owned bit.
	for (const SectionSlot &slot : kSections)
		(dwarf->*slot.field).flags = 0;
	bool missing = false;
	// Each section is inflated as it is found; one that fails to inflate
	// counts as not found under that name, so its other names are tried.
	for (const SectionSlot &slot : kSections) {
		// Only debug_info and debug_abbrev are mandatory. When one is missing, a full object fails
		// here, while a string-only object carries on and is judged after the loop.
		if (!section_map(dwarf, slot, fetch) && slot.mandatory) {
			if (!strings_only)
				return false;
			missing = true;
		}
	}
	// Units without abbreviations cannot be read: string-only means no
	// .debug_info at all.
	if (missing && (dwarf->debug_info.start != nullptr || dwarf->debug_str.start == nullptr))
		return false;
	// The abbreviation, type and DIE caches are set up in this order. The signature cache is set
	// up only when .debug_types was found.
	if (!vx_dwarf_abbrev_init(dwarf) || !vx_dwarf_type_init(dwarf) || !vx_dwarf_die_init(dwarf))
		return false;
	if (dwarf->debug_types.start != nullptr && !vx_dwarf_sig8_init(dwarf))
		return false;
	// Aranges parsing starts over at its header. The shared unit cursor goes to the start of
	// .debug_info, which is null for a string-only object.
	dwarf->aranges = {};
	dwarf->aranges.state = VX_DWARF_DEBUG_STATE_HEADER;
	dwarf->cu.cursor = dwarf->debug_info.start;
	return true;
}

} // namespace vxi::dwarf

void vx_dwarf_asset_set(struct vx_dwarf *dwarf, struct vx_asset *asset)
{
	dwarf->asset = asset;
}

void vx_dwarf_destroy(struct vx_dwarf *dwarf)
{
	using namespace vxi::dwarf;
	// Caches are torn down before the sections are released. The alternate object is destroyed and
	// freed here, and its file handle is closed last through the hook.
	vx_dwarf_type_destroy(dwarf);
	units_destroy(dwarf);
	sig8_destroy(dwarf);
	die_set_destroy(dwarf);
	abbrev_destroy(dwarf);
	free(dwarf->aranges.entry);
	dwarf->aranges = {};
	for (const SectionSlot &slot : kSections)
		section_release(&(dwarf->*slot.field));
	if (dwarf->alternate != nullptr) {
		vx_dwarf_destroy(dwarf->alternate);
		free(dwarf->alternate);
		dwarf->alternate = nullptr;
	}
	if (dwarf->alternate_bf != nullptr && alternate_close != nullptr)
		alternate_close(dwarf->alternate_bf);
	dwarf->alternate_bf = nullptr;
}
