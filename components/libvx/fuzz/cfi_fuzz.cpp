// Fuzzes call-frame information: the full parse of an arbitrary .eh_frame or
// .debug_frame section, header-table lookups over an arbitrary
// .eh_frame_hdr, and the interpreter building the row of every FDE at its
// start, middle and end.
//
// Input: u8 flags (bit 0: .debug_frame, bit 1: AArch64, bit 2: a header),
// u32 header size, the header, then the section.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vx/bf.h"
#include "vx/cursor.h"
#include "vx/internal/dwarf_unwind.h"
#include "vx/vx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	vx_global_config.log_mask = 0;
	vxi::Cursor c(data, size);
	uint8_t flags;
	uint32_t hdr_size;
	std::span<const uint8_t> hdr;
	if (!c.u8(flags) || !c.u32(hdr_size) || !c.bytes(hdr_size, hdr))
		return 0;
	static vx_bf_adapter adapter;
	static vx_bf bf;
	memset(&bf, 0, sizeof bf);
	bf.adapter = &adapter;
	bf.class_ = VX_BF_CLASS_64;
	bf.arch_type = (flags & 2) ? VX_ARCH_T_AARCH64 : VX_ARCH_T_X86_64;
	const vx_arch *arch = vx_arch_get(bf.arch_type);
	bool eh = !(flags & 1);
	uint32_t uflags = eh ? VX_DWARF_UNWIND_F_EH : 0;
	if (eh && (flags & 4))
		uflags |= VX_DWARF_UNWIND_F_HDR;
	struct vx_dwarf_unwind u {};
	vx_dwarf_unwind_populate(&u, eh ? ".eh_frame" : ".debug_frame", &bf, c.here(), c.here() + c.remaining(), 0, uflags);
	u.fdes.hdr_start = hdr.data();
	u.fdes.hdr_end = hdr.data() + hdr.size();
	vx_error error{};
	if (uflags & VX_DWARF_UNWIND_F_HDR) {
		vx_dwarf_unwind_cies_init(&u, &error);
		for (uint64_t pc : {0ull, 0x10ull, 0x1000ull, 0x7fffffffull, ~0ull}) {
			vx_dwarf_unwind_fde *fde = nullptr;
			if (vx_dwarf_unwind_fde_find_lookup(&u, nullptr, pc, &fde, &error) && fde != nullptr) {
				vx_dwarf_unwind_rule_data rules;
				vx_dwarf_unwind_row(&u, nullptr, arch, fde, pc, &rules);
			}
		}
	}
	if (vx_dwarf_unwind_parse(&u, nullptr, &error)) {
		uint32_t n = vx_array_fde_size(u.fdes.list);
		for (uint32_t i = 0; i < n && i < 64; i++) {
			const vx_dwarf_unwind_fde *fde = vx_array_fde_get(u.fdes.list, i);
			const auto &r = fde->range;
			for (uint64_t pc : {r.start, r.start + (r.end - r.start) / 2, r.end - 1}) {
				vx_dwarf_unwind_rule_data rules;
				vx_dwarf_unwind_row(&u, nullptr, arch, fde, pc, &rules);
			}
			(void)vx_dwarf_unwind_fde_search(&u, r.start);
		}
	}
	vx_dwarf_unwind_deinit(&u);
	return 0;
}
