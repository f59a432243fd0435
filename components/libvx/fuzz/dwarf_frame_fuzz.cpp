// Fuzzes frame resolution over arbitrary sections: the subprogram of a PC
// through .debug_aranges and the unit-header scan, the frame base of every
// form, the scope scan with its variables, lexical blocks and inline
// frames, and abstract origins.
//
// Input: as dwarf_lists_fuzz: u8 flags (bit 0: 64-bit file class, bit 1:
// load bias, bit 2: use .debug_aranges), u32 sizes of abbrev, aranges,
// ranges, rnglists, loc and loclists, then those sections in that order;
// the rest is .debug_info.
#include <sys/queue.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_dwarf.h"
#include "vx/arch.h"
#include "vx/dwarf_frame.h"
#include "vx/frame.h"
#include "vx/register.h"
#include "vx/variable.h"
#include "vx/vx_unwind.h"

namespace {

void release(vx_frame *frame)
{
	auto variables = [](vx_frame *f) {
		while (vx_variable *v = TAILQ_FIRST(&f->variables)) {
			TAILQ_REMOVE(&f->variables, v, linkage);
			vx_variable_destroy(v);
		}
	};
	while (vx_frame *f = TAILQ_FIRST(&frame->inlined.head)) {
		TAILQ_REMOVE(&frame->inlined.head, f, inlined.link);
		variables(f);
		free(f);
	}
	variables(frame);
}

// One innermost frame at pc and one outer frame (looked up at pc - 1).
void resolve_at(vx_dwarf *dwarf, uint64_t pc, uint32_t flags)
{
	vx_unwind_cursor callee{}, cursor{};
	cursor.flags = VX_UNWIND_CURSOR_F_REGISTERS;
	vx_register_set_store(&cursor.registers, &x86_64_arch, x86_64_arch.ip_register_id, pc);
	vx_register_set_store(&cursor.registers, &x86_64_arch, x86_64_arch.sp_register_id, 0x7ffe0000);
	for (bool outer : {false, true}) {
		vx_frame frame;
		vx_frame_init(&frame, &cursor);
		frame.cursor.callee = outer ? &callee : nullptr;
		frame.cfa = 0x7ffe0010;
		vx_dwarf_resolve_frame(&frame, dwarf, flags);
		vx_dwarf_resolve_frame(&frame, dwarf, flags);
		release(&frame);
	}
}

void pcs_of(vx_dwarf *dwarf, vx_dwarf_die *die, uint32_t flags, unsigned depth, unsigned &budget)
{
	uint64_t low = 0, high = 0;
	if (budget > 0 && vx_dwarf_die_low_high(die, &low, &high) && high > low) {
		budget--;
		resolve_at(dwarf, low, flags);
		resolve_at(dwarf, low + (high - low) / 2, flags);
	}
	if (depth < 8)
		for (vx_dwarf_die *c = die->children.first; c != nullptr; c = c->linkage)
			pcs_of(dwarf, c, flags, depth + 1, budget);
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
	uint32_t resolve = VX_DWARF_FRAME_INLINE | ((in.flags & 4) ? VX_DWARF_FRAME_ARANGES : 0u);
	if (ok) {
		// PCs of nothing in particular, then the code of the first DIEs
		// that have any.
		for (uint64_t pc : {uint64_t{0x1040}, uint64_t{0x1150}, uint64_t{0x10}})
			resolve_at(&dwarf, pc + bias, resolve);
		unsigned budget = 16;
		vx_dwarf_cu_iterator_t it;
		vx_dwarf_cu_iterator_init(&it, &dwarf, nullptr, nullptr, VX_DWARF_CU_ITERATOR_KEEP);
		while (vx_dwarf_cu *cu = vx_dwarf_cu_iterator_next(&it))
			for (vx_dwarf_die *d = cu->die.first; d != nullptr; d = d->linkage)
				pcs_of(&dwarf, d, resolve, 0, budget);
		vx_dwarf_cu_iterator_close(&it);
	}
	vx_dwarf_destroy(&dwarf);
	return 0;
}
