// The AArch64 fallback unwinder: the frame-record chain through x29, with
// saved link registers stripped of pointer-authentication bits.
#include <algorithm>
#include <cstdlib>

#include "vx/internal/log.h"
#include "vx/internal/md_unwind.h"
#include "vx/pmap.h"
#include "vx/process.h"
#include "vx/vx_unwind.h"

namespace {

constexpr vx_register_id_t kX29 = 29, kSp = 31;
using vxi::md::kAarch64Lr;
using vxi::md::kAarch64Pc;

} // namespace

// Every bit up to the highest set bit of the highest mapped address, so
// that the mask never changes an address the process maps (anonymous
// mappings and files that are not found count as much as the program's
// text); all ones while nothing is mapped. Kept once the map gave it.
uint64_t aarch64_ptrauth_mask(struct vx_process *process)
{
	auto *record = static_cast<vx_aarch64_process *>(process->arch_md);
	if (record != nullptr && record->valid)
		return record->mask;
	uint64_t high = 0;
	const vx_pmap &map = process->map;
	for (uint32_t i = 0; i < map.cache.address_length; i++) {
		const vx_pmap_entry &e = map.cache.address[i];
		if (e.length == 0)
			continue;
		uint64_t last = e.base + (e.length - 1);
		high = std::max(high, last < e.base ? UINT64_MAX : last); // an entry past 2^64 reaches the top
	}
	uint64_t mask = high != 0 ? ~uint64_t{0} >> __builtin_clzll(high) : ~uint64_t{0};
	VX_LOG_AT(VX_LOG_DEBUG, "aarch64_fallback_unwind", "AArch64 ptrauth_mask=%#llx", static_cast<unsigned long long>(mask));
	if (record != nullptr && high != 0) {
		record->mask = mask;
		record->valid = 1;
	}
	return mask;
}

bool aarch64_process_init(struct vx_process *process, struct vx_error *error)
{
	auto *record = static_cast<vx_aarch64_process *>(calloc(1, sizeof(vx_aarch64_process)));
	if (record == nullptr) {
		vx_error_set(error, "out of memory", 0);
		return false;
	}
	process->arch_md = record;
	return true;
}

namespace {

// The frame record at fp: the caller's FP (checked against fp unless 0)
// and the saved link register, stripped.
enum vx_unwind_result read_record(struct vx_unwind_cursor *cursor, uint64_t fp, uint64_t &caller_fp, uint64_t &lr,
    struct vx_error *error)
{
	uint64_t record[2];
	struct vx_error ignored = {};
	if (vx_process_read(cursor->process, fp, record, sizeof record, &ignored) != static_cast<ssize_t>(sizeof record)) {
		vx_error_set(error, "unable to read frame context", 0);
		return VX_UNWIND_RESULT_FAILURE;
	}
	caller_fp = record[0];
	lr = record[1] & aarch64_ptrauth_mask(cursor->process);
	vx_log_debug("Callee frame record %#llx: caller FP %#llx LR %#llx", static_cast<unsigned long long>(fp),
	    static_cast<unsigned long long>(caller_fp), static_cast<unsigned long long>(lr));
	if (caller_fp != 0 && !vx_unwind_fp_validate(caller_fp, fp, error))
		return VX_UNWIND_RESULT_FAILURE;
	return VX_UNWIND_RESULT_SUCCESS;
}

// A caller frame that another unwinder (call-frame information) made, not
// this walk nor a signal frame: its x30 is the value its own pc came from,
// and its return address is still in its frame record.
bool made_by_cfi(const struct vx_unwind_cursor *cursor)
{
	return (cursor->flags & VX_UNWIND_CURSOR_F_CALLER) &&
	    !(cursor->flags & (VX_UNWIND_CURSOR_F_FALLBACK | VX_UNWIND_CURSOR_F_SIGNAL));
}

} // namespace

enum vx_unwind_result aarch64_fallback_unwind(struct vx_unwind_cursor *cursor, struct vx_error *error)
{
	struct vx_register_set *regs = &cursor->registers;
	if (!vx_register_set_valid(regs, kX29) || regs->md.gp[kX29] == 0)
		return VX_UNWIND_RESULT_DONE;
	// The frame's FP and return address as a frame of this walk carries
	// them; a frame call-frame information made has its own record taken
	// first (x29 the caller's FP, x30 the saved link register).
	uint64_t fp = regs->md.gp[kX29];
	bool have_x30 = vx_register_set_valid(regs, kAarch64Lr);
	uint64_t x30 = regs->md.gp[kAarch64Lr];
	uint64_t caller_fp = 0, lr = 0;
	enum vx_unwind_result r;
	if (made_by_cfi(cursor)) {
		if ((r = read_record(cursor, fp, caller_fp, lr, error)) != VX_UNWIND_RESULT_SUCCESS)
			return r;
		if (caller_fp == 0)
			return VX_UNWIND_RESULT_DONE;
		fp = caller_fp;
		x30 = lr;
		have_x30 = true;
	}
	if ((r = read_record(cursor, fp, caller_fp, lr, error)) != VX_UNWIND_RESULT_SUCCESS)
		return r;
	if (!have_x30) {
		vx_error_set(error, "failed to set registers", 0);
		return VX_UNWIND_RESULT_FAILURE;
	}
	// The caller's pc is the frame's x30 (stripped: past a paciasp it is
	// signed); x30 carries the next return address.
	vx_register_set_store(regs, &aarch64_arch, kAarch64Pc, x30 & aarch64_ptrauth_mask(cursor->process));
	vx_register_set_store(regs, &aarch64_arch, kSp, fp + 16);
	vx_register_set_store(regs, &aarch64_arch, kX29, caller_fp);
	vx_register_set_store(regs, &aarch64_arch, kAarch64Lr, lr);
	return VX_UNWIND_RESULT_SUCCESS;
}
