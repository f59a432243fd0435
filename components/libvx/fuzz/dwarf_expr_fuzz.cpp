// Fuzzes the DWARF expression evaluator: arbitrary bytes run against a
// frame with every register known, a chain of callers deep enough for
// nested entry values to reach any depth, and memory that mirrors the
// input itself.
//
// Input: u8 flags (bit 0: 64-bit class, bit 1: frame base and CFA, bit 2:
// the caller frames, bit 3: a thread), then the expression.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_dwarf.h"
#include "vx/dwarf_expr.h"
#include "vx/process.h"
#include "vx/register.h"
#include "vx/target.h"
#include "vx/vx_unwind.h"

namespace {

constexpr uint64_t kMemory = 0x1000;
constexpr size_t kCallers = 512;
const uint8_t *g_data;
size_t g_size;

ssize_t read(struct vx_process *, uint64_t address, void *buffer, size_t length, struct vx_error *error)
{
	if (address < kMemory || address - kMemory >= g_size) {
		vx_error_set(error, "unmapped", address);
		return -1;
	}
	size_t n = std::min(length, static_cast<size_t>(g_size - (address - kMemory)));
	memcpy(buffer, g_data + (address - kMemory), n);
	return static_cast<ssize_t>(n);
}

bool tls_base(struct vx_thread *, uint64_t, uint64_t *base, struct vx_error *)
{
	*base = 0x7000;
	return true;
}

void frame(vx_unwind_cursor &c, vx_process *p, uint64_t salt)
{
	c.process = p;
	c.flags |= VX_UNWIND_CURSOR_F_REGISTERS;
	for (size_t i = 0; i < x86_64_arch.n_registers; i++)
		vx_register_set_store(&c.registers, &x86_64_arch, static_cast<vx_register_id_t>(i), kMemory + salt + 8 * i);
}

// The callers, outermost last, each with its own register values.
vx_unwind_cursor *callers(vx_process *p)
{
	static std::vector<vx_unwind_cursor> chain = [p] {
		std::vector<vx_unwind_cursor> c(kCallers);
		for (size_t i = 0; i < kCallers; i++) {
			frame(c[i], p, 3 + i);
			if (i + 1 < kCallers) {
				c[i].caller = &c[i + 1];
				c[i + 1].callee = &c[i];
			}
		}
		return c;
	}();
	return chain.data();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_start();
	if (size < 1)
		return 0;
	g_data = data;
	g_size = size;
	static vx_target_adapter adapter{};
	adapter.read = read;
	adapter.thread_tls_base = tls_base;
	static vx_target target{};
	target.adapter = &adapter;
	// The thread-local op reads the linker's list first: an empty map
	// whose list is never found, as a process without one answers.
	adapter.pmap_get = [](vx_process *p, vx_pmap_type) { return &p->map; };
	adapter.has_linker_map = [](vx_process *) { return true; };
	adapter.linker_load = [](vx_process *, vx_linker_load_callback_fn_t, void *) { return false; };
	static vx_process process{};
	process.target.target = &target;
	process.arch = &x86_64_arch;
	static const bool map_ready = vx_target_default_pmaps_init(&process);
	if (!map_ready)
		return 0;

	const uint8_t flags = data[0];
	vx_unwind_cursor un{};
	vx_thread thread{};
	thread.process = &process;
	frame(un, &process, 0);
	if (flags & 2) {
		un.flags |= VX_UNWIND_CURSOR_F_FRAME;
		un.fb = kMemory + 16;
		un.cfa = kMemory + 32;
	}
	if (flags & 4)
		un.caller = callers(&process);
	if (flags & 8) {
		un.flags |= VX_UNWIND_CURSOR_F_THREAD;
		un.thread = &thread;
	}
	uint64_t link_map = 0;
	vx_dwarf_expr_context ctx{(flags & 1) ? VX_DWARF_DEBUG_CLASS_64 : VX_DWARF_DEBUG_CLASS_32, 0x400000, 0,
	    &link_map};
	// An array's descriptor in the fake memory, for DW_OP_push_object_address.
	if (flags & 16) {
		ctx.has_object = true;
		ctx.object = kMemory + 8;
	}
	const vx_dwarf_cursor ds{data + 1, data + 1, data + size, data + size};
	struct vx_dwarf_expr er;
	unsigned long out = 0;
	vx_error error{};
	if (vx_dwarf_expr(&er, &ctx, &ds, &un, nullptr, 0, &out, &error)) {
		uint64_t v = 0, kind = 0;
		vx_dwarf_expr_ull_type(&er, &v, &kind);
		vx_dwarf_expr_ull(&er, &v, 8 | 16, &error);
	}
	return 0;
}
