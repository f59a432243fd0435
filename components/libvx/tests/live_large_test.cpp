// The live target on a process of 10,000 threads parked in pause(): the
// attach takes every thread, unwinds each and lets each go, in a time per
// thread about that of 2,000 threads.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "fixture.h"
#include "live_child.h"
#include "live_counted.h"
#include "vx/process.h"
#include "vx/vx.h"

namespace fs = std::filesystem;
using namespace vxi::test;
using Clock = std::chrono::steady_clock;

namespace {

long read_long(const char *path)
{
	std::ifstream in(path);
	long value = 0;
	in >> value;
	return value;
}

// Tasks this machine may still create, going by the kernel's limits and
// the number of tasks there are (the fourth field of loadavg, "running/all").
long tasks_left()
{
	std::ifstream in("/proc/loadavg");
	std::string a, b, c, counts;
	in >> a >> b >> c >> counts;
	long all = counts.find('/') != std::string::npos ? std::stol(counts.substr(counts.find('/') + 1)) : 0;
	long limit = std::min(read_long("/proc/sys/kernel/pid_max"), read_long("/proc/sys/kernel/threads-max"));
	struct rlimit r;
	if (getuid() != 0 && getrlimit(RLIMIT_NPROC, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
		limit = std::min(limit, static_cast<long>(r.rlim_cur));
	return limit - all;
}

class LiveLarge : public LiveSuite<LiveLarge> {
protected:
	static void SetUpTestSuite()
	{
		begin("counted", counted_child_source());
	}

	// Attaches, unwinds every one of n threads and releases them, twice;
	// returns the quicker attach's time.
	Clock::duration rounds(LiveChild &child, size_t n)
	{
		Clock::duration best = Clock::duration::max();
		for (int round = 0; round < 2; round++) {
			SCOPED_TRACE(std::to_string(n) + " threads, round " + std::to_string(round));
			auto start = Clock::now();
			vx_error error{};
			bool attached = attach(child.pid(), error);
			best = std::min(best, Clock::now() - start);
			EXPECT_TRUE(attached) << vx_error_message(&error);
			std::string why;
			EXPECT_TRUE(attached && every_thread_unwound(&process_, n, why)) << why;
			close();
			for (const auto &[tid, s] : proc_thread_states(child.pid())) {
				if (s.tracer != 0 || (s.state != 'S' && s.state != 'R')) {
					ADD_FAILURE() << "task " << tid << " " << s;
					break;
				}
			}
		}
		return best;
	}
};

TEST_F(LiveLarge, TenThousandThreadsAreAttachedUnwoundAndReleased)
{
	if (long left = tasks_left(); left < 11000)
		GTEST_SKIP() << "this machine's thread limit leaves room for " << left << " more tasks, fewer than 11,000";
	Clock::duration small, large;
	{
		LiveChild child;
		// Parked threads, the heartbeat's and the main one.
		ASSERT_TRUE(child.start(*program_, 1998, nullptr, {}, kCountedRests));
		small = rounds(child, 2000);
	}
	{
		LiveChild child;
		ASSERT_TRUE(child.start(*program_, 9998, nullptr, {}, kCountedRests));
		large = rounds(child, 10000);
	}
	// About flat per thread: the time of a square would be five times as
	// much per thread at five times the threads.
	printf("[ attach ] 2,000 threads %.0f ms, 10,000 threads %.0f ms\n",
	    std::chrono::duration<double, std::milli>(small).count(), std::chrono::duration<double, std::milli>(large).count());
	EXPECT_LT(large, small * 5 * 3);
}

} // namespace
