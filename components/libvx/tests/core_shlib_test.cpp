// Shared libraries in cores against gdb: a program and two libraries linked
// by ld.bfd, gold and lld, the libraries found by their real directory or
// through a symlinked one (the dynamic linker then names them by the link,
// the kernel by the real path), in gcore and kernel cores. Every library's
// load bias, under each name the core maps it by, and every frame's
// function must be gdb's.
#include <gtest/gtest.h>

#include <spawn.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core_fixtures.h"
#include "elf_fixtures.h"
#include "frame_oracle.h"
#include "frame_stack.h"
#include "live_child.h"
#include "vx/bf.h"
#include "vx/pmap.h"
#include "vx/resolve.h"
#include "vx/vx.h"

extern char **environ;

using namespace vxi::test;
namespace fs = std::filesystem;

namespace {

// libb's block faults in mode 1 (a kernel core) and otherwise waits, once
// it has written the ready file; liba's pass calls it and adds to its
// result, so that its frame stays.
const char *const kBlockSource = R"(#include <stdio.h>
#include <unistd.h>
volatile int *volatile null_pointer;
volatile int sink;
int block(int mode, const char *ready)
{
	if (mode == 1)
		*null_pointer = 1;
	FILE *f = fopen(ready, "w");
	if (f) { fputs("ready", f); fclose(f); }
	for (;;)
		pause();
	return sink;
}
)";
const char *const kPassSource = R"(volatile int pass_data;
int pass(int (*next)(int, const char *), int mode, const char *ready)
{
	return next(mode, ready) + pass_data;
}
)";
const char *const kMainSource = R"(#include <stdlib.h>
int pass(int (*next)(int, const char *), int mode, const char *ready);
int block(int mode, const char *ready);
volatile int main_data;
int main(int argc, char **argv)
{
	int mode = argc > 1 ? atoi(argv[1]) : 0;
	return pass(block, mode, argc > 2 ? argv[2] : "/dev/null") + main_data;
}
)";

// The program and its libraries for one linker, the libraries found
// through the run path dir (the real directory or a symlink to it).
struct Build {
	fs::path program;
	std::string why; // the linker is missing (skip) or a build failed
	bool missing = false;
};
Build build(const TempDir &dir, const std::string &linker, bool symlinked)
{
	Build b{dir / (linker + (symlinked ? "_link" : "_real")), {}};
	std::string flags;
	if (!linker_flags(dir, linker, flags, b.why)) {
		b.missing = true;
		return b;
	}
	flags += " -g -O0";
	fs::path real = fs::canonical(dir.path()) / (linker + "_libs");
	if (!fs::exists(real / "libpass.so")) {
		fs::create_directories(real);
		if (!compile("gcc", kBlockSource, flags + " -fPIC -shared", real / "libblock.so") ||
		    !compile("gcc", kPassSource, flags + " -fPIC -shared", real / "libpass.so"))
			return {{}, "the libraries did not build"};
	}
	fs::path path = real;
	if (symlinked) {
		path = fs::canonical(dir.path()) / (linker + "_via");
		std::error_code ec;
		fs::create_directory_symlink(real, path, ec);
	}
	// The libraries come before the source (compile's order): kept although
	// nothing has asked for them yet.
	if (!compile("gcc", kMainSource,
	        flags + " -Wl,--no-as-needed -L" + real.string() + " -lpass -lblock -Wl,-rpath," + path.string(),
	        b.program))
		b.why = "the program did not build";
	return b;
}

// gdb's rows of `info sharedlibrary` (path -> From) and function names of
// `bt`.
struct GdbLibraries {
	std::map<std::string, uint64_t> from;
	std::vector<std::string> functions;
};
GdbLibraries gdb_libraries(const fs::path &program, const fs::path &core)
{
	GdbLibraries g;
	static const std::regex row(R"(^(0x[0-9a-f]+)\s+0x[0-9a-f]+\s+(?:Yes|No)(?: \(\*\))?\s+(/\S+)$)");
	static const std::regex frame(R"(^#\d+\s+(?:0x[0-9a-f]+ in )?(\S+) \(.*)");
	bool bt = false;
	for (const std::string &line :
	    lines_of(gdb_batch(program, core, {"set backtrace past-main on", "info sharedlibrary", "echo @@\\n", "bt"}))) {
		std::smatch m;
		if (std::regex_match(line, m, row))
			g.from[m[2].str()] = std::stoull(m[1].str(), nullptr, 16);
		else if (line == "@@")
			bt = true;
		else if (bt && std::regex_match(line, m, frame))
			g.functions.push_back(m[1].str());
	}
	return g;
}

// The address of a file's .text section (gdb's From less the load bias).
uint64_t text_vaddr(const fs::path &file)
{
	static const std::regex text(R"(\]\s+\.text\s+PROGBITS\s+([0-9a-f]+)\s.*)");
	for (const std::string &line : lines_of(run("readelf -SW " + quote(file.string())).out)) {
		std::smatch m;
		if (std::regex_search(line, m, text))
			return std::stoull(m[1].str(), nullptr, 16);
	}
	ADD_FAILURE() << "no .text in " << file;
	return 0;
}

// Every mapped path of the process whose file is `real`, with the load bias
// its file was given.
std::map<std::string, uint64_t> biases_of(vx_process *process, const fs::path &real)
{
	std::map<std::string, uint64_t> out;
	vx_pmap_iterator it;
	vx_pmap_iterator_entry e;
	vx_pmap_iterator_entry_init(&e);
	vx_error error{};
	EXPECT_TRUE(vx_pmap_iterator_init(&it, process, 0, static_cast<vx_pmap_iter_type>(VX_PMAP_FILE | VX_PMAP_UNIQUE)));
	while (vx_pmap_iterator_next(&it, &e, &error) == VX_PMAP_ITER_OK) {
		std::error_code ec;
		if (e.path == nullptr || fs::canonical(e.path, ec) != real)
			continue;
		EXPECT_NE(e.bf, nullptr) << e.path;
		if (e.bf != nullptr)
			out[e.path] = e.bf->map - e.bf->base.vaddr_64;
	}
	return out;
}

// For every library gdb lists, every path the process maps its file by
// has gdb's bias; how many such paths each file has.
std::map<fs::path, size_t> expect_biases_agree(vx_process *process, const GdbLibraries &g)
{
	std::map<fs::path, size_t> names;
	EXPECT_GE(g.from.size(), 2u);
	for (const auto &[path, from] : g.from) {
		SCOPED_TRACE(path);
		fs::path real = fs::canonical(path);
		uint64_t bias = from - text_vaddr(real);
		std::map<std::string, uint64_t> ours = biases_of(process, real);
		EXPECT_FALSE(ours.empty());
		for (const auto &[mapped, our_bias] : ours)
			EXPECT_EQ(our_bias, bias) << mapped << std::hex << " 0x" << our_bias << " gdb 0x" << bias;
		names[real] = ours.size();
	}
	return names;
}

TEST(CoreShlib, LibraryBiasesAndFramesAgreeWithGdbForEveryLinkerAndLoadPath)
{
	if (!have_tool("gdb") || !have_tool("readelf"))
		GTEST_SKIP() << "gdb and readelf are needed";
	init_library();
	const struct {
		const char *linker;
		bool symlinked;
		CoreMode mode; // sleep: gcore; worker_crash: the kernel
	} cases[] = {
	    {"bfd", false, CoreMode::sleep}, {"bfd", true, CoreMode::sleep}, {"bfd", false, CoreMode::worker_crash},
	    {"bfd", true, CoreMode::worker_crash}, {"gold", false, CoreMode::sleep}, {"gold", true, CoreMode::sleep},
	    {"gold", false, CoreMode::worker_crash}, {"gold", true, CoreMode::worker_crash},
	    {"lld", false, CoreMode::sleep}, {"lld", true, CoreMode::sleep}, {"lld", false, CoreMode::worker_crash},
	    {"lld", true, CoreMode::worker_crash},
	};
	TempDir dir;
	std::map<std::string, Build> builds;
	std::string skipped;
	size_t checked = 0;
	for (const auto &c : cases) {
		std::string name = std::string(c.linker) + (c.symlinked ? " symlinked" : " real") +
		    (c.mode == CoreMode::sleep ? " gcore" : " kernel");
		SCOPED_TRACE(name);
		std::string key = std::string(c.linker) + (c.symlinked ? "_link" : "_real");
		if (builds.count(key) == 0)
			builds[key] = build(dir, c.linker, c.symlinked);
		const Build &b = builds[key];
		if (b.missing) {
			skipped += name + ": " + b.why + "; ";
			continue;
		}
		ASSERT_TRUE(b.why.empty()) << b.why;
		std::string why;
		auto core = make_core(dir, b.program, c.mode, &why);
		if (!core) {
			skipped += name + ": " + why + "; ";
			continue;
		}
		GdbLibraries g = gdb_libraries(b.program, *core);
		CoreProcess cp(*core, b.program);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);

		// Every library gdb lists, by every name the core maps its file by.
		for (const auto &[real, names] : expect_biases_agree(&cp.process, g))
			if (real.filename() == "libpass.so" || real.filename() == "libblock.so") {
				EXPECT_EQ(names, c.symlinked ? 2u : 1u) << real << ": the text under the linker's name, the "
				                                               "rest under the kernel's";
			}

		// Every frame's function.
		ASSERT_NE(cp.process.threads, nullptr);
		ThreadStack stack(cp.process.threads);
		std::vector<std::string> functions;
		for (const ShownFrame &f : stack.resolve(VX_RESOLVE_SYMBOL | VX_RESOLVE_LINE | VX_RESOLVE_FRAME))
			functions.push_back(f.name.empty() ? f.symbol : f.name); // as gdb names a function
		EXPECT_EQ(functions, g.functions);
		EXPECT_GE(g.functions.size(), 4u);
		checked++;
	}
	if (checked == 0)
		GTEST_SKIP() << skipped;
	if (!skipped.empty())
		std::cout << "skipped: " << skipped << "\n";
}

// A gcore core of a Debian program waiting in its sleep: the program is
// ended by its pid whatever happens.
std::optional<fs::path> program_core(const TempDir &dir, std::vector<std::string> args, std::string &why)
{
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	pid_t pid;
	if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
		why = "could not start " + args[0];
		return std::nullopt;
	}
	// Asleep once it has loaded its libraries and settled.
	for (int i = 0; i < 500; i++) {
		std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
		std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
		if (text.find("libc.so") != std::string::npos && proc_wait_state(pid, 'S', 10))
			break;
	}
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	return gcore_and_end(pid, dir / (fs::path(args[0]).filename().string() + ".core"), &why);
}

// Debian's own programs, their libraries found through the merged /usr's
// /lib and /lib64 links.
TEST(CoreShlib, DebianProgramsLibraryBiasesAgreeWithGdb)
{
	if (!have_tool("gdb") || !have_tool("gcore") || !have_tool("readelf"))
		GTEST_SKIP() << "gdb, gcore and readelf are needed";
	init_library();
	TempDir dir;
	const std::vector<std::vector<std::string>> programs = {
	    {"/usr/bin/sleep", "100"},
	    {"/usr/bin/python3", "-c", "import time; time.sleep(100)"},
	};
	size_t checked = 0;
	for (const auto &args : programs) {
		SCOPED_TRACE(args[0]);
		if (!fs::exists(args[0]))
			continue;
		std::string why;
		auto core = program_core(dir, args, why);
		ASSERT_TRUE(core) << why;
		GdbLibraries g = gdb_libraries(args[0], *core);
		CoreProcess cp(*core, args[0]);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		EXPECT_GE(expect_biases_agree(&cp.process, g).count(fs::canonical("/lib64/ld-linux-x86-64.so.2")), 1u);
		checked++;
	}
	if (checked == 0)
		GTEST_SKIP() << "neither program is installed";
}

// A library rebuilt after the crash (same path, other functions, another
// build id): its file is used for no mapping (no names, no memory), a
// warning names it with both ids; an executable rebuilt likewise only
// warns.
const char *const kWrongSource = R"(volatile int wrong_sink;
int WRONG_leaf(int x) { for (int i = 0; i < x; i++) wrong_sink += i * x; return wrong_sink; }
int WRONG_mid(int x) { return WRONG_leaf(x + 1) * 3 + WRONG_leaf(x - 1); }
int block(int mode, const char *ready) { return WRONG_mid(mode) + (ready != 0); }
)";

TEST(CoreShlib, FilesReplacedSinceTheCrashAreNotUsed)
{
	const struct {
		const char *name;
		CoreMode mode;
	} cases[] = {{"kernel", CoreMode::worker_crash}, {"gcore", CoreMode::sleep}};
	init_library();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		TempDir dir;
		Build b = build(dir, "bfd", false);
		if (b.missing)
			GTEST_SKIP() << b.why;
		ASSERT_TRUE(b.why.empty()) << b.why;
		std::string why;
		auto core = make_core(dir, b.program, c.mode, &why);
		if (!core) {
			std::cout << c.name << " skipped: " << why << "\n";
			continue;
		}
		fs::path lib = fs::canonical(dir.path()) / "bfd_libs" / "libblock.so";
		// The ids as readelf shows them, before and after the rebuild.
		std::string old_lib = readelf_build_id(lib), old_exec = readelf_build_id(b.program);
		ASSERT_TRUE(compile("gcc", kWrongSource, "-g -O0 -fPIC -shared", lib));
		ASSERT_TRUE(compile("gcc", std::string(kMainSource) + "int rebuilt;\n", "-g -O0 -Wl,--no-as-needed -L" + lib.parent_path().string() +
		    " -lpass -lblock", b.program));
		std::string new_lib = readelf_build_id(lib), new_exec = readelf_build_id(b.program);
		ASSERT_FALSE(old_lib.empty());
		ASSERT_NE(old_lib, new_lib);
		ASSERT_NE(old_exec, new_exec);
		std::optional<LogCapture> log(std::in_place, VX_LOG_WARNING);
		CoreProcess cp(*core, b.program);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		EXPECT_TRUE(LogCapture::contains(lib.string() + ": build id " + old_lib + " in the core, " + new_lib +
		    " in the file")) << LogCapture::text();
		EXPECT_TRUE(LogCapture::contains("build id " + old_exec + " in the core, " + new_exec + " in the file"))
		    << LogCapture::text();
		log.reset();

		ASSERT_NE(cp.process.threads, nullptr);
		vx_thread *faulting = cp.process.threads;
		for (vx_thread *t = cp.process.threads; t != nullptr; t = t->linkage)
			if (t->flags & VX_THREAD_F_FAULTING)
				faulting = t;
		ThreadStack stack(faulting);
		std::vector<std::string> functions;
		for (const ShownFrame &f : stack.resolve(VX_RESOLVE_SYMBOL | VX_RESOLVE_FRAME))
			functions.push_back(f.name.empty() ? f.symbol : f.name);
		std::string all;
		for (const std::string &f : functions)
			all += f + " ";
		EXPECT_EQ(all.find("WRONG"), std::string::npos) << all;
		EXPECT_EQ(all.find("block"), std::string::npos) << all;
		EXPECT_NE(all.find("pass"), std::string::npos) << all;

		// No mapping of the path has the new file behind it.
		vx_pmap_iterator it;
		vx_pmap_iterator_entry e;
		vx_pmap_iterator_entry_init(&e);
		vx_error error{};
		ASSERT_TRUE(vx_pmap_iterator_init(&it, &cp.process, 0, static_cast<vx_pmap_iter_type>(VX_PMAP_FILE | VX_PMAP_UNIQUE)));
		size_t mapped = 0;
		while (vx_pmap_iterator_next(&it, &e, &error) == VX_PMAP_ITER_OK) {
			std::error_code ec;
			if (e.path == nullptr || fs::canonical(e.path, ec) != lib)
				continue;
			mapped++;
			EXPECT_EQ(e.bf, nullptr) << e.path;
		}
		EXPECT_GE(mapped, 1u);

		// Nor do its bytes complete the memory the core lacks: its mappings
		// read as the core has them, or not at all.
		std::vector<uint8_t> file = read_file(lib);
		std::string bytes(file.begin(), file.end());
		size_t texts = 0;
		for (uint32_t i = 0; i < cp.process.map.cache.address_length; i++) {
			const vx_pmap_entry &entry = cp.process.map.cache.address[i];
			std::error_code ec;
			// The first page is the core's own copy of the headers.
			if (entry.offset == 0 || fs::canonical(vx_pmap_entry_path(&entry), ec) != lib)
				continue;
			texts++;
			char word[64];
			vx_error read_error{};
			ASSERT_LE(entry.offset + sizeof word, bytes.size());
			if (vx_process_read(&cp.process, entry.base, word, sizeof word, &read_error) == static_cast<ssize_t>(sizeof word)) {
				EXPECT_NE(std::string(word, sizeof word), bytes.substr(entry.offset, sizeof word));
			}
		}
		EXPECT_GE(texts, 1u);
	}
}

} // namespace
