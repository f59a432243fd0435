/*
 * Supports the live tests that run the counting child. counted_child_source gives the C program
 * that the test compiles and starts through LiveChild, and counted_child_counts reads its counters
 * back from the shared READY.counts file. counted_child_stop creates READY.stop, which the child
 * polls for, then reaps the child. every_thread_unwound checks a process that the test has
 * attached to such a child.
 */
#include "live_counted.h"

#include <sys/wait.h>

#include <fstream>

#include "fixture.h"
#include "vx/frame.h"

namespace fs = std::filesystem;

namespace vxi::test {

const char *counted_child_source()
{
	// The child exits 2 with too few arguments, 4 when READY.counts cannot be made or mapped, and
	// 5 when a parked thread fails to start. READY appears only after the threads are created, and
	// READY.stop is then polled every 2 ms.
	return R"(#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

enum { CONTS, BEATS, READS, CONT_CODE, CONT_PID };
static volatile long *counts;

// Who sent it: a SIGCONT of the kernel (SI_KERNEL) or of a kill from
// another process is told apart from the test's own.
static void on_cont(int s, siginfo_t *info, void *context)
{
	(void)s, (void)context;
	counts[CONT_CODE] = info->si_code;
	counts[CONT_PID] = info->si_pid;
	__atomic_add_fetch(&counts[CONTS], 1, __ATOMIC_SEQ_CST);
}
__attribute__((noinline)) void parked(void) { for (;;) pause(); }
static void *parker(void *arg) { parked(); return arg; }
static void *beater(void *arg)
{
	for (;;) {
		__atomic_add_fetch(&counts[BEATS], 1, __ATOMIC_SEQ_CST);
		usleep(1000);
	}
	return arg;
}
static void *reader(void *arg)
{
	char buffer[64];
	for (;;) {
		int fd = open(arg, O_RDONLY);
		if (fd < 0) {
			usleep(1000);
			continue;
		}
		if (read(fd, buffer, sizeof buffer) > 0)
			__atomic_add_fetch(&counts[READS], 1, __ATOMIC_SEQ_CST);
		close(fd);
	}
	return arg;
}

int main(int argc, char **argv)
{
	if (argc < 3)
		return 2;
	char path[4096];
	snprintf(path, sizeof path, "%s.counts", argv[1]);
	int fd = open(path, O_CREAT | O_RDWR | O_TRUNC, 0644);
	if (fd < 0 || ftruncate(fd, 4096) != 0)
		return 4;
	counts = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	close(fd);
	if (counts == MAP_FAILED)
		return 4;
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_sigaction = on_cont;
	sa.sa_flags = SA_RESTART | SA_SIGINFO;
	sigaction(SIGCONT, &sa, 0);
	pthread_attr_t small;
	pthread_attr_init(&small);
	pthread_attr_setstacksize(&small, 64 * 1024);
	pthread_t t;
	for (int i = 0, n = atoi(argv[2]); i < n; i++)
		if (pthread_create(&t, &small, parker, 0) != 0)
			return 5;
	pthread_create(&t, &small, beater, 0);
	if (argc > 3 && strcmp(argv[3], "fuse") == 0) {
		pthread_create(&t, &small, reader, getenv("VX_FUSE_FILE"));
		pthread_setname_np(t, "reader");
	}
	char stop[4096];
	snprintf(stop, sizeof stop, "%s.stop", argv[1]);
	close(open(argv[1], O_CREAT | O_WRONLY, 0644));
	while (access(stop, F_OK) != 0)
		usleep(2000);
	return 0;
}
)";
}

ChildCounts counted_child_counts(const LiveChild &child)
{
	std::vector<long> v = child_counters(child, 5);
	// The indices follow the child's enum, CONTS, BEATS, READS, CONT_CODE, CONT_PID, which is also
	// the order of ChildCounts' fields.
	return {v[0], v[1], v[2], v[3], v[4]};
}

std::string conts_text(const ChildCounts &counts)
{
	return std::to_string(counts.conts) + " SIGCONTs received, the last with si_code " +
	       std::to_string(counts.cont_code) + " from pid " + std::to_string(counts.cont_pid);
}

bool counted_child_stop(LiveChild &child, int ms, std::string &why)
{
	fs::path stop = child.ready();
	stop += ".stop";
	write_file(stop, "");
	int status = 0;
	bool reaped = child.reap(ms, status);
	// Reaped, the child no longer removes its files.
	std::error_code ignored;
	// A leftover stop file would make any child later started with this READY path exit as soon as
	// it polls.
	fs::remove(stop, ignored);
	if (!reaped) {
		why = "did not exit when told";
		return false;
	}
	why = "ended with wait status " + std::to_string(status);
	// A child killed by a signal has been reaped but fails WIFEXITED, so it counts as a failure.
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool every_thread_unwound(vx_process *process, size_t n, std::string &why)
{
	size_t threads = 0;
	// threads grows in the loop step, so an early return skips the count check. For example, 3
	// unwound threads against an n of 4 reports "3 threads of 4".
	for (vx_thread *t = process->threads; t != nullptr; t = t->linkage, threads++) {
		vx trace{};
		bool ok = vx_thread_unwind(&trace, t, 0) && trace.n_frame > 0;
		vx_deinit(&trace);
		if (!ok) {
			why = "thread " + std::to_string(t->tid) + " not unwound";
			return false;
		}
	}
	if (threads != n) {
		why = std::to_string(threads) + " threads of " + std::to_string(n);
		return false;
	}
	return true;
}

} // namespace vxi::test
