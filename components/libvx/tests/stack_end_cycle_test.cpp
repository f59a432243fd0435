// End to end: a frame-pointer chain that comes round again across two
// threads' stacks. f points its saved frame pointer at a frame record on
// another thread's stack that leads back to f's own record: the walk ends
// where a frame comes round, live and in the kernel's core, where gdb
// stops too.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <sys/syscall.h>

#include "core_fixtures.h"
#include "live_child.h"
#include "stack_end_fixtures.h"
#include "unwind_fixtures.h"

using namespace vxi::test;
namespace fs = std::filesystem;

namespace {

// argv[1] the ready path, argv[3] "crash" to fault in f, else f waits in
// pause(). The second thread keeps the frame record {f's frame, g's return
// address} on its stack; f's record then names it as g's frame.
const char *const kCycleSource = R"SRC(
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>
static void *volatile record;
volatile int sink;
static void *other(void *arg)
{
	void *volatile words[2] = {0, 0};
	record = (void *)words;
	for (;;)
		pause();
	return arg;
}
__attribute__((noinline)) void f(int crash)
{
	void **words = (void **)record;
	void **frame = (void **)__builtin_frame_address(0);
	words[0] = frame;
	words[1] = __builtin_return_address(0);
	frame[0] = words;
	if (crash)
		*(volatile int *)0 = 0;
	pause();
}
__attribute__((noinline)) void g(int crash)
{
	f(crash);
	sink++;
}
int main(int argc, char **argv)
{
	pthread_t t;
	pthread_create(&t, 0, other, 0);
	while (record == 0)
		usleep(1000);
	if (argc > 1 && argv[1][0] != '\0')
		close(open(argv[1], O_CREAT | O_WRONLY, 0644));
	g(argc > 3 && strcmp(argv[3], "crash") == 0);
	return sink;
}
)SRC";

constexpr const char kFlags[] = "-O0 -g -fno-omit-frame-pointer -pthread";

// The names of the main thread's stack walk.
std::vector<std::string> main_walk(vx_process *process)
{
	vx_thread *t = vx_process_thread_get(process, process->pid);
	EXPECT_NE(t, nullptr);
	return t != nullptr ? frame_names(t, stack_walk_pcs(t)) : std::vector<std::string>{};
}

class StackEndCycleLive : public LiveSuite<StackEndCycleLive> {
protected:
	static void SetUpTestSuite() { begin("cycle", kCycleSource, kFlags); }
};

TEST_F(StackEndCycleLive, WalkEndsWhereAFrameComesRound)
{
	LiveChild child;
	ASSERT_TRUE(child.start(*program_, 0, "pause"));
	ASSERT_TRUE(wait_syscall(child.pid(), child.pid(), SYS_pause));
	std::map<pid_t, ThreadState> before = proc_thread_states(child.pid());
	vx_error error{};
	ASSERT_TRUE(attach(child.pid(), error)) << vx_error_message(&error);
	EXPECT_EQ(main_walk(&process_), (std::vector<std::string>{"__libc_pause", "f", "g", "g"}));
	close();
	// Let go as it was, while this caller lives on.
	EXPECT_TRUE(wait_thread_states(child.pid(), before, 2000)) << testing::PrintToString(proc_thread_states(child.pid()));
}

TEST(StackEndCycleCore, WalkEndsWhereAFrameComesRound)
{
	TempDir dir;
	fs::path program = dir / "cycle";
	ASSERT_TRUE(compile("gcc", kCycleSource, kFlags, program));
	std::string why;
	auto core = crash_core(dir, program, {"", "0", "crash"}, &why);
	ASSERT_TRUE(core) << why;
	CoreProcess cp(*core, program);
	ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
	std::vector<std::string> ours = main_walk(&cp.process);
	EXPECT_EQ(ours, (std::vector<std::string>{"f", "g", "g"}));
	if (!have_tool("gdb"))
		return;
	// gdb stops one frame earlier ("previous frame inner to this frame").
	std::vector<OracleFrame> gdb = gdb_frames(program, *core, true)[cp.process.pid];
	std::vector<std::string> names;
	for (const OracleFrame &frame : gdb)
		names.push_back(frame.name);
	EXPECT_EQ(names, (std::vector<std::string>{"f", "g"}));
}

} // namespace
