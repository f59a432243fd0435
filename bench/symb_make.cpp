// Writes the SYMB file of an ELF program, gathered the way the tests do
// (bench/symb_run.sh times lookups in it).
#include <cstdio>

#include "fixture.h"
#include "symb_builder.h"

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: %s ELF OUTPUT\n", argv[0]);
		return 2;
	}
	vxi::test::write_file(argv[2], symb::test::write_symb(symb::test::module_from_elf(argv[1])));
	return 0;
}
