// Iterators over the list streams. Each checks that its whole list lies in
// the image before yielding; entries of self-described size must be at
// least as large as the fixed part that is copied.
#include <type_traits>

#include "bytes.h"

namespace {

// Entry i of a list with a {SizeOfHeader, SizeOfEntry} header, copied
// when the fixed part lies inside the entry and the entry inside the file.
template <typename T>
minidump_iterator_res sized_entry(const minidump *dump, const void *list, uint32_t header_size,
    uint32_t entry_size, uint64_t count, uint64_t index, T *out)
{
	// The index is tested before any size check, so an empty or exhausted list reports DONE rather
	// than an error.
	if (index >= count)
		return MINIDUMP_ITER_DONE;
	// An entry smaller than the fixed part would let the copy run into the next entry, so it is
	// rejected.
	if (entry_size < sizeof(T))
		return MINIDUMP_ITER_ERROR;
	uint64_t base = md::offset_of(dump, list);
	uint64_t first = base + header_size;
	// The whole list is checked, not only the requested entry. For example, 3 entries of 48 bytes
	// starting at first need first+144 inside the file, or the very first call fails.
	if (!md::list_ok(dump, first, count, entry_size))
		return MINIDUMP_ITER_ERROR;
	const uint8_t *p = md::at(dump, first + index * entry_size, sizeof(T));
	if (p == nullptr)
		return MINIDUMP_ITER_ERROR;
	memcpy(out, p, sizeof(T));
	return MINIDUMP_ITER_OK;
}

// The next entry of a thread-info, memory-info or unloaded-module list,
// whose header gives its own header and entry sizes.
template <typename It, typename T>
minidump_iterator_res next_sized(It *it, T *out)
{
	// h takes the type that the iterator's list pointer points to, so one template serves the
	// thread-info, memory-info and unloaded-module headers.
	typename std::remove_cv_t<std::remove_pointer_t<decltype(it->list)>> h;
	if (it->list == nullptr)
		return MINIDUMP_ITER_DONE;
	// The header is re-read from the image on every call instead of being kept in the iterator.
	if (!md::read(it->dump, md::offset_of(it->dump, it->list), h))
		return MINIDUMP_ITER_ERROR;
	auto r = sized_entry(it->dump, it->list, h.SizeOfHeader, h.SizeOfEntry, h.NumberOfEntries, it->index, out);
	// The index advances only on success, so after an error the same entry is tried again.
	it->index += r == MINIDUMP_ITER_OK;
	return r;
}

} // namespace

bool minidump_thread_iterator_init(minidump_thread_iterator *it, const minidump *dump)
{
	*it = {dump->thread_list.Threads, dump->thread_list.NumberOfThreads, 0, dump};
	return true;
}

minidump_iterator_res minidump_thread_iterator_next(minidump_thread_iterator *it, MINIDUMP_THREAD *thread)
{
	const minidump *dump = it->dump;
	if (it->cursor == nullptr || it->index >= it->n_thread)
		return MINIDUMP_ITER_DONE;
	if (!md::list_ok(dump, md::offset_of(dump, it->cursor), it->n_thread, sizeof(MINIDUMP_THREAD)))
		return MINIDUMP_ITER_ERROR;
	memcpy(thread, it->cursor + it->index++, sizeof(*thread));
	// In a big-endian dump only these scalar fields are swapped. The other fields of the copied
	// entry keep file byte order.
	if (dump->big_endian) {
		thread->ThreadId = md::swap32(thread->ThreadId);
		thread->SuspendCount = md::swap32(thread->SuspendCount);
		thread->PriorityClass = md::swap32(thread->PriorityClass);
		thread->Priority = md::swap32(thread->Priority);
		thread->Teb = md::swap64(thread->Teb);
	}
	return MINIDUMP_ITER_OK;
}

bool minidump_module_iterator_init(minidump_module_iterator *it, const minidump *dump)
{
	*it = {dump->module_list.Modules, 0, dump};
	return true;
}

minidump_iterator_res minidump_module_iterator_next(minidump_module_iterator *it, MINIDUMP_MODULE *module)
{
	const minidump *dump = it->dump;
	uint32_t count = dump->module_list.NumberOfModules;
	if (it->module_list == nullptr || it->index >= count)
		return MINIDUMP_ITER_DONE;
	// The module count is read from the dump on each call, and the whole array must lie in the
	// image before any entry is copied.
	if (!md::list_ok(dump, md::offset_of(dump, it->module_list), count, sizeof(MINIDUMP_MODULE)))
		return MINIDUMP_ITER_ERROR;
	memcpy(module, it->module_list + it->index++, sizeof(*module));
	return MINIDUMP_ITER_OK;
}

bool minidump_raw_memory_iterator_init(minidump_raw_memory_iterator *it, const minidump *dump)
{
	*it = {dump->memory_list.MemoryRanges, 0, dump};
	return true;
}

minidump_iterator_res minidump_raw_memory_iterator_next(minidump_raw_memory_iterator *it,
    MINIDUMP_MEMORY_DESCRIPTOR *descriptor)
{
	const minidump *dump = it->dump;
	uint32_t count = dump->memory_list.NumberOfMemoryRanges;
	if (it->memory_list == nullptr || it->index >= count)
		return MINIDUMP_ITER_DONE;
	if (!md::list_ok(dump, md::offset_of(dump, it->memory_list), count, sizeof(MINIDUMP_MEMORY_DESCRIPTOR)))
		return MINIDUMP_ITER_ERROR;
	memcpy(descriptor, it->memory_list + it->index++, sizeof(*descriptor));
	return MINIDUMP_ITER_OK;
}

bool minidump_raw_memory64_iterator_init(minidump_raw_memory64_iterator *it, const minidump *dump)
{
	*it = {dump->memory64_list, 0, dump->dump_size, dump};
	return true;
}

minidump_iterator_res minidump_raw_memory64_iterator_next(minidump_raw_memory64_iterator *it,
    MINIDUMP_MEMORY_DESCRIPTOR64 *descriptor)
{
	const minidump *dump = it->dump;
	if (it->memory64_list == nullptr)
		return MINIDUMP_ITER_DONE;
	uint64_t base = md::offset_of(dump, it->memory64_list);
	uint64_t count, rva;
	// A Memory64 list starts with a 64-bit descriptor count and a 64-bit base RVA. Its descriptors
	// follow at base+16.
	if (!md::read(dump, base, count) || !md::read(dump, base + 8, rva))
		return MINIDUMP_ITER_ERROR;
	if (it->index >= count)
		return MINIDUMP_ITER_DONE;
	// The base RVA must lie inside the file, and the count may not exceed the bytes from that RVA
	// to the end divided by the descriptor size. The descriptors themselves must also fit in the
	// image.
	if (rva >= dump->dump_size || count > (dump->dump_size - rva) / sizeof(MINIDUMP_MEMORY_DESCRIPTOR64) ||
	    !md::list_ok(dump, base + 16, count, sizeof(MINIDUMP_MEMORY_DESCRIPTOR64)))
		return MINIDUMP_ITER_ERROR;
	// The read cannot fall outside the image, because the whole descriptor array was range-checked
	// just above.
	md::read(dump, base + 16 + it->index++ * sizeof(MINIDUMP_MEMORY_DESCRIPTOR64), *descriptor);
	return MINIDUMP_ITER_OK;
}

bool minidump_threadinfo_iterator_init(minidump_threadinfo_iterator *it, const minidump *dump)
{
	*it = {dump->threadinfo_list, 0, dump};
	return true;
}

minidump_iterator_res minidump_threadinfo_iterator_next(minidump_threadinfo_iterator *it, MINIDUMP_THREAD_INFO *out)
{
	return next_sized(it, out);
}

bool minidump_memoryinfo_iterator_init(minidump_memoryinfo_iterator *it, const minidump *dump)
{
	*it = {dump->memoryinfo_list, 0, dump};
	return true;
}

minidump_iterator_res minidump_memoryinfo_iterator_next(minidump_memoryinfo_iterator *it, MINIDUMP_MEMORY_INFO *out)
{
	return next_sized(it, out);
}

bool minidump_unloaded_module_iterator_init(minidump_unloaded_module_iterator *it, const minidump *dump)
{
	*it = {dump->unloaded_module_list, 0, dump};
	return true;
}

minidump_iterator_res minidump_unloaded_module_iterator_next(minidump_unloaded_module_iterator *it, MINIDUMP_UNLOADED_MODULE *out)
{
	return next_sized(it, out);
}

bool minidump_function_table_iterator_init(minidump_function_table_iterator *it, const minidump *dump)
{
	*it = {dump->function_table_stream, 0, 0, dump};
	// The first descriptor sits right after the stream header. Each next call moves offset
	// forward, so descriptors can only be walked in order from the start.
	if (it->function_table_stream != nullptr)
		it->offset = md::offset_of(dump, it->function_table_stream) + sizeof(MINIDUMP_FUNCTION_TABLE_STREAM);
	return true;
}

// Per descriptor: the 32-byte descriptor, the native descriptor, the
// entries and the pad.
minidump_iterator_res minidump_function_table_iterator_next(minidump_function_table_iterator *it,
    minidump_function_table_entry *entry)
{
	const minidump *dump = it->dump;
	MINIDUMP_FUNCTION_TABLE_STREAM h;
	MINIDUMP_FUNCTION_TABLE_DESCRIPTOR d;
	if (it->function_table_stream == nullptr)
		return MINIDUMP_ITER_DONE;
	if (!md::read(dump, md::offset_of(dump, it->function_table_stream), h))
		return MINIDUMP_ITER_ERROR;
	if (it->index >= h.NumberOfDescriptors)
		return MINIDUMP_ITER_DONE;
	if (!md::read(dump, it->offset, d))
		return MINIDUMP_ITER_ERROR;
	// With offset 100, a 32-byte descriptor, an 8-byte native descriptor, 3 entries of 12 bytes
	// and a 4-byte pad, the entries start at 140, span 36 bytes, and the next descriptor is at
	// 180.
	uint64_t entries = it->offset + sizeof(d) + uint64_t{h.SizeOfNativeDescriptor};
	uint64_t bytes = uint64_t{d.EntryCount} * h.SizeOfFunctionEntry;
	// The entries and the pad must lie in the file. The returned entry points at the entries
	// inside the image and does not copy them.
	if (!md::range_ok(entries, bytes + d.SizeOfAlignPad, dump->dump_size))
		return MINIDUMP_ITER_ERROR;
	*entry = {d.MaximumAddress, d.MinimumAddress, d.BaseAddress, d.EntryCount, h.SizeOfFunctionEntry,
	    d.SizeOfAlignPad, dump->mem + entries};
	it->offset = entries + bytes + d.SizeOfAlignPad;
	it->index++;
	return MINIDUMP_ITER_OK;
}

bool minidump_raw_module_path_iterator_init(minidump_raw_module_path_iterator *it, const minidump *dump)
{
	minidump_module_iterator_init(&it->modules, dump);
	// The module iterator is prepared whatever the flags are. The return value only reports
	// whether the dump was loaded from memory.
	return (dump->load_flags & FROM_MEMORY) != 0;
}

minidump_iterator_res minidump_raw_module_path_iterator_next(minidump_raw_module_path_iterator *it,
    const uint16_t **units, size_t *length)
{
	MINIDUMP_MODULE m;
	minidump_iterator_res r = minidump_module_iterator_next(&it->modules, &m);
	if (r != MINIDUMP_ITER_OK)
		return r;
	*units = minidump_get_minidump_string(it->modules.dump, m.ModuleNameRva, length);
	return *units == nullptr ? MINIDUMP_ITER_ERROR : MINIDUMP_ITER_OK;
}

bool minidump_raw_register_iterator_init(minidump_raw_register_iterator *it, const minidump *dump)
{
	minidump_thread_iterator_init(&it->thread_iter, dump);
	it->dump = dump;
	return (dump->load_flags & FROM_MEMORY) != 0;
}

minidump_iterator_res minidump_raw_register_iterator_next(minidump_raw_register_iterator *it,
    const uint8_t **context, size_t *size)
{
	MINIDUMP_THREAD t;
	minidump_iterator_res r = minidump_thread_iterator_next(&it->thread_iter, &t);
	if (r != MINIDUMP_ITER_OK)
		return r;
	*context = minidump_context_bytes(it->dump, &t.ThreadContext, size);
	return *context == nullptr ? MINIDUMP_ITER_ERROR : MINIDUMP_ITER_OK;
}

bool minidump_raw_memory_data_iterator_init(minidump_raw_memory_data_iterator *it, const minidump *dump)
{
	minidump_raw_memory_iterator_init(&it->ranges, dump);
	it->dump = dump;
	return (dump->load_flags & FROM_MEMORY) != 0;
}

minidump_iterator_res minidump_raw_memory_data_iterator_next(minidump_raw_memory_data_iterator *it,
    const uint8_t **data, size_t *size)
{
	MINIDUMP_MEMORY_DESCRIPTOR d;
	minidump_iterator_res r = minidump_raw_memory_iterator_next(&it->ranges, &d);
	if (r != MINIDUMP_ITER_OK)
		return r;
	uint64_t start, length;
	*data = minidump_resolve_memory_descriptor(it->dump, &d, &start, &length);
	*size = static_cast<size_t>(length);
	return *data == nullptr ? MINIDUMP_ITER_ERROR : MINIDUMP_ITER_OK;
}
