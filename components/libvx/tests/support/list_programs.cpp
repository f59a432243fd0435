// The list-corrupting program and what the tests read of its threads.
#include "list_programs.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "core_fixtures.h"
#include "live_child.h"
#include "unwind_fixtures.h"
#include "vx/bf.h"
#include "vx/frame.h"
#include "vx/pmap.h"

namespace vxi::test {

// own_node scans the pthread_self() block in 4-byte steps from offset 16 for the thread's tid and
// takes the two pointers just before it as the list node. The forged nodes sit at that same offset
// in two aligned buffers, so they are laid out as the descriptor's node is.
const char *const kListsSource = R"SRC(#define _GNU_SOURCE
#include <dirent.h>
#include <link.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

__thread int tls_var;
static volatile int worker_ready;
static char forged[2][4096] __attribute__((aligned(64)));

struct node {
	struct node *next, *prev;
};

static void *worker(void *arg)
{
	tls_var = 2;
	worker_ready = 1;
	for (;;)
		pause();
	return arg;
}

static void *quit(void *arg)
{
	return arg;
}

static int tasks(void)
{
	int n = 0;
	DIR *d = opendir("/proc/self/task");
	for (struct dirent *e; d != NULL && (e = readdir(d)) != NULL;)
		n += e->d_name[0] != '.';
	if (d != NULL)
		closedir(d);
	return n;
}

/* A worker, then 3000 threads that exit unjoined: their descriptors stay
   on the list, ahead of the worker's. */
static void unjoined(void)
{
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setstacksize(&attr, 65536);
	for (int i = 0; i < 3000; i++) {
		pthread_t t;
		while (pthread_create(&t, &attr, quit, NULL) != 0)
			usleep(1000);
	}
	while (tasks() > 2)
		usleep(1000);
}

/* The list node of this thread's descriptor: just before its tid. */
static struct node *own_node(size_t *offset)
{
	char *self = (char *)pthread_self();
	pid_t tid = (pid_t)syscall(SYS_gettid);
	for (size_t o = 16; o < 1024; o += sizeof(pid_t))
		if (*(pid_t *)(self + o) == tid) {
			*offset = o - 16;
			return (struct node *)(self + o - 16);
		}
	abort();
}

static struct link_map *object(const char *part)
{
	for (struct link_map *m = _r_debug.r_map; m != NULL; m = m->l_next)
		if (strstr(m->l_name, part) != NULL)
			return m;
	abort();
}

static void corrupt(const char *mode)
{
	size_t offset;
	struct node *own = own_node(&offset);
	if (strcmp(mode, "self") == 0) {
		own->next = own;
	} else if (strcmp(mode, "forged") == 0) {
		struct node *a = (struct node *)(forged[0] + offset), *b = (struct node *)(forged[1] + offset);
		a->next = b;
		b->next = a;
		a->prev = b->prev = own;
		own->next = a;
	} else if (strcmp(mode, "name") == 0) {
		object("libc.so")->l_name = object("ld-linux")->l_name;
	} else if (strcmp(mode, "bias") == 0) {
		object("libc.so")->l_addr = 0x414141414000;
	} else if (strcmp(mode, "shift") == 0) {
		object("libc.so")->l_addr += 0x1000;
	} else if (strcmp(mode, "linkloop") == 0) {
		struct link_map *last = _r_debug.r_map;
		while (last->l_next != NULL)
			last = last->l_next;
		last->l_next = _r_debug.r_map;
	}
}

/* Crashes; with libc's bias made junk, in its first call to getpid, which
   binds lazily to that bias. */
__attribute__((noinline)) void leaf(int call)
{
	if (call)
		getpid();
	*(volatile int *)0 = 0;
}

/* argv: ready path, (unused), mode, "crash" to crash in leaf. */
int main(int argc, char **argv)
{
	const char *mode = argc > 3 ? argv[3] : "control";
	tls_var = 1;
	pthread_t t;
	pthread_create(&t, NULL, worker, NULL);
	while (!worker_ready)
		usleep(1000);
	if (strcmp(mode, "unjoined") == 0)
		unjoined();
	/* Bound before libc's bias may change. */
	fclose(fopen("/dev/null", "r"));
	corrupt(mode);
	fclose(fopen(argv[1], "w"));
	if (argc > 4 && strcmp(argv[4], "crash") == 0)
		leaf(strcmp(mode, "bias") == 0);
	for (;;)
		pause();
}
)SRC";

const char *const kListsFlags = "-g -O0 -pthread -Wl,-z,lazy";

namespace {

// The main thread is the one whose tid equals the pid; every other thread shares the key "worker".
std::string role(vx_thread *thread)
{
	return thread->tid == thread->process->pid ? "main" : "worker";
}

} // namespace

std::map<std::string, std::vector<std::string>> walk_names_by_role(vx_process *process)
{
	std::map<std::string, std::vector<std::string>> out;
	for (vx_thread *t = process->threads; t != nullptr; t = t->linkage) {
		vx_error error{};
		std::vector<WalkFrame> frames = walk_thread(t, &error, 64);
		// All worker threads append to the same vector, so with several workers their frames would
		// follow one another under "worker".
		std::vector<std::string> &names = out[role(t)];
		for (size_t i = 0; i < frames.size(); i++) {
			// A caller's pc is a return address: its call is the byte before.
			const char *name = vx_symbol_name_address(&t->cursor, frames[i].pc - (i > 0 ? 1 : 0));
			names.push_back(name != nullptr ? name : "??");
		}
	}
	return out;
}

std::map<std::string, std::string> tls_by_role(vx_process *process)
{
	std::map<std::string, std::string> out;
	// The executable's linker data is loaded first because the TLS base lookup below uses its
	// link_map. Without an executable, every thread reports "error: no tls_var".
	vx_pmap_linker_load(vx_pmap_get(process, VX_PMAP_EXECUTABLE));
	vx_bf_symbol *symbol = process->executable != nullptr ? vx_bf_symbol_name_get(process->executable, "tls_var")
								: nullptr;
	for (vx_thread *t = process->threads; t != nullptr; t = t->linkage) {
		uint64_t base = 0;
		vx_error error{};
		int value = 0;
		if (symbol == nullptr)
			out[role(t)] = "error: no tls_var";
		else if (!vx_thread_tls_base(t, process->executable->link_map, &base, &error))
			out[role(t)] = std::string("error: ") + vx_error_message(&error);
		else if (vx_process_read(process, base + symbol->address, &value, sizeof value, &error) != sizeof value)
			out[role(t)] = "error: unreadable";
		else
			out[role(t)] = std::to_string(value);
	}
	return out;
}

namespace {

using Clock = std::chrono::steady_clock;

void view_of(ListView &view, vx_process *process, Clock::time_point start)
{
	// The time is taken before the walks, so it covers opening and attaching only.
	view.seconds = std::chrono::duration<double>(Clock::now() - start).count();
	view.names = walk_names_by_role(process);
	view.tls = tls_by_role(process);
}

} // namespace

ListView live_view(const std::filesystem::path &program, const char *mode)
{
	ListView view;
	LiveChild child;
	// When start fails, the view comes back unattached with an empty error; start has already
	// reported the failure.
	if (!child.start(program, 1, mode))
		return view;
	std::map<pid_t, ThreadState> blocked;
	// Each thread is expected to be sleeping ('S') with no tracer (0).
	for (pid_t tid : proc_tasks(child.pid()))
		blocked[tid] = {'S', 0};
	EXPECT_TRUE(wait_thread_states(child.pid(), blocked, 5000)) << mode << ": not every thread blocked";
	// This snapshot is compared with the threads' states after the detach, to check that they are
	// left as they were found.
	std::map<pid_t, ThreadState> before = proc_thread_states(child.pid());
	{
		// If the attach hangs, the child is killed after 30 s, so its reads fail and the attach
		// returns.
		Deadline deadline(30, child.pid());
		Clock::time_point start = Clock::now();
		vx_target target{};
		vx_process process{};
		vx_error error{};
		// opened is kept apart from attached, so the target is deinitialized exactly when it was
		// opened, and only after the process is detached and deinitialized.
		bool opened = vx_target_process(&target, child.pid(), nullptr, &error);
		view.attached = opened && vx_process_attach(&process, &target, nullptr, &error);
		if (view.attached) {
			view_of(view, &process, start);
			vx_process_detach(&process, 0, &error);
			vx_process_deinit(&process);
		} else {
			view.error = vx_error_message(&error);
		}
		if (opened)
			vx_target_deinit(&target);
	}
	EXPECT_TRUE(wait_thread_states(child.pid(), before, 2000)) << mode << ": not released as it was";
	child.end();
	return view;
}

ListView core_view(const std::filesystem::path &work, const std::filesystem::path &program, const char *mode)
{
	ListView view;
	std::string why;
	std::filesystem::path dir = work / mode;
	// The arguments are the ready path, an ignored "1", the mode and "crash", so the core comes
	// from the crash in leaf().
	auto core = kernel_core(dir, program, {(dir / "ready").string(), "1", mode, "crash"}, &why);
	if (!core) {
		ADD_FAILURE() << mode << ": " << why;
		return view;
	}
	{
		Deadline deadline(60);
		Clock::time_point start = Clock::now();
		// The scope closes the core before remove_all deletes its directory.
		CoreProcess cp(*core, program);
		view.attached = cp.attached;
		if (cp.attached)
			view_of(view, &cp.process, start);
		else
			view.error = vx_error_message(&cp.error);
	}
	std::filesystem::remove_all(dir);
	return view;
}

Deadline::Deadline(int seconds, pid_t pid)
{
	watch_ = std::thread([this, seconds, pid] {
		std::unique_lock<std::mutex> lock(mutex_);
		// The predicate covers a spurious wakeup and a done_ that was set before the wait began. A
		// true result means the destructor ran in time.
		if (done_cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; }))
			return;
		if (pid > 0) {
			kill(pid, SIGKILL);
			return;
		}
		fprintf(stderr, "the attach did not end within %d s\n", seconds);
		// _exit ends the whole test program at once, even while other threads are blocked in the
		// attach, and runs no destructors.
		_exit(1);
	});
}

Deadline::~Deadline()
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		// done_ is set under the mutex so the watcher cannot miss it between its check and its
		// wait. The join then waits for the watcher to return.
		done_ = true;
	}
	done_cv_.notify_all();
	watch_.join();
}

} // namespace vxi::test
