// Opens a core as a process and unwinds every thread into frames with
// vx_thread_unwind (bench/frames_run.sh): thread_unwind [-n] CORE EXECUTABLE.
// With -n every frame's address is also given its symbol name. Prints the
// number of threads and frames.
#include <cstdio>
#include <cstring>

#include "bench_core.h"
#include "vx/frame.h"

int main(int argc, char **argv)
{
	bool names = argc == 4 && strcmp(argv[1], "-n") == 0;
	if (argc != 3 + names) {
		fprintf(stderr, "usage: thread_unwind [-n] CORE EXECUTABLE\n");
		return 2;
	}
	vx_target target{};
	vx_process process{};
	if (!bench_core_open("thread_unwind", argv[1 + names], argv[2 + names], &target, &process))
		return 1;
	unsigned threads = 0, frames = 0, named = 0;
	for (vx_thread *t = process.threads; t != nullptr; t = t->linkage, threads++) {
		vx trace{};
		if (!vx_thread_unwind(&trace, t, 0))
			continue;
		frames += static_cast<unsigned>(trace.n_frame);
		for (size_t i = 0; names && i < trace.n_frame; i++) {
			uint64_t pc = trace.frame[i].cursor.registers.ip - (i > 0 ? 1 : 0);
			named += vx_symbol_name_address(&trace.frame[i].cursor, pc) != nullptr;
		}
		vx_deinit(&trace);
	}
	printf("%u threads, %u frames, %u named\n", threads, frames, named);
	vx_process_deinit(&process);
	vx_target_deinit(&target);
	return 0;
}
