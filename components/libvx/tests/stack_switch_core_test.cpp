// End to end: walks whose stack pointer moves down the stack it is on, or to
// another one, on purpose: a signal handler running on an alternate stack
// that is a local array of main (in the [stack] mapping, above the frames
// the signal interrupted), and a coroutine of makecontext that faults on a
// stack of its own, against gdb.
#include <gtest/gtest.h>

#include <string>

#include "core_fixtures.h"
#include "stack_end_fixtures.h"
#include "vx/frame.h"

using namespace vxi::test;
namespace fs = std::filesystem;

namespace {

const Build kBuilds[] = {{"gcc", "-O0"}, {"gcc", "-O2"}, {"clang-14", "-O2"}};

bool have_tools()
{
	return have_tool("gdb") && have_tool("clang-14");
}

// The handler faults in turn; the interrupted frames lie 25 calls below
// main, whose local array the handler runs on.
const char *const kAltStackInMainSource = R"SRC(
#include <signal.h>

volatile int *volatile null_pointer;
volatile int sink;

__attribute__((noinline)) void in_handler(int s) { sink = s; *null_pointer = s; }
void handler(int s) { in_handler(s); }

__attribute__((noinline)) int descend(int n)
{
	volatile char pad[32];
	pad[n & 31] = (char)n;
	if (n == 0)
		return *null_pointer;
	return descend(n - 1) + pad[(n * 7) & 31];
}

int main(void)
{
	char alternate[65536] __attribute__((aligned(16)));
	stack_t st = {0};
	st.ss_sp = alternate;
	st.ss_size = sizeof alternate;
	sigaltstack(&st, 0);
	struct sigaction sa = {0};
	sa.sa_handler = handler;
	sa.sa_flags = SA_ONSTACK;
	sigaction(SIGSEGV, &sa, 0);
	return descend(25) + sink;
}
)SRC";

// Out of the signal frame the walk goes down to the interrupted frames and
// up again through all of them to main and the entry point, as gdb's does.
TEST(StackSwitchCore, HandlerOnAnAlternateStackInMainWalksToTheEntryPoint)
{
	if (!have_tools())
		GTEST_SKIP() << "gdb and clang-14 are needed";
	TempDir dir;
	for (const Build &b : kBuilds) {
		SCOPED_TRACE(build_name(b));
		fs::path program;
		auto core = build_and_crash(dir, "altstack", kAltStackInMainSource, b, program);
		ASSERT_TRUE(core);
		// The handler, the trampoline, 26 frames of descend, main and the
		// three below it.
		EXPECT_GE(expect_walks_match_gdb(program, *core), 31u);
	}
}

// argv[1] says where the coroutine's stack is: "mmap" a mapping of its own,
// "heap" a malloc'd block among others.
const char *const kCoroutineSource = R"SRC(
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>

volatile int *volatile null_pointer;
volatile int sink;
static ucontext_t main_context, coroutine;

__attribute__((noinline)) void leaf(int n) { sink = n; *null_pointer = n; }
__attribute__((noinline)) void middle(int n) { leaf(n + 1); sink++; }
void entry(void) { middle(1); sink++; }

int main(int argc, char **argv)
{
	const size_t size = 65536;
	void *stack;
	if (argc > 1 && strcmp(argv[1], "heap") == 0)
		stack = malloc(size);
	else
		stack = mmap(0, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	getcontext(&coroutine);
	coroutine.uc_stack.ss_sp = stack;
	coroutine.uc_stack.ss_size = size;
	coroutine.uc_link = &main_context;
	makecontext(&coroutine, entry, 0);
	swapcontext(&main_context, &coroutine);
	return sink;
}
)SRC";

// The coroutine's frames up to __start_context, where its call-frame
// information ends the walk; gdb, looking the frame up a byte before it,
// finds no function there and walks on through the words above it, which
// are left out.
TEST(StackSwitchCore, CoroutineOnItsOwnStackEndsAtStartContext)
{
	if (!have_tools())
		GTEST_SKIP() << "gdb and clang-14 are needed";
	TempDir dir;
	for (const Build &b : kBuilds) {
		fs::path program = dir / ("coroutine" + build_name(b));
		ASSERT_TRUE(compile(b.compiler, kCoroutineSource, b.flags + " -g", program));
		for (const char *where : {"mmap", "heap"}) {
			SCOPED_TRACE(build_name(b) + " " + where);
			std::string why;
			auto core = crash_core(dir, program, {where}, &why);
			ASSERT_TRUE(core) << why;
			size_t n = expect_walks_match_gdb(program, *core, 256, [](std::vector<OracleFrame> &g) {
				auto entry = std::find_if(g.begin(), g.end(), [](const OracleFrame &f) { return f.name == "entry"; });
				if (entry != g.end() && entry + 1 != g.end())
					g.erase(entry + 2, g.end());
				return true;
			});
			EXPECT_EQ(n, 4u);
			CoreProcess cp(*core, program);
			ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
			vx_error e{};
			std::vector<WalkFrame> frames = walk_thread(cp.process.threads, &e);
			ASSERT_FALSE(frames.empty());
			vx_unwind_cursor cursor{};
			vx_unwind_cursor_init_process(&cursor, &cp.process);
			// makecontext makes __start_context's first byte the return
			// address: no call precedes it.
			const char *last = vx_symbol_name_address(&cursor, frames.back().pc);
			ASSERT_NE(last, nullptr) << describe(frames, {});
			EXPECT_STREQ(last, "__start_context");
		}
	}
}

} // namespace
