// Target implementations: the kinds of thing a process is read from.
#pragma once

#include <cstdint>

enum vx_target_type {
	VX_TARGET_PROCESS = 0,
	VX_TARGET_CORE = 1,
};

// The operation table of one target kind; its slots come with the targets.
struct vx_target_adapter;

struct vx_target_implementation {
	enum vx_target_type type;
	const struct vx_target_adapter *adapter;
	struct vx_target_implementation *linkage;
};

// Head of the registered implementations, newest first.
extern struct vx_target_implementation *vx_target_implementations;

bool vx_target_register(enum vx_target_type type, const struct vx_target_adapter *adapter);
// Registers the live-process and core implementations.
bool vx_target_init(void);
