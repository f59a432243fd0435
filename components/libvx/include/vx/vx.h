// Library start-up, configuration and logging.
#pragma once

#include <cstdarg>
#include <cstdbool>
#include <cstddef>
#include <cstdint>

#include "vx/error.h"

// Message levels; a message is produced only when its bit is in log_mask.
enum : uint32_t {
	VX_LOG_WARNING = 1,
	VX_LOG_ERROR = 2,
	VX_LOG_DEBUG = 4,
};

typedef void vx_log_fn_t(uint32_t level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Configuration flags.
enum : uint64_t {
	VX_CONFIG_F_NO_RELOCATIONS = 4, // do not apply ELF relocations to sections
};

struct vx_config_load {
	const char *object_name; // null: the process executable
	const char **cu_names;
	uint32_t n_cu;
};

struct vx_config {
	uint32_t log_mask;
	bool log_line_numbers;
	vx_log_fn_t *log;
	const char *asset_path;
	bool load_assets;
	uint64_t flags;
	struct {
		const char **ignore; // null-terminated list of mapped paths to ignore
		struct vx_config_load *load;
		uint32_t n_load;
	} map;
	struct {
		bool set;
		uint64_t seed;
	} random;
};

// The library's one configuration, filled by vx_init. Before start-up every
// level is logged to the default sink.
extern struct vx_config vx_global_config;

bool vx_init(struct vx_config *config);
void vx_log_default(uint32_t level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
uint64_t vx_md_pagesize(void);

// The system's text for an errno value, in a buffer of the calling thread.
const char *vx_strerror(int error);

bool vx_misc_get_rand_seed(uint64_t *seed);
void vx_misc_init_rand_state(uint64_t seed);
// One draw of the library's MT19937-64 generator.
uint64_t vx_misc_rand64(void);
