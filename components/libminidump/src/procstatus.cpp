// /proc/PID/status from the LinuxProcStatus stream.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bytes.h"

namespace {

// Returns the text after the first colon with leading spaces and tabs removed, or an empty view if
// there is no colon. "VmRSS:\t 1234 kB" gives "1234 kB".
std::string_view value_of(std::string_view line)
{
	size_t colon = line.find(':');
	if (colon == line.npos)
		return {};
	line.remove_prefix(colon + 1);
	while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
		line.remove_prefix(1);
	return line;
}

// Copies at most 64 characters to get a NUL-terminated string for strtoull. Parsing stops at the
// first non-digit, so " kB" is ignored. "Uid: 1000 1000 ..." yields the first 1000, and text
// without digits yields 0.
uint64_t number(std::string_view v, int base)
{
	std::string s(v.substr(0, 64));
	return strtoull(s.c_str(), nullptr, base);
}

struct key_field {
	const char *key;
	uint64_t breakpad_procstatus::*field;
};

// Lines are matched by prefix, and the first entry that matches wins.
const key_field status_keys[] = {
	{"Tgid", &breakpad_procstatus::tgid}, {"Ngid", &breakpad_procstatus::ngid},
	{"Pid", &breakpad_procstatus::pid}, {"Ppid", &breakpad_procstatus::ppid},
	{"PPid", &breakpad_procstatus::ppid}, // the kernel's spelling
	{"TracerPid", &breakpad_procstatus::tracerpid}, {"Uid", &breakpad_procstatus::uid},
	{"Gid", &breakpad_procstatus::gid}, {"FDSize", &breakpad_procstatus::fdsize},
	{"VmPeak", &breakpad_procstatus::vmpeak}, {"VmSize", &breakpad_procstatus::vmsize},
	{"VmLck", &breakpad_procstatus::vmlock}, {"VmPin", &breakpad_procstatus::vmpin},
	{"VmRSS", &breakpad_procstatus::vmrss}, {"VmData", &breakpad_procstatus::vmdata},
	{"VmStk", &breakpad_procstatus::vmstack}, {"VmExe", &breakpad_procstatus::vmtext},
	{"VmLib", &breakpad_procstatus::shlib_code_size}, {"VmSwap", &breakpad_procstatus::swap_size},
	{"VmPTE", &breakpad_procstatus::pte_size},
};

struct lx_field {
	const char *key;
	uint64_t minidump_lx_status::*field;
	int base; // 0: detected from the text
};

// The signal masks use base 16 because, with base 0, a leading zero would make strtoull read
// octal. For example, "0000000000000200" reads as 0x200 in base 16 but as 0x80 in base 0.
const lx_field lx_keys[] = {
	{"FDSize", &minidump_lx_status::FDSize, 0}, {"VmPeak", &minidump_lx_status::VmPeak, 0},
	{"VmSize", &minidump_lx_status::VmSize, 0}, {"VmLck", &minidump_lx_status::VmLck, 0},
	{"VmHWM", &minidump_lx_status::VmHWM, 0}, {"VmRSS", &minidump_lx_status::VmRSS, 0},
	{"VmStk", &minidump_lx_status::VmStk, 0}, {"VmData", &minidump_lx_status::VmData, 0},
	{"VmExe", &minidump_lx_status::VmExe, 0}, {"VmLib", &minidump_lx_status::VmLib, 0},
	{"VmPTE", &minidump_lx_status::VmPTE, 0}, {"VmSwap", &minidump_lx_status::VmSwap, 0},
	{"voluntary_ctxt_switches", &minidump_lx_status::voluntary_ctxt_switches, 0},
	{"nonvoluntary_ctxt_switches", &minidump_lx_status::nonvoluntary_ctxt_switches, 0},
	// Signal masks are hexadecimal with leading zeros, as the kernel writes them.
	{"SigPnd", &minidump_lx_status::SigPnd, 16}, {"ShdPnd", &minidump_lx_status::ShdPnd, 16},
	{"Threads", &minidump_lx_status::Threads, 0},
};

// Checks only the prefix, with no colon required after the key.
bool starts(std::string_view line, const char *key)
{
	return line.starts_with(key);
}

} // namespace

// Goes through the copying iterator, so lines longer than the block are cut. Fields whose lines
// are missing stay 0. It fails only when the stream is absent or the iterator errors.
bool minidump_procstatus_stat(const minidump *dump, breakpad_procstatus *out)
{
	*out = {};
	if (dump->breakpad.proc_status == nullptr)
		return false;
	minidump_procfile_iterator it;
	minidump_procfile_iterator_init(&it, dump, LINUX_PROCSTATUS);
	const char *line;
	minidump_iterator_res r;
	while ((r = minidump_procfile_iterator_next(&it, &line)) == MINIDUMP_ITER_OK) {
		std::string_view l(line);
		std::string_view v = value_of(l);
		if (starts(l, "Name")) {
			md::copy_text(out->name, sizeof(out->name), v);
			continue;
		}
		if (starts(l, "State")) {
			md::copy_text(out->state, sizeof(out->state), v);
			continue;
		}
		for (const key_field &k : status_keys)
			if (starts(l, k.key)) {
				out->*k.field = number(v, 10);
				break;
			}
	}
	return r != MINIDUMP_ITER_ERROR;
}

// Needs a memory-loaded dump because it reads lines in place. Failures set *error with code 0 when
// error is non-null.
bool minidump_raw_lx_status(const minidump *dump, minidump_lx_status *out, minidump_error *error)
{
	*out = {};
	auto fail = [&](const char *message) {
		if (error != nullptr)
			*error = {message, 0};
		return false;
	};
	minidump_raw_procfile_iterator it;
	if (!(dump->load_flags & FROM_MEMORY))
		return fail("minidump is not mapped");
	if (!minidump_raw_procfile_iterator_init(&it, dump, LINUX_PROCSTATUS))
		return fail("minidump iterator init failure");
	const char *line;
	size_t length;
	minidump_iterator_res r;
	while ((r = minidump_raw_procfile_iterator_next(&it, &line, &length)) == MINIDUMP_ITER_OK) {
		std::string_view l(line, length);
		for (const lx_field &k : lx_keys)
			if (starts(l, k.key)) {
				// value_of works on the unterminated view, and number copies at most 64 bytes of
				// it, so parsing never runs past the line.
				out->*k.field = number(value_of(l), k.base);
				break;
			}
	}
	if (r == MINIDUMP_ITER_ERROR)
		return fail("minidump iterator errored out");
	return true;
}
