// Building a global-variable-cache section: every global and static
// variable of the indexed units by qualified name, with reverse lists by
// file, by unit and units by base name.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

extern "C" {
#include <ck_hs.h>
}

#include "vx/asset_gen.h"
#include "vx/bf.h"
#include "vx/dwarf.h"
#include "vx/gvc.h"
#include "vx/hash.h"
#include "vx/internal/dwarf.h"
#include "vx/internal/log.h"
#include "vx/internal/type.h"
#include "vx/misc.h"

namespace {

using namespace vxi::dwarf;

// Initial reservations and set sizes, not limits: every container grows past them.
constexpr size_t kStrtabCapacity = 65536;
constexpr unsigned long kSetCapacity = 64;
constexpr size_t kPrefixCapacity = 256;
const char *const kWho = "vx_gvc_bf_impl";

// Fields named path, name and symbol are offsets into the context's string table. reverse is first
// written out as a list start and then reused as the cursor for filling that list. sorted is the
// record's position in the written, sorted order.
struct GenFile {
	uint32_t path;
	vx_bf_build_id build;
	uint64_t build_time;
	uint32_t n_entry;
	uint32_t reverse;
	uint32_t sorted;
};

// basename points inside the same string as name. file is a file's index before sorting.
struct GenCu {
	uint32_t name;
	uint32_t basename;
	uint32_t file;
	uint64_t offset;
	uint32_t n_entry;
	uint32_t reverse;
	uint32_t sorted;
};

struct GenEntry {
	uint32_t symbol;
	uint32_t cu;
	uint64_t offset;
	// When a defining DIE is later met for this declaration, the entry is written with spec_offset
	// instead of offset.
	uint64_t spec_offset; // the defining DIE, when one was met
	bool has_spec;
};

// A string of the table (context set) or a plain pointer, as a set key.
struct Text {
	const vx_gvc_context *context;
	uint32_t strtab_offset;
	const char *text;
};

// A declaration DIE remembered by unit index and DIE offset, which together form its set key,
// along with the entry it created.
struct Declaration {
	uint32_t entry;
	uint64_t offset;
	uint32_t cu;
};

} // namespace

// texts and decls are deques because push_back leaves existing elements in place, and the two sets
// point at them. sets counts how many sets were initialised, so the destructor tears down only
// those.
struct vx_gvc_context {
	std::vector<GenFile> files;
	std::vector<GenCu> cus;
	std::vector<GenEntry> entries;
	std::vector<char> strtab;
	ck_hs_t lookup;
	std::deque<Text> texts;
	ck_hs_t declarations;
	std::deque<Declaration> decls;
	uint32_t flags = 0;
	int sets = 0;
	std::string prefix;

	~vx_gvc_context()
	{
		if (sets > 0)
			ck_hs_destroy(&lookup);
		if (sets > 1)
			ck_hs_destroy(&declarations);
	}
};

namespace {

const char *text_of(const Text *t)
{
	return t->context != nullptr ? t->context->strtab.data() + t->strtab_offset : t->text;
}

unsigned long text_hash(const void *object, unsigned long seed)
{
	const char *s = text_of(static_cast<const Text *>(object));
	return vx_murmur64a(s, strlen(s), seed);
}

bool text_equal(const void *a, const void *b)
{
	return strcmp(text_of(static_cast<const Text *>(a)), text_of(static_cast<const Text *>(b))) == 0;
}

// The DIE offset is hashed first and its hash seeds the hash of the unit index, so the same offset
// in different units gives different keys.
unsigned long decl_hash(const void *object, unsigned long seed)
{
	const auto *d = static_cast<const Declaration *>(object);
	return vx_murmur64a(&d->cu, 4, vx_murmur64a(&d->offset, 8, seed));
}

bool decl_equal(const void *a, const void *b)
{
	const auto *x = static_cast<const Declaration *>(a), *y = static_cast<const Declaration *>(b);
	return x->offset == y->offset && x->cu == y->cu;
}

// Interns a string; its offset in the table, or false.
bool text_create(vx_gvc_context *ctx, const char *s, uint32_t &offset)
{
	Text key{nullptr, 0, s};
	unsigned long hash = CK_HS_HASH(&ctx->lookup, text_hash, &key);
	if (auto *found = static_cast<const Text *>(ck_hs_get(&ctx->lookup, hash, &key))) {
		offset = found->strtab_offset;
		return true;
	}
	size_t n = strlen(s) + 1;
	// Offsets are 32-bit, so the table must not grow past UINT32_MAX bytes.
	if (ctx->strtab.size() + n > UINT32_MAX) {
		vx_log_error_in(kWho, "Failed to allocate signature");
		return false;
	}
	offset = static_cast<uint32_t>(ctx->strtab.size());
	ctx->strtab.insert(ctx->strtab.end(), s, s + n);
	ctx->texts.push_back({ctx, offset, nullptr});
	if (!ck_hs_put(&ctx->lookup, hash, &ctx->texts.back())) {
		vx_log_error_in(kWho, "Failed to apply new text %s", s);
		return false;
	}
	return true;
}

// A flag_present form counts as set with no stored value; any other form needs a nonzero value.
bool flag_set(vx_dwarf_die *die, uint64_t name)
{
	vx_dwarf_die_attr *v;
	const vx_dwarf_attribute *a;
	return vx_dwarf_die_attr_get(die, name, &v, &a) && (a->form == FORM_flag_present || v->value != 0);
}

// Reads only the DIE's abbreviation, so it tells whether the DIE carries the attribute itself,
// whatever the value.
bool own_attr(vx_dwarf_die *die, uint64_t name)
{
	const vx_dwarf_attributes &specs = die->abbrev->attributes;
	for (uint32_t i = 0; i < specs.length; i++)
		if (specs.entry[i].name == name)
			return true;
	return false;
}

bool scope_tag(uint64_t tag)
{
	return tag == TAG_class_type || tag == TAG_structure_type || tag == TAG_namespace;
}

// The qualified name of a declaration met through a reference: the names
// of its enclosing classes, structures and namespaces, outermost first.
std::string qualified(vx_dwarf_die *die)
{
	std::vector<const char *> scopes;
	unsigned depth = 0;
	for (vx_dwarf_die *p = die->parent; p != nullptr && depth < 1000; p = p->parent, depth++) {
		const char *n = scope_tag(p->tag) ? vx_dwarf_die_name(p) : nullptr;
		if (n != nullptr)
			scopes.push_back(n);
	}
	std::string s;
	for (auto it = scopes.rbegin(); it != scopes.rend(); ++it)
		s.append(*it).append("::");
	const char *n = vx_dwarf_die_name(die);
	return n != nullptr ? s + n : std::string();
}

// The declaration a DW_AT_specification names, reading its unit when it
// is not loaded (dwz partial units, members declared in another unit).
vx_dwarf_die *spec_target(vx_dwarf_die *die)
{
	vx_dwarf *owner = die->dwarf;
	if (owner != nullptr && (die->flags & VX_DWARF_DIE_F_AO_ALTERNATE))
		owner = owner->alternate;
	if (owner == nullptr)
		return nullptr;
	vx_dwarf_die *hit = vx_dwarf_die_get(owner, die->cache.ao_offset);
	if (hit == nullptr) {
		vx_dwarf_cu *cu = vx_dwarf_cu_offset(owner, die->cache.ao_offset, &hit);
		if (hit == nullptr && cu != nullptr && vx_dwarf_cu_load(cu))
			hit = vx_dwarf_die_get(owner, die->cache.ao_offset);
	}
	return hit;
}

// State for walking one unit. cu_index is the index the unit will get if it adds any entry, and
// added counts those entries.
struct Walk {
	vx_gvc_context *ctx;
	uint32_t cu_index;
	uint32_t added = 0;
};

bool add_entry(Walk &w, const std::string &symbol, uint64_t offset, uint32_t &index)
{
	uint32_t sym;
	if (!text_create(w.ctx, symbol.c_str(), sym)) {
		vx_log_error_in(kWho, "failed to create entry signature");
		return false;
	}
	index = static_cast<uint32_t>(w.ctx->entries.size());
	w.ctx->entries.push_back({sym, w.cu_index, offset, 0, false});
	w.added++;
	return true;
}

// A DIE with a specification first tries to complete a declaration of the same unit and file that
// is already stored. Otherwise it becomes a new entry named after its declaration, or is skipped
// if that has no name. Other named DIEs are entered when they are declarations, carry a constant
// value, or are variables with a location.
bool variable(Walk &w, vx_dwarf_die *die)
{
	vx_gvc_context *ctx = w.ctx;
	if (die->flags & VX_DWARF_DIE_F_SPECIFICATION) {
		vx_dwarf_die *decl = spec_target(die);
		uint64_t target = die->cache.ao_offset;
		Declaration key{0, target, w.cu_index};
		bool same_file = !(die->flags & VX_DWARF_DIE_F_AO_ALTERNATE);
		auto *found = same_file ? static_cast<Declaration *>(ck_hs_get(&ctx->declarations,
		                              CK_HS_HASH(&ctx->declarations, decl_hash, &key), &key))
		                        : nullptr;
		if (found != nullptr) {
			vx_log_debug_in(kWho, "Setting DIE %#llx specification to %#llx",
			    static_cast<unsigned long long>(target), static_cast<unsigned long long>(die->offset));
			ctx->entries[found->entry].spec_offset = die->offset;
			ctx->entries[found->entry].has_spec = true;
			return true;
		}
		vx_log_debug_in(kWho, "Variable DIE with unknown specification offset %#llx",
		    static_cast<unsigned long long>(target));
		// Declared in another unit or file: indexed by this definition.
		std::string symbol = decl != nullptr ? qualified(decl) : std::string();
		
		uint32_t index;
		// An unknown or unnamed target is skipped without failing the unit.
		return symbol.empty() || add_entry(w, symbol, die->offset, index);
	}
	const char *name = die->cache.name;
	if (name == nullptr)
		return true;
	bool declaration = flag_set(die, AT_declaration);
	bool wanted = declaration || own_attr(die, AT_const_value) || (die->tag == TAG_variable && own_attr(die, AT_location));
	if (!wanted)
		return true;
	if (declaration)
		vx_log_debug_in(kWho, "Found declaration DIE %#llx / %s", static_cast<unsigned long long>(die->offset), name);
	uint32_t index;
	// The name is qualified by the scopes the walk is inside: prefix "a::B::" and name "c" give
	// "a::B::c".
	if (!add_entry(w, ctx->prefix + name, die->offset, index))
		return false;
	if (!declaration)
		return true;
	// Only declarations are stored, so a specification DIE read later in the same unit can point
	// the entry at its definition.
	ctx->decls.push_back({index, die->offset, w.cu_index});
	Declaration *d = &ctx->decls.back();
	if (!ck_hs_put(&ctx->declarations, CK_HS_HASH(&ctx->declarations, decl_hash, d), d)) {
		vx_log_error_in(kWho, "Failed to store declaration DIE lookup for %#llx / %s",
		    static_cast<unsigned long long>(die->offset), name);
		return false;
	}
	vx_log_debug_in(kWho, "Stored declaration lookup for DIE %#llx / %s", static_cast<unsigned long long>(die->offset),
	    name);
	return true;
}

// Scopes push their name onto the prefix; variables and members make
// entries; everything else (functions included) is not entered.
bool gvc_die(Walk &w, vx_dwarf_die *die, unsigned depth)
{
	if (depth > 1000)
		return true;
	if (die->tag == TAG_variable || die->tag == TAG_member)
		return variable(w, die);
	if (!scope_tag(die->tag) && die->tag != TAG_compile_unit && die->tag != TAG_partial_unit)
		return true;
	size_t mark = w.ctx->prefix.size();
	const char *name = die->tag != TAG_compile_unit && die->tag != TAG_partial_unit ? die->cache.name : nullptr;
	if (name != nullptr)
		w.ctx->prefix.append(name).append("::");
	bool ok = true;
	for (vx_dwarf_die *c = die->children.first; ok && c != nullptr; c = c->linkage)
		ok = gvc_die(w, c, depth + 1);
	w.ctx->prefix.resize(mark);
	return ok;
}

// Called once per object by vx_ac_bf. An object without DWARF counts as success. The file record
// is kept only if at least one unit produced entries.
bool gvc_bf_impl(vx_bf *bf, const char *alias, vx_array_cu *cu_list, void *closure)
{
	auto *ctx = static_cast<vx_gvc_context *>(closure);
	vx_dwarf *dwarf = vx_bf_dwarf(bf);
	if (dwarf == nullptr) {
		vx_log_debug_in(kWho, "File %s has no DWARF information.", bf->path);
		return true;
	}
	const char *path = alias != nullptr ? alias : bf->path;
	GenFile file{};
	if (!text_create(ctx, path, file.path)) {
		vx_log_error_in(kWho, "failed to copy file name");
		vx_log_error_in(kWho, "failed to initialize record for file %s", path);
		return false;
	}
	file.build = bf->build;
	// Only whole seconds are kept here.
	file.build_time = static_cast<uint64_t>(bf->st.st_mtim.tv_sec);
	uint32_t file_index = static_cast<uint32_t>(ctx->files.size());
	vx_dwarf_cu_iterator_t it;
	uint32_t keep = (ctx->flags & VX_GVC_CONTEXT_F_KEEP_CU) ? uint32_t{VX_DWARF_CU_ITERATOR_KEEP} : 0u;
	vx_dwarf_cu_iterator_init(&it, dwarf, vx_ac_cu_filter, cu_list, keep);
	bool ok = true;
	while (ok) {
		vx_dwarf_cu *unit = vx_dwarf_cu_iterator_next(&it);
		if (unit == nullptr)
			break;
		const char *cu_name = unit->name != nullptr ? unit->name : "";
		vx_log_debug_in(kWho, "processing CU %s at offset %#llx in file %s", cu_name,
		    static_cast<unsigned long long>(unit->start), bf->path);
		// Each unit starts with an empty prefix, so names do not carry over from the last unit.
		ctx->prefix.clear();
		ctx->prefix.reserve(kPrefixCapacity);
		// Units with no entries are never pushed, so the cus.size() taken here stays the index of
		// the unit that is pushed next.
		Walk w{ctx, static_cast<uint32_t>(ctx->cus.size())};
		for (vx_dwarf_die *d = unit->die.first; ok && d != nullptr; d = d->linkage)
			ok = gvc_die(w, d, 0);
		if (ok && w.added > 0) {
			GenCu cu{};
			if (!text_create(ctx, cu_name, cu.name)) {
				vx_log_error_in(kWho, "failed to copy CU name");
				vx_log_error_in(kWho, "failed to initialize record for CU at offset %#llx in file %s",
				    static_cast<unsigned long long>(unit->start), bf->path);
				ok = false;
			} else {
				// The base name is an offset into the same stored string: "src/a.c" at offset 100
				// gives a base name at 104.
				const char *stored = ctx->strtab.data() + cu.name;
				const char *slash = strrchr(stored, '/');
				cu.basename = cu.name + (slash != nullptr ? static_cast<uint32_t>(slash + 1 - stored) : 0);
				cu.file = file_index;
				cu.offset = unit->start;
				cu.n_entry = w.added;
				ctx->cus.push_back(cu);
				file.n_entry += w.added;
			}
		}
		if (!ok)
			vx_log_error_in(kWho, "failed to process CU at offset %#llx from file %s",
			    static_cast<unsigned long long>(unit->start), bf->path);
	}
	vx_dwarf_cu_iterator_close(&it);
	if (ok && file.n_entry > 0)
		ctx->files.push_back(file);
	return ok;
}

// Unlike the header helper in file_open.cpp, this one moves the cursor past each value written.
template <typename T> void put(uint8_t *&at, T value)
{
	memcpy(at, &value, sizeof value);
	at += sizeof value;
}

} // namespace

struct vx_gvc_context *vx_gvc_context_create(uint32_t flags)
{
	auto *ctx = new (std::nothrow) vx_gvc_context;
	if (ctx == nullptr)
		return nullptr;
	ctx->flags = flags;
	// Reservations may throw, and no exception may leave this function; an allocation failure
	// becomes a null result.
	try {
		ctx->files.reserve(256);
		ctx->cus.reserve(256);
		ctx->entries.reserve(16384);
		ctx->strtab.reserve(kStrtabCapacity);
	} catch (...) {
		delete ctx;
		return nullptr;
	}
	if (!vx_ck_hs_init_capacity(&ctx->lookup, CK_HS_MODE_OBJECT | CK_HS_MODE_SPMC, text_hash, text_equal,
	        kSetCapacity)) {
		delete ctx;
		return nullptr;
	}
	ctx->sets = 1;
	if (!vx_ck_hs_init_capacity(&ctx->declarations, CK_HS_MODE_OBJECT | CK_HS_MODE_SPMC, decl_hash, decl_equal,
	        kSetCapacity)) {
		delete ctx;
		return nullptr;
	}
	ctx->sets = 2;
	return ctx;
}

void vx_gvc_context_destroy(struct vx_gvc_context *context)
{
	delete context;
}

// Allocation failures thrown while indexing are turned into a false result here.
bool vx_gvc_bf(struct vx_gvc_context *context, struct vx_bf *bf, const char *alias, struct vx_so_resolver *resolver,
    struct vx_array_cu *cu_list)
{
	try {
		return vx_ac_bf(bf, alias, resolver, cu_list, gvc_bf_impl, context);
	} catch (const std::bad_alloc &) {
		vx_log_error_in(kWho, "failed to create entry");
		return false;
	}
}

// Each unit takes 28 bytes of record plus 4 in the base-name index (32). Each entry takes 16 bytes
// of record plus a 4-byte slot in each of two reverse lists (24). The string table follows
// unchanged.
size_t vx_gvc_size(void *closure)
{
	auto *ctx = static_cast<vx_gvc_context *>(closure);
	return VX_GVC_HEADER_SIZE + 44 * ctx->files.size() + 32 * ctx->cus.size() + 24 * ctx->entries.size() +
	    ctx->strtab.size();
}

// Layout: four counts, file records by path, unit records by name, entry records by symbol, then
// one reverse area. That area holds the per-file lists, the per-unit lists from slot n_entry, the
// base-name index from slot 2×n_entry, then the string table.
bool vx_gvc_write(void *data, void *closure)
{
	auto *ctx = static_cast<vx_gvc_context *>(closure);
	const char *str = ctx->strtab.data();
	uint32_t n_file = static_cast<uint32_t>(ctx->files.size()), n_cu = static_cast<uint32_t>(ctx->cus.size()),
	         n_entry = static_cast<uint32_t>(ctx->entries.size());
	uint8_t *at = static_cast<uint8_t *>(data);
	put(at, n_file);
	put(at, n_cu);
	put(at, n_entry);
	put(at, static_cast<uint32_t>(ctx->strtab.size()));
	std::vector<uint32_t> order;
	try {
		// One index array, sized for the largest count, is reused by all four sorts.
		order.resize(std::max({n_file, n_cu, n_entry}));
	} catch (...) {
		vx_log_error("failed to sort files");
		return false;
	}
	// Stable sorting keeps equal strings in the order they were added.
	auto by = [&](uint32_t n, auto offset_of) {
		for (uint32_t i = 0; i < n; i++)
			order[i] = i;
		std::stable_sort(order.begin(), order.begin() + n,
		    [&](uint32_t a, uint32_t b) { return strcmp(str + offset_of(a), str + offset_of(b)) < 0; });
	};
	// Files by path.
	by(n_file, [&](uint32_t i) { return ctx->files[i].path; });
	uint32_t reverse = 0;
	// File lists are laid out from slot 0 in path order: files with 3 and 5 entries start at 0 and
	// 3.
	for (uint32_t k = 0; k < n_file; k++) {
		GenFile &f = ctx->files[order[k]];
		f.sorted = k;
		f.reverse = reverse;
		put(at, f.path);
		memcpy(at, f.build.id, VX_BF_BUILD_ID_MAX);
		at += VX_BF_BUILD_ID_MAX;
		put(at, f.build.length);
		put(at, f.build_time);
		put(at, f.n_entry);
		put(at, f.reverse);
		f.reverse = reverse; // the cursor for filling its list
		reverse += f.n_entry;
	}
	// CUs by name.
	by(n_cu, [&](uint32_t i) { return ctx->cus[i].name; });
	// Unit lists start after the per-file lists, so with 8 entries the first unit's list starts at
	// slot 8.
	reverse = n_entry;
	for (uint32_t k = 0; k < n_cu; k++) {
		GenCu &c = ctx->cus[order[k]];
		c.sorted = k;
		// Units refer to their file by its sorted position, so the file pass must run first.
		put(at, ctx->files[c.file].sorted);
		put(at, c.name);
		put(at, c.basename);
		put(at, c.offset);
		put(at, c.n_entry);
		put(at, reverse);
		c.reverse = reverse;
		reverse += c.n_entry;
	}
	uint8_t *entries = at;
	uint8_t *rev = entries + size_t{VX_GVC_ENTRY_SIZE} * n_entry;
	auto rev_put = [&](uint32_t index, uint32_t value) { memcpy(rev + 4 * size_t{index}, &value, 4); };
	// Units by base name, as name-sorted indexes.
	by(n_cu, [&](uint32_t i) { return ctx->cus[i].basename; });
	// In base-name order, each slot holds that unit's position in the name-sorted unit records.
	for (uint32_t k = 0; k < n_cu; k++)
		rev_put(2 * n_entry + k, ctx->cus[order[k]].sorted);
	// Entries by symbol, each appended to its unit's and its file's list.
	by(n_entry, [&](uint32_t i) { return ctx->entries[i].symbol; });
	// Entry k is written in symbol order and appended to its unit's and its file's lists through
	// their cursors, so each list comes out sorted by symbol.
	for (uint32_t k = 0; k < n_entry; k++) {
		const GenEntry &e = ctx->entries[order[k]];
		GenCu &c = ctx->cus[e.cu];
		put(at, e.symbol);
		put(at, c.sorted);
		put(at, e.has_spec ? e.spec_offset : e.offset);
		rev_put(c.reverse++, k);
		rev_put(ctx->files[c.file].reverse++, k);
	}
	// The string table goes last, after the base-name index, and record fields keep their offsets
	// into it.
	memcpy(rev + 4 * (2 * size_t{n_entry} + n_cu), str, ctx->strtab.size());
	return true;
}
