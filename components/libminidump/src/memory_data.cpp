// The pieces of memory a crash report shows: the faulting thread's stack,
// then the dump's ranges marked by what they hold; for Breakpad dumps with
// maps, one piece per mapping.
#include <cstdlib>

#include "bytes.h"

namespace {

// Checks containment as address - start < size so that start + size is never computed and cannot
// wrap. For example, start 0x1000 and size 0x100 hold 0x10ff but not 0x1100, and a size of 0 holds
// nothing.
bool holds(uint64_t start, uint64_t size, uint64_t address)
{
	return address >= start && address - start < size;
}

// Yields 0 when minidump_virtual_query finds no memory info for the address. Otherwise it yields
// the info's Protect value turned into permission bits.
uint32_t perms_at(const minidump *dump, uint64_t address)
{
	MINIDUMP_MEMORY_INFO info;
	uint32_t perms = 0;
	if (minidump_virtual_query(dump, address, &info))
		minidump_prot_to_perms(info.Protect, &perms);
	return perms;
}

// Makes one entry per Linux mapping and turns its text, data and heap markers into attribute
// flags. A stack mapping is replaced entirely by the faulting thread's stack kept by init, so that
// entry's address, size and data come from the dumped stack rather than from the mapping.
minidump_iterator_res next_mapping(minidump_memory_data_iterator *it, minidump_memory_data_entry *e)
{
	minidump_linux_maps_entry m;
	minidump_iterator_res r = minidump_linux_maps_iterator_next(&it->maps_iter, &m);
	if (r != MINIDUMP_ITER_OK)
		return r;
	*e = {};
	e->address = m.base;
	e->size = m.size;
	e->perms = m.perms;
	e->attr_flags = 0;
	if (m.text)
		e->attr_flags |= MD_MEMDATA_ATTR_TEXT;
	if (m.data)
		e->attr_flags |= MD_MEMDATA_ATTR_DATA;
	if (m.heap)
		e->attr_flags |= MD_MEMDATA_ATTR_HEAP;
	if (m.stack) {
		*e = {it->stack.data, it->stack.size, MD_PERM_R | MD_PERM_W, it->stack.address, MD_MEMDATA_ATTR_STACK};
		return MINIDUMP_ITER_OK;
	}
	uint64_t left;
	const uint8_t *p = minidump_virtual_to_memory(it->dump, m.base, &left);
	// Data is set only when the dump holds the whole mapping contiguously from its base. For
	// example, a 0x2000-byte mapping with only 0x1000 bytes available gets null data, but its
	// address and size are still reported.
	e->data = p != nullptr && left >= m.size ? p : nullptr;
	return MINIDUMP_ITER_OK;
}

// The next MemoryList range, or Memory64List range for full-memory dumps.
bool next_range(minidump_memory_data_iterator *it, uint64_t &start, uint64_t &size, const uint8_t *&data,
    minidump_iterator_res &r)
{
	// In full-memory dumps the Memory64List bytes lie back to back from one base offset. cursiz is
	// the offset of the next range's bytes, so it must advance by each range's size, or every
	// later range would read the wrong bytes.
	if (it->dump->flags & MiniDumpWithFullMemory) {
		MINIDUMP_MEMORY_DESCRIPTOR64 d;
		if ((r = minidump_raw_memory64_iterator_next(&it->memory64_iter, &d)) != MINIDUMP_ITER_OK)
			return false;
		start = d.StartOfMemoryRange;
		size = d.DataSize;
		data = md::at(it->dump, it->cursiz, d.DataSize);
		if (data == nullptr) {
			r = MINIDUMP_ITER_ERROR;
			return false;
		}
		it->cursiz += d.DataSize;
		return true;
	}
	MINIDUMP_MEMORY_DESCRIPTOR d;
	if ((r = minidump_raw_memory_iterator_next(&it->memory_iter, &d)) != MINIDUMP_ITER_OK)
		return false;
	// MemoryList descriptors carry their own location, so no running offset is needed here.
	data = minidump_resolve_memory_descriptor(it->dump, &d, &start, &size);
	if (data == nullptr) {
		r = MINIDUMP_ITER_ERROR;
		return false;
	}
	return true;
}

} // namespace

// Returns false on any failure. faulting_module is heap-allocated here, so a successful init must
// be paired with deinit.
bool minidump_memory_data_iterator_init(minidump_memory_data_iterator *it, const minidump *dump, uint32_t flags)
{
	*it = {};
	it->dump = dump;
	it->memory_list = dump->memory_list.MemoryRanges;
	it->memory64_list = dump->memory64_list;
	it->memoryinfo_list = dump->memoryinfo_list;
	// The instruction's range implies the stack, module and stack-pointer marks
	// (and the unused 4).
	it->flags = flags & MD_MEMDATA_IP ? flags | 15 : flags;
	minidump_raw_memory_iterator_init(&it->memory_iter, dump);
	minidump_raw_memory64_iterator_init(&it->memory64_iter, dump);
	// The Memory64List header holds a 64-bit range count followed by the base offset of the first
	// range's bytes; the base is read at +8 to seed cursiz.
	if (dump->memory64_list != nullptr && !md::read(dump, md::offset_of(dump, dump->memory64_list) + 8, it->cursiz))
		return false;
	if (!minidump_faulting_thread_stat(dump, &it->faulting_thread) ||
	    !minidump_register_stat(dump, &it->faulting_thread, &it->regs))
		return false;
	MINIDUMP_MODULE module;
	// A faulting module is optional. Without one, no MemoryList range gets the TEXT mark.
	if (minidump_faulting_module(dump, &it->faulting_thread, &module)) {
		it->faulting_module = static_cast<MINIDUMP_MODULE *>(malloc(sizeof(module)));
		if (it->faulting_module == nullptr)
			return false;
		*it->faulting_module = module;
	}
	// If the stack descriptor cannot be resolved, stack.data stays null and next() skips the stack
	// entry.
	if (it->flags & MD_MEMDATA_STACK) {
		uint64_t start, size;
		const uint8_t *data = minidump_resolve_memory_descriptor(dump, &it->faulting_thread.Stack, &start, &size);
		if (data != nullptr)
			it->stack = {start, size, data};
	}
	// The register IP is the default. Breakpad dumps use the exception address instead and switch
	// next() to walking the Linux mappings.
	it->faulting_ip = it->regs.ip;
	if (dump->ext_flags & MiniDumpBreakPadFile) {
		MINIDUMP_EXCEPTION e;
		if (!minidump_exception_stat(dump, &e)) {
			// Frees the faulting_module allocated above before failing.
			minidump_memory_data_iterator_deinit(it);
			return false;
		}
		it->faulting_ip = e.ExceptionAddress;
		it->maps = minidump_linux_maps_iterator_init(&it->maps_iter, dump);
	}
	return true;
}

minidump_iterator_res minidump_memory_data_iterator_next(minidump_memory_data_iterator *it,
    minidump_memory_data_entry *e)
{
	// While maps is set, the memory lists are never visited.
	if (it->maps)
		return next_mapping(it, e);
	// index is incremented on every call, so the stack entry can only be produced by the very
	// first call. If it is skipped, that call goes straight on to the first range.
	if (it->index++ == 0 && (it->flags & MD_MEMDATA_STACK) && it->stack.data != nullptr) {
		*e = {it->stack.data, it->stack.size, MD_PERM_R | MD_PERM_W, it->stack.address, MD_MEMDATA_ATTR_STACK};
		return MINIDUMP_ITER_OK;
	}
	uint64_t start, size;
	const uint8_t *data;
	minidump_iterator_res r;
	if (!next_range(it, start, size, data, r))
		return r;
	*e = {data, size, perms_at(it->dump, start), start, 0};
	const MINIDUMP_MODULE *m = it->faulting_module;
	// The TEXT mark depends on where the range starts, not on whether the whole range lies inside
	// the faulting module's image.
	if ((it->flags & MD_MEMDATA_MODULE) && m != nullptr && holds(m->BaseOfImage, m->SizeOfImage, start))
		e->attr_flags |= MD_MEMDATA_ATTR_TEXT;
	if ((it->flags & MD_MEMDATA_SP) && holds(start, size, it->regs.sp))
		e->attr_flags |= MD_MEMDATA_ATTR_SP;
	if ((it->flags & MD_MEMDATA_IP) && holds(start, size, it->faulting_ip)) {
		e->attr_flags |= MD_MEMDATA_ATTR_IP;
		if (it->flags & MD_MEMDATA_IP_CUT) {
			// Keeps at most 256 bytes on each side of the IP, clamped to the range. Example: start
			// 0x1000, size 0x1000, IP 0x1080 gives from 0x1000 and to 0x1180, so the size becomes
			// 0x180. IP 0x1800 gives 0x1700 to 0x1900, and data moves forward by 0x700.
			uint64_t from = it->faulting_ip - start > 256 ? it->faulting_ip - 256 : start;
			uint64_t to = start + size - it->faulting_ip > 256 ? it->faulting_ip + 256 : start + size;
			e->data += from - start;
			e->address = from;
			e->size = to - from;
		}
	}
	return MINIDUMP_ITER_OK;
}

// Nulls the pointer and clears maps, so a second call frees nothing again.
void minidump_memory_data_iterator_deinit(minidump_memory_data_iterator *it)
{
	free(it->faulting_module);
	it->faulting_module = nullptr;
	if (it->maps)
		minidump_linux_maps_iterator_deinit(&it->maps_iter);
	it->maps = false;
}
