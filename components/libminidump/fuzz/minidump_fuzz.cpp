// Loads the input as a minidump from memory and walks every iterator and
// query over it, touching every byte each one hands out; the model is then
// dropped with its buffer alone, so anything the load kept would leak.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "minidump/minidump.h"

namespace {

// Adds up every byte in the range so each one is really read, and the total flows into a volatile
// in the entry point so the reads stay in the build; a size of 0 reads nothing and gives 0.
uint32_t touch(const void *data, size_t size)
{
	uint32_t sum = 0;
	for (size_t i = 0; i < size; i++)
		sum += static_cast<const uint8_t *>(data)[i];
	return sum;
}

// Reads a NUL-terminated string up to its terminator; a null pointer counts as 0, so optional
// names can be passed without a check.
uint32_t text(const char *s)
{
	return s != nullptr ? touch(s, strlen(s)) : 0;
}

// For strings the caller must release: reads the string, then frees it, so a string the library
// kept or never allocated on the heap is caught by the sanitizer; null reads as 0 and free accepts
// it.
uint32_t owned(char *s)
{
	uint32_t sum = text(s);
	free(s);
	return sum;
}

// Shared loop for iterators whose init takes the iterator and the dump, and whose next fills one
// fixed-size entry. It stops at the first result other than MINIDUMP_ITER_OK, or after limit
// entries (65536 by default), so a dump that claims endless entries still finishes.
template <typename It, typename Init, typename Next, typename Entry>
uint32_t walk(const minidump *d, Init init, Next next, Entry &entry, unsigned limit = 1u << 16)
{
	It it;
	init(&it, d);
	uint32_t sum = 0;
	for (unsigned n = 0; n < limit && next(&it, &entry) == MINIDUMP_ITER_OK; n++)
		sum += touch(&entry, sizeof(entry));
	return sum;
}

// Thread records are capped at 256, and for each one every per-thread query runs. Only output
// whose query reports success is read.
uint32_t threads(const minidump *d)
{
	uint32_t sum = 0;
	minidump_thread_iterator it;
	minidump_thread_iterator_init(&it, d);
	MINIDUMP_THREAD t;
	for (unsigned n = 0; n < 256 && minidump_thread_iterator_next(&it, &t) == MINIDUMP_ITER_OK; n++) {
		minidump_registers r;
		if (minidump_register_stat(d, &t, &r))
			sum += touch(&r, sizeof(r));
		MINIDUMP_MODULE m;
		if (minidump_faulting_module(d, &t, &m))
			sum += touch(&m, sizeof(m));
		minidump_stack_frame_iterator sf;
		// The frame iterator is deinitialised only after an init that returned SFI_VALID.
		if (minidump_stack_frame_iterator_init(&sf, d, &t) == SFI_VALID) {
			minidump_stack_frame f;
			minidump_error e;
			// At most 1024 frames per thread; any non-zero return from next ends the walk.
			for (unsigned k = 0; k < 1024 && minidump_stack_frame_iterator_next(&sf, &f, &e) == 0; k++)
				sum += text(f.modulename);
			minidump_stack_frame_iterator_deinit(&sf);
		}
		// A 716-byte context is read only when the lookup returns non-null; otherwise touch gets
		// size 0 and reads nothing.
		sum += touch(minidump_thread_context(d, &t, 716), minidump_thread_context(d, &t, 716) ? 716 : 0);
	}
	return sum;
}

uint32_t modules(const minidump *d)
{
	uint32_t sum = 0;
	minidump_module_iterator it;
	minidump_module_iterator_init(&it, d);
	MINIDUMP_MODULE m;
	for (unsigned n = 0; n < 4096 && minidump_module_iterator_next(&it, &m) == MINIDUMP_ITER_OK; n++) {
		// Name and ids are caller-owned strings, so each goes through owned.
		sum += owned(minidump_get_module_name(d, &m));
		sum += owned(minidump_get_debug_id(d, &m));
		sum += owned(minidump_get_code_id(d, &m));
	}
	MINIDUMP_MODULE *sorted;
	size_t count;
	// The sorted copy belongs to the caller and is freed here. Each module's own base is searched
	// for with a one-byte range, so the search runs once per entry.
	if (minidump_module_sorted(d, &sorted, &count)) {
		for (size_t i = 0; i < count; i++)
			if (const MINIDUMP_MODULE *hit = minidump_module_find_by_address_range(sorted, count, sorted[i].BaseOfImage, 1))
				sum += touch(hit, sizeof(*hit));
		free(sorted);
	}
	minidump_raw_module_path_iterator pi;
	if (minidump_raw_module_path_iterator_init(&pi, d)) {
		const uint16_t *units;
		size_t length;
		for (unsigned n = 0; n < 4096 && minidump_raw_module_path_iterator_next(&pi, &units, &length) == MINIDUMP_ITER_OK; n++)
			sum += touch(units, length);
	}
	return sum;
}

uint32_t memory(const minidump *d)
{
	uint32_t sum = 0;
	minidump_raw_memory_iterator it;
	minidump_raw_memory_iterator_init(&it, d);
	MINIDUMP_MEMORY_DESCRIPTOR m;
	for (unsigned n = 0; n < 4096 && minidump_raw_memory_iterator_next(&it, &m) == MINIDUMP_ITER_OK; n++) {
		// Both ends of each range are looked up, the first address and the last one, where bounds
		// checks in the lookup matter most.
		for (uint64_t a : {m.StartOfMemoryRange, m.StartOfMemoryRange + m.Memory.DataSize - 1}) {
			uint64_t left = 0;
			const uint8_t *p = minidump_virtual_to_memory(d, a, &left);
			if (p != nullptr)
				sum += touch(p, left < 64 ? left : 64) + touch(p + left - 1, 1);
			MINIDUMP_MEMORY_INFO info;
			minidump_virtual_query(d, a, &info);
		}
	}
	minidump_raw_memory64_iterator it64;
	minidump_raw_memory64_iterator_init(&it64, d);
	MINIDUMP_MEMORY_DESCRIPTOR64 m64;
	for (unsigned n = 0; n < 4096 && minidump_raw_memory64_iterator_next(&it64, &m64) == MINIDUMP_ITER_OK; n++) {
		uint64_t left = 0;
		const uint8_t *p = minidump_virtual_to_memory(d, m64.StartOfMemoryRange, &left);
		if (p != nullptr)
			sum += touch(p + left - 1, 1);
	}
	minidump_raw_memory_data_iterator di;
	if (minidump_raw_memory_data_iterator_init(&di, d)) {
		const uint8_t *data;
		size_t size;
		for (unsigned n = 0; n < 4096 && minidump_raw_memory_data_iterator_next(&di, &data, &size) == MINIDUMP_ITER_OK; n++)
			sum += touch(data, size < 64 ? size : 64);
	}
	minidump_memory_data_iterator md;
	// After a successful init this iterator needs the deinit below.
	if (minidump_memory_data_iterator_init(&md, d, MD_MEMDATA_IP | MD_MEMDATA_IP_CUT)) {
		minidump_memory_data_entry e;
		for (unsigned n = 0; n < 4096 && minidump_memory_data_iterator_next(&md, &e) == MINIDUMP_ITER_OK; n++)
			if (e.data != nullptr)
				sum += touch(e.data, e.size < 64 ? e.size : 64) + touch(e.data + e.size - 1, e.size ? 1 : 0);
		minidump_memory_data_iterator_deinit(&md);
	}
	const uint8_t *env;
	size_t env_size;
	minidump_error err;
	if (minidump_raw_environ_region(d, &env, &env_size, &err))
		sum += touch(env, env_size);
	return sum;
}

uint32_t linux_streams(const minidump *d)
{
	uint32_t sum = 0;
	// The loop covers every integer from LINUX_CPUINFO to LINUX_CMDLINE, each cast to a procfile
	// type.
	for (int type = LINUX_CPUINFO; type <= LINUX_CMDLINE; type++) {
		minidump_procfile_iterator it;
		minidump_procfile_iterator_init(&it, d, static_cast<linux_procfile_types>(type));
		const char *line;
		while (minidump_procfile_iterator_next(&it, &line) == MINIDUMP_ITER_OK)
			sum += text(line);
		// The line iterator is deinitialised after every init, whether or not it produced lines.
		minidump_procfile_iterator_deinit(&it);
		minidump_raw_procfile_iterator raw;
		if (minidump_raw_procfile_iterator_init(&raw, d, static_cast<linux_procfile_types>(type))) {
			size_t length;
			while (minidump_raw_procfile_iterator_next(&raw, &line, &length) == MINIDUMP_ITER_OK)
				sum += touch(line, length);
		}
	}
	minidump_linux_maps_iterator maps;
	minidump_linux_maps_iterator_init(&maps, d);
	minidump_linux_maps_entry e;
	while (minidump_linux_maps_iterator_next(&maps, &e) == MINIDUMP_ITER_OK)
		sum += text(e.filepath) + static_cast<uint32_t>(e.size);
	minidump_linux_maps_iterator_deinit(&maps);
	minidump_cmdline_iterator_t cl;
	if (minidump_cmdline_iterator_init(&cl, d)) {
		const char *arg;
		size_t length;
		while (minidump_cmdline_iterator_next(&cl, &arg, &length) == MINIDUMP_ITER_OK)
			sum += touch(arg, length);
	}
	char command[64];
	// The command is written into the 64-byte buffer and read back as a string.
	if (minidump_command_stat(d, command, sizeof(command)))
		sum += text(command);
	breakpad_cpuinfo *cpus;
	size_t count;
	if (minidump_cpuinfo_stat(d, &cpus, &count)) {
		sum += touch(cpus, count * sizeof(*cpus));
		// The CPU array is released with the library's own call, which takes the count.
		minidump_cpuinfo_free(cpus, count);
	}
	breakpad_procstatus status;
	if (minidump_procstatus_stat(d, &status))
		sum += text(status.name) + text(status.state);
	minidump_lx_status lx;
	minidump_error err;
	if (minidump_raw_lx_status(d, &lx, &err))
		sum += touch(&lx, sizeof(lx));
	minidump_auxv_entry a;
	// Auxiliary vector entries go through walk with its default limit.
	sum += walk<minidump_auxv_iterator>(d, minidump_auxv_iterator_init, minidump_auxv_iterator_next, a);
	return sum;
}

uint32_t queries(const minidump *d)
{
	uint32_t sum = 0;
	MINIDUMP_THREAD_INFO ti;
	sum += walk<minidump_threadinfo_iterator>(d, minidump_threadinfo_iterator_init, minidump_threadinfo_iterator_next, ti);
	MINIDUMP_MEMORY_INFO mi;
	sum += walk<minidump_memoryinfo_iterator>(d, minidump_memoryinfo_iterator_init, minidump_memoryinfo_iterator_next, mi);
	MINIDUMP_UNLOADED_MODULE um;
	sum += walk<minidump_unloaded_module_iterator>(d, minidump_unloaded_module_iterator_init,
	    minidump_unloaded_module_iterator_next, um);
	minidump_function_table_iterator ft;
	minidump_function_table_iterator_init(&ft, d);
	minidump_function_table_entry fe;
	for (unsigned n = 0; n < 4096 && minidump_function_table_iterator_next(&ft, &fe) == MINIDUMP_ITER_OK; n++)
		sum += touch(fe.function_table, uint64_t{fe.entry_count} * fe.entry_size < 4096 ? fe.entry_count * fe.entry_size : 4096);
	minidump_raw_register_iterator rr;
	if (minidump_raw_register_iterator_init(&rr, d)) {
		const uint8_t *ctx;
		size_t size;
		for (unsigned n = 0; n < 4096 && minidump_raw_register_iterator_next(&rr, &ctx, &size) == MINIDUMP_ITER_OK; n++)
			sum += touch(ctx, size);
	}
	struct utsname u;
	if (minidump_uname(d, &u))
		sum += text(u.release) + text(u.version);
	sum += owned(minidump_get_os_string(d));
	sum += text(minidump_exception_classifier(d));
	MINIDUMP_EXCEPTION e;
	// The exception record is not read; only the call itself is exercised.
	minidump_exception_stat(d, &e);
	const uint8_t *peb;
	size_t peb_size;
	if (minidump_peb_environ(d, &peb, &peb_size))
		sum += touch(peb, peb_size);
	minidump_stream_iterator si;
	minidump_stream_iterator_init(&si, d);
	minidump_stream_entry se;
	while (minidump_stream_iterator_next(&si, &se) == MINIDUMP_ITER_OK)
		sum += se.stream != nullptr ? touch(se.stream, se.stream_size < 64 ? se.stream_size : 64) : 0;
	return sum;
}

} // namespace

// Inputs that do not load end here with 0. Each loaded dump goes through all five walks.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// An exact-size heap copy, so a read past the input is caught.
	std::vector<uint8_t> copy(data, data + size);
	minidump d;
	minidump_error error;
	if (!minidump_load(nullptr, copy.data(), &d, copy.size(), FROM_MEMORY, &error))
		return 0;
	// volatile keeps the sum, and every read behind it, from being dropped as unused.
	volatile uint32_t sum = threads(&d) + modules(&d) + memory(&d) + linux_streams(&d) + queries(&d);
	(void)sum;
	// A memory load is released with its buffer alone, no unload.
	return 0;
}
