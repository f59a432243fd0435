// Threads of a minidump with their register sets; the exception's thread
// starts from the exception's context and carries its signal.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "vx/internal/minidump.h"
#include "vx/register.h"

namespace {

struct minidump_thr_iterator {
	enum vx_arch_type arch_type;
	struct minidump_thread_iterator thr_it;
};

struct context_field {
	vx_register_id_t id;
	size_t offset;
	size_t width;
};

#define C64(id, f) {id, offsetof(CONTEXT64, f), sizeof(CONTEXT64::f)}
#define C32(id, f) {id, offsetof(CONTEXT32, f), sizeof(CONTEXT32::f)}

// The x86-64 numbering: rax, rdx, rcx, rbx, rsi, rdi, rbp, rsp, r8-r15,
// rip, cs, ss, ds, es, fs, gs, eflags.
const context_field context64[] = {
	C64(0, Rax), C64(1, Rdx), C64(2, Rcx), C64(3, Rbx), C64(4, Rsi), C64(5, Rdi), C64(6, Rbp), C64(7, Rsp),
	C64(8, R8), C64(9, R9), C64(10, R10), C64(11, R11), C64(12, R12), C64(13, R13), C64(14, R14), C64(15, R15),
	C64(16, Rip), C64(17, SegCs), C64(18, SegSs), C64(19, SegDs), C64(20, SegEs), C64(21, SegFs), C64(22, SegGs),
	C64(23, EFlags),
};
const context_field context32[] = {
	C32(0, Eax), C32(1, Edx), C32(2, Ecx), C32(3, Ebx), C32(4, Esi), C32(5, Edi), C32(6, Ebp), C32(7, Esp),
	C32(16, Eip), C32(17, SegCs), C32(18, SegSs), C32(19, SegDs), C32(20, SegEs), C32(21, SegFs), C32(22, SegGs),
	C32(23, EFlags),
};

#undef C64
#undef C32

// Stores every register whose field lies within the context's own size.
void store_fields(struct vx_register_set *set, const struct vx_arch *arch, const uint8_t *ctx, size_t size,
    const context_field *fields, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		const context_field &f = fields[i];
		if (f.width > size || f.offset > size - f.width)
			continue;
		uint64_t v = 0;
		memcpy(&v, ctx + f.offset, f.width);
		vx_register_set_store(set, arch, f.id, v);
	}
}

void store_arm64(struct vx_register_set *set, const struct vx_arch *arch, const uint8_t *ctx, size_t size)
{
	for (vx_register_id_t i = 0; i < 33; i++) {
		// x0-x30, then Sp and Pc, which follow them in the context.
		size_t offset = offsetof(CONTEXT_ARM64, X) + 8 * static_cast<size_t>(i);
		if (offset + 8 > size)
			break;
		uint64_t v;
		memcpy(&v, ctx + offset, 8);
		vx_register_set_store(set, arch, i, v);
	}
}

bool load_registers(struct vx_register_set *set, enum vx_arch_type arch_type, uint32_t bitness,
    const uint8_t *ctx, size_t size)
{
	*set = {};
	const struct vx_arch *arch = vx_arch_get(arch_type);
	if (arch == nullptr)
		return false;
	if (arch_type == VX_ARCH_T_AARCH64)
		store_arm64(set, arch, ctx, size);
	else if (bitness == 32)
		store_fields(set, arch, ctx, size, context32, std::size(context32));
	else
		store_fields(set, arch, ctx, size, context64, std::size(context64));
	return true;
}

// The context layout's size for the file's architecture, 0 when unknown.
size_t layout_size(enum vx_arch_type arch_type, uint32_t bitness)
{
	switch (arch_type) {
	case VX_ARCH_T_X86_64: return bitness == 32 ? sizeof(CONTEXT32) : sizeof(CONTEXT64);
	case VX_ARCH_T_AARCH64: return sizeof(CONTEXT_ARM64);
	default: return 0;
	}
}

// The signal of the exception, for the platforms whose exception code is
// one; 0 for any other code, such as the 0xFFFFFFFF that writers record
// for a dump requested of a live process rather than taken at a crash.
int exception_signal(const struct minidump *d, const MINIDUMP_EXCEPTION_STREAM &e)
{
	constexpr uint32_t last_signal = 64;
	MINIDUMP_SYSTEM_INFO info;
	if (!minidump_systeminfo_stat(d, &info) || (info.PlatformId != MD_OS_LINUX && info.PlatformId != MD_OS_ANDROID))
		return 0;
	uint32_t code = e.ExceptionRecord.ExceptionCode;
	return code >= 1 && code <= last_signal ? static_cast<int>(code) : 0;
}

} // namespace

bool minidump_thr_iter_init(struct vx_bf_thr_iterator *it)
{
	auto *state = static_cast<minidump_thr_iterator *>(calloc(1, sizeof(minidump_thr_iterator)));
	if (state == nullptr)
		return false;
	state->arch_type = it->bf->arch_type;
	minidump_thread_iterator_init(&state->thr_it, minidump_of(it->bf));
	it->md = state;
	return true;
}

enum vx_bf_iterator_result minidump_thr_iter_next(struct vx_bf_thr_iterator *it, struct vx_bf_thread *thread)
{
	auto *state = static_cast<minidump_thr_iterator *>(it->md);
	const struct minidump *d = minidump_of(it->bf);
	MINIDUMP_THREAD t;
	enum minidump_iterator_res r = minidump_thread_iterator_next(&state->thr_it, &t);
	if (r != MINIDUMP_ITER_OK)
		return minidump_bf_result(r);
	size_t layout = layout_size(state->arch_type, d->bitness);
	if (layout == 0)
		return VX_BF_ITER_ERROR;
	*thread = {};
	thread->pid = static_cast<pid_t>(t.ThreadId);

	size_t own_size = 0, size = 0;
	const uint8_t *own = minidump_context_bytes(d, &t.ThreadContext, &own_size);
	const uint8_t *ctx = own;
	size = own_size;
	MINIDUMP_EXCEPTION_STREAM e;
	if (minidump_exception_stream_stat(d, &e) && e.ThreadId == t.ThreadId) {
		size_t exc_size;
		if (const uint8_t *exc = minidump_context_bytes(d, &e.ThreadContext, &exc_size)) {
			ctx = exc;
			size = exc_size;
		}
		// The crash's signal, as an ELF core's NT_PRSTATUS and NT_SIGINFO
		// would give it; breakpad keeps si_code and si_addr beside it.
		thread->cursig = exception_signal(d, e);
		if (thread->cursig != 0) {
			thread->siginfo.si_signo = thread->cursig;
			thread->siginfo.si_code = static_cast<int>(e.ExceptionRecord.ExceptionFlags);
			thread->siginfo.si_addr = reinterpret_cast<void *>(e.ExceptionRecord.ExceptionAddress);
		}
	}
	if (ctx == nullptr)
		return VX_BF_ITER_OK; // a thread without registers
	size = size < layout ? size : layout;
	load_registers(&thread->regs, state->arch_type, d->bitness, ctx, size);
	uint64_t stack = t.Stack.StartOfMemoryRange;
	if (ctx != own && own != nullptr &&
	    (thread->regs.sp < stack || thread->regs.sp - stack >= t.Stack.Memory.DataSize))
		load_registers(&thread->regs, state->arch_type, d->bitness, own, own_size < layout ? own_size : layout);
	return VX_BF_ITER_OK;
}

void minidump_thr_iter_deinit(struct vx_bf_thr_iterator *it)
{
	free(it->md);
	it->md = nullptr;
}
