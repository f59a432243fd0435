#include "vx/internal/error_text.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

namespace {

// Never destroyed: a record may still point at a text while the program
// exits.
std::unordered_set<std::string> &texts()
{
	static auto *kept = new std::unordered_set<std::string>;
	return *kept;
}

std::mutex texts_lock;

} // namespace

const char *vx_error_text(const char *fallback, const char *format, ...)
{
	char text[512];
	va_list args;
	va_start(args, format);
	int n = vsnprintf(text, sizeof text, format, args);
	va_end(args);
	if (n < 0)
		return fallback;
	try {
		std::lock_guard<std::mutex> hold(texts_lock);
		// Nodes of an unordered set stay where they are through a rehash.
		return texts().insert(text).first->c_str();
	} catch (const std::bad_alloc &) {
		return fallback;
	}
}
