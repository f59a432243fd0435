// The logging habit of the library: the mask is tested before anything is
// formatted, and every message carries the name of the library function
// that raises it. A helper raising a message on behalf of a library
// function names that function with the _in forms, so the prefix never
// shows an internal helper's name.
#pragma once

#include "vx/vx.h"

#define VX_LOG_AT(level, func, fmt, ...)                                                        \
	do {                                                                                    \
		if (vx_global_config.log_mask & (level)) {                                       \
			if (vx_global_config.log_line_numbers)                                  \
				vx_global_config.log((level), ":[%s:%d] " fmt "\n", (func),    \
				    __LINE__ __VA_OPT__(, ) __VA_ARGS__);                        \
			else                                                                    \
				vx_global_config.log((level), ":[%s] " fmt "\n",               \
				    (func) __VA_OPT__(, ) __VA_ARGS__);                          \
		}                                                                               \
	} while (0)

#define vx_log_warning(fmt, ...) VX_LOG_AT(VX_LOG_WARNING, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define vx_log_error(fmt, ...) VX_LOG_AT(VX_LOG_ERROR, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define vx_log_debug(fmt, ...) VX_LOG_AT(VX_LOG_DEBUG, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)

// The same, raised by a helper for the library function func.
#define vx_log_warning_in(func, fmt, ...) VX_LOG_AT(VX_LOG_WARNING, func, fmt __VA_OPT__(, ) __VA_ARGS__)
#define vx_log_error_in(func, fmt, ...) VX_LOG_AT(VX_LOG_ERROR, func, fmt __VA_OPT__(, ) __VA_ARGS__)
#define vx_log_debug_in(func, fmt, ...) VX_LOG_AT(VX_LOG_DEBUG, func, fmt __VA_OPT__(, ) __VA_ARGS__)

// For helpers that raise a message on behalf of a named operation.
#define VX_LOG_AS(level, name, fmt, ...) VX_LOG_AT(level, name, fmt __VA_OPT__(, ) __VA_ARGS__)
