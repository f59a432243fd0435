// The process object: attach and release, threads, the target dispatchers
// and the register-inheritance rule.
#include "vx/process.h"

#include <cstdlib>
#include <cstring>

#include "vx/asset.h"
#include "vx/dwarf.h"
#include "vx/hash.h"
#include "vx/internal/log.h"
#include "vx/internal/process.h"
#include "vx/misc.h"
#include "vx/pmap.h"

namespace {

// The process most recently attached. vx_process_unw returns it without needing a process
// argument, and vx_process_deinit clears it when that process is torn down.
struct vx_process *target_process;

// Starting capacity of the thread hash set, which is keyed by tid alone.
constexpr unsigned long kThreadCapacity = 64;

// Hashes only the tid, to match thread_equal, so a key record with just tid set finds the stored
// thread.
unsigned long thread_hash(const void *object, unsigned long seed)
{
	pid_t tid = static_cast<const vx_thread *>(object)->tid;
	return vx_murmur64a(&tid, sizeof tid, seed);
}

bool thread_equal(const void *a, const void *b)
{
	return static_cast<const vx_thread *>(a)->tid == static_cast<const vx_thread *>(b)->tid;
}

// Assumes the process has a target; every dispatcher below dereferences it without checking.
const struct vx_target_adapter *adapter_of(struct vx_process *process)
{
	return process->target.target->adapter;
}

// Works on a partly filled record because each pointer is either null or owned. sysroot can be the
// very buffer map_path points at (when the canonical path already ended in a slash), so it is
// freed only when it is a separate buffer. The global vx_sysroot is reset because it pointed into
// this memory.
void options_release(struct vx_process *process)
{
	free(process->options.tid);
	process->options.tid = nullptr;
	process->options.n_tid = 0;
	if (process->sysroot != process->options.map_path)
		free(process->sysroot);
	free(const_cast<char *>(process->options.map_path));
	process->sysroot = nullptr;
	process->options.map_path = nullptr;
	vx_sysroot = nullptr;
}

bool options_copy(struct vx_process *process, const struct vx_process_options *options, struct vx_error *error)
{
	struct vx_process_options &o = process->options;
	// Checked before anything is allocated, so this failure needs no cleanup. A relative path is
	// rejected even if it exists.
	if (options->map_path != nullptr && options->map_path[0] != '/') {
		vx_error_set(error, "object directory must be an absolute path", 0);
		return false;
	}
	o.n_tid = options->n_tid;
	if (o.n_tid != 0) {
		// The tid filter is copied because vx_process_include overwrites matched entries with -1.
		o.tid = static_cast<pid_t *>(malloc(o.n_tid * sizeof(pid_t)));
		if (o.tid == nullptr)
			goto fail;
		memcpy(o.tid, options->tid, o.n_tid * sizeof(pid_t));
	}
	if (options->map_path != nullptr) {
		// realpath allocates the canonical form and fails for a path that does not exist. Its
		// buffer becomes map_path, owned by the process.
		char *canonical = realpath(options->map_path, nullptr);
		if (canonical == nullptr)
			goto fail;
		o.map_path = canonical;
		size_t n = strlen(canonical);
		if (n != 0) {
			// sysroot must end in a slash. "/" is reused as is, while "/opt/root" is copied into n
			// + 2 bytes as "/opt/root/" plus the terminator.
			if (canonical[n - 1] == '/') {
				process->sysroot = canonical;
			} else {
				process->sysroot = static_cast<char *>(malloc(n + 2));
				if (process->sysroot == nullptr)
					goto fail;
				memcpy(process->sysroot, canonical, n);
				memcpy(process->sysroot + n, "/", 2);
			}
		}
	}
	o.asset = options->asset;
	o.cache_size = options->cache_size;
	o.personality = options->personality;
	o.unwind_type = options->unwind_type;
	o.tailcall_limit = options->tailcall_limit;
	o.map_path_fallback = options->map_path_fallback;
	o.use_subprogram_ranges = options->use_subprogram_ranges;
	// Mirrors the option into the global; vx_process_attach clears the global itself when no
	// options are given.
	vx_sysroot_fallback = o.map_path_fallback;
	return true;
fail:
	// Frees whatever was allocated so far. This relies on vx_process_attach having zeroed the
	// fields first.
	options_release(process);
	vx_error_set(error, "failed to copy options", 0);
	return false;
}

bool caches_init(struct vx_process *process, struct vx_error *error)
{
	// SPMC mode lets one writer work alongside concurrent readers, as ck_hs defines it.
	if (!vx_ck_hs_init_capacity(&process->thread_map, CK_HS_MODE_OBJECT | CK_HS_MODE_SPMC, thread_hash,
		thread_equal, kThreadCapacity)) {
		vx_error_set(error, "failed to initialize thread cache", 0);
		return false;
	}
	process->threads = nullptr;
	if (!vx_dwarf_cs_init(process)) {
		vx_error_set(error, "failed to initialize DWARF call site hash table", 0);
		return false;
	}
	// The process-wide cursor is initialized between the call-site table and the CU caches. A
	// failure at any step returns false and leaves cleanup to vx_process_deinit.
	vx_unwind_cursor_init_process(&process->cursor, process);
	if (!vxi::process::dwarf_caches_init(process)) {
		vx_error_set(error, "failed to initialize CU caches", 0);
		return false;
	}
	return true;
}

void threads_release(struct vx_process *process)
{
	// The adapter's thread_destroy runs only once the adapter has attached; before that, threads
	// are just freed.
	bool attached = process->flags & VX_PROCESS_F_ATTACHED;
	for (vx_thread *t = process->threads; t != nullptr;) {
		// The next link is read before the thread is freed.
		vx_thread *next = t->linkage;
		if (attached)
			adapter_of(process)->thread_destroy(t);
		free(t);
		t = next;
	}
	process->threads = nullptr;
	process->n_threads = 0;
	// The map is null when caches_init failed before creating it, so destroy is skipped in that
	// case.
	if (process->thread_map.map != nullptr)
		ck_hs_destroy(&process->thread_map);
}

} // namespace

bool vx_process_attach(struct vx_process *process, struct vx_target *target,
    const struct vx_process_options *options, struct vx_error *error)
{
	// Zeroing first lets every failure path below hand a partly built process to
	// vx_process_deinit.
	memset(process, 0, sizeof *process);
	// Without options, subprogram ranges are used, the tail-call limit is 8 and no sysroot is set.
	if (options == nullptr) {
		process->options.use_subprogram_ranges = true;
		process->options.tailcall_limit = 8;
		vx_sysroot_fallback = false;
	} else if (!options_copy(process, options, error)) {
		return false;
	}
	vx_sysroot = process->sysroot;
	process->target.target = target;
	if (!caches_init(process, error)) {
		vx_process_deinit(process);
		return false;
	}
	// A read-cache failure is only logged; attaching continues without the cache.
	if (!vxi::process::read_cache_init(process, error)) {
		vx_log_warning("Failed to initialize process read cache: %s", vx_error_message(error));
	}
	vx_asset_process(vx_asset_monolithic_instance(), process);
	// Set before the adapter's attach runs, so vx_process_unw returns this process from then on,
	// including during attach.
	target_process = process;
	if (target->adapter->attach == nullptr) {
		vx_error_set(error, "operation unsupported", 0);
		vx_process_deinit(process);
		return false;
	}
	if (!target->adapter->attach(process, error)) {
		vx_process_deinit(process);
		return false;
	}
	struct vx_error uname_error = {};
	// uname is optional. Its error is discarded, and VX_PROCESS_F_UTS is set only when get_uname
	// exists and succeeds; vx_process_uname checks that flag.
	if (target->adapter->get_uname != nullptr && target->adapter->get_uname(target, &process->uts, &uname_error))
		process->flags |= VX_PROCESS_F_UTS;
	// Set only after a successful attach, so deinit detaches, and calls thread_destroy and
	// md_destroy, only for processes the adapter actually took.
	process->flags |= VX_PROCESS_F_ATTACHED | VX_PROCESS_F_DETACH;
	return true;
}

void vx_process_deinit(struct vx_process *process)
{
	// Detach runs before threads and caches are torn down, and its error is ignored.
	if (process->flags & VX_PROCESS_F_DETACH) {
		struct vx_error ignored = {};
		vx_process_detach(process, 0, &ignored);
	}
	threads_release(process);
	if ((process->flags & VX_PROCESS_F_ATTACHED) && adapter_of(process)->md_destroy != nullptr)
		adapter_of(process)->md_destroy(process, process->target.md);
	// The DWARF caches point into files the memory map owns: they go first.
	vxi::process::dwarf_caches_release(process);
	vx_dwarf_cs_deinit(process);
	vxi::process::environ_release(process);
	vx_target_default_pmaps_deinit(process);
	vxi::process::read_cache_release(process);
	options_release(process);
	free(process->arch_md); // the architecture's per-process record
	if (target_process == process)
		target_process = nullptr;
	// The final zeroing clears the flags, so a repeated call skips detach and md_destroy.
	memset(process, 0, sizeof *process);
}

bool vx_process_detach(struct vx_process *process, int flags, struct vx_error *error)
{
	// DETACH is cleared whether or not the adapter's detach succeeds, so deinit never retries it.
	bool ok = adapter_of(process)->detach(process, flags, error);
	process->flags &= ~uint64_t{VX_PROCESS_F_DETACH};
	return ok;
}

bool vx_process_arch_init(struct vx_process *process, const struct vx_arch *arch, struct vx_error *error)
{
	process->arch = arch;
	// An architecture without a process_init hook needs no per-process setup and succeeds.
	return arch->process_init != nullptr ? arch->process_init(process, error) : true;
}

bool vx_process_uname(struct vx_process *process, struct utsname *out)
{
	// Without a recorded uname the output is zeroed, so callers read empty strings rather than
	// stale data.
	if (!(process->flags & VX_PROCESS_F_UTS)) {
		memset(out, 0, sizeof *out);
		return false;
	}
	*out = process->uts;
	return true;
}

const char *vx_process_uname_type(struct vx_process *process, enum vx_utsname_type type)
{
	// A null process and a missing uname both give null. Returned strings point into the process
	// record.
	if (process == nullptr || !(process->flags & VX_PROCESS_F_UTS))
		return nullptr;
	switch (type) {
	case VX_UTSNAME_SYSNAME:
		return process->uts.sysname;
	case VX_UTSNAME_NODENAME:
		return process->uts.nodename;
	case VX_UTSNAME_RELEASE:
		return process->uts.release;
	case VX_UTSNAME_VERSION:
		return process->uts.version;
	case VX_UTSNAME_MACHINE:
		return process->uts.machine;
	}
	vx_log_debug("unknown uname type: %d", static_cast<int>(type));
	return nullptr;
}

struct vx_thread *vx_process_fault_get(struct vx_process *process)
{
	return process->faulted;
}

void vx_process_fault_set(struct vx_process *process, struct vx_thread *thread)
{
	process->faulted = thread;
}

int vx_process_include(struct vx_process *process, pid_t tid)
{
	// Applies the tid filter. With no filter, every thread is included (1). A listed tid returns 1
	// and is overwritten with -1, so it matches only once. Otherwise the result is 0 while listed
	// tids remain unmatched, or -1 once all are used. With {5, 7}: 5 gives 1, 9 gives 0, 7 gives
	// 1, then 9 gives -1.
	pid_t *list = process->options.tid;
	if (list == nullptr || process->options.n_tid == 0)
		return 1;
	bool left = false;
	for (size_t i = 0; i < process->options.n_tid; i++) {
		if (list[i] == -1)
			continue;
		if (list[i] == tid) {
			list[i] = -1;
			return 1;
		}
		left = true;
	}
	return left ? 0 : -1;
}

struct vx_thread *vx_process_thread_get(struct vx_process *process, pid_t tid)
{
	// Only tid takes part in hashing and comparison, so a zeroed key with just tid set is enough.
	vx_thread key = {};
	key.tid = tid;
	unsigned long h = CK_HS_HASH(&process->thread_map, thread_hash, &key);
	return static_cast<vx_thread *>(ck_hs_get(&process->thread_map, h, &key));
}

bool vx_process_thread_add(struct vx_process *process, struct vx_thread *thread)
{
	unsigned long h = CK_HS_HASH(&process->thread_map, thread_hash, thread);
	// ck_hs_put refuses a tid already in the set, and fails if the set cannot grow. In either case
	// the thread is neither listed nor counted.
	if (!ck_hs_put(&process->thread_map, h, thread))
		return false;
	// New threads go to the head of the list, so walking threads visits the newest first.
	thread->linkage = process->threads;
	process->threads = thread;
	process->n_threads++;
	// The thread's own cursor is what variables read in a thread context
	// evaluate with: it names the thread and its process.
	thread->cursor.process = process;
	thread->cursor.thread = thread;
	thread->cursor.flags |= VX_UNWIND_CURSOR_F_THREAD;
	return true;
}

void vx_process_thread_remove(struct vx_thread *thread)
{
	// thread->process must be set. Walking a pointer to each link lets the head be removed without
	// a special case. A thread missing from the list leaves n_threads unchanged.
	struct vx_process *process = thread->process;
	for (vx_thread **link = &process->threads; *link != nullptr; link = &(*link)->linkage) {
		if (*link == thread) {
			*link = thread->linkage;
			process->n_threads--;
			break;
		}
	}
	thread->linkage = nullptr;
	unsigned long h = CK_HS_HASH(&process->thread_map, thread_hash, thread);
	// The hash entry is removed even when the thread was not on the list.
	ck_hs_remove(&process->thread_map, h, thread);
}

bool vx_process_thread_synthesize(struct vx_process *process, pid_t pid, pid_t tid, const char *name,
    const struct vx_register_set *registers, vx_thread_unwind_cb_t cb, void *closure, struct vx_error *error)
{
	// calloc zeroes every field not set below, including the cursor apart from its registers.
	auto *thread = static_cast<vx_thread *>(calloc(1, sizeof(vx_thread)));
	if (thread == nullptr) {
		vx_error_set(error, "Failed to allocate thread", 0);
		return false;
	}
	thread->process = process;
	thread->pid = pid;
	thread->tid = tid;
	thread->status = VX_THREAD_STATUS_UNKNOWN;
	// The name pointer is stored, not copied, so it must outlive the thread.
	thread->name = name;
	thread->cursor.registers = *registers;
	thread->unwind_cb = cb;
	thread->unwind_closure = closure;
	// Ownership passes to the process only on success; otherwise the allocation is freed here and
	// the error carries the tid.
	if (!vx_process_thread_add(process, thread)) {
		free(thread);
		vx_error_set(error, "thread already exists", static_cast<uint64_t>(tid));
		return false;
	}
	return true;
}

bool vx_process_stop(struct vx_process *process, pid_t pid, int timeout_ms, struct vx_error *error)
{
	// Like the dispatchers that follow, this forwards to the adapter's entry, which must be set
	// for this target.
	return adapter_of(process)->process_stop(process, pid, timeout_ms, error);
}

bool vx_process_pstop(struct vx_process *process, int timeout_ms, struct vx_error *error)
{
	return adapter_of(process)->target_stop(process, timeout_ms, error);
}

bool vx_process_pcontinue(struct vx_process *process, struct vx_error *error)
{
	return adapter_of(process)->target_continue(process, error);
}

bool vx_process_thread_attach(struct vx_process *process, pid_t tid, struct vx_error *error)
{
	return adapter_of(process)->thread_attach(process, tid, error);
}

bool vx_process_thread_detach(struct vx_thread *thread, int flags, struct vx_error *error)
{
	return adapter_of(thread->process)->thread_detach(thread, flags, error);
}

bool vx_process_thread_stop(struct vx_process *process, pid_t tid, struct vx_error *error)
{
	return adapter_of(process)->thread_stop(process, tid, error);
}

bool vx_process_thread_continue(struct vx_process *process, pid_t tid, struct vx_error *error)
{
	return adapter_of(process)->thread_continue(process, tid, error);
}

bool vx_process_thread_info(struct vx_process *process, pid_t tid, void *out, struct vx_error *error)
{
	return adapter_of(process)->thread_info(process, tid, out, error);
}

bool vx_process_thread_cpu(struct vx_thread *thread, uint32_t *cpu, struct vx_error *error)
{
	return adapter_of(thread->process)->thread_cpu(thread, cpu, error);
}

enum vx_process_siginfo_result vx_process_thread_siginfo(struct vx_thread *thread, siginfo_t *si,
    struct vx_error *error)
{
	return adapter_of(thread->process)->thread_siginfo(thread, si, error);
}

bool vx_process_get_elf_image(struct vx_process *process, uint64_t address, uint64_t *base, uint64_t *offset,
    char *path, size_t length, struct vx_error *error)
{
	return adapter_of(process)->get_elf_image(process, address, base, offset, path, length, error);
}

struct vx_bf *vx_process_backing_file(struct vx_process *process, uint64_t address)
{
	return adapter_of(process)->backing_file(process, address);
}

struct vx_bf *vx_process_backing_file_path(struct vx_process *process, const char *path, const char **resolved)
{
	return adapter_of(process)->backing_file_path(process, path, resolved);
}

enum vx_unwind_result vx_process_unwind(struct vx_unwind_cursor *cursor, struct vx_error *error)
{
	return adapter_of(cursor->process)->unwind(cursor, error);
}

bool vx_process_td_thread_populate(struct vx_process *process, pid_t tid, const void *td_thread,
    struct vx_error *error)
{
	return adapter_of(process)->td_thread_populate(process, tid, td_thread, error);
}

bool vx_thread_tls_base(struct vx_thread *thread, uint64_t link_map, uint64_t *tls_base, struct vx_error *error)
{
	return adapter_of(thread->process)->thread_tls_base(thread, link_map, tls_base, error);
}

namespace vxi::process {

bool module_tls_base(vx_thread *thread, const uint64_t *link_map, uint64_t *base, vx_error *error)
{
	// Loads the executable map's linker data before the adapter is asked for the TLS base. A null
	// link_map is passed as 0.
	vx_pmap_linker_load(vx_pmap_get(thread->process, VX_PMAP_EXECUTABLE));
	return vx_thread_tls_base(thread, link_map != nullptr ? *link_map : 0, base, error);
}

} // namespace vxi::process

struct vx_process_environ_entry *vx_process_environ(struct vx_process *process, size_t *count,
    struct vx_error *error)
{
	return adapter_of(process)->get_environ(process, count, error);
}

bool vx_process_should_inherit_reg(struct vx_process *process, vx_register_id_t id, bool *inherit,
    struct vx_error *error)
{
	*inherit = false;
	// inherit starts false, so every error path leaves it false. The GDB personality inherits
	// every register. STRICT inherits only a resolved id that is below both the architecture's
	// register count and 64 and whose bit is set in callee_saved_mask: with mask 0x8, id 3 is
	// inherited and id 2 is not.
	switch (process->options.personality) {
	case VX_PERSONALITY_GDB:
		*inherit = true;
		return true;
	case VX_PERSONALITY_STRICT: {
		const struct vx_arch *arch = process->arch;
		id = vx_register_id_resolve(arch, id);
		*inherit = id >= 0 && static_cast<size_t>(id) < arch->n_registers && id < 64 &&
		    (arch->callee_saved_mask >> id & 1) != 0;
		return true;
	}
	}
	// Any other personality value is an error.
	vx_error_set(error, "unrecognized personality", static_cast<uint64_t>(process->options.personality));
	return false;
}

// Ignores its argument and returns the most recently attached process that has not been
// deinitialized, or null.
struct vx_process *vx_process_unw(void *)
{
	return target_process;
}
