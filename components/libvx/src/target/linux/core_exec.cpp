// Where a core has the executable's text. The kernel's AT_ENTRY gives its
// load bias, unless the kernel ran another file (the dynamic loader, given
// the program as an argument): then the auxiliary vector is that file's,
// and the program lies where the core maps the file holding its build id.
#include <cstring>
#include <string>
#include <vector>

#include "vx/internal/core.h"
#include "vx/internal/elf.h"
#include "vx/internal/log.h"

namespace {

constexpr const char kAttach[] = "vx_target_core_elf_os_attach";

using vxi::core::areas;

// The link address of the file's program headers, as the kernel passes it
// in AT_PHDR for the file it runs.
bool phdr_address(const elf_object *o, uint64_t *out)
{
	for (uint32_t i = 0; i < o->phnum; i++)
		if (o->phdr[i].phdr.p_type == PT_PHDR) {
			*out = o->phdr[i].phdr.p_vaddr;
			return true;
		}
	uint64_t phoff = o->ehdr.e_phoff;
	for (uint32_t i = 0; i < o->phnum; i++) {
		const Elf64_Phdr &p = o->phdr[i].phdr;
		if (p.p_type == PT_LOAD && phoff >= p.p_offset && phoff - p.p_offset < p.p_filesz) {
			*out = p.p_vaddr + (phoff - p.p_offset);
			return true;
		}
	}
	return false;
}

// The auxiliary vector describes another file than the executable slid by
// bias: its program headers lie elsewhere or are another number. A kernel
// that loaded an interpreter for the file it ran (AT_BASE set) ran a
// program of its own; the executable is then taken as that one, rebuilt.
bool ran_other(const vx_target_core_elf_os *os, struct vx_bf *exec, uint64_t bias)
{
	if (exec->adapter->format != VX_BF_FORMAT_ELF || ((os->flags & VX_CORE_OS_F_AT_BASE) && os->at_base != 0))
		return false;
	const elf_object *o = elf_md(exec);
	if ((os->flags & VX_CORE_OS_F_AT_PHNUM) && os->at_phnum != o->phnum)
		return true;
	uint64_t phdr = 0;
	return (os->flags & VX_CORE_OS_F_AT_PHDR) && phdr_address(o, &phdr) && os->at_phdr != phdr + bias;
}

enum class Same { no, yes, unknown };

// Whether the file mapped from address on (its first page) is exec, by the
// build id the core holds there, or by its ELF and program headers when the
// file has no build id.
Same same_file(struct vx_bf *core, struct vx_bf *exec, uint64_t address)
{
	std::vector<uint8_t> page = vxi::core::held_page(core, address);
	if (page.empty())
		return Same::unknown;
	if (exec->build.length != 0) {
		vx_bf_build_id held{};
		if (!elf_page_build_id(page, &held, "vx_target_core_elf_os_attach"))
			return Same::unknown;
		return vx_bf_build_id_equal(&held, &exec->build) ? Same::yes : Same::no;
	}
	if (exec->adapter->format != VX_BF_FORMAT_ELF)
		return Same::unknown;
	const elf_object *o = elf_md(exec);
	uint64_t size = o->ehdr.e_phoff + uint64_t{o->ehdr.e_phentsize} * o->ehdr.e_phnum;
	if (size > page.size() || size < sizeof(Elf64_Ehdr))
		return Same::unknown;
	std::vector<uint8_t> file(size);
	if (vx_bf_pread(exec, file.data(), size, 0) != size)
		return Same::unknown;
	return memcmp(file.data(), page.data(), size) == 0 ? Same::yes : Same::no;
}

// The valid NT_FILE area holding address, or null.
const vx_target_core_elf_linux_vm *file_area_at(vx_target_core_elf_os *os, uint64_t address)
{
	for (const vx_target_core_elf_linux_vm &vm : areas(os))
		if ((vm.vm_flags & VX_CORE_VM_VALID) && (vm.vm_flags & VX_CORE_VM_NT_FILE) && vm.path != nullptr &&
		    vm.vm_start <= address && address < vm.vm_end)
			return &vm;
	return nullptr;
}

// The slid text would lie over a mapping of another file: another path,
// and a first page that is not the executable's.
bool other_file_at(vx_target_core_elf *core, struct vx_bf *exec, uint64_t address)
{
	const vx_target_core_elf_linux_vm *area = file_area_at(core->os, address);
	if (area == nullptr || vxi::core::real_path(area->path) == vxi::core::real_path(core->exec_path))
		return false;
	const vx_target_core_elf_linux_vm *head = vxi::core::head_of(core->os, area->path, address);
	return head != nullptr && same_file(core->core, exec, head->vm_start) == Same::no;
}

// The lowest first page the core maps of the executable's file; false when
// it maps it nowhere.
bool mapped_at(vx_target_core_elf *core, struct vx_bf *exec, uint64_t *start)
{
	bool found = false;
	for (const vx_target_core_elf_linux_vm &vm : areas(core->os))
		if ((vm.vm_flags & VX_CORE_VM_NT_FILE) && vm.pg_offset == 0 && (!found || vm.vm_start < *start) &&
		    same_file(core->core, exec, vm.vm_start) == Same::yes) {
			*start = vm.vm_start;
			found = true;
		}
	return found;
}

} // namespace

namespace vxi::core {

const vx_target_core_elf_linux_vm *head_of(vx_target_core_elf_os *os, const char *path, uint64_t address)
{
	const vx_target_core_elf_linux_vm *head = nullptr;
	for (const vx_target_core_elf_linux_vm &vm : areas(os))
		if ((vm.vm_flags & VX_CORE_VM_NT_FILE) && vm.pg_offset == 0 && vm.path != nullptr &&
		    strcmp(vm.path, path) == 0 && vm.vm_start <= address && (head == nullptr || vm.vm_start > head->vm_start))
			head = &vm;
	return head;
}

bool exec_place(struct vx_target_core_elf *core, struct vx_bf *exec, struct vx_target_core_elf_linux_vm *vm,
    uint64_t lowest, struct vx_error *error)
{
	vx_target_core_elf_os *os = core->os;
	if (!(os->flags & VX_CORE_OS_F_AT_ENTRY))
		return true;
	uint64_t bias = os->at_entry - exec->entry;
	if (!ran_other(os, exec, bias) && !other_file_at(core, exec, vm->vm_start + bias)) {
		vm->vm_start += bias;
		return true;
	}
	const vx_target_core_elf_linux_vm *ran = file_area_at(os, os->at_entry);
	const char *ran_path = ran != nullptr ? ran->path : "an unmapped file";
	uint64_t start = 0;
	if (!mapped_at(core, exec, &start)) {
		VX_LOG_AT(VX_LOG_ERROR, kAttach, "%s: the core's program is another file (the kernel ran %s), and the core "
		    "maps no file with this one's build id", core->exec_path, ran_path);
		vx_error_set(error, "the core's program is another file than the executable", 0);
		return false;
	}
	VX_LOG_AT(VX_LOG_DEBUG, kAttach, "The kernel ran %s; %s is mapped at %#llx.", ran_path, core->exec_path,
	    static_cast<unsigned long long>(start));
	vm->vm_start = start + (vm->vm_start - lowest);
	return true;
}

} // namespace vxi::core
