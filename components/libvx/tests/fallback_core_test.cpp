// End to end: frames the x86-64 fallback unwinder steps, on kernel cores of
// code without call-frame information: hand-written assembly that never
// sets up a frame, a fault inside the vDSO, and code made at run time,
// against gdb where gdb knows the frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "aarch64_dump.h"
#include "core_fixtures.h"
#include "stack_end_fixtures.h"
#include "vx/frame.h"
#include "vx/pmap.h"

using namespace vxi::test;
namespace fs = std::filesystem;

namespace {

bool have_tools()
{
	return have_tool("gdb");
}

// Two assembly functions that never touch rbp, under gcc -O0 callers that
// keep their frames in it: argv[1] 1 faults in the leaf, 2 in the C
// callback the thunk calls. WITH_CFI describes them to the call-frame
// unwinder (the control).
const char *const kAsmSource = R"SRC(
#include <stdlib.h>

#ifdef WITH_CFI
#define CFI_START "\t.cfi_startproc\n"
#define CFI_END "\t.cfi_endproc\n"
#else
#define CFI_START ""
#define CFI_END ""
#endif

void asm_leaf(void);
void asm_thunk(void (*callback)(void));

__asm__("\t.text\n"
	"\t.globl asm_leaf\n"
	"\t.type asm_leaf, @function\n"
	"asm_leaf:\n" CFI_START
	"\txorl %eax, %eax\n"
	"\tmovl $1, (%rax)\n"
	"\tret\n" CFI_END
	"\t.size asm_leaf, .-asm_leaf\n"
	"\t.globl asm_thunk\n"
	"\t.type asm_thunk, @function\n"
	"asm_thunk:\n" CFI_START
	"\tmovq %rdi, %rax\n"
	"\tcall *%rax\n"
	"\tret\n" CFI_END
	"\t.size asm_thunk, .-asm_thunk\n");

volatile int sink;
volatile int *volatile null_pointer;

void callback(void) { *null_pointer = 1; sink++; }
void c3(int mode)
{
	if (mode == 1)
		asm_leaf();
	else
		asm_thunk(callback);
	sink++;
}
void c2(int mode) { c3(mode); sink++; }
void c1(int mode) { c2(mode); sink++; }
int main(int argc, char **argv)
{
	c1(argc > 1 ? atoi(argv[1]) : 1);
	return sink;
}
)SRC";

TEST(FallbackCore, AssemblyWithoutAFrameUnwindsLikeGdb)
{
	if (!have_tools())
		GTEST_SKIP() << "gdb is needed";
	TempDir dir;
	const struct {
		const char *name, *flags;
	} builds[] = {{"nocfi", "-O0"}, {"cfi", "-O0 -DWITH_CFI"}};
	for (const auto &b : builds) {
		fs::path program = dir / (std::string("asm_") + b.name);
		ASSERT_TRUE(compile("gcc", kAsmSource, std::string(b.flags) + " -g", program));
		for (const char *mode : {"1", "2"}) {
			SCOPED_TRACE(std::string(b.name) + " mode " + mode);
			std::string why;
			auto core = crash_core(dir, program, {mode}, &why);
			ASSERT_TRUE(core) << why;
			// The fault, the assembly function (and the callback), c3, c2,
			// c1, main and the frames below main.
			EXPECT_GE(expect_walks_match_gdb(program, *core), 8u);
		}
	}
}

// A fault inside the vDSO: gettimeofday given a bad pointer, three calls
// deep.
const char *const kVdsoSource = R"SRC(
#include <sys/time.h>

volatile int sink;

__attribute__((noinline)) void v3(void) { gettimeofday((struct timeval *)8, 0); sink++; }
__attribute__((noinline)) void v2(void) { v3(); sink++; }
__attribute__((noinline)) void v1(void) { v2(); sink++; }
int main(void)
{
	v1();
	return sink;
}
)SRC";

// The vDSO's frame is stepped by the fallback; its caller and every frame
// after it are gdb's (gdb reads the vDSO's own call-frame information, so
// the CFA of the first frame may differ).
TEST(FallbackCore, FaultInTheVdsoWalksOnToTheRealCaller)
{
	if (!have_tools())
		GTEST_SKIP() << "gdb is needed";
	TempDir dir;
	for (const char *flags : {"-O0", "-O2"}) {
		SCOPED_TRACE(flags);
		fs::path program = dir / (std::string("vdso") + flags);
		ASSERT_TRUE(compile("gcc", kVdsoSource, std::string(flags) + " -g", program));
		std::string why;
		auto core = crash_core(dir, program, {}, &why);
		ASSERT_TRUE(core) << why;
		size_t n = expect_walks_match_gdb(program, *core, 256, [](std::vector<OracleFrame> &g) {
			if (!g.empty())
				g.front().cfa = 0;
			return true;
		});
		// The vDSO, gettimeofday, v3, v2, v1, main and the frames below.
		EXPECT_GE(n, 8u);
	}
}

// Code made at run time, without call-frame information, in an anonymous
// executable mapping, run by a second thread through run_jit. argv[1]:
// "self" sets rbp to a slot holding its own address, with a heap pointer
// and a pointer back into the code above it, and traps; "self-return"
// pushes rbp, points the saved rbp at itself and the return slot back into
// the code, and traps; "recurse" calls itself 50 times with a frame set up
// each time, then traps. Callers built at -O0 find their CFA from rbp, which
// still holds the jit code's frame.
const char *const kJitSource = R"SRC(
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

volatile int sink;

static const unsigned char self_code[] = {
	0x48, 0x83, 0xec, 0x18, /* sub $0x18,%rsp */
	0x48, 0x89, 0xe5,       /* mov %rsp,%rbp */
	0x48, 0x89, 0x6d, 0x00, /* mov %rbp,0x0(%rbp): the slot holds its own address */
	0x48, 0x89, 0x7d, 0x08, /* mov %rdi,0x8(%rbp): a heap pointer */
	0x48, 0x89, 0x75, 0x10, /* mov %rsi,0x10(%rbp): a pointer into this code */
	0x0f, 0x0b,             /* ud2 */
};

static const unsigned char self_return_code[] = {
	0x55,                                     /* push %rbp */
	0x48, 0x89, 0xe5,                         /* mov %rsp,%rbp */
	0x48, 0x89, 0x6d, 0x00,                   /* mov %rbp,0x0(%rbp): the saved rbp points at itself */
	0x48, 0x8d, 0x05, 0xf5, 0xff, 0xff, 0xff, /* lea -0xb(%rip),%rax: the mov above */
	0x48, 0x89, 0x45, 0x08,                   /* mov %rax,0x8(%rbp): the return slot points into this code */
	0x0f, 0x0b,                               /* ud2 */
};

static const unsigned char recurse_code[] = {
	0x55,                         /* push %rbp */
	0x48, 0x89, 0xe5,             /* mov %rsp,%rbp */
	0x48, 0x85, 0xff,             /* test %rdi,%rdi */
	0x74, 0x0a,                   /* je trap */
	0x48, 0xff, 0xcf,             /* dec %rdi */
	0xe8, 0xef, 0xff, 0xff, 0xff, /* call the start */
	0x5d,                         /* pop %rbp */
	0xc3,                         /* ret */
	0x0f, 0x0b,                   /* trap: ud2 */
};

typedef void (*jit_fn)(void *, void *);

__attribute__((noinline)) void run_jit(jit_fn f, void *a, void *b)
{
	f(a, b);
	sink++;
}

void *worker(void *arg)
{
	const char *mode = arg;
	int recurse = strcmp(mode, "recurse") == 0;
	unsigned char *code = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (recurse)
		memcpy(code, recurse_code, sizeof recurse_code);
	else if (strcmp(mode, "self-return") == 0)
		memcpy(code, self_return_code, sizeof self_return_code);
	else
		memcpy(code, self_code, sizeof self_code);
	mprotect(code, 4096, PROT_READ | PROT_EXEC);
	if (recurse)
		run_jit((jit_fn)code, (void *)50, 0);
	else
		run_jit((jit_fn)code, malloc(64), code + 4);
	return 0;
}

int main(int argc, char **argv)
{
	pthread_t t;
	pthread_create(&t, 0, worker, argc > 1 ? argv[1] : (char *)"self");
	pthread_join(t, 0);
	return sink;
}
)SRC";

struct JitCase {
	const char *name, *mode, *flags;
	bool chain;         // a real chain of jit frames, kept whole
	const char *caller; // the frame after the jit code's
};

// The code that overwrites its return slot loses run_jit's frame: the scan
// finds the return address into worker above it.
const JitCase kJitCases[] = {
    {"self-pointing slot", "self", "-O2", false, "run_jit"},
    {"self-pointing slot, -O0 callers", "self", "-O0", false, "run_jit"},
    {"self-pointing return slot", "self-return", "-O2", false, "worker"},
    {"self-pointing return slot, -O0 callers", "self-return", "-O0", false, "worker"},
    {"recursion", "recurse", "-O2", true, "run_jit"},
    {"recursion, -O0 callers", "recurse", "-O0", true, "run_jit"},
    // The stacks are rwx: still stacks, not code.
    {"recursion, executable stacks", "recurse", "-O2 -Wl,-z,execstack", true, "run_jit"},
};

// The frames of the thread that trapped in the jit code: whether it is in
// the anonymous executable mapping, per frame.
struct JitWalk {
	std::vector<WalkFrame> frames;
	std::vector<bool> in_jit, in_data;
};

JitWalk walk_jit_thread(vx_process *process)
{
	JitWalk w;
	vx_pmap *map = vx_pmap_get(process, VX_PMAP_EXECUTABLE);
	for (vx_thread *t = process->threads; t != nullptr; t = t->linkage) {
		vx_error e{};
		std::vector<WalkFrame> frames = walk_thread(t, &e);
		vx_pmap_entry *first = frames.empty() ? nullptr : vx_pmap_find(map, frames[0].pc);
		if (first == nullptr || !(first->mode & VX_PMAP_MODE_EXEC) || !(first->mode & VX_PMAP_MODE_ANON))
			continue;
		w.frames = frames;
		for (const WalkFrame &f : frames) {
			vx_pmap_entry *entry = vx_pmap_find(map, f.pc);
			w.in_jit.push_back(entry == first);
			w.in_data.push_back(entry != nullptr && (entry->mode & VX_PMAP_MODE_WRITE) &&
			    !(entry->mode & VX_PMAP_MODE_EXEC));
		}
	}
	return w;
}

// The walk of one case's jit thread in a crash of its program.
void expect_jit_walk(const JitCase &c, const fs::path &crash, const fs::path &program)
{
	CoreProcess cp(crash, program);
	ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
	JitWalk w = walk_jit_thread(&cp.process);
	std::string trace = describe(w.frames, {});
	ASSERT_FALSE(w.frames.empty());
	EXPECT_EQ(std::count(w.in_data.begin(), w.in_data.end(), true), 0) << trace;
	size_t jit = std::count(w.in_jit.begin(), w.in_jit.end(), true);
	EXPECT_EQ(jit, c.chain ? 51u : 1u) << trace;
	EXPECT_LE(w.frames.size(), jit + 6) << trace;
	// Every frame's CFA above the one before it (the outermost has none).
	size_t down = 0;
	for (size_t i = 1; i + 1 < w.frames.size() && down == 0; i++)
		down = w.frames[i].cfa > w.frames[i - 1].cfa ? 0 : i;
	EXPECT_EQ(down, 0u) << "the CFA of this frame is not above the one before it" << trace;
	ASSERT_GT(w.frames.size(), jit);
	vx_unwind_cursor cursor{};
	vx_unwind_cursor_init_process(&cursor, &cp.process);
	const char *caller = vx_symbol_name_address(&cursor, w.frames[jit].pc - 1);
	ASSERT_NE(caller, nullptr) << trace;
	EXPECT_STREQ(caller, c.caller) << trace;
}

// A chain that points at itself ends the walk in a few frames, none of them
// in writable data, each frame's caller above it (under -O0 callers too,
// whose rules take the jit code's rbp back down the stack); a real chain of
// the same code keeps every frame, on executable stacks too. Both then find
// the jit code's caller, in the kernel's core and in a minidump of it.
TEST(FallbackCore, JitChainsEndOrClimb)
{
	if (!have_tools())
		GTEST_SKIP() << "gdb is needed";
	TempDir dir;
	for (size_t i = 0; i < std::size(kJitCases); i++) {
		const JitCase &c = kJitCases[i];
		SCOPED_TRACE(c.name);
		std::string name = "jit" + std::to_string(i);
		Aarch64Dump d;
		d.program = dir / name;
		ASSERT_TRUE(compile("gcc", kJitSource, std::string(c.flags) + " -g -pthread", d.program));
		std::string why;
		auto core = crash_core(dir, d.program, {c.mode}, &why);
		ASSERT_TRUE(core) << why;
		d.core = *core;
		{
			SCOPED_TRACE("kernel core");
			expect_jit_walk(c, d.core, d.program);
		}
		// The same crash as a minidump: the thread's stack is the one
		// memory range captured from its stack pointer up.
		Aarch64Dump dump = rewrite_aarch64_dump(d, dir, name, "");
		ASSERT_TRUE(dump.ok()) << dump.why;
		SCOPED_TRACE("minidump");
		expect_jit_walk(c, dump.dump, d.program);
	}
}

} // namespace
