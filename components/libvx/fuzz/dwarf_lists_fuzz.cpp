// Fuzzes address ranges and location lists over arbitrary sections: the
// .debug_aranges index, range lists of DIEs and units, PC tests of blocks
// and the location-list walk of both formats.
//
// Input: u8 flags (bit 0: 64-bit file class, bit 1: load bias), u32 sizes
// of abbrev, aranges, ranges, rnglists, loc and loclists, then those
// sections in that order; the rest is .debug_info.
#include <cstddef>
#include <cstdint>

#include "fuzz_dwarf.h"

namespace {

void lists_of(vx_dwarf *dwarf, vx_dwarf_die *die, uint64_t bias, unsigned depth)
{
	uint64_t low = 0, high = 0;
	vx_dwarf_die_has_ranges(die);
	vx_dwarf_die_ranges_low_pc(die, &low);
	vx_dwarf_die_ranges(die, 0, 0, nullptr, &low, &high);
	for (uint64_t pc : {low, high - 1, bias + 0x1000})
		vx_dwarf_block_pc(die, pc, dwarf, 0);
	if ((die->flags & (VX_DWARF_DIE_F_LOCATION | VX_DWARF_DIE_F_CONST_VALUE)) == VX_DWARF_DIE_F_LOCATION &&
	    die->cu != nullptr) {
		vxi::dwarf::LocExpr expr{};
		vx_error error{};
		uint64_t offset = die->cache.location.die->value;
		for (uint64_t pc : {low, bias + 0x1000, bias + 0x1140})
			vxi::dwarf::vx_dwarf_loc(dwarf, die->cu, die->cu->low_pc, offset, pc, expr, &error);
	}
	if (depth < 64)
		for (vx_dwarf_die *c = die->children.first; c != nullptr; c = c->linkage)
			lists_of(dwarf, c, bias, depth + 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_start();
	vxi::Cursor c(data, size);
	FuzzListInput in;
	if (!fuzz_list_input(c, in))
		return 0;
	vx_dwarf dwarf{};
	bool ok = fuzz_list_dwarf(&dwarf, in);
	uint64_t bias = in.bias;
	std::vector<uint32_t> &sizes = in.sizes;
	if (ok) {
		for (uint64_t pc : {uint64_t{0x1040}, uint64_t{0x1150}, uint64_t{0x10}, uint64_t{0x1040}})
			vx_dwarf_aranges_resolve_pc(&dwarf, pc + bias);
		vx_dwarf_cu_iterator_t it;
		vx_dwarf_cu_iterator_init(&it, &dwarf, nullptr, nullptr, 0);
		while (vx_dwarf_cu *cu = vx_dwarf_cu_iterator_next(&it)) {
			for (vx_dwarf_die *d = cu->die.first; d != nullptr; d = d->linkage)
				lists_of(&dwarf, d, bias, 0);
			// Lists read from arbitrary offsets, in both spaces.
			uint64_t low = 0, high = 0;
			for (uint64_t offset : {uint64_t{0}, uint64_t{12}, uint64_t{sizes[2]} / 2}) {
				vx_dwarf_ranges(&dwarf, cu, 0, offset, nullptr, &low, &high);
				vx_dwarf_in_range(&dwarf, cu, cu->low_pc, offset, bias + 0x1140);
				vxi::dwarf::LocExpr expr{};
				vxi::dwarf::vx_dwarf_loc(&dwarf, cu, 0, offset, 0x1140, expr, nullptr);
			}
		}
		vx_dwarf_cu_iterator_close(&it);
	}
	vx_dwarf_destroy(&dwarf);
	return 0;
}
