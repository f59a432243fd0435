// The README's example, built outside the CMake tree with the README's own
// command line against the built static libraries, prints each thread's
// backtrace of a gcore core.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core_fixtures.h"
#include "fixture.h"

namespace fs = std::filesystem;
using namespace vxi::test;

namespace {

// The indented `g++ ...` line of the README with its continuation lines.
std::string readme_command(const fs::path &readme)
{
	std::ifstream in(readme);
	std::string line, command;
	bool inside = false;
	while (std::getline(in, line)) {
		if (!inside && line.rfind("    g++ ", 0) != 0)
			continue;
		inside = true;
		bool more = !line.empty() && line.back() == '\\';
		command += line.substr(0, line.size() - more) + " ";
		if (!more)
			break;
	}
	return command;
}

void replace_all(std::string &s, const std::string &from, const std::string &to)
{
	for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
		s.replace(at, from.size(), to);
}

} // namespace

TEST(ReadmeExample, BuildsOutsideTheTreeAndPrintsEveryThreadsBacktrace)
{
	const std::string source = VX_SOURCE_DIR;
	std::string command = readme_command(fs::path(source) / "README.md");
	ASSERT_NE(command.find("examples/backtrace.cpp"), std::string::npos) << command;
	TempDir dir;
	replace_all(command, " build/", " " + build_path("").string() + "/");
	replace_all(command, "-o backtrace", "-o " + quote((dir / "backtrace").string()));
#if defined(__SANITIZE_ADDRESS__)
	command += "-fsanitize=address,undefined"; // the libraries were built so
#endif
	RunResult built = run("cd " + quote(source) + " && " + command);
	ASSERT_EQ(built.status, 0) << command << "\n" << built.err;

	fs::path program = make_threaded(dir, "threaded", "-g -O1");
	std::string why;
	auto core = make_core(dir, program, CoreMode::sleep, &why);
	ASSERT_TRUE(core.has_value()) << why;
	RunResult out = run(quote((dir / "backtrace").string()) + " " + quote(core->string()) + " " +
	    quote(program.string()));
	ASSERT_EQ(out.status, 0) << out.err;

	// Four workers, each inside leaf <- middle <- outer <- worker, and main.
	std::istringstream lines(out.out);
	std::string line, names;
	int threads = 0, workers = 0, mains = 0;
	auto end_thread = [&] {
		workers += names.find(" leaf middle outer worker") != std::string::npos;
		mains += names.find(" main") != std::string::npos;
		names.clear();
	};
	while (std::getline(lines, line)) {
		if (line.rfind("thread ", 0) == 0) {
			end_thread();
			threads++;
		} else {
			names += " " + line.substr(line.rfind(' ') + 1);
		}
	}
	end_thread();
	EXPECT_EQ(threads, 5) << out.out;
	EXPECT_EQ(workers, 4) << out.out;
	EXPECT_GE(mains, 1) << out.out;
}
