// Per-file unwinders and the unwinding entry points.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "vx/error.h"
#include "vx/register.h"
#include "vx/unwind_result.h"

struct vx_bf;
struct vx_process;
struct vx_thread;
struct vx_unwind_cursor;


// One kind of per-file unwinder; each file keeps the first kind whose init
// accepts it.
struct vx_unwind_file_adapter {
	void *(*init)(struct vx_bf *bf);
	enum vx_unwind_result (*unwind)(void *context, struct vx_unwind_cursor *cursor, struct vx_error *error);
	void (*deinit)(void *context);
};

bool vx_unwind_file_adapter_register(const struct vx_unwind_file_adapter *adapter);
// The registered kinds, in probe order.
const struct vx_unwind_file_adapter *vx_unwind_file_adapters(uint32_t *count);
// Creates the registry and lets the DWARF, symb and Mach-O unwinders register.
bool vx_unwind_init(void);
// The SYMB stack-CFI unwinder's registration.
bool vx_symb_unwind_init(void);
// Registers the Mach-O compact unwinder.
bool vx_macho_unwind_init(void);

enum vx_unwind_type : int { // any value may arrive in the options; only one is valid
	VX_UNWIND_VX = 0,
};

enum vx_unwind_frame_type {
	VX_UNWIND_FRAME_NORMAL = 0,
	VX_UNWIND_FRAME_SIGNAL = 1,
	VX_UNWIND_FRAME_TRAP = 2,
};

// Cursor flag bits.
enum : uint32_t {
	VX_UNWIND_CURSOR_F_SIGNAL = 1,
	VX_UNWIND_CURSOR_F_REGISTERS = 2,
	VX_UNWIND_CURSOR_F_FRAME = 4,
	VX_UNWIND_CURSOR_F_THREAD = 8,
	VX_UNWIND_CURSOR_F_SIGNAL_INLINED = 16,
	VX_UNWIND_CURSOR_F_SIGINFO = 32,
	VX_UNWIND_CURSOR_F_FALLBACK = 64,
	// The registers are a caller's, made by a step: unless the frame is a
	// signal frame its pc is a return address, even for a cursor stepped
	// in place (which has no callee to tell).
	VX_UNWIND_CURSOR_F_CALLER = 128,
};

// The state of one frame.
struct vx_unwind_cursor {
	struct vx_unwind_cursor *caller;
	struct vx_unwind_cursor *callee; // null for the innermost frame
	uint32_t flags;
	struct vx_process *process;
	struct vx_thread *thread;
	struct vx_register_set registers;
	uint64_t fb;  // frame base, with VX_UNWIND_CURSOR_F_FRAME
	uint64_t cfa; // canonical frame address, with VX_UNWIND_CURSOR_F_FRAME
	enum vx_unwind_frame_type frame_type;
	enum vx_unwind_type type;
};

struct vx_unwind;

// The process unwinder's operations.
struct vx_unwind_adapter {
	bool (*init_live)(struct vx_unwind *, struct vx_process *, pid_t, struct vx_error *);
	bool (*init_core)(struct vx_unwind *, struct vx_process *, const char *core, struct vx_error *);
	bool (*init_kernel_core)(struct vx_unwind *, struct vx_process *, const char *core, struct vx_error *);
	void (*deinit)(struct vx_unwind *, struct vx_process *);
	bool (*cursor_init)(struct vx_unwind_cursor *, struct vx_error *);
	enum vx_unwind_result (*unwind)(struct vx_unwind_cursor *, struct vx_error *);
};

// One per process.
struct vx_unwind {
	enum vx_unwind_type type;
	struct vx_unwind_adapter adapter;
};

// Zeroes the cursor and binds it to the process.
void vx_unwind_cursor_init_process(struct vx_unwind_cursor *cursor, struct vx_process *process);

// The per-file unwinder a file keeps (the vx_bf's unwind member).
struct vx_unwind_file {
	void *context;
	struct vx_unwind_file_adapter adapter;
};

// Probes the registered kinds in order; the first that accepts the file wins.
bool vx_unwind_file_init(struct vx_unwind_file *unwind, struct vx_bf *bf);
void vx_unwind_file_deinit(struct vx_unwind_file *unwind);

bool vx_unwind_init_live(struct vx_unwind *unwind, struct vx_process *process, pid_t pid, struct vx_error *error);
bool vx_unwind_init_core(struct vx_unwind *unwind, struct vx_process *process, const char *path,
    struct vx_error *error);
bool vx_unwind_init_core_kernel(struct vx_unwind *unwind, struct vx_process *process, const char *path,
    struct vx_error *error);
void vx_unwind_deinit(struct vx_unwind *unwind, struct vx_process *process);

bool vx_unwind_cursor_init_thread(struct vx_unwind_cursor *cursor, struct vx_thread *thread, struct vx_error *error);
void vx_unwind_cursor_frame(struct vx_unwind_cursor *cursor, uint64_t fb, uint64_t cfa);
void vx_unwind_cursor_frame_clear(struct vx_unwind_cursor *cursor);
// True when the frame the cursor holds stopped at a return address, so that
// its call-frame rules are those of the byte before its pc (the call may be
// its function's last instruction): a normal frame that is not the
// innermost one, whether a stack walk linked it to its callee's callee or it
// was stepped in place.
bool vx_unwind_cursor_at_return(const struct vx_unwind_cursor *cursor);
// The address whose call-frame rules describe the frame: its pc, one byte
// back when it stopped at a return address.
uint64_t vx_unwind_cursor_lookup_pc(const struct vx_unwind_cursor *cursor);
// True when the frame's code is a signal trampoline, as its call-frame
// information marks it: its pc is the handler's return address and the
// first byte of the trampoline, so it names the trampoline itself.
bool vx_unwind_cursor_trampoline(const struct vx_unwind_cursor *cursor);
// What every per-file unwinder needs of a cursor: a process and registers.
bool vx_unwind_cursor_steppable(const struct vx_unwind_cursor *cursor, struct vx_error *error);

// One step of the process unwinder: per-file unwinder, OS, fallback.
enum vx_unwind_result vx_unwind_vx(struct vx_unwind_cursor *cursor, struct vx_error *error);
// One whole step with its plausibility checks.
enum vx_unwind_result vx_unwind_next(struct vx_unwind_cursor *cursor, struct vx_error *error);
// Checks a caller frame pointer against the callee's.
bool vx_unwind_fp_validate(uint64_t fp, uint64_t base, struct vx_error *error);
// The map entry holding ip: its base, file offset and path (always
// NUL-terminated within length bytes).
bool vx_unwind_get_elf_image(struct vx_process *process, uint64_t ip, uint64_t *base, uint64_t *offset, char *path,
    size_t length, struct vx_error *error);

// Operating-system hooks of the unwinder.
enum vx_unwind_result vx_os_unwind(struct vx_unwind_cursor *cursor, struct vx_error *error);
enum vx_unwind_frame_type vx_os_unwind_frame_type(struct vx_unwind_cursor *cursor);
