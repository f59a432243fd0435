// The text dump: a SYMB image back into the text symbol-file form.
#include <cinttypes>
#include <cstdarg>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "symb/symb.h"
#include "symb_reader.h"
#include "symb_wfi.h"

namespace {

// Each step returns false at the first string or table that cannot be resolved, and the stream is
// left in a failed state. run() uses && to stop there.
class Dumper {
public:
	// symb_read checks that header_v1() is non-null before constructing a Dumper.
	Dumper(const SymbReader &r, std::ostream &out) : r_(r), h_(*r.header_v1()), out_(out) {}

	bool run()
	{
		return module() && sections() && files() && functions_and_publics() && frame_info() && cfi();
	}

private:
	// A string outside the string table ends the dump: the stream goes bad
	// and nothing more is written.
	bool string(uint64_t offset, const char *&out)
	{
		out = r_.string_relocate(offset);
		if (out == nullptr)
			out_.setstate(std::ios::badbit);
		return out != nullptr;
	}
	// vsnprintf truncates at 255 characters. Names and rule texts go through end_line instead, so
	// only the numeric prefix passes through this buffer.
	void line(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
	{
		char buffer[256];
		va_list ap;
		va_start(ap, fmt);
		vsnprintf(buffer, sizeof(buffer), fmt, ap);
		va_end(ap);
		out_ << buffer;
	}
	// Flushing each line makes a write error visible in the stream state at the line that caused
	// it.
	bool end_line(const char *tail)
	{
		out_ << tail << '\n';
		out_.flush();
		return static_cast<bool>(out_);
	}
	// A present table must lie in the image.
	bool table(uint64_t offset, uint64_t count, uint64_t stride, SymbReader::Table &t)
	{
		// An absent table leaves t empty and returns true, so the caller's loop runs zero times.
		t = {};
		if (offset == 0 || count == 0)
			return true;
		auto found = r_.table(offset, count, stride);
		if (!found)
			out_.setstate(std::ios::badbit);
		else
			t = *found;
		return found.has_value();
	}

	bool module()
	{
		const char *os, *arch, *id, *file;
		if (!string(h_.os, os) || !string(h_.arch, arch) || !string(h_.debug_id, id) || !string(h_.debug_file, file))
			return false;
		out_ << "MODULE " << os << ' ' << arch << ' ' << id << ' ';
		if (!end_line(file))
			return false;
		// The INFO CODE_ID line is written only when both offsets are non-zero.
		if (h_.code_id == 0 || h_.code_file == 0)
			return true;
		const char *code_id, *code_file;
		if (!string(h_.code_id, code_id) || !string(h_.code_file, code_file))
			return false;
		out_ << "INFO CODE_ID " << code_id << ' ';
		return end_line(code_file);
	}

	bool sections()
	{
		const symb_header_v2 *h2 = r_.header_v2();
		if (h2 == nullptr || h2->sections == 0 || h2->section_count == 0)
			return true;
		SymbReader::Table t;
		if (!table(h2->sections, h2->section_count, sizeof(symb_section), t))
			return false;
		for (uint64_t i = 0; i < t.count; i++) {
			auto s = r_.record<symb_section>(t, i);
			line("INFO SECTION %" PRIx64 " virtaddr %" PRIx64 " rawsize %" PRIx64, i, s.virtaddr, s.rawsize);
			if (!end_line(""))
				return false;
		}
		return true;
	}

	bool files()
	{
		SymbReader::Table t;
		if (!table(h_.files, h_.file_count, sizeof(symb_file), t))
			return false;
		for (uint64_t i = 0; i < t.count; i++) {
			auto f = r_.record<symb_file>(t, i);
			const char *name;
			if (!string(f.name, name))
				return false;
			line("FILE %d ", f.index);
			if (!end_line(name))
				return false;
		}
		return true;
	}

	bool function(const symb_func_inline &f)
	{
		const char *name;
		if (!string(f.name, name))
			return false;
		// Casting to unsigned prints a negative parameter size as its 32-bit hex, so -4 prints as
		// fffffffc.
		line("FUNC %x %x %x ", f.address, f.size, static_cast<uint32_t>(f.parameter_size));
		if (!end_line(name))
			return false;
		SymbReader::Table lines;
		if (f.line_count != 0 && !table(f.lines, f.line_count, sizeof(symb_line), lines))
			return false;
		for (uint64_t i = 0; i < lines.count; i++) {
			auto l = r_.record<symb_line>(lines, i);
			line("%x %x %d %d", l.address, l.size, l.line, l.source_file_id);
			if (!end_line(""))
				return false;
		}
		// Before version 3 the inline fields are not part of the record, so they are ignored.
		if (h_.version < 3 || f.inline_count == 0)
			return true;
		SymbReader::Table inlines;
		if (!table(f.inlines, f.inline_count, sizeof(symb_inline), inlines))
			return false;
		for (uint64_t i = 0; i < inlines.count; i++) {
			auto in = r_.record<symb_inline>(inlines, i);
			// All ones is the record's own "no name"; any other offset
			// must lie in the string table.
			const char *iname = "";
			if (in.name != SYMB_INLINE_NO_NAME && !string(in.name, iname))
				return false;
			line("I %x %x %d %d %x ", in.address, in.size, in.line, in.source_file_id, in.nesting_level);
			if (!end_line(iname))
				return false;
		}
		return true;
	}

	bool public_symbol(const symb_public &p)
	{
		const char *name;
		if (!string(p.name, name))
			return false;
		line("PUBLIC %x %x ", p.address, static_cast<uint32_t>(p.parameter_size));
		return end_line(name);
	}

	// Functions and publics merged by address, a function first on a tie.
	bool functions_and_publics()
	{
		SymbReader::Table fs, ps;
		if (!table(h_.functions, h_.function_count, symb_func_stride(h_.version), fs) ||
		    !table(h_.public_functions, h_.public_function_count, sizeof(symb_public), ps))
			return false;
		uint64_t i = 0, j = 0;
		while (i < fs.count || j < ps.count) {
			// This is a merge of two address-ordered tables. Functions at 0x10 and 0x30 with
			// publics at 0x10 and 0x20 print FUNC 10, PUBLIC 10, PUBLIC 20, FUNC 30.
			bool take_function = j == ps.count ||
			    (i < fs.count && r_.record<symb_func>(fs, i).address <= r_.record<symb_public>(ps, j).address);
			bool ok = take_function ? function(r_.record<symb_func_inline>(fs, i++))
			                        : public_symbol(r_.record<symb_public>(ps, j++));
			if (!ok)
				return false;
		}
		return true;
	}

	bool frame_info()
	{
		SymbReader::Table top;
		if (!table(h_.windows_frame_info, h_.windows_frame_info_count, sizeof(symb_nested_window_frame_info), top))
			return false;
		// The budget is computed once and passed to each walk.
		uint64_t budget = symb_wfi_budget(r_);
		// Top-level records are visited from last to first.
		for (uint64_t k = top.count; k-- > 0;) {
			auto parent = r_.record<symb_nested_window_frame_info>(top, k);
			bool ok = symb_wfi_walk(r_, parent.map, parent.map_count, budget,
			    [&](const SymbWfiVisit &v) { return stack_win(v.info); });
			if (!ok) {
				out_.setstate(std::ios::badbit);
				return false;
			}
		}
		return true;
	}

	bool stack_win(const symb_nested_window_frame_info &w)
	{
		// Since address is inclusive, base 0x1000 with address 0x10ff prints a size of 0x100.
		line("STACK WIN %x %x %x %x %x %x %x %x %x ", static_cast<uint32_t>(w.type), w.base,
		    static_cast<uint32_t>(w.address + 1 - w.base), w.prolog_size, w.epilog_size, w.parameter_size,
		    w.saved_register_size, w.local_size, w.max_stack_size);
		// Without a program string the line ends with the has-program flag 0 followed by
		// allocates_base_pointer as 0 or 1; with one, it ends with "1" and the program text.
		if (w.program_string == 0)
			return end_line(w.allocates_base_pointer ? "0 1" : "0 0");
		const char *program;
		if (!string(w.program_string, program))
			return false;
		out_ << "1 ";
		return end_line(program);
	}

	bool cfi()
	{
		SymbReader::Table init, delta;
		if (!table(h_.cfi_initial_rules, h_.cfi_initial_rule_count, sizeof(symb_cfi_rule), init) ||
		    !table(h_.cfi_delta_rules, h_.cfi_delta_rule_count, sizeof(symb_cfi_delta_rule), delta))
			return false;
		// j carries over between initial rules, because the delta table is walked once in address
		// order.
		uint64_t j = 0;
		for (uint64_t i = 0; i < init.count; i++) {
			auto rule = r_.record<symb_cfi_rule>(init, i);
			const char *text;
			if (!string(rule.rule, text))
				return false;
			line("STACK CFI INIT %x %x ", rule.base, rule.size);
			if (!end_line(text))
				return false;
			// The end is computed in 64 bits so that base 0xffffff00 with size 0x200 does not wrap
			// to a small value. With base 0x100 and size 0x20, deltas at 0x104 and 0x110 print,
			// and one at 0x120 stops the loop.
			uint64_t end = uint64_t(rule.base) + rule.size;
			while (j < delta.count && r_.record<symb_cfi_delta_rule>(delta, j).address < rule.base)
				j++;
			for (; j < delta.count; j++) {
				auto d = r_.record<symb_cfi_delta_rule>(delta, j);
				if (d.address >= end)
					break;
				if (!string(d.rule, text))
					return false;
				line("STACK CFI %x ", d.address);
				if (!end_line(text))
					return false;
			}
		}
		return true;
	}

	const SymbReader &r_;
	const symb_header_v1 &h_;
	std::ostream &out_;
};

void header_dump(const SymbReader &r)
{
	const symb_header_v1 &h = *r.header_v1();
	fprintf(stderr, "SYMB header version = %d\n", h.version);
	// The twenty uint64_t fields from os onward are read as one array, and names follows their
	// declaration order.
	const uint64_t *fields = &h.os;
	static const char *const names[] = {"os", "arch", "debug_id", "debug_file", "code_id", "code_file",
	    "string_table", "string_table_size", "files", "file_count", "functions", "function_count",
	    "public_functions", "public_function_count", "windows_frame_info", "windows_frame_info_count",
	    "cfi_initial_rules", "cfi_initial_rule_count", "cfi_delta_rules", "cfi_delta_rule_count"};
	for (size_t i = 0; i < std::size(names); i++)
		fprintf(stderr, ".%s = %ju\n", names[i], static_cast<uintmax_t>(fields[i]));
	if (const symb_header_v2 *h2 = r.header_v2()) {
		fprintf(stderr, ".sections = %ju\n", static_cast<uintmax_t>(h2->sections));
		fprintf(stderr, ".section_count = %ju\n", static_cast<uintmax_t>(h2->section_count));
	}
	if (const symb_header_v4 *h4 = r.header_v4())
		fprintf(stderr, ".input_file_size = %ju\n", static_cast<uintmax_t>(h4->input_file_size));
}

} // namespace

// Setting SYMB_HEADER_DUMP prints the header fields to stderr, and adding SYMB_HEADER_DUMP_ONLY
// skips the text dump and returns success.
bool symb_read(const void *memory, size_t size, std::ostream &out, uint64_t *input_file_size)
{
	SymbReader r(memory, size);
	if (!r.validate_header())
		return false;
	const symb_header_v4 *h4 = r.header_v4();
	// input_file_size is left untouched when the image has no version-4 header.
	if (input_file_size != nullptr && h4 != nullptr)
		*input_file_size = h4->input_file_size;
	if (r.header_v1() == nullptr) {
		out.setstate(std::ios::badbit);
		return false;
	}
	if (getenv("SYMB_HEADER_DUMP") != nullptr) {
		header_dump(r);
		if (getenv("SYMB_HEADER_DUMP_ONLY") != nullptr)
			return true;
	}
	return Dumper(r, out).run();
}
