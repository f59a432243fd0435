// Loads every compilation unit and DIE (and every type unit) of one file,
// as the DWARF reader's benchmark: bench/dwarf_run.sh times it against
// llvm-dwarfdump and eu-readelf on the same file.
#include <cstdio>

#include "bench_file.h"
#include "vx/bf.h"
#include "vx/dwarf.h"
#include "vx/vx.h"

namespace {

size_t count(const vx_dwarf_die *die)
{
	size_t n = 1;
	for (const vx_dwarf_die *c = die->children.first; c != nullptr; c = c->linkage)
		n += count(c);
	return n;
}

} // namespace

int main(int argc, char **argv)
{
	vx_bf *bf = bench_file_open(argc, argv, "FILE");
	vx_dwarf *dwarf = bf != nullptr ? vx_bf_dwarf(bf) : nullptr;
	if (dwarf == nullptr) {
		fprintf(stderr, "%s: no DWARF\n", argv[1]);
		return 1;
	}
	size_t units = 0, dies = 0;
	vx_dwarf_cu_iterator_t it;
	// Units are kept, so every DIE stays loaded and indexed at the end.
	vx_dwarf_cu_iterator_init(&it, dwarf, nullptr, nullptr, VX_DWARF_CU_ITERATOR_KEEP);
	while (vx_dwarf_cu *cu = vx_dwarf_cu_iterator_next(&it)) {
		units++;
		for (const vx_dwarf_die *d = cu->die.first; d != nullptr; d = d->linkage)
			dies += count(d);
	}
	vx_dwarf_cu_iterator_close(&it);
	printf("%zu units, %zu DIEs\n", units, dies);
	vx_bf_close(bf);
	return 0;
}
