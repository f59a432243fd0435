// Pointer encodings of .eh_frame and the unwinder's set-up over one section.
#include <cinttypes>

#include "vx/bf.h"
#include "vx/internal/dwarf_unwind.h"
#include "vx/internal/log.h"
#include "vx/process.h"

namespace {

// The table is indexed directly by the enumerator's value, so its order must follow the
// representation numbering. Any value of 5 or more reads as "unknown" rather than reaching past
// the table.
const char *rep_name(vx_dwarf_unwind_pe_rep rep)
{
	static const char *const names[] = {"absptr", "leb128", "data2", "data4", "data8"};
	return static_cast<unsigned>(rep) < 5 ? names[rep] : "unknown";
}

// Same scheme as rep_name, for the relative mode: values 0 to 4 index the table and any other
// value gives "unknown".
const char *rel_name(vx_dwarf_unwind_pe_rel rel)
{
	static const char *const names[] = {"absptr", "pcrel", "textrel", "datarel", "funcrel"};
	return static_cast<unsigned>(rel) < 5 ? names[rel] : "unknown";
}

// Absolute and indirect pointers are as wide as the file's addresses,
// whatever the length format of the entry that holds them: ld64 writes
// 8-byte pointers in entries of a 32-bit length. 0 for an unknown class.
size_t address_width(const vx_dwarf_unwind_parse_cursor *pc)
{
	switch (pc->unwind->parse.expr_context.class_) {
	case VX_DWARF_DEBUG_CLASS_64: return 8;
	case VX_DWARF_DEBUG_CLASS_32: return 4;
	}
	return 0;
}

bool invalid_class(const vx_dwarf_unwind_parse_cursor *pc, vx_error *error)
{
	vx_error_set(error, "invalid size class", pc->unwind->parse.expr_context.class_);
	return false;
}

// Reads only the raw stored value in the encoding's representation, advancing c; no base or
// indirection is applied here. Signed data2 and data4 values are sign-extended to 64 bits, and LEB
// uses the signed or unsigned decoder by the same flag. absptr takes the file's address width. A
// short read sets "truncated encoded address" with the cursor's offset.
bool read_rep(vxi::Cursor &c, const vx_dwarf_unwind_parse_cursor *pc, const vx_dwarf_unwind_ptr_encoding *e,
    uint64_t &out, vx_error *error)
{
	bool sign = (e->flags & VX_DWARF_UNWIND_PE_F_SIGNED) != 0;
	bool ok;
	switch (e->rep) {
	case VX_DWARF_UNWIND_PE_REP_ABS:
		if (address_width(pc) == 0)
			return invalid_class(pc, error);
		ok = c.uint_n(address_width(pc), out);
		break;
	case VX_DWARF_UNWIND_PE_REP_LEB:
		if (sign) {
			int64_t v = 0;
			ok = c.sleb128(v);
			out = static_cast<uint64_t>(v);
		} else {
			ok = c.uleb128(out);
		}
		break;
	case VX_DWARF_UNWIND_PE_REP_DATA2:
		ok = c.uint_n(2, out);
		if (ok && sign)
			out = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(out)));
		break;
	case VX_DWARF_UNWIND_PE_REP_DATA4:
		ok = c.uint_n(4, out);
		if (ok && sign)
			out = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(out)));
		break;
	case VX_DWARF_UNWIND_PE_REP_DATA8:
		ok = c.uint_n(8, out);
		break;
	default:
		vx_error_set(error, "unsupported address type", e->rep);
		return false;
	}
	if (!ok)
		vx_error_set(error, "truncated encoded address", static_cast<uint64_t>(c.offset()));
	return ok;
}

} // namespace

// Splits the encoding byte into fields: bits 0-2 are the representation (0 to 4 accepted), bit 3
// is the signed flag, bits 4-6 are the relative mode (0 to 4 accepted) and bit 7 is indirect.
// Example: 0x1b gives rep 3 (data4), signed, rel 1 (pcrel). The struct is cleared first, so a
// rejected byte leaves a zeroed encoding.
bool vx_dwarf_unwind_parse_ptr_encoding(vx_dwarf_unwind_ptr_encoding *encoding, uint8_t byte)
{
	*encoding = {};
	// 0xff must be tested before the split: its low bits are 7, which would otherwise be rejected
	// as an invalid representation.
	if (byte == 0xff) {
		encoding->flags = VX_DWARF_UNWIND_PE_F_OMIT;
		return true;
	}
	unsigned rep = byte & 0x07;
	if (rep > 4) {
		vx_log_debug("Invalid pointer encoding type %u", rep);
		return false;
	}
	unsigned rel = (byte & 0x70) >> 4;
	if (rel > 4) {
		// Logged shifted back into place, as the bits appear in the byte.
		vx_log_debug("Invalid pointer encoding mod %u", rel << 4);
		return false;
	}
	encoding->rep = static_cast<vx_dwarf_unwind_pe_rep>(rep);
	encoding->rel = static_cast<vx_dwarf_unwind_pe_rel>(rel);
	if (byte & 0x08)
		encoding->flags |= VX_DWARF_UNWIND_PE_F_SIGNED;
	if (byte & 0x80)
		encoding->flags |= VX_DWARF_UNWIND_PE_F_INDIRECT;
	return true;
}

const char *vx_dwarf_unwind_pe_rep_name(vx_dwarf_unwind_pe_rep rep) { return rep_name(rep); }
const char *vx_dwarf_unwind_pe_rel_name(vx_dwarf_unwind_pe_rel rel) { return rel_name(rel); }

// Raw read only, for callers that resolve the value themselves, for example through
// vx_dwarf_unwind_resolve_pointer with a field address of their own.
bool vx_dwarf_unwind_read_pointer(const vx_dwarf_unwind_parse_cursor *pc, vxi::Cursor &c,
    const vx_dwarf_unwind_ptr_encoding *encoding, uint64_t *value, vx_error *error)
{
	return read_rep(c, pc, encoding, *value, error);
}

// Reads and resolves the pointer at pc->cursor. The window is committed back only after a
// successful read, so a failed read leaves pc->cursor where it was. With length set, the value is
// a length and is returned without any base.
bool vx_dwarf_unwind_parse_address_eh(vx_dwarf_unwind_parse_cursor *pc, uint64_t *address,
    const vx_dwarf_unwind_ptr_encoding *encoding, const vx_dwarf_unwind_fde *fde, bool length, vx_error *error)
{
	vxi::Cursor c = vxi::cfi_window(pc->cursor);
	// The field's own run-time address, for pc-relative values.
	uint64_t field = pc->section_addr + c.offset();
	uint64_t value = 0;
	if (!read_rep(c, pc, encoding, value, error))
		return false;
	vxi::cfi_commit(pc->cursor, c);
	if (length) {
		vx_log_debug("Length is %#llx", static_cast<unsigned long long>(value));
		*address = value;
		return true;
	}
	return vx_dwarf_unwind_resolve_pointer(pc, field, value, encoding, fde, address, error);
}

// Adds the base that the relative mode selects to the raw value. For indirect encodings, the sum
// is then replaced by the address-sized word the process holds at it. funcrel needs an FDE, so it
// fails while a CIE is being parsed.
bool vx_dwarf_unwind_resolve_pointer(const vx_dwarf_unwind_parse_cursor *pc, uint64_t field, uint64_t value,
    const vx_dwarf_unwind_ptr_encoding *encoding, const vx_dwarf_unwind_fde *fde, uint64_t *address,
    vx_error *error)
{
	uint64_t base;
	switch (encoding->rel) {
	case VX_DWARF_UNWIND_PE_REL_ABS:
		vx_log_debug("absptr: %#llx", static_cast<unsigned long long>(value));
		base = 0;
		break;
	case VX_DWARF_UNWIND_PE_REL_PC:
		base = field;
		vx_log_debug("pcrel: %lld + %#llx = %#llx", static_cast<long long>(value), static_cast<unsigned long long>(base),
		    static_cast<unsigned long long>(base + value));
		break;
	case VX_DWARF_UNWIND_PE_REL_TEXT:
		base = pc->unwind->parse.text_offset;
		vx_log_debug("textrel: %lld + %#llx = %#llx", static_cast<long long>(value),
		    static_cast<unsigned long long>(base), static_cast<unsigned long long>(base + value));
		break;
	case VX_DWARF_UNWIND_PE_REL_DATA:
		base = pc->section_addr;
		vx_log_debug("datarel: %lld + %#llx = %#llx", static_cast<long long>(value),
		    static_cast<unsigned long long>(base), static_cast<unsigned long long>(base + value));
		break;
	case VX_DWARF_UNWIND_PE_REL_FUNC:
		if (fde == nullptr) {
			vx_error_set(error, "encountered funcrel address outside of FDE", 0);
			return false;
		}
		base = fde->range.start;
		vx_log_debug("funcrel: %lld + %#llx = %#llx", static_cast<long long>(value),
		    static_cast<unsigned long long>(base), static_cast<unsigned long long>(base + value));
		break;
	default:
		vx_error_set(error, "unsupported address modifier", encoding->rel);
		return false;
	}
	// Unsigned addition wraps, so sign-extended negative values subtract: pcrel with field 0x1000
	// and value -16 gives 0xff0.
	value += base;
	if (encoding->flags & VX_DWARF_UNWIND_PE_F_INDIRECT) {
		size_t width = address_width(pc);
		if (width == 0)
			return invalid_class(pc, error);
		uint64_t target = 0;
		// An indirect pointer needs a live process, and a read shorter than the address width is
		// an error rather than a partial value.
		if (pc->process == nullptr ||
		    vx_process_read(pc->process, value, &target, width, error) != static_cast<ssize_t>(width)) {
			vx_log_error("Failed to read FDE address, from %#llx", static_cast<unsigned long long>(value));
			vx_error_set(error, "incomplete read", value);
			return false;
		}
		value = target;
	}
	*address = value;
	return true;
}

// Points the unwinder at the whole section: the cursor spans it from its start, and section_addr
// is bf->map plus the section offset. The expression context comes from the file. The EH bit of
// flags is mirrored into the parse flags, which choose the .eh_frame form of entry ids.
void vx_dwarf_unwind_populate(struct vx_dwarf_unwind *unwind, const char *name, vx_bf *bf, const uint8_t *data_start,
    const uint8_t *data_end, uint64_t section_offset, uint32_t flags)
{
	unwind->name = name;
	unwind->parse.cursor = {data_start, data_start, data_end, data_end};
	unwind->parse.section_offset = section_offset;
	unwind->parse.section_addr = bf->map + section_offset;
	unwind->flags = flags;
	unwind->parse.flags = (flags & VX_DWARF_UNWIND_F_EH) ? uint32_t(VX_DWARF_UNWIND_P_EH) : 0u;
	unwind->resources = 0;
	unwind->bf = bf;
	unwind->parse.expr_context = {vx_bf_debug_class_get(bf), vx_bf_relocate(bf), bf->tls_base, bf->link_map};
	// textrel bases stay 0 unless the file has a text section whose stat succeeds; in that case
	// its offset is used.
	unwind->parse.text_offset = 0;
	if (vx_bf_section *text = vx_bf_get_text_section(bf)) {
		struct vx_bf_section_stat st{};
		if (vx_bf_section_stat(text, &st))
			unwind->parse.text_offset = st.offset;
	}
	vx_log_debug("Populated unwinder with %s at %#llx (%llu bytes)", name,
	    static_cast<unsigned long long>(section_offset), static_cast<unsigned long long>(data_end - data_start));
}
