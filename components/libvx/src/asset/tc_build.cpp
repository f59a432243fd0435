// Building a type-cache section: definitions that some declaration of the
// indexed files asks for, keyed by signature.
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
#include "vx/hash.h"
#include "vx/internal/log.h"
#include "vx/internal/type.h"
#include "vx/misc.h"
#include "vx/tc.h"

namespace {

using namespace vxi::dwarf;

// One record per processed binary. outputs counts matched entries in it; index is set only while
// writing, and only for files that have outputs.
struct GenFile {
	char path[VX_BF_PATH_MAX];
	vx_bf_build_id build;
	uint64_t build_time;
	uint32_t outputs;
	uint32_t index;
};

// One record per unit walked. offset is the unit's start in the binary's DWARF; outputs and index
// work as they do for files.
struct GenCu {
	GenFile *file;
	uint64_t offset;
	uint32_t outputs;
	uint32_t index;
};

enum EntryType { ENTRY_TYPE_DECLARATION = 0, ENTRY_TYPE_SPECIFICATION = 1 };

// cu and offset are set only once the entry is a specification. output marks that the entry is
// already in ctx->matches.
struct GenEntry {
	std::string signature; // with its NUL
	EntryType type;
	GenCu *cu;
	uint64_t offset;
	bool output;
};

// Initial capacity of the hash set and the reserved size of the match list. Both grow past these
// values as needed.
constexpr unsigned long kSetCapacity = 64;
constexpr size_t kMatchCapacity = 1024;

unsigned long entry_hash(const void *object, unsigned long seed)
{
	const std::string &s = static_cast<const GenEntry *>(object)->signature;
	return vx_murmur64a(s.data(), s.size(), seed);
}

// strcmp stops at the first NUL, so two signatures count as equal up to their terminators.
bool entry_equal(const void *a, const void *b)
{
	return strcmp(static_cast<const GenEntry *>(a)->signature.c_str(),
	           static_cast<const GenEntry *>(b)->signature.c_str()) == 0;
}

// A flag counts as set when the attribute is present and either has the flag_present form, which
// stores no value, or has a nonzero value.
bool flag_set(vx_dwarf_die *die, uint64_t name)
{
	vx_dwarf_die_attr *v;
	const vx_dwarf_attribute *a;
	return vx_dwarf_die_attr_get(die, name, &v, &a) && (a->form == FORM_flag_present || v->value != 0);
}

bool cacheable(uint64_t tag)
{
	return tag == TAG_class_type || tag == TAG_enumeration_type || tag == TAG_structure_type ||
	    tag == TAG_union_type;
}

} // namespace

// Deques keep element addresses stable on push_back and on pop_back of the last element. This
// matters because the hash set, GenCu::file, GenEntry::cu and matches all hold pointers into them.
struct vx_tc_context {
	ck_hs_t cache;
	std::deque<GenFile> files;
	uint32_t n_output_file = 0;
	std::deque<GenCu> cus;
	uint32_t n_output_cu = 0;
	std::deque<GenEntry> entries;
	std::vector<GenEntry *> matches;
	uint32_t strtab_len = 0;
	// One signature buffer for the whole build.
	char *sig = nullptr;
	size_t sig_capacity = 0;
	size_t sig_length = 0;
	// Lets the destructor tell whether the hash set was ever initialized.
	bool set_ready = false;

	~vx_tc_context()
	{
		if (set_ready)
			ck_hs_destroy(&cache);
		free(sig);
	}
};

namespace {

const char *const kWho = "vx_tc_bf_impl";

// Adds an entry to the output at most once. The first match in a unit or a file counts that unit
// or file for output, and a file's path plus its NUL is added to strtab_len only on the file's
// first match.
void gen_match(vx_tc_context *ctx, GenEntry *e)
{
	if (e->output)
		return;
	ctx->matches.push_back(e);
	e->output = true;
	if (e->cu->outputs++ == 0)
		ctx->n_output_cu++;
	GenFile *f = e->cu->file;
	if (f->outputs++ == 0) {
		ctx->n_output_file++;
		ctx->strtab_len += static_cast<uint32_t>(strlen(f->path) + 1);
	}
	ctx->strtab_len += static_cast<uint32_t>(e->signature.size());
}

// The hash is handed back so that store can reuse it.
GenEntry *find(vx_tc_context *ctx, const GenEntry &key, unsigned long &hash)
{
	hash = CK_HS_HASH(&ctx->cache, entry_hash, &key);
	return static_cast<GenEntry *>(ck_hs_get(&ctx->cache, hash, &key));
}

// The entry is moved into the deque first so the set holds its lasting address. If the put fails,
// the deque element is dropped again.
bool store(vx_tc_context *ctx, GenEntry &&key, unsigned long hash, const char *what)
{
	ctx->entries.push_back(std::move(key));
	GenEntry *e = &ctx->entries.back();
	if (!ck_hs_put(&ctx->cache, hash, e)) {
		vx_log_error_in(kWho, "failed to store %s %s", what, e->signature.c_str());
		ctx->entries.pop_back();
		return false;
	}
	return true;
}

// One named class, structure, union or enumeration DIE.
bool tc_die(vx_tc_context *ctx, GenCu *cu, vx_dwarf_die *die)
{
	bool declaration = flag_set(die, AT_declaration);
	const char *name = vx_dwarf_die_name(die);
	if (name == nullptr || name[0] == '\0') {
		if (declaration)
			vx_log_debug_in(kWho, "ignoring declaration DIE with empty signature");
		else
			vx_log_debug_in(kWho, "ignoring specification DIE with empty signature");
		return true;
	}
	if (!vx_tc_signature(die, &ctx->sig, &ctx->sig_capacity, &ctx->sig_length, kWho)) {
		if (declaration)
			vx_log_error_in(kWho, "failed to create signature for declaration DIE");
		else
			vx_log_error_in(kWho, "failed to create signature for specification DIE %s", name);
		return false;
	}
	// The key starts as a declaration with no unit; the definition branch fills in the unit and
	// offset.
	GenEntry key{std::string(ctx->sig, ctx->sig_length), ENTRY_TYPE_DECLARATION, nullptr, 0, false};
	unsigned long hash;
	GenEntry *found = find(ctx, key, hash);
	const char *sig = key.signature.c_str();
	if (!declaration) {
		if (found == nullptr) {
			vx_log_debug_in(kWho, "creating specification %s", sig);
			key.type = ENTRY_TYPE_SPECIFICATION;
			key.cu = cu;
			key.offset = die->offset;
			return store(ctx, std::move(key), hash, "specification");
		}
		if (found->type == ENTRY_TYPE_DECLARATION) {
			found->type = ENTRY_TYPE_SPECIFICATION;
			found->cu = cu;
			found->offset = die->offset;
			gen_match(ctx, found);
		} else {
			vx_log_debug_in(kWho, "duplicate specification for signature %s", sig);
		}
		return true;
	}
	if (found == nullptr) {
		vx_log_debug_in(kWho, "creating declaration %s", sig);
		return store(ctx, std::move(key), hash, "declaration");
	}
	vx_log_debug_in(kWho, "found match for declaration %s", sig);
	if (found->type == ENTRY_TYPE_DECLARATION)
		vx_log_debug_in(kWho, "declaration %s already exists", sig);
	else if (found->output)
		vx_log_debug_in(kWho, "specification %s will already be output", sig);
	else
		gen_match(ctx, found);
	return true;
}

// Depth first over a unit's DIEs, parents before children. Subprograms are
// not entered: a function-local type must not stand for a global one.
bool tc_walk(vx_tc_context *ctx, GenCu *cu, vx_dwarf_die *first)
{
	std::vector<vx_dwarf_die *> stack;
	for (vx_dwarf_die *d = first; d != nullptr; d = d->linkage)
		stack.push_back(d);
	std::reverse(stack.begin(), stack.end());
	while (!stack.empty()) {
		vx_dwarf_die *die = stack.back();
		stack.pop_back();
		if (cacheable(die->tag) && !tc_die(ctx, cu, die))
			return false;
		if (die->tag == TAG_subprogram)
			continue;
		size_t mark = stack.size();
		for (vx_dwarf_die *c = die->children.first; c != nullptr; c = c->linkage)
			stack.push_back(c);
		std::reverse(stack.begin() + static_cast<ptrdiff_t>(mark), stack.end());
	}
	return true;
}

// Called once for each binary. alias, when given, is the path recorded in place of bf->path. A
// binary without DWARF adds no record and does not count as a failure.
bool tc_bf_impl(vx_bf *bf, const char *alias, vx_array_cu *cu_list, void *closure)
{
	auto *ctx = static_cast<vx_tc_context *>(closure);
	vx_log_debug_in(kWho, "type cache processing file %s", bf->path);
	vx_dwarf *dwarf = vx_bf_dwarf(bf);
	if (dwarf == nullptr) {
		vx_log_debug_in(kWho, "File %s has no DWARF information.", bf->path);
		return true;
	}
	const char *path = alias != nullptr ? alias : bf->path;
	ctx->files.push_back({});
	GenFile *file = &ctx->files.back();
	if (vx_strncpy(file->path, sizeof file->path, path) >= sizeof file->path) {
		vx_log_error_in(kWho, "file path %s exceeded maximum length", path);
		vx_log_error_in(kWho, "failed to initialize record for file %s", path);
		ctx->files.pop_back();
		return false;
	}
	file->build = bf->build;
	// Only the mtime seconds are recorded. The reader compares them with the opened file to detect
	// changes made since the build.
	file->build_time = static_cast<uint64_t>(bf->st.st_mtim.tv_sec);
	vx_dwarf_cu_iterator_t it;
	vx_dwarf_cu_iterator_init(&it, dwarf, vx_ac_cu_filter, cu_list, 0);
	bool ok = true;
	while (vx_dwarf_cu *unit = vx_dwarf_cu_iterator_next(&it)) {
		vx_log_debug_in(kWho, "processing CU at offset %#llx in file %s", static_cast<unsigned long long>(unit->start),
		    bf->path);
		// The unit record is pushed before the walk so that entries created during the walk can
		// point at it.
		ctx->cus.push_back({file, unit->start, 0, 0});
		if (!tc_walk(ctx, &ctx->cus.back(), unit->die.first)) {
			vx_log_error_in(kWho, "failed to process CU at offset %#llx from file %s",
			    static_cast<unsigned long long>(unit->start), bf->path);
			ok = false;
			break;
		}
	}
	vx_dwarf_cu_iterator_close(&it);
	return ok;
}

template <typename T> void put(uint8_t *&at, T value)
{
	memcpy(at, &value, sizeof value);
	at += sizeof value;
}

} // namespace

struct vx_tc_context *vx_tc_context_init(void)
{
	auto *ctx = new (std::nothrow) vx_tc_context;
	if (ctx == nullptr)
		return nullptr;
	if (!vx_ck_hs_init_capacity(&ctx->cache, CK_HS_MODE_OBJECT | CK_HS_MODE_SPMC, entry_hash, entry_equal,
	        kSetCapacity)) {
		delete ctx;
		return nullptr;
	}
	ctx->set_ready = true;
	try {
		ctx->matches.reserve(kMatchCapacity);
	} catch (...) {
		delete ctx;
		return nullptr;
	}
	return ctx;
}

void vx_tc_context_destroy(struct vx_tc_context *context)
{
	delete context;
}

// Catches bad_alloc thrown by the deque, vector and string pushes during the walk.
bool vx_tc_bf(struct vx_tc_context *context, struct vx_bf *bf, const char *alias, struct vx_so_resolver *resolver,
    struct vx_array_cu *cu_list)
{
	try {
		return vx_ac_bf(bf, alias, resolver, cu_list, tc_bf_impl, context);
	} catch (const std::bad_alloc &) {
		vx_log_error_in(kWho, "failed to create file record");
		return false;
	}
}

// Has to equal exactly what vx_tc_write emits: the header, then the file, unit and entry records,
// then the string table.
size_t vx_tc_size(void *closure)
{
	auto *ctx = static_cast<vx_tc_context *>(closure);
	return VX_TC_HEADER_SIZE + size_t{VX_TC_FILE_SIZE} * ctx->n_output_file + size_t{VX_TC_CU_SIZE} * ctx->n_output_cu +
	    size_t{VX_TC_ENTRY_SIZE} * ctx->matches.size() + ctx->strtab_len;
}

// The loops must run in this order. Unit records use c.file->index, which is set in the file loop,
// and entries use cu->index, which is set in the unit loop. Strings are placed in the same order:
// file paths first, then signatures.
bool vx_tc_write(void *data, void *closure)
{
	auto *ctx = static_cast<vx_tc_context *>(closure);
	uint8_t *at = static_cast<uint8_t *>(data);
	uint32_t n_match = static_cast<uint32_t>(ctx->matches.size());
	put(at, ctx->n_output_file);
	put(at, ctx->n_output_cu);
	put(at, n_match);
	put(at, ctx->strtab_len);
	uint8_t *strtab = at + size_t{VX_TC_FILE_SIZE} * ctx->n_output_file + size_t{VX_TC_CU_SIZE} * ctx->n_output_cu +
	    size_t{VX_TC_ENTRY_SIZE} * n_match;
	uint32_t str_at = 0;
	auto add_string = [&](const char *s, size_t n) {
		uint32_t offset = str_at;
		memcpy(strtab + str_at, s, n);
		str_at += static_cast<uint32_t>(n);
		return offset;
	};
	uint32_t index = 0;
	for (GenFile &f : ctx->files) {
		vx_log_debug("file %s has %u outputs", f.path, f.outputs);
		if (f.outputs == 0)
			continue;
		f.index = index++;
		vx_log_debug("output file %u: %s", f.index, f.path);
		vx_log_debug("Writing file path %s to offset %#llx", f.path, static_cast<unsigned long long>(str_at));
		put(at, add_string(f.path, strlen(f.path) + 1));
		// The id is written as its full fixed-size buffer, followed by its length.
		memcpy(at, f.build.id, VX_BF_BUILD_ID_MAX);
		at += VX_BF_BUILD_ID_MAX;
		put(at, f.build.length);
		put(at, f.build_time);
	}
	index = 0;
	for (GenCu &c : ctx->cus) {
		if (c.outputs == 0)
			continue;
		vx_log_debug("CU with offset %#llx in file %s has %u outputs", static_cast<unsigned long long>(c.offset),
		    c.file->path, c.outputs);
		c.index = index++;
		put(at, c.offset);
		put(at, c.file->index);
	}
	// Entries are sorted by signature with strcmp, which is the order the reader's binary search
	// requires.
	std::sort(ctx->matches.begin(), ctx->matches.end(),
	    [](const GenEntry *a, const GenEntry *b) { return strcmp(a->signature.c_str(), b->signature.c_str()) < 0; });
	for (GenEntry *e : ctx->matches) {
		vx_log_debug("declaration match with signature %s, CU %u, offset %#llx", e->signature.c_str(), e->cu->index,
		    static_cast<unsigned long long>(e->offset));
		vx_log_debug("writing signature %s to offset %#tx", e->signature.c_str(), static_cast<ptrdiff_t>(str_at));
		put(at, add_string(e->signature.data(), e->signature.size()));
		put(at, e->cu->index);
		put(at, e->offset);
	}
	return true;
}
