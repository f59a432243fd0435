// Opens the input as a file and walks everything the ELF adapter serves:
// every section, the notes, the maps, the symbols, the dynamic section,
// the interpreter and the debug link; every symbol is looked up by name and
// by address and demangled.
#include "bf_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	open_and_walk(data, size);
	return 0;
}
