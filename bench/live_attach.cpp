// Attaches to a live process, stopping every thread and reading every
// thread's registers, then detaches; prints the thread count.
#include <cstdio>
#include <cstdlib>

#include "vx/process.h"
#include "vx/vx.h"

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: live_attach PID\n");
		return 2;
	}
	vx_config config{};
	vx_init(&config);
	vx_target target{};
	vx_process process{};
	vx_error error{};
	if (!vx_target_process(&target, static_cast<pid_t>(atoi(argv[1])), nullptr, &error) ||
	    !vx_process_attach(&process, &target, nullptr, &error)) {
		fprintf(stderr, "attach: %s\n", vx_error_message(&error));
		return 1;
	}
	unsigned long sum = 0;
	for (vx_thread *t = process.threads; t != nullptr; t = t->linkage)
		sum += t->cursor.registers.ip != 0;
	printf("%u threads, %lu with registers\n", process.n_threads, sum);
	vx_process_detach(&process, 0, &error);
	vx_process_deinit(&process);
	vx_target_deinit(&target);
	return 0;
}
