// Attaches to a live process, stopping every thread and reading every
// thread's registers (with -u also unwinding every thread into frames),
// then detaches: live_attach [-u] PID. Prints the thread count.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vx/frame.h"
#include "vx/process.h"
#include "vx/vx.h"

int main(int argc, char **argv)
{
	bool unwind = argc == 3 && strcmp(argv[1], "-u") == 0;
	if (argc != 2 + unwind) {
		fprintf(stderr, "usage: live_attach [-u] PID\n");
		return 2;
	}
	vx_config config{};
	vx_init(&config);
	vx_target target{};
	vx_process process{};
	vx_error error{};
	if (!vx_target_process(&target, static_cast<pid_t>(atoi(argv[1 + unwind])), nullptr, &error) ||
	    !vx_process_attach(&process, &target, nullptr, &error)) {
		fprintf(stderr, "attach: %s\n", vx_error_message(&error));
		return 1;
	}
	unsigned long sum = 0, frames = 0;
	for (vx_thread *t = process.threads; t != nullptr; t = t->linkage) {
		sum += t->cursor.registers.ip != 0;
		vx trace{};
		if (unwind && vx_thread_unwind(&trace, t, 0)) {
			frames += trace.n_frame;
			vx_deinit(&trace);
		}
	}
	printf("%u threads, %lu with registers, %lu frames\n", process.n_threads, sum, frames);
	vx_process_detach(&process, 0, &error);
	vx_process_deinit(&process);
	vx_target_deinit(&target);
	return 0;
}
