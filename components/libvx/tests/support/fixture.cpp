/*
 * Provides test helpers for shell commands, files and small compiled programs. run wraps a command
 * in a subshell, sends its output and error to files in a fresh TempDir, reads both back, and the
 * directory is removed when run returns. Every path placed into a command line goes through quote.
 * have_tool, linker_flags and compile are all built on run.
 */
#include "fixture.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace vxi::test {

namespace fs = std::filesystem;

TempDir::TempDir()
{
	std::string tmpl = (fs::temp_directory_path() / "vxtest.XXXXXX").string();
	// mkdtemp replaces the trailing XXXXXX in place, so made points into tmpl's buffer.
	char *made = mkdtemp(tmpl.data());
	if (made == nullptr)
		throw std::runtime_error("mkdtemp failed");
	path_ = made;
}

TempDir::~TempDir()
{
	std::error_code ec;
	// The error_code overload keeps a failed removal from throwing out of the destructor.
	fs::remove_all(path_, ec);
}

static std::string slurp(const fs::path &p)
{
	std::ifstream in(p, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

RunResult run(const std::string &command)
{
	TempDir dir;
	fs::path out = dir / "out", err = dir / "err";
	// The parentheses make the redirections cover the whole command even when it holds ";" or
	// "&&", and input from /dev/null keeps it from waiting on the terminal.
	std::string line = "( " + command + " ) >" + quote(out.string()) + " 2>" + quote(err.string()) + " </dev/null";
	int rc = system(line.c_str());
	RunResult r;
	// The status is -1 when system itself fails or the command ends by a signal.
	r.status = (rc != -1 && WIFEXITED(rc)) ? WEXITSTATUS(rc) : -1;
	r.out = slurp(out);
	r.err = slurp(err);
	return r;
}

bool have_tool(const std::string &name)
{
	return run("command -v " + quote(name)).status == 0;
}

bool linker_flags(const TempDir &dir, const std::string &linker, std::string &flags, std::string &why)
{
	// "lld" means the ld.lld-14 binary specifically; other names map to ld.NAME.
	std::string tool = linker == "lld" ? "ld.lld-14" : "ld." + linker;
	RunResult found = run("command -v " + quote(tool));
	if (found.status != 0) {
		why = tool + " is not installed";
		return false;
	}
	if (linker != "lld") {
		flags = "-fuse-ld=" + linker;
		return true;
	}
	fs::path bin = dir / "lld-bin";
	std::error_code ec;
	fs::create_directories(bin, ec);
	// Takes the first line of the command -v output and links it as ld.lld, so that -B with
	// -fuse-ld=lld finds it; errors here are ignored.
	fs::create_symlink(found.out.substr(0, found.out.find('\n')), bin / "ld.lld", ec);
	flags = "-B" + bin.string() + " -fuse-ld=lld";
	return true;
}

void write_file(const fs::path &path, const std::string &bytes)
{
	std::ofstream o(path, std::ios::binary | std::ios::trunc);
	o.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void write_file(const fs::path &path, const std::vector<uint8_t> &bytes)
{
	write_file(path, std::string(bytes.begin(), bytes.end()));
}

std::vector<uint8_t> read_file(const fs::path &path)
{
	std::string s = slurp(path);
	return std::vector<uint8_t>(s.begin(), s.end());
}

bool compile(const std::string &compiler, const std::string &source, const std::string &flags,
    const fs::path &output, const std::string &language)
{
	fs::path src = output;
	// The source file sits next to the output, named with the output's path plus an extension
	// chosen by language.
	src += language == "c++" ? ".cpp" : language == "f95" ? ".f90" : ".c";
	write_file(src, source);
	RunResult r = run(compiler + " -x " + language + " " + flags + " -o " + quote(output.string()) + " " +
	    quote(src.string()));
	EXPECT_EQ(r.status, 0) << compiler << " " << flags << ":\n" << r.err;
	return r.status == 0;
}

fs::path build_path(const std::string &relative)
{
	const char *dir = getenv("VX_BUILD_DIR");
	return fs::path(dir != nullptr ? dir : ".") / relative;
}

std::string quote(const std::string &word)
{
	// Wraps the word in single quotes and writes each embedded quote as '\'' so that it's becomes
	// 'it'\''s'.
	std::string q = "'";
	for (char c : word) {
		if (c == '\'')
			q += "'\\''";
		else
			q += c;
	}
	return q + "'";
}

} // namespace vxi::test
