// End to end: kernel cores of small multi-file, multi-threaded C and C++
// programs built with link-time optimisation (gcc -flto, clang-14 ThinLTO),
// whose inlined calls and concrete functions name their origins in other
// units, against gdb on the same core: every frame of every thread by name
// and every number gdb shows in the program's frames. The same programs
// built without LTO are the controls.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core_fixtures.h"
#include "elf_fixtures.h"
#include "frame_stack.h"
#include "vx/resolve.h"

using namespace vxi::test;
namespace fs = std::filesystem;

namespace {

// Three workers wait in block (d) under scale inlined into work (b), which
// relay (b), called by run (a), reaches by a tail call; main then faults in
// poke inlined into crash_path (b). scale and poke live in c, which holds
// no code of its own once they are inlined. crash_path has
// no variable, so for clang's ThinLTO nothing but the inlined call's origin
// refers into c's unit (a type reference would load it). main takes no
// parameters: gdb does not follow their entry values into libc's caller.
// The files a and d are the same in C and C++.
const std::string kCIncludes = R"(#include <pthread.h>
#include <unistd.h>
)";
const std::string kMain = R"(int relay(int n);
int crash_path(void);
static void *run(void *arg)
{
	long i = (long)arg;
	sink = relay((int)i + 2);
	return 0;
}
int main(void)
{
	pthread_barrier_init(&barrier, 0, 4);
	pthread_t t;
	for (long i = 0; i < 3; i++)
		pthread_create(&t, 0, run, (void *)i);
	pthread_barrier_wait(&barrier);
	usleep(20000);
	return crash_path();
}
)";
const std::string kBlock = R"(volatile int sink;
int *volatile null_pointer;
pthread_barrier_t barrier;
__attribute__((noinline)) void block(int v)
{
	sink = v;
	pthread_barrier_wait(&barrier);
	while (sink != -1)
		pause();
}
)";

const std::map<std::string, std::string> kCFiles = {
    {"a.c", kCIncludes + R"(extern volatile int sink;
extern pthread_barrier_t barrier;
)" + kMain},
    {"b.c", R"(extern volatile int sink;
int scale(int x);
int poke(int v);
__attribute__((noinline)) int work(int n)
{
	int w = n * 5 + sink;
	return scale(w) + w;
}
// Its call of work is a tail call.
__attribute__((noinline)) int relay(int n)
{
	sink++;
	return work(n + 1);
}
volatile int seed = 15;
// Nothing but the inlined call refers into c's unit.
__attribute__((noinline)) int crash_path(void)
{
	return poke(seed + 1) + sink;
}
)"},
    {"c.c", R"(extern volatile int sink;
extern int *volatile null_pointer;
void block(int v);
int scale(int x)
{
	int k = x * 3;
	block(k);
	return k + sink;
}
int poke(int v)
{
	sink = v;
	*null_pointer = v;
	return v + 1;
}
)"},
    {"d.c", kCIncludes + kBlock},
};

// The same shape in C++: a method of a class and an instance of a template
// defined in c.cpp, inlined into b.cpp's functions.
const std::string kCxxHeader = R"(#include <pthread.h>
#include <unistd.h>
extern volatile int sink;
extern int *volatile null_pointer;
extern pthread_barrier_t barrier;
void block(int v);
struct Meter {
	int base;
	int bump(int by) const;
};
template <typename T> T twice(T v);
extern template int twice<int>(int);
)";

const std::map<std::string, std::string> kCxxFiles = {
    {"a.cpp", kCxxHeader + kMain},
    {"b.cpp", kCxxHeader + R"(__attribute__((noinline)) int work(int n)
{
	Meter m{n * 5 + sink};
	return m.bump(3) + m.base;
}
__attribute__((noinline)) int relay(int n)
{
	sink++;
	return work(n + 1);
}
volatile int seed = 15;
__attribute__((noinline)) int crash_path()
{
	return twice(seed + 1) + sink;
}
)"},
    {"c.cpp", kCxxHeader + R"(int Meter::bump(int by) const
{
	int k = base * by;
	block(k);
	return k + sink;
}
template <typename T> T twice(T v)
{
	sink = v;
	*null_pointer = v;
	return v + v;
}
template int twice<int>(int);
)"},
    {"d.cpp", kCxxHeader + kBlock},
};

const std::set<std::string> kOwnFunctions = {"block", "scale", "work", "relay", "run", "main", "crash_path", "poke", "bump",
    "twice<int>"};

template <typename Frame>
std::vector<Frame> own(const std::vector<Frame> &frames)
{
	std::vector<Frame> out;
	for (Frame f : frames) {
		f.name = last_component(f.name);
		if (kOwnFunctions.count(f.name) != 0)
			out.push_back(f);
	}
	return out;
}

template <typename Frame>
std::vector<std::string> names(const std::vector<Frame> &frames)
{
	std::vector<std::string> out;
	for (const Frame &f : frames)
		out.push_back(f.name);
	return out;
}

bool is_number(const std::string &text)
{
	return !text.empty() && text[0] != '<';
}

// Every number gdb shows in the frame is ours under that name, and every
// number of ours is one gdb shows (gdb lists a variable of an inlined call
// twice under LTO, once unreadable: only numbers are compared). The count
// of numbers gdb shows.
size_t expect_same_numbers(const GdbBtFrame &theirs, vx_frame *frame)
{
	Texts want = gdb_texts(theirs), got = our_texts(frame);
	size_t shown = 0;
	for (const auto &w : want) {
		if (!is_number(w.second))
			continue;
		shown++;
		EXPECT_NE(got.count(w), 0u) << w.first << " = " << w.second << " of gdb's is not ours";
	}
	for (const auto &g : got) {
		if (is_number(g.second)) {
			EXPECT_NE(want.count(g), 0u) << g.first << " = " << g.second << " is not gdb's";
		}
	}
	return shown;
}

struct Build {
	const char *name, *compiler, *language, *flags;
	bool lto;
};

// Writes the program's files into dir and builds them into one program;
// empty, with the compiler's words in why, when that fails.
fs::path build_program(const TempDir &dir, const Build &b, std::string &why)
{
	bool cxx = std::string(b.language) == "c++";
	std::string files;
	for (const auto &[name, text] : cxx ? kCxxFiles : kCFiles) {
		write_file(dir / name, text);
		files += " " + quote((dir / name).string());
	}
	fs::path program = dir / b.name;
	RunResult r = run(std::string(b.compiler) + " " + b.flags + " -pthread" + files + " -o " + quote(program.string()));
	if (r.status != 0) {
		why = r.err;
		return {};
	}
	return program;
}

class FrameLtoCore : public testing::TestWithParam<Build> {};

// The faulting thread is resolved first, in a fresh process: its innermost
// frame's origin lies in a unit no lookup has loaded yet.
TEST_P(FrameLtoCore, FramesAndValuesAgreeWithGdb)
{
	const Build &b = GetParam();
	std::string compiler(b.compiler);
	if (!have_tool("gdb") || !have_tool(compiler.substr(0, compiler.find(' '))))
		GTEST_SKIP() << "gdb or " << b.compiler << " is not installed";
	if (std::string(b.flags).find("lld-14") != std::string::npos && !have_tool("ld.lld-14"))
		GTEST_SKIP() << "ld.lld-14 is not installed";
	init_library();
	TempDir dir;
	std::string why;
	fs::path program = build_program(dir, b, why);
	ASSERT_FALSE(program.empty()) << why;
	auto core = make_core(dir, program, CoreMode::worker_crash, &why);
	ASSERT_TRUE(core) << why;
	auto gdb = gdb_bt_full_text(program, *core, {});
	CoreProcess cp(*core, program);
	ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
	bool cxx = std::string(b.language) == "c++";
	// The faulting thread first.
	std::vector<vx_thread *> order;
	for (vx_thread *t = cp.process.threads; t != nullptr; t = t->linkage) {
		bool faulted = !own(gdb[t->tid]).empty() && own(gdb[t->tid])[0].name != "block";
		order.insert(faulted ? order.begin() : order.end(), t);
	}
	size_t frames = 0, inline_frames = 0, tail_frames = 0, shown = 0;
	for (vx_thread *t : order) {
		SCOPED_TRACE("thread " + std::to_string(t->tid));
		ThreadStack stack(t);
		std::vector<ShownFrame> all = stack.resolve(kResolveAll);
		EXPECT_EQ(silent_failures(all), std::vector<std::string>{});
		auto ours = own(all);
		auto theirs = own(gdb[t->tid]);
		ASSERT_EQ(names(ours), names(theirs));
		if (t == order[0]) {
			ASSERT_FALSE(ours.empty());
			EXPECT_EQ(ours[0].name, cxx ? "twice<int>" : "poke");
		}
		for (size_t i = 0; i < ours.size(); i++) {
			SCOPED_TRACE(ours[i].name);
			frames++;
			bool tail = ours[i].flags & VX_FRAME_F_TAIL_CALL;
			tail_frames += tail;
			inline_frames += !ours[i].physical && !tail;
			shown += expect_same_numbers(theirs[i], ours[i].frame);
		}
	}
	EXPECT_EQ(order.size(), 4u);
	EXPECT_GE(frames, 18u);
	EXPECT_EQ(tail_frames, 3u) << "relay's tail call in each worker";
	if (b.lto) {
		EXPECT_GE(inline_frames, 4u) << "the calls inlined across files";
	}
	EXPECT_GE(shown, 8u);
}

INSTANTIATE_TEST_SUITE_P(Builds, FrameLtoCore,
    testing::Values(Build{"c_gcc_lto", "gcc", "c", "-flto -O2 -g", true},
        Build{"c_gcc_lto_dwarf4", "gcc", "c", "-flto -O2 -gdwarf-4", true},
        Build{"cxx_gcc_lto", "g++", "c++", "-flto -O2 -g", true},
        Build{"c_clang_thinlto", "clang-14", "c", "-flto=thin -O2 -gdwarf-4 -fuse-ld=lld-14", true},
        Build{"cxx_clang_thinlto", "clang++-14", "c++", "-flto=thin -O2 -gdwarf-4 -fuse-ld=lld-14", true},
        Build{"c_gcc_control", "gcc", "c", "-O2 -g", false},
        Build{"cxx_gcc_control", "g++", "c++", "-O2 -g", false},
        Build{"c_clang_control", "clang-14", "c", "-O2 -gdwarf-4", false}),
    [](const testing::TestParamInfo<Build> &info) { return std::string(info.param.name); });

} // namespace
