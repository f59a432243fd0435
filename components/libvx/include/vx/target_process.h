// The live Linux process target: ptrace for stopping and registers,
// /proc for memory, maps, threads and the environment.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "vx/array.h"
#include "vx/error.h"
#include "vx/target.h"
#include "vx/td.h"

struct vx_process;
struct vx_thread;

enum : uint32_t {
	VX_TARGET_PROCESS_F_ATTACHED = 1,
	VX_TARGET_PROCESS_F_STOPPED = 2,
	VX_TARGET_PROCESS_F_TD = 4,
	VX_TARGET_PROCESS_F_EXEC = 8, // a thread executed a new program during the attach
};

// The error text of an attach that met an exec.
extern const char vx_target_process_exec_message[];

// The target's md.
struct vx_target_process {
	pid_t pid;
	pid_t ns_pid; // pid in the process's own pid namespace, read at the attach
	uint32_t flags;
	struct vx_array_pid *attached; // thread ids ptrace-attached (and the pid)
	struct {
		int fd; // /proc/<pid>/mem
	} memory;
};
// The function vx_target_process hides the structure's bare name in C++.
typedef struct vx_target_process vx_target_process_t;

// A thread whose stop wait gave up before the attach's SIGSTOP: signals it
// took before were delivered at once, the one of the stop it was left in
// is passed back from that stop when it is resumed.
struct vx_target_process_kept {
	int signal;       // the signal of the stop it was left in, 0 none
	bool stop_queued; // the attach's SIGSTOP is still queued: taken before the detach
};

// The process's target.md.
struct vx_target_process_md {
	struct vx_td td;
	int inject; // job-control stop sent to the process again at detach, 0 none
	struct vx_target_process_kept main; // the main thread's signals
};

enum : uint32_t {
	VX_TARGET_PROCESS_THREAD_F_STOPPED = 1,
	VX_TARGET_PROCESS_THREAD_F_TD = 2,
};

// Each thread's target data.
struct vx_target_process_thread {
	unsigned char td[16]; // td_thrhandle_t
	uint32_t flags;
	struct vx_target_process_kept kept;
};

enum vx_pt_request {
	VX_PT_GETREGS = 0,
	VX_PT_GETFPREGS = 1,
	VX_PT_DETACH = 2,
	VX_PT_ATTACH = 3,
	VX_PT_CONTINUE = 4,
};

enum vx_target_process_state {
	VX_TARGET_PROCESS_STATE_RUNNING = 0,
	VX_TARGET_PROCESS_STATE_STOPPED = 1,
	VX_TARGET_PROCESS_STATE_TRACED = 2,
	VX_TARGET_PROCESS_STATE_ZOMBIE = 3,
	VX_TARGET_PROCESS_STATE_SLEEPING = 4,
	VX_TARGET_PROCESS_STATE_UNINTERRUPTIBLE = 5,
	VX_TARGET_PROCESS_STATE_DEAD = 6,
	VX_TARGET_PROCESS_STATE_UNKNOWN = 7,
};

extern const struct vx_target_adapter vx_target_process_adapter;

long vx_os_pt(enum vx_pt_request request, pid_t pid, pid_t tid, void *address, void *data);
long vx_os_getregs(pid_t tid, void *data);
long vx_os_getfpregs(pid_t tid, void *data);

bool vx_target_process_os_memory_init(struct vx_target *target, struct vx_error *error);
bool vx_target_process_os_memory_deinit(struct vx_target *target, struct vx_error *error);
// Waits for the thread's stop after its PTRACE_ATTACH: a signal the thread
// stops for before the attach's SIGSTOP is delivered to it at once, with
// its siginfo, and the wait goes on until that SIGSTOP (or a group-stop) is
// taken. A thread that executed a new program is left in its stop with
// F_EXEC set, failing with vx_target_process_exec_message.
bool vx_target_process_os_stop(struct vx_process *process, pid_t tid, int timeout_ms, struct vx_error *error);
// One thread of vx_target_process_os_stop_many: its tid in; whether it is
// in its stop, and why not, out.
struct vx_target_process_stop_wait {
	pid_t tid;
	bool stopped;
	struct vx_error error;
};
// vx_target_process_os_stop for several threads at once, each within the
// time-out: their waits overlap.
void vx_target_process_os_stop_many(struct vx_process *process, struct vx_target_process_stop_wait *waits, size_t n,
    int timeout_ms);
// Takes the attach's SIGSTOP from a stopped thread that stopped first for a
// stream of other signals. Done for every thread before any is let go, so
// that none of them can send more.
void vx_target_process_os_settle(struct vx_process *process, pid_t tid);
// Lets a traced thread go from its stop; true when the kernel took the
// detach.
bool vx_target_process_os_release(struct vx_process *process, pid_t tid);
// The first half of a thread's attach: its thread object and its
// PTRACE_ATTACH, the stop not waited for.
bool vx_target_process_os_thread_begin(struct vx_process *process, pid_t tid, struct vx_error *error);
// The second half, given the thread's stop wait: true when it is in its
// stop. A thread that exited first is forgotten ("thread exited"); one still
// listed (not stopped, or stopped after an exec) fails the attach.
bool vx_target_process_os_thread_end(struct vx_process *process, const struct vx_target_process_stop_wait &wait,
    struct vx_error *error);
// A thread of pid in uninterruptible sleep, 0 when there is none (or the
// threads cannot be read).
pid_t vx_target_process_os_uninterruptible(pid_t pid);
// Waits, within *budget_ms, until no thread of pid (just the thread only,
// when not 0) is in uninterruptible sleep, and leaves in *budget_ms what is
// left; fails "process in uninterruptible sleep" (the thread id as detail)
// once it is spent. A ptrace attach must not begin before: such a thread
// cannot stop, so the attach could be neither completed nor taken back.
bool vx_target_process_os_awake(pid_t pid, pid_t only, int *budget_ms, struct vx_error *error);
bool vx_target_process_os_maps(struct vx_process *process, const char *path, struct vx_error *error);
// Attaches the threads of /proc/<pid>/task, pass after pass until one finds
// none new. False with *fatal clear: the threads could not be listed; with
// *fatal set: the attach cannot be completed (a thread that does not stop,
// an exec).
bool vx_target_process_os_thread_init(struct vx_process *process, bool *fatal, struct vx_error *error);
bool vx_target_process_os_state(pid_t tid, enum vx_target_process_state *state, struct vx_error *error);
// The pid of pid in its own pid namespace: the last number of the NSpid
// line of its status file; pid itself when there is none.
pid_t vx_target_process_os_ns_pid(pid_t pid);
struct vx_process_environ_entry *vx_target_process_environ(struct vx_process *process, size_t *count,
    struct vx_error *error);
