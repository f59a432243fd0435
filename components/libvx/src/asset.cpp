// The process-wide asset object.
#include "vx/asset.h"

struct vx_asset {
	struct vx_process *process;
	uint64_t loaded;
};

namespace {
struct vx_asset monolithic;
}

struct vx_asset *vx_asset_monolithic_instance(void)
{
	return &monolithic;
}

bool vx_asset_monolithic_init(const struct vx_config *)
{
	monolithic = {};
	return true;
}

void vx_asset_process(struct vx_asset *asset, struct vx_process *process)
{
	asset->process = process;
}
