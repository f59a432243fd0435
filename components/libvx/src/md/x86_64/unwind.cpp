// The x86-64 fallback unwinder: a return address at rsp when rip is not
// code, else the frame the function's prologue or the rbp chain gives,
// else a scan of the stack for a word that points into a file's code.
// Every caller it finds returns to code and has its rsp above its callee's.
#include <optional>

#include "vx/internal/md_unwind.h"
#include "vx/internal/log.h"
#include "vx/pmap.h"
#include "vx/process.h"

namespace {

constexpr vx_register_id_t kRbp = 6, kRsp = 7, kRip = 16;
constexpr const char kOp[] = "x86_64_fallback_unwind";

#define LOG_DEBUG(fmt, ...) VX_LOG_AT(VX_LOG_DEBUG, kOp, fmt __VA_OPT__(, ) __VA_ARGS__)

// The registers of a caller as a method found them.
struct Caller {
	uint64_t rip, rsp;
	std::optional<uint64_t> rbp; // left as it is when absent
};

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
	// A caller whose rsp is not above this frame's would let two frames
	// alternate for ever: no method may give one.
	bool climbs(const Caller &c, vx_error *error)
	{
		if (!valid(kRsp) || c.rsp > get(kRsp))
			return true;
		vx_error_set(error, "caller stack pointer is not above the callee's", c.rsp);
		return false;
	}
	// Replaces this frame's registers by the caller's; strict: under the
	// strict personality the caller holds only what the method found.
	bool take(const Caller &c, bool strict)
	{
		if (strict)
			strict_clear();
		return set(kRip, c.rip) && set(kRsp, c.rsp) && (!c.rbp || set(kRbp, *c.rbp));
	}
};

// A pc no code can be at.
bool not_code(Frame &f, uint64_t pc)
{
	return !vx_pmap_entry_code(f.mapped(pc));
}

// A return address follows a call: the call's last byte is code.
bool returns_to_code(Frame &f, uint64_t address)
{
	return !not_code(f, address - 1);
}

// Method 1: a call to where no code is leaves the return address at rsp.
// Only the innermost frame or one a signal interrupted can have made such a
// call: any other frame's pc is a return address, which the step checks
// against the map where it can.
bool bad_rip(Frame &f, vx_error *error)
{
	bool interrupted = !(f.cursor->flags & VX_UNWIND_CURSOR_F_CALLER) || (f.cursor->flags & VX_UNWIND_CURSOR_F_SIGNAL);
	if (!interrupted || !f.valid(kRip) || !not_code(f, f.get(kRip)))
		return false;
	LOG_DEBUG("Trying stack pointer unwind due to invalid RIP %#llx", static_cast<unsigned long long>(f.get(kRip)));
	if (!f.valid(kRsp))
		return false;
	uint64_t rsp = f.get(kRsp), word;
	if (!f.read(rsp, &word, sizeof word)) {
		vx_error_set(error, "rip extraction failed", 0);
		return false;
	}
	if (!returns_to_code(f, word)) {
		vx_error_set(error, "rip address is invalid", 0);
		return false;
	}
	// The call pushed the return address: the caller's rsp is above it.
	Caller c{word, rsp + 8, std::nullopt};
	return f.climbs(c, error) && f.take(c, false);
}

enum class Chain { success, done, next };

Chain take_chained(Frame &f, const Caller &c, vx_error *error)
{
	if (!f.climbs(c, error))
		return Chain::next;
	if (!f.take(c, true)) {
		vx_error_set(error, "failed to set registers", 0);
		return Chain::next;
	}
	return Chain::success;
}

// The saved rbp and return address of a frame record. A return address of
// 0 is the outermost frame's mark, left for the step to end the walk on.
bool read_record(Frame &f, uint64_t address, uint64_t record[2], vx_error *error)
{
	if (!f.read(address, record, 2 * sizeof record[0])) {
		vx_error_set(error, "unable to read frame context", 0);
		return false;
	}
	LOG_DEBUG("Frame context RBP %#llx: Base pointer %#llx RIP %#llx", static_cast<unsigned long long>(address),
	    static_cast<unsigned long long>(record[0]), static_cast<unsigned long long>(record[1]));
	if (record[1] != 0 && !returns_to_code(f, record[1])) {
		vx_error_set(error, "rip address is invalid", record[1]);
		return false;
	}
	return true;
}

// The rbp chain: the frame record at rbp, whose saved rbp lies above it (a
// record that points at itself is no caller's).
Chain rbp_chain(Frame &f, vx_error *error)
{
	uint64_t rbp = f.get(kRbp), record[2];
	if (!read_record(f, rbp, record, error))
		return Chain::next;
	if (record[0] == rbp) {
		vx_error_set(error, "base pointer must be greater than that of the callee frame", record[0]);
		return Chain::next;
	}
	if (!vx_unwind_fp_validate(record[0], rbp, error))
		return Chain::next;
	return take_chained(f, {record[1], rbp + 16, record[0]}, error);
}

// The push %rbp done, the mov not yet: the frame record is at rsp.
Chain pushed_rbp(Frame &f, vx_error *error)
{
	uint64_t rsp = f.get(kRsp), record[2];
	if (!f.valid(kRsp) || !read_record(f, rsp, record, error))
		return Chain::next;
	return take_chained(f, {record[1], rsp + 16, record[0]}, error);
}

// No frame set up (yet): the return address is at rsp, unless the function
// moved rsp without one (a push or sub to align the stack for a call).
bool return_at_rsp(Frame &f, vx_error *error)
{
	uint64_t rsp = f.get(kRsp), word;
	if (!f.valid(kRsp) || !f.read(rsp, &word, sizeof word) || !returns_to_code(f, word))
		return false;
	return take_chained(f, {word, rsp + 8, f.get(kRbp)}, error) == Chain::success;
}

// Method 2: the frame as the function's first bytes say it is set up, else
// the rbp chain.
Chain frame_pointer(Frame &f, vx_error *error)
{
	if (!f.valid(kRbp)) {
		LOG_DEBUG("Terminating stack because rbp is unknown");
		return Chain::done;
	}
	switch (vxi::md::x86_64_prologue(f.cursor)) {
	case vxi::md::Prologue::on_mov:
		return pushed_rbp(f, error);
	case vxi::md::Prologue::none:
	case vxi::md::Prologue::before_push:
		if (return_at_rsp(f, error))
			return Chain::success;
		break;
	case vxi::md::Prologue::unknown:
	case vxi::md::Prologue::done:
		break;
	}
	return rbp_chain(f, error);
}

// Method 3: the first stack word that returns into a file's code.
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
		// As returns_to_code, with one lookup: the mapping also tells a file's.
		vx_pmap_entry *entry = f.mapped(word - 1);
		if (!vx_pmap_entry_code(entry) || (entry->mode & (VX_PMAP_MODE_ANON | VX_PMAP_MODE_STACK)) != 0)
			continue;
		Caller c{word, slot + 8, std::nullopt};
		if (!f.climbs(c, error) || !f.take(c, true)) {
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
