// Addresses and reads of the debugged process's memory, and the
// thread-local operation that turns a module offset into a thread's address.
#include <cstring>

#include "vx/internal/dwarf_expr.h"
#include "vx/internal/log.h"
#include "vx/internal/process.h"
#include "vx/os.h"
#include "vx/process.h"
#include "vx/vx_unwind.h"

namespace vxi::dwarf::expr {
namespace {

constexpr const char *kFn = "vx_dwarf_expr";

// The 64-bit DWARF class means 8-byte address operands and dereferences; any other class uses 4.
bool wide(const Eval &ev)
{
	return ev.er.class_ == VX_DWARF_DEBUG_CLASS_64;
}

bool addr(Eval &ev, uint8_t)
{
	uint64_t a = 0;
	if (!ev.fixed(wide(ev) ? 8 : 4, a))
		return false;
	uint64_t sum = a + ev.ctx.relocate;
	// In the 32-bit class the biased sum is cut to 32 bits, so 0xfffff000 plus a bias of 0x2000
	// gives 0x1000.
	if (!wide(ev))
		sum = static_cast<uint32_t>(sum);
	vx_log_debug_in(kFn, "DW_OP_addr: %#lx + %#llx = %#lx", (unsigned long)a, (unsigned long long)ev.ctx.relocate,
	    (unsigned long)sum);
	ev.push(VX_DWARF_EXPR_ADDRESS, sum);
	return true;
}

// Reads size bytes (at most 8) little endian; a short read keeps its error.
bool read(Eval &ev, uint64_t address, unsigned size, uint64_t &out)
{
	uint8_t bytes[8] = {};
	vx_error error{};
	ssize_t n = vx_process_read(ev.er.un->process, address, bytes, size, &error);
	// Any count other than size fails, a negative return included; the reader's own message is
	// kept, else "short read" with the address.
	if (n != static_cast<ssize_t>(size)) {
		if (error.message == nullptr)
			vx_error_set(&error, "short read", address);
		return ev.fail(error.message, error.error);
	}
	out = 0;
	// Highest byte first: bytes 78 56 34 12 with size 4 give 0x12345678.
	for (unsigned i = size; i-- > 0;)
		out = out << 8 | bytes[i];
	return true;
}

bool deref(Eval &ev, uint8_t)
{
	if (!ev.needs(1) || !ev.usable(ev.top()))
		return false;
	// The address is consumed before reading, so a failed read leaves the stack one entry shorter.
	uint64_t address = ev.pop().value;
	if (!wide(ev))
		address = static_cast<uint32_t>(address);
	uint64_t v = 0;
	if (!read(ev, address, wide(ev) ? 8 : 4, v))
		return false;
	ev.push(VX_DWARF_EXPR_ADDRESS, v);
	return true;
}

bool deref_size(Eval &ev, uint8_t)
{
	uint64_t size = 0;
	if (!ev.fixed(1, size) || !ev.needs(1) || !ev.usable(ev.top()))
		return false;
	// Popped before the size check, so a rejected size and a size of 0 both leave the address
	// consumed and push nothing.
	uint64_t address = ev.pop().value;
	if (size > (wide(ev) ? 8u : 4u))
		return ev.fail("invalid dereference size", size);
	vx_log_debug_in(kFn, "DW_OP_deref_size: %#lx", (unsigned long)address);
	if (size == 0)
		return true;
	uint64_t v = 0;
	if (!read(ev, address, static_cast<unsigned>(size), v))
		return false;
	// Pushed with no kind bits, unlike deref's ADDRESS tag.
	ev.push(0, v);
	return true;
}

bool xderef(Eval &ev, uint8_t op)
{
	return ev.fail("ignoring operation", op);
}

bool tls(Eval &ev, uint8_t)
{
	// Marked thread-local before any check, so the flag is set even when evaluation then fails.
	if (ev.flags != nullptr)
		*ev.flags |= VX_DWARF_EXPR_F_TLS;
	const vx_unwind_cursor *un = ev.er.un;
	if (!(un->flags & VX_UNWIND_CURSOR_F_THREAD))
		return ev.fail("cannot evaluate thread-local variable without thread context");
	if (!ev.needs(1) || !ev.usable(ev.top()))
		return false;
	vx_dwarf_expr_value &top = ev.top();
	if (!(top.flags & (VX_DWARF_EXPR_ADDRESS | VX_DWARF_EXPR_VALUE)))
		return ev.fail(kInvalid);
	// An address made by DW_OP_addr carries the load bias: the module's
	// offset is wanted.
	if (top.flags & VX_DWARF_EXPR_ADDRESS)
		top.value -= ev.ctx.relocate;
	uint64_t base = 0;
	vx_error error{};
	if (un->thread == nullptr || !vxi::process::module_tls_base(un->thread, ev.ctx.link_map, &base, &error))
		return ev.fail("failed to extract TLS base");
	// The module offset plus the thread's TLS base for the module named by link_map, then adjusted
	// by the OS hook against tls_base.
	top.value += base;
	if (!vx_os_tls_adjust(ev.ctx.tls_base, &top.value))
		return ev.fail("failed to adjust TLS address");
	top.flags = VX_DWARF_EXPR_ADDRESS;
	// The result is always an address and ends evaluation.
	ev.done = true;
	return true;
}

} // namespace

void ops_memory(Handler *t)
{
	t[0x03] = addr;
	t[0x06] = deref;
	t[0x94] = deref_size;
	t[0x18] = t[0x95] = xderef;
	t[0x9b] = t[0xe0] = tls;
}

} // namespace vxi::dwarf::expr
