// Architecture identities.
#pragma once

enum vx_arch_type {
	VX_ARCH_T_UNKNOWN = 0,
	VX_ARCH_T_X86_64 = 1,
	VX_ARCH_T_AARCH64 = 2,
};
