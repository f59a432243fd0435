// The DWARF per-file unwinder: the call-frame sections of one file, the FDE
// of a pc, and one unwind step through it.
#include <cstdlib>

#include "vx/bf.h"
#include "vx/dwarf.h"
#include "vx/internal/dwarf.h"
#include "vx/internal/dwarf_unwind.h"
#include "vx/internal/log.h"
#include "vx/process.h"
#include "vx/vx_unwind.h"

namespace {

// Builds the DWARF unwinders of one binary file and steps one frame with them. vx_dwarf_unwind_bf
// creates a list with an .eh_frame unwinder and a .debug_frame unwinder for whichever sections
// exist, in that order. vx_dwarf_unwind tries each unwinder in turn and keeps the first successful
// step. It finds the FDE of the pc through the .eh_frame_hdr table when there is one, and through
// the full parse otherwise. The three functions reach the generic unwinder through one adapter
// that vx_dwarf_unwind_init registers. Flags on each unwinder remember a failed header and a
// failed parse, so neither is retried.
const vx_unwind_file_adapter vx_dwarf_unwind_adapter = {vx_dwarf_unwind_bf, vx_dwarf_unwind, vx_dwarf_unwind_list_deinit};

// Appends in constant time. stqh_last always points at the link slot of the last element, or at
// stqh_first when the list is empty, so vx_dwarf_unwind_bf sets it to &stqh_first before any
// append.
void list_append(vx_dwarf_unwind_list *list, struct vx_dwarf_unwind *unwind)
{
	unwind->linkage = nullptr;
	*list->stqh_last = unwind;
	list->stqh_last = &unwind->linkage;
}

// Whether the file or its debug file has a .debug_frame under any of the
// names the DWARF object maps it from.
bool has_debug_frame(vx_bf *bf)
{
	for (const std::string &name : vxi::dwarf::section_names("debug_frame"))
		if (vx_bf_section_find(bf, name.c_str(), VX_BF_SECTION_FIND_PAIR) != nullptr)
			return true;
	return false;
}

// The FDE of pc through the header table, or the full parse.
const vx_dwarf_unwind_fde *find_fde(struct vx_dwarf_unwind *unwind, vx_process *process, uint64_t pc, vx_error *error)
{
	if (unwind->flags & VX_DWARF_UNWIND_F_HDR) {
		vx_dwarf_unwind_fde *fde = nullptr;
		// A successful lookup is final even when it finds nothing: the full parse is not tried for
		// that pc.
		if (vx_dwarf_unwind_fde_find_lookup(unwind, process, pc, &fde, error)) {
			if (fde == nullptr)
				vx_error_set(error, "no entry found", 0);
			return fde;
		}
		vx_log_debug_in("vx_dwarf_unwind", "Lookup table failed; falling back to full scan");
		// Clearing the header flag sends this call and every later one on this unwinder straight
		// to the full parse.
		unwind->flags &= ~VX_DWARF_UNWIND_F_HDR;
	}
	// The full parse runs at most once per unwinder. Success sets PARSED; failure sets
	// PARSE_FAILED, after which every lookup fails at once.
	if (!(unwind->flags & VX_DWARF_UNWIND_F_PARSED)) {
		if (unwind->flags & VX_DWARF_UNWIND_F_PARSE_FAILED) {
			vx_error_set(error, "not retrying failed unwind information load", 0);
			return nullptr;
		}
		if (!vx_dwarf_unwind_parse(unwind, process, error)) {
			unwind->flags |= VX_DWARF_UNWIND_F_PARSE_FAILED;
			return nullptr;
		}
		unwind->flags |= VX_DWARF_UNWIND_F_PARSED;
	}
	const vx_dwarf_unwind_fde *fde = vx_dwarf_unwind_fde_search(unwind, pc);
	if (fde == nullptr) {
		vx_error_set(error, "no matching FDE found", pc);
		return nullptr;
	}
	vx_log_debug_in("vx_dwarf_unwind", "PC %#llx matched FDE %#llx (%#llx - %#llx)", static_cast<unsigned long long>(pc),
	    static_cast<unsigned long long>(fde->offset), static_cast<unsigned long long>(fde->range.start),
	    static_cast<unsigned long long>(fde->range.end));
	return fde;
}

} // namespace

bool vx_dwarf_unwind_init(void) { return vx_unwind_file_adapter_register(&vx_dwarf_unwind_adapter); }

// Needs the array sorted by range.start, which vx_dwarf_unwind_parse ensures. The binary search
// leaves lo as the count of entries starting at or below pc, and the loop then walks back.
// Example: starts 0x10, 0x20 and 0x30 with pc 0x25 give lo 2, so d[1] is tried first.
const vx_dwarf_unwind_fde *vx_dwarf_unwind_fde_search(struct vx_dwarf_unwind *unwind, uint64_t pc)
{
	if (unwind->fdes.list == nullptr)
		return nullptr;
	const vx_dwarf_unwind_fde *d = vx_array_fde_data(unwind->fdes.list);
	uint32_t lo = 0, hi = vx_array_fde_size(unwind->fdes.list);
	// The last FDE starting at or below pc; overlapping entries are checked
	// back towards the start.
	while (lo < hi) {
		uint32_t mid = lo + (hi - lo) / 2;
		if (d[mid].range.start <= pc)
			lo = mid + 1;
		else
			hi = mid;
	}
	for (uint32_t i = lo; i > 0; i--) {
		if (pc < d[i - 1].range.end)
			return &d[i - 1];
		// An empty range cannot hold pc, so the walk passes over it to an earlier entry. The first
		// non-empty entry that ends at or below pc stops the search, and entries before it are not
		// checked.
		if (d[i - 1].range.start == d[i - 1].range.end)
			continue;
		break;
	}
	return nullptr;
}

// Builds an .eh_frame unwinder. The .eh_frame_hdr table is used only when that section both reads
// and stats; otherwise the header flag stays clear and lookups use the full parse.
struct vx_dwarf_unwind *vx_dwarf_unwind_bf_eh_section(vx_bf *bf, vx_bf_section *section)
{
	size_t size = 0;
	auto data = static_cast<const uint8_t *>(vx_bf_section_read(bf, section, &size, nullptr));
	struct vx_bf_section_stat st{};
	if (data == nullptr || !vx_bf_section_stat(section, &st))
		return nullptr;
	auto unwind = static_cast<struct vx_dwarf_unwind *>(calloc(1, sizeof(struct vx_dwarf_unwind)));
	if (unwind == nullptr)
		return nullptr;
	uint32_t flags = VX_DWARF_UNWIND_F_EH;
	uint64_t hdr_addr = 0;
	if (vx_bf_section *hdr = vx_bf_section_find(bf, ".eh_frame_hdr", 0)) {
		size_t hsize = 0;
		auto hdata = static_cast<const uint8_t *>(vx_bf_section_read(bf, hdr, &hsize, nullptr));
		struct vx_bf_section_stat hst{};
		if (hdata != nullptr && vx_bf_section_stat(hdr, &hst)) {
			unwind->fdes.hdr_start = hdata;
			unwind->fdes.hdr_end = hdata + hsize;
			unwind->fdes.eh_hdr_offset = hst.offset;
			// Converts table values into .eh_frame offsets. Example: the header at file offset
			// 0x2000 and .eh_frame at 0x2100 give -0x100, held wrapped in the unsigned field, so a
			// table value of 0x180 names .eh_frame offset 0x80.
			unwind->fdes.hdr_adjustment = hst.offset - st.offset;
			hdr_addr = hst.addr;
			flags |= VX_DWARF_UNWIND_F_HDR;
		}
	}
	vx_dwarf_unwind_populate(unwind, ".eh_frame", bf, data, data + size, st.offset, flags);
	// Encoded pointers relate to where the sections are loaded: the
	// section addresses carry the file's load bias whatever mapping the
	// file's map value names.
	unwind->parse.section_addr = st.addr;
	unwind->fdes.hdr_addr = hdr_addr;
	return unwind;
}

// Returns null, with no list, when the file has neither section or neither unwinder could be
// built. Otherwise the caller owns the list and frees it through vx_dwarf_unwind_list_deinit.
void *vx_dwarf_unwind_bf(vx_bf *bf)
{
	auto list = static_cast<vx_dwarf_unwind_list *>(calloc(1, sizeof(vx_dwarf_unwind_list)));
	if (list == nullptr)
		return nullptr;
	list->stqh_last = &list->stqh_first;
	if (vx_bf_section *eh = vx_bf_section_find(bf, ".eh_frame", 0)) {
		if (struct vx_dwarf_unwind *u = vx_dwarf_unwind_bf_eh_section(bf, eh)) {
			list_append(list, u);
			vx_log_debug("Using .eh_frame for %s", bf->path);
		}
	}
	// Loading the DWARF object maps (and inflates) every debug section: a
	// file without any .debug_frame is not worth it.
	vx_dwarf *dwarf = has_debug_frame(bf) ? vx_bf_dwarf(bf) : nullptr;
	// A .debug_frame unwinder is made only when the DWARF object actually holds that section's
	// data. It is populated with section offset 0 and no flags.
	if (dwarf != nullptr && dwarf->debug_frame.start != nullptr) {
		if (auto u = static_cast<struct vx_dwarf_unwind *>(calloc(1, sizeof(struct vx_dwarf_unwind)))) {
			vx_dwarf_unwind_populate(u, ".debug_frame", bf, dwarf->debug_frame.start, dwarf->debug_frame.end, 0, 0);
			list_append(list, u);
			vx_log_debug("Using .debug_frame for %s", bf->path);
		}
	}
	if (list->stqh_first == nullptr) {
		free(list);
		return nullptr;
	}
	return list;
}

void vx_dwarf_unwind_list_deinit(void *context)
{
	auto list = static_cast<vx_dwarf_unwind_list *>(context);
	if (list == nullptr)
		return;
	// next is read before the unwinder is freed.
	for (struct vx_dwarf_unwind *u = list->stqh_first, *next; u != nullptr; u = next) {
		next = u->linkage;
		vx_dwarf_unwind_deinit(u);
		free(u);
	}
	free(list);
}

// Reports whether pc lies in a frame whose CIE carries the signal flag. Errors are dropped, and
// the first unwinder with an FDE for pc decides.
bool vx_dwarf_unwind_trampoline(void *context, vx_process *process, uint64_t pc)
{
	auto list = static_cast<vx_dwarf_unwind_list *>(context);
	for (struct vx_dwarf_unwind *u = list->stqh_first; u != nullptr; u = u->linkage) {
		vx_error ignored{};
		if (!vx_dwarf_unwind_cies_init(u, &ignored))
			return false;
		if (const vx_dwarf_unwind_fde *fde = find_fde(u, process, pc, &ignored))
			return (fde->cie->flags & VX_DWARF_UNWIND_CIE_F_SIGNAL) != 0;
	}
	return false;
}

// Each unwinder writes into a scratch register set, so the cursor changes only on success. DONE
// ends the walk at once. Any other failure moves on to the next unwinder; error keeps the last
// message until all unwinders have failed.
enum vx_unwind_result vx_dwarf_unwind(void *context, vx_unwind_cursor *cursor, vx_error *error)
{
	if (!vx_unwind_cursor_steppable(cursor, error))
		return VX_UNWIND_RESULT_FAILURE;
	uint64_t pc = vx_unwind_cursor_lookup_pc(cursor);
	auto list = static_cast<vx_dwarf_unwind_list *>(context);
	for (struct vx_dwarf_unwind *u = list->stqh_first; u != nullptr; u = u->linkage) {
		vx_log_debug("Trying unwinder %s", u->name);
		if (!vx_dwarf_unwind_cies_init(u, error))
			return VX_UNWIND_RESULT_FAILURE;
		const vx_dwarf_unwind_fde *fde = find_fde(u, cursor->process, pc, error);
		if (fde == nullptr) {
			vx_log_debug("%s failed to find FDE for PC %#llx: %s", u->name, static_cast<unsigned long long>(pc),
			    error->message);
			continue;
		}
		vx_register_set out{};
		enum vx_unwind_result r = vx_dwarf_unwind_step_fde(cursor, u, fde, &out, error);
		if (r == VX_UNWIND_RESULT_DONE)
			return r;
		if (r != VX_UNWIND_RESULT_SUCCESS) {
			vx_log_debug("%s failed to unwind from PC %#llx: %s", u->name, static_cast<unsigned long long>(pc),
			    error->message);
			continue;
		}
		cursor->registers = out;
		cursor->frame_type = (fde->cie->flags & VX_DWARF_UNWIND_CIE_F_SIGNAL) ? VX_UNWIND_FRAME_SIGNAL
										       : VX_UNWIND_FRAME_NORMAL;
		return VX_UNWIND_RESULT_SUCCESS;
	}
	vx_error_set(error, "all unwinders failed", 0);
	return VX_UNWIND_RESULT_FAILURE;
}
