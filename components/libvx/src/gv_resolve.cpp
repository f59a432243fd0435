// Global and thread-local variables of a process by name, object and unit:
// from the asset index, else from the mapped files' symbol tables.
#include <cstdlib>

#include "vx/asset.h"
#include "vx/bf.h"
#include "vx/dwarf_frame.h"
#include "vx/gv.h"
#include "vx/internal/log.h"
#include "vx/internal/process.h"
#include "vx/pmap.h"
#include "vx/process.h"
#include "vx/type.h"
#include "vx/variable.h"

namespace {

// The log category for the query helpers below.
const char *const kResolve = "vx_gv_resolve";

// Keeps a null name printable in log lines.
const char *nz(const char *s)
{
	return s != nullptr ? s : "(null)";
}

enum class Outcome { ok, failed };

// Files the variable under tls or global; on failure the variable is
// destroyed.
Outcome store(vx_gv_resolver *r, vx_gv_query *q, vx_variable *v)
{
	// The query's closure travels with the variable, so the iterator can hand it back later.
	vx_gv_resolver_entry entry{v, q->closure};
	if (v->tls ? !vx_array_gv_resolver_append(&r->tls, &entry) : !vx_array_gv_resolver_append(&r->global, &entry)) {
		if (v->tls)
			vx_log_error_in(kResolve, "Failed to store TLS variable.");
		else
			vx_log_error_in(kResolve, "Failed to store global variable.");
		vx_variable_destroy(v);
		return Outcome::failed;
	}
	// The caller's pointer is filled only once the variable is stored.
	if (q->populate != nullptr)
		*q->populate = v;
	return Outcome::ok;
}

// The query answered from the symbol tables of the mapped files; a name
// found nowhere is an answer too.
Outcome symtab_query(vx_gv_resolver *r, vx_process *process, vx_gv_query *q)
{
	// A query without a symbol name needs no lookup and counts as answered.
	if (q->symbol == nullptr)
		return Outcome::ok;
	// The lookup starts at the executable's map; a null q->object leaves the object open.
	vx_pmap *map = vx_pmap_get(process, VX_PMAP_EXECUTABLE);
	const char *object_path = nullptr;
	vx_bf *host = nullptr;
	uint64_t address = 0;
	vx_bf_symbol *symbol =
	    map != nullptr ? vx_pmap_symbol_name(map, q->object, q->symbol, &object_path, &host, &address) : nullptr;
	if (symbol == nullptr) {
		vx_log_debug_in(kResolve, "No matches found in symbol table for query %s / %s / %s", nz(q->symbol),
		    nz(q->object), nz(q->cu));
		return Outcome::ok;
	}
	// The object name is taken from the query, else from the lookup's path, else from the matched
	// file's own path.
	const char *object = q->object != nullptr ? q->object : object_path != nullptr ? object_path : host->path;
	vx_log_debug_in(kResolve, "Found global variable %s in object %s at offset %#llx", q->symbol, nz(object),
	    static_cast<unsigned long long>(address));
	bool tls = (symbol->flags & VX_BF_SYMBOL_F_TLS) != 0;
	// Returning ok here stores nothing, yet the caller still counts the query as resolved.
	if (!tls && (q->flags & VX_GV_QUERY_F_TLS)) {
		vx_log_error_in(kResolve,
		    "Ignoring requested TLS variable %s because it is not listed as a TLS variable in symbol table",
		    q->symbol);
		return Outcome::ok;
	}
	auto *v = static_cast<vx_variable *>(calloc(1, sizeof(vx_variable)));
	if (v == nullptr)
		return Outcome::failed;
	v->name = symbol->name;
	v->address = address;
	// A symbol table carries no type, so the variable gets the bottom type.
	v->type = vx_type_bottom();
	v->dwarf = vx_bf_dwarf(host);
	v->context.type = VX_VARIABLE_CONTEXT_PROCESS;
	v->context.process = process;
	v->context.obj_name = object;
	v->tls = tls;
	return store(r, q, v);
}

// The query answered from the asset index. A variable that is not
// thread-local when one is wanted sends the query to the symbol tables
// (once), whose answer then stands for the query (answered).
Outcome asset_query(vx_gv_resolver *r, vx_process *process, vx_gv_query *q, bool *answered)
{
	vx_asset_gv_iterator it;
	vx_asset *asset = vx_asset_monolithic_instance();
	// Without the monolithic asset, the whole query fails.
	if (asset == nullptr || !vx_asset_gv_iterator_init(&it, asset, q)) {
		vx_log_error_in(kResolve, "Failed to initialize global variable iterator.");
		return Outcome::failed;
	}
	Outcome outcome = Outcome::ok;
	bool symtab_asked = false;
	vx_gvc_iterator_entry e;
	for (;;) {
		vx_asset_gv_iterator_result next = vx_asset_gv_iterator_next(&it, &e);
		if (next == VX_ASSET_GV_ITERATOR_ERROR) {
			vx_log_error_in(kResolve, "Error reading global variables.");
			outcome = Outcome::failed;
			break;
		}
		if (next == VX_ASSET_GV_ITERATOR_DONE) {
			vx_log_debug_in(kResolve, "Done reading global variables.");
			break;
		}
		// Any entry without loaded DWARF data stops the walk with failure, even after earlier
		// entries were stored.
		if (!(e.flags & VX_GVC_ENTRY_F_LOADED) || e.dwarf == nullptr || e.die == nullptr) {
			vx_log_error_in(kResolve, "Failed to retrieve DWARF data for global variable %s / %s / %s",
			    nz(e.symbol), nz(e.path), nz(e.cu_name));
			outcome = Outcome::failed;
			break;
		}
		vx_variable_context context{};
		context.type = VX_VARIABLE_CONTEXT_PROCESS;
		context.process = process;
		context.obj_name = e.path;
		context.cu_name = e.cu_name;
		vx_variable *v = nullptr;
		uint64_t c_base = e.cu != nullptr ? e.cu->low_pc : 0;
		// Location expressions are based at the unit's low_pc, or at 0 when the entry has no unit.
		vx_dwarf_variable_result made = vx_dwarf_variable_die(&v, e.die, &context, e.dwarf, c_base);
		if (made == VX_DWARF_VARIABLE_IGNORE) {
			vx_log_debug_in(kResolve, "Ignoring global variable %s", nz(e.symbol));
			continue;
		}
		if (made != VX_DWARF_VARIABLE_OK) {
			vx_log_error_in(kResolve, "Failed to create global variable %s", nz(e.symbol));
			// A variable that cannot be built is logged and skipped; it does not fail the query.
			continue;
		}
		// A thread-local location fails to evaluate without a thread, but
		// the evaluation marks the variable thread-local all the same.
		vx_variable_value(v);
		if (!v->tls && (q->flags & VX_GV_QUERY_F_TLS)) {
			vx_variable_destroy(v);
			if (!symtab_asked) {
				symtab_asked = true;
				if (symtab_query(r, process, q) == Outcome::failed) {
					outcome = Outcome::failed;
					break;
				}
				*answered = true;
			}
			continue;
		}
		if (store(r, q, v) == Outcome::failed) {
			outcome = Outcome::failed;
			break;
		}
	}
	// Reached on every exit once the iterator was set up.
	vx_asset_gv_iterator_deinit(&it);
	return outcome;
}

} // namespace

// Each query tries the asset index when flagged, then the symbol tables when the index added
// nothing and gave no answer. The trailing argument is unused. On failure after the arrays exist,
// they stay allocated with any variables already stored, for vx_gv_resolver_deinit to release.
enum vx_gv_result vx_gv_resolve(struct vx_gv_resolver *resolver, struct vx_process *process,
    struct vx_gv_query *queries, uint32_t n_query, uint32_t)
{
	resolver->count = 0;
	resolver->global = resolver->tls = nullptr;
	if (!vx_array_gv_resolver_create(&resolver->global, 16))
		return VX_GV_FAILURE;
	if (!vx_array_gv_resolver_create(&resolver->tls, 16)) {
		vx_array_gv_resolver_destroy(resolver->global);
		resolver->global = nullptr;
		return VX_GV_FAILURE;
	}
	// No queries is success with a count of 0.
	if (n_query == 0)
		return VX_GV_SUCCESS;
	bool any = false;
	for (uint32_t i = 0; i < n_query; i++) {
		vx_gv_query *q = &queries[i];
		if (q->populate != nullptr)
			*q->populate = nullptr;
		// The count taken before the query tells whether it added anything. Example: 3 before and
		// 4 after means resolved.
		uint32_t before = vx_array_gv_resolver_size(resolver->global) + vx_array_gv_resolver_size(resolver->tls);
		vx_log_debug("Resolving global variable query %s / %s / %s / %#llx", nz(q->symbol), nz(q->object),
		    nz(q->cu), static_cast<unsigned long long>(q->flags));
		bool resolved = false, failed = false, answered = false;
		if (q->flags & VX_GV_QUERY_F_ASSET)
			failed = asset_query(resolver, process, q, &answered) == Outcome::failed;
		if (!failed) {
			uint32_t after = vx_array_gv_resolver_size(resolver->global) + vx_array_gv_resolver_size(resolver->tls);
			if (after != before || answered)
				resolved = true;
			else if (q->flags & VX_GV_QUERY_F_SYMTAB)
				resolved = symtab_query(resolver, process, q) == Outcome::ok;
		}
		any = any || resolved;
		// The first unresolved query that is not optional ends the whole call.
		if (!resolved && !(q->flags & VX_GV_QUERY_F_OPTIONAL))
			return VX_GV_FAILURE;
	}
	// If every query was optional and none resolved, the call fails.
	if (!any)
		return VX_GV_FAILURE;
	// The count is only set on success.
	resolver->count = vx_array_gv_resolver_size(resolver->global) + vx_array_gv_resolver_size(resolver->tls);
	return VX_GV_SUCCESS;
}

uint32_t vx_gv_resolve_count(const struct vx_gv_resolver *resolver)
{
	return resolver->count;
}

// Makes a thread-bound copy of a process variable: members are shallow-copied, then the address is
// shifted by the module's TLS base for that thread. Example: an offset of 0x10 with a base of
// 0x7f0000000000 gives 0x7f0000000010.
bool vx_gv_resolve_variable_tls(struct vx_variable *variable, struct vx_variable *thread_variable,
    struct vx_thread *thread, struct vx_error *error)
{
	*thread_variable = *variable;
	thread_variable->context.type = VX_VARIABLE_CONTEXT_THREAD;
	thread_variable->context.thread = thread;
	// Unloaded: the source's decoded members stay the source's.
	thread_variable->state = 0;
	thread_variable->value = {};
	thread_variable->error = {};
	thread_variable->linkage = {};
	uint64_t base = 0;
	// Without DWARF there is no link_map to pass.
	const uint64_t *link_map = variable->dwarf != nullptr ? &variable->dwarf->link_map : nullptr;
	if (!vxi::process::module_tls_base(thread, link_map, &base, error)) {
		vx_log_error("Failed to determine TLS base for thread %ju", static_cast<uintmax_t>(thread->tid));
		return false;
	}
	thread_variable->address += base;
	return true;
}

// Iteration always starts with the global array.
void vx_gv_resolver_iterator_init(struct vx_gv_resolver_iterator *it, struct vx_gv_resolver *resolver, uint32_t flags)
{
	*it = {};
	it->resolver = resolver;
	it->items = resolver->global;
	it->flags = flags;
	it->state = VX_GV_ITER_GLOBAL;
}

// Returns 1 with the next variable, and its closure when asked for, or 0 once past both arrays. A
// state whose bit is missing from flags is passed over.
int vx_gv_resolver_iterator_next(struct vx_gv_resolver_iterator *it, struct vx_variable **variable, void **closure)
{
	while (it->state == VX_GV_ITER_GLOBAL || it->state == VX_GV_ITER_TLS) {
		vx_gv_resolver_entry *e = nullptr;
		if ((it->flags & it->state) && it->items != nullptr)
			e = vx_array_gv_resolver_get(it->items, it->ix);
		// The entry lookup gives null past the end, or when the state is skipped.
		if (e == nullptr) {
			// The next state, or past both.
			it->state = it->state == VX_GV_ITER_GLOBAL ? uint32_t{VX_GV_ITER_TLS} : 0;
			it->items = it->resolver->tls;
			it->ix = 0;
			continue;
		}
		it->ix++;
		*variable = e->var;
		if (closure != nullptr)
			*closure = e->closure;
		return 1;
	}
	return 0;
}

// Destroys every stored variable, then both arrays. Null arrays are passed over, so this can
// follow a failed resolve.
void vx_gv_resolver_deinit(struct vx_gv_resolver *resolver)
{
	for (vx_array_gv_resolver *a : {resolver->global, resolver->tls}) {
		if (a == nullptr)
			continue;
		for (uint32_t i = 0; i < vx_array_gv_resolver_size(a); i++)
			vx_variable_destroy(vx_array_gv_resolver_data(a)[i].var);
		vx_array_gv_resolver_destroy(a);
	}
	resolver->global = resolver->tls = nullptr;
	resolver->count = 0;
}

// Without the monolithic asset, registration reports false.
bool vx_gv_register(const struct vx_config_load *load)
{
	vx_asset *asset = vx_asset_monolithic_instance();
	return asset != nullptr && vx_asset_gv_register(asset, load);
}
