// Reading DIEs from .debug_info and .debug_types, and the DIE index.
#include <cstdlib>
#include <unordered_map>

#include "vx/internal/dwarf.h"
#include "vx/internal/log.h"

namespace vxi::dwarf {

// Registered DIEs by section offset. Starts small and grows with the
// units loaded.
struct DieSet {
	// Maps a section offset to the first DIE registered at it. The map does not own the DIEs:
	// die_set_destroy frees only the map, and vx_dwarf_die_destroy removes an entry only when it
	// points at the DIE being freed.
	std::unordered_map<uint64_t, vx_dwarf_die *> map;
};

void die_set_destroy(vx_dwarf *dwarf)
{
	delete dwarf->die.cache;
	// Once this is null, die_lookup returns null and vx_dwarf_die_destroy skips the map.
	dwarf->die.cache = nullptr;
}

} // namespace vxi::dwarf

namespace {

using namespace vxi::dwarf;

// Appends at the tail through the link member passed in, so the list keeps reading order. Children
// are read in cursor order, so a children list has increasing offsets, which vx_dwarf_die_find
// relies on.
void list_append(vx_dwarf_die_list &list, vx_dwarf_die *die, vx_dwarf_die *vx_dwarf_die::*next)
{
	// The new tail must end the list even if the DIE was linked somewhere before.
	die->*next = nullptr;
	if (list.last != nullptr)
		list.last->*next = die;
	else
		list.first = die;
	list.last = die;
}

// The types and subprograms lists share one link (a DIE is in one at most).
void unit_list_append(vx_dwarf_die_list &list, vx_dwarf_die *die)
{
	// Cleared for the same reason as in list_append, so the new last entry ends the list.
	die->aux.tlinkage = nullptr;
	if (list.last != nullptr)
		list.last->aux.tlinkage = die;
	else
		list.first = die;
	list.last = die;
}

// Both call-site tags make records (gcc 12 emits only DW_TAG_call_site); a
// record goes at the head of the nearest enclosing subprogram's list.
void call_site_hand_over(const ReadContext &ctx, vx_dwarf_die *parent, vx_dwarf_die *child)
{
	if (child->tag != TAG_GNU_call_site && child->tag != TAG_call_site)
		return;
	// A null result means no record, and the child stays only in its parent's children list.
	vx_dwarf_call_site *cs = vx_dwarf_cs_create(ctx.dwarf, child);
	if (cs == nullptr)
		return;
	// Walks up through any enclosing blocks, so a call site nested in a lexical block or an
	// inlined subroutine is filed under the nearest subprogram ancestor.
	for (vx_dwarf_die *up = parent; up != nullptr; up = up->parent) {
		if (up->tag == TAG_subprogram) {
			// Head insertion: a subprogram's call-site list runs in reverse reading order.
			cs->fn_linkage = up->cs.first;
			up->cs.first = cs;
			vx_log_debug("Added callsite %#llx to DIE %#llx", static_cast<unsigned long long>(cs->key.ret_pc),
			    static_cast<unsigned long long>(up->offset));
			return;
		}
	}
}

// Caches what later queries need as flags and slot/spec pairs, so they need not scan the attribute
// list again. AT_location and AT_const_value share cache.location, so whichever comes later in the
// abbreviation wins.
void attribute_apply(vx_dwarf_die *die, const vx_dwarf_attribute &spec, vx_dwarf_die_attr *slot, bool string)
{
	vx_dwarf_attr_pair pair{slot, &spec};
	switch (spec.name) {
	case AT_location:
		die->flags |= VX_DWARF_DIE_F_LOCATION;
		die->cache.location = pair;
		break;
	case AT_name:
		// Only a decoded string is a name; other forms leave it unset.
		if (string)
			die->cache.name = reinterpret_cast<const char *>(slot->value);
		break;
	case AT_low_pc:
		die->flags |= VX_DWARF_DIE_F_LOW_PC;
		break;
	case AT_const_value:
		die->flags |= VX_DWARF_DIE_F_CONST_VALUE;
		die->cache.location = pair;
		break;
	case AT_abstract_origin:
	case AT_specification:
		die->flags |= spec.name == AT_abstract_origin ? VX_DWARF_DIE_F_ABSTRACT_ORIGIN
		                                              : VX_DWARF_DIE_F_SPECIFICATION;
		// Only the raw reference is stored here; the referenced DIE is resolved later, on first
		// use.
		die->cache.ao_offset = slot->value;
		if (spec.form == FORM_GNU_ref_alt)
			die->flags |= VX_DWARF_DIE_F_AO_ALTERNATE;
		else
			die->flags &= ~VX_DWARF_DIE_F_AO_ALTERNATE;
		break;
	case AT_accessibility:
		die->cache.accessibility = static_cast<uint8_t>(slot->value);
		break;
	case AT_artificial:
		// A flag with value 0 leaves the DIE not artificial.
		if (slot->value != 0)
			die->flags |= VX_DWARF_DIE_F_ARTIFICIAL;
		break;
	case AT_decl_line:
		die->cache.line = slot->value;
		break;
	case AT_type:
		die->flags |= VX_DWARF_DIE_F_TYPE;
		die->cache.type = pair;
		break;
	case AT_ranges:
		die->flags |= VX_DWARF_DIE_F_RANGES;
		break;
	default:
		break;
	}
}

// Decodes every attribute; false when the unit cannot be read further.
bool attributes_decode(const ReadContext &ctx, vxi::Cursor &c, vx_dwarf_die *die)
{
	// The offset size is 8 bytes for 64-bit DWARF and 4 otherwise; it sets how wide offset-sized
	// forms are read.
	FormContext fc{ctx.dwarf, c, ctx.unit_start, ctx.offset_class == VX_DWARF_DEBUG_CLASS_64 ? 8u : 4u,
	    ctx.address_size, ctx.version};
	const vx_dwarf_attributes &specs = die->abbrev->attributes;
	for (uint32_t i = 0; i < specs.length; i++) {
		const vx_dwarf_attribute &spec = specs.entry[i];
		vx_log_debug_in("vx_dwarf_die_read", "DIE %#llx: FORM: %#llx",
		    static_cast<unsigned long long>(die->offset), static_cast<unsigned long long>(spec.form));
		bool string = false;
		// Values go into die->attr[i], the same index as the spec, so attr and abbrev->attributes
		// stay parallel arrays.
		FormResult r = form_decode(fc, spec.form, spec.implicit_const, die->attr[i], string);
		// An unknown form has no known size, so the next attribute and everything after it cannot
		// be located.
		if (r == FormResult::unknown)
			return false;
		if (r == FormResult::truncated) {
			vx_log_error_in("vx_dwarf_die_read", "DIE %#llx: attribute %#llx runs past the unit end",
			    static_cast<unsigned long long>(die->offset), static_cast<unsigned long long>(spec.name));
			return false;
		}
		attribute_apply(die, spec, &die->attr[i], string);
	}
	return true;
}

vx_dwarf_die *die_alloc(const vx_dwarf_abbrev *abbrev)
{
	size_t n = abbrev->attributes.length;
	// One block holds the DIE and its trailing attribute slots. calloc zeroes it, so flags, cached
	// name, links and lists all start clear. With no attributes, only the header is allocated.
	auto *die = static_cast<vx_dwarf_die *>(calloc(1, sizeof(vx_dwarf_die) + n * sizeof(vx_dwarf_die_attr)));
	if (die == nullptr) {
		vx_log_warning_in("vx_dwarf_die_read", "Failed to allocate DIE.");
		vx_log_error_in("vx_dwarf_die_read", "Failed to create DIE.");
	}
	return die;
}

// The unit cannot be decoded further: its remaining bytes are abandoned.
ReadStatus abandon(const ReadContext &ctx)
{
	// Moving the cursor to the unit end makes every pending die_read in the recursion return end,
	// and this read return failed.
	ctx.section->cursor = ctx.section->u_end;
	return ReadStatus::failed;
}

// Reads siblings until die_read reports end or failed. Skipped (a rejected child) and die both go
// on to the next sibling. A normal return is end, from the null entry or the unit end.
ReadStatus children_read(const ReadContext &ctx, vx_dwarf_die *die, unsigned depth)
{
	for (;;) {
		vx_dwarf_die *child = nullptr;
		ReadStatus s = die_read(ctx, die, depth + 1, &child);
		if (child != nullptr) {
			list_append(die->children, child, &vx_dwarf_die::linkage);
			// Detached reads belong to a rejected subtree that is about to be freed, so they make
			// no call-site records.
			if (!ctx.detached)
				call_site_hand_over(ctx, die, child);
		}
		if (s == ReadStatus::skipped || s == ReadStatus::die)
			continue;
		return s;
	}
}

void unit_lists_add(const ReadContext &ctx, vx_dwarf_die *die)
{
	// Only attached reads with a unit feed the unit's lists; a type tag takes precedence over the
	// subprogram check.
	if (ctx.cu == nullptr || ctx.detached)
		return;
	if (vx_dwarf_tag_is_type(die->tag))
		unit_list_append(ctx.cu->types, die);
	else if (die->tag == TAG_subprogram)
		unit_list_append(ctx.cu->subprograms, die);
}

// A rejected DIE: when children are read, its subtree is read off the
// unit and dropped, so that reading goes on with its next sibling.
ReadStatus reject(const ReadContext &ctx, vx_dwarf_die *die, unsigned depth)
{
	// The copy is detached and loses the register flag, so no DIE of the dropped subtree enters
	// the index, the unit lists or a call-site list.
	ReadContext drop = ctx;
	drop.detached = true;
	drop.flags &= ~VX_DWARF_DIE_READ_REGISTER;
	ReadStatus s = ReadStatus::end;
	if (die->abbrev->children && (ctx.flags & VX_DWARF_DIE_READ_CHILDREN))
		s = children_read(drop, die, depth);
	// Frees the DIE together with any children read into it above.
	vx_dwarf_die_destroy(ctx.dwarf, die);
	// Any status other than failed becomes skipped, so children_read goes on with the next
	// sibling.
	return s == ReadStatus::failed ? ReadStatus::failed : ReadStatus::skipped;
}

} // namespace

namespace vxi::dwarf {

// Reads the DIE at the section cursor and, when asked, its subtree. It returns end at the unit
// end, at a null entry or at an unknown code; failed after abandoning the unit; skipped for a
// rejected DIE; and otherwise die. *out is set only for an accepted DIE.
ReadStatus die_read(const ReadContext &ctx, vx_dwarf_die *parent, unsigned depth, vx_dwarf_die **out)
{
	*out = nullptr;
	vx_dwarf_section *s = ctx.section;
	// The offset from the section start is the key used by the index and by vx_dwarf_die_find.
	uint64_t offset = static_cast<uint64_t>(s->cursor - s->start);
	vx_log_debug_in("vx_dwarf_die_read", "Offset: %#llx / %llu", static_cast<unsigned long long>(offset),
	    static_cast<unsigned long long>(offset));
	if (s->cursor >= s->u_end)
		return ReadStatus::end;
	// Bounds the recursion through children_read against deeply nested input.
	if (depth > kMaxDieDepth) {
		vx_log_error_in("vx_dwarf_die_read", "DIE %#llx nests deeper than %u levels",
		    static_cast<unsigned long long>(offset), kMaxDieDepth);
		return abandon(ctx);
	}
	vxi::Cursor c = section_cursor(s, s->u_end);
	uint64_t code;
	if (!c.uleb128(code))
		return abandon(ctx);
	// Commits the cursor past the code even when the code is 0, so the next read starts at the
	// following entry.
	s->cursor = s->start + c.offset();
	if (code == 0)
		return ReadStatus::end;
	const vx_dwarf_abbrev *abbrev = vx_dwarf_abbrev_get(ctx.dwarf, ctx.abbrev_offset, code);
	if (abbrev == nullptr) {
		// The rest of the unit is skipped, but reported as end, so callers treat it as a normal
		// end of siblings.
		s->cursor = s->u_end;
		return ReadStatus::end;
	}
	vx_dwarf_die *die = die_alloc(abbrev);
	if (die == nullptr)
		return abandon(ctx);
	die->abbrev = abbrev;
	die->offset = offset;
	die->tag = abbrev->tag;
	die->parent = parent;
	die->cu = ctx.cu;
	die->dwarf = ctx.dwarf;
	if (!attributes_decode(ctx, c, die)) {
		// A plain free is enough: the DIE is not registered and has no children yet.
		free(die);
		return abandon(ctx);
	}
	// Must be committed before children are read, because each child starts at the section cursor.
	s->cursor = s->start + c.offset();
	if (die->flags & VX_DWARF_DIE_F_LOW_PC && die->flags & VX_DWARF_DIE_F_RANGES)
		vx_log_debug_in("vx_dwarf_die_read", "DIE %#llx has both low/high pc and ranges",
		    static_cast<unsigned long long>(offset));
	const uint64_t both = VX_DWARF_DIE_F_ABSTRACT_ORIGIN | VX_DWARF_DIE_F_SPECIFICATION;
	if ((die->flags & both) == both) {
		vx_log_error_in("vx_dwarf_die_read", "DIE %#llx has both a specification DIE and an abstract origin (%#llx)",
		    static_cast<unsigned long long>(offset), static_cast<unsigned long long>(die->flags));
		vx_log_error_in("vx_dwarf_die_read", "Failed to create DIE.");
		// Rejection still consumes the subtree, so reading stays aligned on the next sibling.
		return reject(ctx, die, depth);
	}
	vx_log_debug_in("vx_dwarf_die_read", "DIE %#llx: %u / %llu / %#llx / %s",
	    static_cast<unsigned long long>(offset),
	    abbrev->attributes.length, static_cast<unsigned long long>(ctx.abbrev_offset),
	    static_cast<unsigned long long>(code), die->cache.name ? die->cache.name : "(null)");
	ReadStatus status = ReadStatus::die;
	if (abbrev->children && (ctx.flags & VX_DWARF_DIE_READ_CHILDREN)) {
		if (children_read(ctx, die, depth) == ReadStatus::failed)
			status = ReadStatus::failed;
	}
	// Runs after the children, so a nested type or subprogram enters the unit list before its
	// parent.
	unit_lists_add(ctx, die);
	// On a duplicate offset the earlier DIE stays indexed; this one is still returned to the
	// caller.
	if ((ctx.flags & VX_DWARF_DIE_READ_REGISTER) && !vx_dwarf_die_add(ctx.dwarf, die))
		vx_log_debug_in("vx_dwarf_die_read", "Failed to add DIE with offset %#llx to DWARF lookup",
		    static_cast<unsigned long long>(offset));
	*out = die;
	return status;
}

} // namespace vxi::dwarf

bool vx_dwarf_die_init(struct vx_dwarf *dwarf)
{
	// Replaces any existing set with an empty one; the DIEs it pointed to are not freed here. A
	// failed nothrow allocation leaves the set null and returns false.
	delete dwarf->die.cache;
	dwarf->die.cache = new (std::nothrow) DieSet();
	return dwarf->die.cache != nullptr;
}

struct vx_dwarf_die *vx_dwarf_die_read(struct vx_dwarf_section *section, struct vx_dwarf_cu *cu,
    struct vx_dwarf *dwarf, uint64_t unit_start, uint64_t abbrev_offset,
    enum vx_dwarf_debug_class offset_class, uint32_t address_size, uint32_t version, uint32_t read_flags)
{
	if (cu != nullptr && version != 0) {
		vx_log_warning("Version must be 0 if cu is specified.");
		return nullptr;
	}
	// With a unit, the version comes from the unit; this is why a nonzero version is refused
	// above.
	if (cu != nullptr)
		version = cu->version;
	ReadContext ctx{section, cu, dwarf, unit_start, abbrev_offset, offset_class, address_size, version,
	    read_flags, false};
	vx_dwarf_die *die = nullptr;
	// The status is dropped: the caller gets the root DIE, even one whose children failed, or
	// null.
	die_read(ctx, nullptr, 0, &die);
	return die;
}

namespace vxi::dwarf {

vx_dwarf_die *die_lookup(vx_dwarf *dwarf, uint64_t offset)
{
	if (dwarf == nullptr || dwarf->die.cache == nullptr)
		return nullptr;
	auto &map = dwarf->die.cache->map;
	auto it = map.find(offset);
	return it != map.end() ? it->second : nullptr;
}

} // namespace vxi::dwarf

struct vx_dwarf_die *vx_dwarf_die_get(struct vx_dwarf *dwarf, uint64_t offset)
{
	vx_dwarf_die *die = die_lookup(dwarf, offset);
	if (die == nullptr)
		vx_log_debug("Failed to find die with offset %#llx", static_cast<unsigned long long>(offset));
	return die;
}

bool vx_dwarf_die_add(struct vx_dwarf *dwarf, struct vx_dwarf_die *die)
{
	// try_emplace keeps the first DIE registered at an offset.
	auto [it, inserted] = dwarf->die.cache->map.try_emplace(die->offset, die);
	if (!inserted) {
		vx_log_debug("Duplicate DIE found in cache: [%p] %#llx == [%p] %#llx", static_cast<void *>(die),
		    static_cast<unsigned long long>(die->offset), static_cast<void *>(it->second),
		    static_cast<unsigned long long>(it->second->offset));
		return false;
	}
	return true;
}

struct vx_dwarf_die *vx_dwarf_die_find(struct vx_dwarf_die *die, uint64_t offset)
{
	if (die->offset == offset)
		return die;
	vx_dwarf_die *first = die->children.first;
	// Children follow their parent and are in increasing offset order, so an offset below the
	// first child's cannot be in this subtree. For example, a DIE at 0x10 whose first child is at
	// 0x18 gives null for 0x14.
	if (first != nullptr && first->offset > offset)
		return nullptr;
	for (vx_dwarf_die *child = first; child != nullptr; child = child->linkage) {
		if (child->offset == offset)
			return child;
	}
	// Direct children were checked first; this pass searches depth-first into each subtree.
	for (vx_dwarf_die *child = first; child != nullptr; child = child->linkage) {
		vx_dwarf_die *hit = vx_dwarf_die_find(child, offset);
		if (hit != nullptr)
			return hit;
	}
	return nullptr;
}

void vx_dwarf_die_destroy(struct vx_dwarf *dwarf, struct vx_dwarf_die *die)
{
	if (dwarf != nullptr && dwarf->die.cache != nullptr) {
		auto &map = dwarf->die.cache->map;
		auto it = map.find(die->offset);
		// The entry is removed only if it maps to this DIE, so freeing a duplicate leaves the
		// registered DIE findable.
		if (it != map.end() && it->second == die)
			map.erase(it);
	}
	vx_dwarf_die *child = die->children.first;
	while (child != nullptr) {
		// The next link is read before the child is freed.
		vx_dwarf_die *next = child->linkage;
		vx_dwarf_die_destroy(dwarf, child);
		child = next;
	}
	free(die);
}
