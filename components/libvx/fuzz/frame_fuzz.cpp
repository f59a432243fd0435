// Frame resolution over a generated core: the input's DWARF sections go
// into a small executable, the input's registers and stack into a core of
// one thread; the harness opens the core as a process, unwinds the thread,
// resolves every frame (map entry, symbol, line, DWARF frame with inline and
// tail-call frames) and reads every parameter and local of every frame,
// structures member by member and arrays element by element.
//
// Input: u64 pc, u8 frame-pointer offset, 512 stack bytes, then a u32 size
// of each of abbrev, str, line, line_str, loc, loclists, ranges, rnglists and
// aranges, those sections in that order; the rest is .debug_info.
#include <elf.h>
#include <sys/queue.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_dwarf.h"
#include "fuzz_elf.h"
#include "fuzz_values.h"
#include "vx/frame.h"
#include "vx/process.h"
#include "vx/resolve.h"
#include "vx/target.h"
#include "vx/variable.h"

namespace {

constexpr uint64_t kTextAddress = 0x400000;
constexpr uint64_t kTextSize = 0x40000;
constexpr uint64_t kStackAddress = 0x7ffd0000;
constexpr size_t kStackSize = 512;
constexpr int32_t kTid = 4242;
// Every resolution: symbol, line and DWARF frame, with inlined calls (32)
// and .debug_aranges (64) asked of the file's adapter.
constexpr unsigned long kResolveAll = VX_RESOLVE_SYMBOL | VX_RESOLVE_LINE | VX_RESOLVE_FRAME | VX_RESOLVE_INLINE |
    VX_RESOLVE_ARANGES;

const std::vector<const char *> kSections = {".debug_abbrev", ".debug_str", ".debug_line", ".debug_line_str",
    ".debug_loc", ".debug_loclists", ".debug_ranges", ".debug_rnglists", ".debug_aranges"};

FuzzValues g_values; // for one input

std::vector<uint8_t> note(uint32_t type, const std::vector<uint8_t> &desc)
{
	std::vector<uint8_t> b(12);
	fuzz_put<uint32_t>(b, 0, 5);
	fuzz_put<uint32_t>(b, 4, static_cast<uint32_t>(desc.size()));
	fuzz_put<uint32_t>(b, 8, type);
	static const char kName[8] = "CORE";
	b.insert(b.end(), kName, kName + 8);
	b.insert(b.end(), desc.begin(), desc.end());
	b.resize((b.size() + 3) & ~size_t{3});
	return b;
}

// The core: one thread whose registers point into the input's stack.
std::vector<uint8_t> core_image(uint64_t pc, uint8_t fp_offset, const uint8_t *stack)
{
	std::vector<uint8_t> prstatus(336), prpsinfo(136);
	fuzz_put<int32_t>(prstatus, 32, kTid);
	for (size_t r = 0; r < 27; r++) // the other registers: words of the stack
		fuzz_put<uint64_t>(prstatus, 112 + 8 * r, kStackAddress + 8 * r);
	fuzz_put<uint64_t>(prstatus, 112 + 8 * 16, pc);
	fuzz_put<uint64_t>(prstatus, 112 + 8 * 19, kStackAddress);
	fuzz_put<uint64_t>(prstatus, 112 + 8 * 4, kStackAddress + (fp_offset % kStackSize & ~7u));
	fuzz_put<int32_t>(prpsinfo, 24, kTid);
	std::vector<uint8_t> notes = note(NT_PRSTATUS, prstatus), ps = note(NT_PRPSINFO, prpsinfo);
	notes.insert(notes.end(), ps.begin(), ps.end());
	std::vector<uint8_t> payload(stack, stack + kStackSize);
	payload.insert(payload.end(), notes.begin(), notes.end());
	std::vector<Elf64_Phdr> phdrs = {
	    {PT_NOTE, 0, kStackSize, 0, 0, notes.size(), 0, 4},
	    {PT_LOAD, PF_R | PF_W, 0, kStackAddress, 0, kStackSize, 0x1000, 0x1000},
	};
	return fuzz_elf(ET_CORE, 0, phdrs, payload);
}

// The executable: a text load around the pcs real programs use, and the
// input's debug sections.
std::vector<uint8_t> executable_image(const FuzzSections &sections)
{
	std::vector<FuzzSection> out;
	for (const auto &[name, bytes] : sections)
		out.push_back({name, SHT_PROGBITS, 0, 0, std::vector<uint8_t>(bytes.begin(), bytes.end())});
	std::vector<Elf64_Phdr> phdrs = {
	    {PT_LOAD, PF_R | PF_X, 0, kTextAddress, kTextAddress, 0x100, kTextSize, 0x1000},
	};
	return fuzz_elf(ET_EXEC, kTextAddress + 0x1000, phdrs, std::vector<uint8_t>(0x100, 0xc3), out);
}

void read_frame(vx_resolver *r, vx_frame *f)
{
	const char *file = nullptr, *directory = nullptr;
	unsigned long line = 0;
	if (vx_resolver_line(r, f, &file, &directory, &line) && file != nullptr)
		g_values.sink = g_values.sink + static_cast<unsigned char>(file[0]) + line;
	vx_variable *v;
	TAILQ_FOREACH(v, &f->variables, linkage)
	g_values.read(v);
	vx_frame_fprm(f, 0);
	if (vx_variable *first = TAILQ_FIRST(&f->variables); first != nullptr && first->name != nullptr)
		vx_frame_variable_find(f, first->name);
}

void resolve_thread(vx_thread *thread)
{
	vx trace{};
	if (!vx_thread_unwind(&trace, thread, 6))
		return;
	for (size_t i = 0; i < trace.n_frame; i++) {
		vx_frame *frame = &trace.frame[i];
		vx_resolver r{};
		vx_resolve_frame(&r, frame, kResolveAll);
		vx_frame *f;
		TAILQ_FOREACH(f, &frame->inlined.head, inlined.link)
		read_frame(&r, f);
		read_frame(&r, frame);
	}
	vx_deinit(&trace);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_start();
	vxi::Cursor c(data, size);
	uint64_t pc;
	uint8_t fp_offset;
	std::span<const uint8_t> stack;
	FuzzSections sections;
	std::vector<uint32_t> sizes;
	if (!c.u64(pc) || !c.u8(fp_offset) || !c.bytes(kStackSize, stack) ||
	    !fuzz_sections_read(c, kSections, sections, sizes))
		return 0;
	const std::string exe = fuzz_path("frame_fuzz", "exe"), core = fuzz_path("frame_fuzz", "core");
	if (!fuzz_write(exe, executable_image(sections)) || !fuzz_write(core, core_image(pc, fp_offset, stack.data())))
		return 0;
	g_values.budget = 4096;
	vx_target target{};
	vx_error error{};
	if (vx_target_core(&target, core.c_str(), exe.c_str(), nullptr, &error)) {
		vx_process process{};
		if (vx_process_attach(&process, &target, nullptr, &error)) {
			for (vx_thread *t = process.threads; t != nullptr; t = t->linkage)
				resolve_thread(t);
			vx_process_deinit(&process);
		}
	}
	if (target.adapter != nullptr)
		vx_target_deinit(&target);
	return 0;
}
