// The Linux ELF core target's data: the opened core, its threads and the VM
// areas its memory is assembled from.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vx/td.h"
#include "vx/array.h"
#include "vx/bf.h"
#include "vx/mm.h"
#include "vx/register.h"
#include "vx/target.h"

// VM area flags.
enum : uint32_t {
	VX_CORE_VM_VALID = 1,
	VX_CORE_VM_CORE_DATA = 2,   // data lies in the core file
	VX_CORE_VM_NO_DATA = 4,     // inaccessible
	VX_CORE_VM_IN_MM = 8,       // inserted into the segment map
	VX_CORE_VM_IN_PMAP = 16,    // entered in the process map
	VX_CORE_VM_PATH_OWNED = 32, // path belongs to the list
	VX_CORE_VM_PLACEHOLDER = 64,
	VX_CORE_VM_NT_FILE = 128, // pg_offset holds the NT_FILE byte offset
};

struct vx_target_core_elf_linux_vm {
	uint64_t vm_start;
	uint64_t vm_end;
	uint64_t f_offset;
	uint64_t pg_offset; // byte offset in the mapped file (NT_FILE page offset × page size)
	size_t filesz;
	size_t memsize;
	const char *path;
	uint32_t p_flags;
	uint32_t vm_flags;
};

VX_ARRAY_DEFINE(core_vm, struct vx_target_core_elf_linux_vm)

enum : uint32_t {
	VX_CORE_OS_R_VM = 1,
	VX_CORE_OS_F_SORTED = 1,
	VX_CORE_OS_F_AT_ENTRY = 2,
	VX_CORE_OS_F_AT_PHDR = 4,
	VX_CORE_OS_F_AT_PHNUM = 8,
	VX_CORE_OS_F_AT_BASE = 16,
	// The core's own bytes win over a file's text (ELF cores; a minidump
	// keeps its files' text whole).
	VX_CORE_OS_F_HELD_WINS = 32,
	// The notes held an NT_FILE list.
	VX_CORE_OS_F_NT_FILE = 64,
	// The writer left mappings out: gdb's note says gcore wrote the core,
	// or an NT_FILE area has no program header.
	VX_CORE_OS_F_UNLISTED = 128,
};

enum { VX_CORE_PSINFO_SIZE = 136, VX_CORE_PRSTATUS_SIZE = 336, VX_CORE_SIGINFO_SIZE = 128 };

struct vx_target_core_elf_os {
	uint8_t psinfo[VX_CORE_PSINFO_SIZE];
	struct vx_array_core_vm *vm;
	char *filelist; // NT_FILE names, after a link to an earlier note's block
	uint64_t at_entry;
	// The program headers and interpreter base the kernel passed: those of
	// the file it ran, which may be the dynamic loader, not the program.
	uint64_t at_phdr, at_phnum, at_base;
	uint32_t curr_thr;
	uint32_t resources;
	uint32_t flags;
};

enum : uint32_t {
	VX_CORE_THREAD_F_FAULTING = 1,
	VX_CORE_THREAD_F_TD = 2,
	VX_CORE_THREAD_R_SIGINFO = 1,
};

struct vx_target_core_elf_thread {
	pid_t tid;
	siginfo_t siginfo;
	struct vx_register_set regs;
	char name[32];
	uint32_t flags;
	uint32_t resources;
	uint8_t td[16]; // thread-library handle
	void *os_md;
};

enum : uint32_t {
	VX_CORE_R_OWNED = 1,
	VX_CORE_F_FAULTING = 1,
};

struct vx_target_core_elf {
	struct vx_bf *core;
	char exec_path[VX_BF_PATH_MAX];
	uint32_t resources;
	uint32_t flags;
	struct vx_target_core_elf_thread *threads;
	uint32_t n_thread;
	struct vx_target_core_elf_os *os;
};

enum : uint32_t { VX_CORE_MD_R_MM = 1 };

struct vx_target_core_elf_md {
	struct vx_td td;
	struct vx_mm mm;
	uint32_t resources;
	// Starts of the file parts that follow partly dumped areas: a read may
	// cross from the dumped part into the file part there.
	std::vector<uint64_t> seams;
	// Real paths of the files replaced since the crash (another build id
	// than the core's copy of their first page): used for no mapping.
	std::vector<std::string> replaced;
};

struct vx_target_core_elf_vm_proc_info {
	struct vx_process *process;
	uint32_t num_sorted_vms;
};

extern const struct vx_target_adapter vx_target_core_elf_adapter;

// The failure of a core cut short inside its notes: the one reason of a core
// target's failure that the target registry passes on to its caller.
extern const char vx_target_core_truncated[];

// The record of a thread, by linear search; null when none.
struct vx_target_core_elf_thread *vx_target_core_elf_thread_get(struct vx_target_core_elf *core, pid_t tid);

namespace vxi::core {

// The core's areas, in array order.
inline std::span<vx_target_core_elf_linux_vm> areas(struct vx_target_core_elf_os *os)
{
	return {vx_array_core_vm_data(os->vm), vx_array_core_vm_size(os->vm)};
}

// Notes of the core: threads, process info, AT_ENTRY, mapped files, signal
// information. False on a damaged note, with the message set.
bool notes_read(struct vx_target_core_elf *core, const char *core_path, struct vx_error *error);
void mark_faulting(struct vx_target_core_elf *core, struct vx_target_core_elf_thread *t, int cursig);
bool vm_append(struct vx_target_core_elf_os *os, const struct vx_target_core_elf_linux_vm *vm);
void vm_const(struct vx_target_core_elf_os *os);
// The first executable segment of the file at path as an area at its link
// address; lowest, when given, receives the page of the file's lowest
// loaded address.
bool exec_data(const char *path, struct vx_target_core_elf_linux_vm *vm, struct vx_bf **file,
    uint64_t *lowest = nullptr);
bool update_vm_info(struct vx_target_core_elf_os *os, const struct vx_target_core_elf_linux_vm *vm,
    uint32_t num_sorted_vms);
bool maps_pass(struct vx_target_core_elf *core, struct vx_target_core_elf_md *md, struct vx_error *error);
// Warns once when the core file holds less than its segments' data.
void cut_warn(struct vx_target_core_elf *core);
bool library(const char *name, uint64_t bias, uint64_t entry, uint64_t size, void *closure);
// Finds the mapped files whose build id differs from the one the core holds
// at their first page, warns of each, and lists all but the executable in
// md's replaced list.
void replaced_files(struct vx_target_core_elf *core, struct vx_target_core_elf_md *md);
// The canonical path, or the path itself when it has none.
std::string real_path(const char *path);
// The first page of the file mapped at address as the core file itself
// holds it (empty when it holds none there), and the build id in it.
std::vector<uint8_t> held_page(struct vx_bf *core, uint64_t address);
bool held_build_id(struct vx_bf *core, uint64_t address, vx_bf_build_id *out);
// Moves the executable's text area (at its link address; lowest is the page
// of the file's lowest loaded address) to where the core has it. False,
// with the message set, when the core's program is another file that the
// core does not map the executable beside.
bool exec_place(struct vx_target_core_elf *core, struct vx_bf *exec, struct vx_target_core_elf_linux_vm *vm,
    uint64_t lowest, struct vx_error *error);
bool replaced(const struct vx_target_core_elf_md *md, const char *path);
// The first page of the mapping of path that holds address: its NT_FILE
// area at file offset 0 nearest below; null when none.
const vx_target_core_elf_linux_vm *head_of(vx_target_core_elf_os *os, const char *path, uint64_t address);
// Whether the core's own file map lets a linker-list entry place the text
// of name (vm, at its load address and file offset): every NT_FILE area
// over it names that file at that offset, and the core maps all of it.
// Warns, naming both, when it does not.
bool nt_file_agrees(struct vx_target_core_elf *core, const char *name, const vx_target_core_elf_linux_vm &vm);
void os_free(struct vx_target_core_elf_os *os);

} // namespace vxi::core
