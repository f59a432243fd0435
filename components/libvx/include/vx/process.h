// The process object: one debugged process, live or post-mortem, read
// through its target.
#pragma once

#include <sys/types.h>
#include <sys/utsname.h>

#include <csignal>
#include <cstddef>
#include <cstdint>

extern "C" {
#include <ck_hs.h>
}

#include "vx/arch.h"
#include "vx/array.h"
#include "vx/error.h"
#include "vx/pmap.h"
#include "vx/target.h"
#include "vx/vx_unwind.h"

struct vx_asset_config;
struct vx_bf_symbol;
struct vx_dwarf_cu;
struct vx_dwarf_die;
struct vx_line;
struct vx_type;

enum vx_utsname_type : int {
	VX_UTSNAME_SYSNAME = 0,
	VX_UTSNAME_NODENAME = 1,
	VX_UTSNAME_RELEASE = 2,
	VX_UTSNAME_VERSION = 3,
	VX_UTSNAME_MACHINE = 4,
};

enum vx_environ_iterator_result {
	VX_ENVIRON_ITER_OK = 0,
	VX_ENVIRON_ITER_ERROR = 1,
	VX_ENVIRON_ITER_DONE = 2,
};

enum vx_personality : int {
	VX_PERSONALITY_GDB = 0,
	VX_PERSONALITY_STRICT = 1,
};

// Process flags.
enum : uint64_t {
	VX_PROCESS_F_ATTACHED = 1,
	VX_PROCESS_F_DETACH = 2,
	VX_PROCESS_F_ENVIRON = 4,
	VX_PROCESS_F_UTS = 16,
};

// Process resources.
enum : uint64_t { VX_PROCESS_R_PMAP = 1 };

// Flags of vx_process_detach: a signal sent before detaching.
enum : int {
	VX_PROCESS_DETACH_F_STOP = 2,     // SIGSTOP: the process stays stopped
	VX_PROCESS_DETACH_F_CONTINUE = 4, // SIGCONT
};

struct vx_process_options {
	pid_t *tid; // the thread include list
	size_t n_tid;
	const char *map_path; // the sysroot; absolute
	bool map_path_fallback;
	bool use_subprogram_ranges;
	struct vx_asset_config *asset;
	size_t cache_size; // bytes of page read cache, 0 for none
	enum vx_personality personality;
	enum vx_unwind_type unwind_type;
	uint32_t tailcall_limit;
};

enum vx_thread_status {
	VX_THREAD_STATUS_UNKNOWN = 0,
};

// Per-thread walk callback: answers VX_THREAD_UNWIND_CB_* bits.
enum : unsigned {
	VX_THREAD_UNWIND_CB_STOP = 1,    // end the walk after this slot
	VX_THREAD_UNWIND_CB_INSERT = 2,  // insert a frame with the callback's registers
	VX_THREAD_UNWIND_CB_REPLACE = 4, // replace the last frame's registers
};
typedef unsigned (*vx_thread_unwind_cb_t)(struct vx_unwind_cursor *cursor, struct vx_register_set *registers,
    void *closure);

// Thread bits.
enum : uint64_t {
	VX_THREAD_F_FAULTING = 1, // the thread that took the process's fatal signal
};

struct vx_thread {
	struct vx_process *process;
	pid_t pid;
	pid_t tid;
	enum vx_thread_status status;
	void *target; // the target's per-thread data
	struct vx_unwind_cursor cursor; // registers of the innermost frame
	struct vx_unwind_cursor *current;
	uint64_t flags; // VX_THREAD_F_*
	const char *name;
	vx_thread_unwind_cb_t unwind_cb;
	void *unwind_closure;
	struct vx_thread *linkage; // next in the process's list
};

struct vx_process_environ_entry {
	char *key;
	char *value;
};

struct vx_process_environ_iterator {
	size_t vcount;
	size_t index;
	struct ck_hs_iterator hs_iter;
	struct vx_process *process;
	struct vx_process_environ_entry *environ;
};

struct vx_process_cache_stat {
	uint64_t requests;
	uint64_t req_bytes;
	uint64_t hits;
	uint64_t hit_bytes;
	uint64_t mru_hits;
	uint64_t mru_bytes;
	uint64_t misses;
	uint64_t miss_bytes;
	uint64_t errors;
	uint64_t error_bytes;
};

struct vx_process_cache_block {
	uintptr_t address; // block-aligned address held
	uint8_t *data;     // its slice of the shared buffer
	struct {
		struct vx_process_cache_block *left, *right, *parent;
		bool red;
		struct vx_process_cache_block *next; // LRU or free queue
		struct vx_process_cache_block *previous;
	} linkage;
};

struct vx_process_cache {
	struct vx_process_cache_block *lookup; // tree root
	struct {
		struct vx_process_cache_block *first, *last; // least recently used first
	} lru;
	struct {
		struct vx_process_cache_block *first, *last;
	} free;
	struct {
		uintptr_t address;
		uint8_t *data; // null until a block has been served
	} mru;
	uint8_t *data;
	struct vx_process_cache_block *blocks;
	size_t block_size;
	uint32_t n_block;
	struct vx_process_cache_stat stat;
};

VX_ARRAY_DEFINE(die, struct vx_dwarf_die *)

// One unit's subprograms sorted for PC lookup.
struct vx_process_cu_intervals;

struct vx_process_cu_subprograms {
	struct vx_dwarf_cu *cu;
	struct vx_array_die *subprograms;
	struct vx_process_cu_subprograms *linkage;
	// Range-only subprograms: every range of every list, sorted once, so a
	// PC is found by a binary search.
	struct vx_process_cu_intervals *intervals;
};

struct vx_process_cu_subprograms_queue {
	struct vx_process_cu_subprograms *first, *last;
};

struct vx_process {
	uint64_t flags;
	pid_t pid;
	struct vx_process_options options;
	uint64_t resources;
	struct vx_bf *executable; // owned by the memory map
	const char *exec_path;
	const struct vx_arch *arch;
	void *arch_md;
	struct utsname uts;
	struct vx_pmap map;
	struct {
		struct vx_target *target;
		void *md;
	} target;
	struct vx_unwind unwind;
	struct vx_unwind_cursor cursor;
	ck_hs_t thread_map;
	struct vx_thread *threads; // newest first
	uint32_t n_threads;
	struct vx_thread *faulted;
	struct vx_process_cache read_cache;
	struct {
		ck_hs_t cache;
	} dwarf_call_site;
	struct {
		ck_hs_t cache;
	} environ;
	struct {
		ck_hs_t cache;     // units already hoisted
		ck_hs_t typenames; // name -> candidates
		struct vx_process_cu_subprograms_queue subprograms;
		struct vx_process_cu_subprograms_queue range_subprograms;
	} cu;
	char *sysroot; // the sysroot string this process set (may be options.map_path)
};
typedef struct vx_process vx_process_t;

bool vx_process_attach(struct vx_process *process, struct vx_target *target,
    const struct vx_process_options *options, struct vx_error *error);
void vx_process_deinit(struct vx_process *process);
bool vx_process_detach(struct vx_process *process, int flags, struct vx_error *error);
bool vx_process_arch_init(struct vx_process *process, const struct vx_arch *arch, struct vx_error *error);
bool vx_process_uname(struct vx_process *process, struct utsname *out);
// One field of the process's system identification, or null.
const char *vx_process_uname_type(struct vx_process *process, enum vx_utsname_type type);
struct vx_thread *vx_process_fault_get(struct vx_process *process);
void vx_process_fault_set(struct vx_process *process, struct vx_thread *thread);
int vx_process_include(struct vx_process *process, pid_t tid);
struct vx_thread *vx_process_thread_get(struct vx_process *process, pid_t tid);
bool vx_process_thread_add(struct vx_process *process, struct vx_thread *thread);
void vx_process_thread_remove(struct vx_thread *thread);
bool vx_process_thread_synthesize(struct vx_process *process, pid_t pid, pid_t tid, const char *name,
    const struct vx_register_set *registers, vx_thread_unwind_cb_t cb, void *closure, struct vx_error *error);

// Dispatchers to the target's operations.
bool vx_process_stop(struct vx_process *process, pid_t pid, int timeout_ms, struct vx_error *error);
bool vx_process_pstop(struct vx_process *process, int timeout_ms, struct vx_error *error);
bool vx_process_pcontinue(struct vx_process *process, struct vx_error *error);
bool vx_process_thread_attach(struct vx_process *process, pid_t tid, struct vx_error *error);
bool vx_process_thread_detach(struct vx_thread *thread, int flags, struct vx_error *error);
bool vx_process_thread_stop(struct vx_process *process, pid_t tid, struct vx_error *error);
bool vx_process_thread_continue(struct vx_process *process, pid_t tid, struct vx_error *error);
bool vx_process_thread_info(struct vx_process *process, pid_t tid, void *out, struct vx_error *error);
bool vx_process_thread_cpu(struct vx_thread *thread, uint32_t *cpu, struct vx_error *error);
enum vx_process_siginfo_result vx_process_thread_siginfo(struct vx_thread *thread, siginfo_t *si,
    struct vx_error *error);
bool vx_process_get_elf_image(struct vx_process *process, uint64_t address, uint64_t *base, uint64_t *offset,
    char *path, size_t length, struct vx_error *error);
struct vx_bf *vx_process_backing_file(struct vx_process *process, uint64_t address);
struct vx_bf *vx_process_backing_file_path(struct vx_process *process, const char *path, const char **resolved);
enum vx_unwind_result vx_process_unwind(struct vx_unwind_cursor *cursor, struct vx_error *error);
bool vx_process_td_thread_populate(struct vx_process *process, pid_t tid, const void *td_thread,
    struct vx_error *error);
bool vx_thread_tls_base(struct vx_thread *thread, uint64_t link_map, uint64_t *tls_base, struct vx_error *error);
struct vx_process_environ_entry *vx_process_environ(struct vx_process *process, size_t *count,
    struct vx_error *error);

bool vx_process_environ_iterator_init(struct vx_process_environ_iterator *it, struct vx_process *process);
enum vx_environ_iterator_result vx_process_environ_iterator_next(struct vx_process_environ_iterator *it,
    struct vx_process_environ_entry *entry, struct vx_error *error);
void vx_process_environ_iterator_deinit(struct vx_process_environ_iterator *it);
bool vx_process_environ_lookup(struct vx_process *process, const char *name, const char **value,
    struct vx_error *error);

struct vx_bf_symbol *vx_process_symbol_lookup(struct vx_process *process, const char *name);
bool vx_process_resolve_pc(struct vx_process *process, uint64_t address, struct vx_line *line,
    const char **name, uint32_t line_flags, uint32_t frame_flags);
bool vx_process_linker_load(struct vx_process *process, vx_linker_load_callback_fn_t cb, void *closure);
bool vx_process_should_inherit_reg(struct vx_process *process, vx_register_id_t id, bool *inherit,
    struct vx_error *error);
// The process most recently attached (the argument is not looked at).
struct vx_process *vx_process_unw(void *any);

// Memory reads and the lookup caches.
// Reads the process's memory: the byte count read (the full length on
// success) or -1, with the cause in error.
ssize_t vx_process_read(struct vx_process *process, uint64_t address, void *buffer, size_t length,
    struct vx_error *error);
void vx_process_cache_stat(struct vx_process_cache_stat *stat, struct vx_process *process);
uint8_t *vx_process_section_read(struct vx_process *process, struct vx_bf *bf, const char *name, size_t *length);
void vx_process_cu_cache(struct vx_process *process, struct vx_dwarf_cu *cu);
bool vx_process_cache_type(struct vx_process *process, struct vx_dwarf_die *die, struct vx_type *type);
bool vx_process_subprograms_append(struct vx_process_cu_subprograms *record, struct vx_dwarf_die *die);
struct vx_type *vx_process_typename_get(struct vx_process *process, const char *name, struct vx_dwarf_cu *cu,
    struct vx_error *error);
struct vx_type **vx_process_types(struct vx_process *process, size_t *count, struct vx_error *error);
struct vx_dwarf_die *vx_process_subprogram_get(struct vx_process *process, struct vx_dwarf_cu *cu, uint64_t pc);
