// Global-variable queries through the asset object: on-disk caches first,
// then caches built at run time from queued load requests.
#include <cstdlib>
#include <cstring>

#include "vx/asset.h"
#include "vx/bf.h"
#include "vx/internal/log.h"
#include "vx/pmap.h"
#include "vx/process.h"
#include "vx/so.h"

namespace {

// Lets null query fields be printed with %s in log messages.
const char *nz(const char *s)
{
	return s != nullptr ? s : "(null)";
}

// Probes the loaded set with a stack record that holds only the path, hashed with the set's own
// hash function. Returns the stored record or null.
vx_asset_gv_record *loaded_get(vx_asset *asset, const char *path)
{
	vx_asset_gv_record key{};
	key.object = const_cast<char *>(path);
	ck_hs_t *set = &asset->globals.loaded;
	return static_cast<vx_asset_gv_record *>(ck_hs_get(set, CK_HS_HASH(set, set->hf, &key), &key));
}

// The opened file of a mapped object by name, with its mapped path.
vx_bf *mapped(vx_asset *asset, const char *name, const char **path)
{
	// Without a process there is nothing mapped to match against. When a file is found, its mapped
	// path is returned through path.
	if (asset->process == nullptr)
		return nullptr;
	vx_pmap *map = vx_pmap_get(asset->process, static_cast<vx_pmap_type>(0));
	return map != nullptr ? vx_pmap_bf_name(map, name, VX_PMAP_NAME_PARTIAL, path) : nullptr;
}

// Switches the iterator to a single cache, filtered by the given path and by the query's unit and
// symbol.
bool single(vx_asset_gv_iterator *it, vx_gvc_t *cache, const char *path)
{
	it->cache_type = VX_ASSET_GV_CACHE_SINGLE;
	if (!vx_gvc_iterator_init(&it->gvc_iter, cache, path, it->query.cu, it->query.symbol, VX_GVC_ITER_F_LOAD)) {
		vx_log_error_in("vx_asset_gv_iterator_init", "Failed to initialize global variable cache iterator.");
		return false;
	}
	return true;
}

// Records processed in one load, kept as a stack, newest first. After the cache is built they are
// either registered or dropped together.
struct Processed {
	vx_asset_gv_record *record;
	Processed *next;
};

// Walks with a pointer to each link, so the head and inner records are removed the same way. A
// record not on the list leaves the list unchanged.
void unlink_pending(vx_asset *asset, vx_asset_gv_record *r)
{
	for (vx_asset_gv_record **p = &asset->globals.pending; *p != nullptr; p = &(*p)->next) {
		if (*p == r) {
			*p = r->next;
			r->next = nullptr;
			return;
		}
	}
}

// Frees the unit strings, their array, the object path and the record itself.
void record_drop(vx_asset_gv_record *r)
{
	for (uint32_t i = 0; i < r->n_cu; i++)
		free(r->cus[i]);
	free(r->cus);
	free(r->object);
	free(r);
}

// Builds the section of the processed requests in memory and registers it.
vx_asset_gv_load_result build(vx_asset *asset, vx_gvc_context *ctx, vx_gvc_t **out)
{
	const char *who = "vx_asset_gv_load";
	size_t size = vx_gvc_size(ctx);
	auto *buffer = static_cast<uint8_t *>(malloc(size));
	if (buffer == nullptr) {
		vx_log_error_in(who, "Failed to allocate memory for global variable cache.");
		return VX_ASSET_GV_LOAD_ERROR;
	}
	if (!vx_gvc_write(buffer, ctx)) {
		vx_log_error_in(who, "Failed to write global variable cache.");
		free(buffer);
		return VX_ASSET_GV_LOAD_ERROR;
	}
	auto *cache = static_cast<vx_gvc_t *>(calloc(1, sizeof(vx_gvc_t)));
	if (cache == nullptr) {
		vx_log_error_in(who, "Failed to create global variable cache.");
		free(buffer);
		return VX_ASSET_GV_LOAD_ERROR;
	}
	// The buffer lives as long as the cache: for the life of the asset.
	if (!vx_gvc_init(cache, asset, buffer, size)) {
		vx_log_error_in(who, "Failed to initialize global variable cache.");
		free(cache);
		free(buffer);
		return VX_ASSET_GV_LOAD_ERROR;
	}
	if (!vx_array_gvc_append(&asset->globals.caches, &cache)) {
		vx_log_error_in(who, "Failed to store new global variable cache.");
		vx_gvc_close(cache);
		free(cache);
		free(buffer);
		return VX_ASSET_GV_LOAD_ERROR;
	}
	*out = cache;
	return VX_ASSET_GV_LOAD_OK;
}

} // namespace

// Processes every pending request whose object is mapped, limited to the queried object when one
// is given, into one shared context. All processed requests then share a single new cache and
// enter the loaded set keyed by path.
enum vx_asset_gv_load_result vx_asset_gv_load(struct vx_asset *asset, const struct vx_gv_query *query, vx_gvc_t **out)
{
	vx_log_debug("Loading objects for query %s / %s / %s", nz(query->object), nz(query->cu), nz(query->symbol));
	vx_bf *wanted = nullptr;
	// A named object that is not mapped ends the call before the pending list is touched.
	if (query->object != nullptr && (wanted = mapped(asset, query->object, nullptr)) == nullptr) {
		vx_log_debug("Query with object %s did not match any mapped files.", query->object);
		return VX_ASSET_GV_LOAD_NONE;
	}
	vx_gvc_context *ctx = vx_gvc_context_create(VX_GVC_CONTEXT_F_KEEP_CU);
	if (ctx == nullptr) {
		vx_log_error("Failed to create global variable cache context.");
		return VX_ASSET_GV_LOAD_ERROR;
	}
	vx_so_resolver resolver;
	if (!vx_so_resolver_init(&resolver)) {
		vx_log_error("Failed to create shared object resolver.");
		vx_gvc_context_destroy(ctx);
		return VX_ASSET_GV_LOAD_ERROR;
	}
	vx_asset_gv_load_result result = VX_ASSET_GV_LOAD_NONE;
	Processed *done = nullptr;
	// next is saved first because the record may be unlinked and freed during this pass.
	for (vx_asset_gv_record *r = asset->globals.pending, *next; r != nullptr; r = next) {
		next = r->next;
		vx_bf *file;
		const char *path = nullptr;
		// A request without an object stands for the process's main executable.
		if (r->object == nullptr || r->object[0] == '\0') {
			file = asset->process != nullptr ? asset->process->executable : nullptr;
			path = asset->process != nullptr ? asset->process->exec_path : nullptr;
		} else {
			file = mapped(asset, r->object, &path);
		}
		// A request that matches no mapped file is removed and freed for good.
		if (file == nullptr || path == nullptr) {
			vx_log_debug("Load request for object %s does not match any mapped files; ignoring.", nz(r->object));
			unlink_pending(asset, r);
			record_drop(r);
			continue;
		}
		// Keyed by the matched file's path, the key queries look up.
		if (r->object == nullptr || strcmp(r->object, path) != 0) {
			char *copy = strdup(path);
			if (copy == nullptr) {
				result = VX_ASSET_GV_LOAD_ERROR;
				break;
			}
			free(r->object);
			r->object = copy;
		}
		vx_log_debug("Load request %s matched file %s", r->object, path);
		// Requests for files other than the queried one stay pending, already rewritten, for a
		// later query.
		if (wanted != nullptr && file != wanted)
			continue;
		if (loaded_get(asset, r->object) != nullptr) {
			vx_log_debug("Object %s has already been loaded.", r->object);
			unlink_pending(asset, r);
			record_drop(r);
			continue;
		}
		vx_log_debug("Processing load request %s with %u CUs", r->object, r->n_cu);
		vx_array_cu *cus = nullptr;
		// Asks for a capacity of at least 1, even for a request with no units.
		if (!vx_array_cu_create(&cus, r->n_cu != 0 ? r->n_cu : 1)) {
			vx_log_error("Failed to create CU list.");
			result = VX_ASSET_GV_LOAD_ERROR;
			break;
		}
		bool ok = true;
		for (uint32_t i = 0; ok && i < r->n_cu; i++) {
			vx_log_debug("Loading CU %s", r->cus[i]);
			if (!(ok = vx_array_cu_append(&cus, &r->cus[i])))
				vx_log_error("Failed to build CU list.");
		}
		// Adds the file and, through vx_ac_bf, the shared objects it needs.
		if (ok && !(ok = vx_gvc_bf(ctx, file, path, &resolver, cus)))
			vx_log_error("Failed to process file %s for global variable cache.", path);
		vx_array_cu_destroy(cus);
		// A failed file or a failed node allocation stops the pass with an error. This request
		// stays pending, while the requests already on done are dropped below.
		auto *p = ok ? static_cast<Processed *>(malloc(sizeof(Processed))) : nullptr;
		if (p == nullptr) {
			result = VX_ASSET_GV_LOAD_ERROR;
			break;
		}
		vx_log_debug("Added file %s to global variable cache.", path);
		unlink_pending(asset, r);
		*p = {r, done};
		done = p;
		// OK as soon as any request has been processed. With none processed the result stays NONE
		// and no cache is built.
		result = VX_ASSET_GV_LOAD_OK;
	}
	vx_gvc_t *cache = nullptr;
	if (result == VX_ASSET_GV_LOAD_OK)
		result = build(asset, ctx, &cache);
	// Drains the stack. When the build failed every record is freed. Otherwise each record points
	// at the new cache and goes into the loaded set, and a record the set refuses is freed.
	while (done != nullptr) {
		Processed *p = done;
		done = p->next;
		vx_asset_gv_record *r = p->record;
		free(p);
		if (result != VX_ASSET_GV_LOAD_OK) {
			record_drop(r);
			continue;
		}
		r->cache = cache;
		ck_hs_t *set = &asset->globals.loaded;
		if (!ck_hs_put(set, CK_HS_HASH(set, set->hf, r), r)) {
			vx_log_debug("Duplicate object %s loaded.", r->object);
			record_drop(r);
		}
	}
	vx_so_resolver_destroy(&resolver);
	vx_gvc_context_destroy(ctx);
	// out is written only on success.
	if (result == VX_ASSET_GV_LOAD_OK)
		*out = cache;
	return result;
}

// Picks the mode. No object means every cache in turn; an unmapped object means no results; a
// loaded object, or one loaded here at run time, means that single cache.
bool vx_asset_gv_iterator_init(struct vx_asset_gv_iterator *it, struct vx_asset *asset, const struct vx_gv_query *query)
{
	*it = {};
	it->asset = asset;
	it->query = *query;
	vx_log_debug("Initializing global variable iterator for query %s / %s / %s", nz(query->object), nz(query->cu),
	    nz(query->symbol));
	if (query->object == nullptr) {
		it->cache_type = VX_ASSET_GV_CACHE_ALL;
		return true;
	}
	const char *path = nullptr;
	if (mapped(asset, query->object, &path) == nullptr || path == nullptr) {
		vx_log_debug("No objects loaded for query %s", query->object);
		it->cache_type = VX_ASSET_GV_CACHE_NONE;
		return true;
	}
	// Looked up by the mapped path, the same key vx_asset_gv_load stores records under.
	if (vx_asset_gv_record *r = loaded_get(asset, path)) {
		vx_log_debug("Queried object %s already loaded in cache %p.", path, static_cast<void *>(r->cache));
		return single(it, r->cache, path);
	}
	// Without the runtime flag, pending requests are never processed here.
	if (!(query->flags & VX_GV_QUERY_F_RUNTIME)) {
		vx_log_debug("Queried object %s not loaded; runtime loading was not specified.", path);
		it->cache_type = VX_ASSET_GV_CACHE_NONE;
		return true;
	}
	vx_log_debug("Queried object %s not loaded; checking runtime load requests.", path);
	vx_gvc_t *cache = nullptr;
	switch (vx_asset_gv_load(asset, query, &cache)) {
	case VX_ASSET_GV_LOAD_NONE:
		vx_log_debug("No matches for object %s", path);
		it->cache_type = VX_ASSET_GV_CACHE_NONE;
		return true;
	case VX_ASSET_GV_LOAD_ERROR:
		vx_log_error("Failed to load data for object %s at runtime.", path);
		return false;
	case VX_ASSET_GV_LOAD_OK:
		break;
	}
	vx_log_debug("Loaded object %s at runtime.", path);
	return single(it, cache, path);
}

namespace {

const char *const kNext = "vx_asset_gv_iterator_next";

vx_asset_gv_iterator_result next_runtime(vx_asset_gv_iterator *it)
{
	// Runtime loading runs only when the query asks for it and no on-disk cache has produced an
	// entry.
	if (!(it->query.flags & VX_GV_QUERY_F_RUNTIME)) {
		vx_log_debug_in(kNext, "Runtime loading was not specified.");
		return VX_ASSET_GV_ITERATOR_DONE;
	}
	if (it->match) {
		vx_log_debug_in(kNext, "Matches were found in on-disk caches; skipping runtime loading.");
		return VX_ASSET_GV_ITERATOR_DONE;
	}
	vx_gvc_t *cache = nullptr;
	switch (vx_asset_gv_load(it->asset, &it->query, &cache)) {
	case VX_ASSET_GV_LOAD_NONE:
		vx_log_debug_in(kNext, "No relevant global variable information found at runtime.");
		return VX_ASSET_GV_ITERATOR_DONE;
	case VX_ASSET_GV_LOAD_ERROR:
		vx_log_error_in(kNext, "Failed to load runtime global variable cache.");
		return VX_ASSET_GV_ITERATOR_ERROR;
	case VX_ASSET_GV_LOAD_OK:
		break;
	}
	// The new cache is filtered by the query's own object string, which may be null, rather than
	// by a mapped path.
	if (!vx_gvc_iterator_init(&it->gvc_iter, cache, it->query.object, it->query.cu, it->query.symbol,
	        VX_GVC_ITER_F_LOAD)) {
		vx_log_error_in(kNext, "Failed to initialize global variable iterator.");
		return VX_ASSET_GV_ITERATOR_ERROR;
	}
	vx_log_debug_in(kNext, "Loaded runtime global variable information.");
	return VX_ASSET_GV_ITERATOR_OK;
}

vx_asset_gv_iterator_result next_gvc(vx_asset_gv_iterator *it)
{
	// The next on-disk cache, or the switch to runtime loading once every cache has been read.
	vx_array_gvc *caches = it->asset->globals.caches;
	if (it->ix >= vx_array_gvc_size(caches)) {
		vx_log_debug_in(kNext, "All on-disk caches complete.");
		it->state = VX_ASSET_GV_STATE_RUNTIME;
		return next_runtime(it);
	}
	// ix moves before the lookup, so a failing cache is not retried on the next call.
	uint32_t index = it->ix++;
	vx_gvc_t **cache = vx_array_gvc_get(caches, index);
	if (cache == nullptr || *cache == nullptr) {
		vx_log_error_in(kNext, "Unable to retrieve global variable cache from asset.");
		return VX_ASSET_GV_ITERATOR_ERROR;
	}
	vx_log_debug_in(kNext, "Reading from cache %u", index);
	if (!vx_gvc_iterator_init(&it->gvc_iter, *cache, it->query.object, it->query.cu, it->query.symbol,
	        VX_GVC_ITER_F_LOAD)) {
		vx_log_error_in(kNext, "Failed to initialize global variable cache iterator.");
		return VX_ASSET_GV_ITERATOR_ERROR;
	}
	// OK leaves the iterator in the disk state, so the caller's loop reads from this cache next.
	it->state = VX_ASSET_GV_STATE_DISK;
	return VX_ASSET_GV_ITERATOR_OK;
}

} // namespace

// Returns one entry per call. In the all-caches mode it runs a state machine: initial, then each
// on-disk cache in order, then at most one runtime cache.
enum vx_asset_gv_iterator_result vx_asset_gv_iterator_next(struct vx_asset_gv_iterator *it,
    struct vx_gvc_iterator_entry *entry)
{
	if (it->cache_type == VX_ASSET_GV_CACHE_NONE)
		return VX_ASSET_GV_ITERATOR_DONE;
	if (it->cache_type == VX_ASSET_GV_CACHE_SINGLE)
		return vx_gvc_iterator_next(&it->gvc_iter, entry) ? VX_ASSET_GV_ITERATOR_OK : VX_ASSET_GV_ITERATOR_DONE;
	for (;;) {
		vx_asset_gv_iterator_result r;
		switch (it->state) {
		case VX_ASSET_GV_STATE_INIT:
			// With no on-disk caches it goes straight to the runtime state. On OK the loop comes
			// round to that state's case to read the first entry.
			if (vx_array_gvc_size(it->asset->globals.caches) == 0) {
				vx_log_debug("No on-disk global variable caches present; trying runtime loading.");
				it->state = VX_ASSET_GV_STATE_RUNTIME;
				r = next_runtime(it);
				if (r != VX_ASSET_GV_ITERATOR_OK)
					return r;
				continue;
			}
			// next_gvc may itself move on to the runtime state. Either way, on OK the loop reads
			// from the new state.
			r = next_gvc(it);
			break;
		case VX_ASSET_GV_STATE_DISK:
			if (vx_gvc_iterator_next(&it->gvc_iter, entry)) {
				it->match = true;
				return VX_ASSET_GV_ITERATOR_OK;
			}
			// The finished cache iterator is released before gvc_iter is reused for the next
			// cache.
			vx_gvc_iterator_deinit(&it->gvc_iter);
			r = next_gvc(it);
			break;
		case VX_ASSET_GV_STATE_RUNTIME:
			if (vx_gvc_iterator_next(&it->gvc_iter, entry)) {
				it->match = true;
				return VX_ASSET_GV_ITERATOR_OK;
			}
			vx_gvc_iterator_deinit(&it->gvc_iter);
			// The runtime cache is the last source, so its end is the end of the query.
			return VX_ASSET_GV_ITERATOR_DONE;
		}
		if (r != VX_ASSET_GV_ITERATOR_OK)
			return r;
	}
}

void vx_asset_gv_iterator_deinit(struct vx_asset_gv_iterator *it)
{
	// The query strings belong to the caller; the cache iterator's copies
	// are released here so an abandoned query leaks nothing.
	vx_gvc_iterator_deinit(&it->gvc_iter);
}
