// System information, its uname view and the exception classifier.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bytes.h"

bool minidump_systeminfo_stat(const minidump *dump, MINIDUMP_SYSTEM_INFO *out)
{
	return md::stream_copy(dump, dump->system_info, *out);
}

const char *minidump_systeminfo_get_sysname(const MINIDUMP_SYSTEM_INFO *info)
{
	// Both Windows platform ids give one name. Unknown ids give null, which leaves uname's sysname
	// empty.
	switch (info->PlatformId) {
	case MD_OS_WIN32_WINDOWS:
	case MD_OS_WIN32_NT: return "Windows";
	case MD_OS_MAC_OS_X: return "macOS";
	case MD_OS_IOS: return "iOS";
	case MD_OS_LINUX: return "Linux";
	case MD_OS_SOLARIS: return "Solaris";
	case MD_OS_ANDROID: return "Android";
	default: return nullptr;
	}
}

const char *minidump_systeminfo_get_machine(const MINIDUMP_SYSTEM_INFO *info)
{
	// 32-bit code on 64-bit Windows is reported as x86_64, and both ARM64 ids give arm64.
	switch (info->ProcessorArchitecture) {
	case MD_CPU_X86: return "i386";
	case MD_CPU_ARM: return "arm";
	case MD_CPU_AMD64:
	case MD_CPU_IA32_ON_WIN64: return "x86_64";
	case MD_CPU_ARM64:
	case MD_CPU_ARM64_BREAKPAD: return "arm64";
	default: return nullptr;
	}
}

char *minidump_get_os_string(const minidump *dump)
{
	MINIDUMP_SYSTEM_INFO info;
	if (!minidump_systeminfo_stat(dump, &info))
		return nullptr;
	// Returns the CSD text as malloc'ed UTF-8 for the caller to free. It is null when system info
	// is missing or the string is empty.
	return minidump_get_minidump_string_utf8(dump, info.CSDVersionRva);
}

namespace {

void put(char *buffer, size_t size, const std::string &text)
{
	// Writes nothing for a null or zero-sized buffer; longer text is cut and still NUL-terminated.
	if (buffer != nullptr && size > 0)
		snprintf(buffer, size, "%s", text.c_str());
}

} // namespace

bool minidump_systeminfo_get_version(const minidump *dump, const MINIDUMP_SYSTEM_INFO *info, char *release,
    size_t release_size, char *version, size_t version_size)
{
	// Both buffers are emptied first, so each early return below leaves empty strings rather than
	// old contents.
	put(release, release_size, "");
	put(version, version_size, "");
	char *csd = minidump_get_minidump_string_utf8(dump, info->CSDVersionRva);
	std::string text = csd != nullptr ? csd : "";
	// text holds its own copy, so csd is freed right away.
	free(csd);
	// Any nonzero version number gives a dotted release such as "10.0.19041", with the CSD text as
	// the version.
	if (info->MajorVersion || info->MinorVersion || info->BuildNumber) {
		put(release, release_size, std::to_string(info->MajorVersion) + "." + std::to_string(info->MinorVersion) +
		    "." + std::to_string(info->BuildNumber));
		put(version, version_size, text);
		return true;
	}
	// "Linux 5.15.0 #1 SMP ... x86_64": release, then the text up to the
	// blank before the machine.
	std::vector<std::pair<size_t, size_t>> tokens; // start, length
	// Splits on single blanks. The j > i test drops the empty tokens that runs of blanks would
	// make.
	for (size_t i = 0; i < text.size();) {
		size_t j = text.find(' ', i);
		if (j == std::string::npos)
			j = text.size();
		if (j > i)
			tokens.emplace_back(i, j - i);
		i = j + 1;
	}
	// With fewer than three tokens nothing is recognized, but the call still succeeds with empty
	// outputs.
	if (tokens.size() < 3)
		return true;
	// The first token, cut to six characters, must be a prefix of "Linux". A six-character token
	// never matches, since the comparison covers only "Linux"'s five.
	std::string first = text.substr(tokens[0].first, std::min<size_t>(tokens[0].second, 6));
	std::string last = text.substr(tokens.back().first, tokens.back().second);
	if (std::string("Linux").compare(0, first.size(), first) != 0 || (last != "x86_64" && last != "aarch64"))
		return true;
	put(release, release_size, text.substr(tokens[1].first, tokens[1].second));
	size_t from = tokens[2].first;
	// Example: "Linux 5.15.0 #1 SMP Tue x86_64" gives release "5.15.0" and version "#1 SMP Tue".
	// With exactly three tokens, to falls before from and the version stays empty.
	size_t to = tokens.back().first - 1;
	put(version, version_size, to > from ? text.substr(from, to - from) : "");
	return true;
}

bool minidump_uname(const minidump *dump, struct utsname *uts)
{
	*uts = {};
	MINIDUMP_SYSTEM_INFO info;
	if (!minidump_systeminfo_stat(dump, &info))
		return false;
	if (const char *s = minidump_systeminfo_get_sysname(&info))
		snprintf(uts->sysname, sizeof(uts->sysname), "%s", s);
	if (const char *s = minidump_systeminfo_get_machine(&info))
		snprintf(uts->machine, sizeof(uts->machine), "%s", s);
	// minidump_systeminfo_get_version always returns true, so uname fails only when there is no
	// system info.
	return minidump_systeminfo_get_version(dump, &info, uts->release, sizeof(uts->release), uts->version,
	    sizeof(uts->version));
}

bool minidump_miscinfo_stat(const minidump *dump, MINIDUMP_MISC_INFO *out)
{
	// miscinfo is preferred; miscinfo2 is read only when it is absent. The result is false when
	// neither exists or the read fails.
	const void *misc = dump->miscinfo != nullptr ? static_cast<const void *>(dump->miscinfo) : dump->miscinfo2;
	return misc != nullptr && md::read(dump, md::offset_of(dump, misc), *out);
}

bool minidump_exception_stream_stat(const minidump *dump, MINIDUMP_EXCEPTION_STREAM *out)
{
	return md::stream_copy(dump, dump->exception_stream, *out);
}

bool minidump_exception_stat(const minidump *dump, MINIDUMP_EXCEPTION *out)
{
	MINIDUMP_EXCEPTION_STREAM e;
	if (!minidump_exception_stream_stat(dump, &e))
		return false;
	*out = e.ExceptionRecord;
	return true;
}

namespace {

struct code_name {
	uint32_t code;
	const char *name;
};

// Both 0xC00000FD and 0xC0000409 map to "stack-overflow".
const code_name windows_codes[] = {
	{0xC0000005, "invalid-access"}, {0xC000008C, "array-overflow"}, {0x80000003, "breakpoint"},
	{0x80000002, "align"}, {0xC000008D, "fpe-denormalized"}, {0xC000008E, "fpe-divide-by-zero"},
	{0xC000008F, "fpe-inexact-result"}, {0xC0000090, "fpe-invalid-operation"}, {0xC0000091, "fpe-overflow"},
	{0xC0000092, "fpe-stack-overflow"}, {0xC0000093, "fpe-underflow"}, {0x80000001, "guard-page"},
	{0xC000001D, "ill"}, {0xC0000006, "in-page-error"}, {0xC0000094, "intdiv"}, {0xC0000095, "int-overflow"},
	{0xC0000026, "invalid-disposition"}, {0xC0000025, "noncontinuable-exception"},
	{0xC0000096, "privileged-instruction"}, {0x80000004, "trace-trap"}, {0xC00000FD, "stack-overflow"},
	{0x80000029, "unwind-consolidate"}, {0x40010005, "control-c"}, {0xC0000194, "deadlock"},
	{0xC0000409, "stack-overflow"}, {0xC0000374, "heap-corruption"}, {0xE0000008, "out-of-memory"},
	{0xE06D7363, "unhandled-exception"},
};
const code_name linux_signals[] = {
	{1, "hangup"}, {2, "interrupted"}, {3, "quit"}, {4, "ill"}, {5, "breakpoint"}, {6, "abort"},
	{7, "bus"}, {8, "fpe"}, {9, "killed"}, {10, "user-defined-signal"}, {11, "segv"},
	{12, "user-defined-signal2"}, {13, "invalid-pipe"}, {14, "alarm"}, {15, "terminated"},
	{17, "child-signal"}, {18, "continued"}, {19, "stopped"}, {24, "cpu-time-exceeded"},
	{25, "file-size-limit-exceeded"}, {27, "profiling-timer-expired"},
};
const code_name mac_exceptions[] = {
	{1, "invalid-access"}, {2, "ill"}, {3, "arithmetic"}, {4, "emulation"}, {5, "software"},
	{6, "breakpoint"}, {7, "syscall"}, {8, "mach_syscall"}, {9, "rpc_alert"},
};

template <size_t N>
const char *lookup(const code_name (&table)[N], uint32_t code)
{
	for (const code_name &c : table)
		if (c.code == code)
			return c.name;
	return "exception";
}

} // namespace

const char *minidump_exception_classifier(const minidump *dump)
{
	MINIDUMP_EXCEPTION e;
	// Null means no exception stream. Missing system info or an unlisted platform, including
	// MD_OS_WIN32_WINDOWS, gives "exception".
	if (!minidump_exception_stat(dump, &e))
		return nullptr;
	MINIDUMP_SYSTEM_INFO info;
	if (!minidump_systeminfo_stat(dump, &info))
		return "exception";
	switch (info.PlatformId) {
	case MD_OS_WIN32_NT:
		if (e.ExceptionCode == 0xC0000005 || e.ExceptionCode == 0xC0000006) {
			// For these two codes, the first information word picks read, write or "dep security".
			// Any other value falls back to the table.
			switch (e.ExceptionInformation[0]) {
			case 0: return "invalid-read";
			case 1: return "invalid-write";
			case 8: return "dep security";
			default: break;
			}
		}
		return lookup(windows_codes, e.ExceptionCode);
	case MD_OS_LINUX:
	// Linux and Android codes are looked up as signal numbers, so 11 gives "segv".
	case MD_OS_ANDROID: return lookup(linux_signals, e.ExceptionCode);
	case MD_OS_MAC_OS_X:
	case MD_OS_IOS: return lookup(mac_exceptions, e.ExceptionCode);
	default: return "exception";
	}
}

bool minidump_faulting_thread_stat(const minidump *dump, MINIDUMP_THREAD *out)
{
	minidump_thread_iterator it;
	minidump_thread_iterator_init(&it, dump);
	// Reports the first thread the thread list yields. It is false when the list yields none.
	return minidump_thread_iterator_next(&it, out) == MINIDUMP_ITER_OK;
}
