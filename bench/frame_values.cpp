// Opens a core as a process, unwinds every thread (vx_thread_unwind),
// resolves every frame with every resolution flag (map entry, symbol, line,
// DWARF frame with inline frames) and reads the value of every parameter
// and local of every physical and inline frame: members of structures and
// elements of arrays included (bench/resolve_run.sh):
// frame_values [-v] CORE EXECUTABLE. Prints the counts; -v also prints each
// value that fails, with its reason.
#include <cstdio>
#include <cstring>

#include <sys/queue.h>

#include "bench_core.h"
#include "vx/frame.h"
#include "vx/resolve.h"
#include "vx/variable.h"

namespace {

// Resolution flags: symbol, line and DWARF frame, with inlined calls (32)
// and .debug_aranges (64) handed to the file's adapter.
constexpr unsigned long kResolveAll = VX_RESOLVE_SYMBOL | VX_RESOLVE_LINE | VX_RESOLVE_FRAME | VX_RESOLVE_INLINE |
    VX_RESOLVE_ARANGES;

struct Counts {
	unsigned threads = 0, frames = 0, inline_frames = 0, named = 0, lines = 0;
	unsigned variables = 0, variables_read = 0; // top-level parameters and locals
	unsigned leaves = 0, failed = 0;            // scalar values decoded / that failed
};

bool verbose = false;

void read_value(vx_variable *v, Counts &c);

// Reads one dimension's elements; rows recurse through nested iterators.
void read_elements(vx_variable_array_iterator &it, Counts &c)
{
	for (;;) {
		vx_variable element{};
		size_t index = 0;
		vx_variable_array_action action = vx_variable_array_iterate(&it, &element, &index);
		if (action == VX_VARIABLE_ARRAY_END)
			return;
		if (action == VX_VARIABLE_ARRAY_NEST) {
			vx_variable_array_iterator inner{};
			if (vx_variable_array_iterator_nest(&inner, &it))
				read_elements(inner, c);
			continue;
		}
		read_value(&element, c);
		vx_variable_deinit(&element);
	}
}

// Decodes v; a structure member by member, an array element by element.
// Counts every scalar value decoded.
void read_value(vx_variable *v, Counts &c)
{
	if (!vx_variable_value(v)) {
		if (verbose)
			printf("  %s: %s\n", v->name != nullptr ? v->name : "(element)", vx_error_message(&v->error));
		c.failed++;
		return;
	}
	switch (v->value.type) {
	case VX_VARIABLE_TYPE_TUPLE:
		for (uint32_t i = 0; i < v->value.v.tpl.length; i++)
			read_value(&v->value.v.tpl.variable[i], c);
		break;
	case VX_VARIABLE_TYPE_ARRAY: {
		vx_variable_array_iterator it{};
		if (vx_variable_array_iterator_init(&it, v))
			read_elements(it, c);
		break;
	}
	case VX_VARIABLE_TYPE_BOTTOM:
	case VX_VARIABLE_TYPE_FUNCTION:
		break;
	default:
		c.leaves++;
	}
}

void read_frame(vx_frame *f, Counts &c)
{
	if (verbose)
		printf("%s\n", f->name != nullptr ? f->name : "??");
	c.named += f->name != nullptr;
	vx_variable *v;
	TAILQ_FOREACH(v, &f->variables, linkage)
	{
		c.variables++;
		unsigned failed = c.failed;
		read_value(v, c);
		c.variables_read += (v->state & VX_VARIABLE_STATE_RESOLVED) && failed == c.failed;
	}
}

} // namespace

int main(int argc, char **argv)
{
	verbose = argc == 4 && strcmp(argv[1], "-v") == 0;
	if (argc != 3 + verbose) {
		fprintf(stderr, "usage: frame_values [-v] CORE EXECUTABLE\n");
		return 2;
	}
	argv += verbose;
	vx_target target{};
	vx_process process{};
	if (!bench_core_open("frame_values", argv[1], argv[2], &target, &process))
		return 1;
	Counts c;
	for (vx_thread *t = process.threads; t != nullptr; t = t->linkage, c.threads++) {
		vx trace{};
		if (!vx_thread_unwind(&trace, t, 0))
			continue;
		for (size_t i = 0; i < trace.n_frame; i++) {
			vx_frame *frame = &trace.frame[i];
			vx_resolver r{};
			unsigned long bits = vx_resolve_frame(&r, frame, kResolveAll);
			c.frames++;
			c.lines += (bits & VX_RESOLVE_LINE) != 0;
			vx_frame *f;
			TAILQ_FOREACH(f, &frame->inlined.head, inlined.link)
			{
				c.inline_frames++;
				read_frame(f, c);
			}
			read_frame(frame, c);
		}
		vx_deinit(&trace);
	}
	printf("%u threads, %u frames (+%u inline), %u named, %u with lines; %u variables, %u read whole; "
	       "%u values decoded, %u failed\n",
	    c.threads, c.frames, c.inline_frames, c.named, c.lines, c.variables, c.variables_read, c.leaves, c.failed);
	vx_process_deinit(&process);
	vx_target_deinit(&target);
	return 0;
}
