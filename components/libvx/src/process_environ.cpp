// The debugged process's environment, fetched from the target and cached by
// name as it is walked.
#include <cstdlib>
#include <cstring>

#include "vx/hash.h"
#include "vx/internal/log.h"
#include "vx/internal/process.h"
#include "vx/misc.h"

namespace {

// Initial number of slots asked of the lookup table when the first iterator over a process creates
// it.
constexpr unsigned long kEnvironCapacity = 64;

// Hashes only the key string of an entry, so a stack entry with just its key set finds the stored
// copy; this must agree with entry_equal, which also compares only keys.
unsigned long entry_hash(const void *object, unsigned long seed)
{
	const char *key = static_cast<const vx_process_environ_entry *>(object)->key;
	return vx_murmur64a(key, strlen(key), seed);
}

bool entry_equal(const void *a, const void *b)
{
	return strcmp(static_cast<const vx_process_environ_entry *>(a)->key,
		   static_cast<const vx_process_environ_entry *>(b)->key) == 0;
}

// Frees an entry made by cache_store: the entry and both strings it owns. A key-only entry has a
// null value, which free accepts.
void entry_free(vx_process_environ_entry *e)
{
	free(e->key);
	free(e->value);
	free(e);
}

// Looks up by name with a temporary entry on the stack that carries only the key; the name is
// never written through the cast. The table exists only once VX_PROCESS_F_ENVIRON is set, so
// callers check that flag first. The returned entry stays owned by the table.
vx_process_environ_entry *cache_get(vx_process *process, const char *name)
{
	vx_process_environ_entry key{const_cast<char *>(name), nullptr};
	unsigned long h = CK_HS_HASH(&process->environ.cache, entry_hash, &key);
	return static_cast<vx_process_environ_entry *>(ck_hs_get(&process->environ.cache, h, &key));
}

// Stores a copy of the entry, replacing an older one of the same name.
void cache_store(vx_process *process, const vx_process_environ_entry &entry)
{
	auto *copy = static_cast<vx_process_environ_entry *>(calloc(1, sizeof(vx_process_environ_entry)));
	if (copy == nullptr)
		return;
	copy->key = strdup(entry.key);
	copy->value = entry.value != nullptr ? strdup(entry.value) : nullptr;
	if (copy->key == nullptr) {
		entry_free(copy);
		return;
	}
	// The table returns the entry it displaced through previous; freeing that entry keeps one
	// owned copy per name.
	void *previous = nullptr;
	unsigned long h = CK_HS_HASH(&process->environ.cache, entry_hash, copy);
	// On failure the copy is dropped and the walk carries on, so a later cache lookup of this name
	// misses.
	if (!ck_hs_set(&process->environ.cache, h, copy, &previous)) {
		vx_log_debug("ck_hs_set failed, %s:%s", entry.key, entry.value != nullptr ? entry.value : "");
		vx_log_warning("Unable to add item to environ lookup cache");
		entry_free(copy);
		return;
	}
	if (previous != nullptr) {
		vx_log_debug("replaced key/value %s:%s", entry.key, entry.value != nullptr ? entry.value : "");
		entry_free(static_cast<vx_process_environ_entry *>(previous));
	}
}

} // namespace

namespace vxi::process {

// Frees every cached entry and then the table itself, and clears the flag so the next iterator
// init builds a fresh table. Does nothing if no table was ever made.
void environ_release(vx_process *process)
{
	if (!(process->flags & VX_PROCESS_F_ENVIRON))
		return;
	ck_hs_iterator_t it = CK_HS_ITERATOR_INITIALIZER;
	void *object;
	while (ck_hs_next(&process->environ.cache, &it, &object))
		entry_free(static_cast<vx_process_environ_entry *>(object));
	ck_hs_destroy(&process->environ.cache);
	process->flags &= ~uint64_t{VX_PROCESS_F_ENVIRON};
}

} // namespace vxi::process

// Prepares a walk over the process environment. It creates the per-process cache on first use,
// then fetches the whole environment as one array of key/value pairs that the iterator owns until
// deinit. On false the iterator has no entries, and deinit may still be called.
bool vx_process_environ_iterator_init(struct vx_process_environ_iterator *it, struct vx_process *process)
{
	memset(it, 0, sizeof *it);
	it->process = process;
	ck_hs_iterator_init(&it->hs_iter);
	if (!(process->flags & VX_PROCESS_F_ENVIRON)) {
		if (!vx_ck_hs_init_capacity(&process->environ.cache, CK_HS_MODE_OBJECT | CK_HS_MODE_SPMC, entry_hash,
			entry_equal, kEnvironCapacity)) {
			vx_log_error("hash creation failed");
			return false;
		}
		process->flags |= VX_PROCESS_F_ENVIRON;
	}
	// The fetch's error detail is only logged as a generic message and is not passed to the
	// caller.
	struct vx_error error = {};
	it->environ = vx_process_environ(process, &it->vcount, &error);
	if (it->environ == nullptr) {
		vx_log_error("unable to initialize environ iterator");
		it->vcount = 0;
		return false;
	}
	return true;
}

// Hands out the next pair as a shallow copy whose strings belong to the iterator and are freed by
// deinit, so a caller that keeps one must copy it. Each pair with a key is also copied into the
// cache, so a finished walk leaves every name it saw cached. This function returns only DONE or
// OK.
enum vx_environ_iterator_result vx_process_environ_iterator_next(struct vx_process_environ_iterator *it,
    struct vx_process_environ_entry *entry, struct vx_error *)
{
	if (it->index >= it->vcount)
		return VX_ENVIRON_ITER_DONE;
	*entry = it->environ[it->index++];
	if (entry->key != nullptr)
		cache_store(it->process, *entry);
	return VX_ENVIRON_ITER_OK;
}

// Frees the strings of every fetched pair and then the array. It leaves the iterator empty, so a
// second call frees nothing.
void vx_process_environ_iterator_deinit(struct vx_process_environ_iterator *it)
{
	for (size_t i = 0; it->environ != nullptr && i < it->vcount; i++) {
		free(it->environ[i].key);
		free(it->environ[i].value);
	}
	free(it->environ);
	it->environ = nullptr;
	it->vcount = 0;
}

// A cached entry answers at once. Otherwise a full walk runs until the name turns up, filling the
// cache on the way, and the answer is then read back from the cache. Returns true with *value null
// when the name is absent. *value points into the cache and lasts until environ_release or until
// the name is stored again.
bool vx_process_environ_lookup(struct vx_process *process, const char *name, const char **value,
    struct vx_error *error)
{
	*value = nullptr;
	vx_process_environ_entry *hit = nullptr;
	if ((process->flags & VX_PROCESS_F_ENVIRON) && (hit = cache_get(process, name)) != nullptr) {
		*value = hit->value;
		return true;
	}
	vx_log_debug("no cache entry, using iterator");
	vx_process_environ_iterator it;
	if (!vx_process_environ_iterator_init(&it, process)) {
		vx_error_set(error, "failed to initialize iterator", 0);
		return false;
	}
	bool found = false;
	for (;;) {
		vx_process_environ_entry entry;
		enum vx_environ_iterator_result r = vx_process_environ_iterator_next(&it, &entry, error);
		if (r == VX_ENVIRON_ITER_DONE)
			break;
		if (r == VX_ENVIRON_ITER_ERROR) {
			vx_process_environ_iterator_deinit(&it);
			return false;
		}
		// The walk stops at the first match, so pairs after it are not cached by this call.
		if (entry.key != nullptr && strcmp(entry.key, name) == 0) {
			found = true;
			break;
		}
	}
	vx_process_environ_iterator_deinit(&it);
	if (!found)
		return true;
	// The pair itself was freed by deinit, so the value comes from the copy that next stored in
	// the cache. A miss here means that store did not happen.
	hit = cache_get(process, name);
	if (hit == nullptr) {
		vx_error_set(error, "unexpected cache behavior", 0);
		return false;
	}
	// A cached null value, whether from a pair with no value or a failed strdup, is reported as an
	// allocation failure.
	if (hit->value == nullptr) {
		vx_error_set(error, "failed to allocate memory", 0);
		return false;
	}
	*value = hit->value;
	return true;
}
