// Finds the compilation unit of each address of a list (hexadecimal, one
// a line, on standard input) through .debug_aranges, and the location-list
// entry, at that address, of every variable of the subprogram that covers
// it: bench/ranges_run.sh times it against llvm-symbolizer on the same
// list. Prints, per address, the unit's offset (or "-") and the number of
// variables whose list has an entry there.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "bench_file.h"
#include "vx/bf.h"
#include "vx/internal/dwarf.h"
#include "vx/vx.h"

namespace {

using namespace vx::dwarf;

enum : uint64_t { TAG_formal_parameter = 0x05, TAG_variable = 0x34 };

// Variables under a scope whose location is a list (a section offset).
void list_variables(vx_dwarf_die *scope, std::vector<std::pair<vx_dwarf_die *, uint64_t>> &out)
{
	for (vx_dwarf_die *d = scope->children.first; d != nullptr; d = d->linkage) {
		if ((d->tag == TAG_formal_parameter || d->tag == TAG_variable) && (d->flags & VX_DWARF_DIE_F_LOCATION) &&
		    !(d->flags & VX_DWARF_DIE_F_CONST_VALUE)) {
			const vx_dwarf_attr_pair &p = d->cache.location;
			if (p.attribute->form_class & (VX_DWARF_FORM_CLASS_SECTION_OFFSET | VX_DWARF_FORM_CLASS_CONSTANT))
				out.push_back({d, p.die->value});
		}
		list_variables(d, out);
	}
}

struct Unit {
	vx_dwarf_cu *cu;
	uint64_t c_base;
};

} // namespace

int main(int argc, char **argv)
{
	vx_bf *bf = bench_file_open(argc, argv, "FILE < ADDRESSES");
	vx_dwarf *dwarf = bf != nullptr ? vx_bf_dwarf(bf) : nullptr;
	if (dwarf == nullptr) {
		fprintf(stderr, "%s: no DWARF\n", argv[1]);
		return 1;
	}
	std::map<uint64_t, Unit> units;
	std::vector<std::pair<vx_dwarf_die *, uint64_t>> variables;
	char text[64];
	while (fgets(text, sizeof text, stdin) != nullptr) {
		uint64_t pc = strtoull(text, nullptr, 16);
		vx_dwarf_aranges *t = vx_dwarf_aranges_resolve_pc(dwarf, pc);
		if (t == nullptr) {
			printf("-\n");
			continue;
		}
		auto it = units.find(t->die_offset);
		if (it == units.end()) {
			vx_dwarf_cu *cu = vx_dwarf_cu_create(dwarf, t->die_offset, VX_DWARF_CU_CREATE_LOAD);
			vx_dwarf_die_attr *v;
			const vx_dwarf_attribute *a;
			uint64_t c_base = cu != nullptr && cu->die.first != nullptr &&
			        vx_dwarf_die_attr_get(cu->die.first, AT_low_pc, &v, &a)
			    ? v->value
			    : 0;
			it = units.emplace(t->die_offset, Unit{cu, c_base}).first;
		}
		const Unit &u = it->second;
		unsigned found = 0;
		if (u.cu != nullptr && u.cu->die.first != nullptr) {
			for (vx_dwarf_die *d = u.cu->die.first->children.first; d != nullptr; d = d->linkage) {
				if (d->tag != TAG_subprogram || !vx_dwarf_block_pc(d, pc, dwarf, u.c_base))
					continue;
				variables.clear();
				list_variables(d, variables);
				for (const auto &[die, offset] : variables) {
					LocExpr expr{};
					found += vx::dwarf::vx_dwarf_loc(dwarf, u.cu, u.c_base, offset, pc, expr, nullptr);
				}
				break;
			}
		}
		printf("%#" PRIx64 " %u\n", t->die_offset, found);
	}
	vx_bf_close(bf);
	return 0;
}
