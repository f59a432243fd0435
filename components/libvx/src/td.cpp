// The thread-debugging bridge: libthread_db's agent for a process, thread
// snapshots with their registers, and thread-local storage bases.
#include "vx/td.h"

#include <sys/procfs.h>
extern "C" {
#include <thread_db.h>
}

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <unordered_set>

#include "vx/internal/log.h"
#include "vx/pmap.h"
#include "vx/process.h"
#include "vx/register.h"

// The snapshot copies a handle byte for byte into vx_td_thread::handle, so the library's handle
// must fit there.
static_assert(sizeof(td_thrhandle_t) <= sizeof(vx_td_thread::handle));

namespace {

// The thread list lies in memory the process can write: a walk of it ends
// at a descriptor it has met before, and after far more descriptors than any
// process has (not the kernel's thread count: the descriptor of a thread
// that exited unjoined stays on the list).
constexpr size_t kMaxDescriptors = size_t{1} << 20;

// The state of one walk, handed to walk_cb as the iteration's closure: each is the callback for a
// thread that passes the checks, and what names the walk in the warnings.
struct Walk {
	vx_process *process;
	int (*each)(const void *handle, void *process);
	const char *what;
	std::unordered_set<psaddr_t> seen;
	// Threads that already have a descriptor: the first one listed for an
	// LWP is its own (the main thread comes first; an exited thread's
	// descriptor, or a forged one, names the main LWP).
	std::unordered_set<lwpid_t> claimed;
};

// Returning nonzero ends the iteration; 0 moves on to the next descriptor. A descriptor whose LWP
// is already claimed gets 0 without reaching each, so each LWP is handled once, by its first
// descriptor. A descriptor whose info cannot be read claims no LWP and still goes to each.
int walk_cb(const td_thrhandle_t *handle, void *closure)
{
	auto *walk = static_cast<Walk *>(closure);
	if (!walk->seen.insert(handle->th_unique).second) {
		vx_log_warning("The thread list of process %ju loops back to descriptor %p after %zu descriptors; %s "
		    "stops there and threads past the loop have no thread_db handle",
		    static_cast<uintmax_t>(walk->process->pid), handle->th_unique, walk->seen.size(), walk->what);
		return 1;
	}
	// The descriptor is inserted before this test, so the walk stops at descriptor 2^20 + 1
	// without passing it to each.
	if (walk->seen.size() > kMaxDescriptors) {
		vx_log_warning("The thread list of process %ju is longer than %zu descriptors; %s stops there",
		    static_cast<uintmax_t>(walk->process->pid), kMaxDescriptors, walk->what);
		return 1;
	}
	td_thrinfo_t info;
	if (td_thr_get_info(handle, &info) == TD_OK && !walk->claimed.insert(info.ti_lid).second) {
		vx_log_debug("Descriptor %p names thread %ju, which has one already.", handle->th_unique,
		    static_cast<uintmax_t>(info.ti_lid));
		return 0;
	}
	return walk->each(handle, walk->process);
}

// Ending the walk early ends all of it (the library answers TD_DBERR): that
// answer is not an error of the attach.
void thr_iter(td_thragent_t *agent, int (*each)(const void *, void *), vx_process *process, const char *what)
{
	// The walk lives on this frame only while td_ta_thr_iter runs, so the closure never outlives
	// it.
	Walk walk{process, each, what, {}, {}};
	sigset_t none;
	sigemptyset(&none);
	// Any state, the lowest priority, an empty signal mask and any user flags together select
	// every thread on the list.
	td_ta_thr_iter(agent, walk_cb, &walk, TD_THR_ANY_STATE, TD_THR_LOWEST_PRIORITY, &none, TD_THR_ANY_USER_FLAGS);
}

// Reads the thread's general registers through libthread_db into the cursor's register set. The
// set is zeroed first, so that nothing from an earlier read survives init.
bool gregs_load(const td_thrhandle_t *handle, vx_thread *thread)
{
	prgregset_t regs;
	if (td_thr_getgregs(handle, regs) != TD_OK)
		return false;
	static_assert(sizeof regs == VX_REGISTER_LINUX_X86_64_WORDS * sizeof(uint64_t));
	memset(&thread->cursor.registers, 0, sizeof thread->cursor.registers);
	vx_register_set_init(&thread->cursor.registers, reinterpret_cast<const uint64_t *>(regs));
	return true;
}

} // namespace

// The agent stays null until td_ta_new succeeds, so vx_td_deinit after a failed init deletes
// nothing. When asked for, the stop walk runs before the snapshot, so threads it attaches are
// already attached when their handles are stored.
bool vx_td_init(struct vx_td *td, struct vx_process *process, uint32_t flags, struct vx_error *error)
{
	td->agent = nullptr;
	td_err_e e = td_init();
	if (e != TD_OK) {
		vx_error_set(error, "failed to initialize libthread_db", static_cast<uint64_t>(e));
		return false;
	}
	td_thragent_t *agent = nullptr;
	// libthread_db hands this pointer back to the proc-service callbacks, so they receive the
	// process itself.
	e = td_ta_new(reinterpret_cast<struct ps_prochandle *>(process), &agent);
	if (e == TD_NOLIBTHREAD) {
		vx_error_set(error, "application not linked with thread library", 0);
		return false;
	}
	if (e != TD_OK) {
		vx_error_set(error, "failed to create handle", static_cast<uint64_t>(e));
		return false;
	}
	td->agent = agent;
	if (flags & VX_TD_F_STOP_ALL) {
		vx_log_debug("Stopping all threads reported by thread_db");
		thr_iter(agent, vx_td_thread_stop, process, "stopping every thread");
	}
	vx_log_debug("Grabbing snapshot of target threads.");
	thr_iter(agent, vx_td_thread_snapshot, process, "the thread snapshot");
	return true;
}

void vx_td_deinit(struct vx_td *td)
{
	if (td->agent != nullptr)
		td_ta_delete(static_cast<td_thragent_t *>(td->agent));
	td->agent = nullptr;
}

// A return of -1, once the include list reports every requested thread attached, passes through
// walk_cb and ends the iteration. Attach errors are dropped, and the walk goes on.
int vx_td_thread_stop(const void *h, void *p)
{
	auto *handle = static_cast<const td_thrhandle_t *>(h);
	auto *process = static_cast<vx_process *>(p);
	td_thrinfo_t info;
	if (td_thr_get_info(handle, &info) != TD_OK || info.ti_state == TD_THR_UNKNOWN ||
	    info.ti_state == TD_THR_ZOMBIE)
		return 0;
	int include = vx_process_include(process, info.ti_lid);
	if (include == 0)
		return 0;
	if (include < 0)
		return -1;
	struct vx_error ignored = {};
	vx_process_thread_attach(process, info.ti_lid, &ignored);
	return 0;
}

// Always returns 0, so one thread that fails does not end the walk. A store that fails for the
// process's own pid is not logged.
int vx_td_thread_snapshot(const void *h, void *p)
{
	auto *handle = static_cast<const td_thrhandle_t *>(h);
	auto *process = static_cast<vx_process *>(p);
	td_thrinfo_t info;
	if (td_thr_get_info(handle, &info) != TD_OK) {
		vx_log_warning("Failed to acquire thread information.");
		return 0;
	}
	vx_td_thread copy = {};
	memcpy(copy.handle, handle, sizeof *handle);
	struct vx_error error = {};
	if (!vx_process_td_thread_populate(process, info.ti_lid, copy.handle, &error) && info.ti_lid != process->pid)
		vx_log_warning("Failed to store thread_db data for thread %ju: %s (%llu)",
		    static_cast<uintmax_t>(info.ti_lid), error.message != nullptr ? error.message : "unknown error",
		    static_cast<unsigned long long>(error.error));
	return 0;
}

// When the first register read fails, it is retried once after stopping the thread, with a limit
// of 3000. The main LWP, or an LWP of 0, gets no such retry. A failed stop is only logged, since
// the second read decides the result.
bool vx_td_thread_init(const void *h, struct vx_thread *thread, struct vx_error *error)
{
	auto *handle = static_cast<const td_thrhandle_t *>(h);
	td_thrinfo_t info;
	if (td_thr_get_info(handle, &info) != TD_OK) {
		vx_error_set(error, "failed to acquire thread information", 0);
		return false;
	}
	if (gregs_load(handle, thread))
		return true;
	if (info.ti_lid == 0 || info.ti_lid == thread->process->pid) {
		vx_error_set(error, "failed to get thread registers", static_cast<uint64_t>(errno));
		return false;
	}
	struct vx_error stop_error = {};
	if (!vx_process_stop(thread->process, info.ti_lid, 3000, &stop_error))
		vx_log_debug("Failed to stop thread %ju: %s", static_cast<uintmax_t>(info.ti_lid),
		    vx_error_message(&stop_error));
	if (gregs_load(handle, thread))
		return true;
	vx_error_set(error, "failed to get thread registers", static_cast<uint64_t>(errno));
	return false;
}

// Offset 0 within the module's TLS block, named by its link map address, gives the block's base.
bool vx_td_tls_base(struct vx_thread *thread, const void *td_thread, uint64_t link_map, uint64_t *base,
    struct vx_error *error)
{
	if (td_thread == nullptr) {
		vx_error_set(error, "thread_db failed initialization", 0);
		return false;
	}
	// The linker map entries must be loaded before libthread_db resolves a link map.
	if (!vx_pmap_linker_load(vx_pmap_get(thread->process, VX_PMAP_EXECUTABLE))) {
		vx_error_set(error, "failed to process linker map entries", 0);
		return false;
	}
	vx_log_debug("Looking up TLS base for link map %#llx", static_cast<unsigned long long>(link_map));
	psaddr_t address = nullptr;
	td_err_e e = td_thr_tls_get_addr(static_cast<const td_thrhandle_t *>(td_thread),
	    reinterpret_cast<psaddr_t>(link_map), 0, &address);
	if (e != TD_OK) {
		vx_error_set(error, "failed to determine TLS address", static_cast<uint64_t>(e));
		return false;
	}
	*base = reinterpret_cast<uintptr_t>(address);
	return true;
}
