// The live target's maps reader on arbitrary text: every line either maps
// or is skipped with a warning, never a crash or an over-read.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "vx/process.h"
#include "vx/target_process.h"
#include "vx/vx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool ready = [] {
		vx_config config{};
		return vx_init(&config);
	}();
	static char path[] = "/tmp/maps_fuzz.XXXXXX";
	static int fd = mkstemp(path);
	if (!ready || fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
		return 0;
	vx_target target{};
	target.type = VX_TARGET_PROCESS;
	target.adapter = &vx_target_implementations->adapter; // the live one, defaults filled
	static vx_process process;
	process = {};
	process.target.target = &target;
	process.pid = 1;
	if (!vx_target_default_pmaps_init(&process))
		return 0;
	vx_error error{};
	vx_target_process_os_maps(&process, path, &error);
	vx_pmap_const(&process.map);
	vx_target_default_pmaps_deinit(&process);
	return 0;
}
