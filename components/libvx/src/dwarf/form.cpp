// Decoding one attribute value by its form. Every read is bounded by the
// unit end; string offsets are checked against their section.
#include "vx/internal/dwarf.h"
#include "vx/internal/log.h"

namespace {

using namespace vxi::dwarf;
using vxi::dwarf::FormResult;

// Deepest chain of DW_FORM_indirect followed.
constexpr unsigned kMaxIndirect = 4;

// A string at offset in a section, or null when outside it.
const char *section_string(const vx_dwarf_section &s, uint64_t offset)
{
	// An absent section gives null; otherwise the cursor over the section yields the string at
	// offset.
	if (s.start == nullptr)
		return nullptr;
	vxi::Cursor c(s.start, static_cast<size_t>(s.end - s.start));
	return c.cstr_at(offset);
}

void set_string(vx_dwarf_die_attr &out, const char *text)
{
	out.value = reinterpret_cast<uintptr_t>(text);
	// length excludes the terminating NUL.
	out.length = strlen(text);
}

// Bytes of a form that is skipped without a value; 0 for LEB128 ones,
// -1 for forms this table does not cover.
int skipped_width(uint64_t form, unsigned offset_size)
{
	switch (form) {
	case FORM_strx1: case FORM_addrx1: return 1;
	case FORM_strx2: case FORM_addrx2: return 2;
	case FORM_strx3: case FORM_addrx3: return 3;
	case FORM_strx4: case FORM_addrx4: case FORM_ref_sup4: return 4;
	case FORM_ref_sup8: return 8;
	case FORM_data16: return 16;
	// strp_sup holds a section offset, 4 bytes in 32-bit DWARF and 8 in 64-bit.
	case FORM_strp_sup: return static_cast<int>(offset_size);
	case FORM_strx: case FORM_addrx: case FORM_loclistx: case FORM_rnglistx:
	// These index forms are a single ULEB128.
	case FORM_GNU_addr_index: case FORM_GNU_str_index: return 0;
	default: return -1;
	}
}

const char *unsupported_message(uint64_t form)
{
	switch (form) {
	case FORM_strx: return "DW_FORM_strx unsupported.";
	case FORM_addrx: return "DW_FORM_addrx unsupported.";
	case FORM_ref_sup4: return "DW_FORM_ref_sup4 unsupported.";
	case FORM_strp_sup: return "DW_FORM_strp_sup unsupported.";
	case FORM_data16: return "DW_FORM_data16 unsupported.";
	case FORM_loclistx: return "DW_FORM_loclistx unsupported.";
	case FORM_rnglistx: return "DW_FORM_rnglistx unsupported.";
	case FORM_ref_sup8: return "DW_FORM_ref_sup8 unsupported.";
	case FORM_strx1: return "DW_FORM_strx1 unsupported.";
	case FORM_strx2: return "DW_FORM_strx2 unsupported.";
	case FORM_strx3: return "DW_FORM_strx3 unsupported.";
	case FORM_strx4: return "DW_FORM_strx4 unsupported.";
	case FORM_addrx1: return "DW_FORM_addrx1 unsupported.";
	case FORM_addrx2: return "DW_FORM_addrx2 unsupported.";
	case FORM_addrx3: return "DW_FORM_addrx3 unsupported.";
	case FORM_addrx4: return "DW_FORM_addrx4 unsupported.";
	case FORM_GNU_addr_index: return "DW_FORM_GNU_addr_index unsupported.";
	case FORM_GNU_str_index: return "DW_FORM_GNU_str_index unsupported.";
	// Covers exactly the forms skipped_width sizes, so the warning in skip_unsupported always gets
	// a text.
	default: return nullptr;
	}
}

// The split-DWARF, supplementary and 16-byte forms: consumed, value 0.
FormResult skip_unsupported(const FormContext &ctx, uint64_t form, int width)
{
	uint64_t ignored;
	// Width 0 reads one ULEB128; running past the unit end gives truncated and no warning.
	bool ok = width == 0 ? ctx.cursor.uleb128(ignored) : ctx.cursor.skip(static_cast<uint64_t>(width));
	if (!ok)
		return FormResult::truncated;
	vx_log_warning_in("vx_dwarf_die_read", "%s", unsupported_message(form));
	// The bytes are consumed so the next attribute starts at the right place.
	return FormResult::unsupported;
}

// Fails as truncated when length bytes do not fit before the unit end.
FormResult block(vxi::Cursor &c, uint64_t length, vx_dwarf_die_attr &out)
{
	std::span<const uint8_t> bytes;
	if (!c.bytes(length, bytes))
		return FormResult::truncated;
	// The value points at the block inside the section bytes rather than at a copy.
	out.value = reinterpret_cast<uintptr_t>(bytes.data());
	out.length = length;
	return FormResult::ok;
}

FormResult block_form(vxi::Cursor &c, uint64_t form, vx_dwarf_die_attr &out)
{
	uint64_t length = 0;
	// The length prefix is 1, 2 or 4 bytes for block1/2/4 and a ULEB128 for block and exprloc.
	bool ok = form == FORM_block1 ? c.uint_n(1, length)
	    : form == FORM_block2     ? c.uint_n(2, length)
	    : form == FORM_block4     ? c.uint_n(4, length)
	                              : c.uleb128(length);
	return ok ? block(c, length, out) : FormResult::truncated;
}

FormResult fixed(vxi::Cursor &c, unsigned width, vx_dwarf_die_attr &out)
{
	return c.uint_n(width, out.value) ? FormResult::ok : FormResult::truncated;
}

FormResult strp(const FormContext &ctx, const vx_dwarf_section &s, const char *missing,
    vx_dwarf_die_attr &out, bool &string)
{
	uint64_t offset;
	// offset_size is 4 in 32-bit DWARF and 8 in 64-bit DWARF.
	if (!ctx.cursor.uint_n(ctx.offset_size, offset))
		return FormResult::truncated;
	// Only line_strp passes a message; a strp with no debug_str falls through to the
	// out-of-section warning.
	if (s.start == nullptr && missing != nullptr) {
		vx_log_warning_in("vx_dwarf_die_read", "%s", missing);
		return FormResult::unsupported;
	}
	const char *text = section_string(s, offset);
	if (text == nullptr) {
		vx_log_warning_in("vx_dwarf_die_read", "String offset %#llx is outside its section.",
		    static_cast<unsigned long long>(offset));
		return FormResult::unsupported;
	}
	set_string(out, text);
	string = true;
	return FormResult::ok;
}

FormResult alternate_ref(const FormContext &ctx, vx_dwarf_die_attr &out)
{
	// The offset into the alternate file is kept raw, not shifted by unit_start.
	if (!ctx.cursor.uint_n(ctx.offset_size, out.value))
		return FormResult::truncated;
	vx_log_debug_in("vx_dwarf_die_read", "ref_alt: %#llx %llu", static_cast<unsigned long long>(out.value),
	    static_cast<unsigned long long>(out.value));
	if (ctx.dwarf->alternate == nullptr) {
		vx_log_warning_in("vx_dwarf_die_read", "FORM_GNU_ref_alt encountered but missing alternate section file.");
		// Unsupported, but form_decode keeps the offset read for the GNU alt forms.
		return FormResult::unsupported;
	}
	return FormResult::ok;
}

FormResult alternate_strp(const FormContext &ctx, vx_dwarf_die_attr &out, bool &string)
{
	if (!ctx.cursor.uint_n(ctx.offset_size, out.value))
		return FormResult::truncated;
	if (ctx.dwarf->alternate == nullptr) {
		vx_log_warning_in("vx_dwarf_die_read", "FORM_GNU_strp_alt encountered but missing alternate section file.");
		return FormResult::unsupported;
	}
	const char *text = section_string(ctx.dwarf->alternate->debug_str, out.value);
	if (text == nullptr) {
		vx_log_warning_in("vx_dwarf_die_read", "String offset %#llx is outside its section.",
		    static_cast<unsigned long long>(out.value));
		return FormResult::unsupported;
	}
	// On success value changes from the offset to the string pointer; length stays as form_decode
	// cleared it.
	out.value = reinterpret_cast<uintptr_t>(text);
	string = true;
	return FormResult::ok;
}

// Declared ahead because decode and indirect call each other.
FormResult decode(const FormContext &ctx, uint64_t form, int64_t implicit_const, vx_dwarf_die_attr &out,
    bool &string, unsigned indirections);

// The named form's bytes are consumed; its value is not used.
FormResult indirect(const FormContext &ctx, unsigned indirections)
{
	uint64_t named;
	if (!ctx.cursor.uleb128(named))
		return FormResult::truncated;
	vx_dwarf_die_attr ignored{};
	bool string = false;
	// form_decode starts at depth 0, so at most four levels of DW_FORM_indirect are followed and a
	// fifth gives unknown.
	FormResult r = indirections >= kMaxIndirect
	    ? FormResult::unknown
	    : decode(ctx, named, 0, ignored, string, indirections + 1);
	// The decoded value is discarded, so even success is reported as unsupported; truncated and
	// unknown pass through.
	if (r == FormResult::ok || r == FormResult::unsupported) {
		vx_log_warning_in("vx_dwarf_die_read", "DW_FORM_indirect unsupported.");
		return FormResult::unsupported;
	}
	return r;
}

FormResult decode(const FormContext &ctx, uint64_t form, int64_t implicit_const, vx_dwarf_die_attr &out,
    bool &string, unsigned indirections)
{
	vxi::Cursor &c = ctx.cursor;
	switch (form) {
	case FORM_addr: {
		FormResult r = fixed(c, ctx.address_size, out);
		if (r == FormResult::ok)
			out.value += ctx.dwarf->relocate;
		return r;
	}
	case FORM_block1: case FORM_block2: case FORM_block4: case FORM_block: case FORM_exprloc:
		// exprloc shares block's ULEB128 length prefix.
		return block_form(c, form == FORM_exprloc ? FORM_block : form, out);
	case FORM_data1: case FORM_flag: case FORM_ref1:
	case FORM_data2: case FORM_ref2:
	case FORM_data4: case FORM_ref4:
	case FORM_data8: case FORM_ref8: case FORM_ref_sig8: {
		// Indexed by DWARF form code: data2 0x05, data4 0x06, data8 0x07, data1 0x0b, flag 0x0c,
		// ref1..ref8 0x11..0x14; ref_sig8 0x20 lies past the table and is handled apart.
		static constexpr unsigned kWidth[] = {0, 0, 0, 0, 0, 2, 4, 8, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 2, 4, 8};
		unsigned width = form == FORM_ref_sig8 ? 8 : kWidth[form];
		FormResult r = fixed(c, width, out);
		// Unit-relative references become section offsets: ref4 0x2a in a unit starting at 0x1000
		// gives 0x102a; ref_sig8 is a signature and is left alone.
		if (r == FormResult::ok && form >= FORM_ref1 && form <= FORM_ref8)
			out.value += ctx.unit_start;
		return r;
	}
	case FORM_string: {
		std::string_view text;
		if (!c.cstr(text))
			return FormResult::truncated;
		// Points at the string inside the section bytes.
		out.value = reinterpret_cast<uintptr_t>(text.data());
		out.length = text.size();
		string = true;
		return FormResult::ok;
	}
	case FORM_sdata: {
		int64_t v;
		if (!c.sleb128(v))
			return FormResult::truncated;
		// Negative values are stored as their two's-complement bits.
		out.value = static_cast<uint64_t>(v);
		return FormResult::ok;
	}
	case FORM_udata:
		return c.uleb128(out.value) ? FormResult::ok : FormResult::truncated;
	case FORM_ref_udata:
		if (!c.uleb128(out.value))
			return FormResult::truncated;
		// The same unit_start shift applies to the ULEB128 reference.
		out.value += ctx.unit_start;
		return FormResult::ok;
	case FORM_strp:
		return strp(ctx, ctx.dwarf->debug_str, nullptr, out, string);
	case FORM_line_strp:
		return strp(ctx, ctx.dwarf->debug_line_str,
		    "DW_FORM_line_strp encountered but missing debug_line_str section.", out, string);
	case FORM_ref_addr:
		// DWARF 2 sized it as an address, later versions as an offset.
		return fixed(c, ctx.version == 2 ? ctx.address_size : ctx.offset_size, out);
	// A section offset, 4 or 8 bytes by offset_size, kept unrelocated.
	case FORM_sec_offset:
		return fixed(c, ctx.offset_size, out);
	case FORM_flag_present:
		// flag_present and implicit_const consume no bytes; the latter's value comes from the
		// caller's implicit_const.
		out.value = 1;
		return FormResult::ok;
	case FORM_implicit_const:
		out.value = static_cast<uint64_t>(implicit_const);
		return FormResult::ok;
	case FORM_indirect:
		return indirect(ctx, indirections);
	case FORM_GNU_ref_alt:
		return alternate_ref(ctx, out);
	case FORM_GNU_strp_alt:
		return alternate_strp(ctx, out, string);
	default: {
		int width = skipped_width(form, ctx.offset_size);
		// Known but unhandled forms are skipped; anything else is unknown, and no bytes are
		// consumed for it.
		if (width >= 0)
			return skip_unsupported(ctx, form, width);
		vx_log_error_in("vx_dwarf_die_read", "Unknown form: %llu", static_cast<unsigned long long>(form));
		return FormResult::unknown;
	}
	}
}

} // namespace

namespace vxi::dwarf {

// Decodes one attribute value of the given form at the context's cursor and reports how that went.
FormResult form_decode(const FormContext &ctx, uint64_t form, int64_t implicit_const, vx_dwarf_die_attr &out,
    bool &string)
{
	// Both outputs start cleared, so each form only sets what it decodes.
	out = {};
	string = false;
	FormResult r = decode(ctx, form, implicit_const, out, string, 0);
	// Unsupported results are cleared to 0, except the two GNU alt forms, which keep the offset
	// they read.
	if (r == FormResult::unsupported && form != FORM_GNU_ref_alt && form != FORM_GNU_strp_alt)
		out = {};
	// string is true only for an ok result.
	if (r != FormResult::ok)
		string = false;
	return r;
}

} // namespace vxi::dwarf
