/*
 * Builds real ELF inputs at test time and connects them to the library: compiled programs, gcore
 * and kernel core dumps, readers for notes and sections, and readelf output. init_library starts
 * the library once with logging off. open_bf calls it before every open, so the open helpers can
 * be used before anything else. LogCapture swaps the library's log sink and mask for a file-scope
 * string and restores both on destruction.
 */
#include "elf_fixtures.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "vx/vx.h"

namespace fs = std::filesystem;

namespace vxi::test {

void init_library()
{
	// The lambda runs on the first call only. ASSERT_TRUE still checks the saved result on every
	// call, which requires this function to return void.
	static bool done = [] {
		vx_config config{};
		config.log_mask = 0;
		config.random.set = true;
		config.random.seed = 1;
		return vx_init(&config);
	}();
	ASSERT_TRUE(done);
}

BfPtr open_bf(const fs::path &path, uint32_t flags)
{
	init_library();
	// The pointer is null when vx_bf_open fails, and BfCloser then does nothing.
	return BfPtr(vx_bf_open(path.c_str(), flags, 0));
}

BfPtr open_image(const TempDir &dir, const Bytes &image, const std::string &name)
{
	write_file(dir / name, image);
	return open_bf(dir / name);
}

namespace {

// Every message is appended to one string with no separators added. Only a new LogCapture clears
// it, so text() still shows the last capture after that object's destructor has run.
std::string captured;

void capture(uint32_t, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	char buffer[4096];
	// Messages over 4095 characters are truncated.
	vsnprintf(buffer, sizeof(buffer), format, ap);
	va_end(ap);
	captured += buffer;
}

} // namespace

LogCapture::LogCapture(uint32_t mask)
{
	init_library();
	// A nested LogCapture empties the text the outer one had gathered.
	captured.clear();
	saved_mask_ = vx_global_config.log_mask;
	saved_log_ = reinterpret_cast<void *>(vx_global_config.log);
	vx_global_config.log_mask = mask;
	vx_global_config.log = capture;
}

LogCapture::~LogCapture()
{
	vx_global_config.log_mask = saved_mask_;
	vx_global_config.log = reinterpret_cast<vx_log_fn_t *>(saved_log_);
}

const std::string &LogCapture::text()
{
	return captured;
}

// With an argument, the program writes "ready" to that path and then pauses until killed; without
// one, main returns work(argc).
const char *const kSleeperSource = R"(
#include <stdio.h>
#include <unistd.h>
int counter = 7;
__thread int tls_value = 3;
int work(int x) { return x * counter + tls_value; }
int main(int argc, char **argv)
{
	if (argc > 1) {
		FILE *f = fopen(argv[1], "w");
		if (f) { fputs("ready", f); fclose(f); }
		for (;;)
			pause();
	}
	return work(argc);
}
)";

fs::path make_program(const TempDir &dir, const std::string &name, const std::string &flags)
{
	fs::path out = dir / name;
	compile("gcc", kSleeperSource, flags, out);
	return out;
}

std::optional<fs::path> make_gcore(const TempDir &dir, const fs::path &program, std::string *why)
{
	if (!have_tool("gcore")) {
		*why = "gcore is not installed";
		return std::nullopt;
	}
	fs::path ready = dir / (program.filename().string() + ".ready");
	std::string prog = program.string(), arg = ready.string();
	char *argv[] = {prog.data(), arg.data(), nullptr};
	pid_t pid;
	if (posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ) != 0) {
		*why = "could not start " + prog;
		return std::nullopt;
	}
	// Polls up to 500 times at 10 ms each, about 5 seconds, for the ready file. gcore runs even if
	// the file never appears.
	for (int i = 0; i < 500 && !fs::exists(ready); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	fs::path prefix = dir / (program.filename().string() + ".core");
	RunResult r = run("gcore -o " + quote(prefix.string()) + " " + std::to_string(pid));
	// The child is killed and reaped whether or not gcore succeeded, so no sleeper outlives the
	// call.
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
	// The core is looked for at the prefix plus the pid: for program prog and pid 1234 it is
	// dir/prog.core.1234.
	fs::path core = prefix;
	core += "." + std::to_string(pid);
	if (r.status != 0 || !fs::exists(core)) {
		*why = "gcore failed: " + r.err;
		return std::nullopt;
	}
	return core;
}

std::optional<fs::path> make_kernel_core(const TempDir &dir, std::string *why)
{
	std::ifstream pattern("/proc/sys/kernel/core_pattern");
	std::string line;
	std::getline(pattern, line);
	// A pattern that pipes to a program or gives an absolute path puts the core elsewhere, so only
	// relative patterns are accepted. An empty or unreadable file also gives nullopt.
	if (line.empty() || line[0] == '|' || line[0] == '/') {
		*why = "core_pattern \"" + line + "\" does not write a core into the working directory";
		return std::nullopt;
	}
	fs::path work = dir / "kcore";
	fs::create_directories(work);
	if (!compile("gcc", "int main(void) { *(volatile int *)0 = 1; return 0; }\n", "-O0", work / "segv"))
		return std::nullopt;
	// ulimit applies to the shell that runs segv, and the exit status is ignored because the crash
	// is expected.
	run("cd " + quote(work.string()) + " && ulimit -c unlimited && ./segv");
	for (const auto &entry : fs::directory_iterator(work)) {
		// The first regular file whose name begins with "core" is taken; the extension check skips
		// a .c file with such a name.
		if (entry.path().filename().string().rfind("core", 0) == 0 && entry.is_regular_file() &&
		    entry.path().extension() != ".c")
			return entry.path();
	}
	*why = "the kernel wrote no core (core_pattern \"" + line + "\", or core dumps are limited)";
	return std::nullopt;
}

std::vector<NoteSeen> notes_of(vx_bf *bf, vx_bf_iterator_result *end)
{
	std::vector<NoteSeen> seen;
	vx_bf_note_iterator it{};
	if (!vx_bf_note_iterator_init(&it, bf))
		return seen;
	vx_bf_note note{};
	vx_bf_iterator_result r;
	// The loop stops at the first result other than VX_BF_ITER_OK, which is reported through end.
	// end stays untouched when init fails.
	while ((r = vx_bf_note_iterator_next(&it, &note)) == VX_BF_ITER_OK)
		seen.push_back({note.type, note.name != nullptr ? note.name : "", note.data_size});
	vx_bf_note_iterator_deinit(&it);
	if (end != nullptr)
		*end = r;
	return seen;
}

std::optional<Bytes> section_data(vx_bf *bf, const char *name, vx_bf_section_chdr *chdr)
{
	vx_bf_section *s = vx_bf_section_find(bf, name, 0);
	if (s == nullptr)
		return std::nullopt;
	size_t size = 0;
	// chdr, null by default, is passed straight to vx_bf_section_read.
	const void *data = vx_bf_section_read(bf, s, &size, chdr);
	if (data == nullptr)
		return std::nullopt;
	auto *p = static_cast<const uint8_t *>(data);
	return Bytes(p, p + size);
}

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> out;
	std::istringstream in(text);
	std::string line;
	// A trailing newline does not add an empty last line.
	while (std::getline(in, line))
		out.push_back(line);
	return out;
}

std::string readelf_build_id(const fs::path &file)
{
	std::smatch m;
	std::string out = run("readelf -n " + quote(file.string())).out;
	static const std::regex re(R"(Build ID: ([0-9a-f]+))");
	// Only the first Build ID match counts, and the result is "" when readelf prints none.
	return std::regex_search(out, m, re) ? std::string(m[1]) : std::string();
}

} // namespace vxi::test
