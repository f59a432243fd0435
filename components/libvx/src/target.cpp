// The target registry: implementations probed newest first, each table's
// empty optional slots filled with defaults so callers never test them.
#include "vx/target.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vx/internal/core.h"
#include "vx/internal/log.h"
#include "vx/pmap.h"
#include "vx/process.h"
#include "vx/target_process.h"

// Head of a singly linked list chained through each node's linkage field. Registration pushes at
// the head, so a walk visits the last registered implementation first.
struct vx_target_implementation *vx_target_implementations;

namespace {

constexpr const char kUnsupported[] = "operation unsupported";

// Sets the shared message with detail 0 and returns false, so each default slot can end in one
// tail call.
bool unsupported(struct vx_error *error)
{
	vx_error_set(error, kUnsupported, 0);
	return false;
}

bool default_detach(struct vx_process *, int, struct vx_error *error)
{
	return unsupported(error);
}

bool default_process_stop(struct vx_process *, pid_t, int, struct vx_error *error)
{
	vx_error_set(error, "Operation unsupported", 0);
	return false;
}

bool default_thread_attach(struct vx_process *, pid_t, struct vx_error *error)
{
	return unsupported(error);
}

bool default_thread_detach(struct vx_thread *, int, struct vx_error *error)
{
	return unsupported(error);
}

bool default_thread_tls_base(struct vx_thread *, uint64_t, uint64_t *, struct vx_error *error)
{
	return unsupported(error);
}

// Reports that there is no siginfo and leaves the error untouched, so a target without signals is
// not treated as failing.
enum vx_process_siginfo_result default_thread_siginfo(struct vx_thread *, siginfo_t *, struct vx_error *)
{
	return VX_PROCESS_SIGINFO_NONE;
}

// Fallbacks that resolve files through the executable pmap, by address here and by path below,
// where resolved receives the matched path.
struct vx_bf *default_backing_file(struct vx_process *process, uint64_t address)
{
	return vx_pmap_bf_addr(vx_pmap_get(process, VX_PMAP_EXECUTABLE), address);
}

struct vx_bf *default_backing_file_path(struct vx_process *process, const char *path, const char **resolved)
{
	return vx_pmap_bf_path(vx_pmap_get(process, VX_PMAP_EXECUTABLE), path, resolved);
}

bool default_target_stop(struct vx_process *, int, struct vx_error *error)
{
	return unsupported(error);
}

bool default_target_continue(struct vx_process *, struct vx_error *error)
{
	return unsupported(error);
}

bool default_thread_stop(struct vx_process *, pid_t, struct vx_error *error)
{
	return unsupported(error);
}

bool default_thread_info(struct vx_process *, pid_t, void *, struct vx_error *error)
{
	return unsupported(error);
}

bool default_thread_cpu(struct vx_thread *, uint32_t *, struct vx_error *error)
{
	vx_error_set(error, "operation not supported", 0);
	return false;
}

bool default_td_thread_populate(struct vx_process *, pid_t, const void *, struct vx_error *error)
{
	return unsupported(error);
}

void default_thread_destroy(struct vx_thread *)
{
}

// Returns null with the shared message; the count pointer is never written.
struct vx_process_environ_entry *default_get_environ(struct vx_process *, size_t *, struct vx_error *error)
{
	vx_error_set(error, kUnsupported, 0);
	return nullptr;
}

// The executable and memory views are the same object, process->map. Any other type yields null.
struct vx_pmap *default_pmap_get(struct vx_process *process, enum vx_pmap_type type)
{
	if (type == VX_PMAP_EXECUTABLE || type == VX_PMAP_MEMORY)
		return &process->map;
	return nullptr;
}

bool default_has_linker_map(struct vx_process *)
{
	return false;
}

// Installs the fallback only into an empty slot, so a function the adapter supplies is never
// replaced.
template <typename F>
void fill(F *&slot, F *fallback)
{
	if (slot == nullptr)
		slot = fallback;
}

// Works on the registry's own copy of an adapter. Slots not listed here, such as read, attach,
// deinit and linker_load, stay as given; vx_target_deinit, for one, still tests deinit before
// calling it.
void defaults_fill(struct vx_target_adapter &a)
{
	fill(a.detach, default_detach);
	fill(a.process_stop, default_process_stop);
	fill(a.thread_attach, default_thread_attach);
	fill(a.thread_detach, default_thread_detach);
	fill(a.thread_tls_base, default_thread_tls_base);
	fill(a.thread_siginfo, default_thread_siginfo);
	fill(a.get_elf_image, vx_unwind_get_elf_image);
	fill(a.unwind, vx_unwind_next);
	fill(a.backing_file, default_backing_file);
	fill(a.backing_file_path, default_backing_file_path);
	fill(a.target_stop, default_target_stop);
	fill(a.target_continue, default_target_continue);
	fill(a.thread_stop, default_thread_stop);
	fill(a.thread_continue, default_thread_stop);
	fill(a.thread_info, default_thread_info);
	fill(a.thread_cpu, default_thread_cpu);
	fill(a.td_thread_populate, default_td_thread_populate);
	fill(a.thread_destroy, default_thread_destroy);
	fill(a.get_environ, default_get_environ);
	fill(a.pmap_get, default_pmap_get);
	fill(a.has_linker_map, default_has_linker_map);
}

// Whether the executable lies inside the map path; n receives the length of
// the prefix to strip. Trailing '/' of the map path are not part of the
// prefix (one character always stays), so "/maps/" behaves as "/maps".
bool within_map_path(const struct vx_target_options *options, const char *executable, size_t *n)
{
	if (options == nullptr || options->map_path == nullptr || options->map_path[0] == '\0')
		return false;
	size_t length = strlen(options->map_path);
	while (length > 1 && options->map_path[length - 1] == '/')
		length--;
	// A '/' must follow the prefix, so "/mapsx/app" does not match "/maps". For "/maps/bin/app", n
	// is 5 and the caller hands on "/bin/app".
	if (strncmp(executable, options->map_path, length) != 0 || executable[length] != '/')
		return false;
	*n = length;
	return true;
}

} // namespace

// The adapter is copied by value into a calloc'd node, so the caller's table can stay const;
// defaults go into the copy. An adapter that reports a linker map without linker_load aborts the
// process before anything is allocated. Returns false only when allocation fails.
bool vx_target_register(enum vx_target_type type, const struct vx_target_adapter *adapter)
{
	if (adapter->has_linker_map != nullptr && adapter->linker_load == nullptr) {
		fprintf(stderr, "%s:%d: assertion failed: %s\n", "target", 275,
		    "adapter->has_linker_map == NULL || adapter->linker_load != NULL");
		abort();
	}
	auto *impl = static_cast<vx_target_implementation *>(calloc(1, sizeof(vx_target_implementation)));
	if (impl == nullptr)
		return false;
	impl->type = type;
	impl->adapter = *adapter;
	defaults_fill(impl->adapter);
	// Pushing at the head makes the newest registration the first one probed.
	impl->linkage = vx_target_implementations;
	vx_target_implementations = impl;
	return true;
}

// The && stops at the first failed registration, so the core implementation is not registered when
// the live one fails.
bool vx_target_init(void)
{
	// Live first, so that the core implementation, registered after it,
	// is probed first; KVM registers nothing.
	return vx_target_register(VX_TARGET_PROCESS, &vx_target_process_adapter) &&
	    vx_target_register(VX_TARGET_CORE, &vx_target_core_elf_adapter);
}

// Tries every implementation that has a live-process loader, in list order. SUCCESS records the
// type, FAILURE ends the search with the loader's error, and IGNORE moves on. target->adapter is
// set before each attempt, and it still points at the last one tried when none succeeds.
bool vx_target_process(struct vx_target *target, pid_t pid, const struct vx_target_options *options,
    struct vx_error *error)
{
	for (vx_target_implementation *impl = vx_target_implementations; impl != nullptr; impl = impl->linkage) {
		if (impl->adapter.process_live == nullptr)
			continue;
		target->adapter = &impl->adapter;
		switch (impl->adapter.process_live(target, pid, options, error)) {
		case VX_TARGET_LOAD_SUCCESS:
			target->type = impl->type;
			return true;
		case VX_TARGET_LOAD_FAILURE:
			return false;
		case VX_TARGET_LOAD_IGNORE:
			break;
		}
	}
	vx_error_set(error, "no target type found", 0);
	return false;
}

// The core path is always canonicalised. The executable is canonicalised too unless it lies inside
// the map path, where it is kept as given. Both must be readable. Inside a map path, access()
// checks the full path, but loaders receive the path with the prefix cut off.
bool vx_target_core(struct vx_target *target, const char *core, const char *executable,
    const struct vx_target_options *options, struct vx_error *error)
{
	char core_path[PATH_MAX];
	if (realpath(core, core_path) == nullptr) {
		vx_error_set(error, "failed to canonicalize core file path", errno);
		return false;
	}
	size_t prefix = 0;
	bool within = within_map_path(options, executable, &prefix);
	char exec_path[PATH_MAX];
	// The short-circuit means realpath runs only outside a map path; exec_path stays unset
	// otherwise and is never read then.
	if (!within && realpath(executable, exec_path) == nullptr) {
		vx_error_set(error, "failed to canonicalize executable path", errno);
		return false;
	}
	const char *full = within ? executable : exec_path;
	if (access(core_path, R_OK) != 0) {
		vx_error_set(error, "failed to access core file", errno);
		return false;
	}
	if (access(full, R_OK) != 0) {
		vx_error_set(error, "failed to access executable", errno);
		return false;
	}
	const char *handed = full;
	if (within) {
		handed = executable + prefix;
		vx_log_warning("Using exec path '%s' within map-path '%s'", handed, options->map_path);
	}
	// Same probing as vx_target_process, but over loaders for core files.
	for (vx_target_implementation *impl = vx_target_implementations; impl != nullptr; impl = impl->linkage) {
		if (impl->adapter.process_core == nullptr)
			continue;
		target->adapter = &impl->adapter;
		switch (impl->adapter.process_core(target, core_path, handed, options, error)) {
		case VX_TARGET_LOAD_SUCCESS:
			target->type = impl->type;
			return true;
		// Any other failure's message is replaced with a generic one with detail 0. The test
		// compares pointers, so only the exact vx_target_core_truncated string survives.
		case VX_TARGET_LOAD_FAILURE:
			// A core cut short says so: no other reading of it helps.
			if (error->message != vx_target_core_truncated)
				vx_error_set(error, "failed to load target", 0);
			return false;
		case VX_TARGET_LOAD_IGNORE:
			break;
		}
	}
	vx_error_set(error, "no target type found", 0);
	return false;
}

// Does nothing when no adapter was chosen or the chosen one has no deinit.
void vx_target_deinit(struct vx_target *target)
{
	if (target->adapter != nullptr && target->adapter->deinit != nullptr)
		target->adapter->deinit(target);
}

// Records a successful pmap init in VX_PROCESS_R_PMAP. Deinit tears the pmap down only while that
// bit is set and then clears it, so a second call, or a call after a failed init, does nothing.
bool vx_target_default_pmaps_init(struct vx_process *process)
{
	if (!vx_pmap_init(vx_pmap_get(process, VX_PMAP_EXECUTABLE), process))
		return false;
	process->resources |= VX_PROCESS_R_PMAP;
	return true;
}

void vx_target_default_pmaps_deinit(struct vx_process *process)
{
	if (!(process->resources & VX_PROCESS_R_PMAP))
		return;
	vx_pmap_deinit(vx_pmap_get(process, VX_PMAP_EXECUTABLE));
	// The flag is widened to 64 bits before ~, so the mask keeps every other bit of resources set.
	process->resources &= ~uint64_t{VX_PROCESS_R_PMAP};
}
