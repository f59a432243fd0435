// Dynamic string tokens of rpath and runpath lists ($ORIGIN, $PLATFORM,
// $LIB, $OSNAME, $OSREL, bare or in braces).
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "vx/internal/elf.h"
#include "vx/internal/log.h"
#include "vx/process.h"

namespace {

bool origin(const vx_bf *bf, std::string &out)
{
	// Yields the directory part of the file's path, without its trailing slash: "/usr/lib/libx.so"
	// gives "/usr/lib".
	std::string_view path(bf->path);
	size_t slash = path.rfind('/');
	size_t length = slash == std::string_view::npos ? 0 : slash;
	// A path with no slash, or whose only slash is the first character ("/libx.so", length 0),
	// fails, as does a directory of VX_BF_PATH_MAX or more bytes.
	if (length == 0 || length >= VX_BF_PATH_MAX) {
		vx_log_error_in("elf_expand_rpath_token", "elf_origin failed");
		return false;
	}
	out.append(path.substr(0, length));
	return true;
}

// The debugged process's uname field.
bool uname_field(vx_utsname_type type, std::string &out)
{
	const char *value = vx_process_uname_type(vx_process_unw(nullptr), type);
	if (value == nullptr) {
		// token_value asks only for SYSNAME and RELEASE, so every type other than SYSNAME is
		// logged as the release.
		if (type == VX_UTSNAME_SYSNAME)
			vx_log_error_in("elf_expand_rpath_token", "failed to get sysname");
		else
			vx_log_error_in("elf_expand_rpath_token", "failed to get release");
		return false;
	}
	out.append(value);
	return true;
}

// PLATFORM is the kernel's AT_PLATFORM string, LIB the loader's library
// directory; both are known only for the two x86 machines.
bool machine_value(const vx_bf *bf, bool platform, std::string &out)
{
	// Only EM_386 (i386, lib) and EM_X86_64 (x86_64, lib64) have values; any other machine fails
	// the token and with it the whole expansion.
	switch (elf_md(bf)->ehdr.e_machine) {
	case EM_386:
		out.append(platform ? "i386" : "lib");
		return true;
	case EM_X86_64:
		out.append(platform ? "x86_64" : "lib64");
		return true;
	default:
		vx_log_debug_in("elf_expand_rpath_token", "No value of %s for machine %u",
		    platform ? "PLATFORM" : "LIB", static_cast<unsigned>(elf_md(bf)->ehdr.e_machine));
		return false;
	}
}

bool token_value(const vx_bf *bf, std::string_view name, std::string &out)
{
	// Names match exactly and case-sensitively; an empty name, as in "$/" or "${}", reaches the
	// unknown case and fails.
	if (name == "ORIGIN")
		return origin(bf, out);
	if (name == "PLATFORM")
		return machine_value(bf, true, out);
	if (name == "LIB")
		return machine_value(bf, false, out);
	if (name == "OSNAME")
		return uname_field(VX_UTSNAME_SYSNAME, out);
	if (name == "OSREL")
		return uname_field(VX_UTSNAME_RELEASE, out);
	std::string copy(name);
	vx_log_error_in("elf_expand_rpath_token", "Unknown variable name \"%s\"", copy.c_str());
	return false;
}

bool name_char(char c)
{
	return isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Reads the token's name after a "$" at element[i]; i ends past the token.
bool token_name(std::string_view element, size_t &i, std::string_view &name)
{
	// In braces the name is everything up to the first '}', with no check of its characters:
	// "${ORIGIN}/lib" gives ORIGIN, and i lands on the '/'.
	if (i < element.size() && element[i] == '{') {
		size_t close = element.find('}', i);
		if (close == std::string_view::npos) {
			vx_log_debug_in("elf_expand_rpath_token", "malformed rpath token");
			return false;
		}
		name = element.substr(i + 1, close - i - 1);
		i = close + 1;
	} else {
		// A bare name is the longest run of letters, digits and underscores, so "$LIB64" reads as
		// the unknown name LIB64 rather than LIB followed by 64.
		size_t end = i;
		while (end < element.size() && name_char(element[end]))
			end++;
		name = element.substr(i, end - i);
		i = end;
	}
	// A token must end the element or be followed by '/': "$ORIGIN/x" passes, but "$ORIGIN.so"
	// fails at the '.'.
	if (i < element.size() && element[i] != '/') {
		std::string copy(element);
		vx_log_error_in("elf_expand_rpath_token", "malformed variable: %s", copy.c_str());
		return false;
	}
	return true;
}

// Text between tokens is copied as is, and each '$' starts a token; output is appended to out as
// it goes, so a failure leaves partial text there, which expand then discards by returning
// nullptr.
bool expand_element(const vx_bf *bf, std::string_view element, std::string &out)
{
	size_t i = 0;
	while (i < element.size()) {
		size_t dollar = element.find('$', i);
		if (dollar == std::string_view::npos) {
			out.append(element.substr(i));
			break;
		}
		out.append(element.substr(i, dollar - i));
		i = dollar + 1;
		std::string_view name;
		if (!token_name(element, i, name) || !token_value(bf, name, out))
			return false;
	}
	return true;
}

char *expand(vx_bf *bf, std::string_view rpath)
{
	std::string out;
	// Only capacity; the string still grows if tokens expand past it.
	out.reserve(std::max<size_t>(rpath.size() + 1, VX_BF_PATH_MAX));
	size_t start = 0;
	for (;;) {
		size_t colon = rpath.find(':', start);
		// Elements between colons are kept even when empty, so "a::b" keeps its empty middle
		// element.
		std::string_view element = rpath.substr(start, colon == std::string_view::npos ? rpath.npos : colon - start);
		if (!expand_element(bf, element, out)) {
			std::string copy(element);
			vx_log_error_in("elf_expand_rpath", "failed to process rpath token: %s", copy.c_str());
			return nullptr;
		}
		// A colon follows every element, the last one included, and the pop_back below removes
		// that final one: "$ORIGIN:x" becomes "/dir:x:" and then "/dir:x".
		out.push_back(':');
		if (colon == std::string_view::npos)
			break;
		start = colon + 1;
	}
	out.pop_back();
	vx_log_debug_in("elf_expand_rpath", "rpath expansion: %s", out.c_str());
	// The copy is a fresh heap allocation, released with free.
	char *result = strdup(out.c_str());
	if (result == nullptr)
		vx_log_error_in("elf_expand_rpath", "unable to allocate buffer");
	return result;
}

} // namespace

char *elf_expand_rpath(vx_bf *bf, const char *rpath)
{
	// Without any '$' the caller gets its own rpath pointer back, so only a result that differs
	// from rpath was allocated by this call.
	if (strchr(rpath, '$') == nullptr)
		return const_cast<char *>(rpath);
	// Allocation failures inside the std::string work throw std::bad_alloc; they are turned into a
	// nullptr result here.
	try {
		return expand(bf, rpath);
	} catch (const std::bad_alloc &) {
		vx_log_error("unable to allocate buffer");
		return nullptr;
	}
}
