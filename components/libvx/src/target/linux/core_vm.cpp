// The VM areas of a core: sorting and overlap rules, the executable and
// library segments that replace dumped ones, and the segment-map passes.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "vx/cursor.h"
#include "vx/internal/core.h"
#include "vx/internal/elf.h"
#include "vx/internal/log.h"
#include "vx/pmap.h"
#include "vx/process.h"
#include "vx/vx.h"

namespace {

constexpr uint32_t kPfX = 1;

using vxi::core::areas;

// Placeholder areas come from a module's load info without a readable file, as built in library.
// They lose overlaps to real areas in vm_const, and update_vm_info never routes them to
// text_enter.
bool placeholder(const vx_target_core_elf_linux_vm &vm)
{
	return (vm.vm_flags & VX_CORE_VM_PLACEHOLDER) != 0;
}

// Moves an area's start forward by delta, keeping every byte it serves at
// its address.
void advance(vx_target_core_elf_linux_vm &vm, uint64_t delta)
{
	vm.vm_start += delta;
	vm.f_offset += delta;
	// pg_offset is only kept for areas backed by a file mapping, where it tracks the file offset
	// of vm_start.
	if (vm.vm_flags & VX_CORE_VM_NT_FILE)
		vm.pg_offset += delta;
	// The sizes shrink with the start and clamp at zero, so advancing past the held bytes leaves
	// filesz at 0 rather than wrapping. vm_end is untouched.
	vm.filesz = vm.filesz > delta ? vm.filesz - delta : 0;
	vm.memsize = vm.memsize > delta ? vm.memsize - delta : 0;
}

// Ends an area at end (end ≤ its end).
void cut(vx_target_core_elf_linux_vm &vm, uint64_t end)
{
	// The new length clamps both sizes. For example, start 0x1000 cut at 0x1800 with filesz 0x2000
	// leaves filesz and memsize at most 0x800.
	uint64_t size = end - vm.vm_start;
	vm.vm_end = end;
	vm.memsize = std::min<uint64_t>(vm.memsize, size);
	vm.filesz = std::min<uint64_t>(vm.filesz, size);
}

uint64_t page_round_up(uint64_t v)
{
	uint64_t page = vx_md_pagesize();
	// The mask assumes a power-of-two page size. With 0x1000 pages, 0x1234 becomes 0x2000 and
	// 0x2000 stays 0x2000.
	uint64_t r = (v + page - 1) & ~(page - 1);
	// If v + page - 1 overflows, the wrapped result is below v, and v is returned unrounded.
	return r < v ? v : r;
}

// How many of the filesz bytes at offset the core file holds: fewer in a
// core cut short (by a size limit or a full disk).
uint64_t held_bytes(struct vx_bf *core, uint64_t offset, uint64_t filesz)
{
	auto size = static_cast<uint64_t>(core->st.st_size);
	// Example: a core of 0x5000 bytes with offset 0x4000 and filesz 0x3000 holds 0x1000 bytes. An
	// offset at or past the end holds none.
	return offset >= size ? 0 : std::min(filesz, size - offset);
}

} // namespace

namespace vxi::core {

// realpath with a null buffer returns a malloc'd string, freed here. If resolution fails, the path
// is returned as given, so comparisons still work on unresolved names.
std::string real_path(const char *path)
{
	char *real = realpath(path, nullptr);
	if (real == nullptr)
		return path;
	std::string out = real;
	free(real);
	return out;
}

// Scans the core's maps for the first one whose held data covers address. It reads from there up
// to a page, never past that map's data_size. The result is empty when no map holds the address,
// and is otherwise sized to the byte count the read reports.
std::vector<uint8_t> held_page(struct vx_bf *core, uint64_t address)
{
	struct vx_bf_map_iterator it;
	uint32_t count = 0;
	std::vector<uint8_t> page;
	if (!vx_bf_map_iterator_init(&it, core, &count))
		return page;
	struct vx_bf_map map;
	while (page.empty() && vx_bf_map_iterator_next(&it, &map) == VX_BF_ITER_OK) {
		// data_size, not the map's memory end, bounds the test, so addresses whose bytes the core
		// did not capture are skipped.
		if (address < map.start || address - map.start >= map.data_size)
			continue;
		page.resize(std::min<uint64_t>(map.data_size - (address - map.start), vx_md_pagesize()));
		page.resize(vx_bf_pread(core, page.data(), page.size(), map.offset + (address - map.start)));
	}
	vx_bf_map_iterator_deinit(&it);
	return page;
}

// Reads the build id from the page the core captured at address, which for a file's first mapping
// holds its ELF header.
bool held_build_id(struct vx_bf *core, uint64_t address, vx_bf_build_id *out)
{
	std::vector<uint8_t> page = held_page(core, address);
	return elf_page_build_id(page, out, "vx_target_core_elf_os_attach");
}

// Looks at each file-backed area mapping a file's first page, once per resolved path, and compares
// the build id held in the core with the file on disk. A mismatch is logged. Libraries that
// mismatch are recorded in md->replaced so library builds placeholders for them, while the
// executable is kept. Files with no build id on disk are never flagged.
void replaced_files(struct vx_target_core_elf *core, struct vx_target_core_elf_md *md)
{
	std::string executable = real_path(core->exec_path);
	std::vector<std::string> seen;
	for (const vx_target_core_elf_linux_vm &vm : areas(core->os)) {
		if (!(vm.vm_flags & VX_CORE_VM_NT_FILE) || vm.pg_offset != 0 || vm.path == nullptr)
			continue;
		std::string real = real_path(vm.path);
		if (std::find(seen.begin(), seen.end(), real) != seen.end())
			continue;
		seen.push_back(real);
		vx_bf_build_id held{};
		if (!held_build_id(core->core, vm.vm_start, &held))
			continue;
		struct vx_bf *file = vx_bf_open(real.c_str(), 0, 0);
		if (file == nullptr)
			continue;
		if (file->build.length != 0 && !vx_bf_build_id_equal(&file->build, &held)) {
			char in_core[2 * VX_BF_BUILD_ID_MAX + 1], on_disk[2 * VX_BF_BUILD_ID_MAX + 1];
			vx_bf_build_id_print(in_core, &held);
			vx_bf_build_id_print(on_disk, &file->build);
			bool is_exec = real == executable;
			vx_log_warning_in("vx_target_core_elf_os_attach",
			    "%s: build id %s in the core, %s in the file: the file was replaced since the crash; %s", vm.path,
			    in_core, on_disk, is_exec ? "using it anyway" : "not using it");
			if (!is_exec)
				md->replaced.push_back(real);
		}
		vx_bf_close(file);
	}
}

bool replaced(const struct vx_target_core_elf_md *md, const char *path)
{
	// The empty check avoids a realpath call in the common case.
	return !md->replaced.empty() &&
	    std::find(md->replaced.begin(), md->replaced.end(), real_path(path)) != md->replaced.end();
}

bool vm_append(struct vx_target_core_elf_os *os, const struct vx_target_core_elf_linux_vm *vm)
{
	if (!vx_array_core_vm_append(&os->vm, vm))
		return false;
	// Any append clears the sorted flag, so the next vm_const sorts and resolves overlaps again.
	os->flags &= ~VX_CORE_OS_F_SORTED;
	return true;
}

// Sorts areas by start, then end, with stable ordering keeping insertion order on ties. It then
// resolves overlaps between p, the last area kept, and i. A non-placeholder beats a placeholder;
// otherwise the earlier area wins. The loser is invalidated, trimmed or split so that no two valid
// areas overlap.
void vm_const(struct vx_target_core_elf_os *os)
{
	if (os->flags & VX_CORE_OS_F_SORTED)
		return;
	std::span<vx_target_core_elf_linux_vm> all = areas(os);
	std::stable_sort(all.begin(), all.end(), [](const auto &a, const auto &b) {
		return a.vm_start != b.vm_start ? a.vm_start < b.vm_start : a.vm_end < b.vm_end;
	});
	uint32_t p = 0;
	// The size is re-read each round because a split inserts a new element.
	for (uint32_t i = 1; i < vx_array_core_vm_size(os->vm); i++) {
		// The array may grow below: take the elements afresh each round.
		vx_target_core_elf_linux_vm *prev = vx_array_core_vm_get(os->vm, p);
		vx_target_core_elf_linux_vm *cur = vx_array_core_vm_get(os->vm, i);
		// A previous area already invalidated by an earlier round is no longer compared against;
		// the current area becomes the one later areas are measured against.
		if (!(prev->vm_flags & VX_CORE_VM_VALID)) {
			p = i;
			continue;
		}
		if (prev->vm_end <= cur->vm_start) {
			p = i;
			continue;
		}
		// prev loses only when it is a placeholder and cur is not.
		bool prev_wins = !placeholder(*prev) || placeholder(*cur);
		// cur lies wholly inside prev.
		if (prev->vm_end >= cur->vm_end) {
			if (prev_wins) {
				cur->vm_flags &= ~VX_CORE_VM_VALID;
				continue; // prev stays the previous area
			}
			// The copy is taken before cut changes prev; it becomes the part of prev beyond cur.
			vx_target_core_elf_linux_vm rest = *prev;
			bool beyond = prev->vm_end > cur->vm_end;
			uint64_t cur_end = cur->vm_end;
			cut(*prev, cur->vm_start);
			if (beyond) {
				// Example: placeholder prev 0x1000-0x5000 and real cur 0x2000-0x3000. prev is cut
				// to 0x1000-0x2000, and rest is advanced by 0x2000 to 0x3000-0x5000.
				advance(rest, cur_end - rest.vm_start);
				// The duplicate gives rest its own copy, so freeing prev's and rest's owned paths
				// never frees one string twice. If strdup fails, rest stops claiming ownership.
				if ((rest.vm_flags & VX_CORE_VM_PATH_OWNED) && rest.path != nullptr)
					rest.path = strdup(rest.path);
				if (rest.path == nullptr)
					rest.vm_flags &= ~VX_CORE_VM_PATH_OWNED;
				// The remainder is examined on the next round, against cur.
				vx_array_core_vm_insert(&os->vm, i + 1, &rest);
			}
			p = i;
			continue;
		}
		// Partial overlap: the winner keeps the shared bytes. For example, prev 0x1000-0x3000
		// winning over cur 0x2000-0x4000 moves cur to 0x3000-0x4000.
		if (prev_wins)
			advance(*cur, prev->vm_end - cur->vm_start);
		else
			cut(*prev, cur->vm_start);
		p = i;
	}
	// Later calls return at once until vm_append clears the flag.
	os->flags |= VX_CORE_OS_F_SORTED;
}

// Opens path and builds an area from its first executable segment. The start, file offset and held
// size come from the segment, and the memory size is rounded to pages. vm->path borrows path. The
// opened file is handed to *file only on success and when asked for; otherwise it is closed.
bool exec_data(const char *path, struct vx_target_core_elf_linux_vm *vm, struct vx_bf **file, uint64_t *lowest)
{
	constexpr const char caller[] = "vx_target_core_linux_exec_data";
	struct vx_bf *bf = vx_bf_open(path, 0, 0);
	if (bf == nullptr)
		return false;
	if (bf->adapter->format != VX_BF_FORMAT_ELF && bf->adapter->format != VX_BF_FORMAT_MACHO) {
		VX_LOG_AT(VX_LOG_DEBUG, caller, "%s is an unsupported format.", path);
		vx_bf_close(bf);
		return false;
	}
	struct vx_bf_map_iterator it;
	uint32_t count = 0;
	if (!vx_bf_map_iterator_init(&it, bf, &count)) {
		VX_LOG_AT(VX_LOG_ERROR, caller, "Failed to initialize file (%s) map iterator.", path);
		vx_bf_close(bf);
		return false;
	}
	struct vx_bf_map map;
	enum vx_bf_iterator_result r;
	bool found = false;
	// If no accessible segment precedes the text, low stays UINT64_MAX and *lowest gets its
	// page-masked value.
	uint64_t low = UINT64_MAX;
	while ((r = vx_bf_map_iterator_next(&it, &map)) == VX_BF_ITER_OK) {
		// Loaded segments come in address order: the lowest is at or before
		// the text. One without access (Mach-O's __PAGEZERO) is no page of
		// the image.
		if (map.p_flags != 0)
			low = std::min(low, map.start);
		if (!(map.p_flags & kPfX))
			continue;
		*vm = {};
		vm->vm_start = map.start;
		vm->f_offset = map.offset;
		vm->filesz = map.data_size;
		// For example, a segment 0x401000-0x401234 with 0x1000 pages gets memsize 0x1000 and
		// vm_end 0x402000.
		vm->memsize = page_round_up(map.end - map.start);
		vm->vm_end = vm->vm_start + vm->memsize;
		vm->path = path;
		vm->p_flags = map.p_flags;
		vm->vm_flags = VX_CORE_VM_VALID;
		found = true;
		break;
	}
	if (lowest != nullptr)
		*lowest = low & ~(vx_md_pagesize() - 1);
	vx_bf_map_iterator_deinit(&it);
	// An iterator error is logged but does not change the result: a text segment found before it
	// still counts.
	if (r == VX_BF_ITER_ERROR)
		VX_LOG_AT(VX_LOG_ERROR, caller, "Failed to access core file program header(s).");
	if (found && file != nullptr)
		*file = bf;
	else
		vx_bf_close(bf);
	return found;
}

// Searches only the first num_sorted_vms areas, which are assumed sorted. The area containing
// vm_start is replaced wholesale by vm, with differences logged; with no such area, vm is
// appended. On success the array holds vm->path, and on false the caller still owns it.
static bool replace_hit(struct vx_target_core_elf_os *os, const struct vx_target_core_elf_linux_vm *vm,
    uint32_t num_sorted_vms)
{
	std::span<vx_target_core_elf_linux_vm> sorted = areas(os).first(std::min(num_sorted_vms,
	    vx_array_core_vm_size(os->vm)));
	// upper_bound finds the first area starting after vm_start; the one before it is the last
	// starting at or before it.
	auto it = std::upper_bound(sorted.begin(), sorted.end(), vm->vm_start,
	    [](uint64_t a, const vx_target_core_elf_linux_vm &e) { return a < e.vm_start; });
	vx_target_core_elf_linux_vm *hit = nullptr;
	if (it != sorted.begin() && vm->vm_start < std::prev(it)->vm_end)
		hit = &*std::prev(it);
	if (hit == nullptr) {
		if (!vm_append(os, vm)) {
			vx_log_debug("Unable to update executable segment map for file (%s).", vm->path);
			return false;
		}
		return true;
	}
	vx_log_debug("Matching executable segments - %s.", vm->path);
	if (hit->vm_start != vm->vm_start)
		vx_log_debug("Unexpected start address differences: %#llx - %#llx",
		    static_cast<unsigned long long>(hit->vm_start), static_cast<unsigned long long>(vm->vm_start));
	if (hit->vm_end != vm->vm_end)
		vx_log_debug("   DIFF vm_end: %#llx - %#llx", static_cast<unsigned long long>(hit->vm_end),
		    static_cast<unsigned long long>(vm->vm_end));
	if (hit->filesz != vm->filesz)
		vx_log_debug("   DIFF filesz: %#llx - %#llx", static_cast<unsigned long long>(hit->filesz),
		    static_cast<unsigned long long>(vm->filesz));
	if (hit->memsize != vm->memsize)
		vx_log_debug("   DIFF memsize: %#llx - %#llx", static_cast<unsigned long long>(hit->memsize),
		    static_cast<unsigned long long>(vm->memsize));
	if (hit->p_flags != vm->p_flags)
		vx_log_debug("   DIFF p_flags: %#x - %#x", hit->p_flags, vm->p_flags);
	if (hit->path != nullptr && vm->path != nullptr && strcmp(hit->path, vm->path) != 0)
		vx_log_debug("   DIFF PATH NAMES !! \n      %s\n     %s\n", hit->path, vm->path);
	// The pointer comparison keeps the string about to be installed from being freed.
	if ((hit->vm_flags & VX_CORE_VM_PATH_OWNED) && hit->path != vm->path)
		free(const_cast<char *>(hit->path));
	// A placeholder (a module whose file is not found) knows no permissions:
	// the area it replaces does, and tells its code from its data.
	uint32_t p_flags = placeholder(*vm) && vm->p_flags == 0 ? hit->p_flags : vm->p_flags;
	*hit = *vm;
	// Restores the chosen permissions, which the struct copy overwrote.
	hit->p_flags = p_flags;
	return true;
}

// The core's own areas over a file's text keep their bytes and permissions
// (a patched page, a debugger's int3) and take the file's name, so frames
// there are named by it; the file completes what they hold no bytes of
// (file_backed_map) and is alone where no area lies. An area known only
// from NT_FILE takes the file's permissions.
static bool text_enter(struct vx_target_core_elf_os *os, const struct vx_target_core_elf_linux_vm *vm,
    uint32_t num_sorted_vms)
{
	// Areas appended after the sorted prefix are not searched.
	std::span<vx_target_core_elf_linux_vm> sorted = areas(os).first(std::min(num_sorted_vms,
	    vx_array_core_vm_size(os->vm)));
	const bool owned = (vm->vm_flags & VX_CORE_VM_PATH_OWNED) != 0;
	// Each area given the name gets its own copy when vm owns its path, and shares the borrowed
	// pointer otherwise. A copy can be nullptr if strdup fails.
	auto name = [&]() -> const char * { return owned ? strdup(vm->path) : vm->path; };
	const uint64_t start = vm->vm_start, end = vm->vm_end;
	// bytes_end marks where the text's file bytes stop and page rounding begins. For example,
	// start 0x1000, end 0x3000 and filesz 0x1800 give 0x2800. A filesz of 0, or one covering the
	// whole length, gives end.
	const uint64_t bytes_end = vm->filesz > 0 && vm->filesz < end - start ? start + vm->filesz : end;
	auto it = std::upper_bound(sorted.begin(), sorted.end(), start,
	    [](uint64_t a, const vx_target_core_elf_linux_vm &e) { return a < e.vm_start; });
	// Steps back to the last valid area starting at or before start, since it may cover start.
	while (it != sorted.begin() && (it == sorted.end() || it->vm_start > start || !(it->vm_flags & VX_CORE_VM_VALID)))
		--it;
	std::vector<std::pair<uint64_t, uint64_t>> gaps;
	uint64_t at = start;
	// at is the furthest address covered so far; stretches of [start, end) before each overlapping
	// area become gaps.
	for (; it != sorted.end() && it->vm_start < end; ++it) {
		if (!(it->vm_flags & VX_CORE_VM_VALID) || it->vm_end <= start)
			continue;
		if (it->vm_start > at)
			gaps.emplace_back(at, it->vm_start);
		at = std::max(at, it->vm_end);
		// The area still counts as covering, so no gap is made there, but it keeps its own name.
		if (it->vm_start >= bytes_end)
			continue; // the text's rounding only: another segment
		vx_log_debug("Matching executable segments - %s.", vm->path);
		const char *path = name();
		if (path == nullptr)
			continue;
		if (!(it->vm_flags & VX_CORE_VM_NT_FILE)) {
			// Its offset in the file, as the text's own.
			uint64_t before = start > it->vm_start ? start - it->vm_start : 0;
			// An area starting more than f_offset before the text would map before the file's
			// beginning; it is left unnamed and its copy freed.
			if (before > vm->f_offset) {
				if (owned)
					free(const_cast<char *>(path));
				continue;
			}
			// Example: text at 0x2000 with f_offset 0x1000. An area at 0x3000 gets 0x2000, and one
			// at 0x1800 gets 0x800.
			it->pg_offset = vm->f_offset - before + (it->vm_start > start ? it->vm_start - start : 0);
			it->vm_flags |= VX_CORE_VM_NT_FILE;
		}
		if ((it->vm_flags & VX_CORE_VM_PATH_OWNED) && it->path != nullptr)
			free(const_cast<char *>(it->path));
		it->path = path;
		// The owned flag follows whether path is a copy, so os_free frees only copies.
		it->vm_flags = owned ? it->vm_flags | VX_CORE_VM_PATH_OWNED : it->vm_flags & ~VX_CORE_VM_PATH_OWNED;
		// Permissions the core recorded are kept; only an area with none takes the text's.
		if (it->p_flags == 0)
			it->p_flags = vm->p_flags;
	}
	if (at < end)
		gaps.emplace_back(at, end);
	// Each gap becomes a slice of vm, advanced and cut so its file offset matches. For example, a
	// gap 0x2000-0x2800 of text starting at 0x1000 is advanced by 0x1000.
	for (const auto &[from, to] : gaps) {
		vx_target_core_elf_linux_vm piece = *vm;
		advance(piece, from - start);
		cut(piece, to);
		piece.path = name();
		// On failure a copied name is freed; a borrowed one is not.
		if (piece.path == nullptr || !vm_append(os, &piece)) {
			vx_log_debug("Unable to update executable segment map for file (%s).", vm->path);
			if (owned)
				free(const_cast<char *>(piece.path));
		}
	}
	// Every area holds its own copy by now, so vm's copy is freed here. Returning true tells the
	// caller the path is no longer its to free.
	if (owned)
		free(const_cast<char *>(vm->path));
	return true;
}

bool update_vm_info(struct vx_target_core_elf_os *os, const struct vx_target_core_elf_linux_vm *vm,
    uint32_t num_sorted_vms)
{
	// Only a real, named, non-empty area in a core whose held areas win goes through text_enter;
	// all others replace or append whole.
	if ((os->flags & VX_CORE_OS_F_HELD_WINS) && !placeholder(*vm) && vm->path != nullptr && vm->vm_start < vm->vm_end)
		return text_enter(os, vm, num_sorted_vms);
	return replace_hit(os, vm, num_sorted_vms);
}

// Totals the bytes missing from core-data areas whose file bytes run past the core's end. It warns
// once, naming the first such area in array order.
void cut_warn(struct vx_target_core_elf *core)
{
	const vx_target_core_elf_linux_vm *first = nullptr;
	uint64_t missing = 0;
	uint32_t count = 0;
	for (const vx_target_core_elf_linux_vm &vm : areas(core->os)) {
		uint64_t held = held_bytes(core->core, vm.f_offset, vm.filesz);
		if (!(vm.vm_flags & VX_CORE_VM_CORE_DATA) || held == vm.filesz)
			continue;
		if (first == nullptr)
			first = &vm;
		missing += vm.filesz - held;
		count++;
	}
	if (first == nullptr)
		return;
	vx_log_warning_in("vx_target_core_elf_os_process",
	    "%s: core file is truncated: %llu bytes of %u segment(s) are missing, from segment %#llx..%#llx on "
	    "(%#llx of its %#llx bytes held); that memory is unreadable",
	    core->core->path, static_cast<unsigned long long>(missing), count,
	    static_cast<unsigned long long>(first->vm_start), static_cast<unsigned long long>(first->vm_end),
	    static_cast<unsigned long long>(held_bytes(core->core, first->f_offset, first->filesz)),
	    static_cast<unsigned long long>(first->filesz));
}

bool maps_pass(struct vx_target_core_elf *core, struct vx_target_core_elf_md *md, struct vx_error *error)
{
	constexpr const char kMaps[] = "vx_target_core_elf_os_maps";
	for (vx_target_core_elf_linux_vm &vm : areas(core->os)) {
		constexpr uint32_t wanted = VX_CORE_VM_VALID;
		// Only valid areas with file bytes, not marked NO_DATA and not yet in the map, are
		// entered. IN_MM makes repeated passes skip areas already entered.
		if ((vm.vm_flags & (wanted | VX_CORE_VM_NO_DATA | VX_CORE_VM_IN_MM)) != wanted || vm.filesz == 0)
			continue;
		bool from_core = (vm.vm_flags & VX_CORE_VM_CORE_DATA) != 0;
		VX_LOG_AT(VX_LOG_DEBUG, kMaps, "Calling %s: range %#llx..%#llx f_offset=%#llx filesz=%#llx flags=%#x path=%s.",
		    from_core ? "vx_mm_insert_bf" : "vx_mm_insert_path", static_cast<unsigned long long>(vm.vm_start),
		    static_cast<unsigned long long>(vm.vm_end), static_cast<unsigned long long>(vm.f_offset),
		    static_cast<unsigned long long>(vm.filesz), vm.vm_flags, vm.path != nullptr ? vm.path : "(null)");
		bool ok = false;
		if (from_core) {
			// A core cut short holds the head of the area alone: its map
			// entry ends there, so the rest fails to read rather than
			// reading as zeros, and the area counts as entered, so no file
			// completes it.
			uint64_t held = held_bytes(core->core, vm.f_offset, vm.filesz);
			// Example: area 0x1000-0x5000 with filesz 0x4000 and 0x1800 held ends at 0x2800. With
			// nothing held, nothing is inserted, but the area is still marked entered.
			uint64_t end = held < vm.filesz && held < vm.vm_end - vm.vm_start ? vm.vm_start + held : vm.vm_end;
			ok = held == 0 || vx_mm_insert_bf(&md->mm, core->core, vm.vm_start, end, vm.f_offset, held, error);
		} else if (vm.path != nullptr)
			ok = vx_mm_insert_path(&md->mm, vm.path, vm.vm_start, vm.vm_end, vm.f_offset, vm.filesz, error);
		// The pass stops at the first failure; areas entered before it keep their IN_MM mark.
		if (!ok) {
			VX_LOG_AT(VX_LOG_ERROR, kMaps, "Failed to map data from core file.");
			return false;
		}
		vm.vm_flags |= VX_CORE_VM_IN_MM;
	}
	return true;
}

// Called once per module with its load bias and size. It always returns true, so the module walk
// continues past any module it skips. The area comes from the text segment when the file opens and
// is not recorded as replaced, and from a placeholder of the given size otherwise. It is then
// moved by the bias and passed to update_vm_info.
bool library(const char *name, uint64_t bias, uint64_t entry, uint64_t size, void *closure)
{
	constexpr const char kOp[] = "vx_target_core_elf_os_library";
	if (name == nullptr || name[0] == '\0')
		return true;
	auto *info = static_cast<vx_target_core_elf_vm_proc_info *>(closure);
	auto *core = static_cast<vx_target_core_elf *>(info->process->target.target->md);
	VX_LOG_AT(VX_LOG_DEBUG, kOp, "Dynamic library adjustment %#llx - %s  cursor: %#llx.",
	    static_cast<unsigned long long>(bias), name, static_cast<unsigned long long>(entry));
	vx_target_core_elf_linux_vm vm = {};
	auto *md = static_cast<vx_target_core_elf_md *>(info->process->target.md);
	if (md != nullptr && replaced(md, name)) {
		if (size == 0)
			return true;
		vm.filesz = vm.memsize = size;
		vm.vm_flags = VX_CORE_VM_VALID | VX_CORE_VM_PATH_OWNED | VX_CORE_VM_PLACEHOLDER;
	} else if (uint64_t lowest = 0; exec_data(name, &vm, nullptr, &lowest)) {
		vm.vm_flags |= VX_CORE_VM_PATH_OWNED;
		// A dump's module list (the core file's own list, in place of the
		// dynamic linker's) says where an object's lowest page starts, not
		// its load bias: the two differ by that page's link address, which a
		// program linked at a fixed address has.
		if (vx_bf_has_linker_load(core->core))
			bias -= lowest;
		// The text's memory size replaces the module's size, so the area ends with its text.
		size = vm.memsize;
	} else if (size == 0) {
		VX_LOG_AT(VX_LOG_DEBUG, kOp, "Unable to open the dynamic library (%s).", name);
		return true;
	} else {
		VX_LOG_AT(VX_LOG_DEBUG, kOp, "Failed to open dynamic library, falling back to module load info.");
		vm = {};
		vm.filesz = vm.memsize = size;
		vm.vm_flags = VX_CORE_VM_VALID | VX_CORE_VM_PATH_OWNED | VX_CORE_VM_PLACEHOLDER;
	}
	// A placeholder's start is 0, so it lands at the bias itself.
	vm.vm_start += bias;
	vm.vm_end = vm.vm_start + size;
	// In an ELF core the kernel's file map wins over the process's list; a
	// dump's module list is its writer's own.
	constexpr uint32_t kKernelMap = VX_CORE_OS_F_HELD_WINS | VX_CORE_OS_F_NT_FILE;
	if ((core->os->flags & kKernelMap) == kKernelMap && !placeholder(vm) && !nt_file_agrees(core, name, vm))
		return true;
	// Each area path is a copy, matching the PATH_OWNED flag set on every branch above.
	vm.path = strdup(name);
	if (vm.path == nullptr)
		return true;
	// replace_hit leaves the copy to the caller on failure; text_enter always frees its own.
	if (!update_vm_info(core->os, &vm, info->num_sorted_vms))
		free(const_cast<char *>(vm.path));
	return true;
}

void os_free(struct vx_target_core_elf_os *os)
{
	if (os == nullptr)
		return;
	// Paths are freed only when the area array was created; only copies marked owned are freed.
	if (os->resources & VX_CORE_OS_R_VM) {
		for (vx_target_core_elf_linux_vm &vm : areas(os))
			if (vm.vm_flags & VX_CORE_VM_PATH_OWNED)
				free(const_cast<char *>(vm.path));
		vx_array_core_vm_destroy(os->vm);
	}
	for (char *block = os->filelist; block != nullptr;) {
		char *previous;
		// Each block starts with a pointer to the previous block; memcpy reads it without assuming
		// the block's alignment.
		memcpy(&previous, block, sizeof previous);
		free(block);
		block = previous;
	}
	free(os);
}

} // namespace vxi::core
