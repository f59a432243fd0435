// A frame-pointer walk over one thread's stack: each frame's saved frame
// pointer and return address are read from the dumped stack.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "bytes.h"

namespace {

// Ends the walk by freeing the name block and returns 1, the error result; next() returns 0 for a
// frame and 2 for the end.
int fail(minidump_stack_frame_iterator *it, minidump_error *error, const char *message, uint64_t code = EINVAL)
{
	minidump_stack_frame_iterator_deinit(it);
	if (error != nullptr)
		*error = {message, code};
	return 1;
}

// rbp and rsp within [stack base, stack base + size].
const char *range_error(const minidump_stack_frame_iterator *it, uint64_t rbp, uint64_t rsp)
{
	uint64_t end = it->stack_base + it->stack_size;
	if (rbp < it->stack_base)
		return "invalid frame: $rbp before stack";
	if (rbp > end)
		return "invalid frame: $rbp after stack";
	if (rsp < it->stack_base)
		return "invalid frame: $rsp before stack";
	if (rsp > end)
		return "invalid frame: $rsp after stack";
	return nullptr;
}

// Reads a word of dwsize bytes through memory_deref, which init points at the thread's stack
// descriptor.
uint64_t deref(const minidump_stack_frame_iterator *it, uint64_t address, bool *ok)
{
	if (it->dwsize == 4)
		return minidump_memory_deref32(it->dump, &it->memory_deref, address, ok);
	return minidump_memory_deref64(it->dump, &it->memory_deref, address, ok);
}

// The name is the basename of the module containing rip, truncated to the 128-byte block, or
// "unknown". modulename points into the block, which the next call overwrites.
void name_frame(minidump_stack_frame_iterator *it)
{
	MINIDUMP_MODULE m;
	char *name = nullptr;
	if (minidump_module_by_addr(it->dump, it->frame.rip, &m))
		name = minidump_get_module_name(it->dump, &m);
	snprintf(it->block, 128, "%s", name != nullptr ? minidump_get_module_basename(name) : "unknown");
	free(name);
	it->frame.modulename = it->block;
}

} // namespace

// Seeds the walk from the thread context, or from the exception stream's context when that stream
// names this thread.
stack_frame_iterator_state minidump_stack_frame_iterator_init(minidump_stack_frame_iterator *it,
    const minidump *dump, const MINIDUMP_THREAD *thread)
{
	*it = {};
	it->dump = dump;
	it->thread = *thread;
	it->bitness = dump->bitness;
	// Gives 4 for 32-bit and 8 for 64-bit dumps; any other bitness is rejected below, after the
	// context is found.
	it->dwsize = dump->bitness / 8;
	it->memory_deref = thread->Stack;
	uint64_t base, size;
	it->stack = minidump_resolve_memory_descriptor(dump, &thread->Stack, &base, &size);
	if (it->stack == nullptr)
		return SFI_INVALID_STACK;
	it->stack_base = base;
	it->stack_size = size;

	MINIDUMP_EXCEPTION_STREAM e;
	MINIDUMP_LOCATION_DESCRIPTOR where = thread->ThreadContext;
	if (md::stream_copy(dump, dump->exception_stream, e) && e.ThreadId == thread->ThreadId)
		where = e.ThreadContext;
	size_t context_size;
	const uint8_t *context = minidump_context_bytes(dump, &where, &context_size);
	if (context == nullptr)
		return SFI_INVALID_CONTEXT;
	if (it->bitness != 32 && it->bitness != 64)
		return SFI_INVALID_BITNESS;
	minidump_context_registers(context, context_size, it->bitness, &it->context);
	it->last_rbp = it->context.bp;
	it->last_rsp = it->context.sp;
	it->last_rip = it->context.ip;
	return SFI_VALID;
}

// Returns 0 with a frame, 1 on error, or 2 when a saved frame pointer of 0 ends the chain. Both 1
// and 2 free the block.
int minidump_stack_frame_iterator_next(minidump_stack_frame_iterator *it, minidump_stack_frame *frame,
    minidump_error *error)
{
	// The frame pointer must be 8-byte aligned even in 32-bit dumps.
	if (it->last_rbp % 8 != 0)
		return fail(it, error, "invalid $rbp");
	// The first call reports the registers themselves, after checking that both pointers lie on
	// the stack.
	if (it->index == 0) {
		if (it->block == nullptr && (it->block = static_cast<char *>(malloc(128))) == nullptr)
			return fail(it, error, "out of memory", ENOMEM);
		if (const char *message = range_error(it, it->last_rbp, it->last_rsp))
			return fail(it, error, message);
		it->frame = {it->last_rbp, it->last_rsp, it->last_rip, nullptr};
	} else {
		bool ok;
		// The return address is one word above the saved frame pointer. For 64-bit with rbp
		// 0x7ff0, rip comes from 0x7ff8, the caller's rbp from 0x7ff0, and the caller's rsp is
		// 0x8000.
		uint64_t rip = deref(it, it->last_rbp + it->dwsize, &ok);
		if (!ok)
			return fail(it, error, "caller $rip deref failed");
		uint64_t rbp = deref(it, it->last_rbp, &ok);
		if (!ok)
			return fail(it, error, "caller $rbp deref failed");
		if (rbp == 0) {
			minidump_stack_frame_iterator_deinit(it);
			return 2;
		}
		uint64_t rsp = it->last_rbp + 2 * it->dwsize;
		if (const char *message = range_error(it, rbp, rsp))
			return fail(it, error, message);
		// Rejects return addresses at or above 1 << 47.
		if (rip >= uint64_t{1} << 47)
			return fail(it, error, "invalid frame: $rip out of range");
		// Each caller's stack pointer lies strictly above the callee's, so
		// a frame that points at itself ends the walk.
		if (rsp <= it->last_rsp || rip == 0)
			return fail(it, error, "frame has invalid $rsp or $rip");
		it->frame = {rbp, rsp, rip, nullptr};
		it->last_rbp = rbp;
		it->last_rsp = rsp;
		it->last_rip = rip;
	}
	it->index++;
	name_frame(it);
	*frame = it->frame;
	return 0;
}

// Frees the name block, which makes earlier frames' modulename pointers invalid; a second call
// frees nothing.
void minidump_stack_frame_iterator_deinit(minidump_stack_frame_iterator *it)
{
	free(it->block);
	it->block = nullptr;
}
