// make_core PATH [NOTES] [MEMORY_MIB]: writes a synthetic sparse core.
#include <cstdio>
#include <cstdlib>

#include "core_gen.h"

int main(int argc, char **argv)
{
	if (argc < 2) {
		fprintf(stderr, "usage: make_core PATH [NOTES] [MEMORY_MIB]\n");
		return 2;
	}
	// The defaults are 10000 notes and 4096 MiB; a non-numeric argument parses as 0.
	unsigned notes = argc > 2 ? static_cast<unsigned>(strtoul(argv[2], nullptr, 10)) : 10000;
	uint64_t mib = argc > 3 ? strtoull(argv[3], nullptr, 10) : 4096;
	// mib << 20 converts MiB to bytes, so 4096 becomes 4 GiB.
	if (!bench::write_sparse_core(argv[1], mib << 20, notes)) {
		perror(argv[1]);
		return 1;
	}
	return 0;
}
