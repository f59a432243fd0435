// Loading: the header in either byte order, the stream directory, the
// per-stream index of the model and the bitness of the dumped process.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "bytes.h"
#include "ranges.h"

namespace {

bool fail(minidump_error *error, const char *message)
{
	// The error code is set to 0, and only the message tells what failed. A null error just gets
	// false.
	if (error != nullptr) {
		error->message = message;
		error->error = 0;
	}
	return false;
}

bool map_file(const char *path, minidump *dump)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	struct stat st;
	void *p = MAP_FAILED;
	// An empty file or a failed fstat leaves p at MAP_FAILED, so a zero-length file does not load.
	if (fstat(fd, &st) == 0 && st.st_size > 0)
		p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_NORESERVE, fd, 0);
	close(fd); // the mapping outlives the descriptor
	if (p == MAP_FAILED)
		return false;
	dump->mem = static_cast<const uint8_t *>(p);
	dump->dump_size = static_cast<size_t>(st.st_size);
	return true;
}

// The header in host order; false for an unknown signature.
bool read_header(minidump *dump)
{
	MINIDUMP_HEADER h;
	memcpy(&h, dump->mem, sizeof(h));
	// A signature that reads byte-swapped marks a dump written in the other byte order. The
	// big_endian flag set here makes later readers swap each field they use.
	if (h.Signature == MINIDUMP_SIGNATURE_SWAPPED) {
		dump->big_endian = true;
		h.Version = md::swap32(h.Version);
		h.NumberOfStreams = md::swap32(h.NumberOfStreams);
		h.StreamDirectoryRva = md::swap32(h.StreamDirectoryRva);
		h.CheckSum = md::swap32(h.CheckSum);
		h.TimeDateStamp = md::swap32(h.TimeDateStamp);
		h.Flags = md::swap64(h.Flags);
	} else if (h.Signature != MINIDUMP_SIGNATURE) {
		return false;
	}
	dump->header = h;
	return true;
}

// A list stream whose entries end at the stream's end behind a 4- or
// 8-byte header. Sizes are 64-bit, so a count too large for the stream
// never wraps into an accepted header length.
bool list_header(const minidump *dump, const minidump_stream_entry &e, uint64_t entry_size,
    uint32_t &count, const uint8_t *&first)
{
	// The first 32-bit word of a list stream is its entry count.
	count = md::host32(dump, md::load<uint32_t>(e.stream));
	uint64_t entries = entry_size * count;
	if (entries > e.stream_size)
		return false;
	// Whatever lies ahead of the entries is the header. For example, 2 threads of 48 bytes in a
	// 100-byte stream leave a 4-byte header, while a 104-byte stream leaves 8 bytes.
	uint64_t header = e.stream_size - entries;
	if (header != 4 && header != 8)
		return false;
	first = e.stream + header;
	return true;
}

bool index_stream(minidump *dump, const minidump_stream_entry &e, minidump_error *error)
{
	uint32_t type = e.type;
	const uint8_t *s = e.stream;
	// streams is a 64-bit presence mask. Standard types up to HandleOperationListStream use their
	// own bit number. The CrashPad and LibQuelm streams use bit 18, and the Breakpad range also
	// starts at bit 18, so BreakPadInfoStream sets the same bit as those two.
	if (type <= HandleOperationListStream)
		dump->streams |= uint64_t{1} << type;
	else if (type == CrashPadInfoStream || type == LibQuelmStream)
		dump->streams |= uint64_t{1} << 18;
	else if (type >= BreakPadInfoStream && type <= LinuxDSOdebug)
		dump->streams |= uint64_t{1} << (18 + (type - BreakPadInfoStream));
	// A CrashPad stream, or any Breakpad-range stream except the assertion info, marks the dump as
	// Breakpad-written.
	if (type == CrashPadInfoStream || (type >= BreakPadInfoStream && type <= LinuxDSOdebug &&
	                                      type != AssertionInfoStream))
		dump->ext_flags |= MiniDumpBreakPadFile;

	const uint8_t *first;
	uint32_t count;
	auto &bp = dump->breakpad;
	const char *text = reinterpret_cast<const char *>(s);
	switch (type) {
	case ThreadListStream:
		// A stream whose RVA fell outside the file arrives with a null pointer. It leaves the list
		// empty instead of failing the load.
		if (s == nullptr)
			break;
		if (!list_header(dump, e, sizeof(MINIDUMP_THREAD), count, first))
			return fail(error, "minidump_load: Invalid size for thread list stream");
		dump->thread_list = {count, reinterpret_cast<const MINIDUMP_THREAD *>(first)};
		break;
	case ModuleListStream:
		if (s == nullptr)
			break;
		if (!list_header(dump, e, sizeof(MINIDUMP_MODULE), count, first))
			return fail(error, "minidump_load: Invalid size for module list stream");
		dump->module_list = {count, reinterpret_cast<const MINIDUMP_MODULE *>(first)};
		break;
	case MemoryListStream:
		if (s == nullptr)
			break;
		if (!list_header(dump, e, sizeof(MINIDUMP_MEMORY_DESCRIPTOR), count, first))
			return fail(error, "minidump_load: Invalid size for memory list stream");
		dump->memory_list = {count, reinterpret_cast<const MINIDUMP_MEMORY_DESCRIPTOR *>(first)};
		break;
	// These streams are kept as raw pointers, possibly null, with no size check at load. Their
	// readers check bounds when they use them.
	case ExceptionStream: dump->exception_stream = reinterpret_cast<const MINIDUMP_EXCEPTION_STREAM *>(s); break;
	case SystemInfoStream: dump->system_info = reinterpret_cast<const MINIDUMP_SYSTEM_INFO *>(s); break;
	case ThreadExListStream: dump->threadex_list = reinterpret_cast<const MINIDUMP_THREAD_EX_LIST *>(s); break;
	case Memory64ListStream: dump->memory64_list = reinterpret_cast<const MINIDUMP_MEMORY64_LIST *>(s); break;
	case FunctionTableStream:
		dump->function_table_stream = reinterpret_cast<const MINIDUMP_FUNCTION_TABLE_STREAM *>(s);
		break;
	case UnloadedModuleListStream:
		dump->unloaded_module_list = reinterpret_cast<const MINIDUMP_UNLOADED_MODULE_LIST *>(s);
		break;
	case MemoryInfoListStream: dump->memoryinfo_list = reinterpret_cast<const MINIDUMP_MEMORY_INFO_LIST *>(s); break;
	case ThreadInfoListStream: dump->threadinfo_list = reinterpret_cast<const MINIDUMP_THREAD_INFO_LIST *>(s); break;
	case MiscInfoStream:
		// Both pointers are cleared first, so a later MiscInfoStream entry replaces an earlier one
		// whichever layout it has.
		dump->miscinfo = nullptr;
		dump->miscinfo2 = nullptr;
		if (s == nullptr)
			break;
		// The leading SizeOfInfo picks the layout: exactly the size of MINIDUMP_MISC_INFO selects
		// the short form, and any other value selects the extended one.
		if (md::load<uint32_t>(s) == sizeof(MINIDUMP_MISC_INFO))
			dump->miscinfo = reinterpret_cast<const MINIDUMP_MISC_INFO *>(s);
		else
			dump->miscinfo2 = reinterpret_cast<const MINIDUMP_MISC_INFO_2 *>(s);
		break;
	// The Linux text streams keep the directory size, which the stream iterator has already cut
	// down to the end of the file.
	case LinuxCpuInfo: bp.cpuinfo = text; bp.cpuinfo_size = e.stream_size; break;
	case LinuxProcStatus: bp.proc_status = text; bp.proc_status_size = e.stream_size; break;
	case LinuxLSBRelease: bp.lsb_release = text; bp.lsb_release_size = e.stream_size; break;
	case LinuxCMDLine: bp.cmdline = text; bp.cmdline_size = e.stream_size; break;
	case LinuxEnviron: bp.environ = text; bp.environ_size = e.stream_size; break;
	case LinuxAuxv: bp.auxv = s; bp.auxv_size = e.stream_size; break;
	case LinuxMaps: bp.proc_maps = text; bp.proc_maps_size = e.stream_size; break;
	case LinuxDSOdebug: bp.dso_debug = s; bp.dso_debug_size = e.stream_size; break;
	default: break;
	}
	return true;
}

// The dumped process's word size: by the architecture, and for x86-64
// by the first thread's code segment. The context is read within its own
// DataSize, which writers may trim below the full layout.
bool determine_bitness(minidump *dump)
{
	minidump_thread_iterator it;
	MINIDUMP_THREAD thread;
	MINIDUMP_SYSTEM_INFO info;
	// This needs a thread and the system info, so it can only run after every stream has been
	// indexed.
	if (!minidump_thread_iterator_init(&it, dump) ||
	    minidump_thread_iterator_next(&it, &thread) != MINIDUMP_ITER_OK ||
	    !minidump_systeminfo_stat(dump, &info))
		return false;
	switch (info.ProcessorArchitecture) {
	case MD_CPU_X86: dump->bitness = 32; return true;
	case MD_CPU_ARM64: dump->bitness = 64; return true;
	case MD_CPU_AMD64:
	case MD_CPU_IA32_ON_WIN64: {
		size_t size;
		const uint8_t *ctx = minidump_context_bytes(dump, &thread.ThreadContext, &size);
		uint16_t cs;
		// md::field reads SegCs only when its two bytes lie within the context's DataSize.
		if (ctx == nullptr || !md::field(ctx, size, offsetof(CONTEXT64, SegCs), cs))
			return false;
		dump->bitness = cs == 0x23 ? 32 : 64;
		return true;
	}
	default: return false;
	}
}

} // namespace

void minidump_stream_iterator_init(minidump_stream_iterator *it, const minidump *dump)
{
	*it = {dump->dirs, dump->stream_count, 0, dump->dump_size, dump->mem, dump->big_endian};
}

minidump_iterator_res minidump_stream_iterator_next(minidump_stream_iterator *it, minidump_stream_entry *entry)
{
	if (it->index >= it->stream_count)
		return MINIDUMP_ITER_DONE;
	// Each directory entry is located from the directory start by its index rather than by moving
	// a pointer.
	uint64_t offset = static_cast<uint64_t>(reinterpret_cast<const uint8_t *>(it->cursor) - it->mem) +
	    it->index * sizeof(MINIDUMP_DIRECTORY);
	// The index advances only after the range check passes, so a directory that runs off the file
	// keeps returning ITER_ERROR.
	if (!md::range_ok(offset, sizeof(MINIDUMP_DIRECTORY), it->dump_size))
		return MINIDUMP_ITER_ERROR;
	it->index++;
	MINIDUMP_DIRECTORY d;
	memcpy(&d, it->mem + offset, sizeof(d));
	if (it->big_endian) {
		d.StreamType = md::swap32(d.StreamType);
		d.Location.DataSize = md::swap32(d.Location.DataSize);
		d.Location.Rva = md::swap32(d.Location.Rva);
	}
	entry->dir = d;
	entry->type = d.StreamType;
	entry->stream_size = d.Location.DataSize;
	entry->stream = nullptr;
	uint64_t rva = d.Location.Rva;
	// The stream pointer is set only when at least 12 bytes remain from the RVA, and its size is
	// then cut to the file. In a 1000-byte file, RVA 900 with DataSize 200 gives 100 bytes, while
	// RVA 990 gives a null stream with DataSize 200 left as it is.
	if (rva < it->dump_size && it->dump_size - rva >= 12) {
		entry->stream = it->mem + rva;
		if (entry->stream_size > it->dump_size - rva)
			entry->stream_size = it->dump_size - rva;
	}
	return MINIDUMP_ITER_OK;
}

bool minidump_load(const char *path, const void *memory, minidump *dump, size_t size, uint32_t load_flags,
    minidump_error *error)
{
	*dump = minidump{};
	dump->load_flags = load_flags;
	// For file loads this is replaced by the mapped length. For memory loads the caller's size is
	// taken as the buffer length.
	dump->dump_size = size;
	if (load_flags & FROM_FILE) {
		if (path == nullptr || !map_file(path, dump)) {
			*dump = minidump{};
			return fail(error, "minidump_load: failed to mmap file");
		}
	} else {
		dump->mem = static_cast<const uint8_t *>(memory);
		// A null buffer gets size 0, so the header-length check below rejects it.
		if (dump->mem == nullptr)
			dump->dump_size = 0;
	}
	auto give_up = [&](const char *message) {
		// A failed load unmaps any file mapping and resets the whole struct, so the caller is left
		// with an empty minidump.
		minidump_unload(dump);
		*dump = minidump{};
		return fail(error, message);
	};
	// Nothing is read from a buffer too short for the header.
	if (dump->dump_size < sizeof(MINIDUMP_HEADER))
		return give_up("minidump_load: file may be truncated");
	if (!read_header(dump))
		return give_up("minidump_load: minidump signature is invalid");
	dump->hdr = &dump->header;
	dump->flags = dump->header.Flags;
	dump->stream_count = dump->header.NumberOfStreams;
	uint64_t rva = dump->header.StreamDirectoryRva;
	// The directory must fit between its RVA and the end of the file. Dividing rather than
	// multiplying keeps a huge stream count from overflowing.
	if (rva >= dump->dump_size || dump->stream_count > (dump->dump_size - rva) / sizeof(MINIDUMP_DIRECTORY))
		return give_up("minidump_load: file may be truncated");
	dump->dirs = reinterpret_cast<const MINIDUMP_DIRECTORY *>(dump->mem + rva);

	minidump_stream_iterator it;
	minidump_stream_iterator_init(&it, dump);
	minidump_stream_entry e;
	minidump_iterator_res r;
	minidump_error list_error{};
	while ((r = minidump_stream_iterator_next(&it, &e)) == MINIDUMP_ITER_OK)
		if (!index_stream(dump, e, &list_error))
			return give_up(list_error.message);
	if (r == MINIDUMP_ITER_ERROR)
		return give_up("minidump_load: failed to iterate streams");
	// The uuid and the bitness depend on streams found above, so they are derived only after the
	// whole directory has been indexed.
	if (!minidump_uuid_string(dump, dump->uuid))
		return give_up("minidump_load: failed to generate minidump uuid");
	if (!determine_bitness(dump))
		return give_up("Failed to determine bitness");
	// A memory load is released by freeing the caller's buffer alone, so
	// it holds nothing else: its lookups scan the lists instead.
	if (load_flags & FROM_FILE) {
		dump->ranges = md::build_range_index(dump);
		if (dump->ranges == nullptr)
			return give_up("minidump_load: out of memory");
	}
	return true;
}

bool minidump_unload(minidump *dump)
{
	// The range index is released before unmapping, and the pointer is cleared.
	md::free_range_index(dump->ranges);
	dump->ranges = nullptr;
	bool ok = true;
	// Only file loads map the image, so only they are unmapped. The result reports whether munmap
	// succeeded and is true for memory loads.
	if ((dump->load_flags & FROM_FILE) && dump->mem != nullptr)
		ok = munmap(const_cast<uint8_t *>(dump->mem), dump->dump_size) == 0;
	// mem is cleared so that a second unload does not unmap again.
	dump->mem = nullptr;
	return ok;
}
