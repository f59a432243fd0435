// The notes of a Linux core: NT_PRSTATUS threads, NT_PRPSINFO, AT_ENTRY from
// NT_AUXV, the NT_FILE mapped-file list and NT_SIGINFO.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "vx/cursor.h"
#include "vx/internal/core.h"
#include "vx/internal/elf.h"
#include "vx/internal/log.h"

namespace {

// Messages raised here belong to the opening operation.
constexpr const char kOp[] = "vx_target_core_elf_os_process";

constexpr uint64_t kNtPrstatus = 1;
constexpr uint64_t kNtPrpsinfo = 3;
constexpr uint64_t kNtAuxv = 6;
constexpr uint64_t kNtFile = 0x46494c45;
constexpr uint64_t kNtSiginfo = 0x53494749;
// gdb's own note (name "GDB"), which gcore writes and the kernel does not.
constexpr uint64_t kNtGdbTdesc = 0xff000000;
constexpr uint64_t kAtPhdr = 3, kAtPhnum = 5, kAtBase = 7, kAtEntry = 9;
constexpr size_t kNtFileHeader = 16;
constexpr size_t kNtFileEntry = 24;

#define LOG_ERROR(fmt, ...) VX_LOG_AT(VX_LOG_ERROR, kOp, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOG_DEBUG(fmt, ...) VX_LOG_AT(VX_LOG_DEBUG, kOp, fmt __VA_OPT__(, ) __VA_ARGS__)

std::span<const uint8_t> bytes_of(const vx_bf_note &note)
{
	return {static_cast<const uint8_t *>(note.data), note.data_size};
}

bool prstatus(vx_target_core_elf *core, const vx_bf_note &note, vx_target_core_elf_thread **current)
{
	vx_target_core_elf_os *os = core->os;
	if (note.data_size != VX_CORE_PRSTATUS_SIZE) {
		LOG_ERROR("NT_PRSTATUS section incorrect size.");
		return false;
	}
	if (os->curr_thr >= core->n_thread) {
		LOG_ERROR("More than %u expected threads encountered.", core->n_thread);
		return false;
	}
	vxi::Cursor c(bytes_of(note));
	int16_t cursig = 0;
	int32_t pid = 0;
	uint64_t block[VX_REGISTER_LINUX_X86_64_WORDS];
	c.peek_at(12, cursig);
	c.peek_at(32, pid);
	for (size_t i = 0; i < VX_REGISTER_LINUX_X86_64_WORDS; i++)
		c.peek_at(112 + 8 * i, block[i]);
	vx_target_core_elf_thread *t = &core->threads[os->curr_thr++];
	memset(&t->regs, 0, sizeof t->regs);
	vx_register_set_init(&t->regs, block);
	t->tid = pid;
	vxi::core::mark_faulting(core, t, cursig);
	LOG_DEBUG("Found NT_PRSTATUS section for %s TID %ju [signal=%i]",
	    (t->flags & VX_CORE_THREAD_F_FAULTING) ? "faulting" : "non-faulting", static_cast<uintmax_t>(pid),
	    static_cast<int>(cursig));
	*current = t;
	return true;
}

void auxv(vx_target_core_elf_os *os, const vx_bf_note &note)
{
	vxi::Cursor c(bytes_of(note));
	uint64_t type, value;
	const struct {
		uint64_t type;
		uint64_t *value;
		uint32_t flag;
	} wanted[] = {{kAtEntry, &os->at_entry, VX_CORE_OS_F_AT_ENTRY}, {kAtPhdr, &os->at_phdr, VX_CORE_OS_F_AT_PHDR},
	    {kAtPhnum, &os->at_phnum, VX_CORE_OS_F_AT_PHNUM}, {kAtBase, &os->at_base, VX_CORE_OS_F_AT_BASE}};
	uint32_t seen = 0; // the first of each type in the note counts
	while (c.remaining() >= 16 && c.u64(type) && c.u64(value) && type != 0)
		for (const auto &w : wanted)
			if (type == w.type && !(seen & w.flag)) {
				*w.value = value;
				seen |= w.flag;
			}
	os->flags |= seen;
	if (!(seen & VX_CORE_OS_F_AT_ENTRY))
		LOG_DEBUG("Failed to find an AT_ENTRY in the ELF AUXV note segment.");
}

// The area starting at start among those made from program headers, by
// binary search over their (ascending) starts, else by a scan.
vx_target_core_elf_linux_vm *area_at(vx_target_core_elf_os *os, uint32_t n_segments, uint64_t start)
{
	vx_target_core_elf_linux_vm *all = vx_array_core_vm_data(os->vm);
	uint32_t lo = 0, hi = n_segments;
	while (lo < hi) {
		uint32_t mid = lo + (hi - lo) / 2;
		if (all[mid].vm_start < start)
			lo = mid + 1;
		else
			hi = mid;
	}
	return lo < n_segments && all[lo].vm_start == start ? &all[lo] : nullptr;
}

bool segments_ascending(vx_target_core_elf_os *os, uint32_t n)
{
	vx_target_core_elf_linux_vm *all = vx_array_core_vm_data(os->vm);
	for (uint32_t i = 1; i < n; i++)
		if (all[i - 1].vm_start > all[i].vm_start)
			return false;
	return true;
}

// One NT_FILE entry: its range, the byte offset in its file of its start
// and its name.
struct nt_file_entry {
	uint64_t start, end, offset;
	const char *name;
};

void link(vx_target_core_elf_linux_vm *vm, const nt_file_entry &e)
{
	// A writer may cut one mapping into several segments: each lies as far
	// into the file as it lies into the entry.
	uint64_t offset;
	if (__builtin_add_overflow(e.offset, vm->vm_start - e.start, &offset))
		offset = UINT64_MAX;
	vm->path = e.name;
	vm->pg_offset = offset;
	vm->vm_flags |= VX_CORE_VM_NT_FILE;
	LOG_DEBUG("NT_FILE entry for %s linked to %#llx..%#llx", e.name, static_cast<unsigned long long>(vm->vm_start),
	    static_cast<unsigned long long>(vm->vm_end));
}

// Links each program-header area that no entry starts at to an entry
// holding it whole: among the entries starting at or below it, the one
// reaching furthest. entries is sorted here by start; reach[i] is the
// furthest-reaching of entries[0..i].
void link_covered(vx_target_core_elf_os *os, uint32_t n_segments, nt_file_entry *entries, size_t n, size_t *reach)
{
	std::sort(entries, entries + n, [](const nt_file_entry &a, const nt_file_entry &b) {
		return a.start != b.start ? a.start < b.start : a.end > b.end;
	});
	for (size_t i = 0; i < n; i++)
		reach[i] = i > 0 && entries[reach[i - 1]].end >= entries[i].end ? reach[i - 1] : i;
	vx_target_core_elf_linux_vm *all = vx_array_core_vm_data(os->vm);
	for (uint32_t j = 0; j < n_segments; j++) {
		vx_target_core_elf_linux_vm *vm = &all[j];
		if ((vm->vm_flags & VX_CORE_VM_NT_FILE) || vm->vm_end <= vm->vm_start)
			continue;
		const nt_file_entry *after = std::upper_bound(entries, entries + n, vm->vm_start,
		    [](uint64_t start, const nt_file_entry &e) { return start < e.start; });
		if (after == entries)
			continue;
		const nt_file_entry &e = entries[reach[after - entries - 1]];
		if (e.end >= vm->vm_end)
			link(vm, e);
	}
}

bool nt_file(vx_target_core_elf *core, const vx_bf_note &note, uint32_t n_segments)
{
	vx_target_core_elf_os *os = core->os;
	vxi::Cursor c(bytes_of(note));
	uint64_t count = 0, page_size = 0;
	if (!c.u64(count) || !c.u64(page_size))
		return false;
	// The entry table must fit the note; computed without overflow.
	if (count > (note.data_size - kNtFileHeader) / kNtFileEntry)
		return false;
	size_t names_at = kNtFileHeader + static_cast<size_t>(count) * kNtFileEntry;
	size_t names_size = note.data_size - names_at;
	// NUL-terminated at the note's end whatever the note holds. Areas keep
	// pointing at the names, so a block from an earlier NT_FILE note stays:
	// each block starts with a link to the one before it.
	char *block = static_cast<char *>(malloc(sizeof(char *) + names_size + 1));
	// The entries with a range, kept for the areas no entry starts at.
	std::unique_ptr<nt_file_entry[]> entries(new (std::nothrow) nt_file_entry[count]);
	std::unique_ptr<size_t[]> reach(new (std::nothrow) size_t[count]);
	if (block == nullptr || entries == nullptr || reach == nullptr) {
		free(block);
		LOG_ERROR("Failed to allocate mapped file name list.");
		return false;
	}
	memcpy(block, &os->filelist, sizeof(char *));
	os->filelist = block;
	char *names = block + sizeof(char *);
	memcpy(names, static_cast<const uint8_t *>(note.data) + names_at, names_size);
	names[names_size] = '\0';

	// Program-header areas come in address order in every core seen; a
	// core that breaks it is matched by a scan.
	bool ascending = segments_ascending(os, n_segments);
	const char *name = names;
	const char *end = names + names_size;
	size_t n_entries = 0;
	for (uint64_t i = 0; i < count && name < end; i++) {
		uint64_t start = 0, stop = 0, page_offset = 0;
		c.u64(start);
		c.u64(stop);
		c.u64(page_offset);
		// Kernel cores count the offset in pages, gcore and minidumps in
		// bytes (page size 1 and 0).
		uint64_t offset = page_offset;
		if (page_size != 0 && __builtin_mul_overflow(page_offset, page_size, &offset))
			offset = UINT64_MAX;
		if (stop > start)
			entries[n_entries++] = {start, stop, offset, name};
		vx_target_core_elf_linux_vm *vm = nullptr;
		if (ascending) {
			vm = area_at(os, n_segments, start);
		} else {
			for (uint32_t j = 0; j < n_segments && vm == nullptr; j++)
				if (vx_array_core_vm_data(os->vm)[j].vm_start == start)
					vm = &vx_array_core_vm_data(os->vm)[j];
		}
		if (vm != nullptr) {
			link(vm, {start, stop, offset, name});
		} else if (stop > start) {
			os->flags |= VX_CORE_OS_F_UNLISTED;
			vx_target_core_elf_linux_vm area = {};
			area.vm_start = start;
			area.vm_end = stop;
			area.f_offset = offset;
			area.pg_offset = offset;
			area.filesz = area.memsize = stop - start;
			area.path = name;
			area.vm_flags = VX_CORE_VM_VALID | VX_CORE_VM_NO_DATA | VX_CORE_VM_NT_FILE;
			LOG_DEBUG("Created inaccessible memory segment: %#llx - %#llx -%s\n.",
			    static_cast<unsigned long long>(start), static_cast<unsigned long long>(stop), name);
			if (!vxi::core::vm_append(os, &area)) {
				LOG_DEBUG("Unable to create vm map for unmatched NT_FILE entry - %#llx - %s.",
				    static_cast<unsigned long long>(start), name);
				LOG_ERROR("Failed to associate file %s with mapped memory at %#llx.", name,
				    static_cast<unsigned long long>(start));
				return false;
			}
		}
		name += strlen(name) + 1;
	}
	link_covered(os, n_segments, entries.get(), n_entries, reach.get());
	if (n_entries > 0)
		os->flags |= VX_CORE_OS_F_NT_FILE;
	return true;
}

bool siginfo(const vx_bf_note &note, vx_target_core_elf_thread *current, const char *core_path, bool *fatal)
{
	*fatal = false;
	if (current == nullptr) {
		LOG_ERROR("%s: Missing thread for signal info note, skipping", core_path);
		return true;
	}
	if (note.data_size != VX_CORE_SIGINFO_SIZE) {
		LOG_ERROR("NT_SIGINFO section incorrect size.");
		LOG_ERROR("Failed to parse thread siginfo from core dump %s.", core_path);
		*fatal = true;
		return false;
	}
	memcpy(&current->siginfo, note.data, sizeof current->siginfo);
	current->resources |= VX_CORE_THREAD_R_SIGINFO;
	return true;
}

// Where an ELF core's notes end past the end of its file (0 when they lie
// in it): the core was cut short inside them.
uint64_t notes_cut_at(vx_bf *bf)
{
	if (bf->adapter->format != VX_BF_FORMAT_ELF)
		return 0;
	const elf_object *o = elf_md(bf);
	auto size = static_cast<uint64_t>(bf->st.st_size);
	for (uint32_t i = 0; i < o->phnum; i++) {
		const Elf64_Phdr &p = o->phdr[i].phdr;
		if (p.p_type == PT_NOTE && !vxi::range_ok(p.p_offset, p.p_filesz, size))
			return p.p_offset + p.p_filesz < p.p_offset ? UINT64_MAX : p.p_offset + p.p_filesz;
	}
	return 0;
}

// A failed walk of the notes: the reason, which names a core cut short.
void notes_failed(vx_target_core_elf *core, struct vx_error *error)
{
	uint64_t end = notes_cut_at(core->core);
	if (end == 0) {
		vx_error_set(error, "failed to read notes", 0);
		return;
	}
	vx_log_warning_in(kOp, "%s: core file is truncated: its notes end at %#llx, past the end of the file at %#llx",
	    core->core->path, static_cast<unsigned long long>(end),
	    static_cast<unsigned long long>(core->core->st.st_size));
	vx_error_set(error, vx_target_core_truncated, end);
}

} // namespace

const char vx_target_core_truncated[] = "core file is truncated: its notes end past the end of the file";

namespace vxi::core {

// The first thread with a signal is the one that faulted.
void mark_faulting(struct vx_target_core_elf *core, struct vx_target_core_elf_thread *t, int cursig)
{
	if (cursig > 0 && !(core->flags & VX_CORE_F_FAULTING)) {
		t->flags |= VX_CORE_THREAD_F_FAULTING;
		core->flags |= VX_CORE_F_FAULTING;
	}
}

bool notes_read(struct vx_target_core_elf *core, const char *core_path, struct vx_error *error)
{
	vx_target_core_elf_os *os = core->os;
	uint32_t n_segments = vx_array_core_vm_size(os->vm);
	struct vx_bf_note_iterator it;
	if (!vx_bf_note_iterator_init(&it, core->core)) {
		LOG_ERROR("Failed to read notes from core file.");
		notes_failed(core, error);
		return false;
	}
	vx_target_core_elf_thread *current = nullptr;
	struct vx_bf_note note;
	enum vx_bf_iterator_result r = VX_BF_ITER_DONE;
	bool ok = true;
	while (ok && (r = vx_bf_note_iterator_next(&it, &note)) == VX_BF_ITER_OK) {
		bool fatal = false;
		switch (note.type) {
		case kNtPrstatus:
			if (!prstatus(core, note, &current)) {
				LOG_ERROR("Failed to parse thread info from core dump %s.", core_path);
				ok = false;
			}
			break;
		case kNtPrpsinfo:
			if (note.data_size != VX_CORE_PSINFO_SIZE) {
				LOG_ERROR("Process info section incorrect size.");
				LOG_ERROR("Failed to parse process info from core dump %s.", core_path);
				ok = false;
			} else {
				memcpy(os->psinfo, note.data, sizeof os->psinfo);
			}
			break;
		case kNtAuxv:
			auxv(os, note);
			break;
		case kNtFile:
			if (note.data_size < kNtFileHeader || !nt_file(core, note, n_segments)) {
				LOG_ERROR("Failed to process the mapped file list from core dump %s.", core_path);
				ok = false;
			}
			break;
		case kNtSiginfo:
			siginfo(note, current, core_path, &fatal);
			ok = !fatal;
			break;
		case kNtGdbTdesc:
			if (note.name != nullptr && strcmp(note.name, "GDB") == 0)
				os->flags |= VX_CORE_OS_F_UNLISTED;
			break;
		default:
			break;
		}
	}
	vx_bf_note_iterator_deinit(&it);
	if (!ok || r == VX_BF_ITER_ERROR) {
		notes_failed(core, error);
		return false;
	}
	return true;
}

} // namespace vxi::core
