// Opens a minidump as a process through the core target, reads every
// thread's registers and unwinds every thread (bench/minidump_run.sh):
// minidump_threads DUMP EXECUTABLE. Prints the number of threads and frames.
#include <cstdio>

#include "bench_core.h"
#include "vx/vx_unwind.h"

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: minidump_threads DUMP EXECUTABLE\n");
		return 2;
	}
	vx_target target{};
	vx_process process{};
	if (!bench_core_open("minidump_threads", argv[1], argv[2], &target, &process))
		return 1;
	vx_error error{};
	unsigned threads = 0, frames = 0;
	uint64_t sum = 0;
	for (vx_thread *t = process.threads; t != nullptr; t = t->linkage, threads++) {
		for (size_t id = 0; id < process.arch->n_registers; id++)
			sum += t->cursor.registers.md.gp[id];
		vx_unwind_cursor cursor;
		if (!vx_unwind_cursor_init_thread(&cursor, t, &error))
			continue;
		unsigned n = 1;
		while (n < 1024 && vx_process_unwind(&cursor, &error) == VX_UNWIND_RESULT_SUCCESS)
			n++;
		frames += n;
	}
	printf("%u threads, %u frames (%llx)\n", threads, frames, static_cast<unsigned long long>(sum & 0xff));
	vx_process_deinit(&process);
	vx_target_deinit(&target);
	return 0;
}
