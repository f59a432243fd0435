// The live process's memory map, from its /proc maps text.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "vx/internal/log.h"
#include "vx/internal/pmap.h"
#include "vx/process.h"
#include "vx/target_process.h"

namespace {

constexpr const char kFn[] = "vx_target_process_os_maps";

// Splits off the next field ending at a blank; false when none follows.
bool field(std::string_view &line, std::string_view &out)
{
	size_t blank = line.find(' ');
	if (blank == std::string_view::npos)
		return false;
	out = line.substr(0, blank);
	line.remove_prefix(blank + 1);
	return true;
}

bool hex(std::string_view text, uint64_t &value)
{
	if (text.empty() || text.size() > 16)
		return false;
	value = 0;
	for (char c : text) {
		int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
		if (d < 0)
			return false;
		value = value << 4 | static_cast<uint64_t>(d);
	}
	return true;
}

vx_pmap_mode_t mode_of(std::string_view perms, std::string_view path)
{
	vx_pmap_mode_t mode = 0;
	for (char c : perms)
		mode |= c == 'x' ? 1 : c == 'r' ? 2 : c == 'w' ? 4 : c == 'p' ? 8 : c == 's' ? 16 : 0;
	if (path == "[stack]")
		mode |= 64;
	else if (path == "[vvar]")
		mode |= 128;
	else if (path == "[vdso]")
		mode |= 256;
	else if (path == "[vsyscall]")
		mode |= 512;
	return mode;
}

enum class Line { mapped, skipped, bad };

Line map_line(vx_process *process, std::string_view line, std::string &path_out)
{
	std::string_view range, perms, offset, dev, inode;
	size_t dash = line.find('-');
	if (dash == std::string_view::npos)
		return Line::skipped;
	if (!field(line, range) || !field(line, perms) || !field(line, offset) || !field(line, dev))
		return Line::bad;
	size_t blank = line.find(' ');
	inode = line.substr(0, blank);
	std::string_view path = blank == std::string_view::npos ? std::string_view{} : line.substr(blank);
	while (!path.empty() && path.front() == ' ')
		path.remove_prefix(1);
	// Named without the mark of a file gone from its path: the file is
	// found through the process.
	path_out = vxi::pmap::undeleted(path);
	if (path_out.size() != path.size())
		vxi::pmap::mark_deleted(vx_pmap_get(process, VX_PMAP_EXECUTABLE), path_out);
	dash = range.find('-');
	uint64_t start, end, off;
	if (dash == std::string_view::npos || !hex(range.substr(0, dash), start) || !hex(range.substr(dash + 1), end) ||
	    !hex(offset, off) || end < start)
		return Line::bad;
	end = vx_pmap_align_end_addr(end);
	if (end < start)
		return Line::bad;
	vx_pmap_mode_t mode = mode_of(perms, path);
	if (!vx_pmap_map(vx_pmap_get(process, VX_PMAP_EXECUTABLE), mode, path_out.c_str(), start, end - start, off))
		return Line::bad;
	return Line::mapped;
}

// The saved maps text at path, or without one the process's own.
FILE *open_maps(const vx_process *process, const char *path)
{
	if (path != nullptr)
		return fopen(path, "re");
	char name[96];
	uintmax_t pid = static_cast<uintmax_t>(process->pid);
	snprintf(name, sizeof name, "/proc/%ju/task/%ju/maps", pid, pid);
	FILE *f = fopen(name, "re");
	if (f != nullptr)
		return f;
	snprintf(name, sizeof name, "/proc/%ju/maps", pid);
	return fopen(name, "re");
}

} // namespace

bool vx_target_process_os_maps(struct vx_process *process, const char *path, struct vx_error *error)
{
	FILE *f = open_maps(process, path);
	if (f == nullptr) {
		vx_error_set(error, "failed to open maps file", static_cast<uint64_t>(errno));
		return false;
	}
	// The process's own maps: its files are then found through it. A
	// saved text is a record whose files are the caller's to supply.
	if (path == nullptr)
		vxi::pmap::live_set(vx_pmap_get(process, VX_PMAP_EXECUTABLE));
	// A line is read whole: the kernel prints a file's whole path, which
	// can be longer than PATH_MAX.
	char *line = nullptr;
	size_t capacity = 0;
	ssize_t n;
	std::string entry_path;
	while ((n = getline(&line, &capacity, f)) > 0) {
		if (line[n - 1] == '\n')
			--n;
		if (n == 0)
			continue;
		Line result = map_line(process, std::string_view(line, static_cast<size_t>(n)), entry_path);
		if (result == Line::bad)
			vx_log_warning_in(kFn, "Failed to process entry for [%s]", entry_path.c_str());
	}
	// A read that failed part way leaves a map cut short: not the map.
	bool ok = !ferror(f);
	if (!ok)
		vx_error_set(error, "failed to read maps file", static_cast<uint64_t>(errno));
	free(line);
	fclose(f);
	if (ok)
		vx_pmap_get(process, VX_PMAP_EXECUTABLE)->flags |= VX_PMAP_F_EXACT;
	return ok;
}
