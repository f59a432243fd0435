// Compilation units of .debug_info: headers, the unit tree, loading.
#include <cstdlib>
#include <iterator>
#include <map>

#include "vx/internal/dwarf.h"
#include "vx/internal/log.h"

namespace vxi::dwarf {

// Units by start offset (a balanced tree).
struct CuTree {
	// Keyed by each unit's start offset, so upper_bound followed by one step back finds the last
	// unit that starts at or before an offset.
	std::map<uint64_t, vx_dwarf_cu *> units;
};

namespace {

// The tree is created on first use. units_destroy deletes it and nulls the pointer, so a later
// call makes a fresh one.
CuTree &tree_of(vx_dwarf *dwarf)
{
	if (dwarf->cu.cache == nullptr)
		dwarf->cu.cache = new CuTree();
	return *dwarf->cu.cache;
}

// The unit with start <= offset < end, or start == offset.
vx_dwarf_cu *unit_containing(vx_dwarf *dwarf, uint64_t offset)
{
	auto &units = tree_of(dwarf).units;
	// Example: with units 0..0x40 and 0x40..0x90, offset 0x50 lands on the 0x40 unit, since 0x50 <
	// 0x90. Offset 0x95 finds the same candidate, fails the end check and yields null.
	auto it = units.upper_bound(offset);
	if (it == units.begin())
		return nullptr;
	vx_dwarf_cu *cu = std::prev(it)->second;
	return (offset < cu->end || offset == cu->start) ? cu : nullptr;
}

// Call-site records go first, then each DIE on the linkage chain. The next pointer is read before
// its DIE is destroyed.
void unit_free(vx_dwarf *dwarf, vx_dwarf_cu *cu)
{
	// The records point into the unit's DIEs; a process index that holds
	// them also holds a reference on the unit.
	vx_dwarf_cs_release(cu);
	vx_dwarf_die *die = cu->die.first;
	while (die != nullptr) {
		vx_dwarf_die *next = die->linkage;
		vx_dwarf_die_destroy(dwarf, die);
		die = next;
	}
	free(cu);
}

// The initial length: 32-bit, or the 64-bit escape. The unit must fit in
// the section.
bool unit_length(vxi::Cursor &c, vx_dwarf_debug_class &cls, uint64_t &length)
{
	uint32_t l32;
	if (!c.u32(l32))
		return false;
	cls = VX_DWARF_DEBUG_CLASS_32;
	length = l32;
	// 0xffffffff is the 64-bit escape, and the real length follows as eight bytes. A plain value
	// such as 0x1c gives class 32 and length 0x1c. The length counts from after the length field,
	// hence the check against the remaining bytes.
	if (l32 == 0xffffffff) {
		cls = VX_DWARF_DEBUG_CLASS_64;
		if (!c.u64(length))
			return false;
	}
	return length <= c.remaining();
}

// Header fields: end is the section offset one past the unit, and die_offset is where the unit's
// first DIE begins.
struct Header {
	vx_dwarf_debug_class cls;
	uint16_t version;
	uint64_t abbrev_offset;
	uint8_t address_size;
	uint64_t end;
	uint64_t die_offset;
};

// The version 5 unit types read here: compile and partial units.
bool vx_dwarf_cu_unit_type(uint8_t unit_type)
{
	if (unit_type == 1 || unit_type == 3)
		return true;
	vx_log_warning("Unexpected compilation unit type (%hhu)", unit_type);
	return false;
}

// Reads the unit header at offset; the section's cursor ends at the first
// DIE and its u_end at the unit end.
bool header_parse(vx_dwarf *dwarf, uint64_t offset, Header &h)
{
	vx_dwarf_section &s = dwarf->debug_info;
	vxi::Cursor c(s.start, static_cast<size_t>(s.end - s.start));
	uint64_t length;
	if (!c.seek(offset) || !unit_length(c, h.cls, length)) {
		vx_log_warning_in("vx_dwarf_cu_create", "Unit length at %#llx runs past the section end",
		    static_cast<unsigned long long>(offset));
		return false;
	}
	// Example: a unit at 0 with a 32-bit length of 0x1c ends at 4 + 0x1c = 0x20.
	h.end = c.offset() + length;
	// u_end is stored on the section before the bounded cursor is made, so every later read for
	// this unit stops at its end.
	s.u_end = s.start + h.end;
	vxi::Cursor u = section_cursor(&s, s.u_end);
	u.seek(c.offset());
	if (!u.u16(h.version) || h.version < 2 || h.version > 5) {
		vx_log_warning_in("vx_dwarf_cu_create", "CU found with unsupported DWARF version: %u",
		    static_cast<unsigned>(h.version));
		return false;
	}
	unsigned offset_size = h.cls == VX_DWARF_DEBUG_CLASS_64 ? 8 : 4;
	uint8_t unit_type = 1;
	// Version 5 places unit_type and address_size before the abbreviation offset, while versions 2
	// to 4 place the offset first. That is why the offset is read on one side or the other of the
	// address size.
	if (h.version == 5 && (!u.u8(unit_type) || !vx_dwarf_cu_unit_type(unit_type)))
		return false;
	if (h.version < 5 && !u.uint_n(offset_size, h.abbrev_offset))
		return false;
	// vx_dwarf_cu_address_size works on the section's own cursor, so that cursor is synced from u
	// before the call and u is synced back after it.
	s.cursor = s.start + u.offset();
	if (!vx_dwarf_cu_address_size(&s, &h.address_size))
		return false;
	u.seek(static_cast<uint64_t>(s.cursor - s.start));
	if (h.version == 5 && !u.uint_n(offset_size, h.abbrev_offset))
		return false;
	h.die_offset = u.offset();
	s.cursor = s.start + h.die_offset;
	return true;
}

bool cursor_set(vx_dwarf *dwarf, uint64_t offset, const char *caller)
{
	vx_dwarf_section &s = dwarf->debug_info;
	uint64_t size = static_cast<uint64_t>(s.end - s.start);
	// An offset equal to the size is rejected as well, so a zero-size section refuses every
	// offset.
	if (offset >= size) {
		vx_log_warning_in(caller, "Cursor offset is out of bounds: %#llx >= %#llx",
		    static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size));
		return false;
	}
	s.cursor = s.start + offset;
	vx_log_debug_in(caller, "Cursor set to: off %#llx (%llu bytes)", static_cast<unsigned long long>(offset),
	    static_cast<unsigned long long>(offset));
	return true;
}

vx_dwarf_cu *unit_insert(vx_dwarf *dwarf, uint64_t offset, const Header &h)
{
	// An offset already covered by a unit in the tree is refused. This is also what turns away a
	// second create at the start of a failed unit.
	if (unit_containing(dwarf, offset) != nullptr) {
		vx_log_warning_in("vx_dwarf_cu_create", "Duplicate CU ranges at %#llx..%#llx",
		    static_cast<unsigned long long>(offset), static_cast<unsigned long long>(h.end));
		return nullptr;
	}
	// calloc zeroes the unit, so its name, state and DIE lists start empty. The single reference
	// belongs to the caller.
	auto *cu = static_cast<vx_dwarf_cu *>(calloc(1, sizeof(vx_dwarf_cu)));
	if (cu == nullptr) {
		vx_log_warning_in("vx_dwarf_cu_create", "Failed to allocate CU cache entry.");
		return nullptr;
	}
	cu->start = offset;
	cu->end = h.end;
	cu->abbrev_offset = h.abbrev_offset;
	cu->die_offset = h.die_offset;
	cu->addr_size = h.address_size;
	cu->ref = 1;
	cu->version = h.version;
	cu->class_ = h.cls;
	cu->dwarf = dwarf;
	tree_of(dwarf).units.emplace(offset, cu);
	return cu;
}

ReadContext unit_context(vx_dwarf_cu *cu, uint32_t flags, bool detached)
{
	return ReadContext{&cu->dwarf->debug_info, cu, cu->dwarf, cu->start, cu->abbrev_offset, cu->class_,
	    cu->addr_size, cu->version, flags, detached};
}

// Reads the unit DIE alone to learn the unit's name and range.
bool unit_die_scan(vx_dwarf_cu *cu)
{
	vx_dwarf_die *die = nullptr;
	// Flags 0 reads only the unit DIE, without children or registration. It is destroyed once
	// vx_dwarf_cu_init has taken the name and range from it.
	die_read(unit_context(cu, 0, true), nullptr, 0, &die);
	if (die == nullptr) {
		vx_log_error_in("vx_dwarf_cu_create", "Failed to read initial DIE from CU at %#llx",
		    static_cast<unsigned long long>(cu->start));
		return false;
	}
	bool ok = vx_dwarf_cu_init(cu, die);
	if (!ok)
		vx_log_error_in("vx_dwarf_cu_create", "Failed to initialize CU %#llx from DIE.",
		    static_cast<unsigned long long>(cu->start));
	vx_dwarf_die_destroy(nullptr, die);
	return ok;
}

} // namespace

void units_destroy(vx_dwarf *dwarf)
{
	if (dwarf->cu.cache == nullptr)
		return;
	// Every unit is freed here, whatever its reference count or failed state.
	for (auto &[start, cu] : dwarf->cu.cache->units)
		unit_free(dwarf, cu);
	delete dwarf->cu.cache;
	dwarf->cu.cache = nullptr;
}

// Reads only the length field, so it can step over a unit whose remaining header is unreadable.
// next is the offset of the following header.
bool unit_next(const vx_dwarf_section *section, uint64_t offset, uint64_t &next)
{
	vxi::Cursor c(section->start, static_cast<size_t>(section->end - section->start));
	vx_dwarf_debug_class cls;
	uint64_t length;
	if (!c.seek(offset) || !unit_length(c, cls, length))
		return false;
	next = c.offset() + length;
	return true;
}

bool unit_holding(vx_dwarf *dwarf, uint64_t offset, uint64_t &start)
{
	const vx_dwarf_section &s = dwarf->debug_info;
	if (s.start == nullptr)
		return false;
	uint64_t size = static_cast<uint64_t>(s.end - s.start);
	if (offset >= size)
		return false;
	// Start from the nearest unit already read before the offset: its end
	// is a header boundary, so only the lengths past it need reading.
	auto &units = tree_of(dwarf).units;
	// Example: with a known unit 0..0x40 and offset 0x70, the walk starts at 0x40. It reads that
	// length, gets a next of 0x80 and returns start 0x40. A known failed unit sets start but
	// returns false.
	auto it = units.upper_bound(offset);
	uint64_t at = 0;
	if (it != units.begin()) {
		const vx_dwarf_cu *known = std::prev(it)->second;
		if (offset < known->end) {
			start = known->start;
			return !(known->state & VX_DWARF_CU_FAILED);
		}
		at = known->end;
	}
	for (uint64_t next = 0; at < size; at = next) {
		// Stops the walk when a length cannot be read or does not move forward.
		if (!unit_next(&s, at, next) || next <= at)
			return false;
		if (offset < next) {
			start = at;
			return true;
		}
	}
	return false;
}

uint32_t unit_state(vx_dwarf *dwarf, uint64_t start)
{
	auto &units = tree_of(dwarf).units;
	auto it = units.find(start);
	// 0 for a start not in the tree, so an unknown unit reads as neither loaded nor failed.
	return it != units.end() ? it->second->state : 0;
}

} // namespace vxi::dwarf

using namespace vxi::dwarf;

bool vx_dwarf_cu_address_size(struct vx_dwarf_section *section, uint8_t *out)
{
	// The single byte is read within u_end, and only 4 or 8 is accepted. The section cursor moves
	// past it only on success.
	vxi::Cursor c = section_cursor(section, section->u_end);
	uint8_t size = 0;
	if (!c.u8(size) || (size != 4 && size != 8)) {
		vx_log_warning("Only 32-bit and 64-bit addresses are supported.");
		return false;
	}
	section->cursor = section->start + c.offset();
	*out = size;
	return true;
}

struct vx_dwarf_cu *vx_dwarf_cu_get(struct vx_dwarf *dwarf, uint64_t offset)
{
	vx_dwarf_cu *cu = unit_containing(dwarf, offset);
	// Failed units stay in the tree but are hidden from lookups. Each hit adds a reference that
	// the caller drops with vx_dwarf_cu_release.
	if (cu == nullptr || (cu->state & VX_DWARF_CU_FAILED))
		return nullptr;
	cu->ref++;
	return cu;
}

struct vx_dwarf_cu *vx_dwarf_cu_create(struct vx_dwarf *dwarf, uint64_t offset, uint32_t flags)
{
	// Any offset inside a known unit returns that unit with a new reference, instead of parsing a
	// header there.
	if (vx_dwarf_cu *live = vx_dwarf_cu_get(dwarf, offset))
		return live;
	if (dwarf->debug_info.start == nullptr || !cursor_set(dwarf, offset, __func__))
		return nullptr;
	Header h{};
	if (!header_parse(dwarf, offset, h))
		return nullptr;
	vx_log_debug("CU created: %llx %u %llu", static_cast<unsigned long long>(offset), h.address_size,
	    static_cast<unsigned long long>(h.abbrev_offset));
	vx_dwarf_cu *cu = unit_insert(dwarf, offset, h);
	if (cu == nullptr)
		return nullptr;
	// Without the load flag only the unit DIE is read; with it, every DIE is read. Either failure
	// marks the unit failed and leaves it in the tree with its reference.
	if (!(flags & VX_DWARF_CU_CREATE_LOAD)) {
		if (!unit_die_scan(cu)) {
			cu->state |= VX_DWARF_CU_FAILED;
			return nullptr;
		}
	} else if (!vx_dwarf_cu_load(cu)) {
		vx_log_error("Failed to load DIEs for CU at %#llx..%#llx", static_cast<unsigned long long>(cu->start),
		    static_cast<unsigned long long>(cu->end));
		cu->state |= VX_DWARF_CU_FAILED;
		return nullptr;
	}
	vx_log_debug("Loaded CU %s from offset %#llx", cu->name ? cu->name : "(null)",
	    static_cast<unsigned long long>(offset));
	return cu;
}

bool vx_dwarf_cu_init(struct vx_dwarf_cu *cu, struct vx_dwarf_die *die)
{
	if (die->tag != TAG_compile_unit && die->tag != TAG_partial_unit) {
		vx_log_warning("Initial DIE %#llx from CU %#llx was not of type compile_unit or partial_unit (%#llx)",
		    static_cast<unsigned long long>(die->offset), static_cast<unsigned long long>(cu->start),
		    static_cast<unsigned long long>(die->tag));
		return false;
	}
	cu->name = die->cache.name;
	vx_log_debug("Initializing compilation unit: %s", cu->name ? cu->name : "(null)");
	vx_dwarf_die_attr *low, *high;
	const vx_dwarf_attribute *low_spec, *high_spec;
	if (!vx_dwarf_die_attr_get(die, AT_low_pc, &low, &low_spec) ||
	    !vx_dwarf_die_attr_get(die, AT_high_pc, &high, &high_spec)) {
		vx_log_debug("CU %s (%#llx) has no PC range.", cu->name ? cu->name : "(null)",
		    static_cast<unsigned long long>(cu->start));
		cu->low_pc = cu->high_pc = 0;
		return true;
	}
	// FORM_addr holds an absolute end, while constant forms hold a length from low_pc. Example:
	// low 0x1000 and data4 0x200 give high_pc 0x1200. A missing attribute yields the range 0..0
	// and still counts as success.
	switch (high_spec->form) {
	case FORM_addr:
		cu->high_pc = high->value;
		break;
	case FORM_data1: case FORM_data2: case FORM_data4: case FORM_data8: case FORM_udata:
		cu->high_pc = low->value + high->value;
		break;
	default:
		vx_log_warning("Unrecognized high_pc form %#llx", static_cast<unsigned long long>(high_spec->form));
		return false;
	}
	cu->low_pc = low->value;
	vx_log_debug("CU %s has range %#llx - %#llx (offset %#llx - %#llx)", cu->name ? cu->name : "(null)",
	    static_cast<unsigned long long>(cu->low_pc), static_cast<unsigned long long>(cu->high_pc),
	    static_cast<unsigned long long>(cu->start), static_cast<unsigned long long>(cu->end));
	return true;
}

bool vx_dwarf_cu_load(struct vx_dwarf_cu *cu)
{
	// Checks run in this order: loaded succeeds at once, failed fails, and a load already under
	// way returns false.
	if (cu->state & VX_DWARF_CU_LOADED) {
		vx_log_debug("DIEs already loaded for CU at %#llx", static_cast<unsigned long long>(cu->start));
		return true;
	}
	if (cu->state & VX_DWARF_CU_FAILED)
		return false;
	if (cu->state & VX_DWARF_CU_LOADING) {
		// Entered again from inside its own load (a reference the unit DIE
		// follows): the load under way finishes the unit.
		vx_log_debug("DIEs of CU at %#llx are being loaded", static_cast<unsigned long long>(cu->start));
		return false;
	}
	vx_dwarf *dwarf = cu->dwarf;
	vx_dwarf_section &s = dwarf->debug_info;
	if (!cursor_set(dwarf, cu->die_offset, __func__))
		return false;
	// u_end is set again because other units' reads move the shared section bounds.
	s.u_end = s.start + cu->end;
	ReadContext ctx = unit_context(cu, VX_DWARF_DIE_READ_CHILDREN | VX_DWARF_DIE_READ_REGISTER, false);
	bool ok = true;
	cu->state |= VX_DWARF_CU_LOADING;
	// Each pass reads one top-level DIE with its children until the cursor reaches the unit end. A
	// unit DIE met here runs vx_dwarf_cu_init again.
	while (ok && s.cursor < s.u_end) {
		vx_dwarf_die *die = nullptr;
		ReadStatus status = die_read(ctx, nullptr, 0, &die);
		// A DIE returned together with a failed status is still linked, so unit_free releases it
		// later.
		if (die != nullptr) {
			bool unit_die = die->tag == TAG_compile_unit || die->tag == TAG_partial_unit;
			if (unit_die && !vx_dwarf_cu_init(cu, die)) {
				vx_log_error("Failed to initialize CU from DIE.");
				ok = false;
			}
			die->linkage = nullptr;
			if (cu->die.last != nullptr)
				cu->die.last->linkage = die;
			else
				cu->die.first = die;
			cu->die.last = die;
		}
		if (status == ReadStatus::failed)
			ok = false;
	}
	// The loading mark is cleared on both outcomes, so only the failed mark blocks a later call.
	cu->state &= ~uint32_t{VX_DWARF_CU_LOADING};
	if (!ok) {
		// Partly read units are never read again.
		cu->state |= VX_DWARF_CU_FAILED;
		return false;
	}
	vx_log_debug("Loaded DIEs for CU %#llx %s [cursor at off %#llx (%llu bytes)]",
	    static_cast<unsigned long long>(cu->start), cu->name ? cu->name : "(null)",
	    static_cast<unsigned long long>(s.cursor - s.start), static_cast<unsigned long long>(s.cursor - s.start));
	cu->state |= VX_DWARF_CU_LOADED;
	return true;
}

void vx_dwarf_cu_destroy(struct vx_dwarf_cu *cu, struct vx_dwarf *dwarf)
{
	// Erased by start offset before freeing, so the tree never holds a freed unit.
	tree_of(dwarf).units.erase(cu->start);
	unit_free(dwarf, cu);
}

void vx_dwarf_cu_release(struct vx_dwarf_cu *cu)
{
	// A release on a unit already at zero references does nothing.
	if (cu == nullptr || cu->ref == 0)
		return;
	// A failed unit stays in the tree, so it is never read again.
	if (--cu->ref == 0 && !(cu->state & VX_DWARF_CU_FAILED))
		vx_dwarf_cu_destroy(cu, cu->dwarf);
}

struct vx_dwarf_cu *vx_dwarf_cu_offset(struct vx_dwarf *dwarf, uint64_t offset, struct vx_dwarf_die **die)
{
	vx_log_debug("Goal: %#llx (%llu)", static_cast<unsigned long long>(offset), static_cast<unsigned long long>(offset));
	// Tries the tree first. Otherwise it walks and loads every unit from the section start until
	// one covers the offset, stepping over unreadable units by their length.
	vx_dwarf_cu *cu = vx_dwarf_cu_get(dwarf, offset);
	const vx_dwarf_section &s = dwarf->debug_info;
	uint64_t size = static_cast<uint64_t>(s.end - s.start);
	// The shared unit cursor is reset to the start of .debug_info.
	dwarf->cu.cursor = s.start;
	for (uint64_t at = 0; cu == nullptr && s.start != nullptr && at < size;) {
		vx_dwarf_cu *walked = vx_dwarf_cu_create(dwarf, at, 0);
		uint64_t next;
		if (walked == nullptr) {
			// A unit that cannot be read is stepped over when its length is sound.
			if (!unit_next(&s, at, next) || next <= at)
				return nullptr;
			at = next;
			continue;
		}
		bool in_range = walked->start <= offset && offset < walked->end;
		vx_log_debug("CU: (%#llx - %#llx) [offset=%#llx, in_range=%s, goal=%#llx]",
		    static_cast<unsigned long long>(walked->start), static_cast<unsigned long long>(walked->end),
		    static_cast<unsigned long long>(at), in_range ? "true" : "false",
		    static_cast<unsigned long long>(offset));
		if (!vx_dwarf_cu_load(walked))
			vx_log_error("Failed to load DIEs for CU @ %#llx", static_cast<unsigned long long>(walked->start));
		if (in_range)
			cu = walked;
		at = walked->end;
	}
	if (cu == nullptr)
		return nullptr;
	// A unit is found but null is returned when no DIE starts exactly at the offset.
	vx_dwarf_die *hit = vx_dwarf_die_get(dwarf, offset);
	if (hit == nullptr)
		return nullptr;
	if (die != nullptr)
		*die = hit;
	return cu;
}
