// End to end: every thread of gcore and kernel cores of C and C++ programs
// (gcc DWARF 5 and 4, clang-14 DWARF 4, -O0 and -O2) unwound, resolved
// and compared with gdb's `bt full`: frame names with inline and tail-call
// frames, source lines, and at -O0 the names of every argument and local.
#include <gtest/gtest.h>
#include <sys/queue.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <regex>
#include <optional>
#include <set>
#include <sstream>

#include "core_fixtures.h"
#include "elf_fixtures.h"
#include "frame_stack.h"
#include "vx/bf.h"
#include "vx/dwarf_expr.h"
#include "vx/dwarf_frame.h"
#include "vx/resolve.h"
#include "vx/variable.h"
#include "vx/vx.h"
#include "vx/vx_unwind.h"

using namespace vxi::test;
namespace fs = std::filesystem;

namespace {

// Thread 0 blocks two inlined calls deep (in mode 1 every thread faults
// there), thread 1 through a tail call (tailer -> waiter at -O2), thread 2
// in recursion, thread 3 where an entry value is known.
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
// consumer's parameter is dead after its call to block; producer keeps the
// argument in a callee-saved register: gdb shows p=p@entry=N.
__attribute__((noinline)) int consumer(int p)
{
	block(p);
	sink = 0;
	return sink;
}
__attribute__((noinline)) int producer(int q)
{
	int kept = q * 5 + sink;
	int r = consumer(kept);
	return r + kept;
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
	else if (which == 2)
		sink = rec(3);
	else
		sink = producer(4);
	return 0;
}

int main(int argc, char **argv)
{
	mode = argc > 1 ? atoi(argv[1]) : 0;
	pthread_barrier_init(&barrier, 0, 5);
	pthread_t t[4];
	for (long i = 0; i < 4; i++)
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
    "rec", "run", "main", "consumer", "producer", "scaled", "area", "helper"};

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
	bool cxx = std::string(b.language) == "c++";
	SourceCore c = source_core(dir, b.name, b.compiler, cxx ? kCxxSource : kCSource, std::string(b.flags) + " -pthread",
	    CoreMode::sleep, b.language);
	ASSERT_TRUE(c.core) << c.why;
	auto gdb = gdb_bt_full(c.program, *c.core);
	CoreProcess cp(*c.core, c.program);
	ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
	size_t compared = 0, inline_frames = 0, tail_frames = 0, table_lines = 0, table_agree = 0;
	for (vx_thread *t = cp.process.threads; t != nullptr; t = t->linkage) {
		SCOPED_TRACE("thread " + std::to_string(t->tid));
		ThreadStack stack(t);
		std::vector<ShownFrame> all = stack.resolve(kResolveAll);
		// libc's frames (pause, the barrier, thread start) included.
		EXPECT_EQ(silent_failures(all), std::vector<std::string>{});
		auto ours = own(all);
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

namespace {

// A whole session over a C++ core: every frame of every thread resolved
// with its symbol and demangled as c++filt does. The name is made once, in
// the file's cached symbol, and every resolver's copy borrows it: nothing
// is left behind when the core is released (LeakSanitizer in the sanitizer
// build).
TEST(FrameResolveSymbols, EveryFrameOfACxxCoreDemanglesOncePerSymbol)
{
	if (!have_tool("gdb") || !have_tool("c++filt"))
		GTEST_SKIP() << "gdb or c++filt is not installed";
	init_library();
	TempDir dir;
	SourceCore c = source_core(dir, "demangle", "g++", kCxxSource, "-O2 -g -pthread", CoreMode::sleep, "c++");
	ASSERT_TRUE(c.core) << c.why;
	CoreProcess cp(*c.core, c.program);
	ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
	std::vector<std::pair<std::string, std::string>> mangled; // raw, ours
	size_t resolved = 0;
	for (vx_thread *t = cp.process.threads; t != nullptr; t = t->linkage) {
		ThreadStack stack(t);
		for (size_t i = 0; i < stack.size(); i++) {
			vx_resolver first{}, again{};
			if (!(vx_resolve_frame(&first, &stack[i], VX_RESOLVE_SYMBOL) & VX_RESOLVE_SYMBOL))
				continue;
			const char *name = vx_bf_symbol_demangle(&first.symbol);
			ASSERT_EQ(vx_resolve_frame(&again, &stack[i], VX_RESOLVE_SYMBOL) & VX_RESOLVE_SYMBOL, VX_RESOLVE_SYMBOL);
			EXPECT_EQ(vx_bf_symbol_demangle(&again.symbol), name) << first.symbol.name << ": made once";
			if (strncmp(first.symbol.name, "_Z", 2) == 0)
				mangled.emplace_back(first.symbol.name, name);
			resolved++;
		}
	}
	EXPECT_GE(resolved, 8u);
	ASSERT_GE(mangled.size(), 3u) << "block, Shape::area, helper, run";
	std::string raw;
	for (const auto &[r, ours] : mangled)
		raw += r + "\n";
	fs::path names = dir / "mangled.txt";
	write_file(names, raw);
	std::vector<std::string> want = lines_of(run("c++filt < " + quote(names.string())).out);
	ASSERT_EQ(want.size(), mangled.size());
	for (size_t i = 0; i < want.size(); i++)
		EXPECT_EQ(mangled[i].second, want[i]) << mangled[i].first;
}

// A thread blocked in sem_wait: libc's slow path is one of two local
// functions named __new_sem_wait_slow64.constprop.0 (libc6-dbg's table),
// and every frame's symbol is the one gdb's `info symbol` names.
TEST(FrameResolveSymbols, SemWaitFramesNameWhatGdbNames)
{
	if (!have_tool("gdb"))
		GTEST_SKIP() << "gdb is not installed";
	init_library();
	TempDir dir;
	const char *const source = R"(#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <unistd.h>
static sem_t never;
static void *waiter(void *arg) { (void)arg; sem_wait(&never); return 0; }
int main(int argc, char **argv)
{
	sem_init(&never, 0, 0);
	pthread_t t;
	pthread_create(&t, 0, waiter, 0);
	usleep(20000);
	if (argc > 2) {
		FILE *f = fopen(argv[2], "w");
		if (f) { fputs("ready", f); fclose(f); }
	}
	for (;;)
		pause();
}
)";
	SourceCore c = source_core(dir, "sem", "gcc", source, "-O1 -g -pthread", CoreMode::sleep);
	ASSERT_TRUE(c.core) << c.why;
	CoreProcess cp(*c.core, c.program);
	ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
	struct Seen {
		uint64_t pc; // looked up
		std::string name;
		uint64_t offset; // of pc in the symbol
	};
	std::vector<Seen> frames;
	for (vx_thread *t = cp.process.threads; t != nullptr; t = t->linkage) {
		ThreadStack stack(t);
		for (size_t i = 0; i < stack.size(); i++) {
			vx_resolver r{};
			vx_resolve_frame(&r, &stack[i], VX_RESOLVE_SYMBOL);
			uint64_t pc = stack[i].cursor.registers.ip - (i != 0 ? 1 : 0);
			if (!(r.resolved & VX_RESOLVE_SYMBOL)) {
				frames.push_back({pc, "??", 0});
				continue;
			}
			const vx_bf *bf = r.symbol.bf;
			frames.push_back({pc, r.symbol.name, pc - bf->map + bf->base.vaddr_64 - r.symbol.address});
		}
	}
	std::string commands;
	for (const Seen &f : frames) {
		std::ostringstream ex;
		ex << " -ex 'info symbol 0x" << std::hex << f.pc << "'";
		commands += ex.str();
	}
	std::vector<Seen> said;
	static const std::regex answer(R"(^(\S+)(?: \+ (\d+))? in section .*|^No symbol matches .*)");
	for (const std::string &line : lines_of(gdb(c.program, *c.core, commands))) {
		std::smatch m;
		if (std::regex_match(line, m, answer))
			said.push_back({0, m[1].matched ? std::string(m[1]) : "??", m[2].matched ? std::stoull(m[2]) : 0});
	}
	ASSERT_EQ(said.size(), frames.size());
	bool slow_path = false;
	for (size_t i = 0; i < frames.size(); i++) {
		// An alias at the same address (__libc_start_main_alias_2) agrees.
		bool alias = frames[i].name != "??" && said[i].name != "??" && frames[i].offset == said[i].offset;
		EXPECT_TRUE(frames[i].name == said[i].name || alias)
		    << std::hex << frames[i].pc << ": " << frames[i].name << ", gdb " << said[i].name;
		if (said[i].name == "__new_sem_wait_slow64.constprop.0") {
			slow_path = true;
			EXPECT_EQ(frames[i].name, said[i].name);
		}
	}
	EXPECT_TRUE(slow_path) << "the waiting thread passes through the slow path";
}

// The C program (or another source) built by gcc with the flags and its
// core.
SourceCore c_core(const TempDir &dir, const std::string &name, const std::string &flags, CoreMode mode,
    const char *source = kCSource)
{
	SourceCore c = source_core(dir, name, "gcc", source, flags + " -pthread", mode);
	EXPECT_TRUE(c.core) << c.why;
	return c;
}

// A fault inside an inlined call two deep: the signal frame's flag moves to
// the innermost inline frame; the frames that made the inlined calls keep
// flag 16, and each records the call position gdb shows.
TEST(FrameResolveSignal, SignalFlagPassesToTheInlineFrame)
{
	if (!have_tool("gdb"))
		GTEST_SKIP() << "gdb is not installed";
	init_library();
	TempDir dir;
	for (const char *flags : {"-O0 -g", "-O2 -g"}) {
		SCOPED_TRACE(flags);
		SourceCore c = c_core(dir, std::string("crash") + (flags[2] == '0' ? "0" : "2"), flags, CoreMode::worker_crash);
		if (!c.core)
			continue;
		GdbView view = gdb_view(c.program, *c.core);
		auto gdb = gdb_bt_full(c.program, *c.core);
		CoreProcess cp(*c.core, c.program);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		pid_t faulted = 0;
		for (const GdbThread &t : view.threads)
			if (t.current)
				faulted = t.tid;
		vx_thread *thread = vx_process_thread_get(&cp.process, faulted);
		ASSERT_NE(thread, nullptr);
		ThreadStack stack(thread);
		ASSERT_GT(stack.size(), 2u);
		// The walk marks a core thread's frame 0 with its signal.
		ASSERT_TRUE(stack[0].cursor.flags & VX_UNWIND_CURSOR_F_SIGNAL);
		auto ours = own(stack.resolve(kResolveAll));
		auto theirs = own(gdb[faulted]);
		ASSERT_EQ(names(ours), names(theirs));
		ASSERT_GE(ours.size(), 3u);
		EXPECT_EQ(ours[0].name, "inner");
		EXPECT_EQ(ours[1].name, "middle");
		EXPECT_EQ(ours[2].name, "host");
		EXPECT_TRUE(ours[0].frame->cursor.flags & VX_UNWIND_CURSOR_F_SIGNAL);
		for (int i : {1, 2}) {
			EXPECT_FALSE(ours[i].frame->cursor.flags & VX_UNWIND_CURSOR_F_SIGNAL) << i;
			EXPECT_TRUE(ours[i].frame->cursor.flags & VX_UNWIND_CURSOR_F_SIGNAL_INLINED) << i;
			EXPECT_EQ(ours[i].line, theirs[i].line) << i;
		}
		EXPECT_EQ(ours[0].frame->parent, ours[1].frame);
		EXPECT_EQ(ours[1].frame->parent, ours[2].frame);
		EXPECT_TRUE(ours[2].physical);
		// The frame the signal interrupted resolves at its exact ip; a
		// resolver answers no line before it has found one.
		vx_resolver r{};
		const char *file = nullptr, *directory = nullptr;
		unsigned long line = 0;
		EXPECT_FALSE(vx_resolver_line(&r, &stack[0], &file, &directory, &line));
		unsigned long bits = vx_resolve_frame(&r, &stack[0], VX_RESOLVE_SYMBOL | VX_RESOLVE_LINE);
		EXPECT_EQ(bits, VX_RESOLVE_PMAP | VX_RESOLVE_SYMBOL | VX_RESOLVE_LINE);
		EXPECT_EQ(r.resolved, bits);
		EXPECT_EQ(r.address, stack[0].cursor.registers.ip);
		EXPECT_STREQ(r.symbol.name, "host");
		EXPECT_EQ(r.line.line, theirs[0].line);
		ASSERT_TRUE(vx_resolver_line(&r, ours[0].frame, &file, &directory, &line));
		EXPECT_EQ(line, theirs[0].line);
	}
}

// gdb's p@entry of a parameter dead after the call, from the call site in
// the caller that keeps the argument in a callee-saved register.
TEST(FrameResolveEntryValue, ParameterEntryValueAgreesWithGdb)
{
	if (!have_tool("gdb"))
		GTEST_SKIP() << "gdb is not installed";
	init_library();
	TempDir dir;
	for (const char *flags : {"-O2 -g", "-O2 -gdwarf-4"}) {
		SCOPED_TRACE(flags);
		SourceCore c = c_core(dir, std::string("entry") + (flags[5] == 'd' ? "4" : "5"), flags, CoreMode::sleep);
		if (!c.core)
			continue;
		auto gdb = gdb_bt_full(c.program, *c.core);
		CoreProcess cp(*c.core, c.program);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		size_t checked = 0;
		for (vx_thread *t = cp.process.threads; t != nullptr; t = t->linkage) {
			ThreadStack stack(t);
			auto theirs = own(gdb[t->tid]);
			auto ours = own(stack.resolve(kResolveAll));
			ASSERT_EQ(names(ours), names(theirs));
			for (size_t i = 0; i < ours.size(); i++) {
				if (ours[i].name != "consumer" || !ours[i].physical)
					continue;
				ASSERT_EQ(theirs[i].entry_values.count("p"), 1u) << "gdb shows no p@entry";
				vx_frame *frame = ours[i].frame;
				ASSERT_NE(frame->next, nullptr);
				// DW_OP_entry_value (DW_OP_reg5), DW_OP_stack_value: rdi on
				// entry is the value.
				const uint8_t code[] = {0xa3, 0x01, 0x55, 0x9f};
				const vx_dwarf_cursor ds{code, code, code + sizeof code, code + sizeof code};
				vx_bf *bf = vx_process_backing_file(&cp.process, frame->cursor.registers.ip);
				ASSERT_NE(bf, nullptr);
				struct vx_dwarf_expr er{};
				vx_error e{};
				ASSERT_TRUE(vx_dwarf_expr_dwarf(&er, vx_bf_dwarf(bf), &ds, &frame->cursor, nullptr, 0, nullptr, &e))
				    << vx_error_message(&e);
				EXPECT_EQ(er.un, &frame->next->cursor);
				ASSERT_TRUE(vx_dwarf_cs_entry_val(&cp.process, &er, &e)) << vx_error_message(&e);
				ASSERT_EQ(er.head, 1u);
				EXPECT_EQ(er.stack[0].flags, uint32_t{VX_DWARF_EXPR_VALUE});
				EXPECT_EQ(std::to_string(static_cast<int32_t>(er.stack[0].value)), theirs[i].entry_values["p"]);
				checked++;
			}
		}
		EXPECT_EQ(checked, 1u);
	}
}

} // namespace

namespace {

// The tail call of tailer2 goes to waiter2 of another unit: gcc 12 names
// the callee by a declaration in the caller's unit, found through the
// symbol tables to the definition.
const char *const kTailCallerUnit = R"(extern volatile int sink;
extern const char *ready;
int waiter2(int a);
__attribute__((noinline)) int tailer2(int a)
{
	sink++;
	return waiter2(a + 1);
}
__attribute__((noinline)) int starter2(int a)
{
	int r = tailer2(a * 2);
	return r + 1;
}
int main(int argc, char **argv)
{
	ready = argc > 2 ? argv[2] : 0;
	return starter2(argc) + sink;
}
)";

const char *const kTailCalleeUnit = R"(#include <stdio.h>
#include <unistd.h>
volatile int sink;
const char *ready;
__attribute__((noinline)) void block(int v)
{
	sink = v;
	if (ready) {
		FILE *f = fopen(ready, "w");
		if (f) { fputs("ready", f); fclose(f); }
	}
	while (sink != -1)
		pause();
}
__attribute__((noinline)) int waiter2(int a)
{
	block(a * 7);
	return a + sink;
}
)";

TEST(FrameResolveTailCall, CalleeDeclaredInTheCallersUnit)
{
	if (!have_tool("gdb"))
		GTEST_SKIP() << "gdb is not installed";
	init_library();
	TempDir dir;
	for (const char *flags : {"-O2 -g", "-O2 -gdwarf-4"}) {
		SCOPED_TRACE(flags);
		fs::path a = dir / "a.c", b = dir / "b.c", program = dir / (flags[5] == 'd' ? "tail4" : "tail5");
		write_file(a, std::string(kTailCallerUnit));
		write_file(b, std::string(kTailCalleeUnit));
		RunResult built = run("gcc " + std::string(flags) + " " + quote(a.string()) + " " + quote(b.string()) +
		    " -o " + quote(program.string()));
		ASSERT_EQ(built.status, 0) << built.err;
		std::string why;
		auto core = make_core(dir, program, CoreMode::sleep, &why);
		ASSERT_TRUE(core) << why;
		auto gdb = gdb_bt_full(program, *core);
		CoreProcess cp(*core, program);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		vx_thread *t = cp.process.threads;
		ASSERT_NE(t, nullptr);
		ThreadStack stack(t);
		std::vector<ShownFrame> ours;
		// gdb's backtrace ends at main.
		for (const ShownFrame &f : stack.resolve(kResolveAll))
			if (f.name != "__libc_pause" && !f.name.empty() && (ours.empty() || ours.back().name != "main"))
				ours.push_back(f);
		std::vector<std::string> theirs;
		for (const ShownFrame &f : gdb[t->tid])
			if (f.name != "__libc_pause" && !f.name.empty())
				theirs.push_back(f.name);
		ASSERT_EQ(names(ours), theirs);
		auto at = std::find_if(ours.begin(), ours.end(), [](const ShownFrame &f) { return f.name == "tailer2"; });
		ASSERT_NE(at, ours.end());
		EXPECT_EQ(at->flags & (VX_FRAME_F_TAIL_CALL | VX_FRAME_F_TAIL_CALLER), VX_FRAME_F_TAIL_CALL);
		EXPECT_FALSE(at->physical);
		EXPECT_EQ(at[1].name, "starter2");
		EXPECT_EQ(at->frame->parent, at[1].frame);
		EXPECT_TRUE(at[-1].frame->flags & VX_FRAME_F_TAIL_CALLER) << "waiter2's caller is the tail-call frame";
		// The tail call's record names a declaration; its target is the
		// definition of the other unit.
		uint64_t ret = at->frame->cursor.registers.ip;
		vx_dwarf_call_site *cs = vx_dwarf_cs_lookup(&cp.process, ret);
		ASSERT_NE(cs, nullptr);
		ASSERT_TRUE(cs->flags & VX_DWARF_CS_CALLEE_DIE);
		vx_dwarf_die *declared = vx_dwarf_die_get(cs->dwarf, cs->target.callee_tag);
		ASSERT_NE(declared, nullptr);
		EXPECT_FALSE(declared->flags & VX_DWARF_DIE_F_LOW_PC);
		vx_dwarf_die *callee = vx_dwarf_cs_target(cs, &cp.process);
		ASSERT_NE(callee, nullptr);
		EXPECT_STREQ(vx_dwarf_die_name(callee), "waiter2");
		EXPECT_TRUE(callee->flags & VX_DWARF_DIE_F_LOW_PC);
		EXPECT_NE(callee->cu, declared->cu);
	}
}

} // namespace

namespace {

// Thread 0: fork_caller calls dispatch, which tail-calls via_y or via_z,
// both tail-calling fin: two chains with nothing in common (ambiguous, no
// frame). Thread 1: chain_caller -> hop1 -> hop2 -> fin2, two tail calls.
const char *const kTailChainSource = R"(#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
static pthread_barrier_t barrier;
volatile int sink;
__attribute__((noinline)) void block(int v) { sink = v; while (sink != -1) pause(); }
__attribute__((noinline)) int fin(int a) { block(a); return a + sink; }
__attribute__((noinline)) int via_y(int a) { sink++; return fin(a + 1); }
__attribute__((noinline)) int via_z(int a) { sink--; return fin(a + 2); }
__attribute__((noinline)) int dispatch(int a) { sink ^= a; if (sink & 1) return via_y(a); return via_z(a); }
__attribute__((noinline)) int fork_caller(int a) { int r = dispatch(a); return r + 1; }
__attribute__((noinline)) int fin2(int a) { block(a * 3); return a + sink; }
__attribute__((noinline)) int hop2(int a) { sink += 2; return fin2(a + 5); }
__attribute__((noinline)) int hop1(int a) { sink += 3; return hop2(a * 2); }
__attribute__((noinline)) int chain_caller(int a) { int r = hop1(a + 1); return r - 1; }
static void *run(void *arg)
{
	pthread_barrier_wait(&barrier);
	sink = arg ? chain_caller(4) : fork_caller(3);
	return 0;
}
int main(int argc, char **argv)
{
	pthread_barrier_init(&barrier, 0, 3);
	pthread_t t[2];
	for (long i = 0; i < 2; i++)
		pthread_create(&t[i], 0, run, (void *)i);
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

const std::set<std::string> kChainFunctions = {"block", "fin", "fin2", "hop1", "hop2", "chain_caller",
    "fork_caller", "dispatch", "via_y", "via_z", "run"};

std::vector<ShownFrame> chain_frames(const std::vector<ShownFrame> &frames)
{
	std::vector<ShownFrame> out;
	for (const ShownFrame &f : frames)
		if (kChainFunctions.count(f.name) != 0)
			out.push_back(f);
	return out;
}

TEST(FrameResolveTailCall, AmbiguousChainsAndTheChainLimit)
{
	if (!have_tool("gdb"))
		GTEST_SKIP() << "gdb is not installed";
	init_library();
	TempDir dir;
	SourceCore c = c_core(dir, "chains", "-O2 -g", CoreMode::sleep, kTailChainSource);
	ASSERT_TRUE(c.core);
	const fs::path &program = c.program;
	const fs::path &core = *c.core;
	auto gdb = gdb_bt_full(program, core);
	for (uint32_t limit : {0u, 1u}) {
		SCOPED_TRACE("tailcall_limit " + std::to_string(limit));
		vx_process_options options{};
		options.use_subprogram_ranges = true;
		options.tailcall_limit = limit;
		CoreProcess cp(core, program, &options);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		size_t threads = 0;
		for (vx_thread *t = cp.process.threads; t != nullptr; t = t->linkage) {
			ThreadStack stack(t);
			auto ours = chain_frames(stack.resolve(kResolveAll));
			auto theirs = chain_frames(gdb[t->tid]);
			if (ours.empty())
				continue;
			threads++;
			size_t tails = std::count_if(ours.begin(), ours.end(),
			    [](const ShownFrame &f) { return (f.flags & VX_FRAME_F_TAIL_CALL) != 0; });
			auto caller = std::find_if(ours.begin(), ours.end(),
			    [](const ShownFrame &f) { return f.name == "fork_caller" || f.name == "chain_caller"; });
			ASSERT_NE(caller, ours.end());
			if (caller->name == "fork_caller") {
				// Ambiguous at position 0: nothing inserted, as gdb shows.
				// Within a limit of 1 neither chain is found at all.
				EXPECT_EQ(names(ours), names(theirs));
				EXPECT_EQ(tails, 0u);
				EXPECT_EQ((caller->frame->flags & VX_FRAME_F_AMBIGUOUS) != 0, limit == 0);
				continue;
			}
			if (limit == 0) {
				EXPECT_EQ(names(ours), names(theirs));
				EXPECT_EQ(tails, 2u);
			} else {
				// Two tail calls do not fit a chain of one.
				EXPECT_EQ(names(ours), (std::vector<std::string>{"block", "fin2", "chain_caller", "run"}));
				EXPECT_EQ(tails, 0u);
			}
		}
		EXPECT_EQ(threads, 2u);
	}
}

// A dense graph of tail calls: 30 layers of 4 functions, each tail-calling
// every function of the next layer (464 tail-call sites). main calls
// caller(), which calls into the first layer, and the program blocks below
// the last: between caller's frame and the last layer's lie 4^28 possible
// chains.
std::string layered_source()
{
	constexpr int kLayers = 30, kWidth = 4;
	std::string s = R"(#include <stdio.h>
#include <unistd.h>
static const char *ready;
volatile int sink;
__attribute__((noinline)) void block(int v)
{
	FILE *f = ready ? fopen(ready, "w") : 0;
	if (f) { fputs("ready", f); fclose(f); }
	sink = v;
	while (sink != -1)
		pause();
}
)";
	auto fn = [](int layer, int i) { return "f" + std::to_string(layer) + "_" + std::to_string(i); };
	for (int layer = kLayers - 1; layer >= 0; layer--) {
		for (int i = 0; i < kWidth; i++) {
			s += "__attribute__((noipa)) int " + fn(layer, i) + "(int a) { sink += " + std::to_string(i) + "; ";
			if (layer == kLayers - 1) {
				s += "block(a); return a + sink; }\n";
				continue;
			}
			s += "switch (sink & 3) {";
			for (int j = 0; j < kWidth; j++)
				s += (j + 1 < kWidth ? " case " + std::to_string(j) + ":" : std::string(" default:")) +
				    " return " + fn(layer + 1, j) + "(a + 1);";
			s += " } }\n";
		}
	}
	s += R"(__attribute__((noinline)) int caller(int a) { int r = f0_0(a); return r - 1; }
int main(int argc, char **argv)
{
	ready = argc > 2 ? argv[2] : 0;
	return caller(argc) - sink;
}
)";
	return s;
}

// The push counts of the tail-call searches, read from their debug lines;
// other debug lines are not even formatted.
struct SearchLog {
	static inline std::vector<std::string> lines;
	uint32_t saved_mask = vx_global_config.log_mask;
	vx_log_fn_t *saved_log = vx_global_config.log;

	SearchLog()
	{
		lines.clear();
		vx_global_config.log_mask = VX_LOG_DEBUG;
		vx_global_config.log = sink;
	}
	~SearchLog()
	{
		vx_global_config.log_mask = saved_mask;
		vx_global_config.log = saved_log;
	}
	static void sink(uint32_t, const char *format, ...)
	{
		if (strstr(format, "Tail-call search") == nullptr)
			return;
		va_list ap;
		va_start(ap, format);
		char buffer[256];
		vsnprintf(buffer, sizeof(buffer), format, ap);
		va_end(ap);
		lines.push_back(buffer);
	}
	static uint32_t most_pushes()
	{
		uint32_t most = 0;
		std::smatch m;
		for (const std::string &l : lines)
			if (std::regex_search(l, m, std::regex("pushed ([0-9]+) call sites")))
				most = std::max<uint32_t>(most, std::stoul(m[1]));
		return most;
	}
	static bool gave_up()
	{
		return std::any_of(lines.begin(), lines.end(), [](const std::string &l) { return l.find("gave up") != l.npos; });
	}
};

// The search through the dense graph: within the default chain limit of 8
// it ends on its own (4 + 16 + ... + 4^8 pushes) and finds no chain of 29;
// without a limit it stops at its budget and answers nothing. Either way
// the frames stay physical, and caller's frame and its callee carry no
// flag of the search.
TEST(FrameResolveTailCall, DenseGraphSearchStopsAtItsBudget)
{
	init_library();
	TempDir dir;
	SourceCore c = c_core(dir, "layers", "-O2 -g", CoreMode::sleep, layered_source().c_str());
	ASSERT_TRUE(c.core);
	for (uint32_t limit : {8u, 0u}) {
		SCOPED_TRACE("tailcall_limit " + std::to_string(limit));
		vx_process_options options{};
		options.use_subprogram_ranges = true;
		options.tailcall_limit = limit;
		CoreProcess cp(*c.core, c.program, &options);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		std::vector<ShownFrame> frames;
		SearchLog log;
		for (vx_thread *t = cp.process.threads; t != nullptr; t = t->linkage) {
			ThreadStack stack(t);
			auto shown = stack.resolve(kResolveAll);
			if (std::any_of(shown.begin(), shown.end(), [](const ShownFrame &f) { return f.name == "caller"; }))
				frames = shown;
		}
		ASSERT_FALSE(frames.empty());
		auto block = std::find_if(frames.begin(), frames.end(), [](const ShownFrame &f) { return f.name == "block"; });
		ASSERT_GE(frames.end() - block, 4);
		EXPECT_TRUE(std::regex_match(block[1].name, std::regex("f29_[0-3]"))) << block[1].name;
		EXPECT_EQ(block[2].name, "caller");
		EXPECT_EQ(block[3].name, "main");
		for (const ShownFrame &f : frames) {
			EXPECT_TRUE(f.physical) << f.name;
			EXPECT_EQ(f.flags & (VX_FRAME_F_TAIL_CALL | VX_FRAME_F_TAIL_CALLER), 0u) << f.name;
		}
		// A direct call marks its caller ambiguous; the search from caller
		// into the graph marks nothing.
		EXPECT_EQ(block[2].flags & VX_FRAME_F_AMBIGUOUS, 0u);
		if (limit == 8) {
			// Four tail calls out of each function, eight levels deep:
			// 4 + 4^2 + ... + 4^8 pushes, under the budget.
			EXPECT_EQ(SearchLog::most_pushes(), 87380u);
			EXPECT_FALSE(SearchLog::gave_up());
		} else {
			EXPECT_EQ(SearchLog::most_pushes(), 100000u);
			EXPECT_TRUE(SearchLog::gave_up());
		}
	}
}

} // namespace

namespace {

// abort() from the program: the kernel's core holds raise and
// pthread_kill's frames of Debian's libc, whose DWARF 5 (libc6-dbg, found
// by build id) keeps most of their variables in location lists.
const char *const kAbortSource = R"(#include <stdlib.h>
volatile int sink;
__attribute__((noinline)) void crash(int code)
{
	sink = code;
	abort();
}
int main(int argc, char **argv)
{
	(void)argv;
	crash(argc + 4);
	return sink;
}
)";

// Where gdb shows <optimized out> ours fails (with its message), and every
// number of ours is gdb's; the count of values compared.
size_t compare_frame(const GdbBtFrame &theirs, vx_frame *frame)
{
	Texts want = gdb_texts(theirs), got = our_texts(frame);
	size_t compared = 0;
	for (const auto &w : want) {
		if (w.second != "<optimized out>")
			continue;
		compared++;
		EXPECT_GE(got.count(w), want.count(w)) << w.first << ": gdb shows <optimized out>";
	}
	for (const auto &g : got) {
		if (g.second.empty() || g.second == "<optimized out>")
			continue;
		compared++;
		EXPECT_GE(want.count(g), got.count(g)) << g.first << " = " << g.second << " is not gdb's";
	}
	return compared;
}

// gdb shows a tail-call frame whose jump lies in an inlined call as one
// frame named by the inlined function; ours is the function (flag 4, named
// `function`) with that inline frame above it. Both are looked up inside
// the jump (its return address less one, also when the callee is the
// innermost frame): the first four frames against gdb's first three, and
// the count of values compare_frame compared in the two frames. The inline
// frame's position is gdb's tail-call frame's, not the physical frame's;
// the tail-call frame's is its call of the inline function, in the same
// file (and on `call_line` when given). The innermost frame's line is left
// to the caller: at libc's syscall return address the table has rows of two
// lines, and which one answers is the table's order.
size_t expect_inline_in_tail_frame(const std::vector<GdbBtFrame> &bt, const std::vector<ShownFrame> &ours,
    const std::string &function, const std::string &caller_prefix = "", unsigned long call_line = 0)
{
	if (bt.size() < 3 || ours.size() < 4) {
		ADD_FAILURE() << "too few frames: " << bt.size() << " of gdb's, " << ours.size() << " of ours";
		return 0;
	}
	auto at = [](const std::string &file, unsigned long line) { return file + ":" + std::to_string(line); };
	EXPECT_EQ((std::vector<std::string>{bt[0].file, at(bt[1].file, bt[1].line), at(bt[2].file, bt[2].line)}),
	    (std::vector<std::string>{ours[0].file, at(ours[1].file, ours[1].line), at(ours[3].file, ours[3].line)}));
	EXPECT_EQ(ours[2].file, bt[1].file);
	EXPECT_NE(ours[2].line, 0u);
	if (call_line != 0) {
		EXPECT_EQ(ours[2].line, call_line);
	}
	EXPECT_EQ((std::vector<std::string>{bt[0].name, bt[1].name, bt[2].name}),
	    (std::vector<std::string>{ours[0].name, ours[1].name, caller_prefix + ours[3].name}));
	EXPECT_EQ(ours[2].name, function);
	EXPECT_EQ(ours[2].flags & VX_FRAME_F_TAIL_CALL, VX_FRAME_F_TAIL_CALL);
	EXPECT_TRUE(!ours[1].physical && ours[1].frame->parent == ours[2].frame) << "not the tail-call frame's inline";
	SCOPED_TRACE("tail-call frame");
	return compare_frame(bt[1], ours[1].frame) + compare_frame(bt[1], ours[2].frame);
}

// A kernel core of a gcc -O2 program, to be compared with gdb over libc's
// own debugging information; why not, when gdb, libc6-dbg or the core is
// missing.
SourceCore libc_debug_core(const TempDir &dir, const std::string &name, const char *source, const std::string &flags)
{
	if (!have_tool("gdb"))
		return {{}, std::nullopt, "gdb is not installed"};
	if (run("dpkg-query -W -f='${Status}' libc6-dbg 2>/dev/null | grep -q 'ok installed'").status != 0)
		return {{}, std::nullopt, "libc6-dbg is not installed"};
	init_library();
	// Any crash mode: the kernel writes the core.
	return source_core(dir, name, "gcc", source, "-O2 -g" + flags, CoreMode::worker_crash);
}

// No frame or variable fails without a message, and libc's frames answer as
// compare_frame says. (The program's parameters are entry values of main's
// indirect call from libc, which gdb does not follow: not compared.) A
// frame is matched by name: gdb names libc's by their internal aliases,
// __GI_raise for raise.
TEST(FrameResolveLibc, AbortFramesAnswerAsGdbDoes)
{
	TempDir dir;
	SourceCore c = libc_debug_core(dir, "abort", kAbortSource, "");
	if (!c.core)
		GTEST_SKIP() << c.why;
	auto gdb = gdb_bt_full_text(c.program, *c.core, {});
	CoreProcess cp(*c.core, c.program);
	ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
	ASSERT_NE(cp.process.threads, nullptr);
	ThreadStack stack(cp.process.threads);
	std::vector<ShownFrame> ours = stack.resolve(kResolveAll);
	EXPECT_EQ(silent_failures(ours), std::vector<std::string>{});
	size_t compared = 0, next = 0;
	std::set<std::string> frames;
	for (const GdbBtFrame &theirs : gdb[cp.process.threads->tid]) {
		auto same = [&](const ShownFrame &f) { return f.name == theirs.name || "__GI_" + f.name == theirs.name; };
		auto it = std::find_if(ours.begin() + static_cast<long>(next), ours.end(), same);
		if (!theirs.source || it == ours.end() || theirs.name == "crash" || theirs.name == "main")
			continue;
		next = static_cast<size_t>(it - ours.begin()) + 1;
		SCOPED_TRACE(theirs.name);
		frames.insert(it->name);
		compared += compare_frame(theirs, it->frame);
	}
	EXPECT_TRUE(frames.count("raise") && frames.count("__pthread_kill_implementation")) << "libc frames unresolved";
	EXPECT_GE(compared, 8u);
	// raise calls __pthread_kill, whose inlined __pthread_kill_internal
	// tail-calls __pthread_kill_implementation.
	EXPECT_GE(expect_inline_in_tail_frame(gdb[cp.process.threads->tid], ours, "__pthread_kill", "__GI_"), 2u);
}

// libc's thread start lies in clone3.S, an assembler unit without labels
// whose code three subprograms of one range describe. The first thread
// walked in a fresh process resolves it as a later lookup does: its first
// lookup, through .debug_aranges, loads that unit and finds it there.
// (gdb's name, clone3, is neither of the unit's first nor of the process
// cache's pick: file and line are compared.)
TEST(FrameResolveLibc, ThreadStartResolvesOnItsFirstLookup)
{
	TempDir dir;
	SourceCore c = libc_debug_core(dir, "threads", kThreadedSource, " -pthread");
	if (!c.core)
		GTEST_SKIP() << c.why;
	auto gdb = gdb_bt_full_text(c.program, *c.core, {});
	CoreProcess cp(*c.core, c.program);
	ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
	size_t checked = 0;
	for (vx_thread *t = cp.process.threads; t != nullptr && checked == 0; t = t->linkage) {
		const std::vector<GdbBtFrame> &theirs = gdb[t->tid];
		if (theirs.empty() || theirs.back().file != "clone3.S")
			continue;
		SCOPED_TRACE("thread " + std::to_string(t->tid));
		ThreadStack stack(t);
		std::vector<ShownFrame> ours = stack.resolve(kResolveAll);
		ASSERT_FALSE(ours.empty());
		const ShownFrame &start = ours.back();
		EXPECT_EQ(start.frame->flags & VX_FRAME_F_FAILED, 0u) << vx_error_message(&start.frame->error);
		EXPECT_NE(start.name, "");
		EXPECT_EQ(start.file + ":" + std::to_string(start.line), "clone3.S:" + std::to_string(theirs.back().line));
		checked++;
	}
	EXPECT_EQ(checked, 1u) << "no thread gdb shows starting in clone3.S";
}


// f's nested block declares v again, and the crash is inside it.
const char *const kShadowSource = R"(int *volatile nullp;
volatile int sink;
__attribute__((noinline)) void f(int n)
{
	int v = n * 2;
	sink = v;
	{
		int v = n * 3;
		sink = v;
		*nullp = v;
	}
}
int main(int argc, char **argv)
{
	(void)argv;
	f(argc + 4);
	return sink;
}
)";

// A name looked up in a frame means the declaration its pc sees, as gdb's
// `print` in that frame has it, though the frame lists the enclosing
// declaration first: f's inner v (at -O2 the outer one is optimized out
// there), libc's sc_ret in pause (the cancellable-syscall wrapper's over
// the inner syscall's; the program's one thread blocks there) and ret in
// __pthread_kill_implementation (abort). Every core has one thread.
TEST(FrameVariableFind, ANameMeansTheDeclarationThePcSees)
{
	if (!have_tool("gdb"))
		GTEST_SKIP() << "gdb is not installed";
	init_library();
	bool libc_debug = run("dpkg-query -W -f='${Status}' libc6-dbg 2>/dev/null | grep -q 'ok installed'").status == 0;
	struct Case {
		const char *name, *compiler, *flags, *source;
		CoreMode mode;
		bool libc; // libc's variable: needs libc6-dbg
		const char *function, *variable;
	};
	const Case cases[] = {
	    {"shadow_gcc_o0", "gcc", "-O0 -g", kShadowSource, CoreMode::worker_crash, false, "f", "v"},
	    {"shadow_gcc_o2", "gcc", "-O2 -g", kShadowSource, CoreMode::worker_crash, false, "f", "v"},
	    {"shadow_gcc_o0_dwarf4", "gcc", "-O0 -gdwarf-4", kShadowSource, CoreMode::worker_crash, false, "f", "v"},
	    {"shadow_clang_o0", "clang-14", "-O0 -gdwarf-4", kShadowSource, CoreMode::worker_crash, false, "f", "v"},
	    {"pause", "gcc", "-O2 -g -pthread -DTHREADS=0", kThreadedSource, CoreMode::sleep, true, "pause", "sc_ret"},
	    {"abort", "gcc", "-O2 -g", kAbortSource, CoreMode::worker_crash, true, "__pthread_kill_implementation",
	        "ret"},
	};
	TempDir dir;
	size_t compared = 0;
	std::string skipped;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		if ((c.libc && !libc_debug) || !have_tool(c.compiler)) {
			skipped += std::string(" ") + c.name;
			continue;
		}
		SourceCore sc = source_core(dir, c.name, c.compiler, c.source, c.flags, c.mode);
		ASSERT_TRUE(sc.core) << sc.why;
		const std::string function = c.function, variable = c.variable;
		std::string want = gdb_prints(sc.program, *sc.core, {"frame function " + function, "print " + variable})[1];
		ASSERT_NE(want, "") << "gdb prints no " << variable;
		// A value, so that it tells the two declarations apart.
		ASSERT_NE(want, "<optimized out>");
		CoreProcess cp(*sc.core, sc.program);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		ASSERT_NE(cp.process.threads, nullptr);
		ThreadStack stack(cp.process.threads);
		std::vector<ShownFrame> ours = stack.resolve(kResolveAll);
		auto frame = std::find_if(ours.begin(), ours.end(),
		    [&](const ShownFrame &f) { return f.name == function || f.name == "__libc_" + function; });
		ASSERT_NE(frame, ours.end()) << "no frame " << function;
		vx_variable *v = vx_frame_variable_find(frame->frame, c.variable);
		ASSERT_NE(v, nullptr);
		EXPECT_EQ(our_text(v), want) << vx_error_message(&v->error);
		compared++;
	}
	// Every row runs where the set-up script has installed its tools.
	EXPECT_EQ(compared, std::size(cases)) << "skipped:" << skipped;
}

// clang-14 -O2 gives each element of a small volatile array a piece of its
// own, in reverse order on the stack: no one address holds the array.
const char *const kPiecesSource = R"(int *volatile nullp;
__attribute__((noinline)) int f(int n)
{
	volatile int vals[3];
	vals[0] = n;
	vals[1] = n * 2;
	vals[2] = n * 3;
	*nullp = vals[1];
	return vals[0] + vals[2];
}
int main(int argc, char **argv)
{
	(void)argv;
	return f(argc + 4);
}
)";

// An array in pieces fails as a structure in pieces does, never by reading
// its elements from address 0; gdb, which assembles the pieces, shows the
// variable is there to read.
TEST(FrameVariablePieces, AnArrayInPiecesFailsAsAStructureDoes)
{
	if (!have_tool("gdb") || !have_tool("clang-14") || !have_tool("llvm-dwarfdump-14"))
		GTEST_SKIP() << "gdb, clang-14 or llvm-dwarfdump-14 is not installed";
	init_library();
	TempDir dir;
	SourceCore sc = source_core(dir, "pieces", "clang-14", kPiecesSource, "-O2 -gdwarf-4", CoreMode::worker_crash);
	ASSERT_TRUE(sc.core) << sc.why;
	std::string dump = run("llvm-dwarfdump-14 --name=vals " + quote(sc.program.string())).out;
	ASSERT_NE(dump.find("DW_OP_piece 0x4, DW_OP_fbreg"), std::string::npos) << "not in pieces:\n" << dump;
	EXPECT_EQ(gdb_prints(sc.program, *sc.core, {"frame function f", "print vals"})[1], "{7, 14, 21}");
	CoreProcess cp(*sc.core, sc.program);
	ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
	ThreadStack stack(cp.process.threads);
	std::vector<ShownFrame> ours = stack.resolve(kResolveAll);
	auto frame = std::find_if(ours.begin(), ours.end(), [](const ShownFrame &f) { return f.name == "f"; });
	ASSERT_NE(frame, ours.end());
	vx_variable *vals = vx_frame_variable_find(frame->frame, "vals");
	ASSERT_NE(vals, nullptr);
	EXPECT_FALSE(vx_variable_value(vals));
	EXPECT_EQ(std::string(vx_error_message(&vals->error)), "no base address found: 0");
	vx_variable_array_iterator it;
	EXPECT_FALSE(vx_variable_array_iterator_init(&it, vals));
}

} // namespace

namespace {

// hop inlines stage, whose call of victim is a tail call, and keeps code
// past the jump; victim faults, so the tail-call frame's callee is the
// innermost frame. Past the jump a and b are in rdi and rsi (gcc and
// clang), which victim has overwritten; clang keeps b in rax up to the
// jump, and victim's rax is no value of hop's.
const char *const kInlineTailSource = R"(volatile int *volatile null_pointer;
volatile int sink;
__attribute__((noinline)) int victim(int v, int w)
{
	*null_pointer = v;
	return w + sink;
}
static int stage(int a)
{
	return victim(a * 3, a + sink);
}
__attribute__((noinline)) int hop(int a, int b)
{
	if (__builtin_expect(b > 100, 0))
		return b + sink;
	return stage(a + 1);
}
int main(int argc, char **argv)
{
	(void)argv;
	int r = hop(argc + 4, argc + 40);
	return r + sink;
}
)";

// The 1-based line of a source text where `text` first appears.
unsigned long source_line(const std::string &source, const std::string &text)
{
	size_t at = source.find(text);
	EXPECT_NE(at, std::string::npos) << text;
	return at == std::string::npos ? 0 : 1 + static_cast<unsigned long>(std::count(source.begin(),
	    source.begin() + static_cast<long>(at), '\n'));
}

// victim, stage inlined in hop's tail-call frame, main.
TEST(FrameResolveTailCall, InlinedCallMakingTheTailCallOfTheInnermostFrame)
{
	if (!have_tool("gdb"))
		GTEST_SKIP() << "gdb is not installed";
	init_library();
	unsigned long call_line = source_line(kInlineTailSource, "return stage(");
	for (const char *compiler : {"gcc -O2 -g", "gcc -O2 -gdwarf-4", "clang-14 -O2 -gdwarf-4"}) {
		SCOPED_TRACE(compiler);
		std::string cc(compiler), name = cc.substr(0, cc.find(' '));
		if (!have_tool(name))
			continue;
		TempDir dir;
		SourceCore c = source_core(dir, "inline_tail", name, kInlineTailSource, cc.substr(cc.find(' ') + 1),
		    CoreMode::worker_crash);
		ASSERT_TRUE(c.core) << c.why;
		auto gdb = gdb_bt_full_text(c.program, *c.core, {});
		CoreProcess cp(*c.core, c.program);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		ThreadStack stack(cp.process.threads);
		std::vector<ShownFrame> ours = stack.resolve(kResolveAll);
		EXPECT_EQ(silent_failures(ours), std::vector<std::string>{});
		EXPECT_GE(expect_inline_in_tail_frame(gdb[cp.process.threads->tid], ours, "hop", "", call_line), 2u);
		ASSERT_FALSE(ours.empty() || gdb[cp.process.threads->tid].empty());
		EXPECT_EQ(ours[0].line, gdb[cp.process.threads->tid][0].line);
		// A tail-call frame whose own pc has no line answers none, for
		// itself and its inline frame, rather than the physical frame's.
		ASSERT_GE(ours.size(), 4u);
		vx_frame *tail = ours[2].frame;
		uint64_t ip = tail->cursor.registers.ip;
		tail->cursor.registers.ip = 1;
		vx_resolver r{};
		const char *file = nullptr, *directory = nullptr;
		unsigned long line = 0;
		EXPECT_TRUE(vx_resolve_frame(&r, ours[3].frame, VX_RESOLVE_LINE) & VX_RESOLVE_LINE);
		EXPECT_TRUE(vx_resolver_line(&r, ours[3].frame, &file, &directory, &line));
		EXPECT_FALSE(vx_resolver_line(&r, tail, &file, &directory, &line));
		EXPECT_FALSE(vx_resolver_line(&r, ours[1].frame, &file, &directory, &line));
		tail->cursor.registers.ip = ip;
	}
}

} // namespace
