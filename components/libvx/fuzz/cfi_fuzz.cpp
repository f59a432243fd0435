// Fuzzes call-frame information: the full parse of an arbitrary .eh_frame or
// .debug_frame section, header-table lookups over an arbitrary
// .eh_frame_hdr, the interpreter building the row of every FDE at its
// start, middle and end, and the rules of those rows applied to a frame
// (registers and a stack of the process), also by FDE offset.
//
// Input: u8 flags (bit 0: .debug_frame, bit 1: AArch64, bit 2: a header,
// bit 3: strict register inheritance, bit 4: an outer frame, bit 5: every
// log level on, each message formatted and dropped), u32 header size, the
// header, then the section.
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>

#include "vx/bf.h"
#include "vx/cursor.h"
#include "vx/internal/dwarf_unwind.h"
#include "vx/process.h"
#include "vx/register.h"
#include "vx/target.h"
#include "vx/vx.h"
#include "vx/vx_unwind.h"

namespace {

// The process memory: a stack of words that look like stack addresses.
constexpr uint64_t kStack = 0x7ffd0000;
constexpr size_t kStackSize = 512;

ssize_t stack_read(struct vx_process *, uint64_t address, void *buffer, size_t length, struct vx_error *error)
{
	if (address < kStack || address - kStack >= kStackSize) {
		vx_error_set(error, "no memory", address);
		return -1;
	}
	size_t at = address - kStack;
	size_t n = length < kStackSize - at ? length : kStackSize - at;
	for (size_t i = 0; i < n; i++)
		static_cast<uint8_t *>(buffer)[i] = static_cast<uint8_t>(at + i) & 0x38 ? 0x7f : 0xfd;
	return static_cast<ssize_t>(n);
}

struct frame_process {
	vx_target_adapter adapter{};
	vx_target target{};
	vx_process process{};
	vx_unwind_cursor inner{}, middle{}, cursor{};

	frame_process(const vx_arch *arch, uint8_t flags)
	{
		adapter.read = stack_read;
		target.adapter = &adapter;
		process.target.target = &target;
		process.arch = arch;
		process.options.personality = (flags & 8) ? VX_PERSONALITY_STRICT : VX_PERSONALITY_GDB;
		cursor.process = &process;
		cursor.flags = VX_UNWIND_CURSOR_F_REGISTERS;
		cursor.frame_type = VX_UNWIND_FRAME_NORMAL;
		// An outer frame is looked up at its return address - 1.
		if (flags & 16) {
			middle.callee = &inner;
			cursor.callee = &middle;
		}
	}

	// The callee's registers: every one valid, pointing into the stack.
	void at(uint64_t pc)
	{
		cursor.registers = {};
		const vx_arch *arch = process.arch;
		for (size_t r = 0; r < arch->n_registers; r++)
			vx_register_set_store(&cursor.registers, arch, static_cast<vx_register_id_t>(r), kStack + 8 * r);
		vx_register_set_store(&cursor.registers, arch, arch->ip_register_id, pc);
	}
};

// Formats every message as a real sink would, so each of its arguments is
// read, and drops it.
void format_and_drop(uint32_t, const char *format, ...)
{
	char line[1024];
	va_list ap;
	va_start(ap, format);
	vsnprintf(line, sizeof line, format, ap);
	va_end(ap);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	vxi::Cursor c(data, size);
	uint8_t flags;
	uint32_t hdr_size;
	std::span<const uint8_t> hdr;
	if (!c.u8(flags) || !c.u32(hdr_size) || !c.bytes(hdr_size, hdr))
		return 0;
	vx_global_config.log_mask = (flags & 32) ? VX_LOG_WARNING | VX_LOG_ERROR | VX_LOG_DEBUG : 0;
	vx_global_config.log = format_and_drop;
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
	frame_process fp(arch, flags);
	if (uflags & VX_DWARF_UNWIND_F_HDR) {
		vx_dwarf_unwind_cies_init(&u, &error);
		for (uint64_t pc : {0ull, 0x10ull, 0x1000ull, 0x7fffffffull, ~0ull}) {
			vx_dwarf_unwind_fde *fde = nullptr;
			if (vx_dwarf_unwind_fde_find_lookup(&u, nullptr, pc, &fde, &error) && fde != nullptr) {
				vx_dwarf_unwind_rule_data rules;
				vx_dwarf_unwind_row(&u, nullptr, arch, fde, pc, &rules);
				fp.at(pc);
				vx_register_set out{};
				(void)vx_dwarf_unwind_apply_fde(&fp.cursor, &u, fde, &out, &error);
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
				if (i < 16) {
					fp.at(pc);
					vx_register_set out{};
					(void)vx_dwarf_unwind_apply_fde(&fp.cursor, &u, fde, &out, &error);
				}
			}
			(void)vx_dwarf_unwind_fde_search(&u, r.start);
			if (eh && i < 4) {
				fp.at(r.start);
				vx_register_set out{};
				(void)vx_dwarf_unwind_apply_fde_from_offset(&fp.cursor, &u, static_cast<uint32_t>(fde->offset), &out,
				    &error);
			}
		}
	}
	vx_dwarf_unwind_deinit(&u);
	return 0;
}
