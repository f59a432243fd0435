#include "live_child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "fixture.h"
#include "vx/vx.h"

namespace fs = std::filesystem;

namespace vxi::test {

const char *live_child_source()
{
	return R"(#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

__thread int tls_var;
static int started;
static char segv_path[4096];

static void touch(const char *path) { close(open(path, O_CREAT | O_WRONLY, 0644)); }
static void on_segv(int s) { (void)s; touch(segv_path); }

__attribute__((noinline)) void park(void) { for (;;) pause(); }

static void *worker(void *arg)
{
	tls_var = (int)(long)arg + 1;
	__atomic_add_fetch(&started, 1, __ATOMIC_SEQ_CST);
	park();
	return 0;
}

int main(int argc, char **argv)
{
	int n = atoi(argv[2]);
	pthread_t t;
	tls_var = 1000;
	for (int i = 0; i < n; i++)
		pthread_create(&t, 0, worker, (void *)(long)(i + 1));
	while (__atomic_load_n(&started, __ATOMIC_SEQ_CST) < n)
		usleep(1000);
	if (argc > 3 && strcmp(argv[3], "segv") == 0) {
		char go[4096];
		strcpy(segv_path, argv[1]); strcat(segv_path, ".segv");
		strcpy(go, argv[1]); strcat(go, ".go");
		signal(SIGSEGV, on_segv);
		pid_t waiter = vfork();
		if (waiter == 0) {
			/* The parent waits here, killable only, while signals queue. */
			touch(argv[1]);
			for (int i = 0; i < 10000 && access(go, F_OK) != 0; i++)
				usleep(1000);
			_exit(0);
		}
		waitpid(waiter, 0, 0);
		park();
	}
	touch(argv[1]);
	if (argc > 3 && strcmp(argv[3], "raise") == 0)
		raise(SIGSTOP);
	if (argc > 3 && strcmp(argv[3], "exit-main") == 0)
		pthread_exit(0);
	park();
}
)";
}

bool LiveChild::start(const fs::path &program, int threads, const char *mode, const std::vector<std::string> &prefix,
    const Rests &rests)
{
	ready_ = program;
	ready_ += ".ready." + std::to_string(getpid()) + "." + std::to_string(reinterpret_cast<uintptr_t>(this));
	fs::remove(ready_);
	std::string n = std::to_string(threads);
	pid_ = fork();
	if (pid_ == 0) {
		// A group of its own whose parent is in another group of the
		// session: job-control stops are then never dropped as they are
		// in an orphaned group (CI runs without a terminal).
		setpgid(0, 0);
		std::vector<const char *> argv;
		for (const std::string &word : prefix)
			argv.push_back(word.c_str());
		for (const char *word : {program.c_str(), ready_.c_str(), n.c_str(), mode})
			argv.push_back(word);
		argv.push_back(nullptr);
		execvp(argv[0], const_cast<char **>(argv.data()));
		_exit(127);
	}
	for (int i = 0; i < 5000; i++) {
		if (fs::exists(ready_))
			return settle(rests);
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	ADD_FAILURE() << "child never became ready";
	return false;
}

std::string proc_text(const std::string &path);

namespace {

// The process the program runs in: pid, or, while pid is one thread waiting
// for its only child (unshare --fork, a shell), that child's, followed down.
pid_t program_process(pid_t pid)
{
	for (int level = 0; level < 8 && proc_tasks(pid).size() == 1 && proc_syscall(pid, pid) == SYS_wait4; level++) {
		std::istringstream in(proc_text("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
		pid_t child = 0, other = 0;
		if (!(in >> child) || in >> other)
			break;
		pid = child;
	}
	return pid;
}

// Every thread of pid rests: blocked in one of rests, ended, or stopped (and
// then all of them, the group stop done). Otherwise why names one that does
// not.
bool resting(pid_t pid, const Rests &rests, std::string &why)
{
	std::vector<pid_t> tasks = proc_tasks(pid);
	size_t stopped = 0, ended = 0;
	for (pid_t tid : tasks) {
		char state = proc_state(tid);
		long call = proc_syscall(pid, tid);
		if (state == 'T' || state == 't')
			stopped++;
		else if (state == 'Z' || state == 'X' || state == '?')
			ended++;
		else if (std::find(rests.begin(), rests.end(), call) == rests.end())
			why = "thread " + std::to_string(tid) + " " + state + " in system call " + std::to_string(call);
	}
	if (why.empty() && stopped != 0 && stopped + ended != tasks.size())
		why = std::to_string(stopped) + " of " + std::to_string(tasks.size()) + " threads stopped";
	if (why.empty() && ended == tasks.size())
		why = "the program ended";
	return why.empty();
}

} // namespace

bool LiveChild::settle(const Rests &rests)
{
	if (rests.empty())
		return true;
	std::string why;
	// Bounded for a loaded machine and 10,000 threads read each time.
	for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);;) {
		why.clear();
		pid_t program = program_process(pid_);
		if (resting(program, rests, why))
			return true;
		if (proc_tasks(program).empty() || std::chrono::steady_clock::now() > end)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	ADD_FAILURE() << "the child's threads never rested where the program leaves them: " << why;
	return false;
}

namespace {

// The processes below pid, each thread's children and theirs.
std::vector<pid_t> descendants(pid_t pid)
{
	std::vector<pid_t> all;
	for (pid_t tid : proc_tasks(pid)) {
		std::istringstream in(proc_text("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/children"));
		for (pid_t child; in >> child;) {
			all.push_back(child);
			std::vector<pid_t> more = descendants(child);
			all.insert(all.end(), more.begin(), more.end());
		}
	}
	return all;
}

} // namespace

bool LiveChild::reap(int ms, int &status)
{
	for (int i = 0; pid_ > 0 && i <= ms; i++) {
		if (waitpid(pid_, &status, WNOHANG) == pid_) {
			pid_ = -1;
			return true;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return false;
}

void LiveChild::release()
{
	fs::path go = ready_;
	go += ".go";
	write_file(go, "");
}

void LiveChild::end()
{
	if (pid_ <= 0)
		return;
	release();
	// Its own children too (the "segv" mode's vfork child, a prefix's
	// program), which would otherwise outlive it.
	std::vector<pid_t> below = descendants(pid_);
	kill(pid_, SIGKILL);
	for (pid_t p : below)
		kill(p, SIGKILL);
	// Threads still traced by this process must be reaped one by one before
	// the leader can be.
	for (;;) {
		pid_t got = waitpid(-1, nullptr, __WALL);
		if (got == pid_ || (got < 0 && errno != EINTR))
			break;
	}
	pid_ = -1;
	std::error_code ignored;
	for (const char *suffix : {"", ".go", ".segv", ".counts", ".stop", ".exit"}) {
		fs::path p = ready_;
		p += suffix;
		fs::remove(p, ignored);
	}
}

LiveChild::~LiveChild()
{
	end();
}

bool LiveSession::attach(pid_t pid, vx_error &error, const vx_process_options *options)
{
	if (!vx_target_process(&target_, pid, nullptr, &error))
		return false;
	opened_ = true;
	if (!vx_process_attach(&process_, &target_, options, &error))
		return false;
	attached_ = true;
	return true;
}

void LiveSession::close(int flags)
{
	vx_error error{};
	if (attached_) {
		EXPECT_TRUE(vx_process_detach(&process_, flags, &error));
		vx_process_deinit(&process_);
	}
	if (opened_)
		vx_target_deinit(&target_);
	attached_ = opened_ = false;
}

// The whole of a /proc file, empty when it cannot be read (a task that
// ended while it was read).
std::string proc_text(const std::string &path)
{
	try {
		std::ifstream in(path);
		return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	} catch (const std::exception &) {
		return {};
	}
}

std::vector<long> child_counters(const LiveChild &child, size_t n)
{
	fs::path path = child.ready();
	path += ".counts";
	std::ifstream in(path, std::ios::binary);
	std::vector<long> v(n);
	in.read(reinterpret_cast<char *>(v.data()), static_cast<std::streamsize>(n * sizeof(long)));
	return v;
}

void live_suite_begin(const fs::path &program, const char *source, const char *flags)
{
	vx_config config{};
	ASSERT_TRUE(vx_init(&config));
	vx_global_config.log_mask = getenv("VX_LIVE_LOG") ? ~0u : 0;
	if (source != nullptr)
		compile("gcc", source, flags, program);
}

char proc_state(pid_t pid)
{
	// The task's own stat: /proc/PID/stat sums over every thread of the
	// process, a cost per thread that grows with their number.
	std::string id = std::to_string(pid);
	std::string text = proc_text("/proc/" + id + "/task/" + id + "/stat");
	size_t close = text.rfind(')');
	return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

int proc_tracer(pid_t pid)
{
	std::istringstream in(proc_text("/proc/" + std::to_string(pid) + "/status"));
	for (std::string line; std::getline(in, line);)
		if (line.rfind("TracerPid:", 0) == 0)
			return std::stoi(line.substr(10));
	return -1;
}

std::vector<pid_t> proc_tasks(pid_t pid)
{
	std::vector<pid_t> tids;
	std::error_code ignored;
	for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored))
		tids.push_back(std::stoi(e.path().filename().string()));
	std::sort(tids.begin(), tids.end());
	return tids;
}

std::map<pid_t, ThreadState> proc_thread_states(pid_t pid)
{
	std::map<pid_t, ThreadState> out;
	for (pid_t tid : proc_tasks(pid))
		out[tid] = {proc_state(tid), proc_tracer(tid)};
	return out;
}

bool wait_thread_states(pid_t pid, const std::map<pid_t, ThreadState> &want, int ms)
{
	for (int i = 0; i < ms && proc_thread_states(pid) != want; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	return proc_thread_states(pid) == want;
}

bool proc_wait_state(pid_t pid, char state, int ms)
{
	for (int i = 0; i < ms; i++) {
		if (proc_state(pid) == state)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return proc_state(pid) == state;
}

long proc_syscall(pid_t pid, pid_t tid)
{
	std::istringstream in(proc_text("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall"));
	long number = -1;
	return in >> number ? number : -1;
}

bool wait_syscall(pid_t pid, pid_t tid, long number, int ms)
{
	for (int i = 0; i < ms; i++) {
		if (proc_syscall(pid, tid) == number)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return proc_syscall(pid, tid) == number;
}

} // namespace vxi::test
