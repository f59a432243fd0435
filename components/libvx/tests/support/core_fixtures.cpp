/*
 * Builds cores of a small threaded C program and reads gdb's view of the same cores, so the
 * library's reading can be checked against gdb. make_threaded compiles the embedded program.
 * make_core runs it in one mode: for the crash modes, kernel_core lets the kernel write the core
 * into a work directory; for sleep, it waits for the program's ready file, then takes gcore's core
 * and kills and reaps the child. CoreProcess opens a core as a target and attaches a process, and
 * releases only what it set up. The gdb helpers run gdb in batch mode and parse its text with
 * regexes, using echoed "@@" lines to split the output into one slot per command.
 */
#include "core_fixtures.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "elf_fixtures.h"

// The parent's environment, handed to every posix_spawn here so children inherit it.
extern char **environ;

namespace fs = std::filesystem;

namespace vxi::test {

// argv[1] is the CoreMode as an integer. With 0, main joins the barrier, waits 20 ms, then writes
// "ready" to argv[2]. With 1, worker THREADS / 2 writes through a null pointer in leaf. With 2,
// that worker sends itself SIGUSR1 and faults inside handler_inner. The barrier counts THREADS + 1
// so main is released together with every worker.
const char *const kThreadedSource = R"(
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#ifndef THREADS
#define THREADS 4
#endif

static int mode;
static pthread_barrier_t barrier;
volatile int *volatile null_pointer;
volatile int sink;

__attribute__((noinline)) void handler_inner(int s) { sink = s; *null_pointer = s; }
void handler(int s) { handler_inner(s); }

__attribute__((noinline)) void leaf(long i)
{
	if (i == THREADS / 2 && mode == 1)
		*null_pointer = 1;
	if (i == THREADS / 2 && mode == 2)
		pthread_kill(pthread_self(), SIGUSR1);
	for (;;)
		pause();
}
__attribute__((noinline)) void middle(long i) { leaf(i + sink); sink++; }
__attribute__((noinline)) void outer(long i) { middle(i + sink); sink++; }

void *worker(void *arg)
{
	pthread_barrier_wait(&barrier);
	outer((long)arg);
	return 0;
}

int main(int argc, char **argv)
{
	mode = argc > 1 ? atoi(argv[1]) : 0;
	signal(SIGUSR1, handler);
	pthread_barrier_init(&barrier, 0, THREADS + 1);
	pthread_t t[THREADS];
	for (long i = 0; i < THREADS; i++)
		pthread_create(&t[i], 0, worker, (void *)i);
	if (mode == 0) {
		pthread_barrier_wait(&barrier);
		usleep(20000);
		FILE *f = fopen(argv[2], "w");
		if (f) { fputs("ready", f); fclose(f); }
		for (;;)
			pause();
	}
	usleep(50000); // the workers are inside pause before the crash
	pthread_barrier_wait(&barrier);
	for (;;)
		pause();
}
)";

fs::path make_threaded(const TempDir &dir, const std::string &name, const std::string &flags, int threads)
{
	fs::path out = dir / name;
	// -DTHREADS replaces the program's default of 4, so both the barrier size and the faulting
	// worker follow `threads`; with 6 threads, worker 3 is the one that faults.
	compile("gcc", kThreadedSource, flags + " -g -pthread -DTHREADS=" + std::to_string(threads), out);
	return out;
}

namespace {

// Waits for the pid with a deadline; kills it when the deadline passes.
int wait_for(pid_t pid, int seconds)
{
	int status = 0;
	// Polls every 10 ms, seconds * 100 times; 20 seconds is 2000 polls. WNOHANG keeps each poll
	// from blocking.
	for (int i = 0; i < seconds * 100; i++) {
		if (waitpid(pid, &status, WNOHANG) == pid)
			return status;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	// Past the deadline the child is killed and then reaped with a blocking wait, so it leaves no
	// zombie behind.
	kill(pid, SIGKILL);
	waitpid(pid, &status, 0);
	return status;
}

} // namespace

std::optional<fs::path> kernel_core(const fs::path &work, const fs::path &program, const std::vector<std::string> &args,
    std::string *why, const std::string &environment)
{
	// Only a relative pattern lands in the child's working directory. A leading '|' pipes the core
	// to a program and a leading '/' writes it to a fixed path, and in both cases the scan of
	// `work` below would find nothing.
	std::ifstream pattern("/proc/sys/kernel/core_pattern");
	std::string line;
	std::getline(pattern, line);
	if (line.empty() || line[0] == '|' || line[0] == '/') {
		*why = "core_pattern \"" + line + "\" does not write into the working directory";
		return std::nullopt;
	}
	fs::create_directories(work);
	// The child raises its own core limit and runs in the work directory.
	std::string script = "cd " + quote(work.string()) + " && ulimit -c unlimited && exec " +
	    (environment.empty() ? "" : "env " + environment + " ") + quote(program.string());
	for (const std::string &a : args)
		script += " " + quote(a);
	char sh[] = "/bin/sh", c[] = "-c";
	char *sargv[] = {sh, c, script.data(), nullptr};
	pid_t pid;
	if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, sargv, environ) != 0) {
		*why = "could not start " + program.string();
		return std::nullopt;
	}
	// The exit status is not checked. Success is judged by a file named core* appearing in `work`,
	// and the first one the directory listing yields is returned.
	wait_for(pid, 20);
	for (const auto &entry : fs::directory_iterator(work))
		if (entry.path().filename().string().rfind("core", 0) == 0)
			return entry.path();
	*why = "the kernel wrote no core";
	return std::nullopt;
}

std::optional<fs::path> make_core(const TempDir &dir, const fs::path &program, CoreMode mode, std::string *why)
{
	// One work directory per program and mode, such as prog.work.1, so cores of different runs
	// never collide.
	fs::path work = dir / (program.filename().string() + ".work." + std::to_string(static_cast<int>(mode)));
	fs::create_directories(work);
	fs::path ready = work / "ready";
	std::string prog = program.string(), arg1 = std::to_string(static_cast<int>(mode)), arg2 = ready.string();
	// The crash modes pass the same two arguments, the mode number and the ready path, even though
	// those programs write no ready file.
	if (mode != CoreMode::sleep)
		return kernel_core(work, program, {arg1, arg2}, why);
	if (!have_tool("gcore")) {
		*why = "gcore is not installed";
		return std::nullopt;
	}
	char *argv[] = {prog.data(), arg1.data(), arg2.data(), nullptr};
	pid_t pid;
	if (posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ) != 0) {
		*why = "could not start " + prog;
		return std::nullopt;
	}
	// Waits at most 1000 × 10 ms, 10 s, for the ready file. gcore runs even if the file never
	// appeared.
	for (int i = 0; i < 1000 && !fs::exists(ready); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	return gcore_and_end(pid, work / "gcore", why);
}

std::optional<fs::path> gcore_and_end(pid_t pid, const fs::path &prefix, std::string *why)
{
	std::optional<fs::path> core = gcore_of(pid, prefix, why);
	// The child is killed whether or not gcore succeeded, so a failed dump never leaves the
	// program running.
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
	return core;
}

std::optional<fs::path> gcore_of(pid_t pid, const fs::path &prefix, std::string *why)
{
	// gcore names its output prefix.PID, so the path is rebuilt here. Both the exit status and the
	// file's presence must hold for success.
	RunResult r = run("timeout 60 gcore -o " + quote(prefix.string()) + " " + std::to_string(pid));
	fs::path core = prefix;
	core += "." + std::to_string(pid);
	if (r.status != 0 || !fs::exists(core)) {
		*why = "gcore failed: " + r.err;
		return std::nullopt;
	}
	return core;
}

SourceCore source_core(const TempDir &dir, const std::string &name, const std::string &compiler,
    const std::string &source, const std::string &flags, CoreMode mode, const std::string &language)
{
	SourceCore c{dir / name, std::nullopt, {}};
	// A compile failure leaves core empty, and make_core never runs.
	if (!compile(compiler, source, flags, c.program, language))
		c.why = compiler + " failed";
	else
		c.core = make_core(dir, c.program, mode, &c.why);
	return c;
}

CoreProcess::CoreProcess(const fs::path &core, const fs::path &executable, const vx_process_options *options)
{
	init_library();
	// Only map_path goes to the target. The whole options pointer, possibly null, goes to the
	// attach.
	vx_target_options target_options{options != nullptr ? options->map_path : nullptr};
	opened = vx_target_core(&target, core.c_str(), executable.c_str(), &target_options, &error);
	// Attaching is tried only on an opened target, so `attached` implies `opened`.
	if (opened)
		attached = vx_process_attach(&process, &target, options, &error);
}

CoreProcess::~CoreProcess()
{
	if (attached)
		vx_process_deinit(&process);
	// The target is released whenever its adapter is set, not only when `opened` is true.
	if (target.adapter != nullptr)
		vx_target_deinit(&target);
}

std::string gdb(const fs::path &program, const fs::path &core, const std::string &commands)
{
	// stderr is discarded and gdb is bounded by a 120 s timeout. The caller gets only stdout.
	return run("timeout 120 gdb -nx -batch " + commands + " " + quote(program.string()) + " " +
	    quote(core.string()) + " 2>/dev/null")
	    .out;
}

std::vector<std::string> gdb_prints(const fs::path &program, const fs::path &core,
    const std::vector<std::string> &commands)
{
	// `print elements 0` lifts gdb's limit on printed array and string length. Each command is
	// preceded by an echoed "@@" line that opens its slot.
	std::string words = "-ex 'set print elements 0'";
	for (const std::string &c : commands)
		words += " -ex 'echo @@\\n' -ex " + quote(c);
	std::vector<std::string> out;
	std::istringstream in(gdb(program, core, words));
	std::string line;
	static const std::regex value(R"(^\$\d+ = (.*)$)");
	std::smatch m;
	// A "$N = value" line overwrites its slot, so when a command prints several values the last
	// one wins. Lines before the first marker are dropped.
	while (std::getline(in, line)) {
		if (line == "@@")
			out.emplace_back();
		else if (!out.empty() && std::regex_match(line, m, value))
			out.back() = m[1];
	}
	// Padding or trimming to one slot per command keeps the result indexable even if gdb stopped
	// early; missing slots are "".
	out.resize(commands.size());
	return out;
}

GdbView gdb_view(const fs::path &program, const fs::path &core)
{
	GdbView view;
	std::string out = gdb(program, core,
	    "-ex 'set width 0' -ex 'set pagination off' -ex 'info threads' -ex 'p $_siginfo.si_signo' "
	    "-ex 'p $_siginfo.si_code' -ex 'thread apply all info registers' -ex 'thread apply all bt' "
	    "-ex 'info proc mappings'");
	// An `info threads` row: an optional '*' marks gdb's selected thread, and the LWP id comes
	// from either of gdb's two row forms.
	static const std::regex thread_line(R"(^(\*)?\s+\d+\s+(?:Thread 0x[0-9a-f]+ \(LWP (\d+)\)|LWP (\d+)).*)");
	// A `thread apply all` header selects the thread that the following register and frame lines
	// belong to. An id not seen in `info threads` leaves current null, so its lines are ignored.
	static const std::regex apply(R"(^Thread \d+ \((?:Thread 0x[0-9a-f]+ \(LWP (\d+)\)|LWP (\d+))\).*)");
	static const std::regex reg(R"(^([a-z0-9_]+)\s+(0x[0-9a-f]+)\s.*)");
	static const std::regex frame(R"(^#(\d+)\s+(?:(0x[0-9a-f]+) in )?.*)");
	// The columns are start, end, size, offset and path. The size is not captured.
	static const std::regex mapping(R"(^\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+0x[0-9a-f]+\s+(0x[0-9a-f]+)\s*(\S*)\s*$)");
	static const std::regex value(R"(^\$(\d+) = (-?\d+)$)");
	GdbThread *current = nullptr;
	std::vector<std::pair<pid_t, std::vector<uint64_t>>> traces;
	for (const std::string &line : lines_of(out)) {
		std::smatch m;
		if (std::regex_match(line, m, thread_line)) {
			GdbThread t;
			t.current = m[1].matched;
			t.tid = std::stoi(m[2].matched ? m[2].str() : m[3].str());
			view.threads.push_back(t);
		} else if (std::regex_match(line, m, apply)) {
			pid_t tid = std::stoi(m[1].matched ? m[1].str() : m[2].str());
			current = nullptr;
			for (GdbThread &t : view.threads)
				if (t.tid == tid)
					current = &t;
		} else if (current != nullptr && std::regex_match(line, m, reg)) {
			current->registers.emplace(m[1].str(), std::stoull(m[2].str(), nullptr, 16));
		} else if (current != nullptr && std::regex_match(line, m, frame)) {
			// Frame 0 shows no address; a frame without one later is gdb's
			// own (a signal trampoline): recorded as 0.
			uint64_t pc = m[2].matched ? std::stoull(m[2].str(), nullptr, 16)
			    : m[1].str() == "0" && current->registers.count("rip") ? current->registers["rip"]
			                                                           : 0;
			current->backtrace.push_back(pc);
		} else if (std::regex_match(line, m, mapping)) {
			view.mappings.push_back({std::stoull(m[1].str(), nullptr, 16), std::stoull(m[2].str(), nullptr, 16),
			    std::stoull(m[3].str(), nullptr, 16), m[4].str()});
		} else if (std::regex_match(line, m, value)) {
			(m[1].str() == "1" ? view.signo : view.code) = std::stoi(m[2].str());
		}
	}
	return view;
}

std::vector<std::vector<uint64_t>> gdb_words(const fs::path &program, const fs::path &core,
    const std::vector<uint64_t> &addresses, int count)
{
	std::ostringstream cmd;
	for (uint64_t address : addresses)
		cmd << "-ex 'echo @@\\n' -ex 'x/" << count << "gx 0x" << std::hex << address << "' ";
	std::vector<std::vector<uint64_t>> all;
	static const std::regex word(R"(0x[0-9a-f]+)");
	for (const std::string &line : lines_of(gdb(program, core, cmd.str()))) {
		if (line == "@@") {
			all.emplace_back();
			continue;
		}
		// Words are taken only after the first colon, which skips gdb's address label. A line with
		// no colon, such as a read error, adds nothing, so that address's list stays empty.
		size_t colon = line.find(':');
		if (all.empty() || colon == std::string::npos)
			continue;
		std::string rest = line.substr(colon + 1);
		for (std::sregex_iterator it(rest.begin(), rest.end(), word), end; it != end; ++it)
			all.back().push_back(std::stoull(it->str(), nullptr, 16));
	}
	all.resize(addresses.size());
	return all;
}

// Copies the ELF header from the start of `core`, then e_phnum entries from e_phoff onward; memcpy
// reads them without depending on the buffer's alignment.
std::vector<Elf64_Phdr> core_program_headers(const std::vector<uint8_t> &core)
{
	Elf64_Ehdr eh;
	memcpy(&eh, core.data(), sizeof eh);
	std::vector<Elf64_Phdr> out(eh.e_phnum);
	for (size_t i = 0; i < out.size(); i++)
		memcpy(&out[i], core.data() + eh.e_phoff + i * sizeof(Elf64_Phdr), sizeof(Elf64_Phdr));
	return out;
}

void write_cut_core(const std::filesystem::path &to, const std::vector<uint8_t> &core, uint64_t size)
{
	// A cut past the end counts as a test failure and is clamped, so the file written is the whole
	// core.
	if (size > core.size()) {
		ADD_FAILURE() << "a cut at " << size << " is past the core's end, " << core.size();
		size = core.size();
	}
	write_file(to, std::vector<uint8_t>(core.begin(), core.begin() + static_cast<std::ptrdiff_t>(size)));
}

} // namespace vxi::test
