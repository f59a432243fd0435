// The thread walk over a fake target whose steps follow a script: the walk's
// length, links and CFAs, the thread callback's stop, replace and insert
// answers, the frame accessors and release, and the signal information
// read behind a signal frame.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "elf_fixtures.h"
#include "fake_target.h"
#include "fixture.h"
#include "vx/bf.h"
#include "vx/frame.h"
#include "vx/os.h"
#include "vx/process.h"
#include "vx/variable.h"

using namespace vxi::test;
namespace fs = std::filesystem;

namespace {

constexpr pid_t kPid = 5151;
constexpr uint64_t kStack = 0x7ff000000000;
constexpr uint64_t kText = 0x400000;
constexpr uint64_t kFrameSize = 0x40;
// Words of the kernel's x86-64 register block.
enum { kBlockRbp = 4, kBlockRip = 16, kBlockRsp = 19, kBlockWords = 27 };
constexpr uint64_t kRbp = kStack + 0x80;

const char *const kMaps = "00400000-00401000 r-xp 00000000 08:01 1 /fake/prog\n"
                          "7ff000000000-7ff000100000 rw-p 00000000 00:00 0 [stack]\n";

// What the process's unwinder answers, step by step; after the list every
// step succeeds. A successful step moves ip by 0x10 and sp by kFrameSize.
struct Script {
	std::vector<vx_unwind_result> results;
	size_t fallback_at = SIZE_MAX; // this step is made by the fallback
	std::vector<uint64_t> seen_ip; // ip of each cursor stepped
};
Script *script;

enum vx_unwind_result scripted_step(struct vx_unwind_cursor *cursor, struct vx_error *error)
{
	size_t n = script->seen_ip.size();
	script->seen_ip.push_back(cursor->registers.ip);
	vx_unwind_result r = n < script->results.size() ? script->results[n] : VX_UNWIND_RESULT_SUCCESS;
	if (r == VX_UNWIND_RESULT_FAILURE)
		vx_error_set(error, "scripted failure", n);
	if (r != VX_UNWIND_RESULT_SUCCESS)
		return r;
	const vx_arch *arch = cursor->process->arch;
	vx_register_set_store(&cursor->registers, arch, arch->ip_register_id, cursor->registers.ip + 0x10);
	vx_register_set_store(&cursor->registers, arch, arch->sp_register_id, cursor->registers.sp + kFrameSize);
	// As the process unwinder does: the flag tells how this step went.
	if (n == script->fallback_at)
		cursor->flags |= VX_UNWIND_CURSOR_F_FALLBACK;
	else
		cursor->flags &= ~uint32_t{VX_UNWIND_CURSOR_F_FALLBACK};
	return VX_UNWIND_RESULT_SUCCESS;
}

// A fake process with one thread at (kText, kStack) whose steps follow the
// script; the stack trace is released with it.
struct Walk {
	FakeTarget fake{kPid};
	std::unique_ptr<FakeProcess> p;
	Script steps;
	vx_thread *thread = nullptr;
	vx trace{};

	explicit Walk(bool install_unwinder = true)
	{
		init_library();
		fake.maps(kMaps);
		std::vector<uint64_t> block(kBlockWords, 0);
		block[kBlockRip] = kText;
		block[kBlockRsp] = kStack;
		block[kBlockRbp] = kRbp;
		fake.thread(kPid, block);
		p = std::make_unique<FakeProcess>(fake);
		EXPECT_TRUE(p->attached) << vx_error_message(&p->error);
		vx_error error{};
		if (install_unwinder) {
			EXPECT_TRUE(vx_unwind_init_live(&p->process.unwind, &p->process, kPid, &error));
			p->process.unwind.adapter.unwind = scripted_step;
		}
		thread = vx_process_thread_get(&p->process, kPid);
		script = &steps;
	}
	~Walk()
	{
		vx_deinit(&trace);
		script = nullptr;
	}
	vx_frame &operator[](size_t i) { return trace.frame[i]; }
	uint64_t ip(size_t i) { return trace.frame[i].cursor.registers.ip; }
};

// Every frame filled is linked to its neighbours, and (unless a callback
// rewrote registers) each frame's CFA is its caller's stack address.
void expect_linked(Walk &w, bool cfa = true)
{
	ASSERT_GT(w.trace.n_frame, 0u);
	EXPECT_EQ(w[0].previous, nullptr);
	EXPECT_EQ(w[0].cursor.callee, nullptr);
	for (size_t i = 0; i + 1 < w.trace.n_frame; i++) {
		SCOPED_TRACE("frame " + std::to_string(i));
		EXPECT_EQ(w[i].next, &w[i + 1]);
		EXPECT_EQ(w[i + 1].previous, &w[i]);
		EXPECT_EQ(w[i].cursor.caller, &w[i + 1].cursor);
		EXPECT_EQ(w[i + 1].cursor.callee, &w[i].cursor);
		if (cfa) {
			EXPECT_EQ(w[i].cfa, w[i + 1].cursor.registers.fp);
			EXPECT_EQ(w[i + 1].cursor.registers.fp, w[i + 1].cursor.registers.sp);
		}
	}
	EXPECT_EQ(w[w.trace.n_frame - 1].next, nullptr);
}

TEST(FrameWalk, LengthFollowsTheRequestAndTheSteps)
{
	const auto S = VX_UNWIND_RESULT_SUCCESS, D = VX_UNWIND_RESULT_DONE, F = VX_UNWIND_RESULT_FAILURE;
	const struct {
		size_t n_frame;
		std::vector<vx_unwind_result> results;
		size_t frames, steps;
	} cases[] = {
	    {3, {}, 4, 3},          // the innermost frame and 3 callers
	    {0, {}, 257, 256},      // 0 asks for 256 callers
	    {5, {D}, 1, 1},         // the first step ends the stack
	    {5, {S, S, F}, 3, 3},   // a failed step shortens the trace
	    {5, {S, D}, 2, 2},
	    {1, {S, S, S}, 2, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE("n_frame " + std::to_string(c.n_frame) + ", " + std::to_string(c.results.size()) + " scripted");
		Walk w;
		w.steps.results = c.results;
		LogCapture log;
		ASSERT_TRUE(vx_thread_unwind(&w.trace, w.thread, c.n_frame));
		EXPECT_EQ(w.trace.n_frame, c.frames);
		EXPECT_EQ(w.steps.seen_ip.size(), c.steps);
		expect_linked(w);
		for (size_t i = 0; i < w.trace.n_frame; i++)
			EXPECT_EQ(w.ip(i), kText + 0x10 * i);
		EXPECT_EQ(w[0].cursor.flags & 10u, 10u);
		bool failed = !c.results.empty() && c.results.back() == F;
		EXPECT_EQ(LogCapture::contains(":[vx_thread_unwind] Failed to unwind frame: scripted failure"), failed);
		// The thread keeps the started cursor.
		EXPECT_EQ(w.thread->cursor.flags & 10u, 10u);
		EXPECT_EQ(w.thread->cursor.registers.ip, kText);
	}
}

TEST(FrameWalk, FallbackFramesAreMarked)
{
	Walk w;
	w.steps.results = {VX_UNWIND_RESULT_SUCCESS, VX_UNWIND_RESULT_SUCCESS, VX_UNWIND_RESULT_SUCCESS, VX_UNWIND_RESULT_DONE};
	w.steps.fallback_at = 1; // the second step: frame 2
	ASSERT_TRUE(vx_thread_unwind(&w.trace, w.thread, 0));
	ASSERT_EQ(w.trace.n_frame, 4u);
	for (size_t i = 0; i < 4; i++)
		EXPECT_EQ(w[i].flags, i == 2 ? 32u : 0u) << "frame " << i;
}

// A per-file unwinder for files named "flagprobe": from kText + 0x50 it
// steps to kText + 0x60, 16 bytes up the stack; from anywhere else the
// stack ends.
void *flagprobe_init(vx_bf *bf) { return strstr(bf->path, "flagprobe") != nullptr ? bf : nullptr; }
vx_unwind_result flagprobe_unwind(void *, vx_unwind_cursor *cursor, vx_error *)
{
	if (cursor->registers.ip != kText + 0x50)
		return VX_UNWIND_RESULT_DONE;
	vx_register_set_store(&cursor->registers, &x86_64_arch, 16, kText + 0x60);
	vx_register_set_store(&cursor->registers, &x86_64_arch, 7, cursor->registers.sp + 0x10);
	return VX_UNWIND_RESULT_SUCCESS;
}
void flagprobe_deinit(void *) {}

TEST(FrameWalk, FallbackMarkGoesWithTheStepThatMadeIt)
{
	init_library();
	static const vx_unwind_file_adapter probe = {flagprobe_init, flagprobe_unwind, flagprobe_deinit};
	static bool registered = vx_unwind_file_adapter_register(&probe);
	ASSERT_TRUE(registered);
	TempDir dir;
	// Without call-frame sections the DWARF unwinder, tried first, declines.
	fs::path file = make_program(dir, "flagprobe", "-O0");
	ASSERT_EQ(run("objcopy --remove-section=.eh_frame --remove-section=.eh_frame_hdr " + quote(file.string())).status, 0);
	FakeTarget fake(kPid + 2);
	fake.maps("00400000-00401000 r-xp 00000000 08:01 1 " + file.string() + "\n" + (strchr(kMaps, '\n') + 1));
	// The innermost pc lies in no file: the fallback takes the word at rsp.
	std::vector<uint64_t> block(kBlockWords, 0);
	block[kBlockRip] = 0xdead0000;
	block[kBlockRsp] = kStack + 0x100;
	block[kBlockRbp] = kStack + 0x200;
	fake.thread(kPid + 2, block);
	std::vector<uint8_t> word(8);
	uint64_t ret = kText + 0x50;
	memcpy(word.data(), &ret, 8);
	fake.memory(kStack + 0x100, word);
	FakeProcess p(fake);
	ASSERT_TRUE(p.attached) << vx_error_message(&p.error);
	vx_error error{};
	ASSERT_TRUE(vx_unwind_init_live(&p.process.unwind, &p.process, kPid + 2, &error));
	vx trace{};
	ASSERT_TRUE(vx_thread_unwind(&trace, vx_process_thread_get(&p.process, kPid + 2), 0));
	ASSERT_EQ(trace.n_frame, 3u);
	EXPECT_EQ(trace.frame[1].cursor.registers.ip, kText + 0x50);
	EXPECT_EQ(trace.frame[2].cursor.registers.ip, kText + 0x60);
	// Only the frame the fallback made is marked; the file's own step
	// after it is not.
	EXPECT_EQ(trace.frame[0].flags, 0u);
	EXPECT_EQ(trace.frame[1].flags, 32u);
	EXPECT_EQ(trace.frame[2].flags, 0u);
	EXPECT_FALSE(trace.frame[2].cursor.flags & VX_UNWIND_CURSOR_F_FALLBACK);
	vx_deinit(&trace);
}

TEST(FrameWalk, AnArrayThatCannotBeSizedFailsTheWalk)
{
	Walk w;
	LogCapture log;
	for (size_t n : {SIZE_MAX, SIZE_MAX / sizeof(vx_frame)}) {
		EXPECT_FALSE(vx_thread_unwind(&w.trace, w.thread, n));
		EXPECT_EQ(w.trace.frame, nullptr);
		EXPECT_EQ(w.trace.n_frame, 0u);
	}
	EXPECT_TRUE(LogCapture::contains(":[vx_thread_unwind] Failed to allocate frames."));
	EXPECT_TRUE(w.steps.seen_ip.empty());
}

TEST(FrameWalk, WithoutAnUnwinderTheWalkFailsEmpty)
{
	Walk w(false);
	LogCapture log;
	EXPECT_FALSE(vx_thread_unwind(&w.trace, w.thread, 4));
	EXPECT_EQ(w.trace.frame, nullptr);
	EXPECT_EQ(w.trace.n_frame, 0u);
	EXPECT_TRUE(LogCapture::contains(":[vx_thread_unwind] Failed to initialize cursor."));
}

// The thread callback answers from a list, one answer per call (0 after
// it), with registers at ip kCallbackIp + call number.
constexpr uint64_t kCallbackIp = 0x400800;
constexpr unsigned kStop = VX_THREAD_UNWIND_CB_STOP, kInsert = VX_THREAD_UNWIND_CB_INSERT,
                   kReplace = VX_THREAD_UNWIND_CB_REPLACE;
struct Callback {
	std::vector<unsigned> answers;
	std::vector<uint64_t> seen_ip; // the last frame's ip at each call
};

unsigned answer(struct vx_unwind_cursor *cursor, struct vx_register_set *registers, void *closure)
{
	auto *cb = static_cast<Callback *>(closure);
	size_t n = cb->seen_ip.size();
	cb->seen_ip.push_back(cursor->registers.ip);
	vx_register_set_store(registers, &x86_64_arch, 16, kCallbackIp + n);
	vx_register_set_store(registers, &x86_64_arch, 7, kStack + 0x800 + n);
	registers->fp = kStack + 0x800 + n;
	return n < cb->answers.size() ? cb->answers[n] : 0;
}

TEST(FrameWalk, CallbackStopsReplacesAndInserts)
{
	const struct {
		const char *name;
		size_t n_frame;
		std::vector<unsigned> answers;
		std::vector<uint64_t> ips; // of the frames, in order
		size_t steps, calls;
		size_t moved; // the frame an insertion moved out (0: none)
	} cases[] = {
	    {"stop at the first slot: no step", 4, {kStop}, {kText}, 0, 1, 0},
	    {"replace before the first step", 2, {kReplace}, {kCallbackIp, kCallbackIp + 0x10, kCallbackIp + 0x20}, 2, 2, 0},
	    {"replace and stop", 4, {0, kReplace | kStop}, {kText, kCallbackIp + 1}, 1, 2, 0},
	    // The inserted frame is the last one moved out; the callback's
	    // registers take its place and the walk steps from the moved copy.
	    {"insert", 2, {kInsert}, {kCallbackIp, kText, kText + 0x10}, 1, 1, 1},
	    {"insert and stop", 4, {kInsert | kStop}, {kCallbackIp, kText}, 0, 1, 1},
	    // No slot for the step after an insertion into the last slot: the
	    // walk ends there, nothing is written past the array.
	    {"insert into the last slot", 1, {kInsert, kInsert, kInsert}, {kCallbackIp, kText}, 0, 1, 1},
	    {"insert, step, then no room", 2, {kInsert, kInsert, kInsert}, {kCallbackIp, kText, kText + 0x10}, 1, 1, 1},
	    {"insert at the second slot", 3, {0, kInsert}, {kText, kCallbackIp + 1, kText + 0x10, kText + 0x20}, 2, 2, 2},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Walk w;
		Callback cb{c.answers, {}};
		w.thread->unwind_cb = answer;
		w.thread->unwind_closure = &cb;
		ASSERT_TRUE(vx_thread_unwind(&w.trace, w.thread, c.n_frame));
		std::vector<uint64_t> ips;
		for (size_t i = 0; i < w.trace.n_frame; i++)
			ips.push_back(w.ip(i));
		EXPECT_EQ(ips, c.ips);
		EXPECT_EQ(w.steps.seen_ip.size(), c.steps);
		EXPECT_EQ(cb.seen_ip.size(), c.calls);
		expect_linked(w, false);
		if (c.moved != 0) {
			// The frame the callback's registers replaced has the moved
			// copy's stack address as its CFA.
			EXPECT_EQ(w[c.moved - 1].cfa, w[c.moved].cursor.registers.fp);
			EXPECT_NE(w[c.moved - 1].cfa, 0u);
		}
		// Each frame owns its (empty) lists, the copied one included.
		for (size_t i = 0; i < w.trace.n_frame; i++) {
			EXPECT_EQ(w[i].variables.tqh_first, nullptr);
			EXPECT_EQ(w[i].variables.tqh_last, &w[i].variables.tqh_first) << "frame " << i;
			EXPECT_EQ(w[i].inlined.head.tqh_last, &w[i].inlined.head.tqh_first) << "frame " << i;
		}
	}
}

TEST(FrameWalk, ReplacedRegistersAreWhereTheFirstStepStarts)
{
	Walk w;
	Callback cb{{kReplace}, {}};
	w.thread->unwind_cb = answer;
	w.thread->unwind_closure = &cb;
	ASSERT_TRUE(vx_thread_unwind(&w.trace, w.thread, 1));
	ASSERT_EQ(w.steps.seen_ip.size(), 1u);
	EXPECT_EQ(w.steps.seen_ip[0], kCallbackIp);
	EXPECT_EQ(cb.seen_ip[0], kText); // the callback saw the innermost frame
	EXPECT_EQ(w[1].cursor.registers.sp, kStack + 0x800 + kFrameSize);
}

// A heap variable named name, parameter number fprm_offset (0: none).
vx_variable *variable(const char *name, uint32_t fprm_offset)
{
	auto *v = static_cast<vx_variable *>(calloc(1, sizeof(vx_variable)));
	v->name = name;
	v->fprm_offset = fprm_offset;
	return v;
}

void append(vx_variable_list *list, vx_variable *v)
{
	v->linkage.tqe_next = nullptr;
	v->linkage.tqe_prev = list->tqh_last;
	*list->tqh_last = v;
	list->tqh_last = &v->linkage.tqe_next;
}

TEST(FrameAccessors, InitClearsAllButTheCursor)
{
	vx_unwind_cursor cursor{};
	cursor.flags = 10;
	cursor.registers.ip = 0x1234;
	vx_frame frame;
	memset(&frame, 0xab, sizeof frame);
	vx_frame_init(&frame, &cursor);
	EXPECT_EQ(memcmp(&frame.cursor, &cursor, sizeof cursor), 0);
	EXPECT_EQ(frame.name, nullptr);
	EXPECT_EQ(frame.line, 0u);
	EXPECT_EQ(frame.flags, 0u);
	EXPECT_EQ(frame.il.file, 0u);
	EXPECT_EQ(frame.cfa, 0u);
	EXPECT_EQ(frame.frame_base, 0u);
	EXPECT_EQ(frame.fprm, 0u);
	EXPECT_EQ(frame.inlined.head.tqh_first, nullptr);
	EXPECT_EQ(frame.inlined.head.tqh_last, &frame.inlined.head.tqh_first);
	EXPECT_EQ(frame.variables.tqh_first, nullptr);
	EXPECT_EQ(frame.variables.tqh_last, &frame.variables.tqh_first);
	EXPECT_EQ(frame.next, nullptr);
	EXPECT_EQ(frame.previous, nullptr);
	EXPECT_EQ(frame.parent, nullptr);
	EXPECT_EQ(frame.error.message, nullptr);
}

TEST(FrameAccessors, ParametersAndVariablesByName)
{
	vx trace{};
	trace.frame = static_cast<vx_frame *>(calloc(1, sizeof(vx_frame)));
	trace.n_frame = 1;
	vx_unwind_cursor cursor{};
	vx_frame &f = trace.frame[0];
	vx_frame_init(&f, &cursor);
	// A local, the second and the first parameter, and a local that shares
	// the first parameter's name.
	vx_variable *local = variable("total", 0), *second = variable("b", 2), *first = variable("a", 1),
		    *shadow = variable("a", 0), *unnamed = variable(nullptr, 0);
	for (vx_variable *v : {unnamed, local, second, first, shadow})
		append(&f.variables, v);
	f.fprm = 2;
	const struct {
		uint32_t offset;
		vx_variable *want;
	} params[] = {{0, first}, {1, second}, {2, nullptr}, {7, nullptr}};
	for (const auto &c : params)
		EXPECT_EQ(vx_frame_fprm(&f, c.offset), c.want) << "offset " << c.offset;
	f.fprm = 1; // the count bounds the lookup
	EXPECT_EQ(vx_frame_fprm(&f, 1), nullptr);
	const struct {
		const char *name;
		vx_variable *want;
	} names[] = {{"total", local}, {"a", first}, {"b", second}, {"tot", nullptr}, {"", nullptr}};
	for (const auto &c : names)
		EXPECT_EQ(vx_frame_variable_find(&f, c.name), c.want) << c.name;
	vx_deinit(&trace); // the variables go with the frame (leak-checked)
	EXPECT_EQ(trace.frame, nullptr);
	EXPECT_EQ(trace.n_frame, 0u);
}

TEST(FrameAccessors, ReleaseTakesInlinedFramesAndTheirVariables)
{
	Walk w;
	w.steps.results = {VX_UNWIND_RESULT_SUCCESS, VX_UNWIND_RESULT_DONE};
	ASSERT_TRUE(vx_thread_unwind(&w.trace, w.thread, 0));
	ASSERT_EQ(w.trace.n_frame, 2u);
	EXPECT_EQ(w.thread->current, &w[1].cursor);
	for (size_t i = 0; i < 2; i++) {
		vx_frame &f = w[i];
		append(&f.variables, variable("x", 0));
		for (int k = 0; k < 2; k++) {
			auto *in = static_cast<vx_frame *>(calloc(1, sizeof(vx_frame)));
			vx_frame_init(in, &f.cursor);
			append(&in->variables, variable("y", 0));
			in->parent = &f;
			in->inlined.link.tqe_next = nullptr;
			in->inlined.link.tqe_prev = f.inlined.head.tqh_last;
			*f.inlined.head.tqh_last = in;
			f.inlined.head.tqh_last = &in->inlined.link.tqe_next;
		}
	}
	vx_deinit(&w.trace);
	EXPECT_EQ(w.trace.frame, nullptr);
	// The thread's current cursor no longer points into the released frames.
	EXPECT_EQ(w.thread->current, &w.thread->cursor);
}

// mov $15, %rax; syscall, then padding.
const std::vector<uint8_t> kRestorer = {0x48, 0xc7, 0xc0, 0x0f, 0, 0, 0, 0x0f, 0x05, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
constexpr uint64_t kRestorerAt = kText + 0x100;
constexpr uint64_t kSigframe = kStack + 0x1000; // the trampoline frame's stack address

TEST(FrameSiginfo, ReadBehindTheSignalFrame)
{
	siginfo_t pushed{};
	pushed.si_signo = SIGSEGV;
	pushed.si_code = SEGV_ACCERR;
	pushed.si_addr = reinterpret_cast<void *>(0xdead);
	std::vector<uint8_t> stack(304 + sizeof pushed, 0);
	memcpy(stack.data() + 304, &pushed, sizeof pushed);
	std::vector<uint8_t> wrong = kRestorer;
	wrong[3] = 0x3c; // exit, not rt_sigreturn
	const struct {
		const char *name;
		std::vector<uint8_t> code;
		size_t stack_bytes;
		bool signal, callee, inlined;
		vx_process_siginfo_result want;
		const char *message;
	} cases[] = {
	    {"signal frame", kRestorer, stack.size(), true, true, false, VX_PROCESS_SIGINFO_SUCCESS, nullptr},
	    {"through the inline parent", kRestorer, stack.size(), true, true, true, VX_PROCESS_SIGINFO_SUCCESS, nullptr},
	    {"not a signal frame", kRestorer, stack.size(), false, true, false, VX_PROCESS_SIGINFO_NONE, nullptr},
	    {"no callee", kRestorer, stack.size(), true, false, false, VX_PROCESS_SIGINFO_NONE, nullptr},
	    {"another trampoline", wrong, stack.size(), true, true, false, VX_PROCESS_SIGINFO_NONE, nullptr},
	    {"code unreadable", {0x48, 0xc7}, stack.size(), true, true, false, VX_PROCESS_SIGINFO_FAILURE,
		"Failed to read instructions"},
	    {"siginfo unreadable", kRestorer, 304 + 64, true, true, false, VX_PROCESS_SIGINFO_FAILURE,
		"Failed to read frame information"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		init_library();
		FakeTarget fake(kPid + 1);
		fake.maps(kMaps);
		fake.strict_reads();
		fake.memory(kRestorerAt, c.code);
		fake.memory(kSigframe, std::vector<uint8_t>(stack.begin(), stack.begin() + static_cast<long>(c.stack_bytes)));
		FakeProcess p(fake);
		ASSERT_TRUE(p.attached);
		vx_unwind_cursor cursor{};
		cursor.process = &p.process;
		vx_frame frames[3];
		for (vx_frame &f : frames)
			vx_frame_init(&f, &cursor);
		vx_frame &trampoline = frames[0], &interrupted = frames[1], &inlined = frames[2];
		trampoline.cursor.registers.ip = kRestorerAt;
		trampoline.cursor.registers.fp = kSigframe;
		if (c.callee)
			interrupted.previous = &trampoline;
		vx_frame &asked = c.inlined ? inlined : interrupted;
		inlined.parent = &interrupted;
		if (c.signal)
			asked.cursor.flags |= VX_UNWIND_CURSOR_F_SIGNAL;
		siginfo_t si{};
		EXPECT_EQ(vx_frame_siginfo(&si, &asked), c.want);
		if (c.message != nullptr) {
			EXPECT_STREQ(asked.error.message, c.message);
		}
		if (c.want == VX_PROCESS_SIGINFO_SUCCESS) {
			EXPECT_EQ(si.si_signo, SIGSEGV);
			EXPECT_EQ(si.si_code, SEGV_ACCERR);
			EXPECT_EQ(si.si_addr, reinterpret_cast<void *>(0xdead));
		}
	}
}

TEST(FrameSiginfo, RecordedSignalNeedsAThreadStartedCursor)
{
	Walk w;
	w.steps.results = {VX_UNWIND_RESULT_DONE};
	ASSERT_TRUE(vx_thread_unwind(&w.trace, w.thread, 0));
	// The fake target records no signal: frame 0 stays a normal frame.
	EXPECT_FALSE(w[0].cursor.flags & (VX_UNWIND_CURSOR_F_SIGNAL | VX_UNWIND_CURSOR_F_SIGINFO));
	siginfo_t si{};
	EXPECT_EQ(vx_frame_siginfo(&si, &w[0]), VX_PROCESS_SIGINFO_NONE);
	// Marked as carrying the thread's signal, but not started from a thread.
	w[0].cursor.flags = VX_UNWIND_CURSOR_F_SIGNAL | VX_UNWIND_CURSOR_F_SIGINFO;
	EXPECT_EQ(vx_frame_siginfo(&si, &w[0]), VX_PROCESS_SIGINFO_NONE);
	// With the thread flag the thread answers (the fake has nothing).
	w[0].cursor.flags |= VX_UNWIND_CURSOR_F_THREAD;
	EXPECT_EQ(vx_frame_siginfo(&si, &w[0]), VX_PROCESS_SIGINFO_NONE);
}

} // namespace
