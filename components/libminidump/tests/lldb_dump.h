// Minidumps written by lldb-14 of a test program started here: the program
// is compiled, started, waited for ("ready" on its standard output),
// dumped with `process save-core --plugin-name=minidump`, and killed by its
// pid whatever happens. Also reads lldb's own view of a dump back.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>


#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "fixture.h"

namespace md_test {

// A started program, killed and reaped when the object goes.
class Child {
public:
	explicit Child(const std::filesystem::path &program, const std::vector<std::string> &args = {})
	{
		int fds[2];
		if (pipe2(fds, O_CLOEXEC) != 0)
			return;
		pid_ = fork();
		if (pid_ == 0) {
			dup2(fds[1], 1);
			std::vector<char *> argv{const_cast<char *>(program.c_str())};
			for (const std::string &a : args)
				argv.push_back(const_cast<char *>(a.c_str()));
			argv.push_back(nullptr);
			execv(program.c_str(), argv.data());
			_exit(127);
		}
		close(fds[1]);
		out_ = fds[0];
	}
	~Child()
	{
		if (pid_ > 0) {
			kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
		}
		if (out_ >= 0)
			close(out_);
	}
	Child(const Child &) = delete;
	Child &operator=(const Child &) = delete;
	pid_t pid() const { return pid_; }

	// Waits (bounded) for the program to say "ready".
	bool ready(int timeout_ms = 20000)
	{
		std::string got;
		while (got.find("ready") == std::string::npos) {
			pollfd p{out_, POLLIN, 0};
			if (poll(&p, 1, timeout_ms) <= 0)
				return false;
			char buf[256];
			ssize_t n = read(out_, buf, sizeof(buf));
			if (n <= 0)
				return false;
			got.append(buf, static_cast<size_t>(n));
		}
		return true;
	}

private:
	pid_t pid_ = -1;
	int out_ = -1;
};

// Starts program and, once it is ready, runs lldb on it with the commands
// given (DUMP in them stands for program.dmp); the dump's path, or empty
// when lldb wrote none.
inline std::filesystem::path lldb_run_program(const std::filesystem::path &program, const std::string &commands)
{
	std::filesystem::path dump = program.string() + ".dmp";
	Child child(program);
	if (child.pid() <= 0 || !child.ready()) {
		ADD_FAILURE() << "test program did not start";
		return {};
	}
	std::string line = commands;
	for (size_t at; (at = line.find("DUMP")) != std::string::npos;)
		line.replace(at, 4, dump.string());
	auto r = vxi::test::run("timeout 120 lldb-14 --no-lldbinit -b -p " + std::to_string(child.pid()) + " " + line);
	if (!std::filesystem::exists(dump)) {
		ADD_FAILURE() << "lldb wrote no minidump: " << r.out << r.err;
		return {};
	}
	return dump;
}

// The same for source compiled with gcc to dir/name.
inline std::filesystem::path lldb_run(const vxi::test::TempDir &dir, const std::string &source,
    const std::string &name, const std::string &flags, const std::string &commands)
{
	std::filesystem::path program = dir / name;
	if (!vxi::test::compile("gcc", source, flags, program))
		return {};
	return lldb_run_program(program, commands);
}

inline const std::string lldb_save = "process save-core --plugin-name=minidump --style=stack DUMP";

// Writes the dump of the running program and lets it go on.
inline std::string lldb_save_and_detach()
{
	return "-o " + vxi::test::quote(lldb_save) + " -o 'process detach'";
}

// An lldb minidump of program running, at program.dmp; empty on failure.
inline std::filesystem::path lldb_minidump_of(const std::filesystem::path &program)
{
	return lldb_run_program(program, lldb_save_and_detach());
}

// Compiles source (C, threads, frame pointers) to dir/name and writes an
// lldb minidump of it running to dir/name.dmp; empty path on failure.
inline std::filesystem::path lldb_minidump(const vxi::test::TempDir &dir, const std::string &source,
    const std::string &name, const std::string &flags = "-O0 -g -fno-omit-frame-pointer -pthread")
{
	return lldb_run(dir, source, name, flags, lldb_save_and_detach());
}

// An lldb minidump of dir/name, a program that writes through a null
// pointer: once it is ready, lldb sets its `go` and lets it run into the
// fault, then writes the dump (after a crash lldb's batch mode runs only
// the -k commands).
inline std::filesystem::path lldb_crash_minidump(const vxi::test::TempDir &dir, const std::string &name)
{
	const char *source = R"(
#include <stdio.h>
#include <unistd.h>
volatile int go;
int main(void) {
	printf("ready\n");
	fflush(stdout);
	while (!go)
		usleep(1000);
	*(volatile int *)0 = 1;
	return 0;
}
)";
	return lldb_run(dir, source, name, "-O0 -g", "-o 'expression go = 1' -o continue -k " +
	    vxi::test::quote(lldb_save) + " -k 'process kill'");
}

// The output of each command of one `lldb-14 -c DUMP -b` run, in order.
inline std::vector<std::string> lldb_core_commands(const std::filesystem::path &dump,
    const std::vector<std::string> &commands)
{
	std::string line = "timeout 120 lldb-14 --no-lldbinit -b -c " + vxi::test::quote(dump.string());
	for (const std::string &c : commands)
		line += " -o " + vxi::test::quote(c);
	auto r = vxi::test::run(line + " 2>/dev/null");
	std::vector<std::string> outputs;
	size_t at = 0;
	const std::string prompt = "(lldb) ";
	// Each command is echoed after the prompt; its output runs to the next one.
	while ((at = r.out.find(prompt, at)) != std::string::npos) {
		size_t next = r.out.find(prompt, at + prompt.size());
		outputs.push_back(r.out.substr(at, next == std::string::npos ? std::string::npos : next - at));
		at = next;
	}
	// The first echo is "target create".
	if (!outputs.empty())
		outputs.erase(outputs.begin());
	return outputs;
}

// "name = 0x..." values of a `register read` output.
inline std::map<std::string, uint64_t> lldb_registers(const std::string &out)
{
	std::map<std::string, uint64_t> regs;
	std::regex re(R"(^\s*(\w+) = 0x([0-9a-fA-F]+))");
	size_t at = 0;
	while (at < out.size()) {
		size_t end = out.find('\n', at);
		std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
		std::smatch m;
		if (std::regex_search(line, m, re))
			regs[m[1]] = std::stoull(m[2], nullptr, 16);
		at = end == std::string::npos ? out.size() : end + 1;
	}
	return regs;
}

} // namespace md_test
