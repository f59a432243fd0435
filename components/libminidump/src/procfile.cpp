// The Linux text streams of Breakpad read line by line, never past their
// stream: a copying iterator (each line NUL-terminated in a block) and an
// in-place one.
#include <cstdlib>

#include "bytes.h"

namespace {

// A null stream pointer forces size 0, so the iterators finish on their first call.
void stream_of(const minidump *dump, linux_procfile_types type, const char *&raw, size_t &size)
{
	const auto &bp = dump->breakpad;
	switch (type) {
	case LINUX_CPUINFO: raw = bp.cpuinfo; size = bp.cpuinfo_size; break;
	case LINUX_PROCSTATUS: raw = bp.proc_status; size = bp.proc_status_size; break;
	case LINUX_PROCMAPS: raw = bp.proc_maps; size = bp.proc_maps_size; break;
	case LINUX_ENVIRON: raw = bp.environ; size = bp.environ_size; break;
	case LINUX_CMDLINE: raw = bp.cmdline; size = bp.cmdline_size; break;
	default: raw = nullptr; size = 0; break;
	}
	if (raw == nullptr)
		size = 0;
}

// Environment entries are NUL-separated, while every other stream is split on newlines.
char separator(linux_procfile_types type)
{
	return type == LINUX_ENVIRON ? '\0' : '\n';
}

} // namespace

// Always succeeds; a missing stream just makes next() return DONE at once.
bool minidump_procfile_iterator_init(minidump_procfile_iterator *it, const minidump *dump,
    linux_procfile_types type)
{
	*it = {};
	it->type = type;
	stream_of(dump, type, it->raw, it->procfile_size);
	return true;
}

// Copies each line into one reused heap block, so the returned pointer is valid only until the
// next call. Reaching the end frees the block through deinit.
minidump_iterator_res minidump_procfile_iterator_next(minidump_procfile_iterator *it, const char **line)
{
	if (it->offset >= it->procfile_size) {
		minidump_procfile_iterator_deinit(it);
		return MINIDUMP_ITER_DONE;
	}
	if (it->block == nullptr && (it->block = static_cast<char *>(malloc(MINIDUMP_PROCFILE_BLOCK))) == nullptr)
		return MINIDUMP_ITER_ERROR;
	const char *p = it->raw + it->offset;
	size_t left = it->procfile_size - it->offset;
	// One byte is held back for the terminating NUL. A longer line is cut at
	// MINIDUMP_PROCFILE_BLOCK - 1 bytes.
	size_t n = std::min<size_t>(left, MINIDUMP_PROCFILE_BLOCK - 1);
	const char *sep = md::find(p, n, separator(it->type));
	size_t length = sep != nullptr ? static_cast<size_t>(sep - p) : n;
	memcpy(it->block, p, length);
	it->block[length] = '\0';
	// Past the separator; a cut line also loses the byte after the cut.
	it->offset += sep != nullptr || n < left ? length + 1 : length;
	it->index++;
	*line = it->block;
	return MINIDUMP_ITER_OK;
}

void minidump_procfile_iterator_deinit(minidump_procfile_iterator *it)
{
	free(it->block);
	it->block = nullptr;
}

// Returns pointers straight into the dump. It still fills the iterator but returns false unless
// the dump was loaded from memory.
bool minidump_raw_procfile_iterator_init(minidump_raw_procfile_iterator *it, const minidump *dump,
    linux_procfile_types type)
{
	*it = {};
	it->type = type;
	stream_of(dump, type, it->raw, it->procfile_size);
	return (dump->load_flags & FROM_MEMORY) != 0;
}

// Lines are not NUL-terminated, so callers must use *length.
minidump_iterator_res minidump_raw_procfile_iterator_next(minidump_raw_procfile_iterator *it, const char **line,
    size_t *length)
{
	if (it->offset >= it->procfile_size)
		return MINIDUMP_ITER_DONE;
	const char *p = it->raw + it->offset;
	size_t left = it->procfile_size - it->offset;
	const char *sep = md::find(p, left, separator(it->type));
	size_t n = sep != nullptr ? static_cast<size_t>(sep - p) : left;
	*line = p;
	// An environment entry keeps its NUL; a line loses its newline.
	*length = it->type == LINUX_ENVIRON && sep != nullptr ? n + 1 : n;
	// Skips the separator when there is one. A last line without one ends exactly at the stream's
	// end.
	it->offset += sep != nullptr ? n + 1 : n;
	return MINIDUMP_ITER_OK;
}

// Returns false when the dump has no command-line stream.
bool minidump_cmdline_iterator_init(minidump_cmdline_iterator_t *it, const minidump *dump)
{
	*it = {dump, 0};
	return dump->breakpad.cmdline != nullptr;
}

minidump_iterator_res minidump_cmdline_iterator_next(minidump_cmdline_iterator_t *it, const char **arg,
    size_t *length)
{
	const char *raw = it->dump->breakpad.cmdline;
	size_t size = raw != nullptr ? it->dump->breakpad.cmdline_size : 0;
	if (it->offset >= size)
		return MINIDUMP_ITER_DONE;
	const char *p = raw + it->offset;
	const char *nul = md::find(p, size - it->offset, '\0');
	size_t n = nul != nullptr ? static_cast<size_t>(nul - p) : size - it->offset;
	*arg = p;
	*length = n;
	// Always skips one byte for the NUL. On an unterminated last argument this moves offset past
	// size, which the >= check then ends.
	it->offset += n + 1;
	return MINIDUMP_ITER_OK;
}

// Copies only the first argument with a NUL after it. It fails if the buffer cannot hold both:
// "ls" needs size 3 or more.
bool minidump_command_stat(const minidump *dump, char *buffer, size_t size)
{
	minidump_cmdline_iterator_t it;
	const char *arg;
	size_t length;
	if (!minidump_cmdline_iterator_init(&it, dump) ||
	    minidump_cmdline_iterator_next(&it, &arg, &length) != MINIDUMP_ITER_OK || length + 1 > size)
		return false;
	memcpy(buffer, arg, length);
	buffer[length] = '\0';
	return true;
}

// Always succeeds; a missing auxv stream gives size 0 in next().
bool minidump_auxv_iterator_init(minidump_auxv_iterator *it, const minidump *dump)
{
	*it = {dump->breakpad.auxv, 0, dump->bitness, dump};
	return true;
}

// Pairs are two words of 4 bytes for 32-bit dumps and 8 bytes otherwise, so 8 or 16 bytes per
// entry. The walk stops once range_ok rejects a whole pair at index.
minidump_iterator_res minidump_auxv_iterator_next(minidump_auxv_iterator *it, minidump_auxv_entry *entry)
{
	size_t word = it->bitness == 32 ? 4 : 8;
	size_t size = it->auxv_ptr != nullptr ? it->dump->breakpad.auxv_size : 0;
	if (!md::range_ok(it->index, 2 * word, size))
		return MINIDUMP_ITER_DONE;
	const uint8_t *p = it->auxv_ptr + it->index;
	if (word == 4)
		*entry = {md::load<uint32_t>(p), md::load<uint32_t>(p + 4)};
	else
		*entry = {md::load<uint64_t>(p), md::load<uint64_t>(p + 8)};
	// A type of 0 ends the vector. index is set to size so that later calls also return DONE.
	if (entry->a_type == 0) {
		it->index = size;
		return MINIDUMP_ITER_DONE;
	}
	it->index += 2 * word;
	return MINIDUMP_ITER_OK;
}
