// The live target on a process one of whose threads reads a file of a slow
// FUSE file system: the attach's stop request makes the kernel ask the
// daemon to interrupt the read and wait, uninterruptibly, for its answer.
// Answered within the attach's deadline, the attach succeeds and leaves
// nothing behind; answered later, it fails naming the thread, which the
// next attach from the same thread lets go.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "fixture.h"
#include "live_child.h"
#include "live_counted.h"
#include "vx/process.h"
#include "vx/target_process.h"
#include "vx/vx.h"

namespace fs = std::filesystem;
using namespace vxi::test;
using Clock = std::chrono::steady_clock;

namespace {

// A FUSE daemon (libfuse3, low level) serving one file, "slow", whose reads
// are answered only once interrupted, and while READY.slow exists the
// number of milliseconds of argv[2] after that. argv[1] the READY path,
// argv[3] the mount point. Touches READY.read when a read comes and
// READY.answered when it is answered late.
const char *daemon_source()
{
	return R"(#define FUSE_USE_VERSION 34
#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char body[] = "hello\n";
static const char *ready;
static int delay_ms;

static void touch(const char *suffix)
{
	char path[4096];
	snprintf(path, sizeof path, "%s%s", ready, suffix);
	close(open(path, O_CREAT | O_WRONLY, 0644));
}
static int exists(const char *suffix)
{
	char path[4096];
	snprintf(path, sizeof path, "%s%s", ready, suffix);
	return access(path, F_OK) == 0;
}
static void attributes(fuse_ino_t ino, struct stat *st)
{
	memset(st, 0, sizeof *st);
	st->st_ino = ino;
	st->st_mode = ino == 1 ? S_IFDIR | 0755 : S_IFREG | 0444;
	st->st_nlink = ino == 1 ? 2 : 1;
	st->st_size = ino == 1 ? 0 : sizeof body - 1;
}
static void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
	if (parent != 1 || strcmp(name, "slow") != 0) {
		fuse_reply_err(req, ENOENT);
		return;
	}
	struct fuse_entry_param e;
	memset(&e, 0, sizeof e);
	e.ino = 2;
	attributes(2, &e.attr);
	fuse_reply_entry(req, &e);
}
static void op_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
	(void)fi;
	struct stat st;
	attributes(ino, &st);
	fuse_reply_attr(req, &st, 0);
}
static void op_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
	(void)ino;
	fi->direct_io = 1; // every read comes here
	fuse_reply_open(req, fi);
}
static void *answer(void *arg)
{
	fuse_req_t req = arg;
	while (!fuse_req_interrupted(req))
		usleep(1000);
	int late = exists(".slow");
	if (late)
		usleep(delay_ms * 1000);
	fuse_reply_buf(req, body, sizeof body - 1);
	if (late)
		touch(".answered");
	return 0;
}
static void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *fi)
{
	(void)ino; (void)size; (void)fi;
	if (off > 0) {
		fuse_reply_buf(req, 0, 0);
		return;
	}
	touch(".read");
	pthread_t t;
	pthread_create(&t, 0, answer, req);
	pthread_detach(t);
}

int main(int argc, char **argv)
{
	if (argc < 4)
		return 2;
	ready = argv[1];
	delay_ms = atoi(argv[2]);
	static const struct fuse_lowlevel_ops ops = {
		.lookup = op_lookup, .getattr = op_getattr, .open = op_open, .read = op_read,
	};
	char *words[] = {argv[0], 0};
	struct fuse_args args = FUSE_ARGS_INIT(1, words);
	struct fuse_session *se = fuse_session_new(&args, &ops, sizeof ops, 0);
	if (se == 0 || fuse_set_signal_handlers(se) != 0 || fuse_session_mount(se, argv[3]) != 0)
		return 3;
	touch("");
	fuse_session_loop(se);
	fuse_session_unmount(se);
	return 0;
}
)";
}

// The daemon and its mount, ended and unmounted at the end (after the
// readers, which must have been ended before).
class SlowFuse {
public:
	bool start(const fs::path &daemon, const fs::path &mount, int delay_ms)
	{
		mount_ = mount;
		fs::create_directories(mount);
		return daemon_.start(daemon, delay_ms, mount.c_str(), {}, kMoving);
	}
	~SlowFuse()
	{
		daemon_.end();
		if (!mount_.empty()) {
			umount2(mount_.c_str(), MNT_DETACH);
			std::error_code ignored;
			fs::remove(mount_, ignored);
		}
		for (const char *suffix : {".slow", ".read", ".answered"})
			remove_marker(suffix);
	}
	fs::path marker(const char *suffix) const
	{
		fs::path path = daemon_.ready();
		return path += suffix;
	}
	void remove_marker(const char *suffix) const
	{
		std::error_code ignored;
		fs::remove(marker(suffix), ignored);
	}
	bool wait_marker(const char *suffix, int ms) const
	{
		for (int i = 0; i < ms && !fs::exists(marker(suffix)); i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		return fs::exists(marker(suffix));
	}
	// Late answers (after the delay) while on.
	void slow(bool on) const
	{
		if (on)
			write_file(marker(".slow"), "");
		else
			remove_marker(".slow");
	}
	fs::path file() const { return mount_ / "slow"; }

private:
	LiveChild daemon_;
	fs::path mount_;
};

// The thread of pid named name, 0 when there is none.
pid_t thread_named(pid_t pid, const std::string &name)
{
	for (pid_t tid : proc_tasks(pid)) {
		std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm");
		std::string comm;
		if (std::getline(in, comm) && comm == name)
			return tid;
	}
	return 0;
}

class LiveFuse : public LiveSuite<LiveFuse> {
protected:
	static void SetUpTestSuite()
	{
		begin("counted", counted_child_source());
		if (access("/dev/fuse", R_OK | W_OK) != 0) {
			why_ = "/dev/fuse is not usable here";
			return;
		}
		RunResult flags = run("pkg-config --cflags --libs fuse3 2>/dev/null");
		if (flags.status != 0) {
			why_ = "libfuse3-dev (pkg-config fuse3) is not installed";
			return;
		}
		daemon_ = new fs::path(dir_.path() / "slowfs");
		std::string words = flags.out;
		words.erase(words.find_last_not_of(" \n") + 1);
		// The libraries after the source, which needs them.
		fs::path source = dir_.path() / "slowfs.c";
		write_file(source, daemon_source());
		RunResult built = run("gcc -O1 -pthread -o " + quote(daemon_->string()) + " " + quote(source.string()) + " " + words);
		ASSERT_EQ(built.status, 0) << built.err;
	}
	static void TearDownTestSuite()
	{
		LiveSuite::TearDownTestSuite();
		delete daemon_;
	}
	void SetUp() override
	{
		if (daemon_ == nullptr)
			GTEST_SKIP() << why_;
	}

	// Starts the daemon and a reader of its file, once the read is waiting.
	bool start(SlowFuse &fuse, LiveChild &reader, int delay_ms, const std::string &name)
	{
		if (!fuse.start(*daemon_, dir_.path() / ("mnt." + name), delay_ms))
			return false;
		setenv("VX_FUSE_FILE", fuse.file().c_str(), 1);
		bool started = reader.start(*program_, 2, "fuse", {}, kCountedRests);
		unsetenv("VX_FUSE_FILE");
		return started && fuse.wait_marker(".read", 5000);
	}
	// Every task of pid untraced and running or sleeping, no SIGCONT.
	static bool left_as_found(const LiveChild &child, std::string &why)
	{
		for (const auto &[tid, s] : proc_thread_states(child.pid())) {
			if (s.tracer != 0 || (s.state != 'S' && s.state != 'R' && s.state != 'D')) {
				why = "task " + std::to_string(tid) + " " + s.state + " traced by " + std::to_string(s.tracer);
				return false;
			}
		}
		if (ChildCounts n = counted_child_counts(child); n.conts != 0) {
			why = conts_text(n);
			return false;
		}
		return true;
	}

	static fs::path *daemon_;
	static std::string why_;
};

fs::path *LiveFuse::daemon_;
std::string LiveFuse::why_;

// Answered a few seconds after the interrupt (and, the control, at once):
// the attach waits, succeeds and unwinds every thread; after the release,
// and still once the delay has gone by again, nothing is stopped, traced or
// signalled, and a later attach sees every thread.
TEST_F(LiveFuse, ReadAnsweredWithinTheDeadlineIsWaitedFor)
{
	struct Case {
		const char *name;
		int delay_ms;
	} cases[] = {{"answered at once", 0}, {"answered after 2.5 s", 2500}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		SlowFuse fuse;
		LiveChild reader;
		ASSERT_TRUE(start(fuse, reader, c.delay_ms, std::to_string(&c - cases))) << "FUSE mount failed";
		for (int round = 0; round < 2; round++) {
			SCOPED_TRACE("round " + std::to_string(round));
			// The reader is back in its read (each attach has it answered).
			ASSERT_TRUE(fuse.wait_marker(".read", 5000));
			fuse.slow(true);
			auto begin = Clock::now();
			vx_error error{};
			ASSERT_TRUE(attach(reader.pid(), error)) << vx_error_message(&error);
			EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(c.delay_ms));
			std::string why;
			EXPECT_TRUE(every_thread_unwound(&process_, 5, why)) << why;
			fuse.remove_marker(".read");
			close();
			fuse.slow(false);
			EXPECT_TRUE(left_as_found(reader, why)) << why;
			std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms + 200));
			EXPECT_TRUE(left_as_found(reader, why)) << why << " (a while later)";
			ASSERT_TRUE(attach(reader.pid(), error)) << vx_error_message(&error);
			EXPECT_EQ(process_.n_threads, 5u);
			fuse.remove_marker(".read");
			close();
			EXPECT_TRUE(left_as_found(reader, why)) << why;
		}
		EXPECT_GT(counted_child_counts(reader).reads, 0);
		std::string why;
		EXPECT_TRUE(counted_child_stop(reader, 5000, why)) << why;
	}
}

// Answered only after the attach's deadline: the attach fails naming the
// reader, blocked in the kernel, every other thread let go; the reader,
// which cannot be let go before it stops, stops once answered and is let
// go by the next attach from this thread, which succeeds.
TEST_F(LiveFuse, ReadAnsweredAfterTheDeadlineFailsNamingTheThread)
{
	SlowFuse fuse;
	LiveChild reader;
	ASSERT_TRUE(start(fuse, reader, 10500, "late")) << "FUSE mount failed";
	pid_t blocked = thread_named(reader.pid(), "reader");
	ASSERT_NE(blocked, 0);
	fuse.slow(true);
	auto begin = Clock::now();
	vx_error error{};
	EXPECT_FALSE(attach(reader.pid(), error));
	auto spent = Clock::now() - begin;
	EXPECT_GE(spent, std::chrono::milliseconds(9900)); // the deadline is counted in whole ms
	EXPECT_LT(spent, std::chrono::milliseconds(12000)); // one deadline, not one a thread
	EXPECT_STREQ(error.message, vx_target_process_blocked_message);
	EXPECT_EQ(error.error, static_cast<uint64_t>(blocked));
	close();
	fuse.slow(false);
	for (const auto &[tid, s] : proc_thread_states(reader.pid())) {
		if (tid == blocked)
			EXPECT_EQ(s.tracer, getpid());
		else
			EXPECT_TRUE(s.tracer == 0 && (s.state == 'S' || s.state == 'R')) << tid << " " << s;
	}
	ASSERT_TRUE(fuse.wait_marker(".answered", 3000));
	EXPECT_TRUE(proc_wait_state(blocked, 't', 2000));
	ASSERT_TRUE(attach(reader.pid(), error)) << vx_error_message(&error);
	EXPECT_EQ(process_.n_threads, 5u);
	close();
	std::string why;
	EXPECT_TRUE(left_as_found(reader, why)) << why;
	EXPECT_TRUE(counted_child_stop(reader, 5000, why)) << why;
}

} // namespace
