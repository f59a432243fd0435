// Fuzzes the DWARF object over arbitrary sections: unit headers, the unit
// iterator, DIE decoding, origins, PC ranges, type units, and the type of
// every DIE that has one (and of every type DIE itself); origins and
// call-site callees in other units load those units.
//
// Input: u32 abbrev size, u32 str size, u32 types size, u32 line_str size,
// then those sections in that order; the rest is .debug_info.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_dwarf.h"
#include "vx/internal/type.h"
#include "vx/dwarf_frame.h"
#include "vx/process.h"

namespace {

// Reads everything a built type holds, so that a bad pointer in it shows.
uint64_t touch(vx_type *t)
{
	if (t == nullptr)
		return 0;
	uint64_t sum = vx_type_sizeof(t) + vxi::dwarf::type_byte_size(t) + (vx_type_deref(t) != nullptr);
	vx_type *b = vx_type_base(t);
	sum += b->name != nullptr ? b->name[0] : 0;
	switch (b->h.kind) {
	case VX_TYPE_KIND_ENUM:
		for (uint32_t i = 0; i < b->k.en.length; i++)
			sum += b->k.en.map[i].label[0] + static_cast<uint64_t>(b->k.en.map[i].value);
		break;
	case VX_TYPE_KIND_TUPLE:
		for (uint32_t i = 0; i < b->k.tpl.fields.length; i++)
			sum += b->k.tpl.fields.map[i].offset + b->k.tpl.fields.map[i].die->tag +
			    vx_type_base(b->k.tpl.fields.map[i].type)->h.kind;
		for (uint32_t i = 0; i < b->k.tpl.parents.length; i++)
			sum += b->k.tpl.parents.map[i].type->h.kind + b->k.tpl.parents.map[i].offset.die->value;
		break;
	case VX_TYPE_KIND_ARRAY:
		for (const vx_type_arr *d = &b->k.arr; d != nullptr; d = d->dim)
			sum += d->end + d->block + vx_type_base(d->type)->h.kind;
		break;
	case VX_TYPE_KIND_POINTER:
	case VX_TYPE_KIND_FUNCTION:
		sum += b->k.target->h.kind;
		break;
	default:
		break;
	}
	return sum;
}

// The type a type DIE stands for, requested by its section offset.
void type_of_type_die(vx_dwarf_die *die)
{
	if (!vx_dwarf_tag_is_type(die->tag) || die->cu == nullptr)
		return;
	vx_dwarf_die_attr v{die->offset, 0};
	vx_dwarf_attribute a{vxi::dwarf::AT_type, vxi::dwarf::FORM_ref_addr, VX_DWARF_FORM_CLASS_REFERENCE, 0};
	vx_dwarf_attr_pair pair{&v, &a};
	vx_type *t = nullptr;
	vx_dwarf_type_get(&t, die->dwarf, &pair, nullptr);
	touch(t);
}

void walk(vx_dwarf_die *die, unsigned depth)
{
	vx_dwarf_die_name(die);
	vx_dwarf_die_low_high(die, nullptr, nullptr);
	touch(vx_dwarf_die_type_get(die));
	type_of_type_die(die);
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
	vxi::Cursor c(data, size);
	FuzzSections sections;
	std::vector<uint32_t> sizes;
	if (!fuzz_sections_read(c, {".debug_abbrev", ".debug_str", ".debug_types", ".debug_line_str"}, sections, sizes))
		return 0;
	std::span<const uint8_t> info = sections[".debug_info"];
	vx_dwarf dwarf{};
	if (fuzz_dwarf_init(&dwarf, sections)) {
		vx_dwarf_cu_iterator_t it;
		vx_dwarf_cu_iterator_init(&it, &dwarf, nullptr, nullptr, 0);
		// Each unit's call-site records go into a process index while the
		// unit is held.
		while (vx_dwarf_cu *cu = vx_dwarf_cu_iterator_next(&it)) {
			for (vx_dwarf_die *d = cu->die.first; d != nullptr; d = d->linkage)
				walk(d, 0);
			static vx_process process;
			if (vx_dwarf_cu_load(cu) && vx_dwarf_cs_init(&process)) {
				vx_dwarf_cs_hoist(&process, cu);
				for (vx_dwarf_call_site *cs = cu->call_site.first; cs != nullptr; cs = cs->linkage) {
					vx_dwarf_call_site *found = vx_dwarf_cs_lookup(&process, cs->key.ret_pc);
					if (found != nullptr && found->key.ret_pc != cs->key.ret_pc)
						abort();
					// A callee named by reference may lie in a unit not read yet.
					if (vx_dwarf_die *callee = vx_dwarf_cs_target(cs, nullptr))
						vx_dwarf_die_name(callee);
				}
				vx_dwarf_cs_deinit(&process);
			}
		}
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
