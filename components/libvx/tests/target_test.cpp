// The target registry: probing order, the defaults of empty slots and the
// executable-inside-map-path rule of core targets.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "elf_fixtures.h"
#include "fake_target.h"
#include "vx/pmap.h"
#include "vx/process.h"
#include "vx/target.h"

using namespace vxi::test;
namespace fs = std::filesystem;

namespace {

// A core implementation whose answer and last arguments the tests control.
struct CoreProbe {
	// IGNORE makes the registry move past this implementation, so an open fails with "no target
	// type found" while the arguments are still recorded.
	vx_target_load_result answer = VX_TARGET_LOAD_IGNORE;
	const char *message = nullptr;
	std::string core, executable;
	// Counts every call of probe_core; the live-probe test expects it to stay 0.
	int calls = 0;
} probe;

vx_target_load_result probe_core(vx_target *, const char *core, const char *executable,
    const vx_target_options *, vx_error *error)
{
	probe.calls++;
	probe.core = core;
	probe.executable = executable;
	// The message is set with code 7 so that a test can see the library replace both the text and
	// the code.
	if (probe.message != nullptr)
		vx_error_set(error, probe.message, 7);
	return probe.answer;
}

void probe_register()
{
	// The function-local static runs registration once per test program; every later call only
	// resets the probe's state.
	static bool done = [] {
		init_library();
		vx_target_adapter a{};
		a.process_core = probe_core;
		return vx_target_register(VX_TARGET_CORE, &a);
	}();
	ASSERT_TRUE(done);
	// A fresh CoreProbe gives each test the IGNORE answer, no message and zero calls.
	probe = CoreProbe{};
}

TEST(TargetRegistry, EmptySlotsGetTheirDefaults)
{
	probe_register();
	// The probe's adapter is the registry's first entry, as the next line asserts, and the library
	// has filled its empty slots with defaults.
	const vx_target_adapter *a = &vx_target_implementations->adapter;
	ASSERT_EQ(a->process_core, probe_core);
	vx_process process{};
	vx_thread thread{};
	thread.process = &process;
	vx_error e{};
	const struct {
		const char *slot;
		std::function<bool()> call;
		const char *message;
	} cases[] = {
	    {"detach", [&] { return a->detach(&process, 0, &e); }, "operation unsupported"},
	    {"process_stop", [&] { return a->process_stop(&process, 1, 10, &e); }, "Operation unsupported"},
	    {"thread_attach", [&] { return a->thread_attach(&process, 1, &e); }, "operation unsupported"},
	    {"thread_detach", [&] { return a->thread_detach(&thread, 0, &e); }, "operation unsupported"},
	    {"thread_tls_base", [&] { return a->thread_tls_base(&thread, 0, nullptr, &e); }, "operation unsupported"},
	    {"target_stop", [&] { return a->target_stop(&process, 10, &e); }, "operation unsupported"},
	    {"target_continue", [&] { return a->target_continue(&process, &e); }, "operation unsupported"},
	    {"thread_stop", [&] { return a->thread_stop(&process, 1, &e); }, "operation unsupported"},
	    {"thread_continue", [&] { return a->thread_continue(&process, 1, &e); }, "operation unsupported"},
	    {"thread_info", [&] { return a->thread_info(&process, 1, nullptr, &e); }, "operation unsupported"},
	    {"thread_cpu", [&] { return a->thread_cpu(&thread, nullptr, &e); }, "operation not supported"},
	    {"td_thread_populate", [&] { return a->td_thread_populate(&process, 1, nullptr, &e); }, "operation unsupported"},
	};
	for (const auto &c : cases) {
		// Pre-filling the error with "untouched" and 99 shows that a default wrote both its
		// message and a zero code. The expected texts differ between slots, so each one is
		// compared exactly.
		e = {"untouched", 99};
		EXPECT_FALSE(c.call()) << c.slot;
		EXPECT_STREQ(e.message, c.message) << c.slot;
		EXPECT_EQ(e.error, 0u) << c.slot;
	}
	// message_of clears the error, runs the call, and returns its message, or "" when none was
	// set.
	auto message_of = [&](auto call) {
		e = {};
		call();
		return std::string(e.message != nullptr ? e.message : "");
	};
	size_t count = 5;
	EXPECT_EQ(message_of([&] { EXPECT_EQ(a->get_environ(&process, &count, &e), nullptr); }), "operation unsupported");
	e = {};
	EXPECT_EQ(a->thread_siginfo(&thread, nullptr, &e), VX_PROCESS_SIGINFO_NONE);
	EXPECT_EQ(e.message, nullptr) << "the siginfo default leaves the error alone";
	EXPECT_FALSE(a->has_linker_map(&process));
	// thread_destroy's default must accept a thread with nothing attached without crashing.
	a->thread_destroy(&thread);
	// pmap_get: both types name the process's own map, any other none.
	EXPECT_EQ(a->pmap_get(&process, VX_PMAP_EXECUTABLE), &process.map);
	EXPECT_EQ(a->pmap_get(&process, VX_PMAP_MEMORY), &process.map);
	EXPECT_EQ(a->pmap_get(&process, static_cast<vx_pmap_type>(2)), nullptr);
	// Slots without defaults stay empty.
	EXPECT_EQ(a->process_live, nullptr);
	EXPECT_EQ(a->attach, nullptr);
	EXPECT_EQ(a->read, nullptr);
	EXPECT_EQ(a->linker_load, nullptr);
}

TEST(TargetRegistry, LinkerMapWithoutLoaderStopsTheProgram)
{
	init_library();
	vx_target_adapter a{};
	a.has_linker_map = [](vx_process *) { return true; };
	// A linker map with no way to load it is rejected by an assertion at registration, which ends
	// the process. The regex escapes the "||".
	EXPECT_DEATH(vx_target_register(VX_TARGET_CORE, &a),
	    "adapter->has_linker_map == NULL \\|\\| adapter->linker_load != NULL");
}

TEST(TargetRegistry, LiveProbeSkipsCoreOnlyImplementationsAndReportsNoTarget)
{
	probe_register();
	// The fake answers for pid 424301 only, so 424399 finds no live implementation, and the core
	// implementation, which has no process_live, is never asked.
	FakeTarget fake(424301);
	vx_target target{};
	vx_error error{};
	ASSERT_TRUE(fake.open(&target, &error));
	EXPECT_EQ(target.type, VX_TARGET_PROCESS);
	EXPECT_EQ(target.md, &fake);
	EXPECT_EQ(probe.calls, 0) << "the core implementation has no live probe";
	vx_target other{};
	EXPECT_FALSE(vx_target_process(&other, 424399, nullptr, &error));
	EXPECT_STREQ(error.message, "no target type found");
}

class CoreProbeTest : public testing::Test {
protected:
	void SetUp() override
	{
		probe_register();
		// The core is a plain file; the executable sits under maps/bin so that "maps" can serve as
		// a map path.
		core = dir / "core";
		write_file(core, std::string("core"));
		fs::create_directories(dir / "maps" / "bin");
		exec = dir / "maps" / "bin" / "app";
		write_file(exec, std::string("app"));
	}
	bool open(const std::string &executable, const char *map_path)
	{
		vx_target_options options{map_path};
		target = {};
		error = {};
		// A null map path passes no options at all rather than options with a null path.
		return vx_target_core(&target, core.c_str(), executable.c_str(), map_path ? &options : nullptr, &error);
	}
	TempDir dir;
	fs::path core, exec;
	vx_target target{};
	vx_error error{};
};

TEST_F(CoreProbeTest, ExecutableInsideTheMapPathIsHandedOnAsItsTail)
{
	std::string maps = (dir / "maps").string();
	// A symlinked route to the executable shows whether it was canonicalised.
	fs::create_directory_symlink(dir / "maps", dir / "link");
	std::string linked = (dir / "link" / "bin" / "app").string();
	const struct {
		std::string executable;
		std::string map_path; // "-" for no options
		std::string handed;
	} cases[] = {
	    {exec.string(), maps, "/bin/app"},
	    // Trailing '/' of the map path do not change the prefix.
	    {exec.string(), maps + "/", "/bin/app"},
	    {exec.string(), maps + "///", "/bin/app"},
	    // A prefix that ends inside a name is no directory prefix.
	    {linked, (dir / "lin").string(), exec.string()},
	    {linked, "", exec.string()},
	    {linked, "-", exec.string()},
	    {linked, (dir / "link").string(), "/bin/app"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.executable + " in " + c.map_path);
		probe.answer = VX_TARGET_LOAD_IGNORE;
		// With the IGNORE answer every open fails, but probe_core has already recorded what it was
		// handed.
		ASSERT_FALSE(open(c.executable, c.map_path == "-" ? nullptr : c.map_path.c_str()));
		EXPECT_STREQ(error.message, "no target type found");
		// Inside the map path the executable is handed on as its tail below that path, e.g.
		// "/bin/app". Outside it, or with no map path, it is canonicalised, which resolves the
		// link to the real file.
		EXPECT_EQ(probe.executable, c.handed);
		// The core path is canonicalised in every case.
		EXPECT_EQ(probe.core, fs::canonical(core).string());
	}
}

TEST_F(CoreProbeTest, AnswersAndFailures)
{
	probe.answer = VX_TARGET_LOAD_SUCCESS;
	EXPECT_TRUE(open(exec.string(), nullptr));
	EXPECT_EQ(target.type, VX_TARGET_CORE);
	// A failing implementation's own message is replaced.
	probe.answer = VX_TARGET_LOAD_FAILURE;
	probe.message = "the implementation's text";
	EXPECT_FALSE(open(exec.string(), nullptr));
	EXPECT_STREQ(error.message, "failed to load target");
	EXPECT_EQ(error.error, 0u);

	const struct {
		std::string core, executable;
		const char *message;
	} failures[] = {
	    {(dir / "none").string(), exec.string(), "failed to canonicalize core file path"},
	    {core.string(), (dir / "none").string(), "failed to canonicalize executable path"},
	};
	// Missing files fail at canonicalisation, and the error code is the ENOENT errno.
	for (const auto &f : failures) {
		vx_error e{};
		vx_target t{};
		EXPECT_FALSE(vx_target_core(&t, f.core.c_str(), f.executable.c_str(), nullptr, &e));
		EXPECT_STREQ(e.message, f.message);
		EXPECT_EQ(e.error, uint64_t{ENOENT});
	}
	// Root passes permission checks, so the unreadable-core case runs only for other users.
	if (geteuid() != 0) {
		fs::permissions(core, fs::perms::none);
		EXPECT_FALSE(open(exec.string(), nullptr));
		EXPECT_STREQ(error.message, "failed to access core file");
	}
	// Inside the map path the executable is not canonicalised, so a missing
	// one is found out by access.
	fs::permissions(core, fs::perms::owner_read);
	EXPECT_FALSE(open((dir / "maps" / "bin" / "gone").string(), (dir / "maps").c_str()));
	EXPECT_STREQ(error.message, "failed to access executable");
	EXPECT_EQ(error.error, uint64_t{ENOENT});
}

} // namespace
