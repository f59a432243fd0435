// Memory of the dumped process: descriptors, address lookup, values,
// page protections and the Windows environment block.
#include "bytes.h"
#include "ranges.h"

const uint8_t *minidump_resolve_memory_descriptor(const minidump *dump, const MINIDUMP_MEMORY_DESCRIPTOR *d,
    uint64_t *start, uint64_t *size)
{
	// The descriptor's data must lie inside the file, or nothing is returned and start and size
	// are left unset.
	const uint8_t *p = md::at(dump, d->Memory.Rva, d->Memory.DataSize);
	if (p == nullptr)
		return nullptr;
	*start = d->StartOfMemoryRange;
	*size = d->Memory.DataSize;
	return p;
}

namespace {

template <typename T>
T deref(const minidump *dump, const MINIDUMP_MEMORY_DESCRIPTOR *d, uint64_t address, bool *ok)
{
	uint64_t start, size;
	const uint8_t *p = minidump_resolve_memory_descriptor(dump, d, &start, &size);
	*ok = p != nullptr && address >= start && md::range_ok(address - start, sizeof(T), size);
	return *ok ? md::load<T>(p + (address - start)) : 0;
}

} // namespace

uint32_t minidump_memory_deref32(const minidump *dump, const MINIDUMP_MEMORY_DESCRIPTOR *d, uint64_t address,
    bool *ok)
{
	return deref<uint32_t>(dump, d, address, ok);
}

uint64_t minidump_memory_deref64(const minidump *dump, const MINIDUMP_MEMORY_DESCRIPTOR *d, uint64_t address,
    bool *ok)
{
	return deref<uint64_t>(dump, d, address, ok);
}

const uint8_t *minidump_virtual_to_memory(const minidump *dump, uint64_t address, uint64_t *left)
{
	md::range_hit hit;
	// Only ranges whose bytes are stored in the file resolve to a pointer.
	if (!md::find_range(dump, address, hit) || !hit.data_in_file)
		return nullptr;
	if (left != nullptr)
		*left = hit.start + hit.size - address;
	return dump->mem + hit.data_offset + (address - hit.start);
}

bool minidump_virtual_query(const minidump *dump, uint64_t address, MINIDUMP_MEMORY_INFO *out)
{
	minidump_memoryinfo_iterator it;
	minidump_memoryinfo_iterator_init(&it, dump);
	while (minidump_memoryinfo_iterator_next(&it, out) == MINIDUMP_ITER_OK)
		if (address >= out->BaseAddress && address - out->BaseAddress < out->RegionSize)
			return true;
	return false;
}

bool minidump_prot_to_perms(uint32_t protection, uint32_t *perms)
{
	uint32_t p = 0;
	// Bit 0x20 gives r and x, otherwise 0x10 gives x alone. Then 0x02 adds r and 0x04 adds r and
	// w, so 0x24 yields r, w and x.
	if (protection & 0x20)
		p = MD_PERM_R | MD_PERM_X;
	else if (protection & 0x10)
		p = MD_PERM_X;
	if (protection & 0x02)
		p |= MD_PERM_R;
	if (protection & 0x04)
		p |= MD_PERM_R | MD_PERM_W;
	*perms = p;
	return true;
}

char *minidump_prot_to_perms_str(uint32_t protection, char *buffer, size_t size)
{
	if (buffer == nullptr || size == 0)
		return nullptr;
	// Every byte but the last becomes a dash and the last holds the terminator, so a buffer of
	// size 1 yields an empty string.
	memset(buffer, '-', size - 1);
	buffer[size - 1] = '\0';
	const struct {
		uint32_t mask;
		char c;
	} marks[] = {{0x66, 'r'}, {0x0C | 0xC0, 'w'}, {0xF0, 'x'}, {0x100, 'G'}, {0x200, 'N'}, {0x400, 'C'}};
	// Marks fill only the first six positions and never the terminator. With size 4, protection
	// 0x04 gives "rw-".
	for (size_t i = 0; i < 6 && i + 1 < size; i++)
		if (protection & marks[i].mask)
			buffer[i] = marks[i].c;
	return buffer;
}

bool minidump_parse_env(const minidump *dump, uint64_t address, const uint8_t **block, size_t *size)
{
	uint64_t left;
	const uint8_t *p = minidump_virtual_to_memory(dump, address, &left);
	if (p == nullptr)
		return false;
	*block = p;
	*size = 0;
	// Up to two consecutive zero units, within the range.
	for (uint64_t i = 0; i + 2 <= left; i += 2) {
		if (md::load<uint16_t>(p + i) != 0)
			continue;
		// A zero unit at the very start is an empty block: success with size 0.
		if (i == 0)
			return true;
		// For units 'A',0,'B',0,0 the pair starts at i=6, so size becomes 8. That includes the
		// first terminator but not the second.
		if (i + 4 <= left && md::load<uint16_t>(p + i + 2) == 0) {
			*size = static_cast<size_t>(i + 2);
			return true;
		}
	}
	*size = static_cast<size_t>(left & ~uint64_t{1});
	return true;
}

namespace {

bool pointer_at(const minidump *dump, uint64_t address, uint64_t offset, uint32_t width, uint64_t &out)
{
	uint64_t left;
	const uint8_t *p = minidump_virtual_to_memory(dump, address + offset, &left);
	if (p == nullptr || left < width)
		return false;
	// The pointer is read with the process's word size from wherever address+offset resolves in
	// dump memory.
	out = width == 4 ? md::load<uint32_t>(p) : md::load<uint64_t>(p);
	return true;
}

} // namespace

bool minidump_peb_environ(const minidump *dump, const uint8_t **block, size_t *size)
{
	MINIDUMP_THREAD thread;
	// The chain starts from the faulting thread's Teb, so a dump without a faulting thread has no
	// block here.
	if (!minidump_faulting_thread_stat(dump, &thread))
		return false;
	bool wide = dump->bitness == 64;
	uint32_t width = wide ? 8 : 4;
	uint64_t peb, params, env;
	if (!pointer_at(dump, thread.Teb, wide ? 96 : 48, width, peb) ||
	    !pointer_at(dump, peb, wide ? 32 : 16, width, params))
		return false;
	uint64_t left;
	if (minidump_virtual_to_memory(dump, params, &left) == nullptr)
		params |= uint64_t{0xFFFFFFFF} << 32;
	if (!pointer_at(dump, params, wide ? 128 : 72, width, env))
		return false;
	return minidump_parse_env(dump, env, block, size);
}

bool minidump_raw_environ_region(const minidump *dump, const uint8_t **block, size_t *size,
    minidump_error *error)
{
	if (!(dump->load_flags & FROM_MEMORY)) {
		if (error != nullptr)
			*error = {"minidump is not mapped", 0};
		return false;
	}
	// The Breakpad environ stream is preferred when it holds any bytes.
	if (dump->breakpad.environ != nullptr && dump->breakpad.environ_size > 0) {
		*block = reinterpret_cast<const uint8_t *>(dump->breakpad.environ);
		*size = dump->breakpad.environ_size;
		return true;
	}
	// Failing to find a block still returns true, with a null block and size 0. Only the
	// memory-load check reports failure.
	if (!minidump_peb_environ(dump, block, size)) {
		*block = nullptr;
		*size = 0;
	}
	return true;
}
