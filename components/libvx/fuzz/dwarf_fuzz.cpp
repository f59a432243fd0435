// Fuzzes the DWARF object over arbitrary sections: unit headers, the unit
// iterator, DIE decoding, origins, PC ranges and type units.
//
// Input: u32 abbrev size, u32 str size, u32 types size, u32 line_str size,
// then those sections in that order; the rest is .debug_info.
#include <cstddef>
#include <cstdint>

#include "fuzz_dwarf.h"

namespace {

void walk(vx_dwarf_die *die, unsigned depth)
{
	vx_dwarf_die_name(die);
	vx_dwarf_die_low_high(die, nullptr, nullptr);
	vx_dwarf_die_type_get(die);
	vx_dwarf_die_attr *v;
	const vx_dwarf_attribute *a;
	vx_dwarf_die_attr_get(die, 0x3b, &v, &a);
	if (die->cu != nullptr && depth == 0)
		vx_dwarf_die_find(die, die->offset + 7);
	for (vx_dwarf_die *c = die->children.first; c != nullptr; c = c->linkage)
		walk(c, depth + 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_start();
	vx::Cursor c(data, size);
	FuzzSections sections;
	std::vector<uint32_t> sizes;
	if (!fuzz_sections_read(c, {".debug_abbrev", ".debug_str", ".debug_types", ".debug_line_str"}, sections, sizes))
		return 0;
	std::span<const uint8_t> info = sections[".debug_info"];
	vx_dwarf dwarf{};
	if (fuzz_dwarf_init(&dwarf, sections)) {
		vx_dwarf_cu_iterator_t it;
		vx_dwarf_cu_iterator_init(&it, &dwarf, nullptr, nullptr, 0);
		while (vx_dwarf_cu *cu = vx_dwarf_cu_iterator_next(&it))
			for (vx_dwarf_die *d = cu->die.first; d != nullptr; d = d->linkage)
				walk(d, 0);
		vx_dwarf_cu_iterator_close(&it);
		vx_dwarf_die *die = nullptr;
		vx_dwarf_cu_offset(&dwarf, info.size() / 2, &die);
		for (uint64_t sig : {0ULL, 1ULL, 0x1122334455667788ULL})
			if (vx_dwarf_sig8 *tu = vx_dwarf_sig8_get(&dwarf, sig))
				walk(tu->die, 0);
	}
	vx_dwarf_destroy(&dwarf);
	return 0;
}
