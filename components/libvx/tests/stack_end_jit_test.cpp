// End to end: code made at run time that calls back into C, where the map
// does not show it as code. A gcore core leaves out the page the program
// excluded from dumps; a JIT that keeps its code write-protected makes the
// page writable while its frames are live. The walk goes through the JIT
// frame to its C caller, main and _start, as eu-stack's does, live, in the
// kernel's core and in gcore's. A call's bytes on the stack of a thread not
// taken are no such code. And a Go program whose runtime.g0 lies in the
// bss past its file's last page still ends where the runtime began it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <sys/syscall.h>

#include "core_fixtures.h"
#include "elf_fixtures.h"
#include "live_child.h"
#include "stack_end_fixtures.h"
#include "unwind_fixtures.h"
#include "vx/internal/writable_code.h"
#include "vx/pmap.h"
#include "vx/resolve.h"

using namespace vxi::test;
namespace fs = std::filesystem;

namespace {

// argv[1] the ready path, argv[3] the mode: "dontdump" keeps the code's page
// out of dumps, "wx" makes it read-write from inside the callback; with
// "abort" the callback aborts, else it waits in pause(). The page (away
// from every other mapping, so that none merges with it) holds
// push %rbp; mov %rsp,%rbp; call *%rdi; pop %rbp; ret.
const char *const kJitSource = R"SRC(
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
static unsigned char *page;
static const char *mode = "";
static const unsigned char code[] = {0x55, 0x48, 0x89, 0xe5, 0xff, 0xd7, 0x5d, 0xc3};
__attribute__((noinline)) void callback(void)
{
	if (strstr(mode, "wx"))
		mprotect(page, 4096, PROT_READ | PROT_WRITE);
	if (strstr(mode, "abort"))
		abort();
	pause();
}
__attribute__((noinline)) void run_jit(void)
{
	((void (*)(void (*)(void)))page)(callback);
}
int main(int argc, char **argv)
{
	mode = argc > 3 ? argv[3] : "";
	page = mmap((void *)0x100000000000, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	memcpy(page, code, sizeof code);
	if (strstr(mode, "dontdump"))
		madvise(page, 4096, MADV_DONTDUMP);
	if (argc > 1 && argv[1][0] != '\0')
		close(open(argv[1], O_CREAT | O_WRONLY, 0644));
	run_jit();
	return 0;
}
)SRC";

constexpr const char kFlags[] = "-O0 -g -fno-omit-frame-pointer";

// The walk from callback on: the JIT frame ("??"), run_jit, main, ... and
// _start last.
void expect_through_the_jit_frame(const std::vector<std::string> &names)
{
	auto from = std::find(names.begin(), names.end(), "callback");
	ASSERT_NE(from, names.end()) << testing::PrintToString(names);
	std::vector<std::string> rest(from, names.end());
	ASSERT_GE(rest.size(), 5u) << testing::PrintToString(names);
	EXPECT_EQ(std::vector<std::string>(rest.begin(), rest.begin() + 4),
	    (std::vector<std::string>{"callback", "??", "run_jit", "main"}))
	    << testing::PrintToString(names);
	EXPECT_EQ(rest.back(), "_start") << testing::PrintToString(names);
}

class StackEndJitLive : public LiveSuite<StackEndJitLive> {
protected:
	static void SetUpTestSuite() { begin("jit_callback", kJitSource, kFlags); }
};

// Live: the page kept out of dumps is executable in the maps (the control);
// made read-write, it still holds the JIT frame's caller's call.
TEST_F(StackEndJitLive, WalkGoesThroughTheJitFrame)
{
	for (const char *mode : {"dontdump", "wx"}) {
		SCOPED_TRACE(mode);
		LiveChild child;
		ASSERT_TRUE(child.start(*program_, 0, mode));
		ASSERT_TRUE(wait_syscall(child.pid(), child.pid(), SYS_pause));
		std::map<pid_t, ThreadState> before = proc_thread_states(child.pid());
		vx_error error{};
		ASSERT_TRUE(attach(child.pid(), error)) << vx_error_message(&error);
		vx_thread *t = vx_process_thread_get(&process_, child.pid());
		ASSERT_NE(t, nullptr);
		expect_through_the_jit_frame(frame_names(t, stack_walk_pcs(t)));
		close();
		// Let go as it was, while this caller lives on.
		EXPECT_TRUE(wait_thread_states(child.pid(), before, 2000)) << testing::PrintToString(proc_thread_states(child.pid()));
	}
}

// Each of two threads keeps the bytes of a call on its own stack, as does
// an anonymous read-write page that is no thread's stack; the addresses
// after the three calls (page, first thread, second thread) are written to
// argv[1], the ready file, and every thread waits in pause().
const char *const kStackCallsSource = R"SRC(
#include <pthread.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>
static volatile unsigned long after_call[3];
static void *worker(void *arg)
{
	volatile unsigned char code[16] = {0xe8, 0, 0, 0, 0};
	after_call[(long)arg] = (unsigned long)&code[5];
	for (;;)
		pause();
	return arg;
}
int main(int argc, char **argv)
{
	unsigned char *page = mmap((void *)0x100000000000, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	page[0] = 0xe8;
	after_call[0] = (unsigned long)page + 5;
	pthread_t t;
	for (long i = 1; i <= 2; i++)
		pthread_create(&t, 0, worker, (void *)i);
	while (after_call[1] == 0 || after_call[2] == 0)
		usleep(1000);
	char tmp[4096];
	snprintf(tmp, sizeof tmp, "%s.tmp", argc > 1 ? argv[1] : "ready");
	FILE *f = fopen(tmp, "w");
	fprintf(f, "%lx %lx %lx\n", after_call[0], after_call[1], after_call[2]);
	fclose(f);
	rename(tmp, argc > 1 ? argv[1] : "ready");
	for (;;)
		pause();
}
)SRC";

class StackEndStacksLive : public LiveSuite<StackEndStacksLive> {
protected:
	static void SetUpTestSuite() { begin("stack_calls", kStackCallsSource, "-O0 -g -pthread"); }
};

// Attached to its main thread alone, the threads not taken still tell
// their stacks: a call's bytes there are no JIT code's, as they are in the
// page no thread is on.
TEST_F(StackEndStacksLive, StacksOfThreadsNotTakenHoldNoCode)
{
	LiveChild child;
	ASSERT_TRUE(child.start(*program_, 0));
	std::vector<pid_t> tasks = proc_tasks(child.pid());
	ASSERT_EQ(tasks.size(), 3u);
	for (pid_t tid : tasks)
		ASSERT_TRUE(wait_syscall(child.pid(), tid, SYS_pause)) << tid;
	uint64_t after_call[3] = {};
	std::ifstream(child.ready()) >> std::hex >> after_call[0] >> after_call[1] >> after_call[2];
	ASSERT_NE(after_call[2], 0u);
	pid_t only[] = {child.pid()};
	vx_process_options options = {};
	options.tid = only;
	options.n_tid = 1;
	vx_error error{};
	ASSERT_TRUE(attach(child.pid(), error, &options)) << vx_error_message(&error);
	ASSERT_EQ(process_.n_threads, 1u);
	vx_pmap *map = vx_pmap_get(&process_, VX_PMAP_EXECUTABLE);
	EXPECT_TRUE(vxi::unwind::returns_to_writable_code(&process_, map, after_call[0]));
	EXPECT_FALSE(vxi::unwind::returns_to_writable_code(&process_, map, after_call[1]));
	EXPECT_FALSE(vxi::unwind::returns_to_writable_code(&process_, map, after_call[2]));
}

// The program's core by the kernel (it aborts) or by gcore (it waits).
std::optional<fs::path> jit_core(const TempDir &dir, const fs::path &program, const std::string &mode, bool gcore,
    std::string *why)
{
	if (!gcore)
		return crash_core(dir, program, {"", "0", mode + "-abort"}, why);
	LiveChild child;
	if (!child.start(program, 0, mode.c_str()) || !wait_syscall(child.pid(), child.pid(), SYS_pause)) {
		*why = "the program did not wait";
		return std::nullopt;
	}
	return gcore_of(child.pid(), dir / ("jit." + mode), why);
}

// In every core: gcore leaves the page kept out of dumps out altogether
// (the kernel writes a header without bytes for it: the control), and
// both keep the read-write page. The walk is eu-stack's.
TEST(StackEndJitCore, WalkGoesThroughTheJitFrame)
{
	if (!have_tool("gcore") || !have_tool("eu-stack"))
		GTEST_SKIP() << "gdb (gcore) and eu-stack are needed";
	TempDir dir;
	fs::path program = dir / "jit_callback";
	ASSERT_TRUE(compile("gcc", kJitSource, kFlags, program));
	for (const char *mode : {"dontdump", "wx"})
		for (bool gcore : {false, true}) {
			SCOPED_TRACE(std::string(mode) + (gcore ? " gcore" : " kernel"));
			std::string why;
			auto core = jit_core(dir, program, mode, gcore, &why);
			ASSERT_TRUE(core) << why;
			CoreProcess cp(*core, program);
			ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
			vx_thread *t = vx_process_thread_get(&cp.process, cp.process.pid);
			ASSERT_NE(t, nullptr);
			std::vector<uint64_t> pcs = stack_walk_pcs(t);
			expect_through_the_jit_frame(frame_names(t, pcs));
			EXPECT_EQ(pcs, eu_stack_pcs(program, *core)[cp.process.pid]);
		}
}

// kGoIdleSource with 2.7 KB more initialised data: runtime.g0 (in the bss
// after it) moves past the file's last page into the anonymous bss.
std::string go_g0_in_bss_source()
{
	return std::string(kGoIdleSource) +
	    "var pad = [2764]byte{1, 2, 3}\n"
	    "func init() {\n\tif len(os.Args) > 9 {\n\t\tos.Stdout.Write(pad[:])\n\t}\n}\n";
}

class StackEndGoBssLive : public LiveSuite<StackEndGoBssLive> {
protected:
	static void SetUpTestSuite()
	{
		begin("goidle_bss", nullptr);
		if (have_tool("go")) {
			std::string why;
			EXPECT_TRUE(build_go(dir_, "goidle_bss", go_g0_in_bss_source(), &why)) << why;
		}
	}
};

// runtime.g0's address, as the program's symbol table gives it; 0 when not.
uint64_t g0_address(const fs::path &program)
{
	RunResult r = run("nm " + quote(program.string()));
	for (const std::string &line : lines_of(r.out))
		if (line.size() > 19 && line.substr(line.size() - 11) == " runtime.g0")
			return std::stoull(line.substr(0, 16), nullptr, 16);
	return 0;
}

// A writable anonymous mapping, no stack: a stale word into it after the
// runtime's first frame is still no caller, since it is the file's bss.
TEST_F(StackEndGoBssLive, MainThreadEndsAtTheRuntimesFirstFrame)
{
	if (!have_tool("go") || !have_tool("nm"))
		GTEST_SKIP() << "go (golang-go) and nm are needed";
	uint64_t g0 = g0_address(*program_);
	ASSERT_NE(g0, 0u);
	LiveChild child;
	ASSERT_TRUE(child.start(*program_, 0, nullptr, {}, kMoving));
	ASSERT_TRUE(wait_syscall(child.pid(), child.pid(), SYS_futex));
	vx_error error{};
	ASSERT_TRUE(attach(child.pid(), error)) << vx_error_message(&error);
	vx_pmap *map = vx_pmap_get(&process_, VX_PMAP_EXECUTABLE);
	const vx_pmap_entry *bss = vx_pmap_find(map, g0);
	ASSERT_TRUE(bss != nullptr && (bss->mode & VX_PMAP_MODE_ANON) && (bss->mode & VX_PMAP_MODE_WRITE))
	    << "runtime.g0 at " << std::hex << g0 << " lies in the anonymous bss";
	const vx_pmap_entry *data = vx_pmap_find(map, bss->base - 1);
	ASSERT_TRUE(data != nullptr && !(data->mode & VX_PMAP_MODE_ANON) && data->base + data->length == bss->base);
	expect_go_main_thread_ends_at_its_start(&process_, nullptr);
}

} // namespace
