// Opens the input as a file, as a Mach-O image or fat file, and walks
// everything the Mach-O adapter serves: sections and their bytes, the
// segments as maps, the symbols, the text section and the stubs.
#include "bf_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	open_and_walk(data, size);
	return 0;
}
