// The live Linux process target: ptrace for stopping and registers,
// /proc for memory, maps, threads and the environment.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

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
	uint32_t flags;
	struct vx_array_pid *attached; // thread ids ptrace-attached (and the pid)
	struct {
		int fd; // /proc/<pid>/mem
	} memory;
};
// The function vx_target_process hides the structure's bare name in C++.
typedef struct vx_target_process vx_target_process_t;

// The process's target.md.
struct vx_target_process_md {
	struct vx_td td;
};

enum : uint32_t {
	VX_TARGET_PROCESS_THREAD_F_STOPPED = 1,
	VX_TARGET_PROCESS_THREAD_F_TD = 2,
};

// Each thread's target data.
struct vx_target_process_thread {
	unsigned char td[16]; // td_thrhandle_t
	uint32_t flags;
};

enum vx_pt_request {
	VX_PT_GETREGS = 0,
	VX_PT_GETFPREGS = 1,
	VX_PT_DETACH = 2,
	VX_PT_ATTACH = 3,
	VX_PT_CONTINUE = 4,
	VX_PT_SEIZE = 5,     // data: the PTRACE_O_* options
	VX_PT_INTERRUPT = 6,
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
// The attach's stop requests reach a thread as a ptrace interrupt, which
// queues no signal: a thread that does not stop (blocked in the kernel)
// leaves nothing behind for the process to take once it runs. Stops of
// other signals met first are passed back at once, with their siginfo.

// Waits for the stop of a seized and interrupted thread within timeout_ms.
// A thread that executed a new program is left in its stop with F_EXEC set,
// failing with vx_target_process_exec_message.
bool vx_target_process_os_stop(struct vx_process *process, pid_t tid, int timeout_ms, struct vx_error *error);
// One thread of vx_target_process_os_stop_many: its tid in; whether it is
// in its stop, and why not, out.
struct vx_target_process_stop_wait {
	pid_t tid;
	bool stopped;
	struct vx_error error;
};
// Waits for the stops of several threads until one deadline (a
// CLOCK_MONOTONIC time in ms): their waits overlap.
void vx_target_process_os_stop_many(struct vx_process *process, struct vx_target_process_stop_wait *waits, size_t n,
    long deadline_ms);
// The CLOCK_MONOTONIC time in milliseconds the deadlines are counted in.
long vx_target_process_os_now_ms(void);
// The half-millisecond pause between two polls of the stop waits.
void vx_target_process_os_nap(void);
// The thread is in uninterruptible sleep (false when unreadable).
bool vx_target_process_os_blocked(pid_t tid);
// Whether the thread is known to be in its stop (the pid's is kept in the
// target's flags, the others' in their thread data); setting it.
bool vx_target_process_os_stopped(struct vx_process *process, pid_t tid);
void vx_target_process_os_stopped_set(struct vx_process *process, pid_t tid, bool on);
// The thread of pid is gone (not even a zombie).
bool vx_target_process_os_gone(pid_t pid, pid_t tid);
// Takes the exit of a traced thread that ended, when there is one to take.
void vx_target_process_os_reap(pid_t tid);
// Seizes a thread and asks it to stop; errno set on failure.
bool vx_target_process_os_seize(pid_t tid);
// Lets the attached threads go from their stops, none sending a signal:
// those not yet stopped are waited for together until the deadline; one
// still not stopped then (blocked in the kernel) cannot be detached and is
// kept in the leftovers below. The tids are those of process's `attached`.
void vx_target_process_os_release_all(struct vx_process *process, const pid_t *tids, size_t n, long deadline_ms);
// Lets one traced thread go (waiting up to the deadline for its stop);
// true when the kernel took the detach.
bool vx_target_process_os_release(struct vx_process *process, pid_t tid, long deadline_ms);
// Threads that were blocked in the kernel when their release was due stay
// traced by the calling thread until they stop; each attach and release
// made from that thread first lets go of those that have stopped since.
void vx_target_process_os_leftovers_release(void);
// The error text of a thread blocked in the kernel past the deadline.
extern const char vx_target_process_blocked_message[];
// Refusals the kernel words alike (EPERM, or ESRCH for /proc/<pid>/mem)
// told apart by the thread's status file; false when it shows neither.
// The process's main thread has exited while others run: error names a live
// thread to attach instead (its id as detail).
bool vx_target_process_os_leader_exited(pid_t pid, struct vx_error *error);
// A tracer holds tid (pid's thread): error names both in decimal (the
// thread id as detail).
bool vx_target_process_os_traced(pid_t pid, pid_t tid, struct vx_error *error);
// tid (pid's thread) has begun to exit, or is gone: such a thread refuses
// a tracer (EPERM) until it is reaped.
bool vx_target_process_os_exiting(pid_t pid, pid_t tid);
// The first half of a thread's attach: its thread object and its
// seize and interrupt, the stop not waited for. A thread that is gone
// fails "thread exited"; one held by a tracer fails naming it and the
// tracer.
bool vx_target_process_os_thread_begin(struct vx_process *process, pid_t tid, struct vx_error *error);
// The second half, given the thread's stop wait: true when it is in its
// stop. A thread that exited first is forgotten ("thread exited"); one still
// listed (not stopped, or stopped after an exec) fails the attach.
bool vx_target_process_os_thread_end(struct vx_process *process, const struct vx_target_process_stop_wait &wait,
    struct vx_error *error);
// Reads the stat file at path into text (of size bytes) and returns its
// fields after the command, from the state on; null when unreadable.
const char *vx_target_process_os_stat_fields(const char *path, char *text, size_t size);
// The first thread of pid (by its task directory) that accept takes, 0
// when none does or the threads cannot be read.
pid_t vx_target_process_os_task_find(pid_t pid, const std::function<bool(pid_t tid)> &accept);
// A thread of pid in uninterruptible sleep, 0 when there is none (or the
// threads cannot be read).
pid_t vx_target_process_os_uninterruptible(pid_t pid);
// Waits, within *budget_ms, until no thread of pid (just the thread only,
// when not 0) is in uninterruptible sleep, and leaves in *budget_ms what is
// left; fails "process in uninterruptible sleep" (the thread id as detail)
// once it is spent, and at once for a process the cgroup v1 freezer holds.
// A thread already in such a sleep is not attached: it may stay so for
// long (a vfork), and the attach would hold the others meanwhile.
bool vx_target_process_os_awake(pid_t pid, pid_t only, int *budget_ms, struct vx_error *error);
// The process is frozen by the cgroup v1 freezer (its tasks sleep
// uninterruptibly and take no stop until thawed).
bool vx_target_process_os_v1_frozen(pid_t pid);
bool vx_target_process_os_maps(struct vx_process *process, const char *path, struct vx_error *error);
// Attaches the threads of /proc/<pid>/task, pass after pass until one finds
// none new, the stops waited for until deadline_ms. False with *fatal
// clear: the threads could not be listed; with *fatal set: the attach
// cannot be completed (a thread that does not stop, an exec, a thread held
// by another tracer).
bool vx_target_process_os_thread_init(struct vx_process *process, long deadline_ms, bool *fatal,
    struct vx_error *error);
bool vx_target_process_os_state(pid_t tid, enum vx_target_process_state *state, struct vx_error *error);
struct vx_process_environ_entry *vx_target_process_environ(struct vx_process *process, size_t *count,
    struct vx_error *error);
