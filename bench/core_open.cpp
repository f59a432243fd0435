// Opens a core as a process and reads every thread's registers
// (bench/core_run.sh): core_open CORE EXECUTABLE.
#include <cstdio>

#include "vx/process.h"
#include "vx/target.h"
#include "vx/vx.h"

// Returns 2 for a wrong argument count, 1 if the core cannot be opened or attached, and 0
// otherwise.
int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: core_open CORE EXECUTABLE\n");
		return 2;
	}
	vx_config config{};
	vx_init(&config);
	vx_target target{};
	vx_process process{};
	vx_error error{};
	if (!vx_target_core(&target, argv[1], argv[2], nullptr, &error) ||
	    !vx_process_attach(&process, &target, nullptr, &error)) {
		fprintf(stderr, "core_open: %s\n", vx_error_message(&error));
		return 1;
	}
	// Summing every general register of every thread reads each register set; printing the sum
	// keeps those reads from being dropped.
	unsigned long long sum = 0;
	unsigned n = 0;
	for (vx_thread *t = process.threads; t != nullptr; t = t->linkage, n++)
		for (size_t id = 0; id < process.arch->n_registers; id++)
			sum += t->cursor.registers.md.gp[id];
	printf("%u threads %llx\n", n, sum);
	// The process is deinitialized before the target it was attached from.
	vx_process_deinit(&process);
	vx_target_deinit(&target);
	return 0;
}
