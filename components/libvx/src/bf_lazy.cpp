// Lazily built debugging state of a file: each part is built once, on
// first use, and a failure is remembered and never retried.
//
// The builders below are the hooks to the DWARF reader, the line table
// and the per-file unwinders (whichever registered kind accepts the file).
#include <cstdlib>

#include "vx/dwarf.h"
#include "vx/dwarf_frame.h"
#include "vx/resolve.h"
#include "vx/dwarf_lvm.h"
#include "vx/internal/bf.h"
#include "vx/internal/log.h"
#include "vx/vx_unwind.h"

namespace {

bool dwarf_build(struct vx_bf *bf)
{
	auto *dwarf = static_cast<struct vx_dwarf *>(calloc(1, sizeof(struct vx_dwarf)));
	if (dwarf == nullptr)
		return false;
	if (!vx_dwarf_bf_init(dwarf, bf)) {
		vx_dwarf_destroy(dwarf);
		free(dwarf);
		return false;
	}
	bf->dwarf = dwarf;
	return true;
}

// The first registered per-file unwinder that accepts the file.
bool unwind_build(struct vx_bf *bf)
{
	auto *unwind = static_cast<struct vx_unwind_file *>(calloc(1, sizeof(struct vx_unwind_file)));
	if (unwind == nullptr)
		return false;
	if (!vx_unwind_file_init(unwind, bf)) {
		free(unwind);
		return false;
	}
	bf->unwind = unwind;
	return true;
}

bool dwarf_resolve_frame(struct vx_bf *bf, struct vx_frame *frame, uint32_t flags)
{
	return vx_dwarf_resolve_frame(frame, bf->dwarf, flags);
}

void lvm_release(struct vx_bf *bf)
{
	vx_dwarf_lvm_destroy(bf->lvm);
	free(bf->lvm);
	bf->lvm = nullptr;
}
void unwind_release(struct vx_bf *bf)
{
	auto *unwind = static_cast<struct vx_unwind_file *>(bf->unwind);
	if (unwind != nullptr)
		vx_unwind_file_deinit(unwind);
	free(unwind);
	bf->unwind = nullptr;
}
void dwarf_release(struct vx_bf *bf)
{
	vx_dwarf_destroy(bf->dwarf);
	free(bf->dwarf);
	bf->dwarf = nullptr;
}

bool ensure(struct vx_bf *bf, uint32_t ready, uint32_t failed, bool (*build)(struct vx_bf *))
{
	if (bf->state & ready)
		return true;
	if (bf->state & failed)
		return false;
	bf->state |= build(bf) ? ready : failed;
	return (bf->state & ready) != 0;
}

} // namespace

struct vx_dwarf *vx_bf_dwarf(struct vx_bf *bf)
{
	if (!ensure(bf, VX_BF_STATE_DWARF, VX_BF_STATE_DWARF_FAILED, dwarf_build))
		return nullptr;
	return bf->dwarf;
}

void *vx_bf_unwind(struct vx_bf *bf)
{
	if (!ensure(bf, VX_BF_STATE_UNWIND, VX_BF_STATE_UNWIND_FAILED, unwind_build))
		return nullptr;
	return bf->unwind;
}

bool vx_bf_resolve_frame(struct vx_bf *bf, struct vx_frame *frame, uint32_t flags)
{
	vx_log_debug("Frame resolve: %s", bf->basename);
	if (vx_bf_dwarf(bf) == nullptr)
		return false;
	uint32_t dwarf_flags = 0;
	if (flags & VX_RESOLVE_INLINE)
		dwarf_flags |= VX_DWARF_FRAME_INLINE;
	if (flags & VX_RESOLVE_ARANGES)
		dwarf_flags |= VX_DWARF_FRAME_ARANGES;
	if (flags & 16)
		dwarf_flags |= 2;
	return dwarf_resolve_frame(bf, frame, dwarf_flags);
}

void vx_bf_lazy_release(struct vx_bf *bf)
{
	if (bf->state & VX_BF_STATE_LVM)
		lvm_release(bf);
	if (bf->state & VX_BF_STATE_UNWIND)
		unwind_release(bf);
	if (bf->state & VX_BF_STATE_DWARF)
		dwarf_release(bf);
}
