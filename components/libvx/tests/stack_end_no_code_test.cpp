// End to end: a return address must be code. A stale stack word that points
// into read-only data (a program's .rodata) is no caller, live or in a
// kernel core: code made at run time whose frame the stack scan unwinds,
// and a program without call-frame information whose frames the fallback
// finds; each against the same program without that word (or with its
// call-frame information) as the control. And a Go program's main thread,
// live, ends where the runtime began it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core_fixtures.h"
#include "elf_fixtures.h"
#include "frame_stack.h"
#include "live_child.h"
#include "stack_end_fixtures.h"
#include "vx/frame.h"
#include "vx/pmap.h"
#include "vx/resolve.h"
#include "vx/variable.h"

using namespace vxi::test;
namespace fs = std::filesystem;

namespace {

// argv[1] the ready path, argv[3] the mode: "pause" or "fault", with
// "-zero" for the control. main calls code in an anonymous rwx page that
// sets rbp to junk and pushes a pointer into .rodata (0 in the control)
// with nine zero words below it, then calls pause() or faults.
const char *const kJitSource = R"SRC(
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
volatile int sink;
const long table[16] = {1, 2, 3, 4, 5, 6, 7, 8};
static const unsigned char head[] = {
	0x48, 0xbd, 0x0d, 0xf0, 0xad, 0x0b, 0, 0, 0, 0, /* movabs $0xbadf00d,%rbp */
	0x6a, 0x00,                                     /* push $0: keeps rsp aligned for the call */
	0x48, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0,             /* movabs $word,%rax */
	0x50,                                           /* push %rax */
};
static const unsigned char call_pause[] = {0x48, 0x89, 0xf8, 0xff, 0xd0, 0xeb, 0xfe}; /* mov %rdi,%rax; call *%rax; jmp . */
static const unsigned char fault[] = {0x89, 0x04, 0x25, 0, 0, 0, 0}; /* mov %eax,0x0 */
__attribute__((noinline)) void run_jit(void (*code)(void (*)(void)), void (*arg)(void))
{
	code(arg);
	sink++;
}
int main(int argc, char **argv)
{
	const char *mode = argc > 3 ? argv[3] : "fault";
	unsigned char *page = mmap(0, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	unsigned char *at = page;
	memcpy(at, head, sizeof head);
	const long *word = strstr(mode, "zero") ? 0 : &table[3];
	memcpy(at + 14, &word, sizeof word);
	at += sizeof head;
	for (int i = 0; i < 9; i++, at += 2)
		memcpy(at, "\x6a\x00", 2); /* push $0 */
	if (strncmp(mode, "pause", 5) == 0)
		memcpy(at, call_pause, sizeof call_pause);
	else
		memcpy(at, fault, sizeof fault);
	if (argc > 1)
		close(open(argv[1], O_CREAT | O_WRONLY, 0644));
	run_jit((void (*)(void (*)(void)))page, (void (*)(void))pause);
	return sink;
}
)SRC";

// The thread's walk by function name ("??" where none), every frame's code
// (its pc, a caller's byte before its return address) in an executable
// mapping.
std::vector<std::string> walk_names(vx_thread *thread)
{
	vx_error e{};
	std::vector<WalkFrame> frames = walk_thread(thread, &e);
	std::vector<std::string> names;
	for (size_t i = 0; i < frames.size(); i++) {
		uint64_t code = frames[i].pc - (i > 0 ? 1 : 0);
		const vx_pmap_entry *m = vx_pmap_find(vx_pmap_get(thread->process, VX_PMAP_EXECUTABLE), code);
		EXPECT_TRUE(m != nullptr && (m->mode & VX_PMAP_MODE_EXEC)) << "frame " << i << " pc " << std::hex << frames[i].pc;
		const char *name = vx_symbol_name_address(&thread->cursor, code);
		names.push_back(name != nullptr ? name : "??");
	}
	return names;
}

// The walk from the frame of the code made at run time (the first "??")
// on: the libc frames of pause below it differ between versions.
std::vector<std::string> from_code(const std::vector<std::string> &names)
{
	auto code = std::find(names.begin(), names.end(), "??");
	return {code, names.end()};
}

class StackEndNoCodeLive : public LiveSuite<StackEndNoCodeLive> {
protected:
	// Optimised: its callers' frames do not depend on the rbp it clobbers.
	static void SetUpTestSuite() { begin("jit_rodata", kJitSource, "-O2 -g"); }
};

// Live, the stale word into .rodata is passed over: the code's caller is
// run_jit, as in the control without it.
TEST_F(StackEndNoCodeLive, StaleWordIntoReadOnlyDataIsNoCaller)
{
	std::map<std::string, std::vector<std::string>> walks;
	for (const char *mode : {"pause", "pause-zero"}) {
		SCOPED_TRACE(mode);
		LiveChild child;
		ASSERT_TRUE(child.start(*program_, 0, mode));
		ASSERT_TRUE(wait_syscall(child.pid(), child.pid(), SYS_pause));
		std::map<pid_t, ThreadState> before = proc_thread_states(child.pid());
		vx_error error{};
		ASSERT_TRUE(attach(child.pid(), error)) << vx_error_message(&error);
		vx_thread *t = vx_process_thread_get(&process_, child.pid());
		ASSERT_NE(t, nullptr);
		walks[mode] = from_code(walk_names(t));
		close();
		// Let go as it was, while this caller lives on.
		EXPECT_TRUE(wait_thread_states(child.pid(), before, 2000));
	}
	EXPECT_EQ(walks["pause"], walks["pause-zero"]);
	ASSERT_GE(walks["pause"].size(), 3u) << testing::PrintToString(walks);
	EXPECT_EQ(walks["pause"][1], "run_jit");
	EXPECT_EQ(walks["pause"][2], "main");
}

class StackEndGoLive : public LiveSuite<StackEndGoLive> {
protected:
	static void SetUpTestSuite()
	{
		begin("goidle", nullptr);
		if (have_tool("go")) {
			std::string why;
			EXPECT_TRUE(build_go(dir_, "goidle", kGoIdleSource, &why)) << why;
		}
	}
};

// A Go program's main thread, live, ends at the runtime's first frame.
TEST_F(StackEndGoLive, MainThreadEndsAtTheRuntimesFirstFrame)
{
	if (!have_tool("go"))
		GTEST_SKIP() << "go (golang-go) is needed";
	LiveChild child;
	ASSERT_TRUE(child.start(*program_, 0, nullptr, {}, kMoving));
	ASSERT_TRUE(wait_syscall(child.pid(), child.pid(), SYS_futex)); // the main goroutine sleeps
	vx_error error{};
	ASSERT_TRUE(attach(child.pid(), error)) << vx_error_message(&error);
	expect_go_main_thread_ends_at_its_start(&process_, nullptr);
}

// The same code faulting, from the kernel's core.
TEST(StackEndNoCodeCore, StaleWordIntoReadOnlyDataIsNoCaller)
{
	TempDir dir;
	fs::path program = dir / "jit_rodata";
	ASSERT_TRUE(compile("gcc", kJitSource, "-O2 -g", program));
	std::map<std::string, std::vector<std::string>> walks;
	for (const char *mode : {"fault", "fault-zero"}) {
		SCOPED_TRACE(mode);
		std::string why;
		auto core = crash_core(dir, program, {"", "0", mode}, &why);
		ASSERT_TRUE(core) << why;
		CoreProcess cp(*core, program);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		ASSERT_NE(cp.process.threads, nullptr);
		walks[mode] = walk_names(cp.process.threads);
	}
	EXPECT_EQ(walks["fault"], walks["fault-zero"]);
	ASSERT_GE(walks["fault"].size(), 3u);
	EXPECT_EQ(walks["fault"][0], "??");
	EXPECT_EQ(walks["fault"][1], "run_jit");
	EXPECT_EQ(walks["fault"][2], "main");
}

// crash <- mid <- outer <- main, outer's structure on its stack and below
// it a pointer into .rodata (a string) that a stack scan meets first.
const char *const kNoCfiSource = R"SRC(
struct point { long x, y, z; };
volatile int *volatile null_pointer;
volatile long sink;
__attribute__((noinline)) void crash(struct point *p) { sink = p->x; *null_pointer = 1; }
__attribute__((noinline)) void mid(struct point *p) { crash(p); sink += p->y; }
__attribute__((noinline)) void outer(long seed)
{
	struct point local = {seed, seed * 2, seed * 3};
	const char *volatile tag = "outer's tag";
	mid(&local);
	sink += local.z + tag[0];
}
int main(int argc, char **argv)
{
	(void)argv;
	outer(argc + 41);
	return (int)sink;
}
)SRC";

// gdb's outer's local, read from the core with the program that keeps its
// call-frame information.
std::vector<std::string> gdb_local(const fs::path &program, const fs::path &core)
{
	std::vector<std::string> out = gdb_prints(program, core, {"frame function outer", "p local.x", "p local.y", "p local.z"});
	return {out.begin() + 1, out.end()};
}

std::vector<std::string> our_local(vx_thread *thread)
{
	ThreadStack stack(thread);
	for (const ShownFrame &f : stack.resolve(VX_RESOLVE_SYMBOL | VX_RESOLVE_LINE | VX_RESOLVE_FRAME)) {
		if (!f.physical || f.symbol != "outer")
			continue;
		vx_variable *local = vx_frame_variable_find(f.frame, "local");
		if (local == nullptr || !vx_variable_value(local))
			return {"no value"};
		std::vector<std::string> out;
		for (const char *member : {"x", "y", "z"}) {
			vx_variable *m = vx_variable_member_value_get(local, member);
			out.push_back(m != nullptr ? std::to_string(m->value.v.ll) : "no value");
		}
		return out;
	}
	return {"no frame outer"};
}

// Without call-frame information (and without .debug_frame) the fallback
// finds every caller: none in read-only data, and outer's frame where gdb
// finds it with the information. The same build keeping .debug_frame is the
// control.
TEST(StackEndNoCodeCore, ProgramWithoutCallFrameInformation)
{
	if (!have_tool("gdb") || !have_tool("objcopy"))
		GTEST_SKIP() << "gdb and objcopy are needed";
	TempDir dir;
	for (const char *frame_pointer : {"-fomit-frame-pointer", "-fno-omit-frame-pointer"}) {
		fs::path full = dir / (std::string("nocfi") + frame_pointer);
		ASSERT_TRUE(compile("gcc", kNoCfiSource,
		    std::string("-O2 -g -fno-asynchronous-unwind-tables -fno-unwind-tables ") + frame_pointer, full));
		fs::path bare = full;
		bare += ".bare";
		ASSERT_EQ(run("objcopy --remove-section=.debug_frame " + quote(full.string()) + " " + quote(bare.string())).status, 0);
		ASSERT_TRUE(section_data(open_bf(full).get(), ".debug_frame")) << "the control keeps its information";
		ASSERT_FALSE(section_data(open_bf(bare).get(), ".debug_frame"));
		for (const fs::path &program : {bare, full}) {
			SCOPED_TRACE(program.filename().string());
			std::string why;
			auto core = crash_core(dir, program, {}, &why);
			ASSERT_TRUE(core) << why;
			CoreProcess cp(*core, program);
			ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
			ASSERT_NE(cp.process.threads, nullptr);
			std::vector<std::string> names = walk_names(cp.process.threads);
			ASSERT_GE(names.size(), 4u);
			EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
			    (std::vector<std::string>{"crash", "mid", "outer", "main"}));
			std::vector<std::string> gdb = gdb_local(full, *core);
			EXPECT_EQ(gdb, (std::vector<std::string>{"42", "84", "126"}));
			EXPECT_EQ(our_local(cp.process.threads), gdb);
		}
	}
}

} // namespace
