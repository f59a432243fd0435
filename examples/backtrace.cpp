// Prints every thread's backtrace of a core: backtrace CORE EXECUTABLE
#include <cstdio>

#include "vx/frame.h"
#include "vx/process.h"
#include "vx/target.h"
#include "vx/vx.h"

int main(int argc, char **argv)
{
	vx_config config{};
	vx_target target{};
	vx_process process{};
	vx_error error{};
	if (argc != 3 || !vx_init(&config) || !vx_target_core(&target, argv[1], argv[2], nullptr, &error) ||
	    !vx_process_attach(&process, &target, nullptr, &error)) {
		fprintf(stderr, "backtrace: %s\n", argc == 3 ? vx_error_message(&error) : "usage: CORE EXECUTABLE");
		return 1;
	}
	for (vx_thread *thread = process.threads; thread != nullptr; thread = thread->linkage) {
		vx trace{};
		if (!vx_thread_unwind(&trace, thread, 0))
			continue;
		printf("thread %d\n", static_cast<int>(thread->tid));
		for (size_t i = 0; i < trace.n_frame; i++) {
			vx_unwind_cursor *frame = &trace.frame[i].cursor;
			// A caller's pc is a return address: its call is the byte before.
			const char *name = vx_symbol_name_address(frame, frame->registers.ip - (i > 0));
			printf("  #%zu 0x%llx %s\n", i, static_cast<unsigned long long>(frame->registers.ip),
			    name != nullptr ? name : "??");
		}
		vx_deinit(&trace);
	}
	vx_process_deinit(&process);
	vx_target_deinit(&target);
	return 0;
}
