/*
 * Turns a Module description into SYMB test data in two forms, and fills a Module from an ELF
 * program. write_symb collects every string into one StringMap and writes the string table first,
 * so later writers can look up each string's offset. It then writes files, functions with their
 * line and inline records, publics, nested frame tables, CFI and sections, and writes the
 * accumulated header last. text_of prints the text the dump should give for the same module.
 * module_from_elf runs symbols before lines and inlines, because those two attach rows to
 * functions found by address; both share one FileIds, so they number files the same way.
 */
#include "symb_builder.h"

#include <algorithm>
#include <cinttypes>
#include <regex>
#include <sstream>

#include "fixture.h"

namespace symb::test {

const char *const kInlineProgram = R"(#include <stdio.h>
volatile int sink;
static inline __attribute__((always_inline)) int leaf_add(int a, int b)
{
	sink = a;
	return a * 3 + b;
}
static inline __attribute__((always_inline)) int middle(int x)
{
	int s = 0;
	for (int i = 0; i < x; i++)
		s += leaf_add(i, x);
	return s;
}
__attribute__((noinline)) int spin(const char *ready)
{
	FILE *f = fopen(ready, "w");
	if (f) {
		fputs("ready", f);
		fclose(f);
	}
	for (;;)
		sink++;
}
__attribute__((noinline)) int worker(int n, const char *ready)
{
	if (ready)
		return spin(ready) + n;
	return middle(n) + leaf_add(n, 1);
}
__attribute__((noinline)) int outer(int n, const char *ready)
{
	int r = worker(n + 1, ready);
	return r * 2 + sink;
}
int main(int argc, char **argv)
{
	printf("%d\n", outer(argc, argc > 1 ? argv[1] : 0));
	return 0;
}
)";

namespace {

// Walks the frame tree depth-first and registers each non-empty program string with a placeholder
// 0. write_frame_table later looks these strings up with strings.at, so every program it writes
// must have been collected here first.
void collect_frame_strings(const std::vector<FrameInfo> &list, StringMap &strings)
{
	for (const FrameInfo &f : list) {
		if (!f.program.empty())
			strings.emplace(f.program, 0);
		collect_frame_strings(f.children, strings);
	}
}

// Counts the bytes of a table plus all its descendant tables, one symb_nested_window_frame_info
// per record. For example, two records where the first has three leaf children come to five
// records' worth.
uint64_t frame_table_size(const std::vector<FrameInfo> &list)
{
	uint64_t size = list.size() * sizeof(symb_nested_window_frame_info);
	for (const FrameInfo &f : list)
		size += frame_table_size(f.children);
	return size;
}

// A table's records, then each record's child table in order.
void write_frame_table(std::ostream &out, const std::vector<FrameInfo> &list, uint64_t at, const StringMap &strings)
{
	// Child tables start right after this table's records. Each record's child table is laid out
	// in record order, and each one is followed directly by its own descendants.
	uint64_t child = at + list.size() * sizeof(symb_nested_window_frame_info);
	for (const FrameInfo &f : list) {
		symb_window_frame_info info = f.info;
		info.program_string = f.program.empty() ? 0 : strings.at(f.program);
		// A record with no children gets child offset 0 and count 0.
		symb_write_wfi_record(out, f.base, f.address, f.children.empty() ? 0 : child, f.children.size(), info);
		// Skips the whole subtree, not just the child records. For [A{B,C}, D{E}], D's table
		// starts after A's table and after B's and C's subtrees.
		child += frame_table_size(f.children);
	}
	// Rewinds to the first child offset. Records reach the stream in sequence, so all of this
	// table's records must go out before any child table, and this pass must advance exactly as
	// the first one did.
	child = at + list.size() * sizeof(symb_nested_window_frame_info);
	for (const FrameInfo &f : list) {
		write_frame_table(out, f.children, child, strings);
		child += frame_table_size(f.children);
	}
}

// Lowercase hex with no prefix or padding: 255 becomes "ff".
std::string hex(uint64_t v)
{
	char b[32];
	snprintf(b, sizeof(b), "%" PRIx64, v);
	return b;
}

void frame_text(std::ostringstream &out, const std::vector<FrameInfo> &list)
{
	for (const FrameInfo &f : list) {
		const symb_window_frame_info &w = f.info;
		// The third field is a length, because address is the last covered byte: base 0x1000 with
		// address 0x100f prints 10.
		out << "STACK WIN " << hex(uint32_t(w.type)) << ' ' << hex(f.base) << ' ' << hex(uint32_t(f.address + 1 - f.base))
		    << ' ' << hex(w.prolog_size) << ' ' << hex(w.epilog_size) << ' ' << hex(w.parameter_size) << ' '
		    << hex(w.saved_register_size) << ' ' << hex(w.local_size) << ' ' << hex(w.max_stack_size) << ' ';
		// A record with a program string prints "1" and the program; otherwise it prints "0" and
		// the allocates_base_pointer flag.
		if (!f.program.empty())
			out << "1 " << f.program << '\n';
		else
			out << "0 " << (w.allocates_base_pointer ? 1 : 0) << '\n';
		// Children print directly after their parent, in preorder.
		frame_text(out, f.children);
	}
}

} // namespace

std::string write_symb(const Module &m)
{
	StringMap strings;
	for (const auto &[index, name] : m.files)
		strings.emplace(name, 0);
	for (const Function &f : m.functions) {
		strings.emplace(f.name, 0);
		for (const Inline &in : f.inlines)
			strings.emplace(in.name, 0);
	}
	for (const Public &p : m.publics)
		strings.emplace(p.name, 0);
	collect_frame_strings(m.frame_info, strings);
	// The total delta count over all rules goes to the CFI headers before any record is written.
	size_t deltas = 0;
	for (const CfiRule &r : m.cfi) {
		strings.emplace(r.rule, 0);
		for (const auto &d : r.deltas)
			strings.emplace(d.second, 0);
		deltas += r.deltas.size();
	}

	// The stream is opened for both reading and writing in binary, because line and inline tables
	// are placed at tracked positions and the end is sought again afterwards.
	std::stringstream out(std::ios::in | std::ios::out | std::ios::binary);
	symb_header header{};
	const sym_info &i = m.info;
	symb_write_string_table(out, header, strings, i.os, i.arch, i.debug_id, i.debug_file, i.code_id, i.code_file);
	symb_write_files(out, header, m.files, strings);

	// line_position starts where the first function's line table goes. Each function-header call
	// receives it by pointer, and k selects the header slot.
	uint64_t line_position = symb_write_functions_header(out, header, m.functions.size());
	for (size_t k = 0; k < m.functions.size(); k++) {
		const Function &f = m.functions[k];
		symb_func_inline record;
		uint64_t inline_position;
		symb_write_function_header(out, header, k, &line_position, &record, &inline_position, strings, f.name,
		    f.address, f.size, f.parameter_size, f.lines.size(), f.inlines.size());
		for (const Line &l : f.lines)
			symb_write_function_line(out, l.address, l.size, l.file, l.line);
		for (const Inline &in : f.inlines) {
			symb_inline rec;
			// The origin (call file and name) is filled in separately from the address, size, call
			// line and depth.
			symb_generate_inline_record(&rec, in.address, in.size, in.call_line, in.level, 0);
			symb_update_inline_record_with_origin(&rec, strings, in.call_file, in.name);
			symb_write_inline_record(out, rec);
		}
	}
	out.seekp(0, std::ios::end); // past the last line and inline tables

	symb_write_public_header(out, header, m.publics.size());
	for (const Public &p : m.publics)
		symb_write_public_function(out, p.address, p.parameter_size, strings, p.name);

	// Every table header is written, as a converter does: an empty table
	// gets the stream's position.
	uint64_t at = symb_write_wfi_header(out, header, m.frame_info.size());
	write_frame_table(out, m.frame_info, at, strings);

	// The headers take both counts up front. All init records are written before any delta, and
	// deltas follow in rule order.
	symb_write_cfi_headers(out, header, m.cfi.size(), deltas);
	for (const CfiRule &r : m.cfi)
		symb_write_cfi_init(out, r.base, r.size, strings, r.rule);
	for (const CfiRule &r : m.cfi)
		for (const auto &[address, rule] : r.deltas)
			symb_write_cfi_delta(out, address, strings, rule);

	symb_write_sections(out, header, m.info);
	// The input file size does not come from any writer, so it is set on the header just before
	// the header is written.
	header.input_file_size = m.input_file_size;
	symb_write_header(out, header);
	return out.str();
}

// Prints the module's text form in the order shown: MODULE, optional CODE_ID, sections, files,
// then functions and publics merged by address, frame records, and CFI.
std::string text_of(const Module &m)
{
	std::ostringstream out;
	const sym_info &i = m.info;
	out << "MODULE " << i.os << ' ' << i.arch << ' ' << i.debug_id << ' ' << i.debug_file << '\n';
	// CODE_ID is printed only when both the id and the file are set.
	if (!i.code_id.empty() && !i.code_file.empty())
		out << "INFO CODE_ID " << i.code_id << ' ' << i.code_file << '\n';
	for (size_t k = 0; k < i.sections.size(); k++)
		out << "INFO SECTION " << hex(k) << " virtaddr " << hex(i.sections[k].virtaddr) << " rawsize "
		    << hex(i.sections[k].rawsize) << '\n';
	for (const auto &[index, name] : m.files)
		out << "FILE " << index << ' ' << name << '\n';
	size_t fi = 0, pi = 0;
	while (fi < m.functions.size() || pi < m.publics.size()) {
		// A merge of two address-sorted lists in which the function wins a tie: a function and a
		// public both at 0x1000 print FUNC (with its lines and inlines) before PUBLIC.
		if (pi == m.publics.size() || (fi < m.functions.size() && m.functions[fi].address <= m.publics[pi].address)) {
			const Function &f = m.functions[fi++];
			out << "FUNC " << hex(f.address) << ' ' << hex(f.size) << ' ' << hex(uint32_t(f.parameter_size)) << ' '
			    << f.name << '\n';
			for (const Line &l : f.lines)
				out << hex(l.address) << ' ' << hex(l.size) << ' ' << l.line << ' ' << l.file << '\n';
			for (const Inline &in : f.inlines)
				out << "I " << hex(in.address) << ' ' << hex(in.size) << ' ' << in.call_line << ' ' << in.call_file
				    << ' ' << hex(in.level) << ' ' << in.name << '\n';
		} else {
			const Public &p = m.publics[pi++];
			out << "PUBLIC " << hex(p.address) << ' ' << hex(uint32_t(p.parameter_size)) << ' ' << p.name << '\n';
		}
	}
	// Top-level frame entries are walked from last to first, and only their children print; the
	// top-level entries themselves produce no line.
	for (size_t k = m.frame_info.size(); k-- > 0;)
		frame_text(out, m.frame_info[k].children);
	// Each rule's INIT line is followed by its own deltas, unlike the binary layout, which groups
	// all init records first.
	for (const CfiRule &r : m.cfi) {
		out << "STACK CFI INIT " << hex(r.base) << ' ' << hex(r.size) << ' ' << r.rule << '\n';
		for (const auto &[address, rule] : r.deltas)
			out << "STACK CFI " << hex(address) << ' ' << rule << '\n';
	}
	return out.str();
}

namespace {

using vxi::test::run;

std::string basename_of(const std::string &path)
{
	size_t slash = path.rfind('/');
	return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Numbers files by basename in first-seen order, so ids are dense from 0. "/a/x.c" then "/b/x.c"
// both get 0, and "y.c" then gets 1.
struct FileIds {
	std::map<std::string, int32_t> ids;
	int32_t of(const std::string &path)
	{
		std::string base = basename_of(path);
		auto it = ids.find(base);
		if (it != ids.end())
			return it->second;
		int32_t id = static_cast<int32_t>(ids.size());
		ids.emplace(base, id);
		return id;
	}
};

// Text symbols with a size: functions; the rest of the defined text
// symbols become publics.
void symbols(const std::filesystem::path &elf, Module &m)
{
	// nm -S prints address, size, type and name. Only text and weak types t, T, w and W are kept.
	std::istringstream in(run("nm -S --defined-only " + vxi::test::quote(elf.string())).out);
	std::regex sized(R"(^([0-9a-f]+) ([0-9a-f]+) ([tTwW]) (\S+)$)"), unsized(R"(^([0-9a-f]+) ([tTwW]) (\S+)$)");
	std::map<uint32_t, Function> functions;
	std::map<uint32_t, Public> publics;
	for (std::string line; std::getline(in, line);) {
		std::smatch s;
		// A sized line with size zero fails here and cannot match unsized, which expects three
		// fields, so zero-sized symbols are dropped. Addresses are cut to 32 bits.
		if (std::regex_match(line, s, sized) && std::stoull(s[2], nullptr, 16) != 0) {
			uint32_t a = static_cast<uint32_t>(std::stoull(s[1], nullptr, 16));
			functions.emplace(a, Function{s[4], a, static_cast<uint32_t>(std::stoull(s[2], nullptr, 16)), 0, {}, {}});
		} else if (std::regex_match(line, s, unsized)) {
			uint32_t a = static_cast<uint32_t>(std::stoull(s[1], nullptr, 16));
			publics.emplace(a, Public{s[3], a});
		}
	}
	// Address-keyed maps keep the first symbol at each address and yield address order, which the
	// Module's sorted lists require.
	for (auto &[a, f] : functions)
		m.functions.push_back(f);
	for (auto &[a, p] : publics)
		m.publics.push_back(p);
}

// Binary search over functions, which must be sorted by address. For a function at 0x400 of size
// 0x20, 0x41f finds it; 0x420 and 0x3ff find nothing, the latter through unsigned wrap-around.
Function *function_at(Module &m, uint32_t address)
{
	auto it = std::upper_bound(m.functions.begin(), m.functions.end(), address,
	    [](uint32_t a, const Function &f) { return a < f.address; });
	if (it == m.functions.begin())
		return nullptr;
	--it;
	return address - it->address < it->size ? &*it : nullptr;
}

// Each row holds from its address to the next row's; of several rows at one
// address the last one holds.
void lines(const std::filesystem::path &elf, Module &m, FileIds &ids)
{
	// Each row regex match captures the address, line, file index and the trailing flags text.
	std::istringstream in(run("llvm-dwarfdump-14 --debug-line " + vxi::test::quote(elf.string())).out);
	std::regex dir(R"(^include_directories\[\s*(\d+)\] = \"(.*)\"$)"), file(R"(^file_names\[\s*(\d+)\]:$)"),
	    name(R"(^\s+name: \"(.*)\"$)"),
	    row(R"(^0x([0-9a-f]{16})\s+(\d+)\s+\d+\s+(\d+)\s+\d+\s+\d+\s*(.*)$)");
	// Maps file index to name for the current line table; it is reset at each "debug_line["
	// header.
	std::map<int, std::string> files;
	int pending_file = -1;
	struct Row {
		uint64_t address;
		int32_t file, line;
		bool end;
	};
	std::vector<Row> sequence;
	// Turns one finished sequence into line records. Each row covers up to the next row's address;
	// an end_sequence row covers nothing. For a row at 0x400 with next 0x440 and a function at
	// 0x400 of size 0x30, the first record is 0x400 size 0x30. The range is cut at the function's
	// end, and bytes outside every function are stepped over one at a time.
	auto flush = [&]() {
		for (size_t k = 0; k + 1 < sequence.size(); k++) {
			const Row &r = sequence[k];
			uint64_t next = sequence[k + 1].address;
			for (uint64_t a = r.address; a < next && !r.end;) {
				Function *f = function_at(m, static_cast<uint32_t>(a));
				if (f == nullptr) {
					a++;
					continue;
				}
				uint64_t stop = std::min<uint64_t>(next, uint64_t(f->address) + f->size);
				f->lines.push_back({static_cast<uint32_t>(a), static_cast<uint32_t>(stop - a), r.file, r.line});
				a = stop;
			}
		}
		sequence.clear();
	};
	for (std::string line; std::getline(in, line);) {
		std::smatch s;
		if (line.starts_with("debug_line[")) {
			files.clear();
		} else if (std::regex_match(line, s, file)) {
			pending_file = std::stoi(s[1]);
		} else if (pending_file >= 0 && std::regex_match(line, s, name)) {
			files[pending_file] = s[1];
			pending_file = -1;
		} else if (std::regex_match(line, s, row)) {
			bool end = s[4].str().find("end_sequence") != std::string::npos;
			// An index with no name seen yields the empty name through operator[], and so gets its
			// own id.
			sequence.push_back({std::stoull(s[1], nullptr, 16), ids.of(files[std::stoi(s[3])]), std::stoi(s[2]), end});
			if (end)
				flush();
		}
		(void)dir;
	}
	// Sequences can arrive in any address order, so each function's lines are sorted at the end.
	for (Function &f : m.functions)
		std::sort(f.lines.begin(), f.lines.end(), [](const Line &a, const Line &b) { return a.address < b.address; });
}

// Every range of every inlined call, at its depth among inlined calls.
void inlines(const std::filesystem::path &elf, Module &m, FileIds &ids)
{
	std::istringstream in(run("llvm-dwarfdump-14 --debug-info " + vxi::test::quote(elf.string())).out);
	std::regex die(R"(^0x[0-9a-f]+:( +)(\S+)$)"), origin(R"(DW_AT_abstract_origin\s+\(0x[0-9a-f]+ \"(.*)\"\))"),
	    low(R"(DW_AT_low_pc\s+\(0x([0-9a-f]+)\))"), high(R"(DW_AT_high_pc\s+\(0x([0-9a-f]+)\))"),
	    range(R"(\[0x([0-9a-f]+), 0x([0-9a-f]+)\))"), call_file(R"(DW_AT_call_file\s+\(\"(.*)\"\))"),
	    call_line(R"(DW_AT_call_line\s+\((\d+)\))");
	// Holds the tag of each ancestor of the current DIE, indexed by depth.
	std::vector<std::string> tags; // by depth
	struct Pending {
		bool active = false;
		unsigned level = 0;
		std::string name, file;
		int line = 0;
		uint64_t low = 0, high = 0;
		std::vector<std::pair<uint64_t, uint64_t>> ranges;
	} p;
	auto finish = [&]() {
		if (!p.active)
			return;
		// A low/high pair adds one range only when high exceeds low; ranges read from range lists
		// are already in p.ranges.
		if (p.high > p.low)
			p.ranges.push_back({p.low, p.high});
		for (auto [lo, hi] : p.ranges) {
			Function *f = function_at(m, static_cast<uint32_t>(lo));
			// A range whose start lies in no function is dropped, and its size is not clipped to
			// the function.
			if (f != nullptr)
				f->inlines.push_back({static_cast<uint32_t>(lo), static_cast<uint32_t>(hi - lo), ids.of(p.file), p.line,
				    static_cast<uint8_t>(p.level), p.name});
		}
		p = Pending{};
	};
	for (std::string line; std::getline(in, line);) {
		std::smatch s;
		if (std::regex_match(line, s, die)) {
			// A DIE's attributes follow its header line, so the pending inlined call is finished
			// when the next DIE begins.
			finish();
			// Indentation grows by two per level after one leading space: 1 space gives depth 0, 3
			// spaces give depth 1.
			size_t depth = (s[1].length() - 1) / 2;
			// Truncating to depth drops siblings and deeper DIEs, leaving only ancestors.
			tags.resize(depth);
			if (s[2] == "DW_TAG_inlined_subroutine") {
				p.active = true;
				// The level counts inlined-call ancestors. With leaf_add inlined into middle,
				// itself inlined into worker, middle is level 0 and leaf_add level 1.
				p.level = static_cast<unsigned>(std::count(tags.begin(), tags.end(), "DW_TAG_inlined_subroutine"));
			}
			tags.push_back(s[2]);
			continue;
		}
		if (!p.active)
			continue;
		if (std::regex_search(line, s, origin))
			p.name = s[1];
		else if (std::regex_search(line, s, low))
			p.low = std::stoull(s[1], nullptr, 16);
		else if (std::regex_search(line, s, high))
			p.high = std::stoull(s[1], nullptr, 16);
		else if (std::regex_search(line, s, call_file))
			p.file = s[1];
		else if (std::regex_search(line, s, call_line))
			p.line = std::stoi(s[1]);
		else if (std::regex_search(line, s, range))
			p.ranges.push_back({std::stoull(s[1], nullptr, 16), std::stoull(s[2], nullptr, 16)});
	}
	finish();
}

// One readelf cell as a rule expression: "rsp+8" -> "rsp 8 +", "c-8" ->
// the value saved at CFA - 8.
std::string cell_expression(const std::string &cell, bool is_cfa)
{
	std::smatch s;
	static const std::regex reg_off(R"(^([a-z][a-z0-9]*)([+-]\d+)$)"), saved(R"(^c([+-]\d+)$)");
	// CFA cell register±offset becomes postfix: "sp+16" gives "sp 16 +" and "x29-8" gives "x29 -8
	// +".
	if (is_cfa && std::regex_match(cell, s, reg_off))
		return s[1].str() + " " + std::to_string(std::stol(s[2])) + " +";
	// A register saved at CFA±offset reads memory there: "c-16" gives ".cfa -16 + ^". Any other
	// form gives the empty string.
	if (!is_cfa && std::regex_match(cell, s, saved))
		return ".cfa " + std::to_string(std::stol(s[1])) + " + ^";
	return "";
}

} // namespace

// Pairs columns with cells by position and skips "u" cells. Any cell the rule language cannot
// express empties the whole rule. For columns CFA and ra with cells "sp+16" and "c-8", the result
// is ".cfa: sp 16 + .ra: .cfa -8 + ^".
std::string cfi_rule_text(const std::vector<std::string> &columns, const std::vector<std::string> &cells,
    const std::string &link_register)
{
	std::string rule;
	bool saved_ra = false;
	for (size_t k = 0; k < columns.size() && k < cells.size(); k++) {
		if (cells[k] == "u")
			continue;
		saved_ra |= columns[k] == "ra";
		std::string e = cell_expression(cells[k], columns[k] == "CFA");
		if (e.empty())
			return "";
		std::string target = columns[k] == "CFA" ? ".cfa" : columns[k] == "ra" ? ".ra" : columns[k];
		rule += (rule.empty() ? "" : " ") + target + ": " + e;
	}
	// The link register is appended only when no ra cell was given and the rule is non-empty: CFA
	// "sp+0" with x30 gives ".cfa: sp 0 + .ra: x30".
	if (!saved_ra && !rule.empty() && !link_register.empty())
		rule += " .ra: " + link_register;
	return rule;
}

namespace {

// Each FDE's first row (or its CIE's) is an initial rule; its later rows
// are deltas. FDEs with a row the rule language cannot say are left out.
void cfi(const std::filesystem::path &elf, Module &m, const std::string &link_register)
{
	std::istringstream in(run("readelf --debug-dump=frames-interp " + vxi::test::quote(elf.string())).out);
	std::regex cie(R"(^([0-9a-f]+) [0-9a-f]+ [0-9a-f]+ CIE)"),
	    fde(R"(^[0-9a-f]+ [0-9a-f]+ [0-9a-f]+ FDE cie=([0-9a-f]+) pc=([0-9a-f]+)\.\.([0-9a-f]+))"),
	    row(R"(^([0-9a-f]{16}) (.*)$)");
	// Holds each CIE's rule by CIE offset; emplace keeps that CIE's first row.
	std::map<std::string, std::string> cie_rule;
	std::string current_cie;
	bool in_cie = false, ok = false;
	CfiRule rule{};
	std::vector<std::string> columns;
	// Only an FDE that is still ok and has a non-empty initial rule is kept.
	auto finish = [&]() {
		if (ok && !in_cie && !rule.rule.empty())
			m.cfi.push_back(rule);
		ok = false;
	};
	for (std::string line; std::getline(in, line);) {
		std::smatch s;
		if (std::regex_search(line, s, cie)) {
			finish();
			in_cie = true;
			current_cie = s[1];
		} else if (std::regex_search(line, s, fde)) {
			finish();
			in_cie = false;
			ok = true;
			uint64_t lo = std::stoull(s[2], nullptr, 16), hi = std::stoull(s[3], nullptr, 16);
			// The FDE's rule starts as its CIE's rule; an unseen CIE yields the empty rule.
			rule = CfiRule{static_cast<uint32_t>(lo), static_cast<uint32_t>(hi - lo), cie_rule[s[1]], {}};
		} else if (line.starts_with("   LOC")) {
			std::istringstream cols(line);
			std::string c;
			columns.clear();
			cols >> c; // LOC
			while (cols >> c)
				columns.push_back(c);
		} else if (std::regex_match(line, s, row)) {
			std::istringstream cells_in(s[2].str());
			std::vector<std::string> cells;
			for (std::string c; cells_in >> c;)
				cells.push_back(c);
			std::string text = cfi_rule_text(columns, cells, link_register);
			uint32_t at = static_cast<uint32_t>(std::stoull(s[1], nullptr, 16));
			if (in_cie) {
				cie_rule.emplace(current_cie, text);
			} else if (text.empty()) {
				ok = false;
			} else if (at == rule.base) {
				rule.rule = text;
			} else {
				rule.deltas.push_back({at, text});
			}
		}
	}
	finish();
	// Sorted by base, as Module requires.
	std::sort(m.cfi.begin(), m.cfi.end(), [](const CfiRule &a, const CfiRule &b) { return a.base < b.base; });
}

} // namespace

Module module_from_elf(const std::filesystem::path &elf)
{
	Module m;
	// The architecture is taken from the ELF header: arm64 if readelf mentions AArch64, otherwise
	// x86_64.
	bool aarch64 = run("readelf -h " + vxi::test::quote(elf.string())).out.find("AArch64") != std::string::npos;
	m.info.os = "Linux";
	m.info.arch = aarch64 ? "arm64" : "x86_64";
	m.info.debug_id = "000102030405060708090A0B0C0D0E0F0";
	m.info.debug_file = elf.filename().string();
	m.input_file_size = std::filesystem::file_size(elf);
	symbols(elf, m);
	FileIds ids;
	lines(elf, m, ids);
	inlines(elf, m, ids);
	// File names are filled in only after both lines and inlines have assigned ids.
	for (const auto &[name, id] : ids.ids)
		m.files[id] = name;
	cfi(elf, m, aarch64 ? "x30" : "");
	// The allocated sections, as a converter records them.
	std::istringstream in(run("readelf -SW " + vxi::test::quote(elf.string())).out);
	// Captures address and size for sections whose flags contain A.
	std::regex sec(R"(^\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+\S+\s+(\S*A\S*)\s)");
	for (std::string line; std::getline(in, line);) {
		std::smatch s;
		if (std::regex_search(line, s, sec))
			m.info.sections.push_back({std::stoull(s[2], nullptr, 16), std::stoull(s[3], nullptr, 16)});
	}
	return m;
}

} // namespace symb::test
