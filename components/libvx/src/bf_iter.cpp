// Iterators over a file's maps, notes, threads and constructor tables:
// init, next until DONE or ERROR, deinit.
#include <cstdlib>
#include <cstring>

#include "vx/cursor.h"
#include "vx/internal/bf.h"
#include "vx/internal/log.h"
#include "vx/process.h"

// The iterator is cleared and bf set before the hook check. A failed init therefore still leaves
// an iterator that next and deinit can test.
bool vx_bf_map_iterator_init(struct vx_bf_map_iterator *it, struct vx_bf *bf, uint32_t *extra)
{
	*it = {};
	it->bf = bf;
	if (bf->adapter->map_iterator_init == nullptr)
		return false;
	return bf->adapter->map_iterator_init(it, bf, extra);
}

enum vx_bf_iterator_result vx_bf_map_iterator_next(struct vx_bf_map_iterator *it, struct vx_bf_map *map)
{
	// An iterator without a next hook reports ERROR rather than DONE.
	if (it->bf == nullptr || it->bf->adapter->map_iterator_next == nullptr)
		return VX_BF_ITER_ERROR;
	return it->bf->adapter->map_iterator_next(it, map);
}

void vx_bf_map_iterator_deinit(struct vx_bf_map_iterator *it)
{
	if (it->bf != nullptr && it->bf->adapter->map_iterator_deinit != nullptr)
		it->bf->adapter->map_iterator_deinit(it);
}

bool vx_bf_note_iterator_init(struct vx_bf_note_iterator *it, struct vx_bf *bf)
{
	it->md = nullptr;
	it->bf = bf;
	if (bf->adapter->note_iterator_init == nullptr)
		return false;
	return bf->adapter->note_iterator_init(it);
}

enum vx_bf_iterator_result vx_bf_note_iterator_next(struct vx_bf_note_iterator *it, struct vx_bf_note *note)
{
	if (it->bf == nullptr || it->bf->adapter->note_iterator_next == nullptr)
		return VX_BF_ITER_ERROR;
	return it->bf->adapter->note_iterator_next(it, note);
}

void vx_bf_note_iterator_deinit(struct vx_bf_note_iterator *it)
{
	if (it->bf != nullptr && it->bf->adapter->note_iterator_deinit != nullptr)
		it->bf->adapter->note_iterator_deinit(it);
}

// Both hooks are required here, unlike the map and note iterators.
bool vx_bf_thr_iterator_init(struct vx_bf_thr_iterator *it, struct vx_bf *bf)
{
	it->md = nullptr;
	it->bf = bf;
	if (bf->adapter->thr_iterator_init == nullptr || bf->adapter->thr_iterator_next == nullptr)
		return false;
	return bf->adapter->thr_iterator_init(it);
}

enum vx_bf_iterator_result vx_bf_thr_iterator_next(struct vx_bf_thr_iterator *it, struct vx_bf_thread *thread)
{
	if (it->bf == nullptr || it->bf->adapter->thr_iterator_next == nullptr)
		return VX_BF_ITER_ERROR;
	return it->bf->adapter->thr_iterator_next(it, thread);
}

void vx_bf_thr_iterator_deinit(struct vx_bf_thr_iterator *it)
{
	if (it->bf != nullptr && it->bf->adapter->thr_iterator_deinit != nullptr)
		it->bf->adapter->thr_iterator_deinit(it);
}

// Adds to *counter without zeroing it first, so the caller starts it. Three threads followed by
// DONE add 3. An ERROR at any point sets it to 0 and returns false.
bool vx_bf_thr_cnt(struct vx_bf *bf, size_t *counter)
{
	struct vx_bf_thr_iterator it;
	if (!vx_bf_thr_iterator_init(&it, bf))
		return false;
	enum vx_bf_iterator_result r;
	struct vx_bf_thread thread;
	while ((r = vx_bf_thr_iterator_next(&it, &thread)) == VX_BF_ITER_OK)
		(*counter)++;
	vx_bf_thr_iterator_deinit(&it);
	if (r == VX_BF_ITER_ERROR) {
		*counter = 0;
		return false;
	}
	return true;
}

namespace {

// The process's copy of a section, as its memory has it.
bool process_section_copy(struct vx_process *process, struct vx_bf *bf, const char *name, uint8_t **data,
    size_t *size)
{
	// Tables are read only from a live process's memory. Without a process every load fails, and
	// the ctors iterator reports ERROR.
	if (process == nullptr)
		return false;
	*data = vx_process_section_read(process, bf, name, size);
	return *data != nullptr;
}

bool load_table(struct vx_bf_ctors_iterator *it, const char *first, const char *second,
    uint8_t **data, size_t *size)
{
	// The second section name is read only when the first cannot be.
	return process_section_copy(it->process, it->bf, first, data, size) ||
	    process_section_copy(it->process, it->bf, second, data, size);
}

// Entry index of a table of pointer-sized entries, zero-extended.
bool table_entry(const struct vx_bf *bf, const uint8_t *data, size_t size, uint32_t index, uint64_t *out)
{
	// Entries are 4 bytes for 32-bit files and 8 otherwise, so index 3 on a 64-bit file reads at
	// offset 24.
	unsigned width = vx_bf_class_get(bf) == VX_BF_CLASS_32 ? 4 : 8;
	vxi::Cursor c(data, size);
	// The index is widened before the multiply so a large index cannot wrap 32 bits. A read past
	// the table's end fails, and that ends the table.
	return c.seek(uint64_t{index} * width) && c.uint_n(width, *out);
}

} // namespace

bool vx_bf_ctors_iterator_init(struct vx_bf_ctors_iterator *it, struct vx_bf *bf,
    struct vx_process *process, uint32_t flag)
{
	*it = {};
	it->bf = bf;
	it->process = process;
	it->flag = flag;
	return true;
}

// Constructors come first, then destructors. After the constructor table runs out, each later call
// checks it again, fails at its index, and moves on to the destructors.
enum vx_bf_iterator_result vx_bf_ctors_iterator_next(struct vx_bf_ctors_iterator *it,
    struct vx_bf_ctors_entry *entry)
{
	if (it->flag & VX_BF_CTORS) {
		if (it->ctors_data == nullptr &&
		    !load_table(it, ".ctors", ".init_array", &it->ctors_data, &it->ctors_size)) {
			vx_log_debug("failed to readfrom section .ctors/.init_array");
			return VX_BF_ITER_ERROR;
		}
		if (table_entry(it->bf, it->ctors_data, it->ctors_size, it->ctors_index, &entry->address)) {
			it->ctors_index++;
			entry->type = VX_BF_CTORS;
			return VX_BF_ITER_OK;
		}
	}
	if (it->flag & VX_BF_DTORS) {
		if (it->dtors_data == nullptr &&
		    !load_table(it, ".dtors", ".fini_array", &it->dtors_data, &it->dtors_size)) {
			vx_log_debug("failed to read from section .dtors/.fini_array");
			return VX_BF_ITER_ERROR;
		}
		if (table_entry(it->bf, it->dtors_data, it->dtors_size, it->dtors_index, &entry->address)) {
			it->dtors_index++;
			entry->type = VX_BF_DTORS;
			return VX_BF_ITER_OK;
		}
	}
	return VX_BF_ITER_DONE;
}

void vx_bf_ctors_iterator_deinit(struct vx_bf_ctors_iterator *it)
{
	// The tables are released with free, and the pointers cleared so a repeated deinit frees
	// nullptr.
	free(it->ctors_data);
	free(it->dtors_data);
	it->ctors_data = nullptr;
	it->dtors_data = nullptr;
}
