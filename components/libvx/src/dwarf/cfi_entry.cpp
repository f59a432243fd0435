// One CIE or FDE of .eh_frame or .debug_frame.
#include <cstdlib>
#include <cstring>

#include "vx/bf.h"
#include "vx/internal/dwarf_unwind.h"
#include "vx/internal/log.h"

namespace {

// Function name attached to this file's log lines.
constexpr const char *kEntryFn = "vx_dwarf_unwind_parse_entry";

bool fail(vx_error *error, const char *message, uint64_t value)
{
	vx_error_set(error, message, value);
	return false;
}

// Reads and decodes one encoding byte. Running out of augmentation data and an undecodable byte
// give different errors; the latter carries the byte.
bool encoding_byte(vxi::Cursor &c, vx_dwarf_unwind_ptr_encoding *e, const char *message, vx_error *error)
{
	uint8_t b;
	if (!c.u8(b))
		return fail(error, "augmentation data runs past its entry", c.offset());
	if (!vx_dwarf_unwind_parse_ptr_encoding(e, b))
		return fail(error, message, b);
	return true;
}

void log_encoding(const vx_dwarf_unwind_cie *cie, const char *what, const vx_dwarf_unwind_ptr_encoding *e, uint8_t byte)
{
	vx_log_debug_in(kEntryFn, "CIE %#llx has %s encoding %#x rep=%s rel=%s flags=%u",
	    static_cast<unsigned long long>(cie->offset), what, byte, vx_dwarf_unwind_pe_rep_name(e->rep),
	    vx_dwarf_unwind_pe_rel_name(e->rel), e->flags);
}

// The augmentation string: items in string order.
bool cie_augmentation(vx_dwarf_unwind_cie *cie, std::string_view aug, vx_error *error)
{
	vx_log_debug_in(kEntryFn, "CIE augmentation string '%.*s'", static_cast<int>(aug.size()), aug.data());
	// Only strings beginning with 'z' are parsed. Any other non-empty string is ignored, and since
	// AUG_DATA stays clear, no augmentation data is read for the CIE.
	if (aug.empty() || aug[0] != 'z') {
		if (!aug.empty())
			vx_log_debug_in(kEntryFn, "Skipping CIE augmentation string");
		return true;
	}
	cie->flags |= VX_DWARF_UNWIND_CIE_F_AUG_DATA;
	// 'L', 'P' and 'R' each take a slot, in string order, which is the order their data items are
	// read in. 'S' only marks a signal frame and has no data, and unknown letters are logged and
	// take no slot.
	for (char ch : aug.substr(1)) {
		vx_dwarf_unwind_cie_aug item;
		switch (ch) {
		case 'L':
			item = VX_DWARF_UNWIND_CIE_AUG_LSDA;
			cie->flags |= VX_DWARF_UNWIND_CIE_F_LSDA;
			break;
		case 'P': item = VX_DWARF_UNWIND_CIE_AUG_PERSONALITY; break;
		case 'R': item = VX_DWARF_UNWIND_CIE_AUG_PTR_ENCODING; break;
		case 'S': cie->flags |= VX_DWARF_UNWIND_CIE_F_SIGNAL; continue;
		default: vx_log_debug_in(kEntryFn, "Unrecognized augmentation character %c", ch); continue;
		}
		// The capacity check comes before the store, so aug_items is never written past
		// VX_DWARF_UNWIND_CIE_AUG_ITEMS entries.
		if (cie->aug_count == VX_DWARF_UNWIND_CIE_AUG_ITEMS) {
			vx_log_error_in(kEntryFn, "CIE %#llx has invalid augmentation string",
			    static_cast<unsigned long long>(cie->offset));
			return fail(error, "augmentation item count exceeded maximum size", 0);
		}
		cie->aug_items[cie->aug_count++] = item;
	}
	return true;
}

// The augmentation data, item by item, inside [c, data end).
bool cie_augmentation_data(vx_dwarf_unwind_parse_cursor *pc, vx_dwarf_unwind_cie *cie, vxi::Cursor &c, vx_error *error)
{
	uint64_t len;
	if (!c.uleb128(len))
		return fail(error, "truncated augmentation data length", c.offset());
	vx_log_debug_in(kEntryFn, "CIE %#llx has %#llx bytes of augmentation data",
	    static_cast<unsigned long long>(cie->offset), static_cast<unsigned long long>(len));
	size_t data_start = c.offset();
	// The declared length must fit in what remains of the entry.
	if (len > c.remaining())
		return fail(error, "augmentation data runs past its entry", len);
	// Items read only within the augmentation data.
	vx_dwarf_unwind_bytes saved = pc->cursor;
	// pc->cursor is bounded to the data's end while items are read, because the personality
	// pointer is read through pc->cursor; it is restored afterwards.
	pc->cursor.u_end = pc->cursor.start + data_start + len;
	vxi::Cursor d = c;
	bool ok = true;
	for (uint32_t i = 0; ok && i < cie->aug_count; i++) {
		// Peeked only for the log line; it is 0 when nothing is left, in which case encoding_byte
		// then fails.
		uint8_t byte = d.offset() < data_start + len ? d.here()[0] : 0;
		switch (cie->aug_items[i]) {
		case VX_DWARF_UNWIND_CIE_AUG_LSDA:
			ok = encoding_byte(d, &cie->lsda_encoding, "invalid LSDA encoding", error);
			if (ok)
				log_encoding(cie, "LSDA", &cie->lsda_encoding, byte);
			break;
		case VX_DWARF_UNWIND_CIE_AUG_PERSONALITY:
			ok = encoding_byte(d, &cie->personality_encoding, "invalid personality encoding", error);
			if (ok) {
				log_encoding(cie, "personality", &cie->personality_encoding, byte);
				// The working cursor d is committed before the pointer read and rebuilt from
				// pc->cursor after it, so the next item starts past the pointer. A failed pointer
				// read is only logged, and d then resumes right after the encoding byte.
				vxi::cfi_commit(pc->cursor, d);
				vx_error ignored{};
				if (!vx_dwarf_unwind_parse_address_eh(pc, &cie->personality_fn, &cie->personality_encoding,
					nullptr, false, &ignored))
					vx_log_debug_in(kEntryFn, "Failed to parse personality function for CIE %#llx",
					    static_cast<unsigned long long>(cie->offset));
				d = vxi::cfi_window(pc->cursor);
			}
			break;
		case VX_DWARF_UNWIND_CIE_AUG_PTR_ENCODING:
			ok = encoding_byte(d, &cie->ptr_encoding, "invalid pointer encoding", error);
			if (ok)
				log_encoding(cie, "pointer", &cie->ptr_encoding, byte);
			break;
		default: break;
		}
	}
	pc->cursor = saved;
	// Parsing resumes after the data, whatever the items used.
	c.seek(data_start + len);
	return ok;
}

// Parses the CIE body after its id: the version (1 to 4), the augmentation string, the address and
// segment sizes, and the code and data factors. Then come the return column, the augmentation
// data, and finally the initial instructions as the CIE's default row.
bool parse_cie(vx_dwarf_unwind_parse_cursor *pc, vxi::Cursor &c, vx_dwarf_unwind_cie *cie, vx_error *error)
{
	if (!c.u8(cie->version) || cie->version < 1 || cie->version > 4)
		return fail(error, "version not supported", cie->version);
	vx_log_debug_in(kEntryFn, "CIE %#llx has version %u", static_cast<unsigned long long>(cie->offset), cie->version);
	std::string_view aug;
	if (!c.cstr(aug))
		return fail(error, "truncated augmentation string", c.offset());
	if (!cie_augmentation(cie, aug, error))
		return false;
	// 8 and 0 are defaults. Only a version 4 CIE outside .eh_frame stores these fields, and they
	// must then be 4 or 8, and 0.
	cie->address_size = 8;
	cie->segment_size = 0;
	if (!(pc->flags & VX_DWARF_UNWIND_P_EH) && cie->version == 4) {
		if (!c.u8(cie->address_size) || (cie->address_size != 4 && cie->address_size != 8))
			return fail(error, "invalid address size", cie->address_size);
		if (!c.u8(cie->segment_size) || cie->segment_size != 0)
			return fail(error, "CIE has unsupported segment size", cie->segment_size);
	}
	if (!c.uleb128(cie->code_factor) || !c.sleb128(cie->data_factor))
		return fail(error, "truncated CIE", c.offset());
	uint64_t ret;
	// Versions 1 and 2 hold the return column in one byte, stored as it is. Later versions hold a
	// ULEB128 that is mapped to the architecture's register id and range-checked.
	if (cie->version <= 2) {
		uint8_t b;
		if (!c.u8(b))
			return fail(error, "truncated CIE", c.offset());
		cie->return_reg = b;
	} else {
		if (!c.uleb128(ret))
			return fail(error, "truncated CIE", c.offset());
		vx_register_id_t id = pc->arch->dwarf_register_id(static_cast<int64_t>(ret));
		if (id < 0 || static_cast<size_t>(id) >= pc->arch->n_registers)
			return fail(error, "invalid return register", ret);
		cie->return_reg = id;
	}
	if ((cie->flags & VX_DWARF_UNWIND_CIE_F_AUG_DATA) && !cie_augmentation_data(pc, cie, c, error))
		return false;
	// Rule parsing reads from pc->cursor, so the position after the augmentation data is committed
	// first. The remaining bytes up to the entry end are the initial instructions, parsed with the
	// CIE flag set; the previous flags are restored afterwards.
	vxi::cfi_commit(pc->cursor, c);
	uint32_t saved = pc->flags;
	pc->flags |= VX_DWARF_UNWIND_P_CIE;
	bool ok = true;
	while (ok && pc->cursor.cursor < pc->cursor.u_end)
		ok = vx_dwarf_unwind_parse_rule(pc, cie, &cie->default_rule, nullptr, cie->class_, error);
	pc->flags = saved;
	if (!ok) {
		vx_log_debug_in(kEntryFn, "Failed to parse default rule for CIE %#llx: %s",
		    static_cast<unsigned long long>(cie->offset), error->message);
		return false;
	}
	vx_log_debug_in(kEntryFn,
	    "CIE DWARF%d version=%u offset=%#llx length=%#llx address_size=%u segment_size=%u code_factor=%d "
	    "data_factor=%d return_reg=%u",
	    cie->class_ == VX_DWARF_DEBUG_CLASS_64 ? 64 : 32, cie->version, static_cast<unsigned long long>(cie->offset),
	    static_cast<unsigned long long>(cie->length), cie->address_size, cie->segment_size,
	    static_cast<int>(cie->code_factor), static_cast<int>(cie->data_factor), static_cast<unsigned>(cie->return_reg));
	return true;
}

// LSDA and personality start as omitted, so a CIE whose string lacks 'L' or 'P' reports none; the
// default row gets its initial state.
void cie_empty(vx_dwarf_unwind_cie *cie, uint64_t offset, uint64_t length, vx_dwarf_debug_class class_)
{
	*cie = {};
	cie->offset = offset;
	cie->length = length;
	cie->class_ = class_;
	cie->lsda_encoding.flags = VX_DWARF_UNWIND_PE_F_OMIT;
	cie->personality_encoding.flags = VX_DWARF_UNWIND_PE_F_OMIT;
	vx_dwarf_unwind_rule_data_init(&cie->default_rule);
}

} // namespace

// Parses the entry at pc->cursor: the length (32-bit, or 64-bit after the 0xffffffff escape), then
// the id, then the CIE or FDE body. A zero length is the terminator and returns DONE, and the
// entry's type must be in allowed. After a parsed body, whether it succeeded or failed, the cursor
// ends at the entry's end, so a caller can step past a bad entry.
enum vx_dwarf_unwind_parse_result vx_dwarf_unwind_parse_entry(vx_dwarf_unwind_parse_cursor *pc, uint32_t allowed,
    vx_dwarf_unwind_entry *entry, vx_dwarf_unwind_parse_type *type, vx_error *error)
{
	vx_dwarf_unwind_bytes &b = pc->cursor;
	// u_end is reset to the section end because the previous entry left it narrowed to that
	// entry's end.
	b.u_end = b.end;
	vxi::Cursor c = vxi::cfi_window(b);
	uint64_t offset = c.offset();
	uint32_t len32;
	uint64_t length;
	vx_dwarf_debug_class class_ = VX_DWARF_DEBUG_CLASS_32;
	if (!c.u32(len32)) {
		vx_error_set(error, "truncated entry length", offset);
		return VX_DWARF_UNWIND_PARSE_FAILURE;
	}
	length = len32;
	// Example: bytes ff ff ff ff followed by a 64-bit length select the 64-bit class, which widens
	// a .debug_frame id to 8 bytes.
	if (len32 == 0xffffffffu) {
		class_ = VX_DWARF_DEBUG_CLASS_64;
		if (!c.u64(length)) {
			vx_error_set(error, "truncated entry length", offset);
			return VX_DWARF_UNWIND_PARSE_FAILURE;
		}
	}
	if (length == 0) {
		vxi::cfi_commit(b, c);
		vx_log_debug("Reached end of unwind section at offset %#llx", static_cast<unsigned long long>(offset));
		if (b.cursor < b.end)
			vx_log_error("Unwind section terminated early at offset %#llx", static_cast<unsigned long long>(offset));
		return VX_DWARF_UNWIND_PARSE_DONE;
	}
	// An entry that runs past the section is refused: nothing outside is read.
	if (length > c.remaining()) {
		vx_error_set(error, "entry runs past the section end", offset);
		return VX_DWARF_UNWIND_PARSE_FAILURE;
	}
	// u_end becomes the entry's end: the position after the length field plus length. The window
	// is then rebuilt over that narrowed range and moved back to the first byte after the length
	// field, where the id starts.
	b.u_end = b.start + c.offset() + length;
	c = vxi::cfi_window(b);
	c.seek(b.u_end - b.start - length);
	uint64_t id_pos = c.offset();
	uint64_t id;
	bool eh = (pc->flags & VX_DWARF_UNWIND_P_EH) != 0;
	if (!c.uint_n(eh || class_ == VX_DWARF_DEBUG_CLASS_32 ? 4 : 8, id)) {
		vx_error_set(error, "truncated CIE id", offset);
		return VX_DWARF_UNWIND_PARSE_FAILURE;
	}
	// .eh_frame marks a CIE with id 0; .debug_frame marks one with all ones at the class's width,
	// 0xffffffff or 0xffffffffffffffff.
	bool is_cie = eh ? id == 0 : (class_ == VX_DWARF_DEBUG_CLASS_32 ? id == 0xffffffffu : id == ~uint64_t(0));
	vx_dwarf_unwind_parse_type found = is_cie ? VX_DWARF_UNWIND_PARSE_T_CIE : VX_DWARF_UNWIND_PARSE_T_FDE;
	if (!(allowed & found)) {
		vx_error_set(error, "unexpected entry type", 0);
		return VX_DWARF_UNWIND_PARSE_FAILURE;
	}
	bool ok;
	if (is_cie) {
		cie_empty(&entry->cie, offset, length, class_);
		ok = parse_cie(pc, c, &entry->cie, error);
		if (!ok)
			vx_log_error("Failed to parse CIE from offset %#llx: %s", static_cast<unsigned long long>(offset),
			    error->message);
	} else {
		uint64_t cie_offset = id;
		if (eh) {
			// The CIE lies id bytes before this field; below the section start is corrupt.
			if (id > id_pos) {
				vx_error_set(error, "FDE has invalid CIE offset", id);
				vx_log_error("Failed to parse FDE from offset %#llx: %s", static_cast<unsigned long long>(offset),
				    error->message);
				return VX_DWARF_UNWIND_PARSE_FAILURE;
			}
			// Example: an id of 0x20 read at position 0x120 points at the CIE at 0x100; an id
			// larger than the position would point before the section start.
			cie_offset = id_pos - id;
		}
		// The FDE body is parsed from pc->cursor, so the position after the id is committed first.
		vxi::cfi_commit(b, c);
		ok = vx_dwarf_unwind_parse_fde(pc, class_, offset, length, cie_offset, &entry->fde, error);
		if (!ok)
			vx_log_error("Failed to parse FDE from offset %#llx: %s", static_cast<unsigned long long>(offset),
			    error->message);
	}
	// The next entry follows this one, whatever was consumed.
	b.cursor = b.u_end;
	if (!ok)
		return VX_DWARF_UNWIND_PARSE_FAILURE;
	*type = found;
	return VX_DWARF_UNWIND_PARSE_SUCCESS;
}
