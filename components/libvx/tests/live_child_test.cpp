// The live fixture hands a test its child only once every thread rests
// where the program leaves it: a test never compares two looks at a thread
// still on its way there.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <filesystem>
#include <string>

#include "fixture.h"
#include "live_child.h"

using namespace vxi::test;
namespace fs = std::filesystem;

namespace {

// Says READY, then works a while in every thread before it parks.
const char *const kLateSource = R"(#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>
static void work(void)
{
	struct timespec start, now;
	clock_gettime(CLOCK_MONOTONIC, &start);
	do
		clock_gettime(CLOCK_MONOTONIC, &now);
	while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 < 300);
}
static void *worker(void *arg)
{
	work();
	for (;;)
		pause();
	return arg;
}
int main(int argc, char **argv)
{
	(void)argc;
	pthread_t t;
	pthread_create(&t, 0, worker, 0);
	close(open(argv[1], O_CREAT | O_WRONLY, 0644));
	work();
	for (;;)
		pause();
}
)";

// How the mode leaves a thread: its state letter, or the system call it
// waits in.
std::string left(pid_t pid, pid_t tid)
{
	char state = proc_state(tid);
	if (state != 'S' && state != 'D')
		return std::string(1, state);
	return "call " + std::to_string(proc_syscall(pid, tid));
}

class LiveChildRest : public LiveSuite<LiveChildRest> {
protected:
	static void SetUpTestSuite()
	{
		begin("child", live_child_source());
		late_ = dir_.path() / "late";
		compile("gcc", kLateSource, "-O0 -pthread", late_);
	}
	static inline fs::path late_;
};

TEST_F(LiveChildRest, StartReturnsWithEveryThreadWhereTheProgramLeavesIt)
{
	const std::string pause = "call " + std::to_string(SYS_pause);
	struct Case {
		const char *name;
		bool late;
		const char *mode;
		std::string main, others;
	} cases[] = {
	    {"parked", false, nullptr, pause, pause},
	    {"parked late", true, nullptr, pause, pause},
	    {"raise", false, "raise", "T", "T"},
	    {"exit-main", false, "exit-main", "Z", pause},
	    {"segv", false, "segv", "call " + std::to_string(SYS_vfork), pause},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		LiveChild child;
		ASSERT_TRUE(child.start(c.late ? late_ : *program_, 2, c.mode));
		for (pid_t tid : proc_tasks(child.pid()))
			EXPECT_EQ(left(child.pid(), tid), tid == child.pid() ? c.main : c.others) << "thread " << tid;
	}
}

} // namespace
