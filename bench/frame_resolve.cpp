// Opens a core as a process, unwinds every thread with vx_thread_unwind and
// resolves every frame fully: map entry, symbol, line, DWARF function with
// inline and tail-call frames, and the value of every variable
// (bench/resolve_run.sh): frame_resolve CORE EXECUTABLE. Prints the counts.
#include <cstdio>

#include "vx/frame.h"
#include "vx/process.h"
#include "vx/resolve.h"
#include "vx/target.h"
#include "vx/variable.h"
#include "vx/vx.h"

namespace {

unsigned values_of(vx_frame *frame)
{
	unsigned n = 0;
	for (vx_variable *v = frame->variables.tqh_first; v != nullptr; v = v->linkage.tqe_next)
		n += vx_variable_value(v);
	return n;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: frame_resolve CORE EXECUTABLE\n");
		return 2;
	}
	vx_config config{};
	config.random.set = true;
	config.random.seed = 1;
	if (!vx_init(&config))
		return 1;
	vx_target target{};
	vx_process process{};
	vx_error error{};
	if (!vx_target_core(&target, argv[1], argv[2], nullptr, &error) ||
	    !vx_process_attach(&process, &target, nullptr, &error)) {
		fprintf(stderr, "frame_resolve: %s\n", vx_error_message(&error));
		return 1;
	}
	// Symbol, line, DWARF frame with inline frames (32), through aranges (64).
	const unsigned long flags = VX_RESOLVE_SYMBOL | VX_RESOLVE_LINE | VX_RESOLVE_FRAME | 32 | 64;
	unsigned threads = 0, frames = 0, inlined = 0, lines = 0, variables = 0;
	for (vx_thread *t = process.threads; t != nullptr; t = t->linkage, threads++) {
		vx trace{};
		if (!vx_thread_unwind(&trace, t, 0))
			continue;
		for (size_t i = 0; i < trace.n_frame; i++) {
			vx_frame *frame = &trace.frame[i];
			vx_resolver r{};
			unsigned long bits = vx_resolve_frame(&r, frame, flags);
			frames++;
			lines += (bits & VX_RESOLVE_LINE) != 0;
			variables += values_of(frame);
			for (vx_frame *in = frame->inlined.head.tqh_first; in != nullptr; in = in->inlined.link.tqe_next) {
				inlined++;
				variables += values_of(in);
			}
		}
		vx_deinit(&trace);
	}
	printf("%u threads, %u frames, %u inline/tail-call frames, %u lines, %u values\n", threads, frames, inlined,
	    lines, variables);
	vx_process_deinit(&process);
	vx_target_deinit(&target);
	return 0;
}
