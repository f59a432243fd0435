// The symbol cache of a file: records indexed by name and by address,
// loaded once from the adapter's symbol tables.
#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "acf/an_qsort.h"
#include "vx/internal/bf.h"
#include "vx/internal/log.h"

namespace {

// Address order; at one address zero-size records first, then the sized
// ones smallest first, then by where their names lie, which tells the
// records of one address and size apart (the cache holds one record of a
// name at an address), so that a copy of a record finds it again.
int symbol_order(struct vx_bf_symbol *const *pa, struct vx_bf_symbol *const *pb)
{
	const struct vx_bf_symbol *a = *pa, *b = *pb;
	if (a->address != b->address)
		return a->address < b->address ? -1 : 1;
	if ((a->size == 0) != (b->size == 0))
		return a->size == 0 ? -1 : 1;
	if (a->size != b->size)
		return a->size < b->size ? -1 : 1;
	if (a->name != b->name)
		return std::less<const char *>()(a->name, b->name) ? -1 : 1;
	return 0;
}

} // namespace

AN_QSORT_DEFINE(an_qsort_symtab, struct vx_bf_symbol *, symbol_order)

namespace {

bool address_reserve(struct vx_bf_symbol_cache *cache)
{
	auto &a = cache->address;
	if (a.length < a.capacity)
		return true;
	size_t capacity = 2 * (a.capacity + 1);
	auto *grown = static_cast<struct vx_bf_symbol **>(vx_bf_malloc(capacity * sizeof *a.symbol));
	if (grown == nullptr)
		return false;
	if (a.length != 0)
		memcpy(grown, a.symbol, a.length * sizeof *a.symbol);
	vx_bf_free(a.symbol, 0, false);
	a.symbol = grown;
	a.capacity = capacity;
	return true;
}

struct vx_bf_symbol *make_record(struct vx_bf *bf, const struct vx_bf_symbol *symbol,
    struct vx_bf_section *section, const void *raw, size_t raw_size)
{
	if (raw == nullptr)
		raw_size = 0;
	if (raw_size > SIZE_MAX - sizeof(struct vx_bf_symbol))
		return nullptr;
	auto *record = static_cast<struct vx_bf_symbol *>(vx_bf_malloc(sizeof(struct vx_bf_symbol) + raw_size));
	if (record == nullptr)
		return nullptr;
	*record = {};
	// The cache owns the demangled names of its records.
	if (symbol->demangle != nullptr && symbol->demangle != symbol->name) {
		record->demangle = strdup(symbol->demangle);
		if (record->demangle == nullptr) {
			vx_bf_free(record, 0, false);
			return nullptr;
		}
	} else {
		record->demangle = symbol->demangle;
	}
	record->bf = bf;
	record->section = section;
	record->name = symbol->name;
	record->flags = symbol->flags;
	record->address = symbol->address;
	record->size = symbol->size;
	if (raw_size != 0) {
		record->md = record + 1;
		memcpy(record->md, raw, raw_size);
	}
	return record;
}

void drop_record(struct vx_bf_symbol *record)
{
	if (record->demangle != record->name)
		free(record->demangle);
	vx_bf_free(record, 0, false);
}

// The later copies of a name (the name index holds the first) are kept at
// each address they name once: a local symbol that .symtab and .dynsym
// both list, or one of a name shared with an earlier symbol elsewhere,
// leaves one record, the first cached.
void drop_repeated_copies(struct vx_bf_symbol_cache *cache)
{
	auto &a = cache->address;
	std::vector<size_t> later;
	for (size_t i = 0; i < a.length; i++)
		if (vx_bf_name_table_get(&cache->name, a.symbol[i]->name) != a.symbol[i])
			later.push_back(i);
	std::stable_sort(later.begin(), later.end(), [&a](size_t x, size_t y) {
		int c = strcmp(a.symbol[x]->name, a.symbol[y]->name);
		return c != 0 ? c < 0 : a.symbol[x]->address < a.symbol[y]->address;
	});
	bool dropped = false;
	for (size_t k = 1; k < later.size(); k++) {
		struct vx_bf_symbol *kept = a.symbol[later[k - 1]], *copy = a.symbol[later[k]];
		if (copy->address == kept->address && strcmp(copy->name, kept->name) == 0) {
			drop_record(copy);
			// The run's first stays in later[k - 1] for the next comparison.
			a.symbol[later[k]] = nullptr;
			later[k] = later[k - 1];
			dropped = true;
		}
	}
	if (!dropped)
		return;
	size_t n = 0;
	for (size_t i = 0; i < a.length; i++)
		if (a.symbol[i] != nullptr)
			a.symbol[n++] = a.symbol[i];
	a.length = n;
}

// Thread-local records stay out of the array address lookups search: their
// offsets, taken for addresses, overlap code, where they would answer for a
// pc or hide the function that holds it.
bool index_addresses(struct vx_bf_symbol_cache *cache)
{
	const auto &a = cache->address;
	auto &s = cache->search;
	auto located = [](const struct vx_bf_symbol *r) { return (r->flags & VX_BF_SYMBOL_F_TLS) == 0; };
	size_t n = static_cast<size_t>(std::count_if(a.symbol, a.symbol + a.length, located));
	vx_bf_free(s.symbol, 0, false);
	s.symbol = nullptr;
	s.length = 0;
	if (n == 0)
		return true;
	s.symbol = static_cast<struct vx_bf_symbol **>(vx_bf_malloc(n * sizeof *s.symbol));
	if (s.symbol == nullptr)
		return false;
	std::copy_if(a.symbol, a.symbol + a.length, s.symbol, located);
	s.length = n;
	return true;
}

bool loaded(struct vx_bf *bf)
{
	return (bf->state & VX_BF_STATE_SYMTAB) || vx_bf_symtab(bf);
}

// Binary search of the address array: a record whose range holds rel, or a
// zero-size record at rel, is a hit and stands. A search that ends on a
// zero-size record below rel (a label inside a function) steps back over
// the zero-size records before it to the sized record they follow, which
// answers when it holds rel.
struct vx_bf_symbol *containing(const struct vx_bf_symbol_cache *cache, uint64_t rel)
{
	struct vx_bf_symbol **s = cache->search.symbol;
	size_t low = 0, high = cache->search.length;
	while (low < high) {
		size_t mid = (low + high) / 2;
		if (rel < s[mid]->address)
			high = mid;
		else if (rel - s[mid]->address < s[mid]->size || (s[mid]->size == 0 && rel == s[mid]->address))
			return s[mid];
		else
			low = mid + 1;
	}
	// s[low - 1] is the last record the search passed over.
	if (low == 0 || s[low - 1]->size != 0)
		return nullptr;
	size_t i = low - 1;
	while (i > 0 && s[i]->size == 0)
		i--;
	return s[i]->size != 0 && rel - s[i]->address < s[i]->size ? s[i] : nullptr;
}

} // namespace

bool vx_bf_symbol_cache(struct vx_bf *bf, const struct vx_bf_symbol *symbol,
    struct vx_bf_section *section, const void *raw, size_t raw_size)
{
	struct vx_bf_symbol_cache *cache = &bf->symbol_cache;
	if (symbol->name == nullptr || symbol->name[0] == '\0')
		return false;
	const char *name = symbol->name;
	bool keyed = vx_bf_name_key_ok(name);
	auto *first = keyed ? static_cast<struct vx_bf_symbol *>(vx_bf_name_table_get(&cache->name, name)) : nullptr;
	// The first symbol of a name holds the name index. One of that name at
	// its address adds nothing (.symtab and .dynsym both list every
	// exported symbol); one elsewhere (a local symbol of one name in two
	// units) is kept for the address index only, unless it is thread-local:
	// its value is an offset in a TLS block, which no address lookup asks
	// for.
	if (first != nullptr && (first->address == symbol->address || (symbol->flags & VX_BF_SYMBOL_F_TLS)))
		return true;

	struct vx_bf_symbol *record = make_record(bf, symbol, section, raw, raw_size);
	if (record == nullptr)
		return false;
	bool named = keyed && first == nullptr;
	if (!address_reserve(cache) || (named && !vx_bf_name_table_put(&cache->name, name, record))) {
		drop_record(record);
		return false;
	}
	cache->address.symbol[cache->address.length++] = record;
	vx_log_debug("[%s] [%lu / %zu] Caching symbol [%s] @ [abs %#lx => rel %#lx] len %#lx",
	    bf->basename, static_cast<unsigned long>(ck_ht_count(&cache->name)), cache->address.length,
	    record->name, static_cast<unsigned long>(record->address),
	    static_cast<unsigned long>(record->address), static_cast<unsigned long>(record->size));
	return true;
}

bool vx_bf_symbol_cache_hint(struct vx_bf *bf, size_t count)
{
	if (count > UINT64_MAX / 2)
		return false;
	return ck_ht_grow_spmc(&bf->symbol_cache.name, 2 * static_cast<uint64_t>(count));
}

bool vx_bf_symtab(struct vx_bf *bf)
{
	if (bf->state & VX_BF_STATE_SYMTAB)
		return true;
	// A failed load is final.
	if (bf->state & VX_BF_STATE_SYMTAB_FAILED)
		return false;
	if (bf->pair != nullptr)
		vx_bf_symtab(bf->pair);
	size_t n = bf->adapter->symtab != nullptr ? bf->adapter->symtab(bf, nullptr, nullptr) : 0;
	if (n == 0) {
		bf->state |= VX_BF_STATE_SYMTAB_FAILED;
		return false;
	}
	drop_repeated_copies(&bf->symbol_cache);
	an_qsort_symtab(bf->symbol_cache.address.symbol, bf->symbol_cache.address.length);
	if (!index_addresses(&bf->symbol_cache)) {
		vx_log_error("[%s] Failed to allocate the symbol address index.", bf->basename);
		bf->state |= VX_BF_STATE_SYMTAB_FAILED;
		return false;
	}
	bf->state |= VX_BF_STATE_SYMTAB;
	return true;
}

struct vx_bf_symbol *vx_bf_symbol_name_get(struct vx_bf *bf, const char *name)
{
	if (name == nullptr || name[0] == '\0')
		return nullptr;
	if (bf->pair != nullptr) {
		struct vx_bf_symbol *hit = vx_bf_symbol_name_get(bf->pair, name);
		if (hit != nullptr)
			return hit;
	}
	if (!loaded(bf))
		return nullptr;
	return static_cast<struct vx_bf_symbol *>(vx_bf_name_table_get(&bf->symbol_cache.name, name));
}

struct vx_bf_symbol *vx_bf_symbol_address_get(struct vx_bf *bf, uint64_t address)
{
	bool have = loaded(bf);
	// A stripped file still answers from its debug file.
	if (bf->pair != nullptr) {
		struct vx_bf_symbol *hit = vx_bf_symbol_address_get(bf->pair, address);
		if (hit != nullptr)
			return hit;
	}
	if (!have) {
		vx_log_debug("%s => %#lx: No symbols.", bf->basename, static_cast<unsigned long>(address));
		return nullptr;
	}
	uint64_t rel = address - bf->map + bf->base.vaddr_64;
	struct vx_bf_symbol *hit = containing(&bf->symbol_cache, rel);
	vx_log_debug("%s => %#lx (as %#llx) %s%s", bf->basename, static_cast<unsigned long>(address),
	    static_cast<unsigned long long>(rel), hit != nullptr ? "found => " : "not found",
	    hit != nullptr ? hit->name : "");
	return hit;
}

namespace {

// The cache's record a symbol stands for: itself when it is one, the record
// a copy was taken from (the resolver's, the iterator's), or null for a
// symbol the loaded cache does not hold.
struct vx_bf_symbol *record_of(struct vx_bf_symbol *symbol)
{
	const struct vx_bf *bf = symbol->bf;
	if (bf == nullptr || !(bf->state & VX_BF_STATE_SYMTAB))
		return nullptr;
	struct vx_bf_symbol *const *s = bf->symbol_cache.address.symbol;
	size_t low = 0, high = bf->symbol_cache.address.length;
	while (low < high) {
		size_t mid = (low + high) / 2;
		int order = symbol_order(&s[mid], &symbol);
		if (order == 0)
			return s[mid];
		if (order < 0)
			low = mid + 1;
		else
			high = mid;
	}
	return nullptr;
}

const char *demangle_record(struct vx_bf_symbol *symbol)
{
	if (symbol->demangle != nullptr)
		return symbol->demangle;
	const char *name = symbol->name;
	// A mangled name goes to the demangler whole; when it cannot be read
	// (a version suffix is no part of the mangling) the raw name answers.
	if (strncmp(name, "_Z", 2) == 0) {
		int status = 0;
		char *out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
		if (out == nullptr || status != 0) {
			free(out);
			return name;
		}
		symbol->demangle = out;
		return out;
	}
	// Any other name is cut before its symbol version.
	const char *at = strchr(name, '@');
	if (at == nullptr) {
		symbol->demangle = const_cast<char *>(name);
		return name;
	}
	char *cut = strndup(name, static_cast<size_t>(at - name));
	if (cut == nullptr)
		return name;
	symbol->demangle = cut;
	return cut;
}

} // namespace

// A copy's name is made in the record it was taken from, once, and freed
// with the file; the copy borrows it.
const char *vx_bf_symbol_demangle(struct vx_bf_symbol *symbol)
{
	if (symbol->demangle != nullptr)
		return symbol->demangle;
	struct vx_bf_symbol *record = record_of(symbol);
	if (record == nullptr || record == symbol)
		return demangle_record(symbol);
	const char *name = demangle_record(record);
	symbol->demangle = record->demangle;
	return name;
}

bool vx_bf_symbol_iterator_init(struct vx_bf_symbol_iterator *it, struct vx_bf *bf)
{
	it->bf = bf;
	it->index = 0;
	return loaded(bf);
}

enum vx_bf_iterator_result vx_bf_symbol_iterator_next(struct vx_bf_symbol_iterator *it,
    struct vx_bf_symbol *symbol)
{
	const auto &a = it->bf->symbol_cache.address;
	if (it->index >= a.length)
		return VX_BF_ITER_DONE;
	*symbol = *a.symbol[it->index++];
	return VX_BF_ITER_OK;
}

void vx_bf_symbol_cache_deinit(struct vx_bf *, struct vx_bf_symbol_cache *cache)
{
	vx_bf_name_table_deinit(&cache->name);
	for (size_t i = 0; i < cache->address.length; i++)
		drop_record(cache->address.symbol[i]);
	vx_bf_free(cache->address.symbol, 0, false);
	vx_bf_free(cache->search.symbol, 0, false);
	cache->search.symbol = nullptr;
	cache->search.length = 0;
	cache->address.symbol = nullptr;
	cache->address.length = 0;
	cache->address.capacity = 0;
}
