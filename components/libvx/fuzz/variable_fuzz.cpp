// Fuzzes the value reader: every variable and parameter DIE of arbitrary
// DWARF becomes a variable, read in a process context and in a frame with
// registers and a caller; tuples are walked member by member and arrays
// element by element. The debugged memory answers every address with the
// input's own bytes.
//
// Input: u32 abbrev size, u32 str size, u32 loc size, u32 loclists size,
// u32 line_str size, then those sections in that order; the rest is
// .debug_info.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_dwarf.h"
#include "fuzz_values.h"
#include "vx/frame.h"
#include "vx/process.h"
#include "vx/register.h"
#include "vx/target.h"
#include "vx/type.h"
#include "vx/variable.h"
#include "vx/vx_unwind.h"

namespace {

const uint8_t *g_data;
size_t g_size;
FuzzValues g_values; // for one input

ssize_t read(struct vx_process *, uint64_t address, void *buffer, size_t length, struct vx_error *error)
{
	if (g_size == 0 || length > 1 << 20) {
		vx_error_set(error, "unmapped", address);
		return -1;
	}
	auto *out = static_cast<uint8_t *>(buffer);
	for (size_t i = 0; i < length; i++)
		out[i] = g_data[(address + i) % g_size];
	return static_cast<ssize_t>(length);
}

void registers(vx_unwind_cursor &c, vx_process *p, uint64_t salt)
{
	c.process = p;
	c.flags |= VX_UNWIND_CURSOR_F_REGISTERS;
	for (size_t i = 0; i < x86_64_arch.n_registers; i++)
		vx_register_set_store(&c.registers, &x86_64_arch, static_cast<vx_register_id_t>(i),
		    0x1000 + salt + 0x1111 * i);
}

void variables(vx_dwarf *dwarf, vx_dwarf_die *die, const vx_variable_context *contexts, size_t n, unsigned depth)
{
	if (depth > 64)
		return;
	if (die->tag == 0x34 || die->tag == 0x05) {
		for (size_t i = 0; i < n; i++) {
			vx_variable v{};
			v.name = vx_dwarf_die_name(die);
			v.die = die;
			v.dwarf = dwarf;
			v.type = vx_dwarf_die_type_get(die);
			if (v.type == nullptr)
				v.type = vx_type_bottom();
			v.location.flags = die->flags & (VX_DWARF_DIE_F_LOCATION | VX_DWARF_DIE_F_CONST_VALUE);
			v.location.value = die->cache.location;
			v.context = contexts[i];
			g_values.read(&v);
			vx_variable_deinit(&v);
		}
	}
	for (vx_dwarf_die *c = die->children.first; c != nullptr; c = c->linkage)
		variables(dwarf, c, contexts, n, depth + 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_start();
	vxi::Cursor c(data, size);
	FuzzSections sections;
	std::vector<uint32_t> sizes;
	if (!fuzz_sections_read(c, {".debug_abbrev", ".debug_str", ".debug_loc", ".debug_loclists", ".debug_line_str"}, sections, sizes))
		return 0;
	g_data = data;
	g_size = size;
	g_values.budget = 4096;

	static vx_target_adapter adapter{};
	adapter.read = read;
	adapter.pmap_get = [](vx_process *p, vx_pmap_type) { return &p->map; };
	static vx_target target{};
	target.adapter = &adapter;
	static vx_process process{};
	process.target.target = &target;
	process.arch = &x86_64_arch;
	vx_unwind_cursor_init_process(&process.cursor, &process);

	vx_frame frame{}, caller{};
	registers(frame.cursor, &process, 0);
	registers(caller.cursor, &process, 8);
	frame.cursor.caller = &caller.cursor;
	frame.cursor.registers.ip = 0x401000 + (size & 0xfff);
	// No caller frame: resolving one needs an attached process (the frame
	// resolver has its own fuzz target); entry values stop at that step.
	frame.frame_base = 0x2000;
	frame.cfa = 0x2010;
	vx_variable_context contexts[2] = {};
	contexts[0].type = VX_VARIABLE_CONTEXT_PROCESS;
	contexts[0].process = &process;
	contexts[1].type = VX_VARIABLE_CONTEXT_FRAME;
	contexts[1].frame = &frame;

	vx_dwarf dwarf{};
	if (fuzz_dwarf_init(&dwarf, sections)) {
		dwarf.class_ = VX_DWARF_DEBUG_CLASS_64;
		vx_dwarf_cu_iterator_t it;
		vx_dwarf_cu_iterator_init(&it, &dwarf, nullptr, nullptr, VX_DWARF_CU_ITERATOR_KEEP);
		for (unsigned units = 0; units < 64; units++) {
			vx_dwarf_cu *cu = vx_dwarf_cu_iterator_next(&it);
			if (cu == nullptr)
				break;
			for (vx_dwarf_die *d = cu->die.first; d != nullptr; d = d->linkage)
				variables(&dwarf, d, contexts, 2, 0);
		}
		vx_dwarf_cu_iterator_close(&it);
	}
	vx_dwarf_destroy(&dwarf);
	return 0;
}
