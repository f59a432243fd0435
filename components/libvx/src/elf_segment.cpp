// ELF segments: the loadable segments for a process map, and the map
// iterator over them.
#include <cerrno>
#include <cstdlib>

#include "vx/internal/elf.h"
#include "vx/internal/log.h"

namespace {

constexpr uint32_t kReadExec = PF_R | PF_X;
constexpr uint32_t kReadWriteExec = PF_R | PF_W | PF_X;

// Text is the segment at offset 0 (or, before it, any readable and
// executable one); the first later segment that is not read+exec is data.
struct segment_classifier {
	bool text = false;
	bool data = false;

	// Call this once per PT_LOAD segment in header order, because the answer depends on earlier
	// ones. Example: offsets 0 (R+X), 0x1000 (R), 0x2000 (R+W) give text, data, other. A segment
	// before any text that lacks read+exec gets 0.
	uint32_t classify(const Elf64_Phdr &p)
	{
		// The low three bits are PF_X, PF_W and PF_R.
		uint32_t perm = p.p_flags & 7;
		if (p.p_offset == 0) {
			text = true;
			return VX_BF_SEGMENT_TEXT;
		}
		if (text) {
			// After text, a read+exec segment is never data, and only the first other one is.
			if (data || perm == kReadExec)
				return VX_BF_SEGMENT_OTHER;
			data = true;
			return VX_BF_SEGMENT_DATA;
		}
		if ((perm & kReadExec) == kReadExec) {
			text = true;
			return VX_BF_SEGMENT_TEXT;
		}
		return 0;
	}
};

// Grows the array by one entry when it is full. On failure the old block stays in md->load for the
// caller to free.
bool append(vx_bf_segment_md *md, size_t &capacity, const vx_bf_segment_md_entry &entry)
{
	if (md->load_count == capacity) {
		vx_log_debug_in("elf_segment_stat", "reallocating load segment array");
		auto *grown = static_cast<vx_bf_segment_md_entry *>(
		    realloc(md->load, (capacity + 1) * sizeof(*md->load)));
		if (grown == nullptr) {
			vx_log_debug_in("elf_segment_stat", "memory allocation: %s", vx_strerror(errno));
			return false;
		}
		md->load = grown;
		capacity++;
	}
	md->load[md->load_count++] = entry;
	return true;
}

} // namespace

// Fills md with each PT_LOAD segment in header order, addresses shifted by the relocation bias. It
// returns whether any text was found, and md->load stays allocated even when that is false.
bool elf_segment_stat(vx_bf *bf, vx_bf_segment_md *md)
{
	const elf_object *o = elf_md(bf);
	size_t capacity = 2;
	md->load_count = 0;
	md->load = static_cast<vx_bf_segment_md_entry *>(malloc(capacity * sizeof(*md->load)));
	if (md->load == nullptr) {
		vx_log_debug("memory allocation: %s", vx_strerror(errno));
		return false;
	}
	segment_classifier kinds;
	uint64_t bias = vx_bf_relocate(bf);
	for (uint32_t i = 0; i < o->phnum; i++) {
		const Elf64_Phdr &p = o->phdr[i].phdr;
		if (p.p_type != PT_LOAD)
			continue;
		vx_bf_segment_md_entry e = {bias + p.p_vaddr, p.p_offset, p.p_filesz, p.p_memsz, p.p_flags,
		    kinds.classify(p)};
		if (!append(md, capacity, e)) {
			free(md->load);
			md->load = nullptr;
			md->load_count = 0;
			return false;
		}
	}
	// With no data segment, the first text segment that has read, write and exec is flagged data
	// too. For example, a lone RWX segment at offset 0 ends up as both.
	if (!kinds.data) {
		for (size_t i = 0; i < md->load_count; i++) {
			vx_bf_segment_md_entry &e = md->load[i];
			if ((e.flag & VX_BF_SEGMENT_TEXT) && (e.perm & kReadWriteExec) == kReadWriteExec) {
				e.flag |= VX_BF_SEGMENT_DATA;
				break;
			}
		}
	}
	return kinds.text;
}

// The count is every program header, not only the loadable ones. The iterator itself is not
// touched here.
bool elf_map_iterator_init(vx_bf_map_iterator *, vx_bf *bf, uint32_t *count)
{
	if (count != nullptr)
		*count = elf_md(bf)->phnum;
	return true;
}

enum vx_bf_iterator_result elf_map_iterator_next(vx_bf_map_iterator *it, vx_bf_map *map)
{
	const elf_object *o = elf_md(it->bf);
	for (; it->i < o->phnum; it->i++) {
		const Elf64_Phdr &p = o->phdr[it->i].phdr;
		// A range that wraps around the address space is not a mapping.
		if (p.p_type != PT_LOAD || p.p_memsz == 0 || p.p_vaddr + p.p_memsz < p.p_vaddr)
			continue;
		// Unlike elf_segment_stat, addresses are the unrelocated p_vaddr.
		map->start = p.p_vaddr;
		map->end = p.p_vaddr + p.p_memsz;
		map->offset = p.p_offset;
		map->data_size = p.p_filesz;
		map->p_flags = p.p_flags;
		vx_log_debug("map entry %#llx %#llx %#llx", static_cast<unsigned long long>(p.p_vaddr),
		    static_cast<unsigned long long>(p.p_memsz), static_cast<unsigned long long>(p.p_filesz));
		// Step past the returned header here, because returning skips the loop's own increment.
		// The next call then resumes after it.
		it->i++;
		return VX_BF_ITER_OK;
	}
	return VX_BF_ITER_DONE;
}
