// Whole sessions as a user runs them, from opening to release, on a C++
// program: a gcore core, the live process and an lldb-14 minidump. Every
// thread is unwound and every frame resolved with its symbol, line and
// variables; the sanitizer build's leak checker sees everything released.
#include <gtest/gtest.h>

#include <string>

#include "../../libminidump/tests/lldb_dump.h"
#include "core_fixtures.h"
#include "elf_fixtures.h"
#include "session_walk.h"
#include "vx/process.h"
#include "vx/target.h"

namespace fs = std::filesystem;
using namespace vxi::test;

namespace {

// Three workers wait inside a member function template of a namespace,
// called from a lambda, with strings, a map, vectors and an enum class in
// their frames. argv[2], when given, is a file made once all wait; "ready"
// is also written to standard output.
const char *const kProgram = R"(
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

struct Account {
	std::string owner;
	long balance;
	std::vector<int> history;
};
enum class Mode : signed char { idle = 1, busy = 2 };
static pthread_barrier_t barrier;

namespace bank {
template <typename T> struct Ledger {
	std::map<std::string, T> entries;
	__attribute__((noinline)) void wait_here(const T &latest, int depth)
	{
		Mode mode = depth > 1 ? Mode::busy : Mode::idle;
		long total = latest.balance;
		for (auto &entry : entries)
			total += entry.second.balance + static_cast<long>(mode);
		pthread_barrier_wait(&barrier);
		for (;;)
			pause();
	}
};
} // namespace bank

__attribute__((noinline)) void serve(int id)
{
	bank::Ledger<Account> ledger;
	ledger.entries["a" + std::to_string(id)] = Account{"owner", id * 10L, {1, 2, 3}};
	auto run = [&ledger](int depth) { ledger.wait_here(ledger.entries.begin()->second, depth); };
	run(id);
}

void *worker(void *arg)
{
	serve(static_cast<int>(reinterpret_cast<long>(arg)));
	return nullptr;
}

int main(int argc, char **argv)
{
	const int threads = 3;
	pthread_barrier_init(&barrier, nullptr, threads + 1);
	pthread_t t[threads];
	for (long i = 0; i < threads; i++)
		pthread_create(&t[i], nullptr, worker, reinterpret_cast<void *>(i + 1));
	pthread_barrier_wait(&barrier);
	if (argc > 2)
		close(open(argv[2], O_CREAT | O_WRONLY, 0644));
	printf("ready\n");
	fflush(stdout);
	for (;;)
		pause();
}
)";

fs::path build_program(const TempDir &dir, const std::string &flags)
{
	fs::path program = dir / "ledger";
	compile("g++", kProgram, flags + " -pthread", program, "c++");
	return program;
}

// What every session of the program must have found.
void expect_whole(const SessionCounts &c, bool with_variables = true)
{
	EXPECT_EQ(c.threads, 4u);
	EXPECT_GE(c.frames, 4u * 3);
	EXPECT_GE(c.symbols, c.threads * 3);
	EXPECT_GT(c.lines, 0u);
	if (with_variables) {
		EXPECT_GT(c.variables, 0u);
		EXPECT_GT(c.values, 0u);
	}
	bool member = false;
	for (const std::string &name : c.names)
		member |= name.find("bank::Ledger<Account>::wait_here") != std::string::npos;
	EXPECT_TRUE(member) << "no demangled member function among the frames";
	EXPECT_TRUE(c.names.count("main")) << "main is not among the frames";
}

struct Build {
	const char *what;
	const char *flags;
};
const Build kBuilds[] = {{"O0 DWARF 5", "-O0 -g"}, {"O2 DWARF 4", "-O2 -g -gdwarf-4"}};

} // namespace

TEST(Session, CoreOfACxxProgram)
{
	init_library();
	for (const Build &b : kBuilds) {
		SCOPED_TRACE(b.what);
		TempDir dir;
		fs::path program = build_program(dir, b.flags);
		std::string why;
		auto core = make_core(dir, program, CoreMode::sleep, &why);
		ASSERT_TRUE(core.has_value()) << why;
		CoreProcess cp(*core, program);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		expect_whole(session_walk(&cp.process));
	}
}

TEST(Session, LiveCxxProcess)
{
	init_library();
	TempDir dir;
	fs::path program = build_program(dir, "-O0 -g");
	md_test::Child child(program); // ended by its pid whatever happens
	ASSERT_TRUE(child.pid() > 0 && child.ready());
	vx_target target{};
	vx_process process{};
	vx_error error{};
	ASSERT_TRUE(vx_target_process(&target, child.pid(), nullptr, &error)) << vx_error_message(&error);
	bool attached = vx_process_attach(&process, &target, nullptr, &error);
	EXPECT_TRUE(attached) << vx_error_message(&error);
	if (attached) {
		expect_whole(session_walk(&process));
		EXPECT_TRUE(vx_process_detach(&process, 0, &error)) << vx_error_message(&error);
		vx_process_deinit(&process);
	}
	vx_target_deinit(&target);
}

TEST(Session, LldbMinidumpOfACxxProgram)
{
	init_library();
	TempDir dir;
	fs::path program = build_program(dir, "-O0 -g -fno-omit-frame-pointer");
	fs::path dump = md_test::lldb_minidump_of(program);
	ASSERT_FALSE(dump.empty());
	CoreProcess cp(dump, program);
	ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
	expect_whole(session_walk(&cp.process));
}
