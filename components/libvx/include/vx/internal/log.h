// The logging habit of the library: the mask is tested before anything is
// formatted, and every message carries the raising function's name.
#pragma once

#include "vx/vx.h"

// Logs under the name of the function that raises the message; helpers
// of a documented operation pass that operation's name.
#define VX_LOG_AS(name, level, fmt, ...)                                                        \
	do {                                                                                    \
		if (vx_global_config.log_mask & (level)) {                                       \
			if (vx_global_config.log_line_numbers)                                  \
				vx_global_config.log((level), ":[%s:%d] " fmt "\n", (name),    \
				    __LINE__ __VA_OPT__(, ) __VA_ARGS__);                        \
			else                                                                    \
				vx_global_config.log((level), ":[%s] " fmt "\n",               \
				    (name) __VA_OPT__(, ) __VA_ARGS__);                          \
		}                                                                               \
	} while (0)

#define VX_LOG_AT(level, fmt, ...) VX_LOG_AS(__func__, level, fmt __VA_OPT__(, ) __VA_ARGS__)

#define vx_log_warning(fmt, ...) VX_LOG_AT(VX_LOG_WARNING, fmt __VA_OPT__(, ) __VA_ARGS__)
#define vx_log_error(fmt, ...) VX_LOG_AT(VX_LOG_ERROR, fmt __VA_OPT__(, ) __VA_ARGS__)
#define vx_log_debug(fmt, ...) VX_LOG_AT(VX_LOG_DEBUG, fmt __VA_OPT__(, ) __VA_ARGS__)
