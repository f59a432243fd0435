// A live process whose library lies at a long path: its maps line is longer
// than a page (and, once a directory above it is renamed, its path longer
// than any open takes). The attach reads the map whole and names the
// frames as eu-stack -p does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "elf_fixtures.h"
#include "fixture.h"
#include "frame_stack.h"
#include "live_child.h"
#include "vx/process.h"

using namespace vxi::test;
namespace fs = std::filesystem;

namespace {

// argv[1] READY, argv[3] the library to load; main enters it and it parks.
const char *const kMainSource = R"(#include <dlfcn.h>
int main(int argc, char **argv)
{
	if (argc < 4)
		return 2;
	void *library = dlopen(argv[3], RTLD_NOW);
	int (*entry)(const char *) = library ? (int (*)(const char *))dlsym(library, "far_entry") : 0;
	return entry ? entry(argv[1]) : 3;
}
)";

const char *const kLibSource = R"(#include <fcntl.h>
#include <unistd.h>
volatile int far_sink;
__attribute__((noinline)) int far_leaf(const char *ready)
{
	close(open(ready, O_CREAT | O_WRONLY, 0644));
	for (;;)
		pause();
	return far_sink;
}
__attribute__((noinline)) int far_mid(const char *ready) { return far_leaf(ready) + far_sink; }
int far_entry(const char *ready) { return far_mid(ready) * 2 + far_sink; }
)";

// A directory under top whose path is about length bytes: nested names of
// 200 bytes, each within what a file system takes.
fs::path nested(const fs::path &top, size_t length)
{
	fs::path dir = top;
	while (dir.string().size() + 201 + 20 < length)
		dir /= std::string(200, 'n');
	return dir / std::string(length - dir.string().size() - 1, 'e');
}

// eu-stack -p's function names of the process's main thread (symbol
// versions cut); out gets what it printed. gdb -p finds no library at such
// a path.
std::vector<std::string> eu_stack_functions(pid_t pid, std::string &out)
{
	out = run("timeout 60 eu-stack -p " + std::to_string(pid) + " 2>&1").out;
	static const std::regex frame(R"(^#\d+\s+0x[0-9a-f]+\s+([^@\s]+).*$)");
	std::vector<std::string> names;
	int threads = 0;
	for (const std::string &line : lines_of(out)) {
		std::smatch m;
		if (line.rfind("TID ", 0) == 0)
			threads++;
		else if (threads == 1 && std::regex_match(line, m, frame))
			names.push_back(m[1].str());
	}
	return names;
}

// The frames from the library's leaf to main: libc names its own frames
// differently for each tool.
std::vector<std::string> leaf_to_main(const std::vector<std::string> &names)
{
	auto leaf = std::find(names.begin(), names.end(), "far_leaf");
	auto main = std::find(leaf, names.end(), "main");
	return main == names.end() ? std::vector<std::string>{} : std::vector<std::string>(leaf, main + 1);
}

class LiveLongPath : public LiveSuite<LiveLongPath> {
protected:
	static void SetUpTestSuite()
	{
		begin("far_main", kMainSource, "-g -O0 -ldl");
		library_ = dir_.path() / "libfar.so";
		compile("gcc", kLibSource, "-g -O0 -shared -fPIC", library_);
	}
	static inline fs::path library_;
};

TEST_F(LiveLongPath, LibraryAtALongPathIsAttachedAndNamed)
{
	if (!have_tool("eu-stack"))
		GTEST_SKIP() << "eu-stack is needed";
	struct Case {
		const char *name;
		size_t length; // of the library's directory
		bool moved; // a directory above renamed past what an open takes
	} cases[] = {
	    {"short path", 0, false},
	    {"path of 4,050 bytes", 4050 - 9, false},
	    {"path moved past PATH_MAX", 4050 - 9, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		fs::path top = dir_.path() / ("t" + std::to_string(&c - cases));
		fs::path lib = nested(top, std::max(c.length, top.string().size() + 20)) / "libfar.so";
		fs::create_directories(lib.parent_path());
		fs::copy_file(library_, lib, fs::copy_options::overwrite_existing);
		LiveChild child;
		ASSERT_TRUE(child.start(*program_, 0, lib.c_str()));
		std::string oracle;
		std::vector<std::string> want = leaf_to_main(eu_stack_functions(child.pid(), oracle));
		ASSERT_EQ(want, (std::vector<std::string>{"far_leaf", "far_mid", "far_entry", "main"})) << oracle;
		fs::path longer = top.parent_path() / (top.filename().string() + std::string(250, 'm'));
		if (c.moved)
			fs::rename(top, longer);
		// Back in pause after eu-stack's release.
		ASSERT_TRUE(child.settle());
		std::map<pid_t, ThreadState> before = proc_thread_states(child.pid());
		vx_error error{};
		ASSERT_TRUE(attach(child.pid(), error)) << vx_error_message(&error);
		std::vector<std::string> ours = our_functions(&process_);
		close();
		if (c.moved) // back where a path reaches every file, to be removed
			fs::rename(longer, top);
		EXPECT_TRUE(wait_thread_states(child.pid(), before, 2000)) << "not let go as it was";
		// Moved, no open takes the library's name: it goes without a file
		// (unnamed), the attach and the program's own frames do not.
		if (!c.moved) {
			EXPECT_EQ(leaf_to_main(ours), want) << testing::PrintToString(ours);
		}
		EXPECT_EQ(std::count(ours.begin(), ours.end(), "main"), 1) << testing::PrintToString(ours);
		child.end();
		fs::remove_all(top);
	}
}

// The same without CAP_SYS_ADMIN and CAP_CHECKPOINT_RESTORE: /proc/PID/
// map_files is refused, and the library is opened at its long path.
TEST(LiveLongPathUnprivileged, LibraryAtALongPathIsAttachedAndNamed)
{
	if (geteuid() != 0 || !have_tool("capsh"))
		GTEST_SKIP() << "needs root and capsh";
	RunResult r = run("capsh --drop=cap_sys_admin,cap_checkpoint_restore -- -c 'exec \"$0\" "
	                  "--gtest_filter=LiveLongPath.LibraryAtALongPathIsAttachedAndNamed' " +
	    quote(fs::read_symlink("/proc/self/exe").string()) + " 2>&1");
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

} // namespace
