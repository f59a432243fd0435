// Thread contexts and the registers read from them. A context is read
// within its own DataSize: writers may store fewer bytes than the layout
// (lldb writes 720 of the 1232 bytes of an x86-64 context).
#include <cstddef>

#include "bytes.h"

const uint8_t *minidump_context_bytes(const minidump *dump, const MINIDUMP_LOCATION_DESCRIPTOR *location,
    size_t *size)
{
	// md::at returns null when the span lies outside the image. A zero DataSize is refused as
	// well, so callers never get an empty context, and *size is written only when a pointer is
	// returned.
	const uint8_t *p = md::at(dump, location->Rva, location->DataSize);
	if (p == nullptr || location->DataSize == 0)
		return nullptr;
	*size = location->DataSize;
	return p;
}

const void *minidump_exception_context(const minidump *dump, size_t size)
{
	MINIDUMP_EXCEPTION_STREAM e;
	// The exception stream header is copied out of the image, and its ThreadContext RVA is used
	// only after md::read confirms the whole header lies in the file. The result covers size bytes
	// at that RVA, or is null.
	if (dump->exception_stream == nullptr || !md::read(dump, md::offset_of(dump, dump->exception_stream), e))
		return nullptr;
	return md::at(dump, e.ThreadContext.Rva, size);
}

const void *minidump_thread_context(const minidump *dump, const MINIDUMP_THREAD *thread, size_t size)
{
	return md::at(dump, thread->ThreadContext.Rva, size);
}

namespace {

// One register slot: the member of minidump_registers to set, and the offset and width of its
// value in the context layout.
struct field_map {
	uint64_t minidump_registers::*reg;
	size_t offset;
	size_t width;
};

#define F64(r, f) {&minidump_registers::r, offsetof(CONTEXT64, f), sizeof(CONTEXT64::f)}
#define F32(r, f) {&minidump_registers::r, offsetof(CONTEXT32, f), sizeof(CONTEXT32::f)}

const field_map context64[] = {
	F64(ax, Rax), F64(bx, Rbx), F64(cx, Rcx), F64(dx, Rdx), F64(si, Rsi), F64(di, Rdi),
	F64(r8, R8), F64(r9, R9), F64(r10, R10), F64(r11, R11), F64(r12, R12), F64(r13, R13),
	F64(r14, R14), F64(r15, R15), F64(cs, SegCs), F64(ds, SegDs), F64(fs, SegFs), F64(es, SegEs),
	F64(ss, SegSs), F64(gs, SegGs), F64(sp, Rsp), F64(bp, Rbp), F64(ip, Rip), F64(eflags, EFlags),
};
const field_map context32[] = {
	F32(ax, Eax), F32(bx, Ebx), F32(cx, Ecx), F32(dx, Edx), F32(si, Esi), F32(di, Edi),
	F32(cs, SegCs), F32(ds, SegDs), F32(fs, SegFs), F32(es, SegEs), F32(ss, SegSs), F32(gs, SegGs),
	F32(sp, Esp), F32(bp, Ebp), F32(ip, Eip), F32(eflags, EFlags),
};

#undef F64
#undef F32

template <size_t N>
void fill(const uint8_t *context, size_t size, const field_map (&map)[N], minidump_registers *out)
{
	for (const field_map &f : map) {
		// A field that does not lie wholly inside the stored size is skipped, so with a trimmed
		// context the registers past its end stay zero.
		if (!md::range_ok(f.offset, f.width, size))
			continue;
		// Narrow fields, such as the 2-byte segment registers, land in the low bytes of a zeroed
		// value and come out zero-extended.
		uint64_t v = 0;
		memcpy(&v, context + f.offset, f.width); // little-endian host
		out->*f.reg = v;
	}
}

} // namespace

bool minidump_context_registers(const uint8_t *context, size_t size, uint32_t bitness, minidump_registers *out)
{
	*out = minidump_registers{};
	if (context == nullptr)
		return false;
	if (bitness == 64)
		fill(context, size, context64, out);
	else if (bitness == 32)
		fill(context, size, context32, out);
	else
		return false;
	return true;
}

bool minidump_register_stat(const minidump *dump, const MINIDUMP_THREAD *thread, minidump_registers *out)
{
	size_t size;
	const uint8_t *context = minidump_context_bytes(dump, &thread->ThreadContext, &size);
	// When the context cannot be located, size stays unset. minidump_context_registers rejects the
	// null context before it reads size.
	return minidump_context_registers(context, size, dump->bitness, out);
}
