// Target implementations: the kinds of thing a process is read from (a live
// process, a core file), each a table of operations registered at start-up.
#pragma once

#include <sys/types.h>
#include <sys/utsname.h>

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "vx/bf.h"
#include "vx/error.h"
#include "vx/vx_unwind.h"

struct vx_process;
struct vx_process_environ_entry;
struct vx_pmap;
struct vx_thread;
struct vx_unwind_cursor;

enum vx_target_type {
	VX_TARGET_PROCESS = 0,
	VX_TARGET_CORE = 1,
	VX_TARGET_KVM = 2, // reserved: nothing registers it
};

enum vx_target_load_result {
	VX_TARGET_LOAD_SUCCESS = 0,
	VX_TARGET_LOAD_FAILURE = 1, // recognised and failed: probing stops
	VX_TARGET_LOAD_IGNORE = 2,  // not mine: the next implementation is tried
};

enum vx_process_siginfo_result {
	VX_PROCESS_SIGINFO_SUCCESS = 0,
	VX_PROCESS_SIGINFO_FAILURE = 1,
	VX_PROCESS_SIGINFO_NONE = 2,
};

enum vx_pmap_type : int {
	VX_PMAP_EXECUTABLE = 0,
	VX_PMAP_MEMORY = 1,
};

struct vx_target_options {
	const char *map_path; // may be null
};

struct vx_target;

struct vx_target_adapter {
	enum vx_target_load_result (*process_live)(struct vx_target *, pid_t, const struct vx_target_options *,
	    struct vx_error *);
	enum vx_target_load_result (*process_core)(struct vx_target *, const char *core, const char *executable,
	    const struct vx_target_options *, struct vx_error *);
	bool (*get_uname)(struct vx_target *, struct utsname *, struct vx_error *);
	bool (*attach)(struct vx_process *, struct vx_error *);
	bool (*detach)(struct vx_process *, int flags, struct vx_error *);
	bool (*process_stop)(struct vx_process *, pid_t, int timeout_ms, struct vx_error *);
	bool (*thread_attach)(struct vx_process *, pid_t, struct vx_error *);
	bool (*thread_detach)(struct vx_thread *, int flags, struct vx_error *);
	ssize_t (*read)(struct vx_process *, uint64_t address, void *buffer, size_t length, struct vx_error *);
	bool (*thread_tls_base)(struct vx_thread *, uint64_t link_map, uint64_t *tls_base, struct vx_error *);
	enum vx_process_siginfo_result (*thread_siginfo)(struct vx_thread *, siginfo_t *, struct vx_error *);
	bool (*get_elf_image)(struct vx_process *, uint64_t address, uint64_t *base, uint64_t *offset, char *path,
	    size_t length, struct vx_error *);
	enum vx_unwind_result (*unwind)(struct vx_unwind_cursor *, struct vx_error *);
	struct vx_bf *(*backing_file)(struct vx_process *, uint64_t address);
	struct vx_bf *(*backing_file_path)(struct vx_process *, const char *path, const char **resolved);
	bool (*target_stop)(struct vx_process *, int timeout_ms, struct vx_error *);
	bool (*target_continue)(struct vx_process *, struct vx_error *);
	bool (*thread_stop)(struct vx_process *, pid_t, struct vx_error *);
	bool (*thread_continue)(struct vx_process *, pid_t, struct vx_error *);
	bool (*thread_info)(struct vx_process *, pid_t, void *out, struct vx_error *);
	bool (*thread_cpu)(struct vx_thread *, uint32_t *cpu, struct vx_error *);
	bool (*td_thread_populate)(struct vx_process *, pid_t, const void *td_thread, struct vx_error *);
	void (*deinit)(struct vx_target *);
	void (*md_destroy)(struct vx_process *, void *md);
	void (*thread_destroy)(struct vx_thread *);
	struct vx_process_environ_entry *(*get_environ)(struct vx_process *, size_t *count, struct vx_error *);
	struct vx_pmap *(*pmap_get)(struct vx_process *, enum vx_pmap_type);
	bool (*has_linker_map)(struct vx_process *);
	bool (*linker_load)(struct vx_process *, vx_linker_load_callback_fn_t, void *closure);
};

// The caller's handle on one opened target.
struct vx_target {
	enum vx_target_type type;
	const struct vx_target_adapter *adapter; // of the implementation that accepted it
	void *md;                                // the implementation's, freed by its deinit
};

struct vx_target_implementation {
	enum vx_target_type type;
	struct vx_target_adapter adapter; // a copy, defaults filled in
	struct vx_target_implementation *linkage;
};

// Head of the registered implementations, newest first.
extern struct vx_target_implementation *vx_target_implementations;

// Copies the table, fills the empty defaultable slots and pushes it at the
// head; a table with has_linker_map but no linker_load stops the program.
bool vx_target_register(enum vx_target_type type, const struct vx_target_adapter *adapter);
// Registers the live-process and core implementations.
bool vx_target_init(void);
bool vx_target_process(struct vx_target *target, pid_t pid, const struct vx_target_options *options,
    struct vx_error *error);
bool vx_target_core(struct vx_target *target, const char *core, const char *executable,
    const struct vx_target_options *options, struct vx_error *error);
void vx_target_deinit(struct vx_target *target);
bool vx_target_default_pmaps_init(struct vx_process *process);
void vx_target_default_pmaps_deinit(struct vx_process *process);
