// Type units of .debug_types, indexed by signature as lookups reach them.
#include <cstdlib>
#include <unordered_map>

#include "vx/internal/dwarf.h"
#include "vx/internal/log.h"

namespace vxi::dwarf {

// Records are malloc'd, each owning its DIE tree. Once disabled is set, every lookup returns null,
// cached records included.
struct Sig8Set {
	std::unordered_map<uint64_t, vx_dwarf_sig8 *> map;
	bool disabled = false; // a unit of a version without type units was met
};

// Each record's DIE tree is destroyed before the record is freed. The pointer is then nulled, so
// vx_dwarf_sig8_init can build a new set; with no set, this does nothing.
void sig8_destroy(vx_dwarf *dwarf)
{
	Sig8Set *set = dwarf->type.ref_sig8;
	if (set == nullptr)
		return;
	for (auto &[signature, record] : set->map) {
		if (record->die != nullptr)
			vx_dwarf_die_destroy(dwarf, record->die);
		free(record);
	}
	delete set;
	dwarf->type.ref_sig8 = nullptr;
}

// Only units parsed so far are visited, in the map's unspecified order.
void sig8_each(vx_dwarf *dwarf, const std::function<void(vx_dwarf_sig8 *)> &fn)
{
	if (dwarf->type.ref_sig8 == nullptr)
		return;
	for (auto &[signature, record] : dwarf->type.ref_sig8->map)
		fn(record);
}

} // namespace vxi::dwarf

using namespace vxi::dwarf;

namespace {

void section_done(vx_dwarf_section &s)
{
	// After this, lookups see .debug_types as fully processed, so any failure ends all further
	// parsing of the section.
	s.cursor = s.end;
}

// Parses the type unit at the section cursor into a record; null (with
// the cursor at the section end) when that fails.
vx_dwarf_sig8 *unit_parse(vx_dwarf *dwarf, uint64_t sought)
{
	// Units are read in place from the section cursor; on success the record is cached and the
	// cursor left at the unit's end.
	vx_dwarf_section &s = dwarf->debug_types;
	vx_dwarf_sig8 r{};
	r.start = s.cursor;
	uint64_t at = static_cast<uint64_t>(s.cursor - s.start);
	uint64_t next;
	if (!unit_next(&s, at, next)) {
		vx_log_warning_in("vx_dwarf_sig8_get", "Unit length at %#llx runs past the section end",
		    static_cast<unsigned long long>(at));
		section_done(s);
		return nullptr;
	}
	s.u_end = s.start + next;
	vxi::Cursor c = section_cursor(&s, s.u_end);
	uint32_t l32 = 0;
	c.u32(l32);
	// An initial length of 0xffffffff marks 64-bit DWARF, with the real length in the next 8
	// bytes; offsets then take 8 bytes instead of 4.
	vx_dwarf_debug_class cls = l32 == 0xffffffff ? VX_DWARF_DEBUG_CLASS_64 : VX_DWARF_DEBUG_CLASS_32;
	if (cls == VX_DWARF_DEBUG_CLASS_64)
		c.u64(r.unit_length);
	else
		r.unit_length = l32;
	vx_log_debug_in("vx_dwarf_sig8_get", "First cursor: %p %p (%zu bytes)", static_cast<const void *>(s.cursor),
	    static_cast<const void *>(s.u_end), static_cast<size_t>(s.u_end - s.cursor));
	unsigned offset_size = cls == VX_DWARF_DEBUG_CLASS_64 ? 8 : 4;
	uint16_t version = 0;
	uint8_t address_size = 0;
	// A version below 4 turns type units off for the whole file, not just this unit.
	if (c.u16(version) && version < 4) {
		vx_log_warning_in("vx_dwarf_sig8_get", "Types entry has incorrect version: %#x", version);
		dwarf->type.ref_sig8->disabled = true; // type units are off for this file
		section_done(s);
		return nullptr;
	}
	if (!c.uint_n(offset_size, r.debug_abbrev_offset) || !c.u8(address_size) || !c.u64(r.type_signature) ||
	    !c.uint_n(offset_size, r.type_offset)) {
		vx_log_error_in("vx_dwarf_sig8_get", "Failed to read for: %#llx",
		    static_cast<unsigned long long>(sought));
		section_done(s);
		return nullptr;
	}
	r.address_size = address_size;
	// The shared section cursor is moved past the header so the DIE read starts at the unit's
	// first entry.
	s.cursor = s.start + c.offset();
	r.die = vx_dwarf_die_read(&s, nullptr, dwarf, reinterpret_cast<uintptr_t>(r.start), r.debug_abbrev_offset, cls,
	    address_size, version, VX_DWARF_DIE_READ_CHILDREN | VX_DWARF_DIE_READ_REGISTER);
	if (r.die == nullptr) {
		vx_log_error_in("vx_dwarf_sig8_get", "Failed to read for: %#llx",
		    static_cast<unsigned long long>(sought));
		section_done(s);
		return nullptr;
	}
	auto *record = static_cast<vx_dwarf_sig8 *>(malloc(sizeof(vx_dwarf_sig8)));
	if (record == nullptr) {
		vx_log_warning_in("vx_dwarf_sig8_get", "Failed to allocate sig8.");
		vx_dwarf_die_destroy(dwarf, r.die);
		section_done(s);
		return nullptr;
	}
	*record = r;
	// A second unit with an already-cached signature is discarded and ends parsing, which makes
	// the current lookup return null.
	if (!dwarf->type.ref_sig8->map.try_emplace(r.type_signature, record).second) {
		vx_log_error_in("vx_dwarf_sig8_get", "Failed to cache sig8: %#llx",
		    static_cast<unsigned long long>(r.type_signature));
		vx_dwarf_die_destroy(dwarf, r.die);
		free(record);
		section_done(s);
		return nullptr;
	}
	vx_log_debug_in("vx_dwarf_sig8_get", "Cursor: %p %p (%zu bytes)", static_cast<const void *>(s.cursor),
	    static_cast<const void *>(s.u_end), static_cast<size_t>(s.u_end - s.cursor));
	// The cursor goes to the unit end whatever the DIE read consumed, so the next parse starts at
	// the next unit header.
	s.cursor = s.u_end;
	vx_log_debug_in("vx_dwarf_sig8_get", "Cached: %#llx", static_cast<unsigned long long>(r.type_signature));
	return record;
}

} // namespace

bool vx_dwarf_sig8_init(struct vx_dwarf *dwarf)
{
	// Any earlier set and its records are released first; false when the new set cannot be
	// allocated.
	sig8_destroy(dwarf);
	dwarf->type.ref_sig8 = new (std::nothrow) Sig8Set();
	if (dwarf->type.ref_sig8 != nullptr)
		dwarf->type.ref_sig8->map.reserve(64);
	return dwarf->type.ref_sig8 != nullptr;
}

// Units are parsed lazily, each one cached as it is met, until the signature turns up. For
// example, if it lies in the third unit, units one and two are cached along the way, and later
// lookups for them hit the map.
struct vx_dwarf_sig8 *vx_dwarf_sig8_get(struct vx_dwarf *dwarf, uint64_t signature)
{
	vx_log_debug("[%p] Looking up: %#llx", static_cast<void *>(dwarf), static_cast<unsigned long long>(signature));
	vx_dwarf_section &s = dwarf->debug_types;
	if (s.start == nullptr || dwarf->type.ref_sig8 == nullptr || dwarf->type.ref_sig8->disabled) {
		vx_log_warning("Missing .debug_types section.");
		return nullptr;
	}
	auto &map = dwarf->type.ref_sig8->map;
	if (auto hit = map.find(signature); hit != map.end()) {
		vx_log_debug("Found match: %p / %#llx", static_cast<void *>(hit->second),
		    static_cast<unsigned long long>(signature));
		return hit->second;
	}
	// The whole section has been parsed, so a cache miss is final.
	if (s.cursor >= s.end) {
		vx_log_debug("Section already processed.");
		return nullptr;
	}
	while (s.cursor < s.end) {
		vx_dwarf_sig8 *record = unit_parse(dwarf, signature);
		if (record == nullptr)
			return nullptr;
		if (record->type_signature == signature) {
			vx_log_debug("Read match %p / %#llx", static_cast<void *>(record),
			    static_cast<unsigned long long>(signature));
			return record;
		}
	}
	return nullptr;
}
