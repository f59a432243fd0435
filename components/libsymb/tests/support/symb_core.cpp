#include "symb_core.h"

#include <cstring>

namespace symb::test {

bool CoreProcess::load(const std::filesystem::path &core)
{
	bf_ = vx::test::open_bf(core);
	if (bf_ == nullptr)
		return false;
	vx_bf_map_iterator it{};
	uint32_t count = 0;
	if (!vx_bf_map_iterator_init(&it, bf_.get(), &count))
		return false;
	for (vx_bf_map map{}; vx_bf_map_iterator_next(&it, &map) == VX_BF_ITER_OK;)
		maps_.push_back(map);
	vx_bf_map_iterator_deinit(&it);

	// NT_PRSTATUS: user_regs_struct at 112, mapped to DWARF numbers.
	static const int dwarf_of[] = {15, 14, 13, 12, 6, 3, 11, 10, 9, 8, 0, 2, 1, 4, 5, -1, 16, -1, -1, 7};
	vx_bf_note_iterator nit{};
	if (!vx_bf_note_iterator_init(&nit, bf_.get()))
		return false;
	for (vx_bf_note note{}; vx_bf_note_iterator_next(&nit, &note) == VX_BF_ITER_OK;) {
		if (note.type != 1 || note.data_size < 112 + sizeof(uint64_t) * std::size(dwarf_of))
			continue;
		uint64_t regs[std::size(dwarf_of)];
		std::memcpy(regs, static_cast<const uint8_t *>(note.data) + 112, sizeof(regs));
		for (size_t i = 0; i < std::size(dwarf_of); i++)
			if (dwarf_of[i] >= 0)
				process.callee[dwarf_of[i]] = regs[i];
		break;
	}
	vx_bf_note_iterator_deinit(&nit);
	process.read_memory = read;
	process.memory_closure = this;
	return process.callee.count(16) != 0;
}

std::optional<uint64_t> CoreProcess::read(void *closure, uint64_t address)
{
	auto &core = *static_cast<CoreProcess *>(closure);
	for (const vx_bf_map &m : core.maps_) {
		if (address >= m.start && address - m.start + 8 <= m.data_size) {
			uint64_t v;
			if (vx_bf_pread(core.bf_.get(), &v, 8, m.offset + (address - m.start)) == 8)
				return v;
		}
	}
	return std::nullopt;
}

} // namespace symb::test
