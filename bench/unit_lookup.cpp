// Finds the compilation unit of each address of a list (hexadecimal, one
// a line, on standard input) through .debug_aranges, and the location-list
// entry, at that address, of every variable of the subprogram that covers
// it: bench/ranges_run.sh times it against llvm-symbolizer on the same
// list. Prints, per address, the unit's offset (or "-") and the number of
// variables whose list has an entry there. With the argument "units" only
// the units' offsets are looked up and printed (no unit is loaded); with
// "eval" each list entry found is also evaluated for a frame whose
// registers are all known and whose memory reads as zeros, and the count
// of successful evaluations follows.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_file.h"
#include "vx/bf.h"
#include "vx/dwarf_expr.h"
#include "vx/process.h"
#include "vx/register.h"
#include "vx/target.h"
#include "vx/vx_unwind.h"
#include "vx/internal/dwarf.h"
#include "vx/vx.h"

namespace {

using namespace vxi::dwarf;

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

// A unit loaded once, with its subprograms that have code ordered by their
// lowest address.
struct Unit {
	vx_dwarf_cu *cu;
	uint64_t c_base;
	std::vector<std::pair<uint64_t, vx_dwarf_die *>> subprograms;
	std::vector<vx_dwarf_die *> ranged; // code in more than one piece
};

Unit unit_load(vx_dwarf *dwarf, uint64_t offset)
{
	Unit u{vx_dwarf_cu_create(dwarf, offset, VX_DWARF_CU_CREATE_LOAD), 0, {}, {}};
	if (u.cu == nullptr || u.cu->die.first == nullptr)
		return u;
	vx_dwarf_die_attr *v;
	const vx_dwarf_attribute *a;
	if (vx_dwarf_die_attr_get(u.cu->die.first, AT_low_pc, &v, &a))
		u.c_base = v->value;
	for (vx_dwarf_die *d = u.cu->die.first->children.first; d != nullptr; d = d->linkage) {
		uint64_t low = 0;
		if (d->tag != TAG_subprogram)
			continue;
		if (vx_dwarf_die_low_high(d, &low, nullptr))
			u.subprograms.push_back({low, d});
		else if (vx_dwarf_die_has_ranges(d))
			u.ranged.push_back(d);
	}
	std::sort(u.subprograms.begin(), u.subprograms.end());
	return u;
}

// The subprogram of the unit whose code covers pc, or null.
vx_dwarf_die *subprogram_at(vx_dwarf *dwarf, const Unit &u, uint64_t pc)
{
	auto it = std::upper_bound(u.subprograms.begin(), u.subprograms.end(), std::pair{pc, (vx_dwarf_die *)nullptr},
	    [](const auto &x, const auto &y) { return x.first < y.first; });
	if (it != u.subprograms.begin() && vx_dwarf_block_pc(std::prev(it)->second, pc, dwarf, u.c_base))
		return std::prev(it)->second;
	for (vx_dwarf_die *d : u.ranged)
		if (vx_dwarf_block_pc(d, pc, dwarf, u.c_base))
			return d;
	return nullptr;
}

ssize_t zeros(struct vx_process *, uint64_t, void *buffer, size_t length, struct vx_error *)
{
	memset(buffer, 0, length);
	return static_cast<ssize_t>(length);
}

// A frame of a process that exists only for the evaluator: every register
// known, frame base and CFA recorded, memory of zeros.
struct Frame {
	vx_target_adapter adapter{};
	vx_target target{};
	vx_process process{};
	vx_unwind_cursor un{};

	Frame()
	{
		adapter.read = zeros;
		target.adapter = &adapter;
		process.target.target = &target;
		process.arch = &x86_64_arch;
		un.process = &process;
		un.flags = VX_UNWIND_CURSOR_F_REGISTERS | VX_UNWIND_CURSOR_F_FRAME;
		for (size_t i = 0; i < x86_64_arch.n_registers; i++)
			vx_register_set_store(&un.registers, &x86_64_arch, static_cast<vx_register_id_t>(i), 0x7ffe0000 + 8 * i);
		un.fb = un.cfa = 0x7ffe1000;
	}
};

} // namespace

int main(int argc, char **argv)
{
	vx_bf *bf = bench_file_open(argc, argv, "FILE [units] < ADDRESSES");
	bool units_only = argc > 2 && std::string(argv[2]) == "units";
	bool evaluate = argc > 2 && std::string(argv[2]) == "eval";
	Frame frame;
	vx_dwarf *dwarf = bf != nullptr ? vx_bf_dwarf(bf) : nullptr;
	if (dwarf == nullptr) {
		fprintf(stderr, "%s: no DWARF\n", argv[1]);
		return 1;
	}
	std::map<uint64_t, Unit> units;
	std::vector<std::pair<vx_dwarf_die *, uint64_t>> variables;
	std::vector<uint64_t> pcs;
	char text[64];
	while (fgets(text, sizeof text, stdin) != nullptr)
		pcs.push_back(strtoull(text, nullptr, 16));
	auto start = std::chrono::steady_clock::now();
	for (uint64_t pc : pcs) {
		vx_dwarf_aranges *t = vx_dwarf_aranges_resolve_pc(dwarf, pc);
		if (t == nullptr) {
			printf("-\n");
			continue;
		}
		if (units_only) {
			printf("%#" PRIx64 "\n", t->die_offset);
			continue;
		}
		auto it = units.find(t->die_offset);
		if (it == units.end())
			it = units.emplace(t->die_offset, unit_load(dwarf, t->die_offset)).first;
		const Unit &u = it->second;
		unsigned found = 0, evaluated = 0;
		vx_dwarf_die *sub = subprogram_at(dwarf, u, pc);
		if (sub != nullptr) {
			variables.clear();
			list_variables(sub, variables);
			for (const auto &[die, offset] : variables) {
				LocExpr expr{};
				found += vxi::dwarf::vx_dwarf_loc(dwarf, u.cu, u.c_base, offset, pc, expr, nullptr);
				if (evaluate) {
					struct vx_dwarf_expr er;
					vx_error error{};
					frame.un.registers.ip = pc;
					evaluated += vx_dwarf_loc(&er, offset, u.cu, dwarf, u.c_base, &frame.un, nullptr, 0, &error);
				}
			}
		}
		if (evaluate)
			printf("%#" PRIx64 " %u %u\n", t->die_offset, found, evaluated);
		else
			printf("%#" PRIx64 " %u\n", t->die_offset, found);
	}
	// The loop alone, without start-up and reading the list.
	double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
	fprintf(stderr, "%.1f ns per address\n", pcs.empty() ? 0.0 : ns / static_cast<double>(pcs.size()));
	vx_bf_close(bf);
	return 0;
}
