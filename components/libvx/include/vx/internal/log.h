// The logging habit of the library: the mask is tested before anything is
// formatted, and every message carries the raising function's name.
#pragma once

#include "vx/vx.h"

#define VX_LOG_AT(level, fmt, ...)                                                              \
	do {                                                                                    \
		if (vx_global_config.log_mask & (level)) {                                       \
			if (vx_global_config.log_line_numbers)                                  \
				vx_global_config.log((level), ":[%s:%d] " fmt "\n", __func__,  \
				    __LINE__ __VA_OPT__(, ) __VA_ARGS__);                        \
			else                                                                    \
				vx_global_config.log((level), ":[%s] " fmt "\n",               \
				    __func__ __VA_OPT__(, ) __VA_ARGS__);                        \
		}                                                                               \
	} while (0)

#define vx_log_warning(fmt, ...) VX_LOG_AT(VX_LOG_WARNING, fmt __VA_OPT__(, ) __VA_ARGS__)
#define vx_log_error(fmt, ...) VX_LOG_AT(VX_LOG_ERROR, fmt __VA_OPT__(, ) __VA_ARGS__)
#define vx_log_debug(fmt, ...) VX_LOG_AT(VX_LOG_DEBUG, fmt __VA_OPT__(, ) __VA_ARGS__)

// For helpers that raise a message on behalf of a named operation: the
// prefix names that operation, not the helper.
#define VX_LOG_AS(level, name, fmt, ...)                                                        \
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
