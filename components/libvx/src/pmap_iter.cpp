// Walking the memory map: file mappings, anonymous mappings (optionally with
// their first bytes read) and every distinct mapped object once.
#include <cerrno>
#include <cstdlib>

#include "vx/internal/log.h"
#include "vx/internal/pmap.h"
#include "vx/process.h"

namespace {

// Fills an entry for a whole object rather than one mapping. For that reason map_size and mode are
// zero, and the file handle comes from vx_pmap_bf.
enum vx_pmap_iterator_result unique_entry(vx_pmap_asset *asset, struct vx_pmap_iterator_entry *entry)
{
	entry->path = asset->path;
	entry->base = asset->base;
	entry->bf = vx_pmap_bf(asset);
	entry->map_size = 0;
	entry->mode = 0;
	return VX_PMAP_ITER_OK;
}

// Runs in two phases whose cursors live in the iterator, so each call resumes where the last one
// stopped. The first phase walks the file cache's hash table and the second walks the copies list
// from it->copy. It returns VX_PMAP_ITER_DONE once both are spent.
enum vx_pmap_iterator_result unique_next(struct vx_pmap_iterator *it, struct vx_pmap_iterator_entry *entry)
{
	while (ck_ht_next(it->cachefile, &it->ht_iterator, &it->ht_entry)) {
		auto *asset = static_cast<vx_pmap_asset *>(ck_ht_entry_value(it->ht_entry));
		// Alias keys name an asset a second time.
		if (ck_ht_entry_key(it->ht_entry) != asset->path || (asset->mode & VX_PMAP_MODE_ANON))
			continue;
		return unique_entry(asset, entry);
	}
	// Then the copies of files mapped more than once that no key names.
	vx_pmap *map = it->pmap;
	while (map->priv != nullptr && it->copy < map->priv->copies.size()) {
		vx_pmap_asset *asset = map->priv->copies[it->copy++];
		// A copy that the table returns for its own path was already reported by the table phase.
		// Only copies shadowed by another asset under the same path come out here.
		if (vxi::pmap::table_get(map, asset->path) != asset)
			return unique_entry(asset, entry);
	}
	return VX_PMAP_ITER_DONE;
}

} // namespace

// Zeroing the iterator starts index and copy at zero. cachefile points into the executable pmap's
// cache. chunk_size is the number of bytes read per anonymous mapping under READ_CHUNK. This
// always returns true.
bool vx_pmap_iterator_init(struct vx_pmap_iterator *it, struct vx_process *process, size_t chunk_size,
    vx_pmap_iter_type type)
{
	*it = {};
	it->process = process;
	it->pmap = vx_pmap_get(process, VX_PMAP_EXECUTABLE);
	it->type = type;
	it->cachefile = &it->pmap->cache.file;
	ck_ht_iterator_init(&it->ht_iterator);
	it->chunk_size = chunk_size;
	return true;
}

// A null chunk makes the first READ_CHUNK call of vx_pmap_iterator_next allocate the buffer, and
// later calls reuse it.
void vx_pmap_iterator_entry_init(struct vx_pmap_iterator_entry *entry)
{
	*entry = {};
}

// Without UNIQUE, FILE yields each file-backed mapping in address order. ANON yields anonymous
// mappings, and READ_CHUNK fills chunk with their first bytes. With UNIQUE, each distinct object
// follows the address walk once.
enum vx_pmap_iterator_result vx_pmap_iterator_next(struct vx_pmap_iterator *it,
    struct vx_pmap_iterator_entry *entry, struct vx_error *error)
{
	// This is reset on every call because a small or unreadable mapping below shrinks it.
	entry->chunk_size = it->chunk_size;
	bool read_chunk = (it->type & VX_PMAP_ANON) && (it->type & VX_PMAP_READ_CHUNK);
	if (read_chunk && entry->chunk == nullptr && it->chunk_size != 0) {
		entry->chunk = malloc(it->chunk_size);
		if (entry->chunk == nullptr) {
			vx_error_set(error, "failed to allocate memory", errno);
			return VX_PMAP_ITER_ERROR;
		}
	}
	// Only this exact pair skips the address walk. FILE|UNIQUE|ANON walks it for anonymous
	// mappings first, then falls through to the unique phase.
	if (it->type == (VX_PMAP_FILE | VX_PMAP_UNIQUE)) {
		vx_log_debug("skipping to unique iteration");
		return unique_next(it, entry);
	}
	auto &c = it->pmap->cache;
	for (; it->index < c.address_length; it->index++) {
		vx_pmap_entry &e = c.address[it->index];
		entry->base = e.base;
		entry->map_size = e.length;
		entry->mode = e.mode;
		bool anon = vx_pmap_entry_anon(&e);
		if ((it->type & VX_PMAP_FILE) && !(it->type & VX_PMAP_UNIQUE) && !anon) {
			entry->bf = vx_pmap_bf(e.asset);
			entry->path = e.asset->path;
			// The return bypasses the loop's own increment, so the index is advanced here.
			it->index++;
			return VX_PMAP_ITER_OK;
		}
		if (!anon || !(it->type & VX_PMAP_ANON))
			continue;
		entry->bf = nullptr;
		entry->path = e.asset->path;
		if (!vx_pmap_entry_readable(&e)) {
			entry->chunk_size = 0;
		} else if ((it->type & VX_PMAP_READ_CHUNK) && !(e.mode & (VX_PMAP_MODE_VVAR | VX_PMAP_MODE_VSYSCALL))) {
			// For example, chunk_size 64 on a 16-byte mapping reads 16 bytes.
			if (entry->chunk_size > e.length)
				entry->chunk_size = e.length;
			ssize_t n = entry->chunk_size == 0 ? 0 :
			    vx_process_read(it->process, e.base, entry->chunk, entry->chunk_size, error);
			// A short read is an error. index is not advanced, so a later call retries the same
			// mapping.
			if (n < 0 || static_cast<size_t>(n) != entry->chunk_size) {
				vx_log_error("Unable to read address %#llx", static_cast<unsigned long long>(e.base));
				return VX_PMAP_ITER_ERROR;
			}
		}
		it->index++;
		return VX_PMAP_ITER_OK;
	}
	if (it->type & VX_PMAP_UNIQUE)
		return unique_next(it, entry);
	return VX_PMAP_ITER_DONE;
}

bool vx_pmap_stack_boundaries(struct vx_process *process, uint64_t *low, uint64_t *high)
{
	struct vx_pmap_iterator it;
	// This uses ANON without READ_CHUNK, so nothing is allocated or read. low and high change only
	// when a stack mapping is found.
	if (!vx_pmap_iterator_init(&it, process, 64, VX_PMAP_ANON)) {
		vx_log_debug("vx_pmap_iterator_init failed");
		return false;
	}
	struct vx_pmap_iterator_entry entry;
	vx_pmap_iterator_entry_init(&entry);
	struct vx_error error = {};
	enum vx_pmap_iterator_result r;
	while ((r = vx_pmap_iterator_next(&it, &entry, &error)) == VX_PMAP_ITER_OK) {
		if (entry.mode & VX_PMAP_MODE_STACK) {
			*low = entry.base;
			*high = entry.base + entry.map_size;
			return true;
		}
	}
	if (r == VX_PMAP_ITER_ERROR)
		vx_log_debug("vx_pmap_iterator_next error");
	return false;
}

bool vx_pmap_exec_boundaries(struct vx_process *process, uint64_t *low, uint64_t *high)
{
	struct vx_pmap_iterator it;
	if (!vx_pmap_iterator_init(&it, process, 0, VX_PMAP_FILE)) {
		vx_log_error("Failed to initialize pmap iter");
		return false;
	}
	*low = UINT64_MAX;
	*high = 0;
	struct vx_pmap_iterator_entry entry;
	vx_pmap_iterator_entry_init(&entry);
	struct vx_error error = {};
	enum vx_pmap_iterator_result r;
	while ((r = vx_pmap_iterator_next(&it, &entry, &error)) == VX_PMAP_ITER_OK) {
		if (!(entry.mode & VX_PMAP_MODE_EXEC))
			continue;
		// For example, executable mappings 0x1000+0x2000 and 0x5000+0x1000 give low 0x1000 and
		// high 0x6000.
		if (entry.base < *low)
			*low = entry.base;
		if (entry.base + entry.map_size > *high)
			*high = entry.base + entry.map_size;
	}
	if (r == VX_PMAP_ITER_ERROR) {
		vx_log_error("Failed to determine exec bounds: %s", vx_error_message(&error));
		return false;
	}
	// With no executable mapping, low stays UINT64_MAX and high stays 0, so this returns false.
	return *low < *high;
}
