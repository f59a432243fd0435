// The writers: a converter lays a SYMB file out on a seekable stream with
// these, strings first, tables next, the header last.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "symb/symb.h"
#include "vx/cursor.h"

namespace {

template <typename T>
void put(std::ostream &out, const T &value)
{
	// Writes the object's raw bytes in host layout, padding included.
	out.write(reinterpret_cast<const char *>(&value), sizeof(value));
}

uint64_t position(std::ostream &out)
{
	auto p = out.tellp();
	// A failed tellp, which reports -1, reads as position 0.
	return p < 0 ? 0 : static_cast<uint64_t>(p);
}

// Positions the stream at pos, filling any gap past the current end with
// zeros (string streams cannot seek past their end; files read the gap as
// zeros anyway).
void seek_to(std::ostream &out, uint64_t pos)
{
	// Seeking to the end first lets the loop measure the real end before padding.
	out.seekp(0, std::ios::end);
	for (uint64_t end = position(out); end < pos; end++)
		out.put('\0');
	// A 10-byte stream given seek_to(16) gets 6 zero bytes and is left at 16; seek_to(4) writes
	// nothing and leaves it at 4.
	out.seekp(static_cast<std::streamoff>(pos));
}

uint64_t offset_of(const StringMap &strings, const std::string &s)
{
	auto it = strings.find(s);
	// Strings missing from the map get offset 0.
	return it != strings.end() ? it->second : 0;
}

// The caller's programming errors stop the process, as an assertion would.
void require(bool condition, const char *text)
{
	if (!condition) {
		fprintf(stderr, "symb: assertion failed: %s\n", text);
		abort();
	}
}

// The end of the file as the header describes it.
uint64_t described_end(const symb_header &h)
{
	uint64_t end = 0;
	auto extend = [&](uint64_t offset, uint64_t count, uint64_t size) {
		// Absent tables (offset 0) and tables whose end would overflow 64 bits are skipped. Three
		// 40-byte records at 0x200 end at 0x278.
		if (offset == 0 || (count != 0 && count > (UINT64_MAX - offset) / size))
			return;
		end = std::max(end, offset + count * size);
	};
	// The string table counts as one record of string_table_size bytes.
	extend(h.string_table, 1, h.string_table_size);
	extend(h.files, h.file_count, sizeof(symb_file));
	extend(h.functions, h.function_count, symb_func_stride(h.version));
	extend(h.public_functions, h.public_function_count, sizeof(symb_public));
	extend(h.windows_frame_info, h.windows_frame_info_count, sizeof(symb_nested_window_frame_info));
	extend(h.cfi_initial_rules, h.cfi_initial_rule_count, sizeof(symb_cfi_rule));
	extend(h.cfi_delta_rules, h.cfi_delta_rule_count, sizeof(symb_cfi_delta_rule));
	extend(h.sections, h.section_count, sizeof(symb_section));
	return end;
}

} // namespace

// Must run before any other writer. It adds the header's strings to the map with a placeholder
// offset, then writes every map entry in map order, each ending in a zero byte, from
// SYMB_STRING_TABLE_OFFSET on, storing each entry's real offset. Every string a later writer looks
// up must already be in the map; names added after this call keep offset 0.
void symb_write_string_table(std::ostream &out, symb_header &header, StringMap &strings, const std::string &os,
    const std::string &arch, const std::string &debug_id, const std::string &debug_file,
    const std::string &code_id, const std::string &code_file)
{
	for (const std::string *s : {&os, &arch, &debug_id, &debug_file})
		strings.emplace(*s, 0);
	// An absent code id or file is offset 0, not the offset of "".
	if (!code_id.empty())
		strings.emplace(code_id, 0);
	if (!code_file.empty())
		strings.emplace(code_file, 0);
	seek_to(out, SYMB_STRING_TABLE_OFFSET);
	header.string_table = SYMB_STRING_TABLE_OFFSET;
	uint64_t pos = SYMB_STRING_TABLE_OFFSET;
	for (auto &[text, offset] : strings) {
		offset = pos;
		out.write(text.c_str(), static_cast<std::streamsize>(text.size() + 1));
		pos += text.size() + 1;
	}
	// Rounds up to 8 bytes: 0x10d becomes 0x110, and seek_to fills the gap with zeros.
	uint64_t end = (pos + 7) & ~uint64_t(7);
	header.string_table_size = end - SYMB_STRING_TABLE_OFFSET;
	seek_to(out, end);
	// The version is set here, so symb_write_sections_header's check requires this call first.
	header.version = SYMB_VERSION_CURRENT;
	header.os = offset_of(strings, os);
	header.arch = offset_of(strings, arch);
	header.debug_id = offset_of(strings, debug_id);
	header.debug_file = offset_of(strings, debug_file);
	header.code_id = code_id.empty() ? 0 : offset_of(strings, code_id);
	header.code_file = code_file.empty() ? 0 : offset_of(strings, code_file);
}

// Call this last, after every table is written, because the header's offsets and counts come from
// the earlier calls.
void symb_write_header(std::ostream &out, symb_header &header)
{
	std::memcpy(header.magic, "SYMB", 4);
	// Tables the header describes but nobody wrote (or the string table's
	// padding) read as zeros rather than past the end of the file.
	seek_to(out, described_end(header));
	// The header goes at offset 0, into the gap seek_to left before the string table.
	out.seekp(0);
	put(out, header);
}

void symb_write_files_header(std::ostream &out, symb_header &header, uint64_t count)
{
	// The table starts at the current position, so the caller must next write exactly count
	// records back to back.
	header.files = position(out);
	header.file_count = count;
}

void symb_write_files(std::ostream &out, symb_header &header, const std::map<int32_t, std::string> &files,
    const StringMap &strings)
{
	symb_write_files_header(out, header, files.size());
	for (const auto &[index, name] : files)
		symb_write_file_record(out, index, name, strings);
}

void symb_write_file_record(std::ostream &out, int32_t index, const std::string &name, const StringMap &strings)
{
	symb_file f{index, 0, offset_of(strings, name)};
	put(out, f);
}

uint64_t symb_write_functions_header(std::ostream &out, symb_header &header, uint64_t count)
{
	header.functions = position(out);
	header.function_count = count;
	// Returns the position just past the function table; the caller passes it as *line_position to
	// the first symb_write_function_header.
	return header.functions + count * sizeof(symb_func_inline);
}

// For each function, this places its lines and then its inlines at *line_position, writes the
// record into slot index of the function table and leaves the stream at the start of its lines.
// The lines follow, then the inline records, and *line_position is advanced past both. If a line
// took 16 bytes and an inline 32, two lines and one inline at 0x1000 put the inlines at 0x1020 and
// the next function's data at 0x1040.
void symb_write_function_header(std::ostream &out, const symb_header &header, uint64_t index,
    uint64_t *line_position, symb_func_inline *record, uint64_t *inline_position, const StringMap &strings,
    const std::string &name, uint32_t address, uint32_t size, int32_t parameter_size, uint32_t line_count,
    uint32_t inline_count)
{
	*record = {};
	record->name = offset_of(strings, name);
	record->address = address;
	record->size = size;
	record->parameter_size = parameter_size;
	record->line_count = line_count;
	record->inline_count = inline_count;
	*inline_position = *line_position + uint64_t(line_count) * sizeof(symb_line);
	// With a zero count the offset stays 0, which the reader treats as absent.
	if (line_count != 0)
		record->lines = *line_position;
	if (inline_count != 0)
		record->inlines = *inline_position;
	seek_to(out, header.functions + index * sizeof(symb_func_inline));
	put(out, *record);
	seek_to(out, *line_position);
	*line_position = *inline_position + uint64_t(inline_count) * sizeof(symb_inline);
}

void symb_write_function_line(std::ostream &out, uint32_t address, uint32_t size, int32_t file_id, int32_t line)
{
	put(out, symb_line{address, size, file_id, line});
}

void symb_generate_inline_record(symb_inline *record, uint32_t address, uint32_t size, int32_t line,
    uint8_t nesting_level, uint8_t flags)
{
	*record = {};
	record->address = address;
	record->size = size;
	record->line = line;
	record->nesting_level = nesting_level;
	record->flags = flags;
	// -1 and all-ones stand for no source and no caller file until an origin is set.
	record->source_file_id = -1;
	record->caller_file_id = ~uint32_t(0);
	record->name = SYMB_INLINE_NO_NAME;
}

void symb_update_inline_record_with_origin(symb_inline *record, StringMap &strings, int32_t source_file_id,
    const std::string &name)
{
	record->source_file_id = source_file_id;
	// emplace returns the existing offset, or stores 0 for a name not yet in the table.
	record->name = strings.emplace(name, 0).first->second;
}

void symb_write_inline_record(std::ostream &out, const symb_inline &record)
{
	put(out, record);
}

void symb_write_public_header(std::ostream &out, symb_header &header, uint64_t count)
{
	header.public_functions = position(out);
	header.public_function_count = count;
}

void symb_write_public_function(std::ostream &out, uint32_t address, int32_t parameter_size,
    const StringMap &strings, const std::string &name)
{
	put(out, symb_public{offset_of(strings, name), address, parameter_size});
}

uint64_t symb_write_wfi_header(std::ostream &out, symb_header &header, uint64_t count)
{
	header.windows_frame_info = position(out);
	header.windows_frame_info_count = count;
	return header.windows_frame_info;
}

void symb_write_wfi_record(std::ostream &out, uint32_t base, uint32_t address, uint64_t map, uint64_t map_count,
    const symb_window_frame_info &info)
{
	symb_nested_window_frame_info f_wfi{};
	// A record with address 0 carries only the map fields; all others stay zero.
	if (address != 0) {
		static_cast<symb_window_frame_info &>(f_wfi) = info;
		f_wfi.padding = 0;
		f_wfi.base = base;
		f_wfi.address = address;
	}
	f_wfi.map = map;
	f_wfi.map_count = map_count;
	// Exactly one must hold: a child map has a nonzero count and offset, and a leaf has both zero.
	// Anything else aborts.
	require((f_wfi.map_count > 0) ^ (f_wfi.map == 0), "(f_wfi.map_count > 0) ^ (f_wfi.map == 0)");
	put(out, f_wfi);
}

void symb_write_cfi_headers(std::ostream &out, symb_header &header, uint64_t initial_count, uint64_t delta_count)
{
	header.cfi_initial_rules = position(out);
	header.cfi_initial_rule_count = initial_count;
	// Delta rules follow the initial rules directly, so all initial rules must be written before
	// any delta.
	header.cfi_delta_rules = header.cfi_initial_rules + initial_count * sizeof(symb_cfi_rule);
	header.cfi_delta_rule_count = delta_count;
}

void symb_write_cfi_init(std::ostream &out, uint32_t base, uint32_t size, const StringMap &strings,
    const std::string &rule)
{
	put(out, symb_cfi_rule{base, size, offset_of(strings, rule)});
}

void symb_write_cfi_delta(std::ostream &out, uint32_t address, const StringMap &strings, const std::string &rule)
{
	put(out, symb_cfi_delta_rule{address, 0, offset_of(strings, rule)});
}

void symb_write_sections_header(std::ostream &out, symb_header &header, uint64_t count)
{
	// Aborts unless symb_write_string_table has already set the version.
	require(header.version >= 2, "SYMB_V2(header) != NULL && \"Must be a V2 header.\"");
	header.section_count = count;
	// A zero count leaves the sections offset as it was.
	if (count != 0)
		header.sections = position(out);
}

void symb_write_sections(std::ostream &out, symb_header &header, const sym_info &info)
{
	symb_write_sections_header(out, header, info.sections.size());
	for (const symb_section &s : info.sections)
		symb_write_section_record(out, s.virtaddr, s.rawsize);
}

void symb_write_section_record(std::ostream &out, uint64_t virtaddr, uint64_t rawsize)
{
	put(out, symb_section{virtaddr, rawsize});
}
