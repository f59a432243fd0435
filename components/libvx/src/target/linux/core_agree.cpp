// Whether the kernel's own map of a core's files agrees with what the
// dynamic linker's list (process memory, which the process may have
// overwritten) says about where a library's text lies.
#include <algorithm>
#include <cinttypes>
#include <string>
#include <vector>

#include "vx/internal/core.h"
#include "vx/internal/log.h"

namespace {

constexpr const char kOp[] = "vx_target_core_elf_os_library";

using vxi::core::areas;
using Area = vx_target_core_elf_linux_vm;

// An area the core itself describes: a segment or an NT_FILE entry.
bool from_core(const Area &a)
{
	return (a.vm_flags & VX_CORE_VM_VALID) &&
	    (a.vm_flags & (VX_CORE_VM_CORE_DATA | VX_CORE_VM_NO_DATA | VX_CORE_VM_NT_FILE));
}

// The file the entry names, opened once when a build id is wanted.
struct Entry {
	const char *name;
	std::string real;
	struct vx_bf *file = nullptr;
	bool opened = false;

	~Entry()
	{
		if (file != nullptr)
			vx_bf_close(file);
	}
	const vx_bf_build_id *build()
	{
		if (!opened)
			file = vx_bf_open(name, 0, 0);
		opened = true;
		return file != nullptr && file->build.length != 0 ? &file->build : nullptr;
	}
};

// The area maps the entry's file: the same real path, or the build id the
// core holds at the first page of the area's mapping.
bool same_file(vx_target_core_elf *core, Entry &entry, const Area &area)
{
	if (vxi::core::real_path(area.path) == entry.real)
		return true;
	const Area *head = vxi::core::head_of(core->os, area.path, area.vm_start);
	const vx_bf_build_id *build = entry.build();
	vx_bf_build_id held{};
	return head != nullptr && build != nullptr && vxi::core::held_build_id(core->core, head->vm_start, &held) &&
	    vx_bf_build_id_equal(&held, build);
}

// The core's areas over [start, end), by start.
std::vector<const Area *> over(vx_target_core_elf_os *os, uint64_t start, uint64_t end)
{
	std::vector<const Area *> out;
	for (const Area &a : areas(os))
		if (from_core(a) && a.vm_start < end && start < a.vm_end)
			out.push_back(&a);
	std::sort(out.begin(), out.end(), [](const Area *a, const Area *b) { return a->vm_start < b->vm_start; });
	return out;
}

void contradiction(const char *name, const Area &vm, uint64_t end, const Area *area)
{
	const unsigned long long start = vm.vm_start;
	if (area == nullptr) {
		VX_LOG_AT(VX_LOG_WARNING, kOp, "%s: the linker list places its text at %#llx..%#llx, where the core maps "
		    "nothing; not using the list there", name, start, static_cast<unsigned long long>(end));
		return;
	}
	uint64_t at = std::max<uint64_t>(vm.vm_start, area->vm_start);
	VX_LOG_AT(VX_LOG_WARNING, kOp, "%s: the linker list places its text at %#llx..%#llx (file offset %#llx at "
	    "%#llx), where the core maps %s at file offset %#llx; not using the list there", name, start,
	    static_cast<unsigned long long>(end), static_cast<unsigned long long>(vm.f_offset + (at - vm.vm_start)),
	    static_cast<unsigned long long>(at), area->path,
	    static_cast<unsigned long long>(area->pg_offset + (at - area->vm_start)));
}

} // namespace

namespace vxi::core {

bool nt_file_agrees(struct vx_target_core_elf *core, const char *name, const vx_target_core_elf_linux_vm &vm)
{
	// The text's bytes only: its rounding up to a page may reach another
	// segment.
	uint64_t start = vm.vm_start, end = vm.vm_end;
	if (vm.filesz > 0 && vm.filesz < end - start)
		end = start + vm.filesz;
	if (end <= start) { // a bias that wraps the address space
		contradiction(name, vm, end, nullptr);
		return false;
	}
	Entry entry{name, real_path(name)};
	uint64_t at = start;
	for (const Area *a : over(core->os, start, end)) {
		if (a->vm_start > at)
			break; // a hole: the core maps nothing there
		at = std::max(at, a->vm_end);
		if (!(a->vm_flags & VX_CORE_VM_NT_FILE) || a->path == nullptr)
			continue;
		uint64_t from = std::max(start, a->vm_start);
		bool same_offset = a->pg_offset + (from - a->vm_start) == vm.f_offset + (from - start);
		if (!same_offset || !same_file(core, entry, *a)) {
			contradiction(name, vm, end, a);
			return false;
		}
	}
	if (at < end) {
		contradiction(name, vm, end, nullptr);
		return false;
	}
	return true;
}

} // namespace vxi::core
