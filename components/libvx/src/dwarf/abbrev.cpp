// Abbreviation declarations, parsed from .debug_abbrev on demand. A scan
// for one code caches every declaration it passes, and a table remembers
// where its scan stopped, so a later miss resumes instead of rescanning.
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <vector>

#include "vx/internal/dwarf.h"
#include "vx/internal/log.h"

namespace vxi::dwarf {

struct AbbrevKeyHash {
	size_t operator()(const vx_dwarf_abbrev_key &k) const
	{
		uint64_t h = k.offset * 0x9E3779B97F4A7C15ULL ^ (k.code + 0x632BE59BD9B4E019ULL);
		h ^= h >> 29;
		return static_cast<size_t>(h * 0xBF58476D1CE4E5B9ULL);
	}
};
struct AbbrevKeyEq {
	bool operator()(const vx_dwarf_abbrev_key &a, const vx_dwarf_abbrev_key &b) const
	{
		return a.offset == b.offset && a.code == b.code;
	}
};

struct AbbrevCache {
	// Null entries are declarations that exist but are malformed; the
	// message of each is in `malformed`.
	std::unordered_map<vx_dwarf_abbrev_key, vx_dwarf_abbrev *, AbbrevKeyHash, AbbrevKeyEq> entries;
	std::unordered_map<vx_dwarf_abbrev_key, const char *, AbbrevKeyHash, AbbrevKeyEq> malformed;
	// Per table offset: where the scan from that table stopped.
	std::unordered_map<uint64_t, uint64_t> resume;
	// Bytes parsed by all scans. A scan for a missing code runs on into
	// the later tables, so many tables (or many offsets into one) asking
	// for missing codes would parse the section again and again; past a
	// few passes over the section, scans stop.
	uint64_t scanned = 0;
	std::vector<vx_dwarf_abbrev *> owned;

	~AbbrevCache()
	{
		for (vx_dwarf_abbrev *a : owned) {
			free(a->attributes.entry);
			free(a);
		}
	}
};

void abbrev_destroy(vx_dwarf *dwarf)
{
	delete dwarf->abbrev.cache;
	dwarf->abbrev.cache = nullptr;
}

} // namespace vxi::dwarf

namespace {

using vxi::dwarf::AbbrevCache;

constexpr const char *kBadChildren = "Invalid children flag value.";
constexpr const char *kTooManyEmpty = "Invalid abbreviation: too many attributes without data.";

// Attributes of the forms that read no byte of a DIE (flag_present,
// implicit_const) each still cost a value slot in every DIE of the
// declaration; more than this many would let a few bytes of .debug_info
// allocate without bound.
constexpr uint32_t kMaxEmptyAttributes = 64;

// What all scans of one object may parse: this many passes over
// .debug_abbrev and a little more. A sound file scans each table once.
constexpr uint64_t kScanPasses = 4;
constexpr uint64_t kScanSlack = 65536;

bool takes_no_bytes(uint32_t form)
{
	return form == vxi::dwarf::FORM_flag_present || form == vxi::dwarf::FORM_implicit_const;
}

bool vx_dwarf_abbrev_entry_attribute_add(vx_dwarf_attributes *list, const vx_dwarf_attribute &attribute)
{
	if (list->length == list->capacity) {
		uint64_t capacity = 2ULL * list->length + 2;
		void *grown = capacity > UINT32_MAX
		    ? nullptr
		    : realloc(list->entry, static_cast<size_t>(capacity) * sizeof(vx_dwarf_attribute));
		if (grown == nullptr) {
			vx_log_debug("Failed to grow attribute entry list: %u -> %u", list->capacity,
			    static_cast<unsigned>(capacity));
			vx_log_debug("Failed to allocate attribute entry.");
			return false;
		}
		list->entry = static_cast<vx_dwarf_attribute *>(grown);
		list->capacity = static_cast<uint32_t>(capacity);
	}
	list->entry[list->length++] = attribute;
	return true;
}

// Reads the attribute specifications up to (0, 0); false when cut short.
// empty counts those whose forms read no bytes.
bool attributes_parse(vxi::Cursor &c, vx_dwarf_attributes *list, uint32_t &empty)
{
	empty = 0;
	for (;;) {
		uint64_t name, form;
		if (!c.uleb128(name) || !c.uleb128(form))
			return false;
		if (name == 0 && form == 0)
			return true;
		vx_dwarf_attribute a{name, static_cast<uint32_t>(form), vx_dwarf_form_class(form), 0};
		if (form > UINT32_MAX)
			a.form = 0; // no such form: decoded as unknown
		if (form == vxi::dwarf::FORM_implicit_const && !c.sleb128(a.implicit_const))
			return false;
		if (takes_no_bytes(a.form))
			empty++;
		if (vx_dwarf_abbrev_entry_attribute_add(list, a))
			vx_log_debug_in("vx_dwarf_abbrev_get", "Entry: %#llx / %#llx",
			    static_cast<unsigned long long>(name), static_cast<unsigned long long>(form));
	}
}

// Parses the declaration after its code. Null with `malformed` set to the
// reason when the declaration is invalid; null alone when the input is cut
// short.
vx_dwarf_abbrev *declaration_parse(vxi::Cursor &c, vx_dwarf_abbrev_key key, const char *&malformed)
{
	malformed = nullptr;
	uint64_t tag;
	uint8_t children;
	if (!c.uleb128(tag) || !c.u8(children))
		return nullptr;
	auto *abbrev = static_cast<vx_dwarf_abbrev *>(calloc(1, sizeof(vx_dwarf_abbrev)));
	auto *entry = static_cast<vx_dwarf_attribute *>(malloc(sizeof(vx_dwarf_attribute)));
	if (abbrev == nullptr || entry == nullptr) {
		free(abbrev);
		free(entry);
		vx_log_error_in("vx_dwarf_abbrev_get", "Failed to initialize abbreviation entry list.");
		return nullptr;
	}
	*abbrev = {key, tag, children == 1, {entry, 0, 1}};
	uint32_t empty = 0;
	bool complete = attributes_parse(c, &abbrev->attributes, empty);
	if (children > 1 || !complete || empty > kMaxEmptyAttributes) {
		free(abbrev->attributes.entry);
		free(abbrev);
		if (children > 1)
			malformed = kBadChildren;
		else if (complete)
			malformed = kTooManyEmpty;
		return nullptr;
	}
	return abbrev;
}

// Scans declarations from the table's resume point until `code` is met,
// caching each one passed; found tells whether the code was met.
vx_dwarf_abbrev *scan(vx_dwarf *dwarf, AbbrevCache &cache, uint64_t offset, uint64_t code, bool &found)
{
	const vx_dwarf_section &s = dwarf->debug_abbrev;
	vxi::Cursor c(s.start, static_cast<size_t>(s.end - s.start));
	auto resume = cache.resume.try_emplace(offset, offset).first;
	found = false;
	if (!c.seek(resume->second))
		return nullptr;
	const uint64_t budget = kScanPasses * c.size() + kScanSlack;
	for (uint64_t from = c.offset(); !c.at_end(); from = c.offset()) {
		if (cache.scanned > budget)
			break;
		uint64_t at_code;
		if (!c.uleb128(at_code))
			break;
		if (at_code == 0) {
			cache.scanned += c.offset() - from;
			continue; // a table terminator: the scan goes on
		}
		vx_dwarf_abbrev_key key{offset, at_code};
		const char *malformed = nullptr;
		vx_dwarf_abbrev *abbrev = declaration_parse(c, key, malformed);
		if (abbrev == nullptr && malformed == nullptr) {
			// Cut short by the section end: nothing after it is readable.
			resume->second = static_cast<uint64_t>(s.end - s.start);
			return nullptr;
		}
		auto [it, inserted] = cache.entries.try_emplace(key, abbrev);
		if (!inserted) {
			// A later duplicate of a code: the first one stays the answer.
			if (abbrev != nullptr) {
				free(abbrev->attributes.entry);
				free(abbrev);
			}
		} else if (abbrev != nullptr) {
			cache.owned.push_back(abbrev);
		} else {
			cache.malformed.emplace(key, malformed);
		}
		cache.scanned += c.offset() - from;
		resume->second = c.offset();
		if (at_code == code) {
			found = true;
			return it->second;
		}
	}
	resume->second = c.offset();
	return nullptr;
}

} // namespace

uint32_t vx_dwarf_form_class(uint64_t form)
{
	using namespace vxi::dwarf;
	switch (form) {
	case FORM_addr:
		return VX_DWARF_FORM_CLASS_ADDRESS;
	case FORM_block1:
	case FORM_block2:
	case FORM_block4:
	case FORM_block:
		return VX_DWARF_FORM_CLASS_BLOCK;
	case FORM_data1:
	case FORM_data2:
	case FORM_data4:
	case FORM_data8:
	case FORM_implicit_const:
		return VX_DWARF_FORM_CLASS_CONSTANT | VX_DWARF_FORM_CLASS_SECTION_OFFSET;
	case FORM_sdata:
	case FORM_udata:
		return VX_DWARF_FORM_CLASS_LEB128;
	case FORM_flag:
	case FORM_flag_present:
		return VX_DWARF_FORM_CLASS_FLAG;
	case FORM_ref_addr:
		return VX_DWARF_FORM_CLASS_REFERENCE;
	case FORM_ref1:
	case FORM_ref2:
	case FORM_ref4:
	case FORM_ref8:
	case FORM_ref_udata:
		return VX_DWARF_FORM_CLASS_REFERENCE | VX_DWARF_FORM_CLASS_UNIT_REFERENCE;
	case FORM_sec_offset:
		return VX_DWARF_FORM_CLASS_SECTION_OFFSET;
	case FORM_strp:
	case FORM_GNU_strp_alt:
		return VX_DWARF_FORM_CLASS_STRING;
	case FORM_exprloc:
		return VX_DWARF_FORM_CLASS_EXPRLOC;
	default:
		return 0;
	}
}

bool vx_dwarf_abbrev_init(struct vx_dwarf *dwarf)
{
	delete dwarf->abbrev.cache;
	dwarf->abbrev.cache = new (std::nothrow) AbbrevCache();
	if (dwarf->abbrev.cache != nullptr)
		dwarf->abbrev.cache->entries.reserve(2048);
	return dwarf->abbrev.cache != nullptr;
}

struct vx_dwarf_abbrev *vx_dwarf_abbrev_get(struct vx_dwarf *dwarf, uint64_t offset, uint64_t code)
{
	AbbrevCache &cache = *dwarf->abbrev.cache;
	vx_log_debug("Cache request: %llu / %llu", static_cast<unsigned long long>(offset),
	    static_cast<unsigned long long>(code));
	auto hit = cache.entries.find(vx_dwarf_abbrev_key{offset, code});
	if (hit != cache.entries.end()) {
		if (hit->second == nullptr) {
			vx_log_error("%s", cache.malformed[hit->first]);
			return nullptr;
		}
		vx_log_debug("Found cached entry: %llu / %llu", static_cast<unsigned long long>(offset),
		    static_cast<unsigned long long>(code));
		return hit->second;
	}
	const vx_dwarf_section &s = dwarf->debug_abbrev;
	if (s.start == nullptr || offset >= static_cast<uint64_t>(s.end - s.start))
		return nullptr;
	bool found = false;
	vx_dwarf_abbrev *abbrev = scan(dwarf, cache, offset, code, found);
	if (!found) {
		vx_log_warning("Failed to find abbreviation code: %llu", static_cast<unsigned long long>(code));
		return nullptr;
	}
	if (abbrev == nullptr) {
		vx_log_error("%s", cache.malformed[{offset, code}]);
		return nullptr;
	}
	vx_log_debug("Abbrevation: %llu / %#llx / %d", static_cast<unsigned long long>(offset),
	    static_cast<unsigned long long>(code), abbrev->children ? 1 : 0);
	return abbrev;
}
