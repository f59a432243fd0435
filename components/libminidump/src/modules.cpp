// Modules: lookups by address, names and identifiers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bytes.h"

// The main module is simply the first one in module-list order; the call returns false when the
// list yields none.
bool minidump_main_module_stat(const minidump *dump, MINIDUMP_MODULE *out)
{
	minidump_module_iterator it;
	minidump_module_iterator_init(&it, dump);
	return minidump_module_iterator_next(&it, out) == MINIDUMP_ITER_OK;
}

// Returns -1, 0 or 1 by comparison rather than subtraction, since a 64-bit difference could not
// fit in an int.
int minidump_module_cmp(const void *a, const void *b)
{
	uint64_t x = static_cast<const MINIDUMP_MODULE *>(a)->BaseOfImage;
	uint64_t y = static_cast<const MINIDUMP_MODULE *>(b)->BaseOfImage;
	return x < y ? -1 : x > y;
}

// On an empty or absent list it returns true with null and 0. The caller releases *modules with
// free. count can be smaller than NumberOfModules if the iterator stops early.
bool minidump_module_sorted(const minidump *dump, MINIDUMP_MODULE **modules, size_t *count)
{
	*modules = nullptr;
	*count = 0;
	minidump_module_iterator it;
	minidump_module_iterator_init(&it, dump);
	size_t n = dump->module_list.NumberOfModules;
	if (dump->module_list.Modules == nullptr || n == 0)
		return true;
	auto *copy = static_cast<MINIDUMP_MODULE *>(malloc(n * sizeof(MINIDUMP_MODULE)));
	if (copy == nullptr)
		return false;
	size_t i = 0;
	while (i < n && minidump_module_iterator_next(&it, &copy[i]) == MINIDUMP_ITER_OK)
		i++;
	qsort(copy, i, sizeof(MINIDUMP_MODULE), minidump_module_cmp);
	*modules = copy;
	*count = i;
	return true;
}

// Binary search that needs modules sorted by BaseOfImage, as minidump_module_sorted leaves them.
// size is ignored, so only the start address is matched. Example: bases 0x1000 (size 0x500) and
// 0x4000, address 0x1200 returns the first module, while address 0x2000 returns null.
const MINIDUMP_MODULE *minidump_module_find_by_address_range(const MINIDUMP_MODULE *modules, size_t count,
    uint64_t address, uint64_t size)
{
	(void)size;
	size_t lo = 0, hi = count;
	while (lo < hi) {
		size_t mid = lo + (hi - lo) / 2;
		const MINIDUMP_MODULE &m = modules[mid];
		if (address < m.BaseOfImage)
			hi = mid;
		else if (address - m.BaseOfImage < m.SizeOfImage)
			return &m;
		else
			lo = mid + 1;
	}
	return nullptr;
}

// Linear scan in list order where the first image containing the address wins. On false, out still
// holds the last module read.
bool minidump_module_by_addr(const minidump *dump, uint64_t address, MINIDUMP_MODULE *out)
{
	minidump_module_iterator it;
	minidump_module_iterator_init(&it, dump);
	while (minidump_module_iterator_next(&it, out) == MINIDUMP_ITER_OK)
		if (address >= out->BaseOfImage && address - out->BaseOfImage < out->SizeOfImage)
			return true;
	return false;
}

// Returns the module whose image contains the thread's instruction pointer; it fails if the
// registers cannot be read.
bool minidump_faulting_module(const minidump *dump, const MINIDUMP_THREAD *thread, MINIDUMP_MODULE *out)
{
	minidump_registers regs;
	if (!minidump_register_stat(dump, thread, &regs))
		return false;
	return minidump_module_by_addr(dump, regs.ip, out);
}

char *minidump_get_module_name(const minidump *dump, const MINIDUMP_MODULE *module)
{
	return minidump_get_minidump_string_utf8(dump, module->ModuleNameRva);
}

// Returns a pointer into name without copying. A backslash is looked for before a slash, so
// "C:\\x\\a.dll" gives "a.dll".
const char *minidump_get_module_basename(const char *name)
{
	if (const char *p = strrchr(name, '\\'))
		return p + 1;
	if (const char *p = strrchr(name, '/'))
		return p + 1;
	return name;
}

namespace {

enum : uint32_t { CV_BPEL = 0x4270454C, CV_RSDS = 0x53445352, CV_NB10 = 0x3031424E };

// The copy comes from strdup, so callers free it with free. It is null if allocation fails.
char *dup(const std::string &s)
{
	return strdup(s.c_str());
}

// Uppercase hex for the two loaded 16-bit fields, the 32-bit field and the eight single bytes,
// with the age appended in lowercase hex without padding. An age of 1 adds just "1".
std::string guid_text(const uint8_t g[16], uint32_t age)
{
	char buf[64];
	snprintf(buf, sizeof(buf), "%08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X%x", md::load<uint32_t>(g),
	    md::load<uint16_t>(g + 4), md::load<uint16_t>(g + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14],
	    g[15], age);
	return buf;
}

} // namespace

// Reads the module's CodeView record and picks a layout by its leading 4-byte signature. Unknown
// signatures and short records yield null.
char *minidump_get_debug_id(const minidump *dump, const MINIDUMP_MODULE *module)
{
	const MINIDUMP_LOCATION_DESCRIPTOR &cv = module->CvRecord;
	const uint8_t *p = md::at(dump, cv.Rva, cv.DataSize);
	if (p == nullptr || cv.DataSize < 4)
		return nullptr;
	switch (md::load<uint32_t>(p)) {
	case CV_BPEL: {
		// A short record is zero-padded to 16 bytes, and the age is always 0 for this layout.
		uint8_t g[16] = {};
		memcpy(g, p + 4, std::min<size_t>(16, cv.DataSize - 4));
		return dup(guid_text(g, 0));
	}
	case CV_RSDS:
		// Needs 4 signature bytes, a 16-byte GUID and a 4-byte age at offset 20, which is 24 bytes
		// in all.
		if (cv.DataSize < 24)
			return nullptr;
		return dup(guid_text(p + 4, md::load<uint32_t>(p + 20)));
	case CV_NB10: {
		if (cv.DataSize < 16)
			return nullptr;
		char buf[32];
		// Formats the 32-bit value at offset 8 as eight uppercase hex digits, followed by the
		// value at offset 12 in lowercase hex.
		snprintf(buf, sizeof(buf), "%08X%x", md::load<uint32_t>(p + 8), md::load<uint32_t>(p + 12));
		return dup(buf);
	}
	default: return nullptr;
	}
}

// Windows platforms get the timestamp as eight uppercase hex digits followed by SizeOfImage in
// lowercase hex. Other platforms take only a record of the first layout in modules.cpp's signature
// list.
char *minidump_get_code_id(const minidump *dump, const MINIDUMP_MODULE *module)
{
	MINIDUMP_SYSTEM_INFO info;
	if (minidump_systeminfo_stat(dump, &info) &&
	    (info.PlatformId == MD_OS_WIN32_WINDOWS || info.PlatformId == MD_OS_WIN32_NT)) {
		char buf[32];
		snprintf(buf, sizeof(buf), "%08X%x", module->TimeDateStamp, module->SizeOfImage);
		return dup(buf);
	}
	const MINIDUMP_LOCATION_DESCRIPTOR &cv = module->CvRecord;
	const uint8_t *p = md::at(dump, cv.Rva, cv.DataSize);
	if (p == nullptr || cv.DataSize < 4 || md::load<uint32_t>(p) != CV_BPEL)
		return nullptr;
	std::string hex;
	// Each record byte after the signature becomes two lowercase hex digits, so bytes AB 01 give
	// "ab01". A 4-byte record gives an empty string.
	for (size_t i = 4; i < cv.DataSize; i++) {
		char b[3];
		snprintf(b, sizeof(b), "%02x", p[i]);
		hex += b;
	}
	return dup(hex);
}
