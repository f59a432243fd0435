// The start of the file benchmarks: the library with a fixed seed, and the
// one file named on the command line.
#pragma once

#include <cstdio>

#include "vx/bf.h"
#include "vx/vx.h"

// Opens argv[1] (more arguments are the caller's); prints the usage line
// (after the program name) or the failure and returns null.
inline vx_bf *bench_file_open(int argc, char **argv, const char *usage)
{
	if (argc < 2) {
		fprintf(stderr, "usage: %s %s\n", argv[0], usage);
		return nullptr;
	}
	vx_config config{};
	config.random.set = true;
	vx_init(&config);
	vx_bf *bf = vx_bf_open(argv[1], 0, 0);
	if (bf == nullptr)
		fprintf(stderr, "%s: cannot open\n", argv[1]);
	return bf;
}
