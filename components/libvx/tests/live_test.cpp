// The live process target on children the tests start: every thread's
// registers against gdb, group-stops and signal-delivery-stops, the thread
// include list, a process exiting during the attach, a process that cannot
// stop, and the detach (or a failed attach) leaving each thread of a child
// as it was and untraced.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "fixture.h"
#include "live_child.h"
#include "vx/process.h"
#include "vx/register.h"
#include "vx/target_process.h"
#include "vx/vx.h"

namespace fs = std::filesystem;
using namespace vxi::test;

namespace {

class Live : public LiveSuite<Live> {
protected:
	static void SetUpTestSuite()
	{
		begin("child", live_child_source());
	}

	bool open(pid_t pid, const vx_process_options *options = nullptr)
	{
		vx_error error{};
		if (!attach(pid, error, options)) {
			ADD_FAILURE() << vx_error_message(&error);
			return false;
		}
		return true;
	}
};

// After the detach the child runs on, untraced.
void expect_released(pid_t pid)
{
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	for (pid_t tid : proc_tasks(pid)) {
		EXPECT_EQ(proc_tracer(tid), 0) << tid;
		char s = proc_state(tid);
		EXPECT_TRUE(s == 'S' || s == 'R') << tid << " state " << s;
	}
}

// gdb's registers of every thread: LWP -> name -> value.
std::map<pid_t, std::map<std::string, uint64_t>> gdb_registers(pid_t pid)
{
	RunResult r = run("gdb -nx -batch -p " + std::to_string(pid) + " -ex 'thread apply all info registers' 2>&1");
	std::map<pid_t, std::map<std::string, uint64_t>> out;
	std::istringstream in(r.out);
	static const std::regex head(R"(\(LWP (\d+)\))"), reg(R"(^(\w+)\s+0x([0-9a-f]+))");
	pid_t lwp = -1;
	std::smatch m;
	for (std::string line; std::getline(in, line);) {
		if (line.rfind("Thread ", 0) == 0 && std::regex_search(line, m, head))
			lwp = std::stoi(m[1]);
		else if (lwp > 0 && std::regex_search(line, m, reg))
			out[lwp][m[1]] = std::stoull(m[2], nullptr, 16);
	}
	return out;
}

TEST_F(Live, EveryThreadsRegistersMatchGdb)
{
	if (!have_tool("gdb"))
		GTEST_SKIP() << "gdb not installed";
	LiveChild child;
	ASSERT_TRUE(child.start(*program_, 4));
	ASSERT_TRUE(open(child.pid()));
	EXPECT_EQ(process_.n_threads, 5u);
	EXPECT_NE(process_.executable, nullptr);
	EXPECT_EQ(proc_state(child.pid()), 't');
	std::map<pid_t, vx_register_set> ours;
	for (vx_thread *t = process_.threads; t != nullptr; t = t->linkage)
		ours[t->tid] = t->cursor.registers;
	close();
	expect_released(child.pid());

	auto gdb = gdb_registers(child.pid());
	ASSERT_EQ(gdb.size(), ours.size());
	const vx_arch *arch = vx_arch_get_live();
	for (auto &[tid, set] : ours) {
		ASSERT_TRUE(gdb.count(tid)) << tid;
		auto &theirs = gdb[tid];
		int compared = 0;
		for (size_t id = 0; id < arch->n_registers; id++) {
			if (!vx_register_set_valid(&set, static_cast<vx_register_id_t>(id)))
				continue;
			auto it = theirs.find(arch->register_name_lut[id]);
			if (it == theirs.end())
				continue;
			EXPECT_EQ(set.md.gp[id], it->second) << tid << " " << arch->register_name_lut[id];
			compared++;
		}
		EXPECT_GE(compared, 17) << tid;
		EXPECT_EQ(set.ip, theirs["rip"]);
		EXPECT_EQ(set.sp, theirs["rsp"]);
	}
	expect_released(child.pid());
}

// A thread on its way out (the main thread that ended alone is one until
// the process ends) or gone refuses a tracer, and is told apart from one
// that lives.
TEST_F(Live, ThreadsOnTheirWayOutAreToldApart)
{
	LiveChild child;
	ASSERT_TRUE(child.start(*program_, 1, "exit-main"));
	std::vector<pid_t> tids = proc_tasks(child.pid());
	ASSERT_EQ(tids.size(), 2u);
	pid_t worker = tids[0] == child.pid() ? tids[1] : tids[0];
	struct Case {
		const char *name;
		pid_t tid;
		bool exiting;
	} cases[] = {
	    {"parked thread", worker, false},
	    {"main thread ended alone", child.pid(), true},
	    {"no such thread", child.pid() + 1000000, true},
	};
	for (const Case &c : cases)
		EXPECT_EQ(vx_target_process_os_exiting(child.pid(), c.tid), c.exiting) << c.name;
}

TEST_F(Live, GroupStopStaysThroughTheDetach)
{
	LiveChild child;
	ASSERT_TRUE(child.start(*program_, 2));
	kill(child.pid(), SIGTSTP);
	ASSERT_TRUE(proc_wait_state(child.pid(), 'T', 2000));
	ASSERT_TRUE(open(child.pid()));
	EXPECT_EQ(process_.n_threads, 3u);
	close();
	// Still stopped by the job-control signal, no signal sent to stop it
	// again, and no longer traced.
	EXPECT_TRUE(proc_wait_state(child.pid(), 'T', 2000));
	EXPECT_EQ(proc_tracer(child.pid()), 0);
	kill(child.pid(), SIGCONT);
	ASSERT_TRUE(proc_wait_state(child.pid(), 'S', 2000));
	expect_released(child.pid());
}

// A signal queued while the child waits in vfork (killable only): the
// attach waits for the vfork to end and races the signal's delivery. When
// the attach comes first, the signal is reported before the attach's stop
// and delivered at once; either way the signal is neither lost nor left
// behind, nor the child left stopped.
TEST_F(Live, SignalDeliveryStopDeliversTheSignalOnce)
{
	LiveChild child;
	ASSERT_TRUE(child.start(*program_, 0, "segv"));
	ASSERT_TRUE(proc_wait_state(child.pid(), 'D', 2000));
	// Sent to the thread itself, so that it queues beside the attach's
	// SIGSTOP and, as a synchronous signal, is taken first.
	syscall(SYS_tgkill, child.pid(), child.pid(), SIGSEGV);
	std::thread release([&] {
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		child.release();
	});
	vx_global_config.log_mask = getenv("VX_LIVE_LOG") ? ~0u : 0;
	bool opened = open(child.pid());
	release.join();
	ASSERT_TRUE(opened);
	close();
	// The handler ran and the child did not stop again.
	fs::path handled = child.ready();
	handled += ".segv";
	for (int i = 0; i < 2000 && !fs::exists(handled); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	EXPECT_TRUE(fs::exists(handled));
	expect_released(child.pid());
}

std::map<pid_t, ThreadState> all_threads(pid_t pid, ThreadState state)
{
	std::map<pid_t, ThreadState> out;
	for (pid_t tid : proc_tasks(pid))
		out[tid] = state;
	return out;
}

// Attached and released, or failing to attach after the attach's stop (an
// unwinder type that does not exist, refused once the process is read), a
// child comes back to what it was: each thread in the state it had and
// untraced, and still so two seconds later.
TEST_F(Live, AttachAndReleaseKeepEachThreadsState)
{
	struct Case {
		const char *name;
		int threads;
		const char *mode;
		bool sigstop;  // stopped by SIGSTOP before the attach
		bool failing;  // no such unwinder: the attach fails after the stop
	} cases[] = {
		{"sleeping, threaded", 3, nullptr, false, false},
		{"stopped by SIGSTOP", 2, nullptr, true, false},
		{"stopped by raise(SIGSTOP)", 2, "raise", false, false},
		{"sleeping, failed attach", 2, nullptr, false, true},
		{"stopped by SIGSTOP, failed attach", 2, nullptr, true, true},
	};
	constexpr size_t n = std::size(cases);
	LiveChild children[n];
	std::map<pid_t, ThreadState> before[n];
	for (size_t i = 0; i < n; i++) {
		const Case &c = cases[i];
		SCOPED_TRACE(c.name);
		LiveChild &child = children[i];
		ASSERT_TRUE(child.start(*program_, c.threads, c.mode));
		if (c.sigstop)
			kill(child.pid(), SIGSTOP);
		char state = c.sigstop || c.mode != nullptr ? 'T' : 'S';
		before[i] = all_threads(child.pid(), {state, 0});
		ASSERT_EQ(before[i].size(), static_cast<size_t>(c.threads + 1));
		ASSERT_TRUE(wait_thread_states(child.pid(), before[i], 2000));
		vx_error error{};
		if (c.failing) {
			vx_process_options options{};
			options.unwind_type = static_cast<vx_unwind_type>(VX_UNWIND_VX + 1);
			options.use_subprogram_ranges = true;
			options.tailcall_limit = 8;
			EXPECT_FALSE(attach(child.pid(), error, &options));
			EXPECT_STREQ(error.message, "Failed to initialize unwind cursor");
		} else {
			ASSERT_TRUE(attach(child.pid(), error)) << vx_error_message(&error);
			EXPECT_EQ(process_.n_threads, before[i].size());
			EXPECT_EQ(proc_thread_states(child.pid()), all_threads(child.pid(), {'t', getpid()}));
		}
		close();
		EXPECT_TRUE(wait_thread_states(child.pid(), before[i], 2000));
		EXPECT_EQ(proc_thread_states(child.pid()), before[i]);
	}
	std::this_thread::sleep_for(std::chrono::seconds(2));
	for (size_t i = 0; i < n; i++)
		EXPECT_EQ(proc_thread_states(children[i].pid()), before[i]) << cases[i].name;
}

// A parent waiting in vfork sleeps uninterruptibly until its child ends and
// cannot stop before: the attach fails without tracing or signalling
// anything, and the parent runs on once its child ends.
TEST_F(Live, VforkParentIsNotAttached)
{
	LiveChild child;
	ASSERT_TRUE(child.start(*program_, 2, "segv"));
	ASSERT_TRUE(proc_wait_state(child.pid(), 'D', 2000));
	std::map<pid_t, ThreadState> before = proc_thread_states(child.pid());
	vx_error error{};
	EXPECT_FALSE(attach(child.pid(), error));
	EXPECT_STREQ(error.message, "process in uninterruptible sleep");
	EXPECT_EQ(error.error, static_cast<uint64_t>(child.pid()));
	EXPECT_EQ(proc_thread_states(child.pid()), before);
	close();
	child.release();
	std::map<pid_t, ThreadState> running = all_threads(child.pid(), {'S', 0});
	EXPECT_TRUE(wait_thread_states(child.pid(), running, 2000));
	std::this_thread::sleep_for(std::chrono::seconds(2));
	EXPECT_EQ(proc_thread_states(child.pid()), running);
}

// Another process tracing threads, ended by its pid whatever happens.
class OtherTracer {
public:
	// Seizes tids from a child process: true once it holds them all.
	bool hold(const std::vector<pid_t> &tids)
	{
		int ready[2];
		if (pipe(ready) != 0)
			return false;
		pid_ = fork();
		if (pid_ == 0) {
			char ok = 'y';
			for (pid_t tid : tids)
				if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0)
					ok = 'n';
			if (write(ready[1], &ok, 1) != 1)
				_exit(1);
			for (;;)
				pause();
		}
		::close(ready[1]);
		char ok = 'n';
		bool held = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 'y';
		::close(ready[0]);
		return held;
	}
	pid_t pid() const { return pid_; }
	~OtherTracer()
	{
		if (pid_ > 0) {
			kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
		}
	}

private:
	pid_t pid_ = -1;
};

// This very thread tracing a thread of a child, as one left blocked by an
// earlier attach stays traced; let go whatever happens.
class SelfTracer {
public:
	bool hold(pid_t tid)
	{
		tid_ = ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) == 0 ? tid : -1;
		return tid_ > 0;
	}
	~SelfTracer()
	{
		// Only a thread in a stop can be detached.
		if (tid_ > 0 && ptrace(PTRACE_INTERRUPT, tid_, nullptr, nullptr) == 0 &&
		    waitpid(tid_, nullptr, __WALL) == tid_)
			ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
	}

private:
	pid_t tid_ = -1;
};

// Threads a tracer holds cannot be attached, the whole process (as
// `strace -f -p` holds it) or one thread, held by another process or still
// by this one: the attach fails naming the first held thread it meets and
// the tracer, in decimal, rather than succeeding with the thread missing,
// and leaves every thread as it was.
TEST_F(Live, ThreadTracedByAnotherTracerFailsTheAttach)
{
	LiveChild child;
	ASSERT_TRUE(child.start(*program_, 3));
	std::vector<pid_t> tasks = proc_tasks(child.pid());
	ASSERT_EQ(tasks.size(), 4u);
	// Each case: the threads held, the first of them the one named, and
	// whether this thread holds them.
	struct Case {
		std::vector<pid_t> held;
		bool self;
	};
	std::vector<Case> cases = {{tasks, false}, {{tasks[2]}, true}};
	for (pid_t tid : tasks)
		if (tid != child.pid())
			cases.push_back({{tid}, false});
	for (const Case &c : cases) {
		pid_t named = c.held[0];
		SCOPED_TRACE("threads held from " + std::to_string(named) + ", " + std::to_string(c.held.size()) +
		             (c.self ? " by this process" : ""));
		// Each thread back in pause after the last case's release.
		ASSERT_TRUE(child.settle());
		OtherTracer other;
		SelfTracer self;
		ASSERT_TRUE(c.self ? self.hold(named) : other.hold(c.held));
		std::map<pid_t, ThreadState> before = proc_thread_states(child.pid());
		vx_error error{};
		EXPECT_FALSE(attach(child.pid(), error));
		std::string thread = "thread " + std::to_string(named);
		std::string expected = c.self ? thread + " still traced by this process (" + std::to_string(getpid()) + ")"
		                              : thread + " traced by another tracer (process " +
		                                    std::to_string(other.pid()) + ")";
		EXPECT_STREQ(error.message, expected.c_str());
		EXPECT_EQ(error.error, static_cast<uint64_t>(named));
		close();
		EXPECT_TRUE(wait_thread_states(child.pid(), before, 2000))
		    << testing::PrintToString(proc_thread_states(child.pid())) << " was " << testing::PrintToString(before);
	}
	expect_released(child.pid());
}

// A process whose main thread has exited while its other threads run
// cannot be attached through its pid: the attach says so and names, in
// decimal, a thread that runs on; attached through it, the process's live
// threads are all there.
TEST_F(Live, ProcessWhoseMainThreadExitedNamesALiveThread)
{
	LiveChild child;
	ASSERT_TRUE(child.start(*program_, 2, "exit-main"));
	ASSERT_TRUE(proc_wait_state(child.pid(), 'Z', 2000));
	std::vector<pid_t> tasks = proc_tasks(child.pid());
	ASSERT_EQ(tasks.size(), 3u);
	std::map<pid_t, ThreadState> before = proc_thread_states(child.pid());
	vx_error error{};
	EXPECT_FALSE(attach(child.pid(), error));
	pid_t named = static_cast<pid_t>(error.error);
	EXPECT_NE(named, child.pid());
	EXPECT_TRUE(std::count(tasks.begin(), tasks.end(), named)) << named;
	std::string expected = "main thread of process " + std::to_string(child.pid()) +
	                       " exited while other threads run; attach one of them instead, such as " +
	                       std::to_string(named);
	EXPECT_STREQ(error.message, expected.c_str());
	close();
	EXPECT_EQ(proc_thread_states(child.pid()), before);

	ASSERT_TRUE(open(named));
	EXPECT_EQ(process_.n_threads, 2u);
	for (pid_t tid : tasks)
		EXPECT_EQ(vx_process_thread_get(&process_, tid) != nullptr, tid != child.pid()) << tid;
	close();
	EXPECT_TRUE(wait_thread_states(child.pid(), before, 2000));
}

// A second attach of an attached thread is a duplicate: no ptrace request,
// the thread list unchanged, and the thread still attached and stopped.
TEST_F(Live, SecondAttachOfAThreadIsADuplicate)
{
	LiveChild child;
	ASSERT_TRUE(child.start(*program_, 2));
	ASSERT_TRUE(open(child.pid()));
	std::vector<vx_thread *> list;
	for (vx_thread *t = process_.threads; t != nullptr; t = t->linkage)
		list.push_back(t);
	ASSERT_EQ(list.size(), 3u);
	for (vx_thread *thread : list) {
		pid_t tid = thread->tid;
		vx_error error{};
		EXPECT_FALSE(vx_process_thread_attach(&process_, tid, &error)) << tid;
		EXPECT_STREQ(error.message, "thread already exists");
		EXPECT_EQ(error.error, static_cast<uint64_t>(tid));
		EXPECT_EQ(vx_process_thread_get(&process_, tid), thread);
		EXPECT_EQ(proc_state(tid), 't') << tid;
		EXPECT_EQ(proc_tracer(tid), getpid()) << tid;
	}
	std::vector<vx_thread *> after;
	for (vx_thread *t = process_.threads; t != nullptr; t = t->linkage)
		after.push_back(t);
	EXPECT_EQ(after, list);
	EXPECT_EQ(process_.n_threads, 3u);
	close();
	expect_released(child.pid());
}

// The executable's path is the one /proc/PID/exe names (the real path, for
// a program started through a symlinked directory) and lives as long as the
// process object.
TEST_F(Live, ExecPathIsTheExecutablesRealPath)
{
	fs::path linked = dir_.path() / "linked";
	std::error_code ignored;
	fs::remove(linked, ignored);
	fs::create_directory_symlink(dir_.path(), linked);
	LiveChild child;
	ASSERT_TRUE(child.start(linked / program_->filename(), 1));
	ASSERT_TRUE(open(child.pid()));
	ASSERT_NE(process_.exec_path, nullptr);
	fs::path exe = fs::canonical("/proc/" + std::to_string(child.pid()) + "/exe");
	EXPECT_EQ(exe, fs::canonical(*program_));
	EXPECT_STREQ(process_.exec_path, exe.c_str());
	close();
	EXPECT_EQ(process_.exec_path, nullptr);
	expect_released(child.pid());
}

TEST_F(Live, IncludeListNamingOneThread)
{
	LiveChild child;
	ASSERT_TRUE(child.start(*program_, 3));
	std::vector<pid_t> tasks = proc_tasks(child.pid());
	ASSERT_EQ(tasks.size(), 4u);
	pid_t wanted = tasks[2];
	vx_process_options options{};
	options.tid = &wanted;
	options.n_tid = 1;
	ASSERT_TRUE(open(child.pid(), &options));
	ASSERT_EQ(process_.n_threads, 1u);
	EXPECT_EQ(process_.threads->tid, wanted);
	EXPECT_NE(process_.threads->cursor.registers.ip, 0u);
	// Only the process and that thread were traced.
	for (pid_t tid : tasks)
		EXPECT_EQ(proc_tracer(tid) != 0, tid == wanted || tid == child.pid()) << tid;
	close();
	expect_released(child.pid());
}

TEST_F(Live, ProcessExitingDuringAttachFails)
{
	LiveChild child;
	ASSERT_TRUE(child.start(*program_, 1));
	vx_error error{};
	ASSERT_TRUE(vx_target_process(&target_, child.pid(), nullptr, &error));
	opened_ = true;
	kill(child.pid(), SIGKILL);
	EXPECT_FALSE(vx_process_attach(&process_, &target_, nullptr, &error));
	EXPECT_NE(error.message, nullptr);
	child.end();
}

TEST_F(Live, EnvironmentAndMemory)
{
	LiveChild child;
	setenv("VX_LIVE_PROBE", "a=b", 1);
	ASSERT_TRUE(child.start(*program_, 1));
	unsetenv("VX_LIVE_PROBE");
	ASSERT_TRUE(open(child.pid()));
	const char *value = nullptr;
	vx_error error{};
	ASSERT_TRUE(vx_process_environ_lookup(&process_, "VX_LIVE_PROBE", &value, &error));
	ASSERT_NE(value, nullptr);
	EXPECT_STREQ(value, "a=b");
	// Bytes at a thread's pc through the process read, against the same
	// bytes read from /proc/PID/mem by hand.
	uint64_t ip = process_.threads->cursor.registers.ip;
	ASSERT_NE(ip, 0u);
	uint8_t ours[64] = {}, theirs[64] = {};
	ASSERT_EQ(vx_process_read(&process_, ip, ours, sizeof ours, &error), 64);
	int fd = ::open(("/proc/" + std::to_string(child.pid()) + "/mem").c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(pread(fd, theirs, sizeof theirs, static_cast<off_t>(ip)), 64);
	::close(fd);
	EXPECT_EQ(memcmp(ours, theirs, sizeof ours), 0);
	EXPECT_EQ(vx_process_read(&process_, 0, ours, 8, &error), -1);
}

TEST(LiveState, StatusLinesByTable)
{
	// The running test itself: its main thread is running or sleeping.
	vx_target_process_state state;
	vx_error error{};
	ASSERT_TRUE(vx_target_process_os_state(getpid(), &state, &error));
	EXPECT_TRUE(state == VX_TARGET_PROCESS_STATE_RUNNING || state == VX_TARGET_PROCESS_STATE_SLEEPING);
	EXPECT_FALSE(vx_target_process_os_state(0x7ffffff0, &state, &error));
	EXPECT_STREQ(error.message, "failed to open status file");
}

} // namespace

namespace {

TEST_F(Live, DetachFlagsSendStopOrContinue)
{
	LiveChild child;
	ASSERT_TRUE(child.start(*program_, 1));
	ASSERT_TRUE(open(child.pid()));
	close(VX_PROCESS_DETACH_F_STOP);
	EXPECT_TRUE(proc_wait_state(child.pid(), 'T', 2000));
	EXPECT_EQ(proc_tracer(child.pid()), 0);
	ASSERT_TRUE(open(child.pid()));
	// Stopped before the attach: it stays so unless continued.
	close(VX_PROCESS_DETACH_F_CONTINUE);
	expect_released(child.pid());
}

// A saved maps text read through the live target's reader, for a process
// of its own.
class LiveMaps : public ::testing::Test {
protected:
	void SetUp() override
	{
		vx_config config{};
		ASSERT_TRUE(vx_init(&config));
		target_.type = VX_TARGET_PROCESS;
		target_.adapter = &vx_target_implementations->adapter;
		process_.target.target = &target_;
		process_.pid = 1;
		ASSERT_TRUE(vx_target_default_pmaps_init(&process_));
		inited_ = true;
	}
	void TearDown() override { deinit(); }
	void deinit()
	{
		if (inited_)
			vx_target_default_pmaps_deinit(&process_);
		inited_ = false;
	}
	// Reads text as the saved maps of the process, its map then sorted.
	bool read(const std::string &text, vx_error &error)
	{
		write_file(dir_ / "maps", text);
		bool ok = vx_target_process_os_maps(&process_, (dir_ / "maps").c_str(), &error);
		vx_pmap_const(&process_.map);
		return ok;
	}

	TempDir dir_;
	vx_target target_{};
	vx_process process_{};
	bool inited_ = false;
};

TEST_F(LiveMaps, SavedTextModesAndPaths)
{
	vx_error error{};
	ASSERT_TRUE(read(
	    "7ffd10000000-7ffd10002000 r-xp 00000000 00:00 0                          [vdso]\n"
	    "\n"
	    "7ffd20000000-7ffd20001000 rw-p 00003000 08:01 1234                       /tmp/gone (deleted)\n"
	    "7ffd30000000-7ffd30021000 rw-p 00000000 00:00 0                          [stack]\n"
	    "a line without a range\n"
	    "7ffd40000000-7ffd40001000 r--s 00000000 00:00 0\n",
	    error));
	struct Case {
		uint64_t address;
		vx_pmap_mode_t mode;
		const char *path;
	} cases[] = {
		{0x7ffd10000000, 1 | 2 | 8 | 32 | 256, "[vdso]"},
		{0x7ffd20000000, 2 | 4 | 8, "/tmp/gone"}, // named as it was, not by the kernel's mark
		{0x7ffd30020fff, 2 | 4 | 8 | 32 | 64, "[stack]"},
		{0x7ffd40000000, 2 | 16 | 32, nullptr},
	};
	for (const Case &c : cases) {
		vx_pmap_entry *e = vx_pmap_find(&process_.map, c.address);
		ASSERT_NE(e, nullptr) << std::hex << c.address;
		EXPECT_EQ(e->mode, c.mode) << std::hex << c.address;
		if (c.path != nullptr) {
			EXPECT_STREQ(vx_pmap_entry_path(e), c.path);
		}
	}
	deinit();
	EXPECT_FALSE(vx_target_process_os_maps(&process_, (dir_ / "missing").c_str(), &error));
	EXPECT_STREQ(error.message, "failed to open maps file");
	// One that opens but cannot be read (a directory) is no empty map.
	ASSERT_TRUE(vx_target_default_pmaps_init(&process_));
	inited_ = true;
	EXPECT_FALSE(vx_target_process_os_maps(&process_, dir_.path().c_str(), &error));
	EXPECT_STREQ(error.message, "failed to read maps file");
}

// A maps line whose path is long enough for the whole line to be length
// bytes, mapped at address.
std::string long_line(uint64_t address, size_t length, std::string &path)
{
	char head[96];
	snprintf(head, sizeof head, "%" PRIx64 "-%" PRIx64 " r-xp 00000000 08:01 99 ", address, address + 0x1000);
	path = "/d";
	while (strlen(head) + path.size() + 221 < length)
		path += "/" + std::string(200, 'n');
	path += "/" + std::string(length - strlen(head) - path.size() - 9, 'x') + "/libx.so";
	return head + path + "\n";
}

// Lines longer than a page, and the names the kernel writes escaped or
// marked, read from a saved text: each keeps its name as written (the mark
// of a deleted file aside) and the lines after them are still read.
TEST_F(LiveMaps, SavedLinesOfAnyLengthKeepTheirNames)
{
	struct Case {
		uint64_t address;
		size_t length; // of a long line, 0 for a written one
		std::string line, path;
	} cases[] = {
	    {0x7f0000000000, 4123, {}, {}},
	    {0x7f0000010000, 5127, {}, {}},
	    {0x7f0000020000, 70000, {}, {}},
	    {0x7f0000030000, 0, "7f0000030000-7f0000031000 r-xp 00000000 08:01 7 /tmp/lib\\012x.so\n", "/tmp/lib\\012x.so"},
	    {0x7f0000040000, 0, "7f0000040000-7f0000041000 r-xp 00000000 08:01 8 /tmp/liby.so (deleted)\n", "/tmp/liby.so"},
	    {0x7f0000050000, 0, "7f0000050000-7f0000051000 r-xp 00000000 08:01 9 /tmp/after.so", "/tmp/after.so"},
	};
	std::string text;
	for (Case &c : cases)
		text += c.length != 0 ? long_line(c.address, c.length, c.path) : c.line;
	vx_error error{};
	EXPECT_TRUE(read(text, error)) << vx_error_message(&error);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.length != 0 ? std::to_string(c.length) + "-byte line" : c.path);
		vx_pmap_entry *e = vx_pmap_find(&process_.map, c.address);
		ASSERT_NE(e, nullptr);
		EXPECT_EQ(vx_pmap_entry_path(e), c.path);
	}
}

} // namespace

namespace {

// A process killed while attached: its threads end as zombies only this
// tracer may reap. The release takes them, so that its parent can reap the
// process, rather than leaving them held while the caller runs on.
TEST_F(Live, ProcessKilledWhileAttachedIsLeftToItsParent)
{
	for (int round = 0; round < 3; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		LiveChild child;
		ASSERT_TRUE(child.start(*program_, 3));
		pid_t pid = child.pid();
		ASSERT_TRUE(open(pid));
		kill(pid, SIGKILL);
		ASSERT_TRUE(proc_wait_state(pid, 'Z', 2000));
		close();
		// Reaped by the release, or now reapable by the parent alone.
		int status = 0;
		pid_t got = 0;
		for (int i = 0; i < 2000 && (got = waitpid(pid, &status, WNOHANG)) == 0; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		EXPECT_TRUE(got == pid || (got < 0 && errno == ECHILD)) << got;
		EXPECT_TRUE(proc_tasks(pid).empty());
	}
}

} // namespace
