// The live Linux process target: opening, attach and detach, threads,
// memory reads and the adapter table.
#include "vx/target_process.h"

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "vx/asset.h"
#include "vx/internal/log.h"
#include "vx/internal/pmap.h"
#include "vx/os.h"
#include "vx/process.h"
#include "vx/register.h"
#include "vx/td.h"
#include "vx/vx_unwind.h"

namespace {

constexpr uint32_t kAttachedCapacity = 16;
// What threads already in uninterruptible sleep may take to leave it before
// the attach gives up on them.
constexpr int kAwakeMs = 1000;
// The one deadline, from the attach's start, of every thread's stop: a
// thread may be held in the kernel for a while after its stop request (a
// read from a slow FUSE file system answering the interrupt).
constexpr long kDeadlineMs = 10000;
// What the stops still due at a release may take, together.
constexpr long kReleaseMs = 1000;

vx_target_process_t *target_of(vx_process *process)
{
	return static_cast<vx_target_process_t *>(process->target.target->md);
}

vx_target_process_md *md_of(vx_process *process)
{
	return static_cast<vx_target_process_md *>(process->target.md);
}

bool unsupported(struct vx_error *error)
{
	vx_error_set(error, "operation unsupported", 0);
	return false;
}

bool registers_load(vx_thread *thread, pid_t tid)
{
	struct user_regs_struct regs;
	if (vx_os_pt(VX_PT_GETREGS, thread->pid, tid, nullptr, &regs) != 0)
		return false;
	static_assert(sizeof regs == VX_REGISTER_LINUX_X86_64_WORDS * sizeof(uint64_t));
	memset(&thread->cursor.registers, 0, sizeof thread->cursor.registers);
	vx_register_set_init(&thread->cursor.registers, reinterpret_cast<const uint64_t *>(&regs));
	return true;
}

void attached_remove(vx_target_process_t *target, pid_t tid)
{
	uint32_t n = vx_array_pid_size(target->attached);
	for (uint32_t i = 0; i < n; i++) {
		if (vx_array_pid_data(target->attached)[i] == tid) {
			vx_array_pid_remove(target->attached, i, false);
			return;
		}
	}
}

enum vx_target_load_result process_live(struct vx_target *t, pid_t pid, const struct vx_target_options *,
    struct vx_error *error)
{
	auto *target = static_cast<vx_target_process_t *>(calloc(1, sizeof(vx_target_process_t)));
	if (target == nullptr) {
		vx_error_set(error, "failed to allocate target", 0);
		return VX_TARGET_LOAD_FAILURE;
	}
	target->pid = pid;
	target->memory.fd = -1;
	if (!vx_array_pid_create(&target->attached, kAttachedCapacity)) {
		free(target);
		vx_error_set(error, "failed to create attachment list", 0);
		return VX_TARGET_LOAD_FAILURE;
	}
	t->md = target;
	if (!vx_target_process_os_memory_init(t, error)) {
		vx_array_pid_destroy(target->attached);
		free(target);
		t->md = nullptr;
		return VX_TARGET_LOAD_FAILURE;
	}
	return VX_TARGET_LOAD_SUCCESS;
}

bool get_uname(struct vx_target *, struct utsname *out, struct vx_error *)
{
	if (uname(out) != 0) {
		vx_log_debug_in("vx_target_process_get_uname", "uname failed: %s", strerror(errno));
		return false;
	}
	return true;
}

void release(vx_process *process, long deadline_ms);

// Undoes the attachment after a failure: the map, every thread and the
// process, the stops still due awaited until the attach's deadline.
void attach_undo(vx_process *process, long deadline_ms)
{
	release(process, deadline_ms);
	for (vx_thread *t = process->threads; t != nullptr; t = t->linkage) {
		// The process release frees the threads but, unattached, not
		// their target data.
		free(t->target);
		t->target = nullptr;
	}
	vx_target_default_pmaps_deinit(process);
}

bool attach_main_thread(vx_process *process, struct vx_error *error)
{
	pid_t pid = process->pid;
	if (vx_process_thread_get(process, pid) != nullptr || vx_process_include(process, pid) != 1)
		return true;
	vx_log_debug_in("vx_target_process_attach", "Synthesize process state.");
	if (!vx_process_thread_attach(process, pid, error))
		return false;
	vx_thread *thread = vx_process_thread_get(process, pid);
	if (thread == nullptr) {
		vx_error_set(error, "failed to find main thread", 0);
		return false;
	}
	if (!registers_load(thread, pid)) {
		vx_error_set(error, "failed to get GPR", static_cast<uint64_t>(errno));
		return false;
	}
	return true;
}

bool attach_executable(vx_process *process, struct vx_error *error)
{
	char path[PATH_MAX];
	if (!vx_os_readexec(process->pid, path, sizeof path, error)) {
		vx_log_error_in("vx_target_process_attach", "Failed to determine executable path for process %ju.",
		    static_cast<uintmax_t>(process->pid));
		return false;
	}
	vx_log_debug_in("vx_target_process_attach", "Found executable file %s for process %ju", path,
	    static_cast<uintmax_t>(process->pid));
	// exec_path points into the map's record of the path and goes with it.
	process->executable = vx_pmap_bf_path(vx_pmap_get(process, VX_PMAP_EXECUTABLE),
	    vxi::pmap::undeleted(path).c_str(), &process->exec_path);
	if (process->executable == nullptr) {
		vx_error_set(error, "failed to load executable file", 0);
		return false;
	}
	return true;
}

bool attach_rest(vx_process *process, long deadline_ms, struct vx_error *error)
{
	vx_target_process_t *target = target_of(process);
	if (!vx_target_default_pmaps_init(process)) {
		vx_error_set(error, "failed to initialize process map", 0);
		return false;
	}
	// The threads are stopped first, the process's among them, so that the
	// maps are read from a process that no longer changes them.
	uint32_t td_flags = 0;
	struct vx_error thread_error = {};
	bool fatal = false;
	if (!vx_target_process_os_thread_init(process, deadline_ms, &fatal, &thread_error)) {
		if (fatal) {
			*error = thread_error;
			return false;
		}
		vx_log_debug_in("vx_target_process_attach", "Failed to read OS thread information: %s",
		    vx_error_message(&thread_error));
		td_flags |= VX_TD_F_STOP_ALL;
		long left = deadline_ms - vx_target_process_os_now_ms();
		if (!vx_process_stop(process, target->pid, left > 0 ? static_cast<int>(left) : 0, error))
			return false;
	}
	// A saved maps file comes from the asset configuration once it carries
	// one; until then the maps are the process's own.
	if (!vx_target_process_os_maps(process, nullptr, error))
		return false;
	vx_unwind_cursor_init_process(&process->cursor, process);
	vx_pmap_const(vx_pmap_get(process, VX_PMAP_EXECUTABLE));
	// Known before the thread library looks symbols up: a library mapped
	// twice answers by the linker list, which is read through it.
	if (!attach_executable(process, error))
		return false;
	struct vx_error td_error = {};
	if (vx_td_init(&md_of(process)->td, process, td_flags, &td_error))
		target->flags |= VX_TARGET_PROCESS_F_TD;
	else
		vx_log_debug_in("vx_target_process_attach", "warning: failed to initialize thread_db: %s",
		    vx_error_message(&td_error));
	return attach_main_thread(process, error);
}

void md_destroy(struct vx_process *process, void *md);

bool attach(struct vx_process *process, struct vx_error *error)
{
	vx_target_process_t *target = static_cast<vx_target_process_t *>(process->target.target->md);
	if (target->flags & VX_TARGET_PROCESS_F_ATTACHED) {
		vx_error_set(error, "already attached", 0);
		return false;
	}
	auto *md = static_cast<vx_target_process_md *>(calloc(1, sizeof(vx_target_process_md)));
	if (md == nullptr) {
		vx_error_set(error, "failed to create target metadata", 0);
		return false;
	}
	process->target.md = md;
	process->pid = target->pid;
	if (!vx_process_arch_init(process, vx_arch_get_live(), error)) {
		md_destroy(process, md);
		return false;
	}
	long deadline = vx_target_process_os_now_ms() + kDeadlineMs;
	vx_target_process_os_leftovers_release();
	int budget = kAwakeMs;
	if (!vx_target_process_os_awake(target->pid, 0, &budget, error)) {
		md_destroy(process, md);
		return false;
	}
	if (!vx_target_process_os_seize(target->pid)) {
		int e = errno;
		if (!vx_target_process_os_leader_exited(target->pid, error) &&
		    !(e == EPERM && vx_target_process_os_traced(target->pid, target->pid, error)))
			vx_error_set(error, "failed to attach", static_cast<uint64_t>(e));
		md_destroy(process, md);
		return false;
	}
	vx_array_pid_append(&target->attached, &target->pid);
	if (!attach_rest(process, deadline, error)) {
		attach_undo(process, deadline);
		md_destroy(process, md);
		return false;
	}
	if (!vx_unwind_init_live(&process->unwind, process, target->pid, error)) {
		vx_unwind_deinit(&process->unwind, process);
		vx_error_set(error, "Failed to initialize unwind cursor", 0);
		attach_undo(process, deadline);
		md_destroy(process, md);
		return false;
	}
	vx_asset_process(vx_asset_monolithic_instance(), process);
	target->flags |= VX_TARGET_PROCESS_F_ATTACHED;
	return true;
}

// Lets every attached thread go, the process's last, none sent a signal.
void release(vx_process *process, long deadline_ms)
{
	vx_target_process_t *target = target_of(process);
	pid_t *tids = vx_array_pid_data(target->attached);
	uint32_t n = vx_array_pid_size(target->attached);
	// The pid was appended first: moved to the end, it is let go last.
	for (uint32_t i = 0; i + 1 < n; i++) {
		if (tids[i] == target->pid) {
			std::swap(tids[i], tids[n - 1]);
			break;
		}
	}
	vx_target_process_os_release_all(process, tids, n, deadline_ms);
	vx_array_pid_clear(target->attached);
	target->flags &= ~uint32_t{VX_TARGET_PROCESS_F_ATTACHED | VX_TARGET_PROCESS_F_STOPPED | VX_TARGET_PROCESS_F_EXEC};
}

bool detach(struct vx_process *process, int flags, struct vx_error *)
{
	vx_target_process_t *target = target_of(process);
	vx_target_process_os_leftovers_release();
	// Only the flags ask for a signal: a process stopped by job control
	// before the attach stays so through the detach without one.
	int sig = (flags & VX_PROCESS_DETACH_F_STOP) ? SIGSTOP : (flags & VX_PROCESS_DETACH_F_CONTINUE) ? SIGCONT : 0;
	if (sig != 0 && target->pid != 0) {
		vx_log_debug_in("vx_target_process_detach", "Process %ju: sending signal %d before detaching",
		    static_cast<uintmax_t>(target->pid), sig);
		kill(target->pid, sig);
	}
	release(process, vx_target_process_os_now_ms() + kReleaseMs);
	return true;
}

vx_thread *thread_new(vx_process *process, pid_t tid)
{
	auto *thread = static_cast<vx_thread *>(calloc(1, sizeof(vx_thread)));
	if (thread == nullptr) {
		vx_log_error_in("vx_target_process_thread_attach", "Failed to allocate thread.");
		return nullptr;
	}
	thread->target = calloc(1, sizeof(vx_target_process_thread));
	if (thread->target == nullptr) {
		vx_log_error_in("vx_target_process_thread_attach", "Failed to allocate thread target.");
		free(thread);
		return nullptr;
	}
	thread->process = process;
	thread->pid = process->pid;
	thread->tid = tid;
	thread->status = VX_THREAD_STATUS_UNKNOWN;
	return thread;
}

void thread_free(vx_thread *thread)
{
	free(thread->target);
	free(thread);
}

bool thread_attach(struct vx_process *process, pid_t tid, struct vx_error *error)
{
	if (!vx_target_process_os_thread_begin(process, tid, error))
		return false;
	if (tid != process->pid) {
		vx_target_process_stop_wait wait = {tid, false, {}};
		vx_target_process_os_stop_many(process, &wait, 1, vx_target_process_os_now_ms() + kDeadlineMs);
		if (!vx_target_process_os_thread_end(process, wait, error))
			return false;
	}
	vx_log_debug_in("vx_target_process_thread_attach", "Attached to thread %ju.", static_cast<uintmax_t>(tid));
	return true;
}

bool thread_detach(struct vx_thread *thread, int, struct vx_error *)
{
	if (!vx_target_process_os_release(thread->process, thread->tid, vx_target_process_os_now_ms() + kReleaseMs))
		vx_log_warning_in("vx_target_process_thread_detach", "Detach from %ju may have failed, please tend to it.",
		    static_cast<uintmax_t>(thread->tid));
	attached_remove(target_of(thread->process), thread->tid);
	return true;
}

ssize_t os_read(struct vx_process *process, uint64_t address, void *buffer, size_t length, struct vx_error *error)
{
	ssize_t n;
	do
		n = pread(target_of(process)->memory.fd, buffer, length, static_cast<off_t>(address));
	while (n < 0 && errno == EINTR);
	if (n < 0)
		vx_error_set(error, "read failed", address);
	return n;
}

bool thread_tls_base(struct vx_thread *thread, uint64_t link_map, uint64_t *base, struct vx_error *error)
{
	auto *data = static_cast<vx_target_process_thread *>(thread->target);
	if (data == nullptr || !(data->flags & VX_TARGET_PROCESS_THREAD_F_TD)) {
		vx_error_set(error, "TLS not supported without thread_db", 0);
		return false;
	}
	return vx_td_tls_base(thread, data->td, link_map, base, error);
}

bool target_stop(struct vx_process *, int, struct vx_error *error)
{
	return unsupported(error);
}

bool target_continue(struct vx_process *, struct vx_error *error)
{
	return unsupported(error);
}

bool thread_op(struct vx_process *, pid_t, struct vx_error *error)
{
	return unsupported(error);
}

bool thread_info(struct vx_process *, pid_t, void *, struct vx_error *error)
{
	return unsupported(error);
}

bool td_thread_populate(struct vx_process *process, pid_t tid, const void *handle, struct vx_error *error)
{
	vx_thread *thread = vx_process_thread_get(process, tid);
	if (thread == nullptr)
		return true;
	auto *data = static_cast<vx_target_process_thread *>(thread->target);
	memcpy(data->td, handle, sizeof data->td);
	if (!vx_td_thread_init(data->td, thread, error))
		return false;
	data->flags |= VX_TARGET_PROCESS_THREAD_F_TD;
	return true;
}

void target_deinit(struct vx_target *t)
{
	auto *target = static_cast<vx_target_process_t *>(t->md);
	if (target == nullptr)
		return;
	struct vx_error ignored = {};
	vx_target_process_os_memory_deinit(t, &ignored);
	vx_array_pid_destroy(target->attached);
	free(target);
	t->md = nullptr;
}

void md_destroy(struct vx_process *process, void *md)
{
	auto *m = static_cast<vx_target_process_md *>(md);
	if (m == nullptr)
		return;
	if (target_of(process)->flags & VX_TARGET_PROCESS_F_TD)
		vx_td_deinit(&m->td);
	target_of(process)->flags &= ~uint32_t{VX_TARGET_PROCESS_F_TD};
	free(m);
	process->target.md = nullptr;
}

void thread_destroy(struct vx_thread *thread)
{
	free(thread->target);
	thread->target = nullptr;
}

} // namespace

bool vx_target_process_os_thread_begin(struct vx_process *process, pid_t tid, struct vx_error *error)
{
	vx_log_debug_in("vx_target_process_thread_attach", "Attach to thread %ju attempted.",
	    static_cast<uintmax_t>(tid));
	vx_target_process_t *target = target_of(process);
	// Attached already: the thread keeps its attachment, and no ptrace
	// request is made for it.
	if (vx_process_thread_get(process, tid) != nullptr) {
		vx_error_set(error, "thread already exists", static_cast<uint64_t>(tid));
		return false;
	}
	vx_thread *thread = thread_new(process, tid);
	if (thread == nullptr || !vx_process_thread_add(process, thread)) {
		if (thread != nullptr)
			thread_free(thread);
		vx_os_pt(VX_PT_DETACH, process->pid, tid, nullptr, nullptr);
		vx_error_set(error, "failed to attach", 0);
		return false;
	}
	if (tid == process->pid)
		return true;
	if (!vx_array_pid_reserve(&target->attached, vx_array_pid_size(target->attached) + 1)) {
		vx_process_thread_remove(thread);
		thread_free(thread);
		vx_error_set(error, "failed to store", 0);
		return false;
	}
	if (!vx_target_process_os_seize(tid)) {
		// Gone (a thread that has exited, or is exiting, answers EPERM
		// too), it is no thread of the process any more; held by a
		// tracer, the attach cannot be completed.
		int e = errno;
		enum vx_target_process_state state;
		struct vx_error ignored = {};
		bool gone = e == ESRCH || !vx_target_process_os_state(tid, &state, &ignored) ||
		            state == VX_TARGET_PROCESS_STATE_ZOMBIE || state == VX_TARGET_PROCESS_STATE_DEAD ||
		            (e == EPERM && vx_target_process_os_exiting(process->pid, tid));
		if (gone)
			vx_error_set(error, "thread exited", static_cast<uint64_t>(tid));
		else if (e != EPERM || !vx_target_process_os_traced(process->pid, tid, error))
			vx_error_set(error, "failed to attach to thread", static_cast<uint64_t>(tid));
		vx_process_thread_remove(thread);
		thread_free(thread);
		return false;
	}
	vx_array_pid_append(&target->attached, &tid);
	return true;
}

// A thread is attached only once it is in its stop, so that it can be let
// go at any time. One that exited first is no failure of the attach: it is
// forgotten. One that does not stop stays listed (to be waited for at the
// release) and fails the attach.
bool vx_target_process_os_thread_end(struct vx_process *process, const struct vx_target_process_stop_wait &wait,
    struct vx_error *error)
{
	if (wait.stopped)
		return true;
	*error = wait.error;
	pid_t tid = wait.tid;
	vx_thread *thread = vx_process_thread_get(process, tid);
	if (thread == nullptr)
		return false;
	auto *data = static_cast<vx_target_process_thread *>(thread->target);
	if (data->flags & VX_TARGET_PROCESS_THREAD_F_STOPPED)
		return false; // stopped, but after an exec
	enum vx_target_process_state state;
	struct vx_error ignored = {};
	bool known = vx_target_process_os_state(tid, &state, &ignored);
	bool zombie = known && state == VX_TARGET_PROCESS_STATE_ZOMBIE;
	bool gone = !known || zombie || state == VX_TARGET_PROCESS_STATE_DEAD ||
	            (error->message != nullptr && strcmp(error->message, "process already exited with code") == 0);
	if (!gone)
		return false;
	if (zombie)
		vx_target_process_os_reap(tid);
	vx_log_debug_in("vx_target_process_thread_attach", "Thread %ju exited before its stop.",
	    static_cast<uintmax_t>(tid));
	attached_remove(target_of(process), tid);
	vx_process_thread_remove(thread);
	thread_free(thread);
	vx_error_set(error, "thread exited", static_cast<uint64_t>(tid));
	return false;
}

bool vx_target_process_os_memory_init(struct vx_target *t, struct vx_error *error)
{
	auto *target = static_cast<vx_target_process_t *>(t->md);
	char path[64];
	snprintf(path, sizeof path, "/proc/%ju/mem", static_cast<uintmax_t>(target->pid));
	target->memory.fd = open(path, O_RDWR | O_CLOEXEC);
	if (target->memory.fd < 0) {
		// The memory goes with the main thread, though the others use it.
		int e = errno;
		if (!vx_target_process_os_leader_exited(target->pid, error))
			vx_error_set(error, "failed to open path", static_cast<uint64_t>(e));
		return false;
	}
	return true;
}

bool vx_target_process_os_memory_deinit(struct vx_target *t, struct vx_error *)
{
	auto *target = static_cast<vx_target_process_t *>(t->md);
	if (target->memory.fd >= 0)
		while (close(target->memory.fd) != 0 && errno == EINTR) {
		}
	target->memory.fd = -1;
	return true;
}

const struct vx_target_adapter vx_target_process_adapter = {
	.process_live = process_live,
	.process_core = nullptr,
	.get_uname = get_uname,
	.attach = attach,
	.detach = detach,
	.process_stop = vx_target_process_os_stop,
	.thread_attach = thread_attach,
	.thread_detach = thread_detach,
	.read = os_read,
	.thread_tls_base = thread_tls_base,
	.thread_siginfo = nullptr,
	.get_elf_image = nullptr,
	.unwind = nullptr,
	.backing_file = nullptr,
	.backing_file_path = nullptr,
	.target_stop = target_stop,
	.target_continue = target_continue,
	.thread_stop = thread_op,
	.thread_continue = thread_op,
	.thread_info = thread_info,
	.thread_cpu = nullptr,
	.td_thread_populate = td_thread_populate,
	.deinit = target_deinit,
	.md_destroy = md_destroy,
	.thread_destroy = thread_destroy,
	.get_environ = vx_target_process_environ,
	.pmap_get = nullptr,
	.has_linker_map = nullptr,
	.linker_load = nullptr,
};
