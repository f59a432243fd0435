// The outcome of one unwind step.
#pragma once

enum vx_unwind_result {
	VX_UNWIND_SUCCESS = 0,
	VX_UNWIND_DONE = 1,
	VX_UNWIND_FAILURE = 2,
};
