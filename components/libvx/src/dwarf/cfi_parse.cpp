// The full parse of a call-frame section, the .eh_frame_hdr search and the
// unwinder's release.
#include <algorithm>
#include <cstdlib>

#include "vx/bf.h"
#include "vx/hash.h"
#include "vx/internal/dwarf_unwind.h"
#include "vx/internal/log.h"
#include "vx/misc.h"
#include "vx/process.h"

namespace {

// Parses a whole call-frame section into a sorted FDE array, and answers pc lookups through the
// .eh_frame_hdr search table without that parse. vx_dwarf_unwind_parse walks every entry once,
// caching CIEs and appending FDEs. vx_dwarf_unwind_fde_find_lookup decodes the header on first
// use, searches its table and parses only the FDE the table names, keeping it in a set keyed by
// section offset. Both build their parse cursor from the unwinder's saved section state through
// cursor_init. The resource bits set here tell vx_dwarf_unwind_deinit what to free; the CIE set
// and the FDE set own their entries.
constexpr unsigned long kFdeCapacity = 64;

// FDEs parsed from the header table are keyed by their .eh_frame offset alone, as CIEs are.
unsigned long fde_hash(const void *object, unsigned long seed)
{
	uint64_t key = static_cast<const vx_dwarf_unwind_fde *>(object)->offset;
	return vx_murmur64a(&key, sizeof key, seed);
}

bool fde_equal(const void *a, const void *b)
{
	return static_cast<const vx_dwarf_unwind_fde *>(a)->offset == static_cast<const vx_dwarf_unwind_fde *>(b)->offset;
}

bool fail(vx_error *error, const char *message, uint64_t value)
{
	vx_error_set(error, message, value);
	return false;
}

// The architecture comes from the process when it has one, then from the file's type, and last
// from the running host.
const vx_arch *unwind_arch(struct vx_dwarf_unwind *unwind, vx_process *process)
{
	if (process != nullptr && process->arch != nullptr)
		return process->arch;
	const vx_arch *arch = vx_arch_get(vx_bf_get_arch_type(unwind->bf));
	return arch != nullptr ? arch : vx_arch_get_live();
}

// Each call starts from the section's saved state, so separate parses never see each other's
// position. Extra flags are added to the section's own, and the rule stack starts empty.
void cursor_init(vx_dwarf_unwind_parse_cursor *pc, struct vx_dwarf_unwind *unwind, vx_process *process, uint32_t flags)
{
	pc->unwind = unwind;
	pc->process = process;
	pc->arch = unwind_arch(unwind, process);
	pc->cursor = unwind->parse.cursor;
	pc->section_offset = unwind->parse.section_offset;
	pc->section_addr = unwind->parse.section_addr;
	pc->flags = unwind->parse.flags | flags;
	pc->stack.ix = 0;
}

// Keeps a parsed CIE; one already cached (by a header lookup) stays.
bool keep_cie(struct vx_dwarf_unwind *unwind, const vx_dwarf_unwind_cie *parsed, vx_error *error)
{
	if (vx_dwarf_unwind_cie_find(unwind, parsed->offset) != nullptr)
		return true;
	auto cie = static_cast<vx_dwarf_unwind_cie *>(malloc(sizeof *parsed));
	if (cie == nullptr)
		return fail(error, "failed to allocate CIE", 0);
	*cie = *parsed;
	if (!vx_unwind_cache_cie(unwind, cie, error)) {
		free(cie);
		return false;
	}
	return true;
}

// HDR_BAD makes every later lookup on this unwinder fail at once, which sends find_fde to the full
// parse.
bool hdr_fail(struct vx_dwarf_unwind *unwind, vx_error *error, const char *message, uint64_t value)
{
	unwind->flags |= VX_DWARF_UNWIND_F_HDR_BAD;
	return fail(error, message, value);
}

// Decodes the header once; every failure leaves it unusable for good.
bool hdr_decode(struct vx_dwarf_unwind *unwind, vx_process *process, vx_error *error)
{
	// Reads the one-byte header fields: a version that must be 1, then three pointer encodings.
	// The table's encoding is accepted only as the single value checked below.
	auto &f = unwind->fdes;
	vxi::Cursor c(f.hdr_start, static_cast<size_t>(f.hdr_end - f.hdr_start));
	uint8_t version = 0, ptr_enc = 0, count_enc = 0, table_enc = 0;
	if (!c.u8(version) || version != 1)
		return hdr_fail(unwind, error, "unsupported .eh_frame_hdr version", version);
	vx_dwarf_unwind_ptr_encoding eh_ptr, count;
	if (!c.u8(ptr_enc) || !vx_dwarf_unwind_parse_ptr_encoding(&eh_ptr, ptr_enc))
		return hdr_fail(unwind, error, "invalid encoding for exception handler pointer", ptr_enc);
	if (!c.u8(count_enc) || !vx_dwarf_unwind_parse_ptr_encoding(&count, count_enc))
		return hdr_fail(unwind, error, ".invalid encoding for FDE count", count_enc);
	// Without a count there is no table, and NO_TABLE makes each lookup report no FDE.
	if (count.flags & VX_DWARF_UNWIND_PE_F_OMIT) {
		unwind->flags |= VX_DWARF_UNWIND_F_HDR_NO_TABLE | VX_DWARF_UNWIND_F_HDR;
		return true;
	}
	if (!c.u8(table_enc) || table_enc != 0x3b)
		return hdr_fail(unwind, error, ".unexpected FDE encoding", table_enc);
	// The encoded fields are read with the header's own offset.
	vx_dwarf_unwind_parse_cursor pc{};
	cursor_init(&pc, unwind, process, 0);
	// The cursor spans the header and starts after the bytes already read. The header's own offset
	// and address replace those of .eh_frame, so relative encodings resolve against the header.
	pc.cursor = {f.hdr_start, f.hdr_start + c.offset(), f.hdr_end, f.hdr_end};
	pc.section_offset = f.eh_hdr_offset;
	pc.section_addr = f.hdr_addr;
	uint64_t eh_frame = 0, n = 0;
	if (!(eh_ptr.flags & VX_DWARF_UNWIND_PE_F_OMIT) &&
	    !vx_dwarf_unwind_parse_address_eh(&pc, &eh_frame, &eh_ptr, nullptr, false, error)) {
		vx_log_debug("Failed to read EH pointer: %s", error->message);
		unwind->flags |= VX_DWARF_UNWIND_F_HDR_BAD;
		return false;
	}
	if (!vx_dwarf_unwind_parse_address_eh(&pc, &n, &count, nullptr, false, error)) {
		vx_log_debug("Failed to read FDE count: %s", error->message);
		unwind->flags |= VX_DWARF_UNWIND_F_HDR_BAD;
		return false;
	}
	vx_log_debug(".eh_frame lookup table has %llu FDEs", static_cast<unsigned long long>(n));
	// The table must lie within the header.
	uint64_t room = static_cast<uint64_t>(f.hdr_end - pc.cursor.cursor);
	// Each table entry is two 4-byte words. Comparing n with room / 8 keeps n * 8 from
	// overflowing; for example, 100 bytes left allow at most 12 entries.
	if (n > room / 8)
		return hdr_fail(unwind, error, "FDE table exceeds .eh_frame_hdr", n);
	f.start = pc.cursor.cursor;
	f.end = f.start + n * 8;
	// fdes_created and R_FDES are what let deinit find and free this set.
	if (!vx_ck_hs_init_capacity(&f.fdes, CK_HS_MODE_OBJECT | CK_HS_MODE_SPMC, fde_hash, fde_equal, kFdeCapacity))
		return hdr_fail(unwind, error, "failed to initialize lookup", 0);
	f.fdes_created = true;
	unwind->resources |= VX_DWARF_UNWIND_R_FDES;
	unwind->flags |= VX_DWARF_UNWIND_F_HDR_DECODED;
	return true;
}

// Reads one 4-byte table word through the cursor and reinterprets it as signed. Callers widen it
// to int64 before adding it to the header address.
int32_t table_word(const uint8_t *p)
{
	vxi::Cursor c(p, 4);
	uint32_t v = 0;
	c.u32(v);
	return static_cast<int32_t>(v);
}

// Orders by start only; stable_sort keeps FDEs with equal starts in section order.
bool compare_start(const vx_dwarf_unwind_fde &a, const vx_dwarf_unwind_fde &b) { return a.range.start < b.range.start; }

} // namespace

// The FDE array and R_FDES are set up before parsing, so deinit frees them even when the parse
// fails. On failure, the FDEs appended so far stay in the array and false is returned.
bool vx_dwarf_unwind_parse(struct vx_dwarf_unwind *unwind, vx_process *process, vx_error *error)
{
	vx_log_debug("Parsing from %#llx as %s", static_cast<unsigned long long>(unwind->parse.section_offset),
	    unwind->name);
	if (unwind->fdes.list == nullptr) {
		if (!vx_array_fde_create(&unwind->fdes.list, 16))
			return fail(error, "failed to create FDE list", 0);
	}
	unwind->resources |= VX_DWARF_UNWIND_R_FDES;
	if (!vx_dwarf_unwind_cies_init(unwind, error))
		return false;
	vx_dwarf_unwind_parse_cursor pc{};
	cursor_init(&pc, unwind, process, 0);
	auto entry = static_cast<vx_dwarf_unwind_entry *>(malloc(sizeof(vx_dwarf_unwind_entry)));
	if (entry == nullptr)
		return fail(error, "failed to allocate CIE", 0);
	// sort is set only when an FDE starts below the largest start seen so far, so a section
	// already in order skips sorting. Example: starts 0x10, 0x30 and 0x20 set it at the third FDE.
	bool ok = true, sort = false;
	uint64_t largest = 0;
	// One entry buffer serves every iteration, and the rule stack is cleared for each entry.
	while (ok && pc.cursor.cursor < pc.cursor.end) {
		uint64_t at = static_cast<uint64_t>(pc.cursor.cursor - pc.cursor.start);
		vx_dwarf_unwind_parse_type type{};
		pc.stack.ix = 0;
		auto r = vx_dwarf_unwind_parse_entry(&pc, VX_DWARF_UNWIND_PARSE_T_CIE | VX_DWARF_UNWIND_PARSE_T_FDE, entry,
		    &type, error);
		if (r == VX_DWARF_UNWIND_PARSE_FAILURE) {
			vx_log_debug("Failed to read entry from offset %#llx: %s", static_cast<unsigned long long>(at),
			    error->message);
			ok = false;
		} else if (r == VX_DWARF_UNWIND_PARSE_DONE) {
			continue;
		} else if (type == VX_DWARF_UNWIND_PARSE_T_CIE) {
			// A CIE already cached by an earlier header lookup is kept as it is.
			ok = keep_cie(unwind, &entry->cie, error);
		} else {
			if (entry->fde.range.start < largest) {
				if (!sort)
					vx_log_debug("Found FDE range inversion (%#llx < %#llx); sort required",
					    static_cast<unsigned long long>(entry->fde.range.start),
					    static_cast<unsigned long long>(largest));
				sort = true;
			}
			largest = std::max(largest, entry->fde.range.start);
			if (!vx_array_fde_append(&unwind->fdes.list, &entry->fde))
				ok = fail(error, "failed to store FDE", 0);
		}
	}
	free(entry);
	if (!ok)
		return false;
	if (sort) {
		auto *d = vx_array_fde_data(unwind->fdes.list);
		std::stable_sort(d, d + vx_array_fde_size(unwind->fdes.list), compare_start);
	}
	return true;
}

// Returns true with *out null when the table shows no FDE for pc. Returns false when the header is
// unusable or the named FDE cannot be read, and find_fde falls back to the full parse only on
// false.
bool vx_dwarf_unwind_fde_find_lookup(struct vx_dwarf_unwind *unwind, vx_process *process, uint64_t pc,
    vx_dwarf_unwind_fde **out, vx_error *error)
{
	*out = nullptr;
	if (unwind->flags & VX_DWARF_UNWIND_F_HDR_BAD)
		return fail(error, "failed to parse header", 0);
	// The header is decoded on first use; either decoded flag skips that step later.
	if (!(unwind->flags & (VX_DWARF_UNWIND_F_HDR_DECODED | VX_DWARF_UNWIND_F_HDR_NO_TABLE)) &&
	    !hdr_decode(unwind, process, error))
		return false;
	auto &f = unwind->fdes;
	if ((unwind->flags & VX_DWARF_UNWIND_F_HDR_NO_TABLE) || f.start == f.end)
		return true;
	// Table values are signed offsets from the header's address.
	uint64_t base = f.hdr_addr;
	size_t lo = 0, hi = static_cast<size_t>(f.end - f.start) / 8;
	size_t n = hi;
	// The last entry whose initial location is at or below the pc.
	while (lo < hi) {
		size_t mid = lo + (hi - lo) / 2;
		uint64_t at = base + static_cast<int64_t>(table_word(f.start + mid * 8));
		// Each entry is taken to run up to the next entry's start, and the last one to the top of
		// the address space. Example: starts base+0x100, base+0x200 and base+0x300 with pc
		// base+0x250 stop at mid 1.
		uint64_t next = mid + 1 < n ? base + static_cast<int64_t>(table_word(f.start + (mid + 1) * 8)) : ~uint64_t(0);
		vx_log_debug("Checking entry %#llx - %#llx (%#llx) for PC %#llx", static_cast<unsigned long long>(at),
		    static_cast<unsigned long long>(next), static_cast<unsigned long long>(mid),
		    static_cast<unsigned long long>(pc));
		if (pc < at)
			hi = mid;
		else if (pc >= next)
			lo = mid + 1;
		else {
			lo = mid;
			break;
		}
	}
	// Catches a pc below the first entry's start, where the search ends with lo 0 and no match.
	if (lo >= n || pc < base + static_cast<int64_t>(table_word(f.start + lo * 8)))
		return true;
	// The entry's second word, moved by hdr_adjustment, is the FDE's offset in .eh_frame.
	int64_t rel = table_word(f.start + lo * 8 + 4);
	uint64_t offset = static_cast<uint64_t>(rel + static_cast<int64_t>(f.hdr_adjustment));
	vx_log_debug("Lookup table %#llx -> %#llx (%#llx)", static_cast<unsigned long long>(rel),
	    static_cast<unsigned long long>(offset), static_cast<unsigned long long>(lo));
	vx_dwarf_unwind_fde key{};
	key.offset = offset;
	unsigned long h = CK_HS_HASH(&f.fdes, fde_hash, &key);
	auto *fde = static_cast<vx_dwarf_unwind_fde *>(ck_hs_get(&f.fdes, h, &key));
	if (fde != nullptr) {
		vx_log_debug("Found cached version of FDE %#llx", static_cast<unsigned long long>(offset));
	} else {
		// An offset outside .eh_frame is rejected before any read. The FDE is then parsed with
		// on-demand CIEs, since no full parse has cached them. Its parse error stays in perr, and
		// the caller sees only the generic message.
		uint64_t size = static_cast<uint64_t>(unwind->parse.cursor.end - unwind->parse.cursor.start);
		if (offset >= size)
			return fail(error, "invalid FDE offset exceeded .eh_frame section length", offset);
		if (!vx_dwarf_unwind_cies_init(unwind, error))
			return false;
		vx_dwarf_unwind_parse_cursor c{};
		cursor_init(&c, unwind, process, VX_DWARF_UNWIND_P_CIE_ON_DEMAND);
		c.cursor.cursor = c.cursor.start + offset;
		auto entry = static_cast<vx_dwarf_unwind_entry *>(malloc(sizeof(vx_dwarf_unwind_entry)));
		if (entry == nullptr)
			return fail(error, "failed to allocate FDE", 0);
		vx_dwarf_unwind_parse_type type;
		vx_error perr{};
		if (vx_dwarf_unwind_parse_entry(&c, VX_DWARF_UNWIND_PARSE_T_FDE, entry, &type, &perr) !=
		    VX_DWARF_UNWIND_PARSE_SUCCESS) {
			free(entry);
			return fail(error, "failed to parse FDE lookup", offset);
		}
		// The set owns the heap copy from here on; if the insert is refused, the copy is freed.
		fde = static_cast<vx_dwarf_unwind_fde *>(malloc(sizeof *fde));
		if (fde == nullptr) {
			free(entry);
			return fail(error, "failed to allocate FDE", 0);
		}
		*fde = entry->fde;
		free(entry);
		h = CK_HS_HASH(&f.fdes, fde_hash, fde);
		if (!ck_hs_put(&f.fdes, h, fde)) {
			free(fde);
			return fail(error, "failed to cache FDE", offset);
		}
	}
	// The table bounds only the FDE's start, so a pc past the FDE's own end gets no FDE.
	if (fde->range.end <= pc) {
		vx_log_debug("Lookup FDE %#llx - %#llx does not contain target address %#llx",
		    static_cast<unsigned long long>(fde->range.start), static_cast<unsigned long long>(fde->range.end),
		    static_cast<unsigned long long>(pc));
		return true;
	}
	*out = fde;
	return true;
}

// Frees what the resource bits say exists: the cached FDEs and their set, the FDE array, and every
// cached CIE with its set. FDEs in the array point at CIEs in that set, so neither may be used
// afterwards. Clearing resources makes a second call do nothing.
void vx_dwarf_unwind_deinit(struct vx_dwarf_unwind *unwind)
{
	void *object;
	if (unwind->resources & VX_DWARF_UNWIND_R_FDES) {
		if (unwind->fdes.fdes_created) {
			ck_hs_iterator_t it = CK_HS_ITERATOR_INITIALIZER;
			while (ck_hs_next(&unwind->fdes.fdes, &it, &object))
				free(object);
			ck_hs_destroy(&unwind->fdes.fdes);
			unwind->fdes.fdes_created = false;
		}
		if (unwind->fdes.list != nullptr) {
			vx_array_fde_destroy(unwind->fdes.list);
			unwind->fdes.list = nullptr;
		}
	}
	if (unwind->resources & VX_DWARF_UNWIND_R_CIES) {
		ck_hs_iterator_t it = CK_HS_ITERATOR_INITIALIZER;
		while (ck_hs_next(&unwind->cies, &it, &object))
			free(object);
		ck_hs_destroy(&unwind->cies);
	}
	unwind->resources = 0;
}
