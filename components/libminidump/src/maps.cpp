// The LinuxMaps stream as entries: addresses, permissions, the file
// offset, and what the line names (a path, or a bracketed region).
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "bytes.h"

namespace {

// A hexadecimal field ending at one of the stop characters; false when it
// is empty, holds anything else or overflows 64 bits.
bool hex_field(const char *&p, uint64_t &out)
{
	uint64_t v = 0;
	const char *start = p;
	for (;; p++) {
		char c = *p;
		unsigned d;
		if (c >= '0' && c <= '9')
			d = c - '0';
		else if (c >= 'a' && c <= 'f')
			d = c - 'a' + 10;
		else if (c >= 'A' && c <= 'F')
			d = c - 'A' + 10;
		else
			break;
		// The top nibble must be clear before another digit is shifted in. Sixteen 'f' digits
		// parse, but a seventeenth digit after them fails.
		if (v >> 60)
			return false;
		v = v << 4 | d;
	}
	out = v;
	// p is left on the first non-hex character, which the caller then tests as the separator.
	return p != start;
}

void skip_blanks(const char *&p)
{
	while (*p == ' ' || *p == '\t')
		p++;
}

std::string_view base_name(std::string_view path)
{
	size_t cut = path.find_last_of("\\/");
	return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

void mark_region(const char *p, minidump_linux_maps_entry *e)
{
	// The region name is read from the first '[' to the end of the line, so "[stack]" sets stack
	// and "[heap]" sets heap.
	const char *b = strchr(p, '[');
	if (b == nullptr)
		return;
	std::string_view name(b + 1);
	e->heap = name.starts_with("heap");
	e->stack = name.starts_with("stack");
	e->vvar = name.starts_with("vvar");
	e->vdso = name.starts_with("vdso");
	e->vsyscall = name.starts_with("vsyscall");
}

} // namespace

bool minidump_linux_maps_iterator_init(minidump_linux_maps_iterator *it, const minidump *dump)
{
	*it = {};
	it->dump = dump;
	minidump_procfile_iterator_init(&it->proc_iter, dump, LINUX_PROCMAPS);
	return dump->breakpad.proc_maps != nullptr;
}

minidump_iterator_res minidump_linux_maps_iterator_next(minidump_linux_maps_iterator *it,
    minidump_linux_maps_entry *e)
{
	const char *line;
	minidump_iterator_res r = minidump_procfile_iterator_next(&it->proc_iter, &line);
	if (r != MINIDUMP_ITER_OK)
		return r;
	// The path buffer is allocated on the first entry and reused. filepath points into it, so a
	// path is valid only until the next call or deinit.
	if (it->block == nullptr && (it->block = static_cast<char *>(malloc(MINIDUMP_PROCFILE_BLOCK))) == nullptr)
		return MINIDUMP_ITER_ERROR;
	uint32_t index = it->index++;
	*e = {};
	std::string_view text(line);
	bool has_path = text.find('/') != std::string_view::npos;
	// The first line counts as text when it names a file and is executable. The second and third
	// lines count as data when they name a file and are readable but not executable.
	e->text = index == 0 && has_path && (text.find("rwxp") != text.npos || text.find("r-xp") != text.npos);
	e->data = (index == 1 || index == 2) && has_path &&
	    (text.find("r--p") != text.npos || text.find("rw-p") != text.npos);

	const char *p = line;
	uint64_t start, end;
	// The line must start "start-end" with end no lower than start. "1000-3000" gives base 0x1000
	// and size 0x2000.
	if (!hex_field(p, start) || *p++ != '-' || !hex_field(p, end) || end < start)
		return MINIDUMP_ITER_ERROR;
	e->base = start;
	e->size = end - start;
	skip_blanks(p);
	// Permission letters are read up to the next blank, and unknown letters are ignored.
	for (; *p != '\0' && *p != ' ' && *p != '\t'; p++) {
		switch (*p) {
		case 'r': e->perms |= MD_PERM_R; break;
		case 'w': e->perms |= MD_PERM_W; break;
		case 'x': e->perms |= MD_PERM_X; break;
		case 'p': e->mmap_flags |= MD_MMAP_PRIVATE; break;
		case 's': e->mmap_flags |= MD_MMAP_SHARED; break;
		default: break;
		}
	}
	skip_blanks(p);
	if (!hex_field(p, e->offset))
		return MINIDUMP_ITER_ERROR;
	const char *slash = strchr(p, '/');
	// A line with no '/' after the offset counts as anonymous, and only such lines are checked for
	// a bracketed region name.
	if (slash == nullptr) {
		e->mmap_flags |= MD_MMAP_ANONYMOUS;
		mark_region(p, e);
		return MINIDUMP_ITER_OK;
	}
	size_t n = strlen(slash);
	memcpy(it->block, slash, n + 1);
	e->filepath = it->block;

	char arg0[MINIDUMP_PROCFILE_BLOCK];
	// Base names of the command's first argument and the path are compared. The first match is
	// marked as the main module's base, and every later match as its data.
	if (minidump_command_stat(it->dump, arg0, sizeof(arg0)) && !base_name(arg0).empty() &&
	    base_name(arg0) == base_name(e->filepath)) {
		if (!it->found_main_module)
			e->main_module_base = true;
		else
			e->main_module_data = true;
		it->found_main_module = true;
	}
	return MINIDUMP_ITER_OK;
}

void minidump_linux_maps_iterator_deinit(minidump_linux_maps_iterator *it)
{
	minidump_procfile_iterator_deinit(&it->proc_iter);
	// The block is released here, so paths handed out by next become invalid.
	free(it->block);
	it->block = nullptr;
}
