// Minidumps opened through the core target as processes: the crash's
// thread is the faulting one and answers its signal information; an
// lldb-14 dump gives lldb's threads and registers, and its threads unwind
// through the program's frames.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "../../libminidump/tests/lldb_dump.h"
#include "../../libminidump/tests/md_fixture.h"
#include "core_fixtures.h"
#include "core_image.h"
#include "elf_fixtures.h"
#include "unwind_fixtures.h"
#include "vx/pmap.h"
#include "vx/process.h"
#include "vx/vx_unwind.h"

using namespace vxi::test;
namespace fs = std::filesystem;

namespace {

// The synthetic dumps' executable: text at the dump's AT_ENTRY page.
fs::path synthetic_executable(const TempDir &dir)
{
	fs::path exe = dir / "exe";
	write_file(exe, executable_image(0x401000, Bytes(0x200, 0x90)));
	return exe;
}

TEST(MinidumpCore, TheExceptionsThreadFaultsWithItsSiginfo)
{
	init_library();
	TempDir dir;
	fs::path exe = synthetic_executable(dir);
	CoreProcess cp(md_test::path_of("linux"), exe);
	ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
	EXPECT_EQ(cp.process.n_threads, 2u);
	// 1001 has no signal; 1002 is the exception stream's thread.
	for (pid_t tid : {1001, 1002}) {
		SCOPED_TRACE(tid);
		vx_thread *t = vx_process_thread_get(&cp.process, tid);
		ASSERT_NE(t, nullptr);
		bool crashed = tid == 1002;
		EXPECT_EQ((t->flags & VX_THREAD_F_FAULTING) != 0, crashed);
		siginfo_t si{};
		vx_error e{};
		ASSERT_EQ(vx_process_thread_siginfo(t, &si, &e),
		    crashed ? VX_PROCESS_SIGINFO_SUCCESS : VX_PROCESS_SIGINFO_NONE);
		if (crashed) {
			EXPECT_EQ(si.si_signo, SIGSEGV);
			EXPECT_EQ(reinterpret_cast<uintptr_t>(si.si_addr), 0x401500u);
		}
	}
	EXPECT_EQ(vx_process_thread_get(&cp.process, 1002)->cursor.registers.ip, 0x401500u);
}

// Without an auxiliary vector the executable sits at the dump's first
// module; with one, where AT_ENTRY puts it.
TEST(MinidumpCore, TheExecutableIsPlacedAtTheDumpsBase)
{
	init_library();
	TempDir dir;
	fs::path exe = synthetic_executable(dir);
	struct Case {
		const char *dump;
		uint64_t start;
	};
	for (const Case &c : {Case{"no_auxv", 0x400000}, Case{"linux", 0x401000}}) {
		SCOPED_TRACE(c.dump);
		CoreProcess cp(md_test::path_of(c.dump), exe);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		vx_pmap *map = vx_pmap_get(&cp.process, VX_PMAP_EXECUTABLE);
		vx_pmap_entry *e = vx_pmap_find(map, c.start);
		ASSERT_NE(e, nullptr);
		EXPECT_EQ(fs::path(vx_pmap_pe_path(e)), fs::canonical(exe));
		vx_pmap_entry *below = vx_pmap_find(map, c.start - 1);
		EXPECT_TRUE(below == nullptr || fs::path(vx_pmap_pe_path(below)) != fs::canonical(exe));
	}
}

// [start, end) of a function of a non-PIE program, from nm.
std::pair<uint64_t, uint64_t> function_range(const fs::path &program, const std::string &name)
{
	auto r = run("nm -S " + quote(program.string()));
	std::smatch m;
	if (!std::regex_search(r.out, m, std::regex("([0-9a-f]+) ([0-9a-f]+) [tT] " + name + "\\n")))
		return {0, 0};
	uint64_t start = std::stoull(m[1], nullptr, 16);
	return {start, start + std::stoull(m[2], nullptr, 16)};
}

// A dump without a map of the process knows its ranges' data, not their
// permissions: the code range around a pc reads as read-only, and a pc in
// it is still code. The fallback follows the frame chain there, not the
// word at rsp as it does after a call to where no code is.
TEST(MinidumpCore, APcInCodeOfADumpWithoutMapsFollowsTheFrameChain)
{
	init_library();
	TempDir dir;
	fs::path exe = synthetic_executable(dir);
	CoreProcess cp(md_test::path_of("no_maps"), exe);
	ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
	vx_thread *t = vx_process_thread_get(&cp.process, 1001);
	ASSERT_NE(t, nullptr);
	const uint64_t pc = 0x400180, stack = 0x7ffc0000;
	ASSERT_EQ(t->cursor.registers.ip, pc);
	vx_pmap_entry *code = vx_pmap_find(vx_pmap_get(&cp.process, VX_PMAP_EXECUTABLE), pc);
	ASSERT_NE(code, nullptr);
	EXPECT_EQ(code->mode & (VX_PMAP_MODE_READ | VX_PMAP_MODE_WRITE | VX_PMAP_MODE_EXEC), VX_PMAP_MODE_READ);
	vx_unwind_cursor cursor;
	vx_error e{};
	ASSERT_TRUE(vx_unwind_cursor_init_thread(&cursor, t, &e));
	ASSERT_EQ(vx_process_unwind(&cursor, &e), VX_UNWIND_RESULT_SUCCESS) << vx_error_message(&e);
	EXPECT_EQ(cursor.registers.ip, 0x401234u); // the return address at rbp, not 0x400250 at rsp
	EXPECT_EQ(cursor.registers.sp, stack + 0x20);
}

// Such a dump's return addresses may lie in module code it does not
// capture (the module's file missing, or the range not dumped): those are
// still callers, down to the outermost frame's return address of 0.
TEST(MinidumpCore, ReturnAddressesIntoUncapturedCodeOfADumpWithoutMapsAreCallers)
{
	init_library();
	TempDir dir;
	fs::path exe = synthetic_executable(dir);
	CoreProcess cp(md_test::path_of("no_maps"), exe);
	ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
	EXPECT_FALSE(vx_pmap_get(&cp.process, VX_PMAP_EXECUTABLE)->flags & VX_PMAP_F_EXACT);
	vx_thread *t = vx_process_thread_get(&cp.process, 1001);
	ASSERT_NE(t, nullptr);
	vx_error e{};
	std::vector<uint64_t> pcs;
	for (const WalkFrame &f : walk_thread(t, &e))
		pcs.push_back(f.pc);
	// The program's uncaptured text, then libc's, whose file is not here.
	EXPECT_EQ(pcs, (std::vector<uint64_t>{0x400180, 0x401234, 0x7f0000000100}));
	// Maps lines give the permissions.
	CoreProcess with_maps(md_test::path_of("linux"), exe);
	ASSERT_TRUE(with_maps.attached) << vx_error_message(&with_maps.error);
	EXPECT_TRUE(vx_pmap_get(&with_maps.process, VX_PMAP_EXECUTABLE)->flags & VX_PMAP_F_EXACT);
}

TEST(MinidumpCore, LldbDumpOpensAsAProcessThatUnwinds)
{
	if (!have_tool("lldb-14"))
		GTEST_SKIP() << "lldb-14 is not installed";
	init_library();
	TempDir dir;
	const char *source = R"(
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>
static pthread_barrier_t started;
volatile unsigned long counter;
__attribute__((noinline)) static void spin(void) { for (;;) counter++; }
/* The first idle thread says ready once counter has moved: the main thread
   then never leaves spin. */
static void *idle(void *a) {
	pthread_barrier_wait(&started);
	if (a != 0) {
		while (counter == 0)
			usleep(1000);
		printf("ready\n");
		fflush(stdout);
	}
	for (;;) pause();
	return 0;
}
int main(void) {
	pthread_t t[2];
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setstacksize(&attr, 65536);
	pthread_barrier_init(&started, 0, 3);
	for (int i = 0; i < 2; i++) pthread_create(&t[i], &attr, idle, i == 0 ? &t[i] : 0);
	pthread_barrier_wait(&started);
	spin();
}
)";
	auto dump = md_test::lldb_minidump(dir, source, "spinner", "-O0 -g -fno-omit-frame-pointer -pthread -no-pie -fno-pie");
	ASSERT_FALSE(dump.empty());
	fs::path program = dir / "spinner";
	CoreProcess cp(dump, program);
	ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
	ASSERT_EQ(cp.process.n_threads, 3u);

	// lldb's threads, in its order, with its registers.
	std::vector<std::string> commands;
	for (size_t i = 1; i <= 3; i++) {
		commands.push_back("thread select " + std::to_string(i));
		commands.push_back("thread info");
		commands.push_back("register read rip rsp rbp rax rdi");
	}
	auto out = md_test::lldb_core_commands(dump, commands);
	ASSERT_EQ(out.size(), commands.size());
	pid_t main_tid = 0;
	for (size_t i = 0; i < 3; i++) {
		std::smatch m;
		ASSERT_TRUE(std::regex_search(out[3 * i + 1], m, std::regex(R"(tid = (0x[0-9a-f]+|[0-9]+))"))) << out[3 * i + 1];
		pid_t tid = static_cast<pid_t>(std::stoul(m[1], nullptr, 0));
		main_tid = i == 0 ? tid : main_tid;
		vx_thread *t = vx_process_thread_get(&cp.process, tid);
		ASSERT_NE(t, nullptr) << tid;
		auto regs = md_test::lldb_registers(out[3 * i + 2]);
		EXPECT_EQ(t->cursor.registers.ip, regs["rip"]) << tid;
		EXPECT_EQ(t->cursor.registers.sp, regs["rsp"]) << tid;
		EXPECT_EQ(t->cursor.registers.fp, regs["rbp"]) << tid;
		EXPECT_EQ(t->cursor.registers.md.gp[0], regs["rax"]) << tid;
		EXPECT_EQ(t->cursor.registers.md.gp[5], regs["rdi"]) << tid;
	}
	// lldb records its stop as SIGSTOP on the first thread: it is the
	// faulting one.
	vx_thread *first = vx_process_thread_get(&cp.process, main_tid);
	siginfo_t si{};
	vx_error e{};
	EXPECT_TRUE(first->flags & VX_THREAD_F_FAULTING);
	ASSERT_EQ(vx_process_thread_siginfo(first, &si, &e), VX_PROCESS_SIGINFO_SUCCESS);
	EXPECT_EQ(si.si_signo, SIGSTOP);

	// The main thread spins in spin, called from main; the walk goes there.
	auto spin = function_range(program, "spin");
	auto main = function_range(program, "main");
	ASSERT_NE(spin.first, 0u);
	ASSERT_NE(main.first, 0u);
	vx_unwind_cursor cursor;
	ASSERT_TRUE(vx_unwind_cursor_init_thread(&cursor, first, &e));
	std::vector<uint64_t> frames{cursor.registers.ip};
	while (frames.size() < 64 && vx_process_unwind(&cursor, &e) == VX_UNWIND_RESULT_SUCCESS)
		frames.push_back(cursor.registers.ip);
	ASSERT_GE(frames.size(), 2u) << vx_error_message(&e);
	EXPECT_TRUE(frames[0] >= spin.first && frames[0] < spin.second) << std::hex << frames[0];
	EXPECT_TRUE(frames[1] > main.first && frames[1] < main.second) << std::hex << frames[1];

	// Every thread's walk ends.
	for (vx_thread *t = cp.process.threads; t != nullptr; t = t->linkage) {
		ASSERT_TRUE(vx_unwind_cursor_init_thread(&cursor, t, &e));
		int steps = 0;
		while (steps < 1000 && vx_process_unwind(&cursor, &e) == VX_UNWIND_RESULT_SUCCESS)
			steps++;
		EXPECT_LT(steps, 1000);
	}
}

} // namespace
