/*
 * Walks an attached process the way a debugger session would. session_walk unwinds each thread;
 * walk_frame resolves each frame with every resolve bit and reads the variables of its inlined
 * frames and of the frame itself; read_variables reads each variable and follows it once as a
 * pointer. All counts go into one SessionCounts passed down by reference, and names go into a set,
 * so a name seen in many frames is stored once.
 */
#include "session_walk.h"

#include <sys/queue.h>

#include "../../fuzz/fuzz_values.h"
#include "vx/frame.h"
#include "vx/resolve.h"
#include "vx/variable.h"

namespace vxi::test {

namespace {

constexpr unsigned long kEverything = VX_RESOLVE_PMAP | VX_RESOLVE_SYMBOL | VX_RESOLVE_LINE | VX_RESOLVE_FRAME | VX_RESOLVE_INLINE |
    VX_RESOLVE_ARANGES;

void read_variables(vx_frame *frame, SessionCounts &counts)
{
	FuzzValues reader;
	vx_variable *v;
	TAILQ_FOREACH(v, &frame->variables, linkage)
	{
		counts.variables++;
		// values grows by whatever vx_variable_value returns, not by one per variable.
		counts.values += vx_variable_value(v);
		reader.read(v);
		// A pointer is followed once, as a user printing *p does.
		vx_variable target{};
		vx_error error{};
		if (vx_variable_deref(&target, v, &error))
			reader.read(&target);
		// Deinit runs whether or not the deref succeeded, which is why target starts
		// value-initialised.
		vx_variable_deinit(&target);
	}
}

void walk_frame(vx_frame *frame, SessionCounts &counts)
{
	vx_resolver r{};
	unsigned long bits = vx_resolve_frame(&r, frame, kEverything);
	if (bits & VX_RESOLVE_SYMBOL) {
		counts.symbols++;
		const char *name = vx_bf_symbol_demangle(&r.symbol);
		// Prefers the demangled name, then the raw symbol name, then an empty string, so a symbol
		// hit always adds one entry.
		counts.names.insert(name != nullptr ? name : r.symbol.name != nullptr ? r.symbol.name : "");
	}
	vx_frame *in;
	TAILQ_FOREACH(in, &frame->inlined.head, inlined.link)
	{
		if (in->name != nullptr)
			counts.names.insert(in->name);
		read_variables(in, counts);
	}
	const char *file = nullptr, *directory = nullptr;
	unsigned long line = 0;
	// A line counts only when the resolve bits include it and the line query itself succeeds.
	counts.lines += (bits & VX_RESOLVE_LINE) && vx_resolver_line(&r, frame, &file, &directory, &line);
	if (frame->name != nullptr)
		counts.names.insert(frame->name);
	read_variables(frame, counts);
}

} // namespace

SessionCounts session_walk(vx_process *process)
{
	SessionCounts counts;
	for (vx_thread *t = process->threads; t != nullptr; t = t->linkage) {
		counts.threads++;
		vx trace{};
		// A thread that fails to unwind still counts as a thread but adds no frames.
		if (!vx_thread_unwind(&trace, t, 0))
			continue;
		counts.frames += trace.n_frame;
		for (size_t i = 0; i < trace.n_frame; i++)
			walk_frame(&trace.frame[i], counts);
		vx_deinit(&trace);
	}
	return counts;
}

} // namespace vxi::test
