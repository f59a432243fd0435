// Opens the input through vx_bf_open (as a minidump when it is one) and
// walks what the minidump adapter serves: notes, map pieces, threads,
// modules, uname and the executable base.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_file.h"
#include "vx/bf.h"
#include "vx/vx.h"

namespace {

uint32_t walk(vx_bf *bf)
{
	uint32_t sum = 0;
	vx_bf_note_iterator notes;
	if (vx_bf_note_iterator_init(&notes, bf)) {
		vx_bf_note n;
		for (int k = 0; k < 64; k++) {
			vx_bf_iterator_result r = vx_bf_note_iterator_next(&notes, &n);
			if (r == VX_BF_ITER_DONE)
				break;
			if (r == VX_BF_ITER_OK)
				sum += touch(n.data, n.data_size);
		}
		vx_bf_note_iterator_deinit(&notes);
	}
	vx_bf_map_iterator maps;
	uint32_t count = 0;
	if (vx_bf_map_iterator_init(&maps, bf, &count)) {
		vx_bf_map m;
		for (unsigned k = 0; k < 100000 && vx_bf_map_iterator_next(&maps, &m) == VX_BF_ITER_OK; k++) {
			if (m.end < m.start || m.data_size > m.end - m.start)
				abort(); // a piece is never larger than its range
			if (m.data_size > 0 && (m.offset > static_cast<uint64_t>(bf->st.st_size) ||
			                           m.data_size > static_cast<uint64_t>(bf->st.st_size) - m.offset))
				abort(); // a piece's data lies in the file
		}
		vx_bf_map_iterator_deinit(&maps);
	}
	vx_bf_thr_iterator threads;
	if (vx_bf_thr_iterator_init(&threads, bf)) {
		vx_bf_thread t;
		for (unsigned k = 0; k < 4096 && vx_bf_thr_iterator_next(&threads, &t) == VX_BF_ITER_OK; k++)
			sum += static_cast<uint32_t>(t.regs.ip + t.regs.sp + t.cursig);
		vx_bf_thr_iterator_deinit(&threads);
	}
	auto cb = [](const char *path, uint64_t, uint64_t, uint64_t, void *closure) {
		*static_cast<uint32_t *>(closure) += touch(path, __builtin_strlen(path));
		return true;
	};
	if (vx_bf_has_linker_load(bf))
		vx_bf_linker_load(bf, cb, &sum);
	struct utsname u;
	vx_bf_get_uname(bf, &u);
	uint64_t base;
	if (bf->adapter->exec_base_addr != nullptr)
		bf->adapter->exec_base_addr(bf, &base);
	return sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool ready = [] {
		vx_config config{};
		config.random.set = true;
		config.random.seed = 1;
		return vx_init(&config);
	}();
	if (!ready || !write_input(data, size))
		return 0;
	vx_bf *bf = vx_bf_open(input_path(), 0, 0);
	if (bf != nullptr) {
		if (bf->adapter->format == VX_BF_FORMAT_MINIDUMP) {
			volatile uint32_t sum = walk(bf);
			(void)sum;
		}
		vx_bf_close(bf);
	}
	unlink(input_path());
	return 0;
}
