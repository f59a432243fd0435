// A process that loops its thread list or its linker list, live and as a
// kernel core: the attach ends and goes on, and every thread reads as the
// same program's uncorrupted threads do, except a thread the looping list
// hides from the thread library. In a core, a linker list that contradicts
// the kernel's file map places nothing.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.h"
#include "list_programs.h"
#include "elf_fixtures.h"

namespace fs = std::filesystem;
using namespace vxi::test;

namespace {

struct Case {
	const char *mode;
	bool worker_reads; // the worker's descriptor is reached
};

// The thread list looping on the main thread's node and through two forged
// nodes (the worker's descriptor is on the list past them), the worker's
// descriptor past 3,000 of threads that exited unjoined, and the linker
// list looping back to its head.
constexpr Case kCases[] = {{"self", false}, {"forged", false}, {"unjoined", true}, {"linkloop", true}};

class MemoryLists : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		init_library();
		program_ = new fs::path(dir_.path() / "lists");
		ASSERT_TRUE(compile("gcc", kListsSource, kListsFlags, *program_));
	}
	static void TearDownTestSuite() { delete program_; }

	// Each case against the control.
	static void expect_as_control(const ListView &control, const Case &c, const ListView &view)
	{
		ASSERT_TRUE(view.attached) << c.mode << ": " << view.error;
		EXPECT_LT(view.seconds, 10.0) << c.mode;
		EXPECT_EQ(view.names, control.names) << c.mode;
		EXPECT_EQ(view.tls.at("main"), control.tls.at("main")) << c.mode;
		if (c.worker_reads)
			EXPECT_EQ(view.tls.at("worker"), control.tls.at("worker")) << c.mode;
		else
			EXPECT_EQ(view.tls.at("worker").rfind("error: ", 0), 0u) << c.mode << ": " << view.tls.at("worker");
	}
	static void expect_control(const ListView &control)
	{
		ASSERT_TRUE(control.attached) << control.error;
		ASSERT_EQ(control.tls, (std::map<std::string, std::string>{{"main", "1"}, {"worker", "2"}}));
		for (const char *role : {"main", "worker"}) {
			const std::vector<std::string> &names = control.names.at(role);
			ASSERT_NE(std::find(names.begin(), names.end(), role), names.end()) << role;
		}
	}

	static inline TempDir dir_;
	static inline fs::path *program_;
};

TEST_F(MemoryLists, LiveAttachEndsAndReleasesTheProcessAsItWas)
{
	ListView control = live_view(*program_, "control");
	expect_control(control);
	for (const Case &c : kCases)
		expect_as_control(control, c, live_view(*program_, c.mode));
}

TEST_F(MemoryLists, KernelCoreLoadsAndReadsAsTheControl)
{
	ListView control = core_view(dir_.path(), *program_, "control");
	expect_control(control);
	for (const Case &c : kCases)
		expect_as_control(control, c, core_view(dir_.path(), *program_, c.mode));
}

// libc's link-map name made ld.so's (another file at the same offset), its
// bias a page off (the same file at another offset), and its bias made junk
// so that a lazily bound call jumps to an unmapped address.
TEST_F(MemoryLists, KernelCoreKeepsItsFileMapOverTheLinkerList)
{
	ListView control = core_view(dir_.path(), *program_, "control");
	expect_control(control);
	LogCapture log;
	const std::pair<const char *, const char *> contradicted[] = {
		{"name", "ld-linux-x86-64.so.2: the linker list places its text at"},
		{"shift", "libc.so.6: the linker list places its text at"},
	};
	for (const auto &[mode, warning] : contradicted) {
		ListView view = core_view(dir_.path(), *program_, mode);
		ASSERT_TRUE(view.attached) << mode << ": " << view.error;
		EXPECT_EQ(view.names, control.names) << mode << ": frames as the kernel's map places libc, none invented";
		EXPECT_TRUE(LogCapture::contains(warning)) << mode;
	}

	ListView bias = core_view(dir_.path(), *program_, "bias");
	ASSERT_TRUE(bias.attached) << bias.error;
	const std::vector<std::string> &main = bias.names.at("main");
	ASSERT_FALSE(main.empty());
	EXPECT_EQ(main[0], "??") << "the unmapped pc has no name";
	// Then leaf, which made the call, and its callers: no frame invented.
	EXPECT_EQ(std::vector<std::string>(main.begin() + 1, main.end()), control.names.at("main"));
	EXPECT_EQ(bias.names.at("worker"), control.names.at("worker"));
	EXPECT_TRUE(LogCapture::contains("where the core maps nothing")) << log.text();
}

} // namespace
