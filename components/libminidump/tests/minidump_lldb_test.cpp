// lldb-written minidumps of a running multi-threaded program, read back by
// the library and compared with lldb's own reading of the same file.
#include <cstdlib>
#include <set>
#include <sstream>

#include "lldb_dump.h"
#include "md_fixture.h"

namespace {

// Three workers each keep a marker array whose first word has 0x1111 in its top 16 bits. They meet
// main at a four-party barrier, then pause. Main then prints "ready" and spins in spin(), so the
// dump holds four threads and main sits in a known function.
const char *kProgram = R"(
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>
static pthread_barrier_t started;
static void *worker(void *arg) {
	volatile uint64_t marker[4] = {0x1111000000000000u + (uintptr_t)arg, 2, 3, 4};
	(void)marker;
	pthread_barrier_wait(&started);
	for (;;) pause();
	return 0;
}
static volatile uint64_t counter;
__attribute__((noinline)) static void spin(void) { for (;;) counter++; }
int main(void) {
	pthread_t t[3];
	pthread_attr_t attr; /* small stacks keep the dump small */
	pthread_attr_init(&attr);
	pthread_attr_setstacksize(&attr, 65536);
	pthread_barrier_init(&started, 0, 4);
	for (uintptr_t i = 0; i < 3; i++) pthread_create(&t[i], &attr, worker, (void *)i);
	pthread_barrier_wait(&started);
	usleep(100000); /* every worker is in pause() */
	printf("ready\n");
	fflush(stdout);
	spin();
}
)";

// The dump is written once per suite and shared. Each test loads it from file afresh and unloads
// it in TearDown.
struct LldbDumps : ::testing::Test {
	static vxi::test::TempDir *dir;
	static std::filesystem::path dump;
	static void SetUpTestSuite()
	{
		// The directory is heap-allocated so it outlives every test of the suite;
		// TearDownTestSuite deletes it.
		dir = new vxi::test::TempDir;
		if (vxi::test::have_tool("lldb-14"))
			dump = md_test::lldb_minidump(*dir, kProgram, "threads",
			    "-O0 -g -fno-omit-frame-pointer -pthread -no-pie -fno-pie");
	}
	static void TearDownTestSuite()
	{
		delete dir;
		dir = nullptr;
	}
	void SetUp() override
	{
		if (!vxi::test::have_tool("lldb-14"))
			GTEST_SKIP() << "lldb-14 is not installed";
		// An empty path with lldb present means lldb wrote no dump, which fails the test rather
		// than skipping it.
		ASSERT_FALSE(dump.empty());
		ASSERT_TRUE(minidump_load(dump.c_str(), nullptr, &d, 0, FROM_FILE, &e)) << e.message;
	}
	void TearDown() override
	{
		// Unloads only a model whose load succeeded; d.mem stays null otherwise.
		if (d.mem != nullptr)
			minidump_unload(&d);
	}
	std::vector<MINIDUMP_THREAD> threads()
	{
		std::vector<MINIDUMP_THREAD> v;
		minidump_thread_iterator it;
		minidump_thread_iterator_init(&it, &d);
		MINIDUMP_THREAD t;
		while (minidump_thread_iterator_next(&it, &t) == MINIDUMP_ITER_OK)
			v.push_back(t);
		return v;
	}
	minidump d{};
	minidump_error e{};
};

vxi::test::TempDir *LldbDumps::dir;
std::filesystem::path LldbDumps::dump;

} // namespace

TEST_F(LldbDumps, ThreadsAndRegistersAgreeWithLldb)
{
	EXPECT_EQ(d.bitness, 64u);
	auto ts = threads();
	ASSERT_EQ(ts.size(), 4u);
	// Output layout: out[0] is the thread list. For lldb thread i+1, out[1 + 2i] is the select and
	// out[2 + 2i] is the register read, compared with our thread i.
	std::vector<std::string> commands{"thread list"};
	for (size_t i = 1; i <= ts.size(); i++) {
		commands.push_back("thread select " + std::to_string(i));
		commands.push_back("register read rip rsp rbp rax rbx rcx rdx rsi rdi r8 r12 r15");
	}
	auto out = md_test::lldb_core_commands(dump, commands);
	ASSERT_EQ(out.size(), commands.size());
	for (size_t i = 0; i < ts.size(); i++) {
		EXPECT_NE(out[0].find("tid = " + std::to_string(ts[i].ThreadId)), std::string::npos) << out[0];
		auto regs = md_test::lldb_registers(out[2 + 2 * i]);
		// Twelve registers were requested, so a shorter map means lldb's output did not parse.
		ASSERT_EQ(regs.size(), 12u) << out[2 + 2 * i];
		minidump_registers r;
		ASSERT_TRUE(minidump_register_stat(&d, &ts[i], &r));
		// lldb's 720-byte context is shorter than the full layout, yet every register below must
		// still come from it.
		EXPECT_EQ(ts[i].ThreadContext.DataSize, 720u); // shorter than the layout
		EXPECT_EQ(r.ip, regs["rip"]);
		EXPECT_EQ(r.sp, regs["rsp"]);
		EXPECT_EQ(r.bp, regs["rbp"]);
		EXPECT_EQ(r.ax, regs["rax"]);
		EXPECT_EQ(r.bx, regs["rbx"]);
		EXPECT_EQ(r.cx, regs["rcx"]);
		EXPECT_EQ(r.dx, regs["rdx"]);
		EXPECT_EQ(r.si, regs["rsi"]);
		EXPECT_EQ(r.di, regs["rdi"]);
		EXPECT_EQ(r.r8, regs["r8"]);
		EXPECT_EQ(r.r12, regs["r12"]);
		EXPECT_EQ(r.r15, regs["r15"]);
	}
}

TEST_F(LldbDumps, ModulesAgreeWithLldb)
{
	auto out = md_test::lldb_core_commands(dump, {"image list"});
	ASSERT_EQ(out.size(), 1u);
	std::set<std::pair<uint64_t, std::string>> lldb, ours;
	// Captures the load address and the absolute path of each image line. Only names starting with
	// '/' can match.
	std::regex re(R"(\]\s+\S+\s+0x([0-9a-f]+)\s+(/\S+))");
	for (std::sregex_iterator it(out[0].begin(), out[0].end(), re), end; it != end; ++it)
		lldb.emplace(std::stoull((*it)[1], nullptr, 16), (*it)[2]);
	minidump_module_iterator mi;
	minidump_module_iterator_init(&mi, &d);
	MINIDUMP_MODULE m;
	while (minidump_module_iterator_next(&mi, &m) == MINIDUMP_ITER_OK) {
		char *name = minidump_get_module_name(&d, &m);
		ASSERT_NE(name, nullptr);
		// Our side keeps only absolute names too, so the two sets cover the same modules.
		if (name[0] == '/')
			ours.emplace(m.BaseOfImage, name);
		free(name);
	}
	EXPECT_GE(lldb.size(), 3u); // the program, libc, the dynamic linker
	EXPECT_EQ(ours, lldb);
}

TEST_F(LldbDumps, StackMemoryAgreesWithLldb)
{
	auto ts = threads();
	std::vector<std::string> commands;
	std::vector<uint64_t> addresses;
	for (const MINIDUMP_THREAD &t : ts) {
		minidump_registers r;
		ASSERT_TRUE(minidump_register_stat(&d, &t, &r));
		// Four words are read at sp, bp - 0x40 and bp of each thread, so one worker's marker array
		// on its stack is expected among them.
		for (uint64_t a : {r.sp, r.bp - 0x40, r.bp}) {
			addresses.push_back(a);
			std::ostringstream c;
			c << "memory read --size 8 --format x --count 4 0x" << std::hex << a;
			commands.push_back(c.str());
		}
	}
	auto out = md_test::lldb_core_commands(dump, commands);
	ASSERT_EQ(out.size(), commands.size());
	// 16-digit words not followed by ':' skip the address column at each line's start.
	std::regex word(R"(0x([0-9a-f]{16})(?!:))");
	unsigned markers = 0;
	for (size_t i = 0; i < addresses.size(); i++) {
		// Everything up to the first ':' is the echoed command and the address column, which hold
		// no data words.
		std::string body = out[i].substr(out[i].find(':') + 1);
		std::vector<uint64_t> lldb;
		for (std::sregex_iterator it(body.begin(), body.end(), word), end; it != end; ++it)
			lldb.push_back(std::stoull((*it)[1], nullptr, 16));
		ASSERT_EQ(lldb.size(), 4u) << out[i];
		uint64_t left = 0;
		// left is the byte count to the end of the region, so 32 covers all four 8-byte words.
		const uint8_t *p = minidump_virtual_to_memory(&d, addresses[i], &left);
		ASSERT_NE(p, nullptr);
		ASSERT_GE(left, 32u);
		for (size_t k = 0; k < 4; k++) {
			uint64_t v;
			memcpy(&v, p + 8 * k, 8);
			EXPECT_EQ(v, lldb[k]) << std::hex << addresses[i] + 8 * k;
			// Counts words with 0x1111 in their top 16 bits, the workers' markers.
			markers += (v >> 48) == 0x1111;
		}
	}
	// Three workers each put one marker on their stacks.
	EXPECT_GE(markers, 3u); // each worker's marker array was read
}

// [start, end) of a function of the (non-PIE) test program, from nm.
std::pair<uint64_t, uint64_t> function_range(const std::filesystem::path &program, const std::string &name)
{
	auto r = vxi::test::run("nm -S " + vxi::test::quote(program.string()));
	// nm -S prints address, size, type and name. The name must stand between the type and the line
	// end, so "spin" does not match a longer name.
	std::regex re("([0-9a-f]+) ([0-9a-f]+) [tT] " + name + "\\n");
	std::smatch m;
	if (!std::regex_search(r.out, m, re))
		return {0, 0};
	uint64_t start = std::stoull(m[1], nullptr, 16);
	return {start, start + std::stoull(m[2], nullptr, 16)};
}

TEST_F(LldbDumps, FramePointerWalkFollowsTheProgramsFrames)
{
	// The main thread spins in the program, built with frame pointers: the
	// walk starts where lldb says the thread is (in spin) and goes on to main.
	auto ts = threads();
	// lldb's thread 1 is compared with our first thread, both taken as main.
	auto out = md_test::lldb_core_commands(dump, {"thread select 1", "thread backtrace"});
	ASSERT_EQ(out.size(), 2u);
	std::smatch m;
	ASSERT_TRUE(std::regex_search(out[1], m, std::regex(R"(frame #0: 0x([0-9a-f]+))"))) << out[1];
	auto spin = function_range(*dir / "threads", "spin");
	auto main = function_range(*dir / "threads", "main");
	ASSERT_NE(spin.first, 0u);
	ASSERT_NE(main.first, 0u);

	minidump_stack_frame_iterator it;
	ASSERT_EQ(minidump_stack_frame_iterator_init(&it, &d, &ts[0]), SFI_VALID);
	minidump_stack_frame f;
	minidump_error err{};
	std::vector<uint64_t> ours;
	// At most 64 frames are taken, so a walk that never stops still ends.
	while (minidump_stack_frame_iterator_next(&it, &f, &err) == 0 && ours.size() < 64)
		ours.push_back(f.rip);
	minidump_stack_frame_iterator_deinit(&it);
	ASSERT_GE(ours.size(), 2u) << (err.message ? err.message : "");
	EXPECT_EQ(ours[0], std::stoull(m[1], nullptr, 16));
	EXPECT_TRUE(ours[0] >= spin.first && ours[0] < spin.second) << std::hex << ours[0];
	// The second frame is a return address after a call, so it lies strictly inside main.
	EXPECT_TRUE(ours[1] > main.first && ours[1] < main.second) << std::hex << ours[1];
}
