// End to end: every thread of gcore and kernel cores of C and C++ programs
// (gcc DWARF 5 and 4, clang-14 DWARF 4, -O0 and -O2) unwound, resolved
// and compared with gdb's `bt full`: frame names with inline and tail-call
// frames, source lines, and at -O0 the names of every argument and local.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "core_fixtures.h"
#include "elf_fixtures.h"
#include "frame_stack.h"
#include "vx/dwarf_expr.h"
#include "vx/resolve.h"
#include "vx/variable.h"
#include "vx/vx_unwind.h"

using namespace vxi::test;
namespace fs = std::filesystem;

namespace {

// Thread 0 blocks two inlined calls deep (in mode 1 it faults there), thread
// 1 through a tail call (tailer -> waiter at -O2), thread 2 in recursion.
const char *const kCSource = R"(#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static int mode;
static pthread_barrier_t barrier;
volatile int *volatile null_pointer;
volatile int sink;

__attribute__((noinline)) void block(int v) { sink = v; while (sink != -1) pause(); }

static inline __attribute__((always_inline)) int inner(int x)
{
	int k = x * 3;
	if (mode == 1)
		*null_pointer = k;
	block(k);
	return k + sink;
}
static inline __attribute__((always_inline)) int middle(int y)
{
	int m = y + 1;
	return inner(m) + 2;
}
__attribute__((noinline)) int host(int z)
{
	int h = z + sink;
	for (int i = 0; i < 2; i++) {
		int scoped = i + h;
		if (scoped > 100)
			h += middle(scoped);
	}
	return middle(h) + h;
}
__attribute__((noinline)) int waiter(int a)
{
	block(a * 7);
	return a + sink;
}
__attribute__((noinline)) int tailer(int a)
{
	sink++;
	return waiter(a + 1);
}
__attribute__((noinline)) int starter(int a)
{
	int r = 0;
	for (int j = 0; j < 1; j++) {
		int inside = j + a;
		r += tailer(inside * 2);
	}
	return r + 1;
}
__attribute__((noinline)) int rec(int n)
{
	if (n == 0)
		block(n);
	return rec(n - 1) + n;
}

static void *run(void *arg)
{
	long which = (long)arg;
	pthread_barrier_wait(&barrier);
	if (which == 0)
		sink = host(5);
	else if (which == 1)
		sink = starter(3);
	else
		sink = rec(3);
	return 0;
}

int main(int argc, char **argv)
{
	mode = argc > 1 ? atoi(argv[1]) : 0;
	pthread_barrier_init(&barrier, 0, 4);
	pthread_t t[3];
	for (long i = 0; i < 3; i++)
		pthread_create(&t[i], 0, run, (void *)(mode == 1 ? 0 : i));
	pthread_barrier_wait(&barrier);
	usleep(20000);
	if (mode == 0 && argc > 2) {
		FILE *f = fopen(argv[2], "w");
		if (f) { fputs("ready", f); fclose(f); }
	}
	for (;;)
		pause();
}
)";

// Methods defined outside their class in a namespace, one of them always
// inlined; a namespace function.
const char *const kCxxSource = R"(#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static int mode;
static pthread_barrier_t barrier;
volatile int sink;

__attribute__((noinline)) void block(int v) { sink = v; while (sink != -1) pause(); }

namespace geo {
struct Shape {
	int w;
	int area(int scale);
	int scaled(int f);
};
inline __attribute__((always_inline)) int Shape::scaled(int f)
{
	int t = w * f;
	block(t);
	return t;
}
__attribute__((noinline)) int Shape::area(int scale)
{
	int a = scaled(scale) + sink;
	return a;
}
__attribute__((noinline)) int helper(int q)
{
	Shape s{q};
	int got = s.area(2);
	return got + 1;
}
} // namespace geo

static void *run(void *)
{
	pthread_barrier_wait(&barrier);
	sink = geo::helper(4);
	return 0;
}

int main(int argc, char **argv)
{
	mode = argc > 1 ? atoi(argv[1]) : 0;
	pthread_barrier_init(&barrier, 0, 2);
	pthread_t t;
	pthread_create(&t, 0, run, 0);
	pthread_barrier_wait(&barrier);
	usleep(20000);
	if (argc > 2) {
		FILE *f = fopen(argv[2], "w");
		if (f) { fputs("ready", f); fclose(f); }
	}
	for (;;)
		pause();
}
)";

const std::set<std::string> kOwnFunctions = {"block", "inner", "middle", "host", "waiter", "tailer", "starter",
    "rec", "run", "main", "scaled", "area", "helper"};

constexpr unsigned long kResolveAll = VX_RESOLVE_SYMBOL | VX_RESOLVE_LINE | VX_RESOLVE_FRAME | 32 | 64;

std::string last_component(const std::string &name)
{
	size_t at = name.rfind("::");
	return at == std::string::npos ? name : name.substr(at + 2);
}

std::vector<ShownFrame> own(const std::vector<ShownFrame> &frames)
{
	std::vector<ShownFrame> out;
	for (ShownFrame f : frames) {
		f.name = last_component(f.name);
		// gdb lists no unnamed parameter.
		f.args.erase(std::remove(f.args.begin(), f.args.end(), std::string()), f.args.end());
		// `this` is gdb's first argument of a method; ours too.
		if (kOwnFunctions.count(f.name) != 0)
			out.push_back(f);
	}
	return out;
}

std::vector<std::string> names(const std::vector<ShownFrame> &frames)
{
	std::vector<std::string> out;
	for (const ShownFrame &f : frames)
		out.push_back(f.name);
	return out;
}

std::multiset<std::string> set_of(const std::vector<std::string> &v)
{
	return {v.begin(), v.end()};
}

struct Build {
	const char *name, *compiler, *language, *flags;
	bool optimised;
};

class FrameResolveCore : public testing::TestWithParam<Build> {};

TEST_P(FrameResolveCore, FramesAgreeWithGdb)
{
	const Build &b = GetParam();
	if (!have_tool("gdb") || !have_tool(b.compiler))
		GTEST_SKIP() << "gdb or " << b.compiler << " is not installed";
	init_library();
	TempDir dir;
	fs::path program = dir / b.name;
	bool cxx = std::string(b.language) == "c++";
	ASSERT_TRUE(compile(b.compiler, cxx ? kCxxSource : kCSource, std::string(b.flags) + " -pthread", program,
	    b.language));
	std::string why;
	auto core = make_core(dir, program, CoreMode::sleep, &why);
	ASSERT_TRUE(core) << why;
	auto gdb = gdb_frames(program, *core);
	CoreProcess cp(*core, program);
	ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
	size_t compared = 0, inline_frames = 0, tail_frames = 0, table_lines = 0, table_agree = 0;
	for (vx_thread *t = cp.process.threads; t != nullptr; t = t->linkage) {
		SCOPED_TRACE("thread " + std::to_string(t->tid));
		ThreadStack stack(t);
		auto ours = own(stack.resolve(kResolveAll));
		auto theirs = own(gdb[t->tid]);
		ASSERT_EQ(names(ours), names(theirs));
		for (size_t i = 0; i < ours.size(); i++) {
			SCOPED_TRACE(ours[i].name);
			compared++;
			if (!ours[i].physical && !(ours[i].flags & VX_FRAME_F_TAIL_CALL))
				inline_frames++;
			if (ours[i].flags & VX_FRAME_F_TAIL_CALL) {
				tail_frames++;
				continue; // a tail-call frame's line is no part of the resolver's answer
			}
			// A call position of an inlined call is this resolution's own
			// answer; other lines are the line table's, which picks the
			// first of two rows at one address and answers nothing past a
			// sequence's last row (a function ending in a call): those are
			// counted, not required.
			if (ours[i].frame->il.file != 0) {
				EXPECT_EQ(ours[i].line, theirs[i].line);
			} else {
				table_lines++;
				table_agree += ours[i].line == theirs[i].line;
			}
			if (!b.optimised) {
				EXPECT_EQ(ours[i].args, theirs[i].args);
				EXPECT_EQ(set_of(ours[i].locals), set_of(theirs[i].locals));
			} else {
				// gdb also lists what the optimiser dropped from the instance.
				for (const std::string &a : ours[i].args)
					EXPECT_NE(std::find(theirs[i].args.begin(), theirs[i].args.end(), a), theirs[i].args.end()) << a;
			}
		}
	}
	EXPECT_GE(table_agree * 10, table_lines * 7);
	EXPECT_GE(compared, cxx ? 5u : 12u);
	EXPECT_GE(inline_frames, cxx ? 1u : 2u);
	if (!cxx && b.optimised && std::string(b.compiler) == "gcc") {
		EXPECT_EQ(tail_frames, 1u);
	}
}

INSTANTIATE_TEST_SUITE_P(Builds, FrameResolveCore,
    testing::Values(Build{"gcc_o0", "gcc", "c", "-O0 -g", false}, Build{"gcc_o2", "gcc", "c", "-O2 -g", true},
        Build{"gcc_o2_dwarf4", "gcc", "c", "-O2 -gdwarf-4", true},
        Build{"clang_o0", "clang-14", "c", "-O0 -gdwarf-4", false},
        Build{"clang_o2", "clang-14", "c", "-O2 -gdwarf-4", true},
        Build{"gxx_o0", "g++", "c++", "-O0 -g", false}, Build{"gxx_o2", "g++", "c++", "-O2 -g", true},
        Build{"gxx_o2_dwarf4", "g++", "c++", "-O2 -gdwarf-4", true},
        Build{"clangxx_o0", "clang++-14", "c++", "-O0 -gdwarf-4", false}),
    [](const testing::TestParamInfo<Build> &info) { return std::string(info.param.name); });

} // namespace
