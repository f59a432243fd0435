// Writes generated console cores into a directory:
//   make_console_core DIR                  the sample cores, one per encoding and layout
//   make_console_core --bench DIR [MIB]    the timing cores, with a MIB-mebibyte memory segment
//   make_console_core --seeds-decode DIR   seeds of the decoder fuzz target, from the case table
//   make_console_core --seeds-run DIR      seeds of the whole-run fuzz target, from the case table
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "console_core.h"
#include "fuzz_input.h"
#include "user_info_cases.h"

namespace fs = std::filesystem;
using namespace ks::test;

namespace {

bool write_bytes(const fs::path &path, const Bytes &bytes)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
	out.close();
	return !out.fail();
}

bool write_cores(const fs::path &dir, const std::vector<std::pair<std::string, Core>> &cores)
{
	for (const auto &[name, core] : cores) {
		if (!write_core(dir / name, core)) {
			fprintf(stderr, "make_console_core: cannot write %s\n", (dir / name).c_str());
			return false;
		}
		printf("%s\n", (dir / name).c_str());
	}
	return true;
}

// One seed per case, named by its place in the table.
constexpr size_t kMaxSeed = 64 * 1024;

bool write_seeds(const fs::path &dir, bool whole_run)
{
	size_t i = 0;
	for (const Case &c : user_info_cases()) {
		Bytes seed;
		const Bytes *payload = single_payload(c);
		if (whole_run ? !run_fuzz_input(c.layout, c.core, seed) : payload == nullptr)
			continue;
		if (!whole_run)
			seed = decode_fuzz_input(c.layout, *payload);
		// A seed this large would only slow every mutation down.
		if (seed.size() > kMaxSeed)
			continue;
		char name[32];
		snprintf(name, sizeof name, "case-%03zu", i++);
		if (!write_bytes(dir / name, seed))
			return false;
	}
	printf("%zu seeds in %s\n", i, dir.c_str());
	return true;
}

int usage()
{
	fputs("usage: make_console_core DIR | --bench DIR [MIB] | --seeds-decode DIR | --seeds-run DIR\n", stderr);
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2)
		return usage();
	std::string mode = argv[1][0] == '-' ? argv[1] : "";
	const char *dir_arg = mode.empty() ? argv[1] : (argc > 2 ? argv[2] : nullptr);
	if (dir_arg == nullptr)
		return usage();
	fs::path dir = dir_arg;
	std::error_code ec;
	fs::create_directories(dir, ec);

	bool ok;
	if (mode.empty())
		ok = write_cores(dir, sample_cores());
	else if (mode == "--bench")
		ok = write_cores(dir, bench_cores(argc > 3 ? strtoull(argv[3], nullptr, 10) : 0));
	else if (mode == "--seeds-decode" || mode == "--seeds-run")
		ok = write_seeds(dir, mode == "--seeds-run");
	else
		return usage();
	return ok ? 0 : 1;
}
