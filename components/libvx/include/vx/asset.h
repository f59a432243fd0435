// The process-wide asset object.
#pragma once

#include "vx/vx.h"

struct vx_process;
struct vx_asset;

struct vx_asset *vx_asset_monolithic_instance(void);
bool vx_asset_monolithic_init(const struct vx_config *config);
void vx_asset_process(struct vx_asset *asset, struct vx_process *process);
