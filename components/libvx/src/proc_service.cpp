// The proc_service callbacks libthread_db finds by name in the program:
// the process object is its process handle. Nothing is ever written into
// the debugged process through them.
#include <proc_service.h>
#include <sys/procfs.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "vx/internal/log.h"
#include "vx/pmap.h"
#include "vx/process.h"
#include "vx/target_process.h"

namespace {

// The handle libthread_db passes back is the vx_process pointer itself, so getting the process is
// a plain cast with no lookup.
vx_process *process_of(struct ps_prochandle *ph)
{
	return reinterpret_cast<vx_process *>(ph);
}

// Both read callbacks use this. A read that returns fewer bytes than requested counts as a
// failure, so a partly filled buffer is never reported as PS_OK. Every failure, whatever its
// cause, becomes PS_BADADDR. The fn argument only names the calling callback in the debug log.
ps_err_e read_exact(const char *fn, vx_process *process, psaddr_t address, void *buffer, size_t size)
{
	VX_LOG_AT(VX_LOG_DEBUG, fn, "[%ju] Read %zu bytes from %p to %p.", static_cast<uintmax_t>(process->pid), size,
	    address, buffer);
	struct vx_error error = {};
	ssize_t n = vx_process_read(process, reinterpret_cast<uintptr_t>(address), buffer, size, &error);
	if (n < 0 || static_cast<size_t>(n) != size) {
		VX_LOG_AT(VX_LOG_DEBUG, fn, "[%ju] Failed read.", static_cast<uintmax_t>(process->pid));
		return PS_BADADDR;
	}
	return PS_OK;
}

// Both write callbacks use this. The request is logged and always answered with PS_ERR, and the
// buffer is never read.
ps_err_e write_refused(const char *fn, vx_process *process, psaddr_t address, const void *buffer, size_t size)
{
	VX_LOG_AT(VX_LOG_DEBUG, fn, "[%ju] Write %zu bytes to %p from %p.", static_cast<uintmax_t>(process->pid), size,
	    address, buffer);
	return PS_ERR;
}

// Registers are read from the live process only: a core's thread ids may
// name unrelated threads of this machine.
ps_err_e regs_get(vx_process *process, lwpid_t lwp, enum vx_pt_request request, void *out)
{
	// A process with no target, or whose target is not a live process (a core, for instance), gets
	// PS_ERR before any request is made.
	if (process->target.target == nullptr || process->target.target->type != VX_TARGET_PROCESS)
		return PS_ERR;
	// vx_os_pt reports success as 0; any other result becomes PS_ERR.
	return vx_os_pt(request, process->pid, lwp, nullptr, out) == 0 ? PS_OK : PS_ERR;
}

// Maps the bool results of the process dispatchers onto ps_err_e codes; the error detail is lost.
ps_err_e convention(bool ok)
{
	return ok ? PS_OK : PS_ERR;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) ps_err_e ps_pglobal_lookup(struct ps_prochandle *ph, const char *object,
    const char *name, psaddr_t *address)
{
	vx_process *process = process_of(ph);
	vx_log_debug("%s@%s", name, object);
	struct vx_pmap *map = vx_pmap_get(process, VX_PMAP_EXECUTABLE);
	uint64_t value = 0;
	// The value out-parameter receives the symbol's address; the two null arguments are passed
	// through unchanged.
	struct vx_bf_symbol *symbol = vx_pmap_symbol_name(map, object, name, nullptr, nullptr, &value);
	// A miss in libpthread.so.0 is retried under the same name in libc.so.6. A miss in any other
	// object, or with a null object, gets no second try.
	if (symbol == nullptr && object != nullptr && strcmp(object, "libpthread.so.0") == 0)
		symbol = vx_pmap_symbol_name(map, "libc.so.6", name, nullptr, nullptr, &value);
	// The caller's address is written only on success; on PS_NOSYM it is left untouched.
	if (symbol == nullptr) {
		vx_log_debug("Failed symbol look-up (%s)", name);
		return PS_NOSYM;
	}
	vx_log_debug("%s@%s found at %#llx", name, object, static_cast<unsigned long long>(value));
	*address = reinterpret_cast<psaddr_t>(static_cast<uintptr_t>(value));
	return PS_OK;
}

__attribute__((visibility("default"))) ps_err_e ps_pdread(struct ps_prochandle *ph, psaddr_t address, void *buffer,
    size_t size)
{
	// Data reads and text reads are handled identically.
	return read_exact(__func__, process_of(ph), address, buffer, size);
}

__attribute__((visibility("default"))) ps_err_e ps_pread(struct ps_prochandle *ph, psaddr_t address, void *buffer,
    size_t size)
{
	return read_exact(__func__, process_of(ph), address, buffer, size);
}

__attribute__((visibility("default"))) ps_err_e ps_pdwrite(struct ps_prochandle *ph, psaddr_t address,
    const void *buffer, size_t size)
{
	return write_refused(__func__, process_of(ph), address, buffer, size);
}

__attribute__((visibility("default"))) ps_err_e ps_pwrite(struct ps_prochandle *ph, psaddr_t address,
    const void *buffer, size_t size)
{
	return write_refused(__func__, process_of(ph), address, buffer, size);
}

__attribute__((visibility("default"))) ps_err_e ps_lgetregs(struct ps_prochandle *ph, lwpid_t lwp,
    prgregset_t registers)
{
	vx_process *process = process_of(ph);
	vx_log_debug("[%ju][%ju] getregs", static_cast<uintmax_t>(process->pid), static_cast<uintmax_t>(lwp));
	// Only the live-process case can succeed; see regs_get.
	return regs_get(process, lwp, VX_PT_GETREGS, registers);
}

__attribute__((visibility("default"))) ps_err_e ps_lgetfpregs(struct ps_prochandle *ph, lwpid_t lwp,
    prfpregset_t *registers)
{
	vx_process *process = process_of(ph);
	vx_log_debug("[%ju][%ju] getfpregs", static_cast<uintmax_t>(process->pid), static_cast<uintmax_t>(lwp));
	return regs_get(process, lwp, VX_PT_GETFPREGS, registers);
}

// Register writes are refused for every thread, and so are floating-point register writes below.
__attribute__((visibility("default"))) ps_err_e ps_lsetregs(struct ps_prochandle *, lwpid_t, const prgregset_t)
{
	return PS_ERR;
}

__attribute__((visibility("default"))) ps_err_e ps_lsetfpregs(struct ps_prochandle *, lwpid_t,
    const prfpregset_t *)
{
	return PS_ERR;
}

__attribute__((visibility("default"))) pid_t ps_getpid(struct ps_prochandle *ph)
{
	return process_of(ph)->pid;
}

// Messages from libthread_db go straight to standard error, not through the library's logger.
__attribute__((visibility("default"))) void ps_plog(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	vfprintf(stderr, format, args);
	va_end(args);
}

__attribute__((visibility("default"))) ps_err_e ps_lstop(struct ps_prochandle *ph, lwpid_t lwp)
{
	// The detailed error is discarded; only success or failure reaches libthread_db, as in the
	// callbacks below.
	struct vx_error ignored = {};
	return convention(vx_process_thread_stop(process_of(ph), lwp, &ignored));
}

__attribute__((visibility("default"))) ps_err_e ps_lcontinue(struct ps_prochandle *ph, lwpid_t lwp)
{
	struct vx_error ignored = {};
	return convention(vx_process_thread_continue(process_of(ph), lwp, &ignored));
}

__attribute__((visibility("default"))) ps_err_e ps_linfo(struct ps_prochandle *ph, lwpid_t lwp, void *info)
{
	struct vx_error ignored = {};
	// The info buffer is handed untouched to the adapter's thread_info, which decides what is
	// written into it.
	return convention(vx_process_thread_info(process_of(ph), lwp, info, &ignored));
}

__attribute__((visibility("default"))) ps_err_e ps_pstop(struct ps_prochandle *ph)
{
	struct vx_error ignored = {};
	// Stops the whole target through vx_process_pstop with a timeout of 0 milliseconds.
	return convention(vx_process_pstop(process_of(ph), 0, &ignored));
}

__attribute__((visibility("default"))) ps_err_e ps_pcontinue(struct ps_prochandle *ph)
{
	struct vx_error ignored = {};
	return convention(vx_process_pcontinue(process_of(ph), &ignored));
}

} // extern "C"
