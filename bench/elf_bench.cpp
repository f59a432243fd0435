// Opening a core and walking its notes, as ketrasift does, on synthetic
// cores whose memory segment grows from 1 MiB to 4 GiB: the cost must stay
// flat, since only the headers and the note segment are read.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "core_gen.h"
#include "vx/bf.h"
#include "vx/vx.h"

namespace {

std::string core_path(uint64_t mib, unsigned notes)
{
	std::string path = (std::filesystem::temp_directory_path() /
	    ("vx-bench-core-" + std::to_string(mib) + "-" + std::to_string(notes) + "." +
	        std::to_string(getpid()))).string();
	if (!std::filesystem::exists(path))
		bench::write_sparse_core(path, mib << 20, notes);
	return path;
}

void start()
{
	static bool done = [] {
		vx_config config{};
		config.random.set = true;
		return vx_init(&config);
	}();
	(void)done;
}

void BM_OpenWalkNotes(benchmark::State &state)
{
	start();
	uint64_t mib = static_cast<uint64_t>(state.range(0));
	unsigned notes = static_cast<unsigned>(state.range(1));
	std::string path = core_path(mib, notes);
	size_t seen = 0;
	for (auto _ : state) {
		vx_bf *bf = vx_bf_open(path.c_str(), 0, 0);
		if (bf == nullptr) {
			state.SkipWithError("open failed");
			break;
		}
		vx_bf_note_iterator it{};
		vx_bf_note note{};
		vx_bf_note_iterator_init(&it, bf);
		while (vx_bf_note_iterator_next(&it, &note) == VX_BF_ITER_OK)
			seen++;
		vx_bf_note_iterator_deinit(&it);
		vx_bf_close(bf);
	}
	benchmark::DoNotOptimize(seen);
	std::filesystem::remove(path);
}

BENCHMARK(BM_OpenWalkNotes)->Args({1, 10000})->Args({4096, 10000})->Args({4096, 100})->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
