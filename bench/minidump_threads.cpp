// Opens a minidump through vx_bf_open, reads every thread's registers and
// walks every thread's frame chain (bench/minidump_run.sh). Prints the
// number of threads and frames.
#include <cstdio>

#include "minidump/minidump.h"
#include "vx/bf.h"
#include "vx/vx.h"

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: %s DUMP\n", argv[0]);
		return 2;
	}
	vx_config config{};
	config.random.set = true;
	config.random.seed = 1;
	if (!vx_init(&config))
		return 1;
	vx_bf *bf = vx_bf_open(argv[1], 0, 0);
	if (bf == nullptr || bf->adapter->format != VX_BF_FORMAT_MINIDUMP)
		return 1;
	unsigned threads = 0, frames = 0;
	uint64_t sum = 0;
	vx_bf_thr_iterator it;
	if (!vx_bf_thr_iterator_init(&it, bf))
		return 1;
	vx_bf_thread t;
	while (vx_bf_thr_iterator_next(&it, &t) == VX_BF_ITER_OK) {
		sum += t.regs.ip + t.regs.sp;
		threads++;
	}
	vx_bf_thr_iterator_deinit(&it);

	// The frame-pointer walk of each thread, over the same file.
	minidump d;
	minidump_error e{};
	if (!minidump_load(argv[1], nullptr, &d, 0, FROM_FILE, &e))
		return 1;
	minidump_thread_iterator ti;
	minidump_thread_iterator_init(&ti, &d);
	MINIDUMP_THREAD mt;
	while (minidump_thread_iterator_next(&ti, &mt) == MINIDUMP_ITER_OK) {
		minidump_stack_frame_iterator sf;
		if (minidump_stack_frame_iterator_init(&sf, &d, &mt) != SFI_VALID)
			continue;
		minidump_stack_frame f;
		while (minidump_stack_frame_iterator_next(&sf, &f, &e) == 0 && frames < 1u << 20)
			frames++;
		minidump_stack_frame_iterator_deinit(&sf);
	}
	minidump_unload(&d);
	vx_bf_close(bf);
	printf("%u threads, %u frames (%llx)\n", threads, frames, static_cast<unsigned long long>(sum & 0xff));
	return 0;
}
