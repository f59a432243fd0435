// Generated cores: where a return address leads to no code. A core lists
// every mapping only as the kernel writes it; a return address into an
// anonymous writable area may follow a JIT's call when the area is no
// stack and no bss. And the x86-64 calls a return address may follow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_fixtures.h"
#include "core_image.h"
#include "elf_fixtures.h"
#include "vx/internal/writable_code.h"
#include "vx/pmap.h"
#include "vx/process.h"

using namespace vxi::test;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kExe = 0x401000, kData = 0x600000, kAnon = 0x601000, kJit = 0x700000, kStack = 0x7f0000;
constexpr uint64_t kOutside = 0x900000; // in no area

// Register block words: rip 16, rsp 19.
Bytes thread(int32_t tid, uint64_t rsp)
{
	std::vector<uint64_t> r(27, 0);
	r[16] = kExe + 0x10;
	r[19] = rsp;
	return prstatus(tid, 0, r);
}

// A page of the bytes given at its start, zeros after.
Bytes page(const Bytes &start)
{
	Bytes b = start;
	b.resize(0x1000);
	return b;
}

// The areas of every core here: the program's code and data (named in
// NT_FILE), an anonymous page after its data, a page of JIT code (a call
// whose return address is kJit + 5, then bytes that are no call) and a
// stack.
std::vector<ElfSegment> areas()
{
	Bytes call = {0xe8, 0, 0, 0, 0, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
	return {core_load(kExe, page({0xc3}), PF_R | PF_X), core_load(kData, page(call)), core_load(kAnon, page(call)),
	    core_load(kJit, page(call), PF_R | PF_W), core_load(kStack, page({}))};
}

struct Core {
	TempDir dir;
	fs::path exe, core;
	explicit Core(const std::vector<Bytes> &notes)
	{
		init_library();
		exe = dir / "exe";
		write_file(exe, executable_image(kExe, Bytes(0x100, 0xc3)));
		core = dir / "core";
		write_file(core, core_image(notes, areas()));
	}
};

Bytes program_files(bool with_unlisted_area)
{
	std::vector<NtFileEntry> entries = {{kExe, kExe + 0x1000, 0}, {kData, kData + 0x1000, 1}};
	std::vector<std::string> names = {"/exe", "/exe"};
	if (with_unlisted_area) {
		entries.push_back({kOutside + 0x10000, kOutside + 0x11000, 0});
		names.push_back("/lib");
	}
	return nt_file(4096, entries, names);
}

// Only the kernel's way of writing a core lists every mapping: there a
// return address outside them all follows no code. Listed areas keep their
// permissions' meaning in every core.
TEST(CoreCodeMap, OutsideEveryMappingOnlyWhereTheCoreListsThemAll)
{
	const Bytes gdb_note = note(0xff000000, cname("GDB"), Bytes(16, 'x'));
	const Bytes other_note = note(0xff000000, cname("LINUX"), Bytes(16, 'x'));
	struct Case {
		const char *name;
		std::vector<Bytes> extra;
		bool outside_is_no_code;
	} cases[] = {
	    {"as the kernel writes it", {program_files(false)}, true},
	    {"another owner's note of gdb's type", {program_files(false), other_note}, true},
	    {"gdb's note", {program_files(false), gdb_note}, false},
	    {"an NT_FILE area without a program header", {program_files(true)}, false},
	    {"no NT_FILE", {}, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<Bytes> notes = {prpsinfo(5), thread(5, kStack + 0x800)};
		notes.insert(notes.end(), c.extra.begin(), c.extra.end());
		Core core(notes);
		CoreProcess cp(core.core, core.exe);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		vx_pmap *map = vx_pmap_get(&cp.process, VX_PMAP_EXECUTABLE);
		EXPECT_EQ(vx_pmap_returns_to_no_code(map, kOutside + 1), c.outside_is_no_code);
		EXPECT_TRUE(vx_pmap_returns_to_no_code(map, kStack + 1));
		EXPECT_FALSE(vx_pmap_returns_to_no_code(map, kExe + 1));
	}
}

// An anonymous writable area holds code made writable only where the
// return address follows a call and the area is no stack and no bss.
// Every thread the core records counts, taken by the process or not.
TEST(CoreCodeMap, CodeMadeWritable)
{
	struct Case {
		const char *name;
		uint64_t address;
		uint64_t other_sp; // a second thread's stack pointer, not taken
		bool code;
	} cases[] = {
	    {"after a call", kJit + 5, kStack + 0x400, true},
	    {"after no call", kJit + 9, kStack + 0x400, false},
	    {"a thread's stack", kJit + 5, kJit + 0x800, false},
	    {"the bss after the program's data", kAnon + 5, kStack + 0x400, false},
	    {"the program's data", kData + 5, kStack + 0x400, false},
	    {"a stack", kStack + 5, kStack + 0x400, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Core core({prpsinfo(5), thread(5, kStack + 0x800), thread(6, c.other_sp), program_files(false)});
		vx_process_options options = {};
		pid_t only[] = {5};
		options.tid = only;
		options.n_tid = 1;
		CoreProcess cp(core.core, core.exe, &options);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		ASSERT_EQ(cp.process.n_threads, 1u);
		vx_pmap *map = vx_pmap_get(&cp.process, VX_PMAP_EXECUTABLE);
		EXPECT_EQ(vxi::unwind::returns_to_writable_code(&cp.process, map, c.address), c.code);
	}
}

// The bytes before a return address as assemblers encode the calls (and
// other instructions) that end there.
TEST(CoreCodeMap, CallsBeforeAReturnAddress)
{
	struct Case {
		const char *text;
		Bytes bytes; // the instruction that ends at the return address
		bool call;
	} cases[] = {
	    {"call rel32", {0xe8, 0x10, 0x20, 0x30, 0x40}, true},
	    {"call *%rax", {0xff, 0xd0}, true},
	    {"call *%r11", {0x41, 0xff, 0xd3}, true},
	    {"call *(%rax)", {0xff, 0x10}, true},
	    {"call *0x8(%rbx)", {0xff, 0x53, 0x08}, true},
	    {"call *0x8(%rsp)", {0xff, 0x54, 0x24, 0x08}, true},
	    {"call *0x10(%rip)", {0xff, 0x15, 0x10, 0, 0, 0}, true},
	    {"call *0x100(%rax)", {0xff, 0x90, 0, 1, 0, 0}, true},
	    {"call *0x100(%rsp)", {0xff, 0x94, 0x24, 0, 1, 0, 0}, true},
	    {"call *0x601000", {0xff, 0x14, 0x25, 0, 0x10, 0x60, 0}, true},
	    {"jmp *%rax", {0xff, 0xe0}, false},
	    {"push (%rax)", {0xff, 0x30}, false},
	    {"call *(%rsp) cut short", {0xff, 0x14}, false},
	    {"nop", {0x90}, false},
	    {"ret", {0xc3}, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		uint8_t before[7] = {};
		for (size_t i = 0; i < c.bytes.size(); i++)
			before[7 - c.bytes.size() + i] = c.bytes[i];
		EXPECT_EQ(vxi::md::x86_64_follows_call(before), c.call);
	}
}

} // namespace
