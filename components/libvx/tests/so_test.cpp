// The shared-object search on temporary trees: replacements, extra
// directories, DT_RPATH / LD_LIBRARY_PATH / DT_RUNPATH order, the other ELF
// class, "debug" directories, subdirectory copies, links, the needed
// closure against ldd and LD_PRELOAD items of a live child.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <set>
#include <sstream>

#include "fixture.h"
#include "live_child.h"
#include "vx/bf.h"
#include "vx/process.h"
#include "vx/so.h"
#include "vx/vx.h"

namespace fs = std::filesystem;
using namespace vxi::test;

namespace {

class So : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		vx_config config{};
		ASSERT_TRUE(vx_init(&config));
		dir_ = new TempDir;
		const fs::path &d = dir_->path();
		for (const char *sub : {"a", "b", "c/debug", "d", "e/x/y", "f", "r", "l", "n"})
			fs::create_directories(d / sub);
		compile("gcc", "int foo(void) { return 1; }", "-shared -fPIC", d / "b/libfoo.so");
		// The other class, first in the directory list.
		if (have_tool("clang-14"))
			compile("clang-14", "int foo(void) { return 2; }", "--target=i386-linux-gnu -nostdlib -shared",
			    d / "a/libfoo.so");
		fs::copy_file(d / "b/libfoo.so", d / "c/debug/libfoo.so");
		fs::copy_file(d / "b/libfoo.so", d / "e/x/y/libfoo.so");
		fs::create_symlink("../b/libfoo.so", d / "f/libfoo.so");
		// Copies in many subdirectories beside the file itself.
		for (int i = 0; i < 16; i++) {
			fs::create_directories(d / ("d/sub" + std::to_string(i)));
			fs::copy_file(d / "b/libfoo.so", d / ("d/sub" + std::to_string(i)) / "libfoo.so");
		}
		fs::copy_file(d / "b/libfoo.so", d / "d/libfoo.so");
		for (const char *sub : {"r", "l", "n"})
			fs::copy_file(d / "b/libfoo.so", d / sub / "libfoo.so");
		// libbar needs libbaz; the program needs libbar.
		compile("gcc", "int baz(void) { return 3; }", "-shared -fPIC", d / "n/libbaz.so");
		compile("gcc", "int baz(void); int bar(void) { return baz(); }",
		    "-shared -fPIC -Wl,--no-as-needed -L" + (d / "n").string() + " -lbaz", d / "n/libbar.so");
		compile("gcc", "int bar(void); int main(void) { return bar(); }",
		    "-Wl,--no-as-needed -L" + (d / "n").string() + " -lbar -Wl,--enable-new-dtags -Wl,-rpath," + (d / "n").string(),
		    d / "prog");
	}
	static void TearDownTestSuite() { delete dir_; }

	void SetUp() override { ASSERT_TRUE(vx_so_resolver_init(&r_)); }
	void TearDown() override { vx_so_resolver_destroy(&r_); }

	std::string resolve(const char *name)
	{
		char buffer[4096];
		return vx_so_resolve(buffer, &r_, name) ? buffer : "";
	}
	static std::string at(const char *relative) { return (dir_->path() / relative).string(); }

	static TempDir *dir_;
	vx_so_resolver r_{};
};

TempDir *So::dir_;

TEST_F(So, ExtraDirectoriesReplacementsClassDebugAndSubdirectories)
{
	struct Case {
		std::vector<const char *> dirs;
		const char *expected; // relative, or "" for no match
	} cases[] = {
		{{"a", "b"}, "b/libfoo.so"},  // the 32-bit file is skipped
		{{"c"}, ""},                  // "debug" is never entered
		{{"d"}, "d/libfoo.so"},       // the directory's own file before its subdirectories' copies
		{{"e"}, "e/x/y/libfoo.so"},   // depth first below
		{{"f"}, "b/libfoo.so"},       // a link yields its canonical target
		{{"c", "e", "b"}, "e/x/y/libfoo.so"},
	};
	for (const Case &c : cases) {
		vx_so_resolver_destroy(&r_);
		ASSERT_TRUE(vx_so_resolver_init(&r_));
		for (const char *d : c.dirs)
			ASSERT_TRUE(vx_so_resolver_custom_dir_add(&r_, at(d).c_str()));
		std::string expected = c.expected[0] != '\0' ? fs::canonical(at(c.expected)).string() : "";
		std::string got = resolve("libfoo.so");
		EXPECT_EQ(got.empty() ? got : fs::weakly_canonical(got).string(), expected) << c.dirs.front();
	}
	// The other class is found when it is the class asked for.
	if (fs::exists(at("a/libfoo.so"))) {
		ASSERT_TRUE(vx_so_resolver_set_class(&r_, VX_BF_CLASS_32));
		ASSERT_TRUE(vx_so_resolver_custom_dir_add(&r_, at("a").c_str()));
		EXPECT_EQ(resolve("libfoo.so"), at("a/libfoo.so"));
	}
	EXPECT_FALSE(vx_so_resolver_set_class(&r_, 7));
	// A replacement beats every directory; a second one for the name is refused.
	ASSERT_TRUE(vx_so_resolver_custom_path_add(&r_, "libfoo.so", "/replacement/libfoo.so"));
	EXPECT_FALSE(vx_so_resolver_custom_path_add(&r_, "libfoo.so", "/other"));
	EXPECT_EQ(resolve("libfoo.so"), "/replacement/libfoo.so");
	// Absolute names: used when they exist, with no class check.
	EXPECT_EQ(resolve(at("a/libfoo.so").c_str()), at("a/libfoo.so"));
	EXPECT_EQ(resolve("/no/such/libfoo.so"), "");
	EXPECT_EQ(resolve(("/" + std::string(5000, 'x')).c_str()), "");
	EXPECT_FALSE(vx_so_resolver_custom_dir_add(&r_, std::string(4096, 'd').c_str()));
}

TEST_F(So, RpathLibraryPathRunpathOrder)
{
	std::string r = at("r"), l = at("l"), n = at("n");
	setenv("LD_LIBRARY_PATH", (":" + l + "::").c_str(), 1);
	r_.rpath = r.data();
	EXPECT_EQ(resolve("libfoo.so"), r + "/libfoo.so");
	// With DT_RUNPATH, DT_RPATH is ignored and LD_LIBRARY_PATH comes first.
	r_.runpath = n.data();
	EXPECT_EQ(resolve("libfoo.so"), l + "/libfoo.so");
	unsetenv("LD_LIBRARY_PATH");
	EXPECT_EQ(resolve("libfoo.so"), n + "/libfoo.so");
	r_.rpath = r_.runpath = nullptr;
	EXPECT_EQ(resolve("libfoo.so"), "");
}

std::vector<std::pair<std::string, vx_so_iterator_result>> closure(std::vector<vx_bf *> files, uint32_t depth)
{
	std::vector<std::pair<std::string, vx_so_iterator_result>> out;
	vx_so_needed_iterator it;
	EXPECT_TRUE(vx_so_needed_iterator_init(&it, files.data(), files.size(), nullptr, depth));
	vx_so_needed_entry entry;
	vx_error error{};
	for (int guard = 0; guard < 1000; guard++) {
		vx_so_iterator_result res = vx_so_needed_iterator_next(&it, &entry, &error);
		if (res == VX_SO_ITER_DONE || res == VX_SO_ITER_ERROR)
			break;
		out.emplace_back(entry.so_path, res);
	}
	vx_so_needed_iterator_deinit(&it);
	return out;
}

std::set<std::string> names(const std::vector<std::pair<std::string, vx_so_iterator_result>> &entries)
{
	std::set<std::string> out;
	for (auto &[path, res] : entries)
		out.insert(fs::path(path).filename().string() + (res == VX_SO_ITER_OK ? "" : "?"));
	return out;
}

TEST_F(So, NeededClosureByDepthAndRoots)
{
	vx_bf *prog = vx_bf_open(at("prog").c_str(), 0, 0);
	vx_bf *bar = vx_bf_open(at("n/libbar.so").c_str(), 0, 0);
	ASSERT_NE(prog, nullptr);
	ASSERT_NE(bar, nullptr);
	// Unlimited: libbar through DT_RUNPATH, then libbaz through the same
	// directory found... only by libbar's own search, which has no path.
	auto all = names(closure({prog}, 0));
	EXPECT_TRUE(all.count("libbar.so")) << testing::PrintToString(all);
	EXPECT_TRUE(all.count("libc.so.6"));
	EXPECT_TRUE(all.count("ld-linux-x86-64.so.2"));
	EXPECT_TRUE(all.count("libbaz.so?")) << "libbar has no path of its own to find libbaz";
	// Depth 1: only the direct dependencies.
	auto one = names(closure({prog}, 1));
	EXPECT_TRUE(one.count("libbar.so"));
	EXPECT_FALSE(one.count("libbaz.so?"));
	// Two roots and depth 1: both roots' direct dependencies.
	auto two = names(closure({bar, prog}, 1));
	EXPECT_TRUE(two.count("libbar.so"));
	EXPECT_TRUE(two.count("libbaz.so?")) << testing::PrintToString(two);
	vx_so_needed_iterator it;
	EXPECT_FALSE(vx_so_needed_iterator_init(&it, nullptr, 0, nullptr, 0));
	vx_bf_close(prog);
	vx_bf_close(bar);
}

std::set<std::string> ldd(const std::string &program)
{
	RunResult r = run("ldd " + quote(program));
	std::set<std::string> out;
	std::istringstream in(r.out);
	for (std::string line; std::getline(in, line);) {
		size_t slash = line.find('/');
		if (slash == std::string::npos)
			continue;
		std::string path = line.substr(slash, line.find(' ', slash) - slash);
		out.insert(fs::canonical(path).string());
	}
	return out;
}

TEST_F(So, ClosureOfSystemProgramsMatchesLdd)
{
	for (const char *program : {"/usr/bin/gdb", "/usr/bin/python3", "/usr/bin/ssh"}) {
		if (!fs::exists(program))
			continue;
		vx_bf *bf = vx_bf_open(program, 0, 0);
		ASSERT_NE(bf, nullptr) << program;
		std::set<std::string> ours;
		for (auto &[path, res] : closure({bf}, 0)) {
			EXPECT_EQ(res, VX_SO_ITER_OK) << path;
			ours.insert(fs::canonical(path).string());
		}
		vx_bf_close(bf);
		EXPECT_EQ(ours, ldd(program)) << program;
	}
}

TEST_F(So, PreloadItemsOfALiveProcess)
{
	fs::path program = dir_->path() / "child";
	ASSERT_TRUE(compile("gcc", live_child_source(), "-pthread", program));
	std::string preload = "/elsewhere/libfoo.so libfoo.so:" + at("b/libfoo.so") + "::libfoo.so";
	setenv("LD_PRELOAD", preload.c_str(), 1);
	LiveChild child;
	bool started = child.start(program, 0);
	unsetenv("LD_PRELOAD");
	ASSERT_TRUE(started);
	vx_target target{};
	vx_process process{};
	vx_error error{};
	ASSERT_TRUE(vx_target_process(&target, child.pid(), nullptr, &error));
	ASSERT_TRUE(vx_process_attach(&process, &target, nullptr, &error)) << vx_error_message(&error);
	setenv("LD_LIBRARY_PATH", at("l").c_str(), 1);
	vx_so_preloaded_iterator it;
	ASSERT_TRUE(vx_so_preloaded_iterator_init(&it, &process));
	vx_so_preloaded_entry entry;
	std::vector<std::string> got;
	vx_so_iterator_result res;
	while ((res = vx_so_preloaded_iterator_next(&it, &entry, &error)) == VX_SO_ITER_OK)
		got.push_back(vx_so_preloaded_path(&entry));
	vx_so_preloaded_iterator_deinit(&it);
	unsetenv("LD_LIBRARY_PATH");
	// Each item by its last component through the search, never in the
	// directory it names; the empty item between "::" fails.
	std::string l = at("l/libfoo.so");
	EXPECT_EQ(got, (std::vector<std::string>{l, l, l}));
	EXPECT_EQ(res, VX_SO_ITER_ERROR);
	EXPECT_STREQ(error.message, "cannot resolve path specified by LD_PRELOAD");
	vx_process_detach(&process, 0, &error);
	vx_process_deinit(&process);
	vx_target_deinit(&target);
}

} // namespace
