// For targets whose code writes to standard error for nearly every
// malformed input (the decoders, the stack-CFI rule parser):
// libFuzzer's -close_fd_mask keeps its own reports and statistics and the
// sanitizers' while dropping the target's output. Called from
// LLVMFuzzerInitialize; every fuzz target can include it.
#pragma once

#include <vector>

inline void fuzz_quiet_output(int *argc, char ***argv)
{
	static std::vector<char *> args;
	static char mask[] = "-close_fd_mask=3";
	args.assign(*argv, *argv + *argc);
	args.push_back(mask);
	args.push_back(nullptr);
	*argc = static_cast<int>(args.size() - 1);
	*argv = args.data();
}
