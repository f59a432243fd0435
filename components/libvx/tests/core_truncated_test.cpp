// Kernel cores cut short, as core size limits and full disks leave them,
// against gdb on the same cut cores: a stack cut a few pages before its end
// walks as far as the bytes it still holds allow, and a core cut inside its
// notes fails saying it is truncated.
#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <cstring>

#include "aarch64_dump.h"
#include "core_fixtures.h"
#include "elf_fixtures.h"
#include "stack_end_fixtures.h"
#include "vx/process.h"
#include "vx/vx.h"

using namespace vxi::test;
namespace fs = std::filesystem;

namespace {

// Blocks in pause() twelve calls below main until a timer's SIGQUIT ends it
// with a core; each call keeps a large frame, so the frames span pages.
const char *const kDeepSource = R"(
#include <signal.h>
#include <time.h>
#include <unistd.h>
__attribute__((noinline)) static void block(void)
{
	struct sigevent ev = {0};
	ev.sigev_notify = SIGEV_SIGNAL;
	ev.sigev_signo = SIGQUIT;
	timer_t timer;
	struct itimerspec when = {{0, 0}, {0, 100000000}};
	if (timer_create(CLOCK_MONOTONIC, &ev, &timer) == 0 && timer_settime(timer, 0, &when, 0) == 0)
		for (;;)
			pause();
}
#define LEVEL(n, next) \
	__attribute__((noinline)) int level##n(int x) \
	{ \
		volatile char pad[1200]; \
		pad[x % 1200] = (char)x; \
		next; \
		return pad[x % 1200] + x; \
	}
LEVEL(12, block())
LEVEL(11, level12(x + 1))
LEVEL(10, level11(x + 1))
LEVEL(9, level10(x + 1))
LEVEL(8, level9(x + 1))
LEVEL(7, level8(x + 1))
LEVEL(6, level7(x + 1))
LEVEL(5, level6(x + 1))
LEVEL(4, level5(x + 1))
LEVEL(3, level4(x + 1))
LEVEL(2, level3(x + 1))
LEVEL(1, level2(x + 1))
int main(void) { return level1(1); }
)";

fs::path cut_copy(const Bytes &core, uint64_t size, const fs::path &to)
{
	write_cut_core(to, core, size);
	return to;
}

vx_thread *blocked_thread(vx_process *process)
{
	return process->faulted != nullptr ? process->faulted : process->threads;
}

std::vector<uint64_t> gdb_backtrace(const fs::path &program, const fs::path &core)
{
	GdbView view = gdb_view(program, core);
	auto current = std::find_if(view.threads.begin(), view.threads.end(), [](const GdbThread &t) { return t.current; });
	return current != view.threads.end() ? current->backtrace : std::vector<uint64_t>{};
}

bool prefix_of(const std::vector<uint64_t> &part, const std::vector<uint64_t> &whole)
{
	return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

TEST(CoreTruncated, StackCutPagesBeforeItsEnd)
{
	if (!have_tool("gdb"))
		GTEST_SKIP() << "gdb is not installed";
	init_library();
	TempDir dir;
	fs::path program = dir / "deep";
	ASSERT_TRUE(compile("gcc", kDeepSource, "-O0 -g", program));
	std::string why;
	auto core = crash_core(dir, program, {}, &why);
	if (!core)
		GTEST_SKIP() << why;
	const Bytes bytes = read_file(*core);

	// The whole core walks as gdb does, and on past main.
	std::vector<uint64_t> full;
	uint64_t sp = 0;
	{
		CoreProcess cp(*core, program);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		vx_thread *t = blocked_thread(&cp.process);
		ASSERT_NE(t, nullptr);
		sp = t->cursor.registers.sp;
		full = unwound_pcs(t);
	}
	std::vector<uint64_t> whole = gdb_backtrace(program, *core);
	ASSERT_GE(whole.size(), 14u) << "twelve levels below main";
	EXPECT_TRUE(prefix_of(whole, full)) << full.size() << " frames";

	const std::vector<Elf64_Phdr> phdrs = core_program_headers(bytes);
	auto stack = std::find_if(phdrs.begin(), phdrs.end(), [&](const Elf64_Phdr &p) {
		return p.p_type == PT_LOAD && sp >= p.p_vaddr && sp - p.p_vaddr < p.p_filesz;
	});
	ASSERT_NE(stack, phdrs.end());
	char range[64];
	snprintf(range, sizeof range, "from segment %#llx..%#llx on", static_cast<unsigned long long>(stack->p_vaddr),
	    static_cast<unsigned long long>(stack->p_vaddr + stack->p_memsz));
	const uint64_t stack_end = stack->p_offset + stack->p_filesz;
	for (uint64_t pages : {1, 2, 3, 4}) {
		SCOPED_TRACE(std::to_string(pages) + " pages cut");
		uint64_t held = stack->p_filesz - pages * 4096;
		fs::path cut = cut_copy(bytes, stack_end - pages * 4096, dir / ("cut" + std::to_string(pages)));
		std::vector<uint64_t> theirs = gdb_backtrace(program, cut);
		LogCapture log(VX_LOG_WARNING);
		CoreProcess cp(cut, program);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		std::vector<uint64_t> ours = unwound_pcs(blocked_thread(&cp.process));
		// At least gdb's frames, and only frames of the whole core's walk.
		EXPECT_TRUE(prefix_of(theirs, ours)) << ours.size() << " frames, gdb " << theirs.size();
		EXPECT_TRUE(prefix_of(ours, full)) << ours.size() << " frames";
		EXPECT_GT(ours.size(), 1u);
		// The last bytes held read as in the whole core; the first one
		// missing does not read.
		uint8_t word[8];
		vx_error e{};
		ASSERT_EQ(vx_process_read(&cp.process, stack->p_vaddr + held - 8, word, 8, &e), 8) << vx_error_message(&e);
		EXPECT_EQ(0, memcmp(word, bytes.data() + stack->p_offset + held - 8, 8));
		EXPECT_EQ(vx_process_read(&cp.process, stack->p_vaddr + held, word, 8, &e), -1);
		const std::string &text = LogCapture::text();
		EXPECT_NE(text.find(range), std::string::npos) << text;
		EXPECT_EQ(text.find("core file is truncated"), text.rfind("core file is truncated")) << "one warning";
	}

	// Cut inside its notes, the core cannot be read, and says why.
	auto notes = std::find_if(phdrs.begin(), phdrs.end(), [](const Elf64_Phdr &p) { return p.p_type == PT_NOTE; });
	ASSERT_NE(notes, phdrs.end());
	fs::path cut = cut_copy(bytes, notes->p_offset + notes->p_filesz / 2, dir / "cut-notes");
	CoreProcess cp(cut, program);
	EXPECT_FALSE(cp.opened);
	EXPECT_STREQ(cp.error.message, "core file is truncated: its notes end past the end of the file");
}

} // namespace
