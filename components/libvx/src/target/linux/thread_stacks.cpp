// Where a process's threads have their stack pointers: those the process
// lists, and those it left out (threads not taken, a core's other records).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vx/internal/core.h"
#include "vx/internal/writable_code.h"
#include "vx/process.h"
#include "vx/target_process.h"

namespace {

bool in(uint64_t sp, uint64_t base, uint64_t length)
{
	return sp >= base && sp - base < length;
}

// The stack pointer of a live task blocked in the kernel, from the last
// but one word of its syscall file ("running" tells none).
bool task_sp(pid_t pid, pid_t tid, uint64_t *sp)
{
	char path[64], text[512];
	snprintf(path, sizeof path, "/proc/%ju/task/%ju/syscall", static_cast<uintmax_t>(pid), static_cast<uintmax_t>(tid));
	FILE *f = fopen(path, "re");
	if (f == nullptr)
		return false;
	bool got = fgets(text, sizeof text, f) != nullptr;
	fclose(f);
	if (!got || strncmp(text, "running", 7) == 0)
		return false;
	uint64_t words[2] = {};
	size_t n = 0;
	char *save = nullptr;
	for (char *word = strtok_r(text, " \n", &save); word != nullptr; word = strtok_r(nullptr, " \n", &save)) {
		words[0] = words[1];
		words[1] = strtoull(word, nullptr, 0);
		n++;
	}
	*sp = words[0];
	return n >= 3;
}

bool live_task_sp_in(struct vx_process *process, uint64_t base, uint64_t length)
{
	pid_t pid = process->pid;
	return vx_target_process_os_task_find(pid, [&](pid_t tid) {
		uint64_t sp;
		return vx_process_thread_get(process, tid) == nullptr && task_sp(pid, tid, &sp) && in(sp, base, length);
	}) != 0;
}

bool core_record_sp_in(const struct vx_target_core_elf *core, uint64_t base, uint64_t length)
{
	uint32_t n = core->os != nullptr ? core->os->curr_thr : 0;
	for (uint32_t i = 0; i < n; i++)
		if (in(core->threads[i].regs.sp, base, length))
			return true;
	return false;
}

} // namespace

bool vx_os_thread_sp_in(struct vx_process *process, uint64_t base, uint64_t length)
{
	for (struct vx_thread *t = process->threads; t != nullptr; t = t->linkage)
		if (in(t->cursor.registers.sp, base, length))
			return true;
	const struct vx_target *target = process->target.target;
	if (target == nullptr || target->adapter == nullptr)
		return false;
	if (target->adapter->attach == vx_target_core_elf_adapter.attach && target->md != nullptr)
		return core_record_sp_in(static_cast<const struct vx_target_core_elf *>(target->md), base, length);
	if (target->adapter->attach == vx_target_process_adapter.attach && process->pid > 0)
		return live_task_sp_in(process, base, length);
	return false;
}
