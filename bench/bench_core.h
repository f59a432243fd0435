// The start of the core benchmarks: the library with a fixed seed, and a
// core (or minidump) opened and attached as a process.
#pragma once

#include <cstdio>

#include "vx/process.h"
#include "vx/target.h"
#include "vx/vx.h"

// Opens core with its executable into target and process; prints the
// failure under name and returns false.
inline bool bench_core_open(const char *name, const char *core, const char *executable, vx_target *target,
    vx_process *process)
{
	vx_config config{};
	config.random.set = true;
	config.random.seed = 1;
	if (!vx_init(&config))
		return false;
	vx_error error{};
	if (!vx_target_core(target, core, executable, nullptr, &error) ||
	    !vx_process_attach(process, target, nullptr, &error)) {
		fprintf(stderr, "%s: %s\n", name, vx_error_message(&error));
		return false;
	}
	return true;
}
