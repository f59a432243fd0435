// The live target on a process whose cgroup is frozen (what a container
// pause does): attached, unwound and released like a running one while it
// stays frozen, it runs after the thaw as if never attached, with no
// SIGCONT received and a stop signal sent while it was paused still
// taken. Under the cgroup v1 freezer the attach is refused at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "fixture.h"
#include "live_child.h"
#include "live_counted.h"
#include "vx/process.h"
#include "vx/vx.h"

namespace fs = std::filesystem;
using namespace vxi::test;
using Clock = std::chrono::steady_clock;

namespace {

// The mount point of the first file system of a type whose options hold
// option (empty for any); empty when there is none.
std::string mount_of(const std::string &type, const std::string &option)
{
	std::ifstream in("/proc/self/mounts");
	for (std::string line; std::getline(in, line);) {
		std::istringstream fields(line);
		std::string source, point, fstype, options;
		fields >> source >> point >> fstype >> options;
		if (fstype == type && (option.empty() || ("," + options + ",").find("," + option + ",") != std::string::npos))
			return point;
	}
	return {};
}

bool read_has(const fs::path &path, const std::string &text)
{
	std::ifstream in(path);
	std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	return all.find(text) != std::string::npos;
}

bool write_text(const fs::path &path, const std::string &text)
{
	std::ofstream out(path);
	out << text;
	out.flush();
	return static_cast<bool>(out);
}

// A cgroup of its own, v2 (cgroup.freeze) or v1 (the freezer hierarchy),
// thawed and removed at the end; its tasks must have been ended before.
class FreezerCgroup {
public:
	explicit FreezerCgroup(bool v2) : v2_(v2)
	{
		std::string root = v2 ? mount_of("cgroup2", "") : mount_of("cgroup", "freezer");
		if (root.empty())
			return;
		static int serial;
		fs::path dir = fs::path(root) / ("vx-live-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
		std::error_code error;
		if (fs::create_directory(dir, error))
			dir_ = dir;
	}
	~FreezerCgroup()
	{
		if (dir_.empty())
			return;
		freeze(false);
		std::error_code error;
		for (int i = 0; i < 1000 && !fs::remove(dir_, error); i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	bool usable() const { return !dir_.empty(); }
	bool add(pid_t pid) { return write_text(dir_ / "cgroup.procs", std::to_string(pid)); }
	// Asks for the freeze or thaw; waiting, until it is in effect.
	bool freeze(bool on, bool wait = true)
	{
		bool asked = v2_ ? write_text(dir_ / "cgroup.freeze", on ? "1" : "0")
		                 : write_text(dir_ / "freezer.state", on ? "FROZEN" : "THAWED");
		for (int i = 0; asked && wait && i < 2000 && frozen() != on; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		return asked && (!wait || frozen() == on);
	}
	bool frozen() const
	{
		return v2_ ? read_has(dir_ / "cgroup.events", "frozen 1") : read_has(dir_ / "freezer.state", "FROZEN");
	}

private:
	bool v2_;
	fs::path dir_;
};

class LiveFreeze : public LiveSuite<LiveFreeze> {
protected:
	static void SetUpTestSuite()
	{
		begin("counted", counted_child_source());
	}

	// Every task of pid untraced and in state (one of states).
	static bool tasks_are(pid_t pid, const std::string &states, std::string &why)
	{
		for (const auto &[tid, s] : proc_thread_states(pid)) {
			if (s.tracer != 0 || states.find(s.state) == std::string::npos) {
				why = "task " + std::to_string(tid) + " " + s.state + " traced by " + std::to_string(s.tracer);
				return false;
			}
		}
		return true;
	}
	// Starts the child, with threads parked threads, in the cgroup.
	static bool start_in(FreezerCgroup &cgroup, LiveChild &child, int threads)
	{
		return child.start(*program_, threads, nullptr, {}, kCountedRests) && cgroup.add(child.pid());
	}
	// Polls up to 2 s until every task of pid is untraced and in state (one
	// of states): tasks let go or thawed take a moment to settle.
	static bool tasks_become(pid_t pid, const std::string &states, std::string &why)
	{
		for (int i = 0; i < 2000 && !tasks_are(pid, states, why); i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		return tasks_are(pid, states, why);
	}
	// After the thaw: the heartbeats rise again and no SIGCONT came.
	static bool runs_unsignalled(LiveChild &child, std::string &why)
	{
		long beats = counted_child_counts(child).beats;
		for (int i = 0; i < 2000 && counted_child_counts(child).beats <= beats; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		ChildCounts n = counted_child_counts(child);
		if (n.beats <= beats)
			why = "no heartbeat after the thaw";
		else if (n.conts != 0)
			why = conts_text(n);
		return n.beats > beats && n.conts == 0 && tasks_are(child.pid(), "SR", why);
	}
};

#define NEED_CGROUP(cgroup, what)                                                                                    \
	if (!(cgroup).usable())                                                                                          \
	GTEST_SKIP() << what " is not mounted or no cgroup can be made in it here"

// Frozen before each attach: the attach succeeds, every thread is unwound,
// the cgroup stays frozen through the release, and after the thaw the
// program runs unsignalled and exits 0 when told.
TEST_F(LiveFreeze, FrozenProcessIsAttachedAndStaysFrozen)
{
	FreezerCgroup cgroup(true);
	NEED_CGROUP(cgroup, "cgroup v2");
	LiveChild child;
	ASSERT_TRUE(start_in(cgroup, child, 4));
	for (int round = 0; round < 5; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		ASSERT_TRUE(cgroup.freeze(true));
		auto start = Clock::now();
		vx_error error{};
		ASSERT_TRUE(attach(child.pid(), error)) << vx_error_message(&error);
		EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
		std::string why;
		EXPECT_TRUE(every_thread_unwound(&process_, 6, why)) << why;
		close();
		// Let go, each task goes back to its frozen sleep.
		EXPECT_TRUE(tasks_become(child.pid(), "S", why)) << why;
		EXPECT_TRUE(cgroup.frozen());
		ASSERT_TRUE(cgroup.freeze(false));
		EXPECT_TRUE(runs_unsignalled(child, why)) << why;
	}
	std::string why;
	EXPECT_TRUE(counted_child_stop(child, 5000, why)) << why;
}

// A stop signal sent while the program is paused stops it after the thaw,
// attached meanwhile or not (the control), and nothing else is sent: the
// SIGCONT that resumes it is the first it receives.
TEST_F(LiveFreeze, StopSentWhilePausedStillStopsAfterTheThaw)
{
	FreezerCgroup probe(true);
	NEED_CGROUP(probe, "cgroup v2");
	struct Case {
		int signal;
		bool attached;
	} cases[] = {{SIGSTOP, false}, {SIGSTOP, true}, {SIGTSTP, false}, {SIGTSTP, true}};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.attached ? ", attached" : ", not attached"));
		for (int round = 0; round < 2; round++) {
			FreezerCgroup cgroup(true);
			LiveChild child;
			ASSERT_TRUE(start_in(cgroup, child, 2));
			ASSERT_TRUE(cgroup.freeze(true));
			kill(child.pid(), c.signal);
			if (c.attached) {
				vx_error error{};
				ASSERT_TRUE(attach(child.pid(), error)) << vx_error_message(&error);
				close();
			}
			ASSERT_TRUE(cgroup.freeze(false));
			std::string why;
			EXPECT_TRUE(tasks_become(child.pid(), "T", why)) << why;
			ChildCounts thawed = counted_child_counts(child);
			EXPECT_EQ(thawed.conts, 0) << conts_text(thawed);
			kill(child.pid(), SIGCONT);
			for (int i = 0; i < 2000 && counted_child_counts(child).conts == 0; i++)
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			// The one SIGCONT is the test's kill, nothing else's.
			ChildCounts n = counted_child_counts(child);
			EXPECT_EQ(n.conts, 1) << conts_text(n);
			EXPECT_EQ(n.cont_code, SI_USER);
			EXPECT_EQ(n.cont_pid, getpid());
			EXPECT_TRUE(counted_child_stop(child, 5000, why)) << why;
		}
	}
}

// A freeze landing at any moment of the attach of a 50-thread program: the
// attach and release end within the whole-process budget, not a wait per
// thread, and leave the program unsignalled.
TEST_F(LiveFreeze, FreezeDuringTheAttachEndsWithinTheBudget)
{
	FreezerCgroup cgroup(true);
	NEED_CGROUP(cgroup, "cgroup v2");
	LiveChild child;
	ASSERT_TRUE(start_in(cgroup, child, 48));
	std::mt19937 random(7);
	for (int round = 0; round < 20; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 4000)(random));
		std::thread freezer([&] {
			std::this_thread::sleep_for(delay);
			cgroup.freeze(true, false);
		});
		auto start = Clock::now();
		vx_error error{};
		bool attached = attach(child.pid(), error);
		close();
		auto spent = Clock::now() - start;
		freezer.join();
		EXPECT_TRUE(attached) << vx_error_message(&error);
		EXPECT_LT(spent, std::chrono::seconds(3));
		ASSERT_TRUE(cgroup.freeze(true));
		ASSERT_TRUE(cgroup.freeze(false));
		std::string why;
		EXPECT_TRUE(runs_unsignalled(child, why)) << why;
	}
}

// Under the cgroup v1 freezer a frozen task sleeps uninterruptibly and
// takes no stop until thawed: refused at once, naming the freezer, and
// left as it was.
TEST_F(LiveFreeze, V1FrozenProcessIsRefusedAtOnce)
{
	FreezerCgroup cgroup(false);
	NEED_CGROUP(cgroup, "the cgroup v1 freezer");
	LiveChild child;
	ASSERT_TRUE(start_in(cgroup, child, 2));
	ASSERT_TRUE(cgroup.freeze(true));
	std::map<pid_t, ThreadState> before = proc_thread_states(child.pid());
	auto start = Clock::now();
	vx_error error{};
	EXPECT_FALSE(attach(child.pid(), error));
	EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
	EXPECT_STREQ(error.message, "process frozen by the cgroup v1 freezer");
	close();
	EXPECT_EQ(proc_thread_states(child.pid()), before);
	ASSERT_TRUE(cgroup.freeze(false));
	std::string why;
	EXPECT_TRUE(runs_unsignalled(child, why)) << why;
}

} // namespace
