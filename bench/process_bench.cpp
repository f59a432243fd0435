// Reads through the process page cache on a fake target (sequential, random
// within 1 MiB, random within 1 GiB) beside a plain pread of the same bytes
// from a file, and address lookups on a 10,000-entry memory map.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "vx/pmap.h"
#include "vx/process.h"
#include "vx/target.h"
#include "vx/vx.h"

namespace {

// The fake memory covers [kBase, kBase + kSpan). kCache is the page cache size for the cached
// reads and also the span of the sequential reads.
constexpr uint64_t kBase = 0x10000000;
constexpr size_t kSpan = size_t{1} << 30; // the fake's memory
constexpr size_t kCache = size_t{1} << 20;
// fake_live accepts only kPid and returns IGNORE for any other pid.
constexpr pid_t kPid = 777001;

// Mapped once during setup with MAP_NORESERVE, so the 1 GiB reserves no swap and pages are
// allocated as they are touched.
uint8_t *memory;

ssize_t fake_read(vx_process *, uint64_t address, void *buffer, size_t length, vx_error *error)
{
	// address >= kBase is tested first, so address - kBase cannot wrap when the span is checked.
	if (address < kBase || address - kBase >= kSpan) {
		vx_error_set(error, "unmapped", address);
		return -1;
	}
	// Reads are cut at the span's end: a 16-byte read at kBase + kSpan - 8 returns 8.
	size_t n = std::min<uint64_t>(length, kSpan - (address - kBase));
	memcpy(buffer, memory + (address - kBase), n);
	return static_cast<ssize_t>(n);
}

vx_target_load_result fake_live(vx_target *, pid_t pid, const vx_target_options *, vx_error *)
{
	return pid == kPid ? VX_TARGET_LOAD_SUCCESS : VX_TARGET_LOAD_IGNORE;
}

bool fake_attach(vx_process *process, vx_error *error)
{
	return vx_process_arch_init(process, vx_arch_get_live(), error) && vx_target_default_pmaps_init(process);
}

// Each fixture attaches a fresh process to the fake target with the given cache size. It also
// opens an unlinked sparse file of the same span for the pread comparisons.
struct Fixture {
	vx_target target{};
	vx_process process{};
	int fd = -1;

	explicit Fixture(size_t cache_size)
	{
		// Runs once per program: library init, registering the fake adapter for process targets,
		// and mapping the memory. Later fixtures reuse this setup.
		static bool ready = [] {
			static vx_config config{};
			config.random.set = true;
			config.random.seed = 1;
			vx_init(&config);
			vx_target_adapter a{};
			a.process_live = fake_live;
			a.attach = fake_attach;
			a.read = fake_read;
			vx_target_register(VX_TARGET_PROCESS, &a);
			memory = static_cast<uint8_t *>(
			    mmap(nullptr, kSpan, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
			return memory != MAP_FAILED;
		}();
		// Any setup failure aborts the whole run instead of skipping one benchmark.
		if (!ready)
			abort();
		vx_error error{};
		vx_process_options options{};
		options.cache_size = cache_size;
		if (!vx_target_process(&target, kPid, nullptr, &error) ||
		    !vx_process_attach(&process, &target, &options, &error))
			abort();
		// The same span as a sparse file, for pread.
		char path[] = "/tmp/vx_process_benchXXXXXX";
		// The file is unlinked right after creation, so it disappears when fd is closed. ftruncate
		// makes it kSpan bytes of holes, which read back as zeros.
		fd = mkstemp(path);
		if (fd < 0 || ftruncate(fd, static_cast<off_t>(kSpan)) != 0)
			abort();
		unlink(path);
	}
	~Fixture()
	{
		vx_process_deinit(&process);
		vx_target_deinit(&target);
		close(fd);
	}
};

// Offsets of 8-byte reads: sequential, or random within a span.
std::vector<uint64_t> offsets(size_t span, bool random)
{
	// Makes 65536 offsets, each a multiple of 8 below span, from a fixed seed. Sequential offsets
	// wrap: with a 1 MiB span, i = 131072 gives offset 0.
	std::vector<uint64_t> out(1 << 16);
	std::mt19937_64 rng(7);
	for (size_t i = 0; i < out.size(); i++)
		out[i] = random ? (rng() % (span / 8)) * 8 : (i * 8) % span;
	return out;
}

void cache_reads(benchmark::State &state, size_t span, bool random)
{
	Fixture f(kCache);
	std::vector<uint64_t> at = offsets(span, random);
	size_t i = 0;
	uint64_t word;
	vx_error error{};
	for (auto _ : state) {
		// i & 0xffff wraps the index around the 65536 offsets.
		benchmark::DoNotOptimize(vx_process_read(&f.process, kBase + at[i++ & 0xffff], &word, 8, &error));
	}
	state.SetItemsProcessed(state.iterations());
}

void pread_reads(benchmark::State &state, size_t span, bool random)
{
	// pread never touches the process, so the fixture is given no cache.
	Fixture f(0);
	std::vector<uint64_t> at = offsets(span, random);
	size_t i = 0;
	uint64_t word;
	for (auto _ : state) {
		benchmark::DoNotOptimize(pread(f.fd, &word, 8, static_cast<off_t>(at[i++ & 0xffff])));
	}
	state.SetItemsProcessed(state.iterations());
}

void BM_CacheSequential(benchmark::State &s) { cache_reads(s, kCache, false); }
void BM_PreadSequential(benchmark::State &s) { pread_reads(s, kCache, false); }
void BM_CacheRandom1MiB(benchmark::State &s) { cache_reads(s, size_t{1} << 20, true); }
void BM_PreadRandom1MiB(benchmark::State &s) { pread_reads(s, size_t{1} << 20, true); }
void BM_CacheRandom1GiB(benchmark::State &s) { cache_reads(s, kSpan, true); }
void BM_PreadRandom1GiB(benchmark::State &s) { pread_reads(s, kSpan, true); }
// Without a cache every read is the target's.
void BM_NoCacheRandom1MiB(benchmark::State &state)
{
	Fixture f(0);
	std::vector<uint64_t> at = offsets(size_t{1} << 20, true);
	size_t i = 0;
	uint64_t word;
	vx_error error{};
	for (auto _ : state)
		benchmark::DoNotOptimize(vx_process_read(&f.process, kBase + at[i++ & 0xffff], &word, 8, &error));
	state.SetItemsProcessed(state.iterations());
}

// Maps 10000 read-only ranges of 32 KiB spaced 64 KiB apart. About half of the random addresses
// therefore fall in the gaps.
void BM_PmapFind10k(benchmark::State &state)
{
	Fixture f(0);
	vx_pmap *map = vx_pmap_get(&f.process, VX_PMAP_EXECUTABLE);
	std::mt19937_64 rng(3);
	for (uint64_t i = 0; i < 10000; i++)
		vx_pmap_map(map, VX_PMAP_MODE_READ, "[anon]", 0x100000000 + i * 0x10000, 0x8000, 0);
	// All mapping is finished before vx_pmap_const, and only lookups follow it.
	vx_pmap_const(map);
	std::vector<uint64_t> at(1 << 16);
	for (auto &a : at)
		a = 0x100000000 + rng() % (10000 * 0x10000);
	size_t i = 0;
	for (auto _ : state)
		benchmark::DoNotOptimize(vx_pmap_find(map, at[i++ & 0xffff]));
	state.SetItemsProcessed(state.iterations());
}

// Each cache benchmark is paired with a pread benchmark over the same offsets.
BENCHMARK(BM_CacheSequential);
BENCHMARK(BM_PreadSequential);
BENCHMARK(BM_CacheRandom1MiB);
BENCHMARK(BM_PreadRandom1MiB);
BENCHMARK(BM_CacheRandom1GiB);
BENCHMARK(BM_PreadRandom1GiB);
BENCHMARK(BM_NoCacheRandom1MiB);
BENCHMARK(BM_PmapFind10k);

} // namespace

BENCHMARK_MAIN();
