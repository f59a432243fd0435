// The whole ketrasift run on a console core generated from the input: the
// ELF note walk, name matching, segment cuts and the decoders together.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "console_core.h"
#include "fuzz_input.h"
#include "fuzz_quiet.h"
#include "run.h"

namespace {
std::string core_path;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	fuzz_quiet_output(argc, argv);
	char path[] = "/tmp/ketrasift_fuzz.XXXXXX";
	int fd = mkstemp(path);
	if (fd < 0)
		abort();
	close(fd);
	core_path = path;
	atexit([] { unlink(core_path.c_str()); });
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	ks::test::Layout layout;
	ks::test::Core core = ks::test::core_from_run_fuzz_input(data, size, layout);
	if (!ks::test::write_core(core_path, core))
		abort();
	std::string program = "ketrasift", prospero = "--prospero", path = core_path;
	char *args[] = {program.data(), prospero.data(), path.data(), nullptr};
	if (layout == ks::test::Layout::prospero)
		ketrasift_run(3, args);
	else {
		args[1] = path.data();
		ketrasift_run(2, args);
	}
	fflush(stdout);
	return 0;
}
