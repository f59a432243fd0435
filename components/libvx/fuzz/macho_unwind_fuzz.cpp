// Fuzzes the "__unwind_info" lookup and the step it leads to.
//
// Input: u64 pc (image-relative), u8 architecture selector, then the
// section's bytes. Memory reads of the step answer every address with a
// value made from it, so every encoding found is carried through.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vx/internal/macho_unwind.h"
#include "vx/vx.h"

namespace {

bool read(void *, uint64_t address, uint64_t *value, vx_error *)
{
	*value = address * 0x9E3779B97F4A7C15ull;
	return (address & 0xFFF) != 0xFF8; // some reads fail
}

bool inherit(void *, vx_register_id_t id, bool *out, vx_error *)
{
	*out = id % 3 == 0;
	return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool started = [] {
		vx_config config{};
		config.random.set = true;
		vx_init(&config);
		vx_global_config.log_mask = 0;
		return true;
	}();
	(void)started;
	if (size < 9)
		return 0;
	uint64_t pc;
	memcpy(&pc, data, sizeof(pc));
	const vx_arch *arch = vx_arch_get(data[8] & 1 ? VX_ARCH_T_AARCH64 : VX_ARCH_T_X86_64);
	std::span<const uint8_t> info(data + 9, size - 9);
	macho_unwind_found found{};
	vx_error error{};
	if (!macho_unwind_lookup(info, pc, &found, &error))
		return 0;
	vx_register_set callee{};
	for (vx_register_id_t id = 0; id < static_cast<vx_register_id_t>(arch->n_registers); id++)
		vx_register_set_store(&callee, arch, id, 0x7ffe0000 + id * 0x100);
	macho_unwind_frame frame{arch, &callee, 0x100000000, found.func_offset, found.encoding, nullptr, read, inherit};
	vx_register_set caller{};
	macho_unwind_registers(&frame, &caller, &error);
	uint32_t fde = 0;
	macho_unwind_dwarf_fde(arch->arch_type, found.encoding, &fde);
	return 0;
}
