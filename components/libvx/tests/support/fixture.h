// Helpers for tests that make their fixtures at run time: temporary trees,
// running public tools, compiling small programs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vxi::test {

// A directory removed with everything in it when the object goes.
class TempDir {
public:
	TempDir();
	~TempDir();
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;
	const std::filesystem::path &path() const { return path_; }
	std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

private:
	std::filesystem::path path_;
};

struct RunResult {
	int status = -1; // exit status, or -1 when the command did not exit normally
	std::string out; // standard output
	std::string err; // standard error
};

// Runs a shell command line; standard output and error are captured.
RunResult run(const std::string &command);

// True when a command of that name is on the PATH.
bool have_tool(const std::string &name);

void write_file(const std::filesystem::path &path, const std::string &bytes);
void write_file(const std::filesystem::path &path, const std::vector<uint8_t> &bytes);
std::vector<uint8_t> read_file(const std::filesystem::path &path);

// Compiles source text with the given compiler and flags into output;
// fails the calling test (and returns false) when the compiler fails.
bool compile(const std::string &compiler, const std::string &source, const std::string &flags,
    const std::filesystem::path &output, const std::string &language = "c");

// gcc's flags that link with the named linker: "bfd", "gold" or "lld"
// (ld.lld-14, given to gcc as ld.lld in a directory of dir's). False, with
// the reason in why, when the linker is not installed.
bool linker_flags(const TempDir &dir, const std::string &linker, std::string &flags, std::string &why);

// Path of a built program of this project (from VX_BUILD_DIR).
std::filesystem::path build_path(const std::string &relative);

// Shell-quotes one word.
std::string quote(const std::string &word);

} // namespace vxi::test
