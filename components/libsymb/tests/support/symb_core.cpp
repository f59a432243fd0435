/*
 * CoreProcess::load opens a core and copies its segment map. It fills FakeProcess's registers from
 * the first NT_PRSTATUS note and routes memory reads to CoreProcess::read with itself as closure,
 * so the object must stay in place while the process is used. make_spin_core compiles
 * kInlineProgram and cores it with gcore. gdb_frames parses gdb's backtrace by frame number.
 */
#include "symb_core.h"

#include <cstring>
#include <regex>
#include <sstream>

#include "symb_builder.h"
#include "vx/register.h"

namespace symb::test {

bool CoreProcess::load(const std::filesystem::path &core)
{
	bf_ = vxi::test::open_bf(core);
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
		// Type 1 is NT_PRSTATUS. Notes too short to hold the mapped slots after offset 112 are
		// skipped.
		if (note.type != 1 || note.data_size < 112 + sizeof(uint64_t) * std::size(dwarf_of))
			continue;
		block.resize(VX_REGISTER_LINUX_X86_64_WORDS);
		// The whole x86-64 block must fit as well.
		if (note.data_size < 112 + block.size() * 8)
			continue;
		std::memcpy(block.data(), static_cast<const uint8_t *>(note.data) + 112, block.size() * 8);
		for (size_t i = 0; i < std::size(dwarf_of); i++)
			if (dwarf_of[i] >= 0)
				process.callee[dwarf_of[i]] = block[i];
		// Only the first thread's note is used.
		break;
	}
	vx_bf_note_iterator_deinit(&nit);
	process.read_memory = read;
	process.memory_closure = this;
	// Load succeeds only if a note set register 16.
	return process.callee.count(16) != 0;
}

std::vector<std::pair<uint64_t, std::vector<uint8_t>>> CoreProcess::segments() const
{
	std::vector<std::pair<uint64_t, std::vector<uint8_t>>> out;
	for (const vx_bf_map &m : maps_) {
		std::vector<uint8_t> bytes(m.data_size);
		// Empty segments and short reads are left out.
		if (!bytes.empty() && vx_bf_pread(bf_.get(), bytes.data(), bytes.size(), m.offset) == bytes.size())
			out.emplace_back(m.start, std::move(bytes));
	}
	return out;
}

std::optional<SpinCore> make_spin_core(const vxi::test::TempDir &dir, std::string *why)
{
	if (!vxi::test::have_tool("gdb")) {
		*why = "gdb is not installed";
		return std::nullopt;
	}
	SpinCore out{dir / "prog", {}};
	if (!vxi::test::compile("gcc", kInlineProgram, "-O2 -g -no-pie", out.program)) {
		*why = "the program does not compile";
		return std::nullopt;
	}
	auto core = vxi::test::make_gcore(dir, out.program, why);
	if (!core)
		return std::nullopt;
	out.core = *core;
	return out;
}

std::map<int, GdbFrame> gdb_frames(const std::filesystem::path &program, const std::filesystem::path &core,
    std::string *text)
{
	*text = vxi::test::run("gdb -batch -nx -ex bt " + vxi::test::quote(program.string()) + " " +
	                      vxi::test::quote(core.string()) + " 2>/dev/null")
	            .out;
	// gdb prints frame 0 once more when it loads the core: one entry per
	// frame number.
	std::map<int, GdbFrame> frames;
	// The address group is optional; keying by frame number lets a repeated frame 0 overwrite the
	// first.
	std::regex frame_re(R"(^#(\d+)\s+(?:0x([0-9a-f]+) in )?(\w+))");
	std::istringstream in(*text);
	for (std::string line; std::getline(in, line);) {
		std::smatch s;
		if (std::regex_search(line, s, frame_re))
			frames[std::stoi(s[1])] = {s[2].matched ? std::stoull(s[2], nullptr, 16) : 0, s[3]};
	}
	return frames;
}

std::optional<uint64_t> CoreProcess::read(void *closure, uint64_t address)
{
	auto &core = *static_cast<CoreProcess *>(closure);
	for (const vx_bf_map &m : core.maps_) {
		// All 8 bytes must lie inside one segment's data, so a read that straddles two segments
		// fails.
		if (address >= m.start && address - m.start + 8 <= m.data_size) {
			uint64_t v;
			if (vx_bf_pread(core.bf_.get(), &v, 8, m.offset + (address - m.start)) == 8)
				return v;
		}
	}
	return std::nullopt;
}

} // namespace symb::test
