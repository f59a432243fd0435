// Where an x86-64 frame stands in its function's prologue, for the fallback
// unwinder: a function without call-frame information that never set up a
// frame leaves rbp as its caller set it, so the rbp chain would skip the
// caller.
#include <cstring>

#include "vx/bf.h"
#include "vx/internal/frame.h"
#include "vx/internal/md_unwind.h"
#include "vx/process.h"

namespace {

constexpr uint8_t kEndbr64[] = {0xf3, 0x0f, 0x1e, 0xfa};
constexpr uint8_t kPushRbp = 0x55;
// mov %rsp,%rbp in its two encodings.
constexpr uint8_t kMovRspRbp[][3] = {{0x48, 0x89, 0xe5}, {0x48, 0x8b, 0xec}};

// The load address of the function symbol holding the lookup pc, or 0.
uint64_t function_start(struct vx_unwind_cursor *cursor)
{
	vx_bf_symbol *symbol = vx_symbol_at(cursor, vx_unwind_cursor_lookup_pc(cursor));
	if (symbol == nullptr || symbol->bf == nullptr || (symbol->flags & VX_BF_SYMBOL_F_TLS))
		return 0;
	return symbol->address + symbol->bf->map - symbol->bf->base.vaddr_64;
}

bool is_mov_rsp_rbp(const uint8_t *bytes)
{
	for (const auto &encoding : kMovRspRbp)
		if (memcmp(bytes, encoding, sizeof encoding) == 0)
			return true;
	return false;
}

} // namespace

namespace vxi::md {

Prologue x86_64_prologue(struct vx_unwind_cursor *cursor)
{
	uint64_t start = function_start(cursor);
	uint8_t bytes[sizeof kEndbr64 + 1 + sizeof kMovRspRbp[0]];
	vx_error ignored{};
	if (start == 0 || vx_process_read(cursor->process, start, bytes, sizeof bytes, &ignored) !=
	        static_cast<ssize_t>(sizeof bytes))
		return Prologue::unknown;
	size_t push = memcmp(bytes, kEndbr64, sizeof kEndbr64) == 0 ? sizeof kEndbr64 : 0;
	if (bytes[push] != kPushRbp || !is_mov_rsp_rbp(bytes + push + 1))
		return Prologue::none;
	uint64_t pc = cursor->registers.ip, mov = start + push + 1;
	if (pc < mov)
		return Prologue::before_push;
	return pc == mov ? Prologue::on_mov : Prologue::done;
}

} // namespace vxi::md
