/*
 * Renders an error as its message and hex code into one shared buffer, which the next call frees.
 * Null input or a formatting failure gives empty text.
 */
#include "vx/error.h"

#include <cstdio>
#include <cstdlib>

namespace {
char *last_message;
}

const char *vx_error_message(const struct vx_error *error)
{
	if (error == nullptr || error->message == nullptr)
		return "";
	free(last_message);
	last_message = nullptr;
	// The message is data, never a format.
	if (asprintf(&last_message, "%s: %#llx", error->message,
		static_cast<unsigned long long>(error->error)) < 0) {
		last_message = nullptr;
		return "";
	}
	return last_message;
}
