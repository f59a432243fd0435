// The command line, run as a user runs it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fixture.h"

namespace {

using vxi::test::quote;
using vxi::test::run;

// The built program's path, quoted so it can be pasted into a shell command line.
std::string ketrasift()
{
	return quote(vxi::test::build_path("components/ketrasift/ketrasift").string());
}

TEST(CommandLine, ArgumentTable)
{
	vxi::test::TempDir dir;
	std::string missing = quote((dir / "missing.core").string());
	std::string folder = quote(dir.path().string());
	struct Case {
		std::string args;
		int status;
		std::string out;
		std::string err;
	};
	// Only argv[1] is checked for "-v" or "--prospero", so "-vv", "--other" and a trailing "-v"
	// are opened as paths, and words after "-v" are ignored; an empty string after "--prospero" is
	// rejected before any open.
	const Case cases[] = {
	    {"", 1, "", "Usage: ketrasift [-v] [--prospero] <core>\n"},
	    {"-v", 0, "ketrasift 1.33.27\n", ""},
	    {"-v " + missing + " more", 0, "ketrasift 1.33.27\n", ""},
	    {"-vv", 1, "", "error: failed to open file\n"},
	    {"--prospero", 1, "", "Invalid usage.\n"},
	    {"--prospero ''", 1, "", "Invalid usage.\n"},
	    {"--prospero " + missing, 1, "", "error: failed to open file\n"},
	    {missing, 1, "", "error: failed to open file\n"},
	    {missing + " -v", 1, "", "error: failed to open file\n"},
	    {"--other", 1, "", "error: failed to open file\n"},
	    {folder, 1, "", "error: failed to open file\n"},
	    {"/dev/null", 1, "", "error: failed to open file\n"},
	};
	for (const Case &c : cases) {
		// An empty args string leaves argc at 1, which gives the usage message.
		auto r = run(ketrasift() + " " + c.args);
		EXPECT_EQ(r.status, c.status) << c.args;
		EXPECT_EQ(r.out, c.out) << c.args;
		EXPECT_EQ(r.err, c.err) << c.args;
	}
}

// The version line and a decoded document alike: output that never reached
// standard output is not a success.
TEST(CommandLine, FailedWriteIsAnError)
{
	vxi::test::TempDir dir;
	// The generator writes its cores into the directory, plain.core among them.
	auto made = run(quote(vxi::test::build_path("components/ketrasift/make_console_core").string()) + " " +
	    quote(dir.path().string()));
	ASSERT_EQ(made.status, 0) << made.err;
	const std::string core = quote((dir / "plain.core").string());
	// The core first decodes cleanly, so the failure below can come only from writing.
	ASSERT_EQ(run(ketrasift() + " " + core).status, 0);
	for (const std::string &args : {std::string("-v"), core}) {
		// Writes to /dev/full fail, so the flush in finish_output reports the error and the status
		// becomes 1.
		auto r = run(ketrasift() + " " + args + " >/dev/full");
		EXPECT_EQ(r.status, 1) << args;
		EXPECT_EQ(r.err, "error: failed to write output\n") << args;
	}
}

TEST(CommandLine, FifoFailsWithoutBlocking)
{
	vxi::test::TempDir dir;
	auto fifo = dir / "fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	// If opening the fifo waited for a writer, timeout would stop the run with status 124 instead
	// of 1.
	auto r = run("timeout 10 " + ketrasift() + " " + quote(fifo.string()));
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "error: failed to open file\n");
}

} // namespace
