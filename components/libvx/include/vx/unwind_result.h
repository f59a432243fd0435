// The outcome of one unwind step.
#pragma once

enum vx_unwind_result {
	VX_UNWIND_RESULT_SUCCESS = 0,
	VX_UNWIND_RESULT_DONE = 1,
	VX_UNWIND_RESULT_FAILURE = 2,
};
