// Library start-up: page size, registries, configuration, seed, assets.
#include "vx/vx.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "vx/asset.h"
#include "vx/bf.h"
#include "vx/internal/log.h"
#include "vx/target.h"
#include "vx/vx_unwind.h"

struct vx_config vx_global_config = {
    .log_mask = UINT32_MAX,
    .log_line_numbers = false,
    .log = vx_log_default,
    .asset_path = nullptr,
    .load_assets = false,
    .flags = 0,
    .map = {},
    .random = {},
};

namespace {
uint64_t page_size = 4096;
}

void vx_log_default(uint32_t, const char *format, ...)
{
	fflush(stdout);
	va_list ap;
	va_start(ap, format);
	vfprintf(stderr, format, ap);
	va_end(ap);
}

uint64_t vx_md_pagesize(void)
{
	return page_size;
}

const char *vx_strerror(int error)
{
	thread_local char buffer[1024];
	// The GNU strerror_r may return a static string instead of filling ours.
	const char *text = strerror_r(error, buffer, sizeof(buffer));
	if (text != buffer)
		snprintf(buffer, sizeof(buffer), "%s", text != nullptr ? text : "Unknown error");
	return buffer;
}

bool vx_init(struct vx_config *config)
{
	long ps = sysconf(_SC_PAGESIZE);
	page_size = ps > 0 ? static_cast<uint64_t>(ps) : 4096;

	// The registries are lists that every run would push onto again: a
	// repeated start-up leaves each as the first successful step made it.
	static bool adapters, targets, unwinders;
	if (!adapters && !(adapters = vx_bf_init()))
		return false;
	if (!targets && !(targets = vx_target_init()))
		return false;
	if (!unwinders && !(unwinders = vx_unwind_init()))
		return false;
	if (config == nullptr)
		return true;

	if (config->log == nullptr)
		config->log = vx_log_default;
	vx_global_config = *config;

	if (!vx_global_config.random.set &&
	    !vx_misc_get_rand_seed(&vx_global_config.random.seed)) {
		vx_log_error("No random seed supplied and failed to get seed from system.");
		return false;
	}
	vx_misc_init_rand_state(vx_global_config.random.seed);

	if (!vx_asset_monolithic_init(config)) {
		vx_log_error("Failed to initialize asset subsystem");
		return false;
	}
	return true;
}
