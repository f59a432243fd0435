// Entry values of parameters in real cores against gdb's `p@entry`: the
// parameter of an outer frame is dead after its own call, so its location
// list says DW_OP_entry_value and the value comes from the call site in
// its caller, computed with the caller frame's registers.
#include <gtest/gtest.h>
#include <sys/queue.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core_fixtures.h"
#include "dwarf_test.h"
#include "fixture.h"
#include "frame_stack.h"
#include "vx/frame.h"
#include "vx/resolve.h"
#include "vx/variable.h"

using namespace vxi::test;

namespace {

// consumer's p is dead after it calls block; producer keeps the argument
// in a callee-saved register, and block's own argument differs from it, so
// taking the call site at consumer's own return address (block's call)
// would give a wrong value.
const char *kSource = R"(#include <stdio.h>
#include <unistd.h>
volatile int sink, stop;
const char *ready;
__attribute__((noinline)) void block(int x)
{
	sink = x;
	FILE *f = fopen(ready, "w"); if (f) fclose(f);
	while (!stop) pause();
}
__attribute__((noinline)) int consumer(int p)
{
	block(p * 3 + 1);
	sink = 0;
	return sink;
}
__attribute__((noinline)) int producer(int q)
{
	int kept = q * 5 + sink;
	int r = consumer(kept);
	return r + kept;
}
int main(int argc, char **argv)
{
	if (argc < 3) return 0;
	ready = argv[2];
	return producer(argc + 40);
}
)";

constexpr unsigned long kResolveAll = VX_RESOLVE_PMAP | VX_RESOLVE_SYMBOL | VX_RESOLVE_LINE | VX_RESOLVE_FRAME;
// With the file adapter's inline (32) and .debug_aranges (64) flags.
constexpr unsigned long kResolveInline = kResolveAll | VX_RESOLVE_INLINE | VX_RESOLVE_ARANGES;

TEST(VariableEntry, ParameterEntryValueAgreesWithGdb)
{
	if (!have_tool("gdb") || !have_tool("gcore"))
		GTEST_SKIP() << "gdb or gcore missing";
	dwarf_test_start(0);
	for (const char *flags : {"-O2 -g", "-O2 -gdwarf-4"}) {
		SCOPED_TRACE(flags);
		TempDir dir;
		SourceCore c = source_core(dir, "prog", "gcc", kSource, flags, CoreMode::sleep);
		ASSERT_TRUE(c.core) << c.why;
		auto gdb = gdb_bt_full(c.program, *c.core);
		CoreProcess cp(*c.core, c.program);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		ASSERT_NE(cp.process.threads, nullptr);
		vx_thread *thread = cp.process.threads;
		ThreadStack stack(thread);
		std::vector<ShownFrame> ours = stack.resolve(kResolveAll);
		const std::vector<ShownFrame> &theirs = gdb[thread->tid];
		size_t checked = 0;
		for (const ShownFrame &f : ours) {
			if (f.name != "consumer" || !f.physical)
				continue;
			const ShownFrame *g = nullptr;
			for (const ShownFrame &t : theirs)
				if (t.name == "consumer")
					g = &t;
			ASSERT_NE(g, nullptr);
			ASSERT_EQ(g->entry_values.count("p"), 1u) << "gdb shows no p@entry";
			vx_variable *p = vx_frame_variable_find(f.frame, "p");
			ASSERT_NE(p, nullptr);
			ASSERT_TRUE(vx_variable_value(p)) << (p->error.message ? p->error.message : "");
			ASSERT_EQ(p->value.type, VX_VARIABLE_TYPE_LL);
			EXPECT_EQ(std::to_string(p->value.v.ll), g->entry_values.at("p"));
			EXPECT_EQ(p->value.v.ll, 43 * 5); // q * 5 with q = argc + 40 (argc 3), sink 0
			checked++;
		}
		EXPECT_EQ(checked, 1u);
	}
}

// producer calls consumer from inside an inlined relay. Reading consumer's
// entry value resolves its caller first; that resolution must not cost the
// caller the inline frame a direct resolution shows.
TEST(VariableEntry, CallerResolvedForAnEntryValueKeepsItsInlineFrames)
{
	if (!have_tool("gdb") || !have_tool("gcore"))
		GTEST_SKIP() << "gdb or gcore missing";
	dwarf_test_start(0);
	std::string source = kSource;
	auto at = source.find("__attribute__((noinline)) int producer");
	ASSERT_NE(at, std::string::npos);
	source.insert(at, "static inline __attribute__((always_inline)) int relay(int v) { return consumer(v) + sink; }\n");
	at = source.find("int r = consumer(kept);");
	ASSERT_NE(at, std::string::npos);
	source.replace(at, 23, "int r = relay(kept);");
	TempDir dir;
	SourceCore c = source_core(dir, "prog", "gcc", source, "-O2 -g", CoreMode::sleep);
	ASSERT_TRUE(c.core) << c.why;
	auto gdb = gdb_bt_full(c.program, *c.core);
	CoreProcess cp(*c.core, c.program);
	ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
	vx_thread *thread = cp.process.threads;
	ASSERT_NE(thread, nullptr);
	const std::vector<ShownFrame> &theirs = gdb[thread->tid];
	auto shown = [&](const char *name) {
		return std::any_of(theirs.begin(), theirs.end(), [&](const ShownFrame &t) { return t.name == name; });
	};
	ASSERT_TRUE(shown("relay") && shown("producer")) << "gdb shows no inlined relay";

	// Innermost first, each frame's variables read before its caller is
	// resolved, as a debugger printing a backtrace does.
	ThreadStack stack(thread);
	bool read = false;
	for (size_t i = 0; i < stack.size(); i++) {
		vx_frame *f = &stack[i];
		vx_resolver r{};
		vx_resolve_frame(&r, f, kResolveInline);
		if (f->name == nullptr)
			continue;
		if (std::string(f->name) == "consumer") {
			vx_variable *p = vx_frame_variable_find(f, "p");
			ASSERT_NE(p, nullptr);
			ASSERT_TRUE(vx_variable_value(p)) << vx_error_message(&p->error);
			EXPECT_EQ(p->value.v.ll, 43 * 5);
			read = true;
		}
		if (std::string(f->name) == "producer") {
			ASSERT_TRUE(read);
			std::vector<std::string> names;
			vx_frame *in;
			TAILQ_FOREACH(in, &f->inlined.head, inlined.link)
			names.push_back(in->name != nullptr ? in->name : "");
			EXPECT_EQ(names, std::vector<std::string>{"relay"});
			return;
		}
	}
	FAIL() << "no producer frame";
}

} // namespace
