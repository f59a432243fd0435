// Resolves a list of addresses of one file (hexadecimal, one a line, on
// standard input) to function, file and line, printed as addr2line -f
// prints them: bench/lines_run.sh times it against addr2line, eu-addr2line
// and llvm-symbolizer on the same list.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "bench_file.h"
#include "vx/bf.h"
#include "vx/dwarf_lvm.h"
#include "vx/vx.h"

int main(int argc, char **argv)
{
	vx_bf *bf = bench_file_open(argc, argv, "FILE < ADDRESSES");
	if (bf == nullptr)
		return 1;
	// Loaded where it was linked: addresses are the file's own.
	bf->map = bf->base.vaddr_64;
	char text[64];
	while (fgets(text, sizeof text, stdin) != nullptr) {
		uint64_t pc = strtoull(text, nullptr, 16);
		vx_bf_symbol *symbol = vx_bf_symbol_address_get(bf, pc);
		vx_line line{};
		bool found = bf->adapter->resolve_line(bf, pc, &line, 0) && line.path != nullptr;
		printf("%s\n", symbol != nullptr ? vx_bf_symbol_demangle(symbol) : "??");
		if (!found)
			printf("??:0\n");
		else if (line.path[0] == '/' || line.directory == nullptr)
			printf("%s:%" PRIu64 "\n", line.path, line.line);
		else
			printf("%s/%s:%" PRIu64 "\n", line.directory, line.path, line.line);
	}
	vx_bf_close(bf);
	return 0;
}
