// Builds the type of every named type DIE of one file, as the type
// builder's benchmark: bench/types_run.sh times it against
// llvm-dwarfdump-14 --debug-info on the same file.
#include <cstdio>

#include "vx/bf.h"
#include "vx/dwarf.h"
#include "vx/type.h"
#include "vx/vx.h"

namespace {

struct Counts {
	size_t requested = 0, built = 0, bottom = 0;
};

void visit(vx_dwarf *dwarf, vx_dwarf_die *die, Counts &n)
{
	if (vx_dwarf_tag_is_type(die->tag) && die->cache.name != nullptr) {
		// Requested as a reference to the DIE's section offset would be.
		vx_dwarf_die_attr v{die->offset, 0};
		vx_dwarf_attribute a{0x49, 0x10 /* DW_FORM_ref_addr */, VX_DWARF_FORM_CLASS_REFERENCE, 0};
		vx_dwarf_attr_pair pair{&v, &a};
		vx_type *t = nullptr;
		n.requested++;
		if (vx_dwarf_type_get(&t, dwarf, &pair, nullptr)) {
			n.built++;
			n.bottom += vx_type_base(t)->h.kind == VX_TYPE_KIND_BOTTOM;
		}
	}
	for (vx_dwarf_die *c = die->children.first; c != nullptr; c = c->linkage)
		visit(dwarf, c, n);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: %s FILE\n", argv[0]);
		return 2;
	}
	vx_config config{};
	config.random.set = true;
	vx_init(&config);
	vx_bf *bf = vx_bf_open(argv[1], 0, 0);
	vx_dwarf *dwarf = bf != nullptr ? vx_bf_dwarf(bf) : nullptr;
	if (dwarf == nullptr) {
		fprintf(stderr, "%s: no DWARF\n", argv[1]);
		return 1;
	}
	Counts n;
	vx_dwarf_cu_iterator_t it;
	vx_dwarf_cu_iterator_init(&it, dwarf, nullptr, nullptr, VX_DWARF_CU_ITERATOR_KEEP);
	while (vx_dwarf_cu *cu = vx_dwarf_cu_iterator_next(&it))
		for (vx_dwarf_die *d = cu->die.first; d != nullptr; d = d->linkage)
			visit(dwarf, d, n);
	vx_dwarf_cu_iterator_close(&it);
	size_t kept = 0;
	for (vx_type *t = dwarf->type.names; t != nullptr; t = t->linkage.name)
		kept++;
	printf("%zu named type DIEs, %zu built (%zu void), %zu types kept\n", n.requested, n.built, n.bottom, kept);
	vx_bf_close(bf);
	return 0;
}
