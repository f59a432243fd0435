// The Linux ELF core target: a core file and its executable as a process.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "vx/asset.h"
#include "vx/internal/core.h"
#include "vx/internal/log.h"
#include "vx/internal/minidump.h"
#include "vx/td.h"
#include "vx/pmap.h"
#include "vx/process.h"

namespace {

// Messages of helpers belong to the operation that calls them.
constexpr const char kProcess[] = "vx_target_core_elf_os_process";
constexpr const char kAttach[] = "vx_target_core_elf_os_attach";

// ELF program header p_flags bits; mode_of turns them into pmap modes, so p_flags 5 gives
// EXEC|READ.
constexpr uint32_t kPfX = 1, kPfW = 2, kPfR = 4;

// The target's md is the vx_target_core_elf that the core loader stores; the process's target.md,
// read by md_of, is the per-process data that attach installs.
vx_target_core_elf *core_of(struct vx_process *process)
{
	return static_cast<vx_target_core_elf *>(process->target.target->md);
}

vx_target_core_elf_md *md_of(struct vx_process *process)
{
	return static_cast<vx_target_core_elf_md *>(process->target.md);
}

vx_pmap_mode_t mode_of(uint32_t p_flags)
{
	vx_pmap_mode_t mode = 0;
	if (p_flags & kPfX)
		mode |= VX_PMAP_MODE_EXEC;
	if (p_flags & kPfR)
		mode |= VX_PMAP_MODE_READ;
	if (p_flags & kPfW)
		mode |= VX_PMAP_MODE_WRITE;
	return mode;
}

// Frees the OS data and the thread array. The core file is closed only when this object owns it
// (VX_CORE_R_OWNED), and then the object itself is freed.
void core_free(vx_target_core_elf *core)
{
	vxi::core::os_free(core->os);
	core->os = nullptr;
	free(core->threads);
	core->threads = nullptr;
	if (core->resources & VX_CORE_R_OWNED)
		vx_bf_close(core->core);
	free(core);
}

// Failure exit once core->os exists: it frees only the OS data and sets the message. core stays in
// target->md, where core_deinit releases it.
enum vx_target_load_result fail(vx_target_core_elf *core, struct vx_error *error, const char *message,
    uint64_t detail = 0)
{
	vxi::core::os_free(core->os);
	core->os = nullptr;
	vx_error_set(error, message, detail);
	return VX_TARGET_LOAD_FAILURE;
}

// Uses the file's thread iterator when its adapter has one; otherwise it counts notes of type 1.
// An iteration error resets the count to 0 but still returns true. Only a failure to start the
// note iterator returns false.
bool count_threads(vx_target_core_elf *core, size_t *count)
{
	*count = 0;
	if (core->core->adapter->thr_iterator_init != nullptr)
		return vx_bf_thr_cnt(core->core, count);
	struct vx_bf_note_iterator it;
	if (!vx_bf_note_iterator_init(&it, core->core)) {
		VX_LOG_AT(VX_LOG_ERROR, kProcess, "Failed to read notes from core file.");
		return false;
	}
	struct vx_bf_note note;
	enum vx_bf_iterator_result r;
	while ((r = vx_bf_note_iterator_next(&it, &note)) == VX_BF_ITER_OK)
		if (note.type == 1)
			(*count)++;
	vx_bf_note_iterator_deinit(&it);
	if (r == VX_BF_ITER_ERROR)
		*count = 0;
	return true;
}

bool segments_read(vx_target_core_elf *core, struct vx_error *error)
{
	struct vx_bf_map_iterator it;
	uint32_t count = 0;
	if (!vx_bf_map_iterator_init(&it, core->core, &count)) {
		vx_error_set(error, "failed to initialize core file map iterator", 0);
		return false;
	}
	VX_LOG_AT(VX_LOG_DEBUG, kProcess, "Core file contains %u program headers.", count);
	// Reserves half as much room again as there are headers (10 headers give 15 slots). The
	// product is computed in 64 bits, so it cannot overflow before narrowing.
	if (!vx_array_core_vm_create(&core->os->vm, static_cast<uint32_t>(uint64_t{count} * 3 / 2))) {
		vx_bf_map_iterator_deinit(&it);
		vx_error_set(error, "ffailed to allocate core VM data", 0);
		return false;
	}
	core->os->resources |= VX_CORE_OS_R_VM;
	struct vx_bf_map map;
	enum vx_bf_iterator_result r;
	bool ok = true;
	// Each program header becomes a valid area marked as core data. memsize is the mapped span and
	// filesz the bytes the core holds. ok stops the loop at the first bad header.
	while (ok && (r = vx_bf_map_iterator_next(&it, &map)) == VX_BF_ITER_OK) {
		VX_LOG_AT(VX_LOG_DEBUG, kProcess, "Found map %#llx..%#llx at offset %#llx flags %#lx", static_cast<unsigned long long>(map.start),
		    static_cast<unsigned long long>(map.end), static_cast<unsigned long long>(map.offset),
		    static_cast<unsigned long>(map.p_flags));
		vx_target_core_elf_linux_vm vm = {};
		vm.vm_start = map.start;
		vm.vm_end = map.end;
		vm.f_offset = map.offset;
		vm.filesz = map.data_size;
		vm.memsize = map.end - map.start;
		vm.p_flags = map.p_flags;
		vm.vm_flags = VX_CORE_VM_VALID | VX_CORE_VM_CORE_DATA;
		// A header whose end lies below its start is rejected before any append; a failed append
		// reports the same message.
		if (map.end < map.start || !vxi::core::vm_append(core->os, &vm)) {
			vx_error_set(error, "no map found for phdr", 0);
			ok = false;
		}
	}
	vx_bf_map_iterator_deinit(&it);
	// An iterator error is reported only when no earlier error was set, so the first message wins.
	if (ok && r == VX_BF_ITER_ERROR) {
		vx_error_set(error, "failed to access phdr", 0);
		ok = false;
	}
	return ok;
}

// Runs only for formats with a thread iterator; others return true and do nothing. Threads fill
// core->threads in order, with os->curr_thr as the cursor that threads_add later uses as the
// count.
bool threads_from_file(vx_target_core_elf *core, struct vx_error *error)
{
	if (core->core->adapter->thr_iterator_init == nullptr)
		return true;
	struct vx_bf_thr_iterator it;
	if (!vx_bf_thr_iterator_init(&it, core->core)) {
		vx_error_set(error, "failed to read threads", 0);
		return false;
	}
	struct vx_bf_thread thread;
	enum vx_bf_iterator_result r;
	bool ok = true;
	while (ok && (r = vx_bf_thr_iterator_next(&it, &thread)) == VX_BF_ITER_OK) {
		// Guards the array that count_threads sized; a file yielding more threads than counted
		// fails the load.
		if (core->os->curr_thr >= core->n_thread) {
			ok = false;
			break;
		}
		vx_target_core_elf_thread *t = &core->threads[core->os->curr_thr++];
		t->tid = thread.pid;
		t->regs = thread.regs;
		// A crash dump's thread carries its signal and siginfo as an ELF
		// core's NT_PRSTATUS and NT_SIGINFO do.
		if (thread.cursig > 0) {
			// si_signo is overwritten with cursig, so the signal number always comes from cursig.
			t->siginfo = thread.siginfo;
			t->siginfo.si_signo = thread.cursig;
			t->resources |= VX_CORE_THREAD_R_SIGINFO;
		}
		vxi::core::mark_faulting(core, t, thread.cursig);
	}
	vx_bf_thr_iterator_deinit(&it);
	if (!ok || r == VX_BF_ITER_ERROR) {
		vx_error_set(error, "failed to read threads", 0);
		return false;
	}
	return true;
}

// Returns IGNORE, so the next implementation is probed, when the file cannot be opened, is not a
// core, or is neither ELF nor minidump. Returns FAILURE on allocation failure, a too-long
// executable path, or a failed read of segments, threads or notes. Threads are counted and their
// slots allocated before segments, then file threads and notes are read.
enum vx_target_load_result vx_target_core_elf_os_process(struct vx_target *target, const char *core_path, const char *executable,
    const struct vx_target_options *, struct vx_error *error)
{
	auto *core = static_cast<vx_target_core_elf *>(calloc(1, sizeof(vx_target_core_elf)));
	if (core == nullptr) {
		vx_error_set(error, "failed to allocate core file core", 0);
		return VX_TARGET_LOAD_FAILURE;
	}
	// The length must leave room for the terminating NUL, so the strcpy below stays inside
	// exec_path.
	if (strlen(executable) >= sizeof core->exec_path) {
		free(core);
		vx_error_set(error, "executable path too long", 0);
		return VX_TARGET_LOAD_FAILURE;
	}
	strcpy(core->exec_path, executable);
	core->core = vx_bf_open(core_path, 0, 0);
	if (core->core == nullptr) {
		vx_log_debug("%s failed to load", core_path);
		free(core);
		return VX_TARGET_LOAD_IGNORE;
	}
	// Arguments of a log line are not evaluated with logging off: decide first.
	bool not_core = core->core->type != VX_BF_TYPE_CORE;
	bool other_format = core->core->adapter->format != VX_BF_FORMAT_ELF &&
	    core->core->adapter->format != VX_BF_FORMAT_MINIDUMP;
	if (not_core)
		vx_log_debug("%s is not a core file.", core_path);
	else if (other_format)
		vx_log_debug("%s: unsupported file format %s.", core_path, vx_bf_format_str(core->core->adapter->format));
	// reason is non-null only for a rejected file, which is closed and freed before probing moves
	// on.
	const char *reason = not_core || other_format ? core_path : nullptr;
	if (reason != nullptr) {
		vx_bf_close(core->core);
		free(core);
		return VX_TARGET_LOAD_IGNORE;
	}
	// From here the target owns the opened file. target->md is set before os is allocated, so
	// every later failure leaves core for core_deinit to free.
	core->resources |= VX_CORE_R_OWNED;
	target->md = core;
	core->os = static_cast<vx_target_core_elf_os *>(calloc(1, sizeof(vx_target_core_elf_os)));
	if (core->os == nullptr) {
		vx_error_set(error, "failed to allocate metadata", errno);
		return VX_TARGET_LOAD_FAILURE;
	}
	size_t n = 0;
	// The result of count_threads is not checked; on failure n stays 0. A count above UINT32_MAX
	// is also treated as 0, because n_thread is 32 bits.
	count_threads(core, &n);
	if (n > UINT32_MAX)
		n = 0;
	core->n_thread = static_cast<uint32_t>(n);
	// With no threads nothing is allocated: threads stays null and n_thread 0.
	if (n != 0 && (core->threads = static_cast<vx_target_core_elf_thread *>(
	                   calloc(n, sizeof(vx_target_core_elf_thread)))) == nullptr)
		return fail(core, error, "failed to allocate core threads");
	if (!segments_read(core, error) || !threads_from_file(core, error) ||
	    !vxi::core::notes_read(core, core_path, error)) {
		// The failing step's message and detail are kept and passed back through fail(), which
		// frees os.
		const char *message = error->message;
		return fail(core, error, message, error->error);
	}
	vxi::core::cut_warn(core);
	return VX_TARGET_LOAD_SUCCESS;
}

bool core_get_uname(struct vx_target *target, struct utsname *uts, struct vx_error *)
{
	return vx_bf_get_uname(static_cast<vx_target_core_elf *>(target->md)->core, uts);
}

// Only position-independent (DYN) files get a load base. map becomes the file's base vaddr plus
// the bias, and a paired file shares it. Example: base vaddr 0 and a slide of 0x555555554000 give
// map 0x555555554000.
void load_base_set(struct vx_bf *bf, uint64_t bias)
{
	if (bf->type != VX_BF_TYPE_DYN)
		return;
	bf->map = bf->base.vaddr_64 + bias;
	if (bf->pair != nullptr)
		bf->pair->map = bf->map;
}

// Enters the executable's text where the core has it (slid by AT_ENTRY,
// at the file's mapping when the kernel ran another file, or at a
// minidump's executable base), into both maps.
bool exec_maps(struct vx_process *process, vx_target_core_elf *core, vx_target_core_elf_md *md, uint32_t sorted,
    struct vx_error *error)
{
	vx_target_core_elf_os *os = core->os;
	vx_target_core_elf_linux_vm vm = {};
	struct vx_bf *exec = nullptr;
	uint64_t lowest = 0;
	if (!vxi::core::exec_data(core->exec_path, &vm, &exec, &lowest)) {
		VX_LOG_AT(VX_LOG_DEBUG, kAttach, "Unable to open the executable file (%s).", core->exec_path);
		return false;
	}
	// vaddr keeps the text's start in the file, before any slide, for the bias computed at the
	// end.
	uint64_t vaddr = vm.vm_start;
	uint64_t base = 0;
	bool held_wins = (os->flags & VX_CORE_OS_F_HELD_WINS) != 0;
	// The base is where the program's lowest page starts; its text lies as
	// far above it as in the file.
	if (core->core->adapter->exec_base_addr != nullptr && core->core->adapter->exec_base_addr(core->core, &base))
		vm.vm_start = base + (vaddr - lowest);
	else if (held_wins && !vxi::core::exec_place(core, exec, &vm, lowest, error)) {
		vx_bf_close(exec);
		return false;
	} else if (!held_wins && (os->flags & VX_CORE_OS_F_AT_ENTRY))
		vm.vm_start = vm.vm_start - exec->entry + os->at_entry;
	// The end follows the moved start. exec is closed here because only its numbers are used
	// further on.
	vm.vm_end = vm.vm_start + vm.memsize;
	vx_bf_close(exec);

	if (held_wins) {
		// The core's areas over the text keep their bytes; each piece of
		// the text enters the process map now, under the given name.
		if (!vxi::core::update_vm_info(os, &vm, sorted))
			return false;
		for (vx_target_core_elf_linux_vm &area : vxi::core::areas(os)) {
			// Paths are compared by pointer, so only areas whose path is this very exec_path
			// buffer match. Areas already in the pmap and invalid areas are skipped.
			if (area.path != core->exec_path || (area.vm_flags & VX_CORE_VM_IN_PMAP) || !(area.vm_flags & VX_CORE_VM_VALID))
				continue;
			uint64_t offset = (area.vm_flags & VX_CORE_VM_NT_FILE) ? area.pg_offset : area.f_offset;
			if (!vx_pmap_map(&process->map, mode_of(area.p_flags), core->exec_path, area.vm_start,
			        area.vm_end - area.vm_start, offset)) {
				VX_LOG_AT(VX_LOG_ERROR, kAttach, "Failed to map entry %s.", core->exec_path);
				return false;
			}
			// The flag makes attach's later pass over all areas skip this one.
			area.vm_flags |= VX_CORE_VM_IN_PMAP;
		}
	} else {
		// Without held_wins, the whole text becomes one pmap entry and one mm entry read from the
		// executable. It is then recorded through update_vm_info with both IN flags set.
		struct vx_error mm_error = {};
		if (!vx_pmap_map(&process->map, mode_of(vm.p_flags), core->exec_path, vm.vm_start, vm.memsize, vm.f_offset)) {
			VX_LOG_AT(VX_LOG_ERROR, kAttach, "Failed to map entry %s.", core->exec_path);
			return false;
		}
		if (!vx_mm_insert_path(&md->mm, core->exec_path, vm.vm_start, vm.vm_end, vm.f_offset, vm.filesz, &mm_error)) {
			VX_LOG_AT(VX_LOG_ERROR, kAttach, "Failed to map data from %s.", core->exec_path);
			return false;
		}
		vm.vm_flags |= VX_CORE_VM_IN_MM | VX_CORE_VM_IN_PMAP;
		if (!vxi::core::update_vm_info(os, &vm, sorted))
			return false;
	}
	// Finds the executable again by path; process->exec_path receives the path the pmap resolved.
	process->executable = vx_pmap_bf_path(&process->map, core->exec_path, &process->exec_path);
	if (process->executable == nullptr) {
		VX_LOG_AT(VX_LOG_ERROR, kAttach, "Failed to find process executable.");
		return false;
	}
	// Only the text is mapped yet, so the file's mapping base is the text's
	// start; a position-independent executable's relocation (and with it
	// the linker list read next) needs its load base.
	load_base_set(process->executable, vm.vm_start - vaddr);
	return true;
}

// How much of an NT_FILE area the core itself serves, or false when the
// area is not one the file completes: an area the core dumped in part keeps
// its dumped bytes, and one the core holds no bytes of (gcore leaves
// read-only file pages out, the kernel dumps them with no file size) is read
// from its file whole, as the process saw it.
bool file_backed_part(const vx_target_core_elf_linux_vm &vm, uint64_t *held)
{
	// Example: a 0x3000-byte area already in mm, with 0x1000 dumped, returns true with held
	// 0x1000, and the file supplies the last 0x2000. An area with no core bytes qualifies with
	// held 0 only if it is not yet in mm and is marked as core data or as having no data.
	constexpr uint32_t want = VX_CORE_VM_VALID | VX_CORE_VM_NT_FILE;
	if ((vm.vm_flags & (want | VX_CORE_VM_PLACEHOLDER)) != want || vm.path == nullptr || vm.vm_end <= vm.vm_start)
		return false;
	bool dumped = (vm.vm_flags & VX_CORE_VM_CORE_DATA) && vm.filesz > 0;
	if (dumped) {
		*held = vm.filesz;
		return (vm.vm_flags & VX_CORE_VM_IN_MM) && vm.filesz < vm.memsize && vm.filesz < vm.vm_end - vm.vm_start;
	}
	*held = 0;
	return !(vm.vm_flags & VX_CORE_VM_IN_MM) && (vm.vm_flags & (VX_CORE_VM_CORE_DATA | VX_CORE_VM_NO_DATA));
}

// Completes NT_FILE areas from their files at the NT_FILE offset wherever
// the core holds no bytes of them.
bool file_backed_map(struct vx_process *process, vx_target_core_elf *core, vx_target_core_elf_md *md)
{
	for (vx_target_core_elf_linux_vm &vm : std::span(vx_array_core_vm_data(core->os->vm),
	         vx_array_core_vm_size(core->os->vm))) {
		uint64_t held = 0;
		if (!file_backed_part(vm, &held))
			continue;
		// Only files the pmap already knows are used; an area whose file is not found keeps no
		// bytes beyond those held.
		struct vx_bf *bf = vx_pmap_bf_path(&process->map, vm.path, nullptr);
		if (bf == nullptr)
			continue;
		uint64_t size = bf->st.st_size;
		uint64_t offset;
		// The file offset of the first missing byte. An overflow, or an offset at or past the end
		// of the file, skips the area.
		if (__builtin_add_overflow(vm.pg_offset, held, &offset) || offset >= size)
			continue;
		uint64_t start = vm.vm_start + held;
		// Example: a 0x5000-byte file, pg_offset 0x2000, held 0x1000 and a 0x3000-byte area give
		// offset 0x3000, start +0x1000, and data = min(0x2000, 0x2000) = 0x2000.
		uint64_t data = std::min<uint64_t>(size - offset, vm.vm_end - start);
		struct vx_error error = {};
		// The mm entry spans up to vm_end even when the file supplies less. Any insert failure
		// fails the whole pass.
		if (!vx_mm_insert_bf(&md->mm, bf, start, vm.vm_end, offset, data, &error))
			return false;
		vm.vm_flags |= VX_CORE_VM_IN_MM;
		// Reads at or after start find this later-starting entry; the
		// dumped part keeps the core's bytes before it.
		if (held > 0)
			md->seams.push_back(start);
	}
	// Sorted once after the loop, so core_read can binary-search the seams.
	std::sort(md->seams.begin(), md->seams.end());
	return true;
}

// Releases mm only if it was initialised and thread_db only if it has an agent. A null pointer
// does nothing. process->target.md is cleared only when it still points at this data.
void core_md_destroy(struct vx_process *process, void *data)
{
	auto *md = static_cast<vx_target_core_elf_md *>(data);
	if (md == nullptr)
		return;
	if (md->resources & VX_CORE_MD_R_MM)
		vx_mm_deinit(&md->mm);
	if (md->td.agent != nullptr)
		vx_td_deinit(&md->td);
	delete md;
	if (process->target.md == data)
		process->target.md = nullptr;
}

// Sets the message with detail 0 and frees process->target.md; this replaces any message an
// earlier step had set.
bool attach_fail(struct vx_process *process, struct vx_error *error, const char *message)
{
	vx_error_set(error, message, 0);
	core_md_destroy(process, process->target.md);
	return false;
}

// Adds one vx_thread for each recorded thread that vx_process_include accepts with a positive
// result. Every thread carries the process pid, and its target points at its record, which the
// siginfo and TLS callbacks read back.
bool threads_add(struct vx_process *process, vx_target_core_elf *core, struct vx_error *error)
{
	for (uint32_t i = 0; i < core->os->curr_thr; i++) {
		vx_target_core_elf_thread *record = &core->threads[i];
		if (vx_process_include(process, record->tid) <= 0)
			continue;
		auto *thread = static_cast<vx_thread *>(calloc(1, sizeof(vx_thread)));
		if (thread == nullptr) {
			vx_error_set(error, "failed to allocate thread", 0);
			return false;
		}
		thread->process = process;
		thread->pid = process->pid;
		thread->tid = record->tid;
		thread->status = VX_THREAD_STATUS_UNKNOWN;
		thread->target = record;
		thread->cursor.registers = record->regs;
		VX_LOG_AT(VX_LOG_DEBUG, kAttach, "Thread TID %ld context regs: IP=%#llx SP=%#llx FP=%#llx", static_cast<long>(record->tid),
		    static_cast<unsigned long long>(record->regs.ip), static_cast<unsigned long long>(record->regs.sp),
		    static_cast<unsigned long long>(record->regs.fp));
		if (record->flags & VX_CORE_THREAD_F_FAULTING) {
			thread->flags |= VX_THREAD_F_FAULTING;
			vx_process_fault_set(process, thread);
		}
		if (!vx_process_thread_add(process, thread)) {
			free(thread);
			vx_error_set(error, "failed to allocate thread", 0);
			return false;
		}
	}
	return true;
}

// Builds the process view in a fixed order. The steps are md, architecture (the live one when the
// core's is unknown), pid, mm, a first maps pass, the executable's text, libraries from the linker
// list, and a second maps pass. Pmap entries for the remaining areas, file completion, threads,
// thread_db and unwinding follow. Failures after md is installed go through attach_fail; a
// thread_db failure only warns.
bool vx_target_core_elf_os_attach(struct vx_process *process, struct vx_error *error)
{
	vx_target_core_elf *core = core_of(process);
	vx_target_core_elf_os *os = core->os;
	auto *md = new (std::nothrow) vx_target_core_elf_md();
	if (md == nullptr) {
		vx_error_set(error, "failed to allocate metadata", 0);
		return false;
	}
	process->target.md = md;
	const struct vx_arch *arch = vx_arch_get(vx_bf_get_arch_type(core->core));
	if (arch == nullptr)
		arch = vx_arch_get_live();
	if (!vx_process_arch_init(process, arch, error)) {
		core_md_destroy(process, md); // the architecture's message stays
		return false;
	}
	int32_t pid = 0;
	// The pid is copied with memcpy from a fixed offset in psinfo, so no alignment is required of
	// that buffer.
	memcpy(&pid, os->psinfo + 24, sizeof pid);
	process->pid = pid;
	// mm is sized by the number of areas known at this point.
	if (!vx_mm_init(&md->mm, &process->map, vx_array_core_vm_size(os->vm)))
		return attach_fail(process, error, "failed to initialize memory map");
	md->resources |= VX_CORE_MD_R_MM;
	if (!vx_target_default_pmaps_init(process))
		return attach_fail(process, error, "failed to initialize maps");
	if (!vxi::core::maps_pass(core, md, error))
		return attach_fail(process, error, "failed to load maps");
	// Before any file completes the core: the ids must come from the core.
	// A minidump holds no file pages to compare.
	if (core->core->adapter->format == VX_BF_FORMAT_ELF) {
		vxi::core::replaced_files(core, md);
		os->flags |= VX_CORE_OS_F_HELD_WINS;
	}
	// The area count at this point, passed to exec_maps and, through info, to the library callback
	// as sorted.
	uint32_t sorted = vx_array_core_vm_size(os->vm);
	vxi::core::vm_const(os);
	struct vx_error place_error = {};
	if (!exec_maps(process, core, md, sorted, &place_error))
		return attach_fail(process, error,
		    place_error.message != nullptr ? place_error.message : "failed to executable maps");
	vx_target_core_elf_vm_proc_info info = {process, sorted};
	// Attach goes on without libraries when the linker list cannot be read.
	if (!vx_process_linker_load(process, vxi::core::library, &info))
		vx_log_debug("Unable to determine dynamically linked files.");
	vxi::core::vm_const(os);
	if (!vxi::core::maps_pass(core, md, error))
		return attach_fail(process, error, "failed to load maps after second pass");
	size_t tried = 0;
	// Every valid area not yet in the pmap is entered. A failed entry is logged and left unflagged
	// instead of failing attach. tried counts attempts, not successes.
	for (vx_target_core_elf_linux_vm &vm : std::span(vx_array_core_vm_data(os->vm), vx_array_core_vm_size(os->vm))) {
		if (!(vm.vm_flags & VX_CORE_VM_VALID) || (vm.vm_flags & VX_CORE_VM_IN_PMAP))
			continue;
		tried++;
		// NT_FILE areas enter with their offset in the mapped file.
		uint64_t offset = (vm.vm_flags & VX_CORE_VM_NT_FILE) ? vm.pg_offset : vm.f_offset;
		// gcore leaves out the segments of unchanged file mappings: unless
		// the file is found, nothing tells their permissions.
		vx_pmap_mode_t mode = mode_of(vm.p_flags);
		if (vm.p_flags == 0 && !(vm.vm_flags & VX_CORE_VM_CORE_DATA))
			mode |= VX_PMAP_MODE_UNKNOWN;
		if (!vx_pmap_map(&process->map, mode, vm.path, vm.vm_start, vm.vm_end - vm.vm_start, offset))
			vx_log_error("Failed to map entry %s", vm.path != nullptr ? vm.path : "(null)");
		else
			vm.vm_flags |= VX_CORE_VM_IN_PMAP;
	}
	vx_log_debug("Populated pmap from %zu/%zu VM entries", tried, static_cast<size_t>(vx_array_core_vm_size(os->vm)));
	vx_pmap_const(&process->map);
	// A dump without maps lines knows its memory ranges and modules only.
	enum vx_bf_format format = core->core->adapter->format;
	if (format == VX_BF_FORMAT_ELF || (format == VX_BF_FORMAT_MINIDUMP && minidump_has_maps(core->core)))
		process->map.flags |= VX_PMAP_F_EXACT;
	// The kernel writes a program header for every mapping; another
	// writer may leave some out.
	if (format == VX_BF_FORMAT_ELF && (!(os->flags & VX_CORE_OS_F_NT_FILE) || (os->flags & VX_CORE_OS_F_UNLISTED)))
		process->map.flags |= VX_PMAP_F_UNLISTED;
	for (const std::string &path : md->replaced)
		vx_pmap_asset_refuse(&process->map, path.c_str());
	// Runs once the pmap is complete, because file_backed_map finds files through vx_pmap_bf_path.
	if (!file_backed_map(process, core, md))
		return attach_fail(process, error, "failed to load maps after second pass");
	if (!threads_add(process, core, error))
		return attach_fail(process, error, "failed to allocate thread");
	struct vx_error td_error = {};
	// A thread_db failure only warns; threads then never get the TD flag, and their TLS lookups
	// fail.
	if (!vx_td_init(&md->td, process, 0, &td_error))
		vx_log_warning("warning: failed to initialize thread_db: %s", vx_error_message(&td_error));
	if (!vx_unwind_init_core(&process->unwind, process, core->core->path, error))
		return attach_fail(process, error, "failed to initialize unwind");
	vx_asset_process(vx_asset_monolithic_instance(), process);
	return true;
}

// Reads in pieces that never cross a seam, so each piece comes from one mm lookup. Example: with
// seams {0x2000}, a 0x20-byte read at 0x1ff0 becomes 0x10 bytes up to the seam, then 0x10 from
// 0x2000. Any failed piece returns -1; otherwise the full length is returned.
ssize_t core_read(struct vx_process *process, uint64_t address, void *buffer, size_t length, struct vx_error *error)
{
	vx_target_core_elf_md *md = md_of(process);
	auto *out = static_cast<uint8_t *>(buffer);
	size_t done = 0;
	while (done < length) {
		uint64_t at = address + done;
		size_t piece = length - done;
		// A seam inside the rest of the read splits it there.
		auto seam = std::upper_bound(md->seams.begin(), md->seams.end(), at);
		if (seam != md->seams.end() && *seam - at < piece)
			piece = static_cast<size_t>(*seam - at);
		if (vx_mm_read(&md->mm, at, out + done, piece, error) < 0)
			return -1;
		done += piece;
	}
	return static_cast<ssize_t>(length);
}

// Works only for threads whose thread_db handle core_td_thread_populate stored.
bool core_thread_tls_base(struct vx_thread *thread, uint64_t link_map, uint64_t *tls_base, struct vx_error *error)
{
	auto *record = static_cast<vx_target_core_elf_thread *>(thread->target);
	if (record != nullptr && (record->flags & VX_CORE_THREAD_F_TD))
		return vx_td_tls_base(thread, record->td, link_map, tls_base, error);
	vx_error_set(error, "No thread_db handle", 0);
	return false;
}

// Only a faulting thread with a stored siginfo reports one; every other thread gets NONE.
enum vx_process_siginfo_result core_thread_siginfo(struct vx_thread *thread, siginfo_t *si, struct vx_error *)
{
	auto *record = static_cast<vx_target_core_elf_thread *>(thread->target);
	if (record == nullptr || !(record->flags & VX_CORE_THREAD_F_FAULTING) ||
	    !(record->resources & VX_CORE_THREAD_R_SIGINFO))
		return VX_PROCESS_SIGINFO_NONE;
	vx_log_debug("thread %ju has signal %i", static_cast<uintmax_t>(thread->tid), record->siginfo.si_signo);
	memcpy(si, &record->siginfo, sizeof *si);
	return VX_PROCESS_SIGINFO_SUCCESS;
}

// A core has nothing to query; this reports success without touching the buffer.
bool core_thread_info(struct vx_process *, pid_t, void *, struct vx_error *)
{
	return true;
}

// Tids the process does not track are ignored with success. Otherwise sizeof record->td bytes of
// the handle are copied into the core's record, and its flag enables core_thread_tls_base.
bool core_td_thread_populate(struct vx_process *process, pid_t tid, const void *handle, struct vx_error *)
{
	if (vx_process_thread_get(process, tid) == nullptr)
		return true;
	vx_target_core_elf_thread *record = vx_target_core_elf_thread_get(core_of(process), tid);
	if (record != nullptr) {
		memcpy(record->td, handle, sizeof record->td);
		record->flags |= VX_CORE_THREAD_F_TD;
	}
	return true;
}

// Clears md after freeing it, so a second call does nothing.
void core_deinit(struct vx_target *target)
{
	if (target->md != nullptr)
		core_free(static_cast<vx_target_core_elf *>(target->md));
	target->md = nullptr;
}

void core_thread_destroy(struct vx_thread *)
{
}

// The linker list comes from the core file itself, not from process memory.
bool core_has_linker_map(struct vx_process *process)
{
	return vx_bf_has_linker_load(core_of(process)->core);
}

bool core_linker_load(struct vx_process *process, vx_linker_load_callback_fn_t cb, void *closure)
{
	return vx_bf_linker_load(core_of(process)->core, cb, closure);
}

} // namespace

// A linear search over all n_thread slots, not only the curr_thr that were filled; the first match
// wins.
struct vx_target_core_elf_thread *vx_target_core_elf_thread_get(struct vx_target_core_elf *core, pid_t tid)
{
	for (uint32_t i = 0; i < core->n_thread; i++)
		if (core->threads[i].tid == tid)
			return &core->threads[i];
	return nullptr;
}

// process_live is null, so vx_target_process skips this implementation. The null optional slots
// receive defaults at registration, such as unwind as vx_unwind_next and pmap_get as process->map.
// linker_load accompanies has_linker_map, as registration requires.
const struct vx_target_adapter vx_target_core_elf_adapter = {
	.process_live = nullptr,
	.process_core = vx_target_core_elf_os_process,
	.get_uname = core_get_uname,
	.attach = vx_target_core_elf_os_attach,
	.detach = nullptr,
	.process_stop = nullptr,
	.thread_attach = nullptr,
	.thread_detach = nullptr,
	.read = core_read,
	.thread_tls_base = core_thread_tls_base,
	.thread_siginfo = core_thread_siginfo,
	.get_elf_image = nullptr,
	.unwind = nullptr,
	.backing_file = nullptr,
	.backing_file_path = nullptr,
	.target_stop = nullptr,
	.target_continue = nullptr,
	.thread_stop = nullptr,
	.thread_continue = nullptr,
	.thread_info = core_thread_info,
	.thread_cpu = nullptr,
	.td_thread_populate = core_td_thread_populate,
	.deinit = core_deinit,
	.md_destroy = core_md_destroy,
	.thread_destroy = core_thread_destroy,
	.get_environ = nullptr,
	.pmap_get = nullptr,
	.has_linker_map = core_has_linker_map,
	.linker_load = core_linker_load,
};
