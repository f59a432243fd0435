// The text form's header lines, the module's default mapping and the
// access-time touch.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "symb/symb.h"
#include "symb_reader.h"

namespace {

// The blank-separated tokens of a line.
std::vector<std::string_view> tokens(std::string_view line)
{
	std::vector<std::string_view> out;
	size_t pos = 0;
	while (pos <= line.size()) {
		size_t blank = line.find(' ', pos);
		if (blank == std::string_view::npos)
			blank = line.size();
		out.push_back(line.substr(pos, blank - pos));
		pos = blank + 1;
	}
	return out;
}

bool parse_hex(std::string_view text, uint64_t &out)
{
	if (text.empty() || text.size() > 16)
		return false;
	uint64_t v = 0;
	for (char c : text) {
		int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
		if (d < 0)
			return false;
		v = v << 4 | static_cast<uint64_t>(d);
	}
	out = v;
	return true;
}

void module_line(std::string_view rest, sym_info &info)
{
	// os, arch and id are single tokens; the file name is the rest of the
	// line, blanks and all.
	std::string *fields[] = {&info.os, &info.arch, &info.debug_id};
	for (std::string *field : fields) {
		size_t blank = rest.find(' ');
		*field = std::string(rest.substr(0, blank));
		rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
	}
	info.debug_file = std::string(rest);
}

void section_line(std::string_view rest, sym_info &info)
{
	// "INFO SECTION index virtaddr V rawsize R": V and R are the 5th and 7th tokens.
	auto t = tokens(rest);
	uint64_t virtaddr, rawsize;
	if (t.size() < 5 || !parse_hex(t[2], virtaddr) || !parse_hex(t[4], rawsize))
		return;
	if (virtaddr == ~uint64_t(0) || rawsize == ~uint64_t(0))
		return;
	info.sections.push_back({virtaddr, rawsize});
}

} // namespace

bool sym_info_parse(const char *text, sym_info *info)
{
	std::string_view all(text);
	while (!all.empty()) {
		size_t nl = all.find('\n');
		if (nl == std::string_view::npos)
			nl = all.size();
		std::string_view line = all.substr(0, nl);
		all = nl < all.size() ? all.substr(nl + 1) : std::string_view();
		if (!line.empty() && line.back() == '\r')
			line.remove_suffix(1);
		if (line.size() > 4095)
			continue;
		if (line.starts_with("MODULE ")) {
			module_line(line.substr(7), *info);
		} else if (line.starts_with("INFO CODE_ID ")) {
			auto t = tokens(line.substr(13));
			info->code_id = std::string(t[0]);
			info->code_file = t.size() > 1 ? std::string(t[1]) : std::string();
		} else if (line.starts_with("INFO SECTION ")) {
			section_line(line.substr(13), *info);
		} else if (!line.starts_with("INFO ")) {
			break;
		}
	}
	if (!info->code_id.empty() && info->code_file.empty())
		info->code_file = info->debug_file;
	return !info->debug_id.empty() && !info->debug_file.empty();
}

bool symb_default_map(const void *memory, size_t size, std::string *debug_file, uint64_t *start, uint64_t *length)
{
	SymbReader r(memory, size);
	if (!r.validate_header())
		return false;
	const symb_header_v2 *h = r.header_v2();
	if (h == nullptr)
		return false;
	const char *file = r.string_relocate(h->debug_file);
	if (file == nullptr)
		return false;
	*debug_file = file;
	if (h->sections == 0 || h->section_count == 0)
		return true;
	auto t = r.table(h->sections, h->section_count, sizeof(symb_section));
	if (!t)
		return false;
	// The span of every section, whatever their order; a section whose end
	// passes 2^64 is corrupt.
	uint64_t low = UINT64_MAX, high = 0;
	for (uint64_t i = 0; i < t->count; i++) {
		auto s = r.record<symb_section>(*t, i);
		if (s.virtaddr + s.rawsize < s.virtaddr)
			return false;
		low = std::min(low, s.virtaddr);
		high = std::max(high, s.virtaddr + s.rawsize);
	}
	*start = low;
	*length = high - low;
	return true;
}

void symb_touch(int fd)
{
	const struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
	futimens(fd, times);
}
