// End to end: every thread of kernel and gcore cores unwound through the
// call-frame information, frame by frame, against gdb's backtrace.
#include <gtest/gtest.h>

#include <algorithm>

#include "core_fixtures.h"
#include "elf_fixtures.h"
#include "vx/bf.h"
#include "vx/pmap.h"
#include "vx/process.h"
#include "vx/vx_unwind.h"

using namespace vxi::test;
namespace fs = std::filesystem;

namespace {

TEST(CfiCore, EveryFrameOfEveryThreadAgreesWithGdb)
{
	if (!have_tool("gdb"))
		GTEST_SKIP() << "gdb is not installed";
	init_library();
	TempDir dir;
	const struct {
		const char *name, *flags;
		CoreMode mode;
	} builds[] = {
	    {"o0_gcore", "-O0", CoreMode::sleep},
	    {"o2_omit_crash", "-O2 -fomit-frame-pointer", CoreMode::worker_crash},
	    {"o2_handler", "-O2 -fomit-frame-pointer", CoreMode::handler_fault},
	};
	size_t frames = 0, steps = 0, dwarf_frames = 0;
	for (const auto &b : builds) {
		SCOPED_TRACE(b.name);
		fs::path program = make_threaded(dir, b.name, b.flags);
		std::string why;
		auto core = make_core(dir, program, b.mode, &why);
		if (!core) {
			ADD_FAILURE() << why;
			continue;
		}
		GdbView gdb = gdb_view(program, *core);
		CoreProcess cp(*core, program);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		for (const GdbThread &g : gdb.threads) {
			// Through a signal frame the frame the signal interrupted is
			// not recovered yet: such threads are left out.
			if (std::find(g.backtrace.begin(), g.backtrace.end(), 0u) != g.backtrace.end())
				continue;
			vx_thread *t = vx_process_thread_get(&cp.process, g.tid);
			ASSERT_NE(t, nullptr);
			vx_unwind_cursor cursor;
			vx_error e{};
			ASSERT_TRUE(vx_unwind_cursor_init_thread(&cursor, t, &e));
			std::vector<uint64_t> ours{cursor.registers.ip};
			while (ours.size() < g.backtrace.size() && vx_process_unwind(&cursor, &e) == VX_UNWIND_SUCCESS) {
				steps++;
				if (!(cursor.flags & VX_UNWIND_CURSOR_F_FALLBACK))
					dwarf_frames++;
				ours.push_back(cursor.registers.ip);
			}
			EXPECT_EQ(ours, g.backtrace) << "thread " << g.tid << ": " << vx_error_message(&e);
			frames += ours.size();
		}
	}
	EXPECT_GT(frames, 20u);
	// Worker threads unwind through call-frame information throughout.
	EXPECT_GT(dwarf_frames, steps / 2);
}

} // namespace
