// Fuzzes the line table over an arbitrary .debug_line section: unit headers
// of every version, the opcode interpreter, the row store and the search,
// and re-reading the header of a row's unit.
//
// Input: u8 class (bit 0: 64-bit file), u32 .debug_str size, u32
// .debug_line_str size, those sections, then .debug_line.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vx/cursor.h"
#include "vx/dwarf_lvm.h"
#include "vx/vx.h"

namespace {

void section_from(vxi::Cursor &c, uint32_t size, vx_dwarf_section *section)
{
	std::span<const uint8_t> bytes;
	if (!c.bytes(size, bytes))
		return;
	section->start = bytes.data();
	section->end = bytes.data() + bytes.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	vx_global_config.log_mask = 0;
	vxi::Cursor c(data, size);
	uint8_t cls;
	uint32_t str_size, line_str_size;
	if (!c.u8(cls) || !c.u32(str_size) || !c.u32(line_str_size))
		return 0;
	static vx_dwarf_lvm lvm;
	memset(&lvm, 0, sizeof lvm);
	lvm.class_ = (cls & 1) ? VX_DWARF_LVM_CLASS_64 : VX_DWARF_LVM_CLASS_32;
	section_from(c, str_size, &lvm.str);
	section_from(c, line_str_size, &lvm.line_str);
	vx_dwarf_lvm_vm_init(&lvm, c.here(), c.here() + c.remaining());

	vx_dwarf_lvm_build(nullptr, &lvm, 0x1000, cls >> 1);
	// Search around every row the build stored and every end of a
	// sequence, as a caller and not.
	auto around = [](uint64_t a) {
		for (uint64_t pc : {a - 1, a, a + 1, a + 0x10000, a - 0x10000})
			for (uint32_t flags : {0u, 1u})
				if (const vx_line *l = vx_dwarf_lvm_lookup(&lvm, pc, flags))
					(void)strlen(l->path ? l->path : "");
	};
	for (auto &bucket : lvm.lines) {
		for (size_t i = 0; i < bucket.length && i < 64; i++)
			around(bucket.entry[i].address);
		for (size_t i = 0; i < bucket.ends.length && i < 16; i++)
			around(bucket.ends.address[i]);
	}
	// Re-read the header of the first row's unit, as a file-name lookup does.
	for (auto &bucket : lvm.lines) {
		if (bucket.length != 0) {
			lvm.vm.cursor = bucket.entry[0].md;
			vx_dwarf_lvm_phdr(nullptr, &lvm);
			break;
		}
	}
	lvm.str = {};
	lvm.line_str = {};
	vx_dwarf_lvm_destroy(&lvm);
	return 0;
}
