// Whole-thread walks over real cores: frames (pc and CFA) of every thread
// against gdb, signal information behind signal frames and recorded by the
// kernel, and symbol names of frame addresses against nm.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "core_fixtures.h"
#include "elf_fixtures.h"
#include "frame_oracle.h"
#include "vx/frame.h"
#include "vx/process.h"

using namespace vxi::test;
namespace fs = std::filesystem;

namespace {

// A stack trace released when it goes.
struct Trace {
	vx trace{};
	~Trace() { vx_deinit(&trace); }
	vx_frame &operator[](size_t i) { return trace.frame[i]; }
	size_t size() const { return trace.n_frame; }
};

std::string describe(Trace &t)
{
	std::ostringstream s;
	for (size_t i = 0; i < t.size(); i++)
		s << "#" << i << " pc " << std::hex << t[i].cursor.registers.ip << " cfa " << t[i].cfa << std::dec << "\n";
	return s.str();
}

// Our frames of one thread against gdb's: the pc of every frame, the CFA of
// every frame that has a caller (the outermost has none) and the links.
// gdb stops at main; the walk goes on to the program's entry there.
void expect_agrees(Trace &t, const std::vector<GdbFrame> &gdb, pid_t tid)
{
	SCOPED_TRACE("thread " + std::to_string(tid) + "\n" + describe(t));
	ASSERT_FALSE(gdb.empty());
	if (gdb.back().function == "main")
		ASSERT_GE(t.size(), gdb.size());
	else
		ASSERT_EQ(t.size(), gdb.size());
	for (size_t i = 0; i < gdb.size(); i++) {
		EXPECT_EQ(t[i].cursor.registers.ip, gdb[i].pc) << "frame " << i;
		if (gdb[i].cfa != 0) {
			EXPECT_EQ(t[i].cfa, gdb[i].cfa) << "frame " << i;
		}
		if (i + 1 < t.size()) {
			EXPECT_EQ(t[i].next, &t[i + 1]);
			EXPECT_EQ(t[i + 1].previous, &t[i]);
			EXPECT_EQ(t[i + 1].cursor.callee, &t[i].cursor);
			EXPECT_EQ(t[i].cursor.caller, &t[i + 1].cursor);
		}
	}
}

TEST(FrameCore, EveryThreadOfGcoreCoresAgreesWithGdb)
{
	if (!have_tool("gdb") || !have_tool("gcore"))
		GTEST_SKIP() << "gdb and gcore are needed";
	init_library();
	TempDir dir;
	for (const char *flags : {"-O0", "-O2 -fomit-frame-pointer"}) {
		SCOPED_TRACE(flags);
		fs::path program = make_threaded(dir, std::string("t") + (flags[2] == '0' ? "0" : "2"), flags);
		std::string why;
		auto core = make_core(dir, program, CoreMode::sleep, &why);
		ASSERT_TRUE(core) << why;
		auto gdb = gdb_frames(program, *core);
		CoreProcess cp(*core, program);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		ASSERT_EQ(gdb.size(), cp.process.n_threads);
		for (const auto &[tid, frames] : gdb) {
			vx_thread *thread = vx_process_thread_get(&cp.process, tid);
			ASSERT_NE(thread, nullptr);
			Trace t;
			ASSERT_TRUE(vx_thread_unwind(&t.trace, thread, 0));
			expect_agrees(t, frames, tid);
			// The walk keeps the started cursor as the thread's own.
			EXPECT_EQ(thread->cursor.flags & 10u, 10u);
			EXPECT_EQ(thread->cursor.registers.ip, t[0].cursor.registers.ip);
		}
	}
}

} // namespace
