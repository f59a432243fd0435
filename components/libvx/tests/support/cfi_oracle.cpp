/*
 * Checks the library's DWARF CFI parsing against two tools' text output. It reads readelf
 * --debug-dump=frames-interp or llvm-dwarfdump-14 output into OracleFrames, with CIEs and FDEs
 * keyed by section offset. It then parses the same section with the library (parse_section) and
 * compares CIE factors, FDE ranges and each row's CFA and register rules. The comparison renders
 * the library's rules as strings in the tool's own notation. Notation selects register names:
 * readelf's x86-64 names, llvm's capitalised x86-64 names, or the Llvm AArch64 W/B/reg names.
 * MemoryProcess gives the library a process whose memory is one byte vector and whose cursor holds
 * chosen registers.
 */
#include "cfi_oracle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <sstream>

#include "elf_fixtures.h"
#include "vx/bf.h"
#include "vx/register.h"

namespace fs = std::filesystem;

namespace vxi::test {

namespace {

// readelf's names of the x86-64 DWARF registers this library keeps.
const std::map<std::string, int64_t> kReadelfX86 = {{"rax", 0}, {"rdx", 1}, {"rcx", 2}, {"rbx", 3}, {"rsi", 4},
    {"rdi", 5}, {"rbp", 6}, {"rsp", 7}, {"r8", 8}, {"r9", 9}, {"r10", 10}, {"r11", 11}, {"r12", 12}, {"r13", 13},
    {"r14", 14}, {"r15", 15}, {"ra", 16}, {"rflags", 49}, {"es", 50}, {"cs", 51}, {"ss", 52}, {"ds", 53},
    {"fs", 54}, {"gs", 55}, {"fs.base", 58}};

// llvm-dwarfdump-14's x86-64 names: readelf's in capitals, the return
// address column RIP.
const std::map<std::string, int64_t> &llvm_x86_names()
{
	// Built once, on the first call. Column 16 becomes "RIP" and every other name is uppercased,
	// e.g. "r8" to "R8" and "fs.base" to "FS.BASE".
	static const std::map<std::string, int64_t> names = [] {
		std::map<std::string, int64_t> out;
		for (const auto &[name, number] : kReadelfX86) {
			std::string upper = number == 16 ? "RIP" : name;
			for (char &c : upper)
				c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
			out[upper] = number;
		}
		return out;
	}();
	return names;
}

std::string signed_offset(int64_t v, bool plus_zero)
{
	// Examples: (-16, false) gives "-16"; (8, false) gives "+8"; (0, false) gives ""; (0, true)
	// gives "+0".
	if (v == 0 && !plus_zero)
		return "";
	return (v >= 0 ? "+" : "") + std::to_string(v);
}

std::string register_name(Notation n, int64_t dwarf)
{
	if (n == Notation::Llvm)
		return dwarf == 31 ? "WSP" : dwarf <= 30 ? "W" + std::to_string(dwarf) : "reg" + std::to_string(dwarf);
	for (const auto &[name, number] : n == Notation::Readelf ? kReadelfX86 : llvm_x86_names())
		if (number == dwarf)
			return name;
	// Numbers missing from the x86 table fall back to "r17" style for readelf and "reg17" style
	// otherwise.
	return (n == Notation::Readelf ? "r" : "reg") + std::to_string(dwarf);
}

// The DWARF number of a library register id (the first that maps to it).
int64_t dwarf_of(const vx_arch *arch, vx_register_id_t id)
{
	// Only DWARF numbers 0 to 127 are tried; the first match wins, and -1 means none maps to id.
	for (int64_t n = 0; n < 128; n++)
		if (arch->dwarf_register_id(n) == id)
			return n;
	return -1;
}

OracleRow parse_readelf_row(const std::string &line, const std::vector<std::string> &columns)
{
	OracleRow row;
	size_t space = line.find(' ');
	row.pc = std::stoull(line.substr(0, space), nullptr, 16);
	// The first alternative keeps readelf's "r16 (ra)" as one cell despite its space. Cells are
	// paired with columns from index 1 (index 0 is LOC), and cells beyond the header's columns are
	// dropped.
	static const std::regex cell_re(R"(r\d+ \([^)]*\)|\S+)");
	std::string rest = line.substr(space + 1);
	size_t c = 1;
	for (std::sregex_iterator it(rest.begin(), rest.end(), cell_re), end; it != end && c < columns.size(); ++it, ++c)
		row.cells[columns[c]] = it->str();
	return row;
}

// "CFA=W29+32: W19=[CFA-16], B8=[CFA-40]"
OracleRow parse_llvm_row(uint64_t pc, const std::string &text)
{
	OracleRow row;
	row.pc = pc;
	// Each value is matched lazily up to the next ": X=" or ", X=" or the end of the text. The
	// example above gives CFA "W29+32", W19 "[CFA-16]" and B8 "[CFA-40]".
	static const std::regex cell_re(R"((\w+)=(.*?)(?=(: |, )\w+=|$))");
	for (std::sregex_iterator it(text.begin(), text.end(), cell_re), end; it != end; ++it)
		row.cells[(*it)[1]] = (*it)[2];
	return row;
}

std::string normalize(Notation n, const std::string &cell)
{
	// Expressions are compared by their kind only.
	if (n != Notation::Readelf && cell.find("DW_OP") != std::string::npos)
		return cell[0] == '[' ? "exp" : "vexp";
	return cell;
}

// An FDE line's offset, CIE, start and end (submatches 1-4).
OracleFde &add_fde(OracleFrames &out, const std::smatch &m)
{
	// operator[] reuses an entry for an offset seen before, overwriting its fields and appending
	// further rows.
	OracleFde &f = out.fdes[std::stoull(m[1], nullptr, 16)];
	f.cie = std::stoull(m[2], nullptr, 16);
	f.start = std::stoull(m[3], nullptr, 16);
	f.end = std::stoull(m[4], nullptr, 16);
	return f;
}

} // namespace

uint64_t text_symbol_address(const fs::path &file, const std::string &name)
{
	std::smatch m;
	std::regex re("^([0-9a-f]+) [Tt] " + name + "$");
	for (const std::string &line : lines_of(run("nm " + quote(file.string())).out))
		if (std::regex_match(line, m, re))
			return std::stoull(m[1], nullptr, 16);
	// 0 means no global or local text symbol line matched.
	return 0;
}

size_t OracleFrames::rows() const
{
	size_t n = 0;
	for (const auto &[offset, f] : fdes)
		n += f.rows.size();
	return n;
}

OracleFrames readelf_frames(const fs::path &file, const std::string &section)
{
	OracleFrames out;
	std::string dump = run("readelf --debug-dump=frames-interp " + quote(file.string()) + " 2>/dev/null").out;
	static const std::regex cie_re(R"re(^([0-9a-f]+) [0-9a-f]+ [0-9a-f]+ CIE "([^"]*)" cf=(-?\d+) df=(-?\d+) ra=(\d+))re");
	static const std::regex fde_re(
	    R"(^([0-9a-f]+) [0-9a-f]+ [0-9a-f]+ FDE cie=([0-9a-f]+) pc=([0-9a-f]+)\.\.([0-9a-f]+))");
	static const std::regex row_re(R"(^[0-9a-f]{8,16} )");
	bool in = false;
	std::vector<OracleRow> *rows = nullptr;
	std::vector<std::string> columns;
	std::smatch m;
	for (const std::string &line : lines_of(dump)) {
		if (line.rfind("Contents of the ", 0) == 0) {
			in = line.find(" " + section + " section") != std::string::npos;
			rows = nullptr;
			continue;
		}
		if (!in)
			continue;
		if (line.find(" ZERO terminator") != std::string::npos) {
			// The terminator ends the current entry, so later row-like lines are not appended to
			// it.
			rows = nullptr;
		} else if (std::regex_search(line, m, cie_re)) {
			OracleCie &c = out.cies[std::stoull(m[1], nullptr, 16)];
			c.augmentation = m[2];
			c.code_factor = std::stoll(m[3]);
			c.data_factor = std::stoll(m[4]);
			c.return_register = std::stoull(m[5]);
			rows = &c.rows;
		} else if (std::regex_search(line, m, fde_re)) {
			rows = &add_fde(out, m).rows;
		} else if (line.rfind("   LOC", 0) == 0) {
			// Column names come from the last "LOC" header seen; rows are split against them.
			std::istringstream in_words(line);
			columns.clear();
			for (std::string w; in_words >> w;)
				columns.push_back(w);
		} else if (rows != nullptr && std::regex_search(line, row_re)) {
			rows->push_back(parse_readelf_row(line, columns));
		}
	}
	return out;
}

OracleFrames llvm_frames(const fs::path &file, const std::string &section)
{
	OracleFrames out;
	// Any section other than .eh_frame is dumped with --debug-frame.
	std::string option = section == ".eh_frame" ? " --eh-frame " : " --debug-frame ";
	std::string dump = run("llvm-dwarfdump-14" + option + quote(file.string()) + " 2>/dev/null").out;
	static const std::regex cie_re(R"(^([0-9a-f]+) [0-9a-f]+ [0-9a-f]+ CIE$)");
	static const std::regex fde_re(R"(^([0-9a-f]+) [0-9a-f]+ [0-9a-f]+ FDE cie=([0-9a-f]+) pc=([0-9a-f]+)\.\.\.([0-9a-f]+))");
	static const std::regex field_re(R"(^  (Augmentation|Code alignment factor|Data alignment factor|Return address column): +(.*)$)");
	static const std::regex row_re(R"(^  (?:0x([0-9a-f]+): )?(CFA=.*)$)");
	bool in = false;
	OracleCie *cie = nullptr;
	std::vector<OracleRow> *rows = nullptr;
	std::smatch m;
	for (const std::string &line : lines_of(dump)) {
		if (line.find(" contents:") != std::string::npos) {
			in = line.rfind(section + " contents:", 0) == 0;
			continue;
		}
		if (!in)
			continue;
		if (std::regex_search(line, m, cie_re)) {
			cie = &out.cies[std::stoull(m[1], nullptr, 16)];
			rows = &cie->rows;
		} else if (std::regex_search(line, m, fde_re)) {
			rows = &add_fde(out, m).rows;
			// Cleared so that field lines after an FDE are not applied to the previous CIE.
			cie = nullptr;
		} else if (cie != nullptr && std::regex_match(line, m, field_re)) {
			std::string v = m[2];
			if (m[1] == "Augmentation")
				cie->augmentation = v.substr(1, v.size() - 2);
			else if (m[1] == "Code alignment factor")
				cie->code_factor = std::stoll(v);
			else if (m[1] == "Data alignment factor")
				cie->data_factor = std::stoll(v);
			else
				cie->return_register = std::stoull(v);
		} else if (rows != nullptr && std::regex_match(line, m, row_re)) {
			// CIE rows have no address prefix, so they get pc 0.
			rows->push_back(parse_llvm_row(m[1].matched ? std::stoull(m[1], nullptr, 16) : 0, m[2]));
		}
	}
	return out;
}

UnwindListPtr unwind_list(vx_bf *bf) { return UnwindListPtr(static_cast<vx_dwarf_unwind_list *>(vx_dwarf_unwind_bf(bf))); }

struct vx_dwarf_unwind *unwind_named(vx_dwarf_unwind_list *list, const std::string &name)
{
	// Returns the first unwinder whose name matches, or null for a null list.
	for (struct vx_dwarf_unwind *u = list != nullptr ? list->stqh_first : nullptr; u != nullptr; u = u->linkage)
		if (name == u->name)
			return u;
	return nullptr;
}

ParsedSection parse_section(const fs::path &file, const std::string &name)
{
	ParsedSection s;
	s.bf = open_bf(file);
	if (s.bf == nullptr) {
		ADD_FAILURE() << "cannot open " << file;
		return s;
	}
	s.list = unwind_list(s.bf.get());
	struct vx_dwarf_unwind *u = unwind_named(s.list.get(), name);
	vx_error error{};
	// Each failure is recorded and leaves s.unwind null, which callers must check.
	if (u == nullptr)
		ADD_FAILURE() << file << " has no " << name << " unwinder";
	else if (!vx_dwarf_unwind_parse(u, nullptr, &error))
		ADD_FAILURE() << file << " " << name << ": " << error.message << " " << error.error;
	else
		s.unwind = u;
	return s;
}

std::map<uint64_t, const vx_dwarf_unwind_fde *> parsed_fdes(struct vx_dwarf_unwind *unwind)
{
	std::map<uint64_t, const vx_dwarf_unwind_fde *> out;
	// Keyed by each FDE's section offset, the same key the tools' dumps use.
	for (uint32_t i = 0; unwind->fdes.list != nullptr && i < vx_array_fde_size(unwind->fdes.list); i++)
		out[vx_array_fde_get(unwind->fdes.list, i)->offset] = vx_array_fde_get(unwind->fdes.list, i);
	return out;
}

int64_t column_register(Notation notation, const std::string &column)
{
	if (notation != Notation::Llvm) {
		const auto &names = notation == Notation::Readelf ? kReadelfX86 : llvm_x86_names();
		auto it = names.find(column);
		return it != names.end() ? it->second : -1;
	}
	std::smatch m;
	// Examples: W19 is 19, B8 is 72 (64 + 8), reg33 is 33, and WSP, the only alternative without a
	// group, is 31; any other name is -1.
	static const std::regex w(R"(W(\d+)|WSP|B(\d+)|reg(\d+))");
	if (!std::regex_match(column, m, w))
		return -1;
	if (m[1].matched)
		return std::stoll(m[1]);
	if (m[2].matched)
		return 64 + std::stoll(m[2]);
	if (m[3].matched)
		return std::stoll(m[3]);
	return 31;
}

std::string cell_of(Notation n, const vx_arch *arch, const vx_dwarf_unwind_proc &p, const vx_dwarf_unwind_cie *cie, bool cfa)
{
	// The stored offset is scaled by the data factor only when FACTOR is set, e.g. 2 with data
	// factor -8 gives -16.
	int64_t off = p.md.offset.offset * ((p.flags & VX_DWARF_UNWIND_PROC_FACTOR) ? cie->data_factor : 1);
	bool value = (p.flags & VX_DWARF_UNWIND_PROC_VALUE) != 0;
	bool readelf = n == Notation::Readelf;
	switch (p.op) {
	case VX_DWARF_UNWIND_DEFAULT: return readelf ? "u" : "unspecified";
	case VX_DWARF_UNWIND_INVALIDATE: return readelf ? "u" : "undefined";
	case VX_DWARF_UNWIND_COPY: return readelf ? "s" : "same";
	// A CFA expression always yields an address ("exp"); only a register rule can be a value
	// ("vexp").
	case VX_DWARF_UNWIND_VM: return value && !cfa ? "vexp" : "exp";
	case VX_DWARF_UNWIND_CFA_OFFSET:
		if (readelf)
			return (value ? "v" : "c") + signed_offset(off, true);
		return value ? "CFA" + signed_offset(off, false) : "[CFA" + signed_offset(off, false) + "]";
	case VX_DWARF_UNWIND_REG_OFFSET: {
		// CFA bases are DWARF numbers as read; register rules hold ids.
		int64_t dwarf = cfa ? p.md.offset.reg : dwarf_of(arch, p.md.offset.reg);
		std::string name = register_name(n, dwarf);
		if (readelf)
			return cfa ? name + signed_offset(off, true) : "r" + std::to_string(dwarf) + " (" + name + ")";
		std::string s = name + signed_offset(off, false);
		return value ? s : "[" + s + "]";
	}
	}
	// "?" never equals a tool's cell, so an unrecognised op fails the row.
	return "?";
}

namespace {

// Compares one tool row with library rules. failures is shared by every checker in one
// expect_rows_match call, so the report cap applies to the whole run.
struct RowChecker {
	Notation n;
	const vx_arch *arch;
	std::string where;
	size_t *failures;

	void fail(const std::string &what)
	{
		// Every failure is counted, but only the first 20 are reported.
		if ((*failures)++ < 20)
			ADD_FAILURE() << where << ": " << what;
	}

	void check(const vx_dwarf_unwind_rule_data &rules, const OracleRow &row, const vx_dwarf_unwind_cie *cie)
	{
		std::set<vx_register_id_t> shown;
		for (const auto &[column, cell] : row.cells) {
			std::string ours;
			if (column == "CFA") {
				ours = cell_of(n, arch, rules.cfa_proc, cie, true);
			} else {
				int64_t dwarf = column_register(n, column);
				vx_register_id_t id = dwarf < 0 ? -1 : arch->dwarf_register_id(dwarf);
				// A column the library keeps no register for is skipped, so it is also absent from
				// shown.
				if (id < 0 || static_cast<size_t>(id) >= arch->n_registers)
					continue; // a register this library keeps no rule for
				shown.insert(id);
				ours = cell_of(n, arch, rules.reg_procs[id], cie, false);
			}
			if (ours != normalize(n, cell))
				fail(column + " is " + ours + ", the tool says " + cell);
		}
		// A second pass catches rules the tool does not show at all, not just rules that differ.
		for (size_t id = 0; id < arch->n_registers; id++)
			if (rules.reg_procs[id].op != VX_DWARF_UNWIND_DEFAULT && !shown.count(static_cast<vx_register_id_t>(id)))
				fail(std::string("a rule for ") + arch->register_name_lut[id] + " the tool does not show: " +
				    cell_of(n, arch, rules.reg_procs[id], cie, false));
	}
};

std::string hex(uint64_t v)
{
	std::ostringstream o;
	o << std::hex << v;
	return o.str();
}

} // namespace

size_t expect_rows_match(Notation notation, const OracleFrames &want, struct vx_dwarf_unwind *unwind, const vx_arch *arch)
{
	size_t failures = 0, rows = 0;
	auto ours = parsed_fdes(unwind);
	EXPECT_EQ(ours.size(), want.fdes.size()) << unwind->name;
	for (const auto &[offset, c] : want.cies) {
		const vx_dwarf_unwind_cie *cie = vx_dwarf_unwind_cie_find(unwind, offset);
		if (cie == nullptr) {
			ADD_FAILURE() << unwind->name << ": no CIE at " << std::hex << offset;
			continue;
		}
		EXPECT_EQ(static_cast<int64_t>(cie->code_factor), c.code_factor) << std::hex << offset;
		EXPECT_EQ(cie->data_factor, c.data_factor) << std::hex << offset;
		// The tool's return column is a DWARF number, so it is mapped to a library id before
		// comparing.
		EXPECT_EQ(cie->return_reg, arch->dwarf_register_id(static_cast<int64_t>(c.return_register))) << std::hex << offset;
		EXPECT_EQ((cie->flags & VX_DWARF_UNWIND_CIE_F_SIGNAL) != 0, c.augmentation.find('S') != std::string::npos);
		RowChecker rc{notation, arch, std::string(unwind->name) + " CIE " + hex(offset), &failures};
		for (const OracleRow &row : c.rows)
			rc.check(cie->default_rule, row, cie);
	}
	for (const auto &[offset, f] : want.fdes) {
		auto it = ours.find(offset);
		if (it == ours.end()) {
			ADD_FAILURE() << unwind->name << ": no FDE at " << std::hex << offset;
			continue;
		}
		const vx_dwarf_unwind_fde *fde = it->second;
		EXPECT_EQ(fde->range.start, f.start) << std::hex << offset;
		EXPECT_EQ(fde->range.end, f.end) << std::hex << offset;
		EXPECT_EQ(fde->cie->offset, f.cie) << std::hex << offset;
		for (const OracleRow &row : f.rows) {
			vx_dwarf_unwind_rule_data rules;
			// The library computes the rules that hold at the tool's row pc.
			vx_dwarf_unwind_row(unwind, nullptr, arch, fde, row.pc, &rules);
			RowChecker rc{notation, arch, std::string(unwind->name) + " FDE " + hex(offset) + " pc " + hex(row.pc),
			    &failures};
			rc.check(rules, row, fde->cie);
			rows++;
		}
	}
	EXPECT_EQ(failures, 0u);
	// The row count lets callers assert that something was compared.
	return rows;
}

MemoryProcess::MemoryProcess(vx_arch_type arch)
{
	// Pointers to this object's own members are stored here, so a copy would still point into the
	// original.
	process.arch = vx_arch_get(arch);
	adapter_.read = read;
	target_.adapter = &adapter_;
	target_.md = this;
	process.target.target = &target_;
}

void MemoryProcess::memory(uint64_t base, std::vector<uint8_t> bytes)
{
	base_ = base;
	bytes_ = std::move(bytes);
}

ssize_t MemoryProcess::read(struct vx_process *process, uint64_t address, void *buffer, size_t length, vx_error *error)
{
	auto *self = static_cast<MemoryProcess *>(process->target.target->md);
	// Reads outside [base, base + size) fail with -1. A read running past the end is short: base
	// 0x1000 with 16 bytes and 8 bytes read at 0x100c return 4.
	if (address < self->base_ || address - self->base_ >= self->bytes_.size()) {
		vx_error_set(error, "no memory", address);
		return -1;
	}
	size_t at = address - self->base_;
	size_t n = std::min(length, self->bytes_.size() - at);
	memcpy(buffer, self->bytes_.data() + at, n);
	return static_cast<ssize_t>(n);
}

vx_unwind_cursor MemoryProcess::cursor(const std::map<vx_register_id_t, uint64_t> &registers)
{
	vx_unwind_cursor c{};
	c.process = &process;
	// Only the registers passed in are stored; the rest of the cursor stays value-initialised.
	c.flags = VX_UNWIND_CURSOR_F_REGISTERS;
	c.frame_type = VX_UNWIND_FRAME_NORMAL;
	for (const auto &[id, value] : registers)
		vx_register_set_store(&c.registers, process.arch, id, value);
	return c;
}

} // namespace vxi::test
