// The ptrace requests the live target and the thread-debugging bridge make.
#include <sys/ptrace.h>

#include <cstdio>
#include <cstdlib>

#include "vx/target_process.h"

// Fills data with the general registers of the stopped thread tid, returning ptrace's own result.
long vx_os_getregs(pid_t tid, void *data)
{
	return ptrace(PTRACE_GETREGS, tid, nullptr, data);
}

long vx_os_getfpregs(pid_t tid, void *data)
{
	return ptrace(PTRACE_GETFPREGS, tid, nullptr, data);
}

// Maps library requests onto ptrace. The process id is unused, so every request addresses the
// thread tid.
long vx_os_pt(enum vx_pt_request request, pid_t, pid_t tid, void *address, void *data)
{
	switch (request) {
	case VX_PT_GETREGS:
		return vx_os_getregs(tid, data);
	case VX_PT_GETFPREGS:
		return vx_os_getfpregs(tid, data);
	case VX_PT_DETACH:
		return ptrace(PTRACE_DETACH, tid, address, data);
	case VX_PT_ATTACH:
		return ptrace(PTRACE_ATTACH, tid, address, data);
	case VX_PT_CONTINUE:
		return ptrace(PTRACE_CONT, tid, address, data);
	case VX_PT_SEIZE:
		return ptrace(PTRACE_SEIZE, tid, address, data);
	case VX_PT_INTERRUPT:
		return ptrace(PTRACE_INTERRUPT, tid, address, data);
	}
	// A request value that matches no case ends the program.
	fprintf(stderr, "%s:%d: assertion failed: %s\n", "linux/process", 140, "!\"unhandled ptrace request type\"");
	abort();
}
