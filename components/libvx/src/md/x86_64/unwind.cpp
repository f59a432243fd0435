// The x86-64 fallback unwinder: a return address at rsp when rip is not
// code, else the rbp chain, else a scan of the stack for a word that
// points into a file mapping.
#include "vx/internal/md_unwind.h"
#include "vx/internal/log.h"
#include "vx/pmap.h"
#include "vx/process.h"

namespace {

constexpr vx_register_id_t kRbp = 6, kRsp = 7, kRip = 16;
constexpr const char kOp[] = "x86_64_fallback_unwind";

#define LOG_DEBUG(fmt, ...) VX_LOG_AT(VX_LOG_DEBUG, kOp, fmt __VA_OPT__(, ) __VA_ARGS__)

struct Frame {
	vx_unwind_cursor *cursor;
	vx_process *process;
	vx_register_set &regs() { return cursor->registers; }
	bool valid(vx_register_id_t id) { return vx_register_set_valid(&regs(), id); }
	uint64_t get(vx_register_id_t id) { return regs().md.gp[id]; }
	bool set(vx_register_id_t id, uint64_t v) { return vx_register_set_store(&regs(), &x86_64_arch, id, v); }
	bool read(uint64_t address, void *out, size_t n)
	{
		vx_error ignored = {};
		return vx_process_read(process, address, out, n, &ignored) == static_cast<ssize_t>(n);
	}
	vx_pmap_entry *mapped(uint64_t address) { return vx_pmap_find(vx_pmap_get(process, VX_PMAP_EXECUTABLE), address); }
	void strict_clear()
	{
		if (process->options.personality == VX_PERSONALITY_STRICT)
			vxi::md::registers_clear(&regs());
	}
};

// A pc no code can be at: outside every mapping, or in writable data that
// is not executable (a call into a data buffer). A read-only mapping is not
// enough: a dump without a map of the process marks its memory ranges
// read-only, code included.
bool not_code(Frame &f, uint64_t pc)
{
	vx_pmap_entry *entry = f.mapped(pc);
	if (entry == nullptr)
		return true;
	return (entry->mode & VX_PMAP_MODE_WRITE) != 0 && !(entry->mode & VX_PMAP_MODE_EXEC);
}

// Method 1: a call to where no code is leaves the return address at rsp.
bool bad_rip(Frame &f, vx_error *error)
{
	if (!f.valid(kRip) || !not_code(f, f.get(kRip)))
		return false;
	LOG_DEBUG("Trying stack pointer unwind due to invalid RIP %#llx", static_cast<unsigned long long>(f.get(kRip)));
	if (!f.valid(kRsp))
		return false;
	uint64_t rsp = f.get(kRsp), word;
	if (!f.read(rsp, &word, sizeof word)) {
		vx_error_set(error, "rip extraction failed", 0);
		return false;
	}
	if (f.mapped(word) == nullptr) {
		vx_error_set(error, "rip address is invalid", 0);
		return false;
	}
	// The call pushed the return address: the caller's rsp is above it.
	return f.set(kRip, word) && f.set(kRsp, rsp + 8);
}

enum class Chain { success, done, next };

// Method 2: the saved rbp and return address at rbp.
Chain frame_pointer(Frame &f, vx_error *error)
{
	if (!f.valid(kRbp)) {
		LOG_DEBUG("Terminating stack because rbp is unknown");
		return Chain::done;
	}
	uint64_t rbp = f.get(kRbp);
	uint64_t context[2];
	if (!f.read(rbp, context, sizeof context)) {
		vx_error_set(error, "unable to read frame context", 0);
		return Chain::next;
	}
	f.strict_clear();
	LOG_DEBUG("Frame context RBP %#llx: Base pointer %#llx RIP %#llx", static_cast<unsigned long long>(rbp),
	    static_cast<unsigned long long>(context[0]), static_cast<unsigned long long>(context[1]));
	if (!vx_unwind_fp_validate(context[0], rbp, error))
		return Chain::next;
	if (!f.set(kRbp, context[0]) || !f.set(kRip, context[1]) || !f.set(kRsp, rbp + 16)) {
		vx_error_set(error, "failed to set registers", 0);
		return Chain::next;
	}
	return Chain::success;
}

// Method 3: the first stack word whose predecessor byte lies in a file mapping.
enum vx_unwind_result scan(Frame &f, vx_error *error)
{
	if (!f.valid(kRsp)) {
		LOG_DEBUG("Unable to read RSP from cursor\\n");
		return VX_UNWIND_RESULT_FAILURE;
	}
	bool first = f.cursor->frame_type == VX_UNWIND_FRAME_NORMAL && !(f.cursor->flags & VX_UNWIND_CURSOR_F_FALLBACK);
	uint64_t window = first ? 1280 : 320;
	LOG_DEBUG("Scanning stack memory for plausible RIPs");
	uint64_t rsp = f.get(kRsp), last;
	if (__builtin_add_overflow(rsp, window, &last))
		return VX_UNWIND_RESULT_FAILURE;
	for (uint64_t slot = rsp; slot <= last; slot += 8) {
		uint64_t word;
		if (!f.read(slot, &word, sizeof word)) {
			vx_error_set(error, "unable to read RIP from memory", 0);
			return VX_UNWIND_RESULT_FAILURE;
		}
		vx_pmap_entry *entry = f.mapped(word - 1);
		if (entry == nullptr || (entry->mode & (VX_PMAP_MODE_ANON | VX_PMAP_MODE_STACK)) != 0)
			continue;
		f.strict_clear();
		if (!f.set(kRip, word) || !f.set(kRsp, slot + 8)) {
			vx_error_set(error, "unable to read set RIP/RSP", 0);
			return VX_UNWIND_RESULT_FAILURE;
		}
		return VX_UNWIND_RESULT_SUCCESS;
	}
	return VX_UNWIND_RESULT_FAILURE;
}

} // namespace

enum vx_unwind_result x86_64_fallback_unwind(struct vx_unwind_cursor *cursor, struct vx_error *error)
{
	Frame f{cursor, cursor->process};
	if (bad_rip(f, error))
		return VX_UNWIND_RESULT_SUCCESS;
	switch (frame_pointer(f, error)) {
	case Chain::success:
		return VX_UNWIND_RESULT_SUCCESS;
	case Chain::done:
		return VX_UNWIND_RESULT_DONE;
	case Chain::next:
		break;
	}
	return scan(f, error);
}

namespace vxi::md {

void registers_clear(struct vx_register_set *set)
{
	for (uint32_t &word : set->md.a_gp.map)
		__atomic_store_n(&word, 0, __ATOMIC_RELAXED);
}

} // namespace vxi::md
