// Call-frame information as the public tools decode it (readelf
// --debug-dump=frames-interp, llvm-dwarfdump-14 --eh-frame), and the rows of
// the library's unwinder written in the same notation, so that every CIE,
// FDE and row of a file can be compared cell by cell.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "elf_fixtures.h"
#include "vx/arch.h"
#include "vx/internal/dwarf_unwind.h"
#include "vx/process.h"
#include "vx/target.h"
#include "vx/vx_unwind.h"

struct vx_bf;

namespace vxi::test {

// One row: the CFA and the registers, by the tool's column names.
struct OracleRow {
	uint64_t pc = 0;
	std::map<std::string, std::string> cells;
};

struct OracleCie {
	std::string augmentation;
	int64_t code_factor = 0;
	int64_t data_factor = 0;
	uint64_t return_register = 0;
	std::vector<OracleRow> rows;
};

struct OracleFde {
	uint64_t cie = 0;
	uint64_t start = 0;
	uint64_t end = 0;
	std::vector<OracleRow> rows;
};

struct OracleFrames {
	std::map<uint64_t, OracleCie> cies; // by section offset
	std::map<uint64_t, OracleFde> fdes;
	size_t rows() const;
};

// readelf --debug-dump=frames-interp, one section (".eh_frame" or
// ".debug_frame"); CIE fields from --debug-dump=frames.
OracleFrames readelf_frames(const std::filesystem::path &file, const std::string &section);
// llvm-dwarfdump-14 --eh-frame or --debug-frame: the section's listing
// with its rows.
OracleFrames llvm_frames(const std::filesystem::path &file, const std::string &section);

// The address nm gives a text symbol, or 0.
uint64_t text_symbol_address(const std::filesystem::path &file, const std::string &name);

// The section unwinders of a file as the per-file unwinder builds them.
struct UnwindListCloser {
	void operator()(vx_dwarf_unwind_list *list) const { vx_dwarf_unwind_list_deinit(list); }
};
using UnwindListPtr = std::unique_ptr<vx_dwarf_unwind_list, UnwindListCloser>;
UnwindListPtr unwind_list(vx_bf *bf);
struct vx_dwarf_unwind *unwind_named(vx_dwarf_unwind_list *list, const std::string &name);

// A file with its section unwinders, the named one fully parsed (null when
// it is missing or its parse failed: the test has failed then).
struct ParsedSection {
	BfPtr bf;
	UnwindListPtr list;
	struct vx_dwarf_unwind *unwind = nullptr;
};
ParsedSection parse_section(const std::filesystem::path &file, const std::string &name);

// Every FDE of a full parse, by section offset.
std::map<uint64_t, const vx_dwarf_unwind_fde *> parsed_fdes(struct vx_dwarf_unwind *unwind);

// readelf's names, or llvm-dwarfdump-14's for AArch64 (W0-W30, WSP) and
// for x86-64 (RAX-R15, RIP).
enum class Notation { Readelf, Llvm, LlvmX86 };

// One rule of a row in the tool's notation; cfa for the CFA rule.
std::string cell_of(Notation notation, const vx_arch *arch, const vx_dwarf_unwind_proc &rule,
    const vx_dwarf_unwind_cie *cie, bool cfa);
// The DWARF register number of a column name, or -1 (the CFA, columns
// this library keeps no rule for).
int64_t column_register(Notation notation, const std::string &column);

// Compares a parsed section with the tool's view: every CIE's factors,
// return register and initial row, every FDE's range, and every row at its
// pc, cell by cell; a register the tool shows no rule for must have none in
// ours either. Columns of registers the architecture has no id for are
// skipped. Returns the number of rows compared.
size_t expect_rows_match(Notation notation, const OracleFrames &want, struct vx_dwarf_unwind *unwind,
    const vx_arch *arch);

// A process of one architecture whose memory is one buffer (a stack), for
// unwind steps over real call-frame information.
class MemoryProcess {
public:
	explicit MemoryProcess(vx_arch_type arch);
	MemoryProcess(const MemoryProcess &) = delete;
	MemoryProcess &operator=(const MemoryProcess &) = delete;
	void memory(uint64_t base, std::vector<uint8_t> bytes);
	// A cursor of the innermost frame with these registers (library ids).
	vx_unwind_cursor cursor(const std::map<vx_register_id_t, uint64_t> &registers);
	vx_process process{};

private:
	static ssize_t read(struct vx_process *, uint64_t, void *, size_t, struct vx_error *);
	vx_target target_{};
	vx_target_adapter adapter_{};
	uint64_t base_ = 0;
	std::vector<uint8_t> bytes_;
};

} // namespace vxi::test
