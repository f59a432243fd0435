// A return address into an anonymous writable mapping: a JIT makes its code
// writable while it patches it, often from a call its frames lead to.
#include <cstring>

#include "vx/internal/writable_code.h"
#include "vx/arch.h"
#include "vx/pmap.h"
#include "vx/process.h"

namespace {

// Anonymous and writable, with no pseudo path but a named anonymous
// mapping's ("[anon:name]"): [stack], [heap] and the kernel's own areas
// hold no code made writable.
bool anonymous_writable(const struct vx_pmap_entry *entry)
{
	constexpr vx_pmap_mode_t kNotData = VX_PMAP_MODE_STACK | VX_PMAP_MODE_VVAR | VX_PMAP_MODE_VDSO |
	    VX_PMAP_MODE_VSYSCALL | VX_PMAP_MODE_UNKNOWN;
	if ((entry->mode & (VX_PMAP_MODE_ANON | VX_PMAP_MODE_WRITE)) != (VX_PMAP_MODE_ANON | VX_PMAP_MODE_WRITE) ||
	    (entry->mode & kNotData) != 0)
		return false;
	const char *path = vx_pmap_pe_path(entry);
	return path[0] != '[' || strncmp(path, "[anon:", 6) == 0;
}

// A file's bss: the anonymous mapping right after the file's writable one.
bool bss(struct vx_pmap *map, const struct vx_pmap_entry *entry)
{
	const struct vx_pmap_entry *before = entry->base > 0 ? vx_pmap_find(map, entry->base - 1) : nullptr;
	return before != nullptr && before->base + before->length == entry->base &&
	    (before->mode & (VX_PMAP_MODE_ANON | VX_PMAP_MODE_WRITE)) == VX_PMAP_MODE_WRITE;
}

// The bytes before a return address end with a call, read from the
// mapping that starts at base (bytes before it count as zeros, no part of
// a call).
bool follows_call(struct vx_process *process, uint64_t base, uint64_t address)
{
	uint8_t before[7] = {};
	if (process->arch == nullptr || process->arch->arch_type != VX_ARCH_T_X86_64)
		return false;
	size_t n = address - base < sizeof before ? static_cast<size_t>(address - base) : sizeof before;
	struct vx_error ignored = {};
	if (vx_process_read(process, address - n, before + sizeof before - n, n, &ignored) != static_cast<ssize_t>(n))
		return false;
	return vxi::md::x86_64_follows_call(before);
}

} // namespace

namespace vxi::unwind {

bool returns_to_writable_code(struct vx_process *process, struct vx_pmap *map, uint64_t address)
{
	if (address == 0 || map == nullptr)
		return false;
	const struct vx_pmap_entry *entry = vx_pmap_find(map, address - 1);
	// The thread scan last: on a live process it reads a file per task.
	return entry != nullptr && anonymous_writable(entry) && !bss(map, entry) &&
	    follows_call(process, entry->base, address) && !vx_os_thread_sp_in(process, entry->base, entry->length);
}

} // namespace vxi::unwind
