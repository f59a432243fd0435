// One FDE and the per-unwinder CIE set.
#include <cstdlib>
#include <cstring>

#include "vx/bf.h"
#include "vx/hash.h"
#include "vx/internal/dwarf_unwind.h"
#include "vx/internal/log.h"
#include "vx/misc.h"

namespace {

// Parses one frame description entry into a vx_dwarf_unwind_fde and keeps the per-unwinder set of
// parsed CIEs, keyed by their section offset. vx_dwarf_unwind_parse_fde first obtains the entry's
// CIE. It takes it from the set or, when the parse cursor carries VX_DWARF_UNWIND_P_CIE_ON_DEMAND,
// parses it on the spot and caches it. It then reads the pc range, the optional segment selector
// and the augmentation data, checks the instructions and saves the cursor where they begin. CIEs
// in the set are heap copies the set owns. vx_dwarf_unwind_cie_find sees nothing until
// vx_dwarf_unwind_cies_init has created the set, which vx_unwind_cache_cie does on demand.
constexpr unsigned long kCieCapacity = 64;

// Only the offset is hashed, copied to a 64-bit local and run through murmur64a with the set's
// seed, so two CIEs at one offset count as one entry whatever their other fields hold.
unsigned long cie_hash(const void *object, unsigned long seed)
{
	uint64_t key = static_cast<const vx_dwarf_unwind_cie *>(object)->offset;
	return vx_murmur64a(&key, sizeof key, seed);
}

// Equality matches the hash: it compares the offset only.
bool cie_equal(const void *a, const void *b)
{
	return static_cast<const vx_dwarf_unwind_cie *>(a)->offset == static_cast<const vx_dwarf_unwind_cie *>(b)->offset;
}

// Records the error and returns false, so each failure path can be a single return.
bool fail(vx_error *error, const char *message, uint64_t value)
{
	vx_error_set(error, message, value);
	return false;
}

// The CIE an FDE names, parsed on demand when the parse allows it.
vx_dwarf_unwind_cie *fde_cie(vx_dwarf_unwind_parse_cursor *pc, uint64_t cie_offset, vx_error *error)
{
	// A cached CIE is returned as is, so no offset is parsed twice.
	if (vx_dwarf_unwind_cie *cie = vx_dwarf_unwind_cie_find(pc->unwind, cie_offset))
		return cie;
	uint64_t size = static_cast<uint64_t>(pc->cursor.end - pc->cursor.start);
	// Without the on-demand flag an uncached offset is reported as invalid. An offset at or past
	// the section's size is rejected before any read.
	if (!(pc->flags & VX_DWARF_UNWIND_P_CIE_ON_DEMAND) || cie_offset >= size) {
		vx_error_set(error, "FDE has invalid CIE offset", cie_offset);
		return nullptr;
	}
	vx_log_debug_in("vx_dwarf_unwind_parse_fde", "Reading CIE from offset %#llx", static_cast<unsigned long long>(cie_offset));
	// The CIE is read through a copy of the cursor, so the caller's position inside the FDE stays
	// where it was; the copy's rule stack is emptied for the new entry.
	vx_dwarf_unwind_parse_cursor sub = *pc;
	sub.cursor.cursor = sub.cursor.start + cie_offset;
	sub.stack.ix = 0;
	// The zeroed entry buffer is freed on every path below; only its CIE part survives, copied
	// into its own allocation.
	auto entry = static_cast<vx_dwarf_unwind_entry *>(calloc(1, sizeof(vx_dwarf_unwind_entry)));
	if (entry == nullptr) {
		vx_error_set(error, "failed to allocate CIE", 0);
		return nullptr;
	}
	vx_dwarf_unwind_parse_type type;
	vx_dwarf_unwind_cie *cie = nullptr;
	if (vx_dwarf_unwind_parse_entry(&sub, VX_DWARF_UNWIND_PARSE_T_CIE, entry, &type, error) !=
	    VX_DWARF_UNWIND_PARSE_SUCCESS) {
		vx_log_error_in("vx_dwarf_unwind_parse_fde", "Failed to read CIE from offset %#llx: %s",
		    static_cast<unsigned long long>(cie_offset), error->message);
		// Leaves a message even when the entry parser failed without setting one.
		if (error->message == nullptr)
			vx_error_set(error, "FDE has invalid CIE offset", cie_offset);
	} else if ((cie = static_cast<vx_dwarf_unwind_cie *>(malloc(sizeof *cie))) == nullptr) {
		vx_error_set(error, "failed to allocate CIE", 0);
	} else {
		*cie = entry->cie;
		// On success the set owns the copy. If caching fails, the copy is freed and null is
		// returned with the set's error.
		if (!vx_unwind_cache_cie(pc->unwind, cie, error)) {
			free(cie);
			cie = nullptr;
		}
	}
	free(entry);
	return cie;
}

// The FDE's pc begin in .eh_frame.
bool fde_start(vx_dwarf_unwind_parse_cursor *pc, const vx_dwarf_unwind_cie *cie, uint64_t *start, vx_error *error)
{
	// Non-absolute encodings are decoded in one step. For an absolute encoding the raw field is
	// first read with the indirect flag cleared. This lets vx_dwarf_unwind_resolve_code_address
	// add the ELF load bias to the link-time value before the full encoding, indirection included,
	// is applied to it.
	const vx_dwarf_unwind_ptr_encoding &encoding = cie->ptr_encoding;
	if (encoding.rel != VX_DWARF_UNWIND_PE_REL_ABS)
		return vx_dwarf_unwind_parse_address_eh(pc, start, &encoding, nullptr, false, error);
	vx_dwarf_unwind_ptr_encoding direct = encoding;
	direct.flags &= ~uint32_t{VX_DWARF_UNWIND_PE_F_INDIRECT};
	uint64_t value = 0;
	return vx_dwarf_unwind_parse_address_eh(pc, &value, &direct, nullptr, false, error) &&
	       vx_dwarf_unwind_resolve_code_address(pc, 0, value, &encoding, nullptr, start, error);
}

} // namespace

// Adds the load bias only to absolute ELF values when an unwinder is present. It then leaves the
// rest of the encoding to vx_dwarf_unwind_resolve_pointer, passing field and fde through
// unchanged.
bool vx_dwarf_unwind_resolve_code_address(const struct vx_dwarf_unwind_parse_cursor *pc, uint64_t field,
    uint64_t value, const struct vx_dwarf_unwind_ptr_encoding *encoding, const struct vx_dwarf_unwind_fde *fde,
    uint64_t *address, struct vx_error *error)
{
	// An absolute address in an ELF file is the link-time one, which the
	// dynamic loader relocates in memory; so is the slot an indirect one
	// names, whose content is read from memory, already relocated.
	// Mach-O's __eh_frame is used as it is read.
	if (encoding->rel == VX_DWARF_UNWIND_PE_REL_ABS && pc->unwind != nullptr &&
	    pc->unwind->bf->adapter->format == VX_BF_FORMAT_ELF)
		value += vx_bf_relocate(pc->unwind->bf);
	return vx_dwarf_unwind_resolve_pointer(pc, field, value, encoding, fde, address, error);
}

// Safe to call repeatedly: the R_CIES resource bit records that the set exists, so repeat calls
// return at once and deinit knows to free it. The set stores object pointers in single-writer,
// multi-reader mode, with room for 64 entries to start.
bool vx_dwarf_unwind_cies_init(struct vx_dwarf_unwind *unwind, vx_error *error)
{
	if (unwind->resources & VX_DWARF_UNWIND_R_CIES)
		return true;
	if (!vx_ck_hs_init_capacity(&unwind->cies, CK_HS_MODE_OBJECT | CK_HS_MODE_SPMC, cie_hash, cie_equal, kCieCapacity))
		return fail(error, "failed to initialize CIE cache", 0);
	unwind->resources |= VX_DWARF_UNWIND_R_CIES;
	return true;
}

// Returns null both when the set was never created and when the offset is absent. The key is a
// stack CIE with only its offset set, which is all the hash and equality functions read.
vx_dwarf_unwind_cie *vx_dwarf_unwind_cie_find(struct vx_dwarf_unwind *unwind, uint64_t offset)
{
	if (!(unwind->resources & VX_DWARF_UNWIND_R_CIES))
		return nullptr;
	vx_dwarf_unwind_cie key{};
	key.offset = offset;
	unsigned long h = CK_HS_HASH(&unwind->cies, cie_hash, &key);
	return static_cast<vx_dwarf_unwind_cie *>(ck_hs_get(&unwind->cies, h, &key));
}

// Creates the set if needed, then inserts the caller's heap CIE, which the set owns from then on
// and vx_dwarf_unwind_deinit frees. ck_hs_put refuses an offset already present, so callers check
// vx_dwarf_unwind_cie_find first; on failure the caller keeps ownership.
bool vx_unwind_cache_cie(struct vx_dwarf_unwind *unwind, vx_dwarf_unwind_cie *cie, vx_error *error)
{
	if (!vx_dwarf_unwind_cies_init(unwind, error))
		return false;
	unsigned long h = CK_HS_HASH(&unwind->cies, cie_hash, cie);
	if (!ck_hs_put(&unwind->cies, h, cie)) {
		vx_log_error("Failed to cache CIE at %#llx", static_cast<unsigned long long>(cie->offset));
		return fail(error, "failed to cache CIE", cie->offset);
	}
	vx_log_debug("Cached CIE at %#llx", static_cast<unsigned long long>(cie->offset));
	return true;
}

// Reads the FDE body at the cursor. On any failure after the CIE is found, *fde may hold a partly
// filled entry and error describes the first problem met.
bool vx_dwarf_unwind_parse_fde(vx_dwarf_unwind_parse_cursor *pc, vx_dwarf_debug_class class_, uint64_t offset,
    uint64_t length, uint64_t cie_offset, vx_dwarf_unwind_fde *fde, vx_error *error)
{
	vx_dwarf_unwind_cie *cie = fde_cie(pc, cie_offset, error);
	if (cie == nullptr)
		return false;
	*fde = {};
	fde->cie = cie;
	fde->offset = offset;
	fde->length = length;
	fde->class_ = class_;
	uint64_t start = 0, range = 0;
	uint64_t reloc = 0;
	// In .eh_frame the pc begin goes through the CIE's pointer encoding and already comes out as a
	// run-time address, so reloc stays 0. In .debug_frame both fields are plain values of the
	// CIE's address width, and the file's relocation is added to them.
	if (pc->flags & VX_DWARF_UNWIND_P_EH) {
		if (!fde_start(pc, cie, &start, error) ||
		    !vx_dwarf_unwind_parse_address_eh(pc, &range, &cie->ptr_encoding, nullptr, true, error)) {
			vx_log_error("Failed to parse FDE range");
			return false;
		}
	} else {
		vxi::Cursor c = vxi::cfi_window(pc->cursor);
		unsigned width = vx_dwarf_unwind_cie_address_width(cie);
		if (!c.uint_n(width, start) || !c.uint_n(width, range)) {
			vx_log_error("Failed to parse FDE range");
			return fail(error, "truncated FDE range", offset);
		}
		vxi::cfi_commit(pc->cursor, c);
		reloc = vx_bf_relocate(pc->unwind->bf);
	}
	// Example: start 0x1000, range 0x40 and reloc 0x400000 give 0x401000..0x401040. The end is
	// exclusive, since vx_dwarf_unwind_fde_search tests pc < end.
	fde->range.start = start + reloc;
	fde->range.end = start + range + reloc;
	vxi::Cursor c = vxi::cfi_window(pc->cursor);
	uint64_t segment = 0;
	// Only sizes 0, 1, 2, 4 and 8 are accepted; any other size fails the whole entry.
	switch (cie->segment_size) {
	case 0: break;
	case 1: case 2: case 4: case 8:
		if (!c.uint_n(cie->segment_size, segment))
			return fail(error, "truncated segment selector", offset);
		break;
	default: return fail(error, "unsupported segment size", cie->segment_size);
	}
	fde->range.segment = static_cast<uint32_t>(segment);
	uint64_t aug_len = 0;
	bool has_aug = (cie->flags & VX_DWARF_UNWIND_CIE_F_AUG_DATA) != 0;
	uint64_t lsda = 0;
	bool has_lsda = false;
	if (has_aug) {
		if (!c.uleb128(aug_len))
			return fail(error, "truncated augmentation data length", offset);
		// The length is checked against the bytes left in the window before data_end is formed, so
		// the seek below stays inside the entry.
		if (aug_len > c.remaining())
			return fail(error, "augmentation data runs past its entry", aug_len);
		size_t data_end = c.offset() + aug_len;
		// The LSDA is read through the parse cursor, narrowed to end with the augmentation data,
		// and the cursor is then restored. An unreadable LSDA is only logged and leaves has_lsda
		// false, so the FDE still parses.
		if (!(cie->lsda_encoding.flags & VX_DWARF_UNWIND_PE_F_OMIT)) {
			vx_dwarf_unwind_bytes saved = pc->cursor;
			vxi::cfi_commit(pc->cursor, c);
			pc->cursor.u_end = pc->cursor.start + data_end;
			vx_error lerr{};
			has_lsda = vx_dwarf_unwind_parse_address_eh(pc, &lsda, &cie->lsda_encoding, fde, false, &lerr);
			if (!has_lsda)
				vx_log_debug("Failed to parse FDE LSDA: %s", lerr.message);
			pc->cursor = saved;
		}
		// Passes over whatever augmentation data the LSDA read did not use.
		c.seek(data_end);
	}
	vxi::cfi_commit(pc->cursor, c);
	// An expression that runs past the entry makes the entry corrupt.
	if (!vx_dwarf_unwind_rule_scan(pc, cie, error))
		return false;
	vx_log_debug("FDE DWARF%d offset=%#llx length=%#llx cie_offset=%#llx segment %#llx range %#llx..%#llx%s%s",
	    class_ == VX_DWARF_DEBUG_CLASS_64 ? 64 : 32, static_cast<unsigned long long>(offset),
	    static_cast<unsigned long long>(length), static_cast<unsigned long long>(cie_offset),
	    static_cast<unsigned long long>(segment), static_cast<unsigned long long>(start),
	    static_cast<unsigned long long>(start + range), has_aug ? " aug" : "", has_lsda ? " LSDA" : "");
	// Saves where the instructions begin for the interpreter. vx_dwarf_unwind_rule_scan read them
	// only through a copy, so this is still their start.
	fde->cursor = pc->cursor;
	return true;
}
