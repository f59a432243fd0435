// Reads of the debugged process's memory: the ignore list, then the LRU page
// cache in front of the target's read.
#include <cstdlib>
#include <cstring>

#include "vx/bf.h"
#include "vx/internal/log.h"
#include "vx/internal/process.h"

namespace {

using Block = vx_process_cache_block;

// Appends b at the tail of a queue held as a first/last pair. The same routine serves the free
// queue and the LRU queue, whose head is the least recently used block.
void queue_append(Block *&first, Block *&last, Block *b)
{
	b->linkage.next = nullptr;
	b->linkage.previous = last;
	if (last != nullptr)
		last->linkage.next = b;
	else
		first = b;
	last = b;
}

// Unlinks b from the LRU queue, fixing the head or tail when b was at an end; b must be in that
// queue.
void lru_remove(vx_process_cache &c, Block *b)
{
	if (b->linkage.previous != nullptr)
		b->linkage.previous->linkage.next = b->linkage.next;
	else
		c.lru.first = b->linkage.next;
	if (b->linkage.next != nullptr)
		b->linkage.next->linkage.previous = b->linkage.previous;
	else
		c.lru.last = b->linkage.previous;
	b->linkage.next = b->linkage.previous = nullptr;
}

// Takes the head of the free queue, which must not be empty.
Block *free_pop(vx_process_cache &c)
{
	Block *b = c.free.first;
	c.free.first = b->linkage.next;
	if (c.free.first == nullptr)
		c.free.last = nullptr;
	b->linkage.next = nullptr;
	return b;
}

ssize_t target_read(vx_process *process, uint64_t address, void *buffer, size_t length, vx_error *error)
{
	return process->target.target->adapter->read(process, address, buffer, length, error);
}

// Returns true, with error set, when the read must be refused. With an ignore list configured, an
// address outside every memory mapping is refused as well. Without a list nothing is refused and
// the map is not consulted. The list ends with a null pointer.
bool ignored(vx_process *process, uint64_t address, vx_error *error)
{
	const char **ignore = vx_global_config.map.ignore;
	if (ignore == nullptr)
		return false;
	struct vx_pmap_entry *entry = vx_pmap_find(vx_pmap_get(process, VX_PMAP_MEMORY), address);
	if (entry == nullptr) {
		vx_error_set(error, "no map entry", 0);
		return true;
	}
	const char *path = vx_pmap_entry_path(entry);
	for (; *ignore != nullptr; ignore++) {
		if (strcmp(*ignore, path) == 0) {
			vx_error_set(error, "map entry is ignored", 0);
			return true;
		}
	}
	return false;
}

// The block holding block_address, filled from the target when missing;
// null when the fill failed (the block then went back to the free queue).
Block *block_get(vx_process *process, uintptr_t block_address, size_t piece, vx_error *error)
{
	vx_process_cache &c = process->read_cache;
	// On a hit the block leaves the LRU queue, and the caller appends it again at the tail.
	if (Block *b = vxi::process::tree_find(c.lookup, block_address)) {
		lru_remove(c, b);
		c.stat.hits++;
		c.stat.hit_bytes += piece;
		return b;
	}
	c.stat.misses++;
	c.stat.miss_bytes += piece;
	bool from_free = c.free.first != nullptr;
	// A free block is used first; otherwise the least recently used block is evicted.
	Block *b = from_free ? c.free.first : c.lru.first;
	vx_log_debug("Caching process memory range %#llx..%#llx", static_cast<unsigned long long>(block_address),
	    static_cast<unsigned long long>(block_address + c.block_size));
	// The fill goes straight into the victim's buffer, so the victim is unlinked from its tree and
	// queue even when the read fails, since its old contents are gone.
	ssize_t n = target_read(process, block_address, b->data, c.block_size, error);
	bool filled = n >= 0 && static_cast<size_t>(n) == c.block_size;
	if (n >= 0 && !filled)
		vx_error_set(error, "short read on cache page", block_address);
	if (from_free) {
		free_pop(c);
	} else {
		vxi::process::tree_remove(c.lookup, b);
		lru_remove(c, b);
	}
	// If the victim was the MRU shortcut, that shortcut would otherwise point at replaced data.
	if (c.mru.data == b->data)
		c.mru = {};
	if (!filled) {
		// Its buffer holds part of the failed read: it serves nothing until
		// refilled.
		b->address = 0;
		queue_append(c.free.first, c.free.last, b);
		return nullptr;
	}
	b->address = block_address;
	vxi::process::tree_insert(c.lookup, b);
	return b;
}

} // namespace

namespace vxi::process {

// Uses page-sized blocks and rounds the configured size up to whole blocks: 10000 bytes with
// 4096-byte blocks gives 3. A zero size leaves data null, which sends every read straight to the
// target. All block buffers are slices of one allocation, and every block starts in the free
// queue.
bool read_cache_init(vx_process *process, vx_error *error)
{
	vx_process_cache &c = process->read_cache;
	c = {};
	uint64_t page = vx_md_pagesize();
	c.block_size = page != 0 ? page : 4096;
	// Block offsets and bases are taken with the mask block_size - 1, which works only for a power
	// of two.
	if ((c.block_size & (c.block_size - 1)) != 0) {
		vx_error_set(error, "cache block size must be a power of 2", c.block_size);
		c.block_size = 0;
		return false;
	}
	size_t n = process->options.cache_size / c.block_size +
	    (process->options.cache_size % c.block_size != 0 ? 1 : 0);
	if (n == 0)
		return true;
	// n must fit the 32-bit block count, and n * block_size must not overflow.
	if (n > UINT32_MAX || n > SIZE_MAX / c.block_size ||
	    (c.data = static_cast<uint8_t *>(malloc(n * c.block_size))) == nullptr) {
		vx_error_set(error, "failed to allocate cache buffer", 0);
		return false;
	}
	vx_log_debug("Caching %u blocks of %#llx bytes", static_cast<unsigned>(n),
	    static_cast<unsigned long long>(c.block_size));
	c.blocks = static_cast<Block *>(calloc(n, sizeof(Block)));
	if (c.blocks == nullptr) {
		free(c.data);
		c.data = nullptr;
		vx_error_set(error, "failed to allocate cache blocks", 0);
		return false;
	}
	c.n_block = static_cast<uint32_t>(n);
	for (uint32_t i = 0; i < c.n_block; i++) {
		c.blocks[i].data = c.data + size_t{i} * c.block_size;
		queue_append(c.free.first, c.free.last, &c.blocks[i]);
	}
	return true;
}

// Zeroing the state leaves data null, so later reads bypass the cache; the counters are reset too.
void read_cache_release(vx_process *process)
{
	free(process->read_cache.blocks);
	free(process->read_cache.data);
	process->read_cache = {};
}

} // namespace vxi::process

// Returns length on success, otherwise the result of a direct target read or -1.
ssize_t vx_process_read(struct vx_process *process, uint64_t address, void *buffer, size_t length,
    struct vx_error *error)
{
	// A file asked for its process's memory when it has none (a debug base
	// read with no process attached).
	if (process == nullptr) {
		vx_error_set(error, "no process attached", 0);
		return -1;
	}
	// The ignore list is checked before the cache, so a read in an ignored mapping is refused
	// whether it is cached or not.
	if (ignored(process, address, error))
		return -1;
	vx_process_cache &c = process->read_cache;
	if (c.data == nullptr)
		return target_read(process, address, buffer, length, error);
	if (length == 0)
		return 0;
	// A request running past the top of the address space has no blocks.
	if (length - 1 > UINT64_MAX - address)
		return target_read(process, address, buffer, length, error);
	auto *out = static_cast<uint8_t *>(buffer);
	uint64_t at = address;
	size_t left = length;
	// Splits the request at block boundaries: with 4096-byte blocks, 0x20 bytes at 0x1ff0 are 0x10
	// bytes from block 0x1000 and 0x10 bytes from block 0x2000.
	while (left != 0) {
		size_t in_block = static_cast<size_t>(at & (c.block_size - 1));
		size_t piece = c.block_size - in_block < left ? c.block_size - in_block : left;
		uintptr_t block_address = static_cast<uintptr_t>(at - in_block);
		c.stat.requests++;
		c.stat.req_bytes += piece;
		const uint8_t *data;
		// The last block used is checked first; this path neither searches the tree nor moves the
		// block in the LRU queue.
		if (c.mru.data != nullptr && c.mru.address == block_address) {
			c.stat.hits++;
			c.stat.mru_hits++;
			c.stat.hit_bytes += piece;
			c.stat.mru_bytes += piece;
			data = c.mru.data;
		} else {
			Block *b = block_get(process, block_address, piece, error);
			if (b == nullptr) {
				c.stat.errors++;
				c.stat.error_bytes += piece;
				vx_log_debug("Failed to populate cache block for address %#llx: %s",
				    static_cast<unsigned long long>(at), vx_error_message(error));
				vx_log_debug("Failed to retrieve address %#llx in cache", static_cast<unsigned long long>(at));
				// Any block failure retries the whole request directly from the target, writing
				// the buffer again from its start.
				return target_read(process, address, buffer, length, error);
			}
			// The block goes to the tail of the LRU queue and becomes the MRU shortcut.
			queue_append(c.lru.first, c.lru.last, b);
			c.mru.address = block_address;
			c.mru.data = b->data;
			data = b->data;
		}
		memcpy(out, data + in_block, piece);
		out += piece;
		at += piece;
		left -= piece;
	}
	return static_cast<ssize_t>(length);
}

// Copies the counters; read_cache_init and read_cache_release zero them.
void vx_process_cache_stat(struct vx_process_cache_stat *stat, struct vx_process *process)
{
	*stat = process->read_cache.stat;
}

// Reads the named section of bf from process memory at the section's address into a new buffer
// that the caller must free. *length is set before the read, even when the read then fails and
// null is returned. A zero-sized section gets a one-byte allocation, so success is still a
// non-null pointer.
uint8_t *vx_process_section_read(struct vx_process *process, struct vx_bf *bf, const char *name, size_t *length)
{
	struct vx_bf_section *section = vx_bf_section_find(bf, name, 0);
	struct vx_bf_section_stat st = {};
	if (section == nullptr || !vx_bf_section_stat(section, &st)) {
		vx_log_debug("Unable to find section: %s", name);
		return nullptr;
	}
	*length = st.size;
	auto *data = static_cast<uint8_t *>(malloc(st.size != 0 ? st.size : 1));
	if (data == nullptr) {
		vx_log_error("Unable to allocate memory for sectiondata");
		return nullptr;
	}
	struct vx_error error = {};
	ssize_t n = vx_process_read(process, st.addr, data, st.size, &error);
	if (n < 0 || static_cast<size_t>(n) != st.size) {
		vx_log_error("Unable to read address %#llx for process: %d", static_cast<unsigned long long>(st.addr),
		    static_cast<int>(process->pid));
		free(data);
		return nullptr;
	}
	return data;
}
