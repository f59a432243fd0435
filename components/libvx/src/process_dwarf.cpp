// The per-process DWARF lookup caches: units already hoisted, named types and
// subprograms sorted for program-counter lookup.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "vx/dwarf.h"
#include "vx/hash.h"
#include "vx/internal/dwarf.h"
#include "vx/internal/log.h"
#include "vx/internal/process.h"
#include "vx/misc.h"
#include "vx/type.h"

// Range index over one record's subprograms. Each entry is one address range of a subprogram.
// Because entries are sorted by low and reach is a running maximum of high, a backward scan can
// stop at the first entry whose reach is at or below the searched address.
struct vx_process_cu_intervals {
	struct Interval {
		uint64_t low, high;
		vx_dwarf_die *die;
		uint64_t reach; // the greatest high of this and every earlier interval
	};
	std::vector<Interval> sorted; // by low
};

namespace {

constexpr unsigned long kUnitCapacity = 64;
constexpr unsigned long kTypenameCapacity = 128;
constexpr uint32_t kSubprogramCapacity = 128;

// One DIE that declares a given type name. Several units can declare the same name, so candidates
// form a list per name and their types are built lazily.
struct Candidate {
	struct vx_type *type; // null until resolved
	struct vx_dwarf_die *die;
	Candidate *next;
};

// Hash-set entry for one type name, keyed by the content of the name string.
struct Typename {
	const char *name; // the DIE's, not copied
	Candidate *first;
	Candidate *last;
};

// Hashes the unit's start offset but compares by pointer, so two distinct unit objects with the
// same start are separate entries.
unsigned long unit_hash(const void *object, unsigned long seed)
{
	uint64_t start = static_cast<const vx_dwarf_cu *>(object)->start;
	return vx_murmur64a(&start, sizeof start, seed);
}

bool unit_equal(const void *a, const void *b)
{
	return a == b;
}

unsigned long typename_hash(const void *object, unsigned long seed)
{
	const char *name = static_cast<const Typename *>(object)->name;
	return vx_murmur64a(name, strlen(name), seed);
}

bool typename_equal(const void *a, const void *b)
{
	return strcmp(static_cast<const Typename *>(a)->name, static_cast<const Typename *>(b)->name) == 0;
}

// Looks the name up with a stack key; the hash and the compare read only name.
Typename *typename_find(vx_process *process, const char *name)
{
	Typename key{name, nullptr, nullptr};
	unsigned long h = CK_HS_HASH(&process->cu.typenames, typename_hash, &key);
	return static_cast<Typename *>(ck_hs_get(&process->cu.typenames, h, &key));
}

// Frees the candidates and the record, but not the name, which the DIE owns.
void typename_free(Typename *record)
{
	for (Candidate *c = record->first; c != nullptr;) {
		Candidate *next = c->next;
		free(c);
		c = next;
	}
	free(record);
}

// A candidate's type is requested as a section-offset reference to its DIE
// would be, in the DIE's own DWARF object.
bool type_resolve(Candidate *c)
{
	vx_dwarf_cu *cu = c->die->cu;
	if (cu == nullptr || cu->dwarf == nullptr)
		return false;
	vx_dwarf_die_attr value{c->die->offset, 0};
	vx_dwarf_attribute attribute{0x49 /* DW_AT_type */, vxi::dwarf::FORM_ref_addr, VX_DWARF_FORM_CLASS_REFERENCE, 0};
	vx_dwarf_attr_pair pair{&value, &attribute};
	return vx_dwarf_type_get(&c->type, cu->dwarf, &pair, nullptr);
}

uint64_t low_pc_of(vx_dwarf_die *die)
{
	uint64_t low = 0;
	vx_dwarf_die_low_high(die, &low, nullptr);
	return low;
}

// Returns null, after freeing anything it allocated, if either the record or its DIE array
// (initial room 128) cannot be made.
vx_process_cu_subprograms *record_create(vx_dwarf_cu *cu)
{
	auto *r = static_cast<vx_process_cu_subprograms *>(calloc(1, sizeof(vx_process_cu_subprograms)));
	if (r == nullptr) {
		vx_log_warning("Failed to allocate CU subprograms");
		return nullptr;
	}
	r->cu = cu;
	if (!vx_array_die_create(&r->subprograms, kSubprogramCapacity)) {
		vx_log_warning("Failed to initialize subprogram cache");
		free(r);
		return nullptr;
	}
	return r;
}

// Accepts null. intervals is null when the index was never built, and deleting null does nothing.
void record_free(vx_process_cu_subprograms *r)
{
	if (r == nullptr)
		return;
	vx_array_die_destroy(r->subprograms);
	delete r->intervals;
	free(r);
}

// Every range of the record's subprograms, sorted by low bound.
void intervals_build(vx_process_cu_subprograms *r)
{
	// On allocation failure the record keeps a null index, and range_search then finds nothing in
	// it.
	auto *index = new (std::nothrow) vx_process_cu_intervals;
	if (index == nullptr)
		return;
	for (uint32_t i = 0; i < vx_array_die_size(r->subprograms); i++) {
		vx_dwarf_die *die = r->subprograms->data[i];
		vxi::dwarf::die_ranges_walk(die, [&](uint64_t low, uint64_t high) {
			// Empty or inverted ranges are left out.
			if (low < high)
				index->sorted.push_back({low, high, die, 0});
			return true;
		});
	}
	// stable_sort keeps entries with the same low in subprogram order.
	std::stable_sort(index->sorted.begin(), index->sorted.end(),
	    [](const auto &a, const auto &b) { return a.low < b.low; });
	uint64_t reach = 0;
	// Running maximum: ranges [0x10,0x50), [0x20,0x30), [0x40,0x48) all get reach 0x50, while
	// [0x10,0x18), [0x20,0x30) get 0x18 then 0x30.
	for (auto &i : index->sorted)
		i.reach = reach = std::max(reach, i.high);
	r->intervals = index;
}

// Appends at the tail, so lookups walk records in the order their units were cached.
void queue_append(vx_process_cu_subprograms_queue &q, vx_process_cu_subprograms *r)
{
	r->linkage = nullptr;
	if (q.last != nullptr)
		q.last->linkage = r;
	else
		q.first = r;
	q.last = r;
}

void queue_release(vx_process_cu_subprograms_queue &q)
{
	for (vx_process_cu_subprograms *r = q.first; r != nullptr;) {
		vx_process_cu_subprograms *next = r->linkage;
		record_free(r);
		r = next;
	}
	q = {};
}

// Skips the record when a unit was requested and this record belongs to another one, or when its
// unit has a nonzero low_pc and pc falls outside [low_pc, high_pc). A unit with low_pc 0 is never
// excluded by address.
bool outside_unit(const vx_process_cu_subprograms *r, vx_dwarf_cu *cu, uint64_t pc)
{
	if (cu != nullptr && r->cu != cu)
		return true;
	return r->cu->low_pc != 0 && (pc < r->cu->low_pc || pc >= r->cu->high_pc);
}

// Binary search over DIEs sorted by low pc, stepping past a DIE when pc is at or above its high;
// it relies on the [low, high) spans not overlapping. For [0x100,0x180) and [0x200,0x240), pc
// 0x210 is found at mid 1, while pc 0x190 moves hi to 1, then lo to 1, and returns null.
vx_dwarf_die *sorted_search(vx_process_cu_subprograms *r, uint64_t pc)
{
	uint32_t lo = 0, hi = vx_array_die_size(r->subprograms);
	while (lo < hi) {
		uint32_t mid = lo + (hi - lo) / 2;
		vx_dwarf_die *die = r->subprograms->data[mid];
		uint64_t low = 0, high = 0;
		vx_dwarf_die_low_high(die, &low, &high);
		if (pc < low)
			hi = mid;
		else if (pc >= high)
			lo = mid + 1;
		else
			return die;
	}
	return nullptr;
}

vx_dwarf_die *range_search(vx_process_cu_subprograms *r, uint64_t pc)
{
	vx_log_debug_in("vx_process_subprogram_get", "CU %s: Searching %u range subprograms",
	    r->cu->name ? r->cu->name : "(null)", vx_array_die_size(r->subprograms));
	if (r->intervals == nullptr)
		return nullptr;
	const auto &sorted = r->intervals->sorted;
	// From the last range starting at or below pc back, as long as an
	// earlier range can still reach pc.
	auto at = std::upper_bound(sorted.begin(), sorted.end(), pc, [](uint64_t v, const auto &i) { return v < i.low; });
	// With the first example in intervals_build and pc 0x49, upper_bound lands at the end. The
	// scan then tests [0x40,0x48) and [0x20,0x30), both with reach 0x50 above pc, and returns the
	// DIE of [0x10,0x50).
	while (at != sorted.begin() && std::prev(at)->reach > pc) {
		--at;
		if (pc < at->high) {
			vx_log_debug_in("vx_process_subprogram_get", "DIE %llx: PC %#llx %s in ranges %#llx - %#llx",
			    static_cast<unsigned long long>(at->die->offset), static_cast<unsigned long long>(pc), "found",
			    static_cast<unsigned long long>(at->low), static_cast<unsigned long long>(at->high));
			return at->die;
		}
	}
	return nullptr;
}

} // namespace

namespace vxi::process {

bool dwarf_caches_init(vx_process *process)
{
	// Units are keyed by pointer, type names by string content.
	if (!vx_ck_hs_init_capacity(&process->cu.cache, CK_HS_MODE_OBJECT | CK_HS_MODE_SPMC, unit_hash, unit_equal,
		kUnitCapacity))
		return false;
	if (!vx_ck_hs_init_capacity(&process->cu.typenames, CK_HS_MODE_OBJECT | CK_HS_MODE_SPMC, typename_hash,
		typename_equal, kTypenameCapacity))
		return false;
	// Both record queues start empty.
	process->cu.subprograms = {};
	process->cu.range_subprograms = {};
	return true;
}

void dwarf_caches_release(vx_process *process)
{
	// Records and type names are freed before the unit references are dropped, because they point
	// at DIEs the units hold.
	queue_release(process->cu.subprograms);
	queue_release(process->cu.range_subprograms);
	ck_hs_iterator_t it = CK_HS_ITERATOR_INITIALIZER;
	void *object;
	if (process->cu.typenames.map != nullptr) {
		while (ck_hs_next(&process->cu.typenames, &it, &object))
			typename_free(static_cast<Typename *>(object));
		ck_hs_destroy(&process->cu.typenames);
	}
	if (process->cu.cache.map != nullptr) {
		// The cache holds a reference on each unit so that the DIEs the
		// other caches point at stay alive.
		it = CK_HS_ITERATOR_INITIALIZER;
		while (ck_hs_next(&process->cu.cache, &it, &object))
			vx_dwarf_cu_release(static_cast<vx_dwarf_cu *>(object));
		ck_hs_destroy(&process->cu.cache);
	}
}

} // namespace vxi::process

// ck_hs_put fails for a unit already cached, so each unit is processed and referenced once. The
// reference is taken before loading, so it is still dropped at teardown even when the load fails.
void vx_process_cu_cache(struct vx_process *process, struct vx_dwarf_cu *cu)
{
	unsigned long h = CK_HS_HASH(&process->cu.cache, unit_hash, cu);
	if (!ck_hs_put(&process->cu.cache, h, cu))
		return;
	cu->ref++;
	if (!vx_dwarf_cu_load(cu))
		return;
	const char *name = cu->name != nullptr ? cu->name : "(null)";
	vx_log_debug("[%#llx] Caching cu %s...", static_cast<unsigned long long>(cu->start), name);
	vx_dwarf_cs_hoist(process, cu);
	vx_dwarf_cu_types_hoist(process, cu);
	// Units without subprograms get no records, but their call sites and types have already been
	// hoisted.
	if (cu->subprograms.first == nullptr) {
		vx_log_debug("CU has no subprograms");
		return;
	}
	// Two records per unit, filled together by the hoist. The first is sorted by low pc for binary
	// search; the second is sorted by the low bound of its ranges and then indexed. If either
	// record cannot be allocated, neither is queued.
	vx_process_cu_subprograms *low_high = record_create(cu);
	vx_process_cu_subprograms *ranges = low_high != nullptr ? record_create(cu) : nullptr;
	if (ranges == nullptr) {
		record_free(low_high);
		return;
	}
	vx_dwarf_cu_subprograms_hoist(&process->options, low_high, ranges, cu);
	vx_dwarf_die **data = low_high->subprograms->data;
	std::stable_sort(data, data + vx_array_die_size(low_high->subprograms),
	    [](vx_dwarf_die *a, vx_dwarf_die *b) { return low_pc_of(a) < low_pc_of(b); });
	queue_append(process->cu.subprograms, low_high);
	data = ranges->subprograms->data;
	std::stable_sort(data, data + vx_array_die_size(ranges->subprograms), [](vx_dwarf_die *a, vx_dwarf_die *b) {
		uint64_t la = 0, lb = 0;
		vx_dwarf_die_ranges_low_pc(a, &la);
		vx_dwarf_die_ranges_low_pc(b, &lb);
		return la < lb;
	});
	intervals_build(ranges);
	queue_append(process->cu.range_subprograms, ranges);
	vx_log_debug("[%#llx] Cached cu %s.", static_cast<unsigned long long>(cu->start), name);
}

// Registers a DIE as a candidate for its name. Nameless DIEs are skipped and still count as
// success. The name is not copied, so it lives only as long as the DIE.
bool vx_process_cache_type(struct vx_process *process, struct vx_dwarf_die *die, struct vx_type *type)
{
	const char *name = vx_dwarf_die_name(die);
	if (name == nullptr) {
		vx_log_debug("[%#llx:%#llx] Skipping type; no typename",
		    static_cast<unsigned long long>(die->cu != nullptr ? die->cu->start : 0),
		    static_cast<unsigned long long>(die->offset));
		return true;
	}
	auto *candidate = static_cast<Candidate *>(calloc(1, sizeof(Candidate)));
	if (candidate == nullptr) {
		vx_log_warning("Failed to allocate typename cache entry.");
		return false;
	}
	candidate->type = type;
	candidate->die = die;
	Typename *record = typename_find(process, name);
	if (record == nullptr) {
		record = static_cast<Typename *>(calloc(1, sizeof(Typename)));
		if (record == nullptr) {
			vx_log_warning("Failed to allocate typename cache key.");
			free(candidate);
			return false;
		}
		record->name = name;
		unsigned long h = CK_HS_HASH(&process->cu.typenames, typename_hash, record);
		if (!ck_hs_put(&process->cu.typenames, h, record)) {
			vx_log_warning("Failed to insert typename cache entry for %s.", name);
			free(record);
			free(candidate);
			return false;
		}
	}
	// New candidates go in front, so the most recently cached declaration is tried first. last is
	// set only for a name's first candidate.
	candidate->next = record->first;
	record->first = candidate;
	if (record->last == nullptr)
		record->last = candidate;
	vx_log_debug("Added typename cache entry for %s.", name);
	return true;
}

bool vx_process_subprograms_append(struct vx_process_cu_subprograms *record, struct vx_dwarf_die *die)
{
	return vx_array_die_append(&record->subprograms, &die);
}

struct vx_type *vx_process_typename_get(struct vx_process *process, const char *name, struct vx_dwarf_cu *cu,
    struct vx_error *error)
{
	// With a unit, the first candidate from that unit is used; without one, the first candidate
	// overall. The type is built on first request and kept.
	Typename *record = typename_find(process, name);
	Candidate *previous = nullptr, *c = record != nullptr ? record->first : nullptr;
	while (c != nullptr && cu != nullptr && c->die->cu != cu) {
		previous = c;
		c = c->next;
	}
	if (c == nullptr) {
		vx_log_debug("Failed to find typename %s", name);
		vx_error_set(error, "failed to find typename", 0);
		return nullptr;
	}
	if (c->type != nullptr || type_resolve(c))
		return c->type;
	// A candidate that cannot be built is dropped, so the next call tries
	// the next one.
	(previous != nullptr ? previous->next : record->first) = c->next;
	if (record->last == c)
		record->last = previous;
	free(c);
	// When the dropped candidate was the name's only one, the record is removed and freed, so a
	// name with two unbuildable candidates fails twice and then is no longer found.
	if (record->first == nullptr) {
		unsigned long h = CK_HS_HASH(&process->cu.typenames, typename_hash, record);
		ck_hs_remove(&process->cu.typenames, h, record);
		vx_log_debug("%s cache entry removed; exhausted pending types", name);
		free(record);
	}
	vx_log_debug("Failed to resolve type %s", name);
	vx_error_set(error, "failed to resolve type", 0);
	return nullptr;
}

struct vx_type **vx_process_types(struct vx_process *process, size_t *count, struct vx_error *error)
{
	size_t n = 0;
	ck_hs_iterator_t it = CK_HS_ITERATOR_INITIALIZER;
	void *object;
	// Two passes. The first counts candidates whose type exists or can be built now, building them
	// as it goes; the second copies the built types, bounded by n.
	while (ck_hs_next(&process->cu.typenames, &it, &object)) {
		for (Candidate *c = static_cast<Typename *>(object)->first; c != nullptr; c = c->next)
			if (c->type != nullptr || type_resolve(c))
				n++;
	}
	// An empty cache is reported as an error rather than as an empty array. A non-null result is a
	// malloc'd array that the caller owns.
	if (n == 0) {
		vx_error_set(error, "No cached types found", 0);
		return nullptr;
	}
	auto **types = static_cast<vx_type **>(malloc(n * sizeof(vx_type *)));
	if (types == nullptr) {
		vx_error_set(error, "failed to allocate memory for returned array of types", 0);
		return nullptr;
	}
	size_t i = 0;
	it = CK_HS_ITERATOR_INITIALIZER;
	while (ck_hs_next(&process->cu.typenames, &it, &object)) {
		for (Candidate *c = static_cast<Typename *>(object)->first; c != nullptr && i < n; c = c->next)
			if (c->type != nullptr)
				types[i++] = c->type;
	}
	*count = i;
	return types;
}

struct vx_dwarf_die *vx_process_subprogram_get(struct vx_process *process, struct vx_dwarf_cu *cu, uint64_t pc)
{
	vx_log_debug("Searching subprograms for PC %#llx", static_cast<unsigned long long>(pc));
	// Low/high records are searched first, then range records. With a unit given, a miss in that
	// unit's record ends the first loop, and a miss in its range record ends the search. Without
	// one, every record whose unit bounds admit pc is tried in caching order.
	for (vx_process_cu_subprograms *r = process->cu.subprograms.first; r != nullptr; r = r->linkage) {
		if (outside_unit(r, cu, pc))
			continue;
		if (vx_dwarf_die *die = sorted_search(r, pc))
			return die;
		if (cu != nullptr)
			break;
	}
	for (vx_process_cu_subprograms *r = process->cu.range_subprograms.first; r != nullptr; r = r->linkage) {
		if (outside_unit(r, cu, pc))
			continue;
		if (vx_dwarf_die *die = range_search(r, pc))
			return die;
		if (cu != nullptr)
			return nullptr;
	}
	return nullptr;
}
