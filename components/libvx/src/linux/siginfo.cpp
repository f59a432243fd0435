// Signal information behind a signal frame: the callee of a signal frame is
// the kernel's rt_sigreturn trampoline, and its stack address points at the
// ucontext of the rt_sigframe the kernel pushed, followed by the siginfo.
#include <cstring>

#include "vx/frame.h"
#include "vx/internal/log.h"
#include "vx/os.h"
#include "vx/process.h"

namespace {

// mov $15, %rax; syscall
const uint8_t rt_sigreturn[] = {0x48, 0xc7, 0xc0, 0x0f, 0x00, 0x00, 0x00, 0x0f, 0x05};
// The x86-64 ucontext ahead of the siginfo: flags, link, stack (24),
// sigcontext (256), signal mask.
constexpr uint64_t ucontext_size = 304;
constexpr size_t siginfo_size = 128;
static_assert(sizeof(siginfo_t) == siginfo_size);

} // namespace

enum vx_process_siginfo_result vx_os_siginfo(siginfo_t *si, struct vx_frame *frame, struct vx_error *error)
{
	if (!(frame->cursor.flags & VX_UNWIND_CURSOR_F_SIGNAL))
		return VX_PROCESS_SIGINFO_NONE;
	const struct vx_frame *concrete = frame;
	while (concrete->parent != nullptr)
		concrete = concrete->parent;
	const struct vx_frame *trampoline = concrete->previous;
	if (trampoline == nullptr)
		return VX_PROCESS_SIGINFO_NONE;
	struct vx_process *process = trampoline->cursor.process;
	uint64_t ip = trampoline->cursor.registers.ip;
	uint8_t code[16];
	if (vx_process_read(process, ip, code, 8, error) != 8 ||
	    vx_process_read(process, ip + 8, code + 8, 8, error) != 8) {
		vx_error_set(error, "Failed to read instructions", ip);
		return VX_PROCESS_SIGINFO_FAILURE;
	}
	if (memcmp(code, rt_sigreturn, sizeof rt_sigreturn) != 0) {
		vx_log_debug("Instruction signature is invalid.");
		return VX_PROCESS_SIGINFO_NONE;
	}
	uint64_t at = trampoline->cursor.registers.fp + ucontext_size;
	if (vx_process_read(process, at, si, siginfo_size, error) != static_cast<ssize_t>(siginfo_size)) {
		vx_error_set(error, "Failed to read frame information", at);
		return VX_PROCESS_SIGINFO_FAILURE;
	}
	return VX_PROCESS_SIGINFO_SUCCESS;
}
