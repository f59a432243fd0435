// The dynamic linker's list of loaded objects, symbol lookup across the
// mapped objects and the resolution of a program counter to a function.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "vx/dwarf.h"
#include "vx/dwarf_frame.h"
#include "vx/dwarf_lvm.h"
#include "vx/internal/log.h"
#include "vx/internal/process.h"
#include "vx/os.h"

namespace {

// Size of the buffer a library name is read into, terminator included.
constexpr size_t kNameMax = 4096;
// A corrupt list cannot be walked for ever.
constexpr size_t kMaxEntries = 65536;

// Reads a target word of width 4 or 8 bytes into a zero-extended 64-bit value: bytes 78 56 34 12
// with width 4 give 0x12345678.
uint64_t word_at(const uint8_t *bytes, unsigned width)
{
	uint64_t value = 0;
	memcpy(&value, bytes, width); // the host is little-endian like its targets
	return value;
}

// Reads the NUL-terminated name at address in pieces that never cross a page
// boundary, up to kNameMax - 1 bytes. False when the first piece fails; a
// later failure ends the name there.
bool name_read(vx_process *process, uint64_t address, char *name)
{
	// Pieces are cut at page boundaries so that a readable start of the name is not lost to an
	// unreadable page after it. The mask below needs a power-of-two page size. With page 4096 and
	// at 0x1ffa, the first piece is 6 bytes.
	uint64_t page = vx_md_pagesize() != 0 ? vx_md_pagesize() : 4096;
	size_t have = 0;
	while (have < kNameMax - 1) {
		uint64_t at = address + have;
		size_t piece = static_cast<size_t>(page - (at & (page - 1)));
		if (piece > kNameMax - 1 - have)
			piece = kNameMax - 1 - have;
		struct vx_error error = {};
		ssize_t n = vx_process_read(process, at, name + have, piece, &error);
		if (n <= 0) {
			if (have == 0)
				return false;
			break;
		}
		size_t got = static_cast<size_t>(n);
		// This piece already holds a terminator, so the name is complete.
		if (memchr(name + have, '\0', got) != nullptr)
			return true;
		have += got;
		// A short read ends the name at the bytes got so far.
		if (got < piece)
			break;
	}
	// Reached after kNameMax - 1 bytes with no terminator, or after a short or failed later read;
	// the name is cut at what was read.
	name[have] = '\0';
	return true;
}

} // namespace

// Calls cb for each list entry that has a readable name, passing the name, the load bias, the
// entry's address and 0. A target with its own linker map answers instead. Otherwise the list head
// is read at the executable's debug base plus the layout's map offset, and each entry is read
// whole and followed by its next pointer until that pointer is 0. Returns false only when the walk
// cannot start or an entry cannot be read, and cb may already have run for earlier entries.
bool vx_process_linker_load(struct vx_process *process, vx_linker_load_callback_fn_t cb, void *closure)
{
	const struct vx_target_adapter *adapter = process->target.target->adapter;
	if (adapter->has_linker_map(process))
		return adapter->linker_load(process, cb, closure);
	const struct vx_ld_link_offsets *layout = vx_os_ld_link_offsets();
	if (layout == nullptr)
		return false;
	if (process->executable == nullptr) {
		vx_log_warning("No executable file provided.");
		return false;
	}
	struct vx_bf *exec = process->executable;
	uint64_t debug_base = vx_bf_debug_base(exec, process);
	if (debug_base == 0) {
		vx_log_debug("Executable file %s has no debug base.", exec->path);
		return false;
	}
	// The word width follows the executable's class: 4 bytes for 32-bit, otherwise 8. Every
	// pointer in the list is read at that width.
	unsigned width = vx_bf_class_get(exec) == VX_BF_CLASS_32 ? 4 : 8;
	vx_log_debug("File %s has debug base %#llx", exec->path, static_cast<unsigned long long>(debug_base));
	uint8_t word[8] = {};
	struct vx_error error = {};
	if (vx_process_read(process, debug_base + layout->map_offset, word, width, &error) != width) {
		vx_log_error("Failed to read linker map data.");
		return false;
	}
	uint64_t entry = word_at(word, width);
	vx_log_debug("First linker map entry is at %#llx", static_cast<unsigned long long>(entry));
	std::unordered_set<uint64_t> seen;
	std::vector<uint8_t> record(layout->entry_size);
	// The buffer is grown so that a word read at each field offset stays inside it even if the
	// layout's entry size is smaller. Those extra bytes are never filled by the read and stay
	// zero.
	size_t need = std::max({layout->map_l_addr_offset, layout->map_name_offset, layout->map_next_offset}) + width;
	if (record.size() < need)
		record.resize(need);
	char name[kNameMax];
	while (entry != 0) {
		// The entries before have been handed on already: they stand.
		bool repeat = !seen.insert(entry).second;
		// A repeated address catches a list that loops back, and the size bound catches one that
		// is only very long. The count logged is the number of entries already handed on: on a
		// loop the address was not inserted, but on overflow it was, hence the minus one. The
		// 65537th entry logs 65536.
		if (repeat || seen.size() > kMaxEntries) {
			vx_log_warning("The linker map of %s %s at entry %#llx; the %zu entries before it are used", exec->path,
			    repeat ? "loops back" : "is too long", static_cast<unsigned long long>(entry),
			    repeat ? seen.size() : seen.size() - 1);
			return true;
		}
		ssize_t n = vx_process_read(process, entry, record.data(), layout->entry_size, &error);
		// n is checked for a negative value before the cast, so a failed read cannot become a huge
		// size.
		if (n < 0 || static_cast<size_t>(n) != layout->entry_size) {
			vx_log_error("Failed to read linked map entry.");
			return false;
		}
		uint64_t bias = word_at(&record[layout->map_l_addr_offset], width);
		uint64_t name_address = word_at(&record[layout->map_name_offset], width);
		// An entry with no name pointer is skipped, but its next pointer is still followed.
		if (name_address != 0) {
			vx_log_debug("Reading linker entry name from %#llx", static_cast<unsigned long long>(name_address));
			if (!name_read(process, name_address, name)) {
				vx_log_debug("Failed to read linked entry name.");
			} else {
				vx_log_debug("File %s has linker base %#llx", name, static_cast<unsigned long long>(bias));
				cb(name, bias, entry, 0, closure);
			}
		}
		entry = word_at(&record[layout->map_next_offset], width);
	}
	return true;
}

// Searches the symbol tables of the process's file-backed mappings, one per distinct file, and
// returns the first match in map order. Returns null when no file has the symbol or the map walk
// fails. The entry's chunk buffer is freed on every exit.
struct vx_bf_symbol *vx_process_symbol_lookup(struct vx_process *process, const char *name)
{
	struct vx_pmap_iterator it;
	vx_pmap_iterator_init(&it, process, 0, VX_PMAP_FILE | VX_PMAP_UNIQUE);
	struct vx_pmap_iterator_entry entry;
	vx_pmap_iterator_entry_init(&entry);
	struct vx_error error = {};
	for (;;) {
		enum vx_pmap_iterator_result r = vx_pmap_iterator_next(&it, &entry, &error);
		if (r == VX_PMAP_ITER_DONE)
			break;
		if (r == VX_PMAP_ITER_ERROR) {
			vx_log_error("pmap iterator failed: %s", vx_error_message(&error));
			break;
		}
		if (entry.bf == nullptr)
			continue;
		if (struct vx_bf_symbol *symbol = vx_bf_symbol_name_get(entry.bf, name)) {
			vx_log_debug("found symbol: %s", name);
			free(entry.chunk);
			return symbol;
		}
	}
	free(entry.chunk);
	return nullptr;
}

// The subprogram of a PC, through the frame resolution's lookups.
static struct vx_dwarf_die *frame_die(struct vx_process *process, struct vx_dwarf *dwarf, uint64_t pc, uint32_t flags)
{
	struct vx_dwarf_die *die = nullptr;
	if (!vx_dwarf_frame_die(dwarf, pc, flags, nullptr, &die, process))
		return nullptr;
	return die;
}

// Finds the file mapped at the address, fills *line when line is given, and takes the name from
// the DWARF DIE of the frame lookup. Any step that fails returns false, and *name is written only
// on success. line may be null, but name may not.
bool vx_process_resolve_pc(struct vx_process *process, uint64_t address, struct vx_line *line,
    const char **name, uint32_t line_flags, uint32_t frame_flags)
{
	struct vx_bf *bf = vx_process_backing_file(process, address);
	if (bf == nullptr)
		return false;
	if (line != nullptr && !vx_bf_resolve_pc(bf, address, line, line_flags))
		return false;
	struct vx_dwarf *dwarf = vx_bf_dwarf(bf);
	if (dwarf == nullptr)
		return false;
	struct vx_dwarf_die *die = frame_die(process, dwarf, address, frame_flags);
	if (die == nullptr)
		return false;
	*name = vx_dwarf_die_name(die);
	return true;
}
