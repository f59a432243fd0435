// The whole-file bounds check run before a file of unknown origin is read.
#include "symb_reader.h"
#include "symb_wfi.h"

namespace {

// Holds the reader, the validated header and the string table's end, all fixed by symb_validate
// before any check runs.
struct Validator {
	const SymbReader &r;
	const symb_header_v1 &h;
	uint64_t end; // end of the string table

	// Needs at least the first byte inside the table; string_relocate then checks the rest.
	bool string(uint64_t offset) const { return offset + 1 <= end && r.string_relocate(offset) != nullptr; }

	// A table that is present lies in the file; an absent one is fine.
	std::optional<SymbReader::Table> table(uint64_t offset, uint64_t count, uint64_t stride, bool &ok) const
	{
		// Offset 0 marks the table as absent, whatever its count.
		if (offset == 0) {
			ok = true;
			return std::nullopt;
		}
		auto t = r.table(offset, count, stride);
		ok = t.has_value();
		return t;
	}

	// With absent_ok, offset 0 passes as "no name": what the writers give a
	// public symbol whose name was never collected.
	bool strings_of(uint64_t offset, uint64_t count, uint64_t stride, uint64_t name_at, bool absent_ok = false) const
	{
		bool ok;
		auto t = table(offset, count, stride, ok);
		if (!ok)
			return false;
		for (uint64_t i = 0; t && i < t->count; i++) {
			uint64_t name;
			// The name field is read at name_at inside each record, straight from the image, after
			// table() has placed the records inside it.
			std::memcpy(&name, r.relocate(t->offset) + i * stride + name_at, sizeof(name));
			if (!(absent_ok && name == 0) && !string(name))
				return false;
		}
		return true;
	}

	// Each function's name must resolve. Its line table, and from version 3 its inline table, must
	// lie in the image when both offset and count are nonzero. A function table outside the image
	// makes the result false.
	bool functions() const
	{
		bool ok;
		auto t = table(h.functions, h.function_count, symb_func_stride(h.version), ok);
		for (uint64_t i = 0; ok && t && i < t->count; i++) {
			symb_func_inline f = r.record<symb_func_inline>(*t, i);
			if (!string(f.name))
				return false;
			if (f.lines != 0 && f.line_count != 0 && !r.table(f.lines, f.line_count, sizeof(symb_line)))
				return false;
			if (h.version >= 3 && f.inlines != 0 && f.inline_count != 0 &&
			    !r.table(f.inlines, f.inline_count, sizeof(symb_inline)))
				return false;
		}
		return ok;
	}

	bool frame_info(const symb_validate_options *options) const
	{
		// An expected count of zero turns the count check off.
		if (options != nullptr && options->expected_windows_frame_info_count != 0 &&
		    h.windows_frame_info_count != options->expected_windows_frame_info_count)
			return false;
		if (h.windows_frame_info == 0)
			return true;
		// A file of N bytes allows at most N / sizeof(symb_nested_window_frame_info) visits, so
		// tables that refer to each other exhaust the budget and the walk ends.
		uint64_t budget = symb_wfi_budget(r);
		return symb_wfi_walk(r, h.windows_frame_info, h.windows_frame_info_count, budget,
		    [&](const SymbWfiVisit &v) {
			    // Program strings are checked only for records in child tables, not for the
			    // records of the starting table.
			    if (v.depth == 0)
				    return true;
			    return v.info.program_string == 0 || string(v.info.program_string);
		    });
	}

	bool sections() const
	{
		const symb_header_v2 *h2 = r.header_v2();
		if (h.version < 2)
			return true;
		// A version-2 or later header needs the whole v2 header inside the image.
		if (h2 == nullptr)
			return false;
		return h2->sections == 0 || h2->section_count == 0 ||
		       r.table(h2->sections, h2->section_count, sizeof(symb_section)).has_value();
	}
};

} // namespace

// Checks run in order: the header, then the string table's placement and final zero byte, then the
// header's strings, then each table. The first failure returns false, and options may be null.
bool symb_validate(const void *memory, size_t size, const symb_validate_options *options)
{
	SymbReader r(memory, size);
	if (!r.validate_header() || r.header_v1() == nullptr)
		return false;
	const symb_header_v1 &h = *r.header_v1();
	// The string table lies in the file and its last byte ends a string.
	if (h.string_table_size == 0 || !vxi::range_ok(h.string_table, h.string_table_size, size) ||
	    r.memory()[h.string_table + h.string_table_size - 1] != 0 || h.string_table < SYMB_STRING_TABLE_OFFSET)
		return false;
	// end is one past the table's last byte, the zero that ends every string in it.
	Validator v{r, h, h.string_table + h.string_table_size};
	if (!v.string(h.os) || !v.string(h.arch) || !v.string(h.debug_id) || !v.string(h.debug_file))
		return false;
	// These are checked only when both are nonzero; if either is 0, both are skipped.
	if (h.code_id != 0 && h.code_file != 0 && (!v.string(h.code_id) || !v.string(h.code_file)))
		return false;
	return v.strings_of(h.files, h.file_count, sizeof(symb_file), offsetof(symb_file, name)) &&
	       v.strings_of(h.public_functions, h.public_function_count, sizeof(symb_public),
	           offsetof(symb_public, name), true) &&
	       v.strings_of(h.cfi_initial_rules, h.cfi_initial_rule_count, sizeof(symb_cfi_rule),
	           offsetof(symb_cfi_rule, rule)) &&
	       v.strings_of(h.cfi_delta_rules, h.cfi_delta_rule_count, sizeof(symb_cfi_delta_rule),
	           offsetof(symb_cfi_delta_rule, rule)) &&
	       v.functions() && v.frame_info(options) && v.sections();
}
