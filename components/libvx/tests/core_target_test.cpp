// The core target over generated cores: threads and the faulting one, the
// signal information, AT_ENTRY, NT_FILE offsets, unmatched entries and
// entries over several segments, partly dumped file areas, broken notes,
// and the VM-area overlap rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core_fixtures.h"
#include "core_image.h"
#include "elf_fixtures.h"
#include "vx/internal/core.h"
#include "vx/pmap.h"
#include "vx/process.h"
#include "vx/vx.h"

using namespace vxi::test;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kExecVaddr = 0x401000, kBias = 0x10000;

// Register block words: rbp 4, rip 16, rsp 19.
std::vector<uint64_t> regs(uint64_t rip, uint64_t rsp)
{
	std::vector<uint64_t> r(27, 0);
	r[4] = rsp + 0x40;
	r[16] = rip;
	r[19] = rsp;
	return r;
}

Bytes pattern(size_t n, uint8_t seed)
{
	Bytes b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
	return b;
}

// A mapped file of size bytes the target opens as a binary file (an ELF
// image, then bytes of its own), written at path; its bytes.
Bytes mapped_file(const fs::path &path, size_t size)
{
	Bytes file = executable_image(0x1000, pattern(0x100, 5));
	file.resize(size);
	for (size_t i = 0x100; i < file.size(); i++)
		file[i] = static_cast<uint8_t>(i * 11 + (i >> 8));
	write_file(path, file);
	return file;
}

struct Scene {
	TempDir dir;
	fs::path exe, core;
	Scene(const std::vector<Bytes> &notes, const std::vector<ElfSegment> &loads)
	{
		init_library();
		exe = dir / "exe";
		write_file(exe, executable_image(kExecVaddr, pattern(0x200, 3)));
		core = dir / "core";
		write_file(core, core_image(notes, loads));
	}
};

uint64_t read64(vx_process *p, uint64_t address, bool *ok)
{
	uint64_t v = 0;
	vx_error e{};
	*ok = vx_process_read(p, address, &v, sizeof v, &e) == 8;
	return v;
}

TEST(CoreTarget, ThreadsFaultSignalEntryAndMappedFiles)
{
	TempDir files;
	Scene s({siginfo(SIGBUS, 2), prpsinfo(77), auxv(kExecVaddr + kBias), prstatus(101, 0, regs(0x600010, 0x600800)),
	            prstatus(102, SIGSEGV, regs(0x600020, 0x600900)), siginfo(SIGSEGV, 1),
	            prstatus(103, SIGILL, regs(0x600030, 0x600a00)),
	            nt_file(4096, {{0x600000, 0x601000, 2}, {0x700000, 0x702000, 5}}, {"/data/lib.so", "/data/unmatched"})},
	    {core_load(0x600000, pattern(0x1000, 9))});
	LogCapture log;
	CoreProcess cp(s.core, s.exe);
	ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
	EXPECT_TRUE(LogCapture::contains("Missing thread for signal info note, skipping"));
	EXPECT_TRUE(LogCapture::contains("warning: failed to initialize thread_db: "));
	EXPECT_EQ(cp.process.pid, 77);
	EXPECT_EQ(cp.process.n_threads, 3u);
	for (pid_t tid : {101, 102, 103}) {
		vx_thread *t = vx_process_thread_get(&cp.process, tid);
		ASSERT_NE(t, nullptr);
		EXPECT_EQ(t->cursor.registers.ip, 0x600000u + 0x10 * static_cast<uint64_t>(tid - 100));
		siginfo_t si;
		vx_error e{};
		// Only the first thread with a signal faults, and it alone answers.
		EXPECT_EQ(vx_process_thread_siginfo(t, &si, &e), tid == 102 ? VX_PROCESS_SIGINFO_SUCCESS : VX_PROCESS_SIGINFO_NONE);
		if (tid == 102) {
			EXPECT_EQ(si.si_signo, SIGSEGV);
			EXPECT_EQ(si.si_code, 1);
			EXPECT_EQ(vx_process_fault_get(&cp.process), t);
		}
	}
	// The executable's text moved by the AT_ENTRY bias and reads from the file.
	bool ok;
	Bytes text = pattern(0x200, 3);
	uint64_t first;
	memcpy(&first, text.data(), 8);
	EXPECT_EQ(read64(&cp.process, kExecVaddr + kBias, &ok), first);
	EXPECT_TRUE(ok);
	vx_pmap *map = vx_pmap_get(&cp.process, VX_PMAP_EXECUTABLE);
	vx_pmap_entry *exe = vx_pmap_find(map, kExecVaddr + kBias);
	ASSERT_NE(exe, nullptr);
	EXPECT_EQ(exe->base, kExecVaddr + kBias);
	EXPECT_EQ(vx_pmap_find(map, kExecVaddr), nullptr);
	// NT_FILE offsets are in pages of the header's size.
	vx_pmap_entry *lib = vx_pmap_find(map, 0x600000);
	ASSERT_NE(lib, nullptr);
	EXPECT_STREQ(vx_pmap_pe_path(lib), "/data/lib.so");
	EXPECT_EQ(lib->offset, 0x2000u);
	// An entry matching no segment reaches the process map; its file is
	// missing, so its memory stays unreadable.
	vx_pmap_entry *unmatched = vx_pmap_find(map, 0x701000);
	ASSERT_NE(unmatched, nullptr);
	EXPECT_EQ(unmatched->offset, 0x5000u);
	read64(&cp.process, 0x700000, &ok);
	EXPECT_FALSE(ok);
	uint64_t tls;
	vx_error e{};
	EXPECT_FALSE(vx_thread_tls_base(vx_process_thread_get(&cp.process, 101), 0, &tls, &e));
	EXPECT_STREQ(e.message, "No thread_db handle");
}

TEST(CoreTarget, ByteOffsetsOfGcoreStyleMappedFiles)
{
	Scene s({prpsinfo(5), prstatus(5, 0, regs(0x600010, 0x600800)), nt_file(1, {{0x600000, 0x601000, 0x3000}}, {"/x"})},
	    {core_load(0x600000, pattern(0x1000, 1))});
	CoreProcess cp(s.core, s.exe);
	ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
	vx_pmap_entry *e = vx_pmap_find(vx_pmap_get(&cp.process, VX_PMAP_EXECUTABLE), 0x600000);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->offset, 0x3000u);
}

TEST(CoreTarget, PartlyDumpedFileAreaReadsItsTailFromTheFile)
{
	TempDir files;
	fs::path lib_path = files / "lib.bin";
	Bytes lib = mapped_file(lib_path, 0x3000);
	Bytes dumped = pattern(0x1000, 0x40); // the core's own copy differs from the file
	Scene s({prpsinfo(5), prstatus(5, 0, regs(0x600010, 0x600800)),
	            nt_file(4096, {{0x600000, 0x603000, 0}}, {lib_path.string()})},
	    {core_load(0x600000, dumped, PF_R, 0x3000)});
	CoreProcess cp(s.core, s.exe);
	ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
	uint8_t buffer[16];
	vx_error e{};
	ASSERT_EQ(vx_process_read(&cp.process, 0x600010, buffer, 16, &e), 16);
	EXPECT_EQ(0, memcmp(buffer, dumped.data() + 0x10, 16)); // the core's bytes win
	ASSERT_EQ(vx_process_read(&cp.process, 0x601100, buffer, 16, &e), 16) << vx_error_message(&e);
	EXPECT_EQ(0, memcmp(buffer, lib.data() + 0x1100, 16));
	ASSERT_EQ(vx_process_read(&cp.process, 0x600ff8, buffer, 16, &e), 16) << vx_error_message(&e);
	EXPECT_EQ(0, memcmp(buffer, dumped.data() + 0xff8, 8));
	EXPECT_EQ(0, memcmp(buffer + 8, lib.data() + 0x1000, 8));
	ASSERT_EQ(vx_process_read(&cp.process, 0x602ff0, buffer, 16, &e), 16);
	EXPECT_EQ(0, memcmp(buffer, lib.data() + 0x2ff0, 16));
}

// NT_FILE areas the core holds no bytes of (gcore leaves them out, the
// kernel dumps them with no file size) read from their files at the NT_FILE
// offset; zeros past the file's end, as the mapping shows them.
TEST(CoreTarget, FileAreasTheCoreLeavesOutReadFromTheirFiles)
{
	TempDir files;
	fs::path path = files / "ro.bin";
	Bytes file = mapped_file(path, 0x2800);
	const struct {
		const char *name;
		uint64_t page_size, page_offset; // NT_FILE header page size and entry offset
		bool segment;                     // a PT_LOAD with no file size covers the area
		bool readable;
		const char *file;
	} cases[] = {
	    {"absent, kernel page offset", 4096, 1, false, true, nullptr},
	    {"absent, gcore byte offset", 1, 0x1000, false, true, nullptr},
	    {"empty segment, kernel page offset", 4096, 1, true, true, nullptr},
	    {"empty segment, gcore byte offset", 1, 0x1000, true, true, nullptr},
	    {"offset past the file's end", 4096, 3, false, false, nullptr},
	    {"missing file", 4096, 1, true, false, "/nonexistent/ro.bin"},
	    {"a directory", 4096, 1, false, false, "/"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string name = c.file != nullptr ? c.file : path.string();
		std::vector<ElfSegment> loads = {core_load(0x600000, pattern(0x1000, 9))};
		if (c.segment)
			loads.push_back(core_load(0x700000, {}, PF_R, 0x2000));
		Scene s({prpsinfo(5), prstatus(5, 0, regs(0x600010, 0x600800)),
		            nt_file(c.page_size, {{0x700000, 0x702000, c.page_offset}}, {name})},
		    loads);
		CoreProcess cp(s.core, s.exe);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		uint8_t buffer[32];
		vx_error e{};
		ssize_t n = vx_process_read(&cp.process, 0x700ff0, buffer, sizeof buffer, &e);
		if (!c.readable) {
			EXPECT_EQ(n, -1);
			continue;
		}
		ASSERT_EQ(n, 32) << vx_error_message(&e);
		EXPECT_EQ(0, memcmp(buffer, file.data() + 0x1ff0, 32));
		// The file ends 0x800 bytes into the area's second page.
		ASSERT_EQ(vx_process_read(&cp.process, 0x7017f0, buffer, sizeof buffer, &e), 32) << vx_error_message(&e);
		EXPECT_EQ(0, memcmp(buffer, file.data() + 0x27f0, 16));
		EXPECT_EQ(Bytes(buffer + 16, buffer + 32), Bytes(16, 0));
		// The dumped segment beside it still reads from the core.
		bool ok;
		uint64_t word = read64(&cp.process, 0x600000, &ok);
		EXPECT_TRUE(ok);
		Bytes dumped = pattern(8, 9);
		EXPECT_EQ(0, memcmp(&word, dumped.data(), 8));
	}
}

// The file offset of a core's program header of the type at vaddr, and
// where its data ends.
std::pair<uint64_t, uint64_t> segment_bytes(const fs::path &core, uint32_t type, uint64_t vaddr)
{
	for (const Elf64_Phdr &p : core_program_headers(read_file(core)))
		if (p.p_type == type && p.p_vaddr == vaddr)
			return {p.p_offset, p.p_offset + p.p_filesz};
	ADD_FAILURE() << "no such segment";
	return {0, 0};
}

// A core cut short inside a segment (by a size limit or a full disk) reads
// the bytes it holds; the missing tail, and every segment past the cut, is
// unreadable, never zeros, and never read from the mapped file an NT_FILE
// area names. One warning names the cut segment and the bytes missing.
TEST(CoreTarget, CutSegmentsReadWhatTheCoreHolds)
{
	TempDir files;
	fs::path lib_path = files / "lib.bin";
	Bytes lib = mapped_file(lib_path, 0x4000);
	const Bytes a = pattern(0x3000, 0x40), b = pattern(0x1000, 0x50);
	const struct {
		const char *name;
		uint64_t held;      // bytes of segment a the cut core holds
		uint64_t memsz;     // of segment a: more than its data when dumped in part
		bool file;          // an NT_FILE entry names lib.bin for a
		const char *warning;
	} cases[] = {
	    {"inside the segment", 0x1800, 0x3000, false, "10240 bytes of 2 segment(s) are missing, from segment 0x600000..0x603000"},
	    {"at a page", 0x2000, 0x3000, false, "8192 bytes of 2 segment(s)"},
	    {"at the segment's start", 0, 0x3000, false, "16384 bytes of 2 segment(s)"},
	    {"file area dumped whole", 0x1800, 0x3000, true, "from segment 0x600000..0x603000 on (0x1800 of its 0x3000 bytes held)"},
	    {"file area dumped in part", 0x1800, 0x4000, true, "from segment 0x600000..0x604000"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<Bytes> notes = {prpsinfo(5), prstatus(5, 0, regs(0x600010, 0x600800))};
		if (c.file)
			notes.push_back(nt_file(4096, {{0x600000, 0x600000 + c.memsz, 0}}, {lib_path.string()}));
		Scene s(notes, {core_load(0x600000, a, PF_R, c.memsz), core_load(0x700000, b)});
		write_cut_core(s.core, read_file(s.core), segment_bytes(s.core, PT_LOAD, 0x600000).first + c.held);
		LogCapture log(VX_LOG_WARNING);
		CoreProcess cp(s.core, s.exe);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		EXPECT_TRUE(LogCapture::contains(c.warning)) << LogCapture::text();
		const std::string &text = LogCapture::text();
		EXPECT_EQ(text.find("core file is truncated"), text.rfind("core file is truncated")) << "one warning";
		uint8_t buffer[16];
		vx_error e{};
		if (c.held >= 16) {
			ASSERT_EQ(vx_process_read(&cp.process, 0x600000 + c.held - 16, buffer, 16, &e), 16) << vx_error_message(&e);
			EXPECT_EQ(0, memcmp(buffer, a.data() + c.held - 16, 16));
		}
		for (uint64_t at : {c.held, c.held - 8, c.held + 0x100, uint64_t{0x2ff0}}) {
			if (at > 0x2ff0)
				continue;
			EXPECT_EQ(vx_process_read(&cp.process, 0x600000 + at, buffer, 16, &e), -1) << std::hex << at;
		}
		EXPECT_EQ(vx_process_read(&cp.process, 0x700000, buffer, 16, &e), -1);
		// Past the data the header gives, the file completes an area dumped
		// in part, as in a whole core.
		if (c.memsz > a.size()) {
			ASSERT_EQ(vx_process_read(&cp.process, 0x603000, buffer, 16, &e), 16) << vx_error_message(&e);
			EXPECT_EQ(0, memcmp(buffer, lib.data() + 0x3000, 16));
		}
	}
}

// The opening step alone, on broken notes.
struct Opened {
	vx_target target{};
	vx_error error{};
	vx_target_load_result result;
	Opened(const Scene &s)
	{
		target.adapter = &vx_target_core_elf_adapter;
		result = vx_target_core_elf_adapter.process_core(&target, s.core.c_str(), s.exe.c_str(), nullptr, &error);
	}
	~Opened() { vx_target_deinit(&target); }
	vx_target_core_elf *core() { return static_cast<vx_target_core_elf *>(target.md); }
};

TEST(CoreTarget, BrokenNotes)
{
	const std::vector<uint64_t> r = regs(0x600010, 0x600800);
	const struct {
		const char *name;
		std::vector<Bytes> notes;
		const char *log;
	} cases[] = {
	    {"335-byte PRSTATUS", {prstatus(1, 0, r, 335)}, "NT_PRSTATUS section incorrect size."},
	    {"135-byte PRPSINFO", {prpsinfo(1, 135), prstatus(1, 0, r)}, "Process info section incorrect size."},
	    {"127-byte SIGINFO", {prstatus(1, 11, r), siginfo(11, 1, 127)}, "NT_SIGINFO section incorrect size."},
	    {"truncated NT_FILE", {prstatus(1, 0, r), nt_file(4096, {{0x600000, 0x601000, 0}, {0x700000, 0x701000, 0}},
	                                                   {"/a", "/b"}, true, 3)},
	        "Failed to process the mapped file list from core dump"},
	    {"vm_cnt too large", {prstatus(1, 0, r), nt_file(4096, {{0x600000, 0x601000, 0}}, {"/a"}, true, uint64_t{1} << 60)},
	        "Failed to process the mapped file list from core dump"},
	    {"vm_cnt overflowing", {prstatus(1, 0, r), nt_file(4096, {}, {}, true, ~uint64_t{0} / 24 + 1)},
	        "Failed to process the mapped file list from core dump"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Scene s(c.notes, {core_load(0x600000, pattern(0x1000, 1))});
		LogCapture log;
		Opened o(s);
		EXPECT_EQ(o.result, VX_TARGET_LOAD_FAILURE);
		EXPECT_STREQ(o.error.message, "failed to read notes");
		EXPECT_EQ(o.error.error, 0u);
		EXPECT_TRUE(LogCapture::contains(c.log)) << LogCapture::text();
	}
}

// A core cut short inside its notes fails, saying so, through the
// registry as well.
TEST(CoreTarget, CutNotesSayTheCoreIsTruncated)
{
	Scene s({prpsinfo(5), prstatus(5, 0, regs(0x600010, 0x600800)), prstatus(6, 0, regs(0x600010, 0x600900))},
	    {core_load(0x600000, pattern(0x1000, 1))});
	auto [notes, end] = segment_bytes(s.core, PT_NOTE, 0);
	const std::vector<uint8_t> whole = read_file(s.core);
	for (uint64_t size : {notes, notes + 200, end - 1}) {
		SCOPED_TRACE(size);
		write_cut_core(s.core, whole, size);
		LogCapture log(VX_LOG_WARNING);
		{
			Opened o(s);
			EXPECT_EQ(o.result, VX_TARGET_LOAD_FAILURE);
			EXPECT_STREQ(o.error.message, "core file is truncated: its notes end past the end of the file");
			EXPECT_EQ(o.error.error, end);
		}
		EXPECT_TRUE(LogCapture::contains("core file is truncated: its notes end at")) << LogCapture::text();
		CoreProcess cp(s.core, s.exe);
		EXPECT_FALSE(cp.opened);
		EXPECT_STREQ(cp.error.message, "core file is truncated: its notes end past the end of the file");
	}
}

TEST(CoreTarget, NamesWithoutNulAndEntriesBeyondTheNames)
{
	const std::vector<uint64_t> r = regs(0x600010, 0x600800);
	{
		Scene s({prstatus(1, 0, r), nt_file(4096, {{0x600000, 0x601000, 0}, {0x601000, 0x602000, 1}}, {"/a", "/bb"}, false)},
		    {core_load(0x600000, pattern(0x1000, 1)), core_load(0x601000, pattern(0x1000, 2))});
		Opened o(s);
		ASSERT_EQ(o.result, VX_TARGET_LOAD_SUCCESS);
		vx_target_core_elf_linux_vm *vm = vx_array_core_vm_data(o.core()->os->vm);
		EXPECT_STREQ(vm[0].path, "/a");
		EXPECT_STREQ(vm[1].path, "/bb"); // ends at the note's end
	}
	{
		Scene s({prstatus(1, 0, r), nt_file(4096, {{0x600000, 0x601000, 0}, {0x900000, 0x901000, 1}}, {"/a"})},
		    {core_load(0x600000, pattern(0x1000, 1))});
		Opened o(s);
		ASSERT_EQ(o.result, VX_TARGET_LOAD_SUCCESS);
		EXPECT_EQ(vx_array_core_vm_size(o.core()->os->vm), 1u); // the nameless entry is ignored
	}
}

// A writer may cut one mapping into several segments (a crash handler's
// range of code inside a text mapping) under one NT_FILE entry: each lies
// as far into the file as it lies into the entry. The dumped one keeps the
// core's bytes; the others read the file at their offsets.
TEST(CoreTarget, OneFileEntryOverSeveralSegments)
{
	TempDir files;
	fs::path path = files / "text.bin";
	Bytes file = mapped_file(path, 0x6000);
	Bytes window = pattern(0x1000, 0x40); // the core's copy differs from the file
	const std::vector<ElfSegment> loads = {core_load(0x600000, {}, PF_R | PF_X, 0x1000),
	    core_load(0x601000, window, PF_R | PF_X), core_load(0x602000, {}, PF_R | PF_X, 0x1000)};
	const struct {
		const char *name;
		uint64_t page_size, page_offset;
	} cases[] = {
	    {"kernel page offset", 4096, 2},
	    {"gcore byte offset", 1, 0x2000},
	    {"minidump byte offset", 0, 0x2000},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Scene s({prpsinfo(5), prstatus(5, 0, regs(0x601010, 0x600800)),
		            nt_file(c.page_size, {{0x600000, 0x603000, c.page_offset}}, {path.string()})},
		    loads);
		CoreProcess cp(s.core, s.exe);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		vx_pmap *map = vx_pmap_get(&cp.process, VX_PMAP_EXECUTABLE);
		for (uint64_t k = 0; k < 3; k++) {
			vx_pmap_entry *e = vx_pmap_find(map, 0x600800 + k * 0x1000);
			ASSERT_NE(e, nullptr) << k;
			EXPECT_EQ(e->base, 0x600000 + k * 0x1000) << k;
			EXPECT_STREQ(vx_pmap_pe_path(e), path.c_str()) << k;
			EXPECT_EQ(e->offset, 0x2000 + k * 0x1000) << k;
		}
		uint8_t buffer[32];
		vx_error e{};
		// Each area from its own source, up to its last byte.
		const struct {
			uint64_t at;
			const uint8_t *want;
		} reads[] = {{0x600000, file.data() + 0x2000}, {0x600fe0, file.data() + 0x2fe0}, {0x601000, window.data()},
		    {0x601fe0, window.data() + 0xfe0}, {0x602000, file.data() + 0x4000}, {0x602fe0, file.data() + 0x4fe0}};
		for (const auto &r : reads) {
			ASSERT_EQ(vx_process_read(&cp.process, r.at, buffer, 32, &e), 32)
			    << std::hex << r.at << " " << vx_error_message(&e);
			EXPECT_EQ(0, memcmp(buffer, r.want, 32)) << std::hex << r.at;
		}
	}
	// An area another entry starts at keeps that entry, whatever the order;
	// an offset past 2^64 reads nothing.
	for (bool covering_first : {true, false}) {
		SCOPED_TRACE(covering_first ? "covering entry first" : "covering entry last");
		std::vector<NtFileEntry> entries = {{0x600000, 0x603000, 2}, {0x602000, 0x603000, 1}};
		std::vector<std::string> names = {path.string(), "/other"};
		if (!covering_first) {
			std::swap(entries[0], entries[1]);
			std::swap(names[0], names[1]);
		}
		Scene s({prpsinfo(5), prstatus(5, 0, regs(0x601010, 0x600800)), nt_file(4096, entries, names)}, loads);
		Opened o(s);
		ASSERT_EQ(o.result, VX_TARGET_LOAD_SUCCESS);
		vx_target_core_elf_linux_vm *vm = vx_array_core_vm_data(o.core()->os->vm);
		ASSERT_EQ(vx_array_core_vm_size(o.core()->os->vm), 3u);
		EXPECT_EQ(vm[1].path, vm[0].path);
		EXPECT_EQ(vm[1].pg_offset, 0x3000u);
		EXPECT_STREQ(vm[2].path, "/other");
		EXPECT_EQ(vm[2].pg_offset, 0x1000u);
	}
	Scene s({prpsinfo(5), prstatus(5, 0, regs(0x601010, 0x600800)),
	            nt_file(1, {{0x600000, 0x603000, UINT64_MAX - 0x800}}, {path.string()})},
	    loads);
	CoreProcess cp(s.core, s.exe);
	ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
	uint8_t byte;
	vx_error e{};
	EXPECT_EQ(vx_process_read(&cp.process, 0x602000, &byte, 1, &e), -1);
	EXPECT_EQ(vx_process_read(&cp.process, 0x601000, &byte, 1, &e), 1);
	EXPECT_EQ(byte, window[0]);
}

// The middle one of three segments is linked only to an entry holding it
// whole: among the entries starting below it, the one reaching furthest,
// even when a shorter one starts nearer.
TEST(CoreTarget, ASegmentIsLinkedOnlyToAnEntryHoldingItWhole)
{
	const std::vector<ElfSegment> loads = {core_load(0x600000, {}, PF_R | PF_X, 0x1000),
	    core_load(0x601000, pattern(0x1000, 0x40), PF_R | PF_X), core_load(0x602000, {}, PF_R | PF_X, 0x1000)};
	const struct {
		const char *name;
		std::vector<NtFileEntry> entries;
		std::vector<std::string> names;
		const char *path; // of the middle segment; null: none
		uint64_t pg_offset;
	} cases[] = {
	    {"entry ends inside it", {{0x600000, 0x601800, 2}}, {"/text"}, nullptr, 0},
	    {"entry starts inside the one below", {{0x600800, 0x603000, 0}}, {"/text"}, "/text", 0x800},
	    {"a shorter entry starts nearer", {{0x600000, 0x603000, 2}, {0x600400, 0x600800, 0}}, {"/text", "/small"},
	        "/text", 0x3000},
	    {"the shorter entry comes first", {{0x600400, 0x600800, 0}, {0x600000, 0x603000, 2}}, {"/small", "/text"},
	        "/text", 0x3000},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Scene s({prpsinfo(5), prstatus(5, 0, regs(0x601010, 0x600800)), nt_file(4096, c.entries, c.names)}, loads);
		Opened o(s);
		ASSERT_EQ(o.result, VX_TARGET_LOAD_SUCCESS);
		const vx_target_core_elf_linux_vm &middle = vx_array_core_vm_data(o.core()->os->vm)[1];
		ASSERT_EQ(middle.vm_start, 0x601000u);
		if (c.path == nullptr) {
			EXPECT_EQ(middle.path, nullptr);
			EXPECT_EQ(middle.vm_flags & VX_CORE_VM_NT_FILE, 0u);
			continue;
		}
		EXPECT_STREQ(middle.path, c.path);
		EXPECT_EQ(middle.pg_offset, c.pg_offset);
	}
}

TEST(CoreTarget, FilesThatAreNotCoresAreLeftToOthers)
{
	Scene s({prstatus(1, 0, regs(1, 2))}, {});
	vx_target target{};
	target.adapter = &vx_target_core_elf_adapter;
	vx_error e{};
	EXPECT_EQ(vx_target_core_elf_adapter.process_core(&target, s.exe.c_str(), s.exe.c_str(), nullptr, &e),
	    VX_TARGET_LOAD_IGNORE);
	fs::path text = s.dir / "text";
	write_file(text, std::string("no core\n"));
	EXPECT_EQ(vx_target_core_elf_adapter.process_core(&target, text.c_str(), s.exe.c_str(), nullptr, &e),
	    VX_TARGET_LOAD_IGNORE);
	EXPECT_EQ(target.md, nullptr);
}

// The overlap rules of the sorted VM list.
struct Area {
	uint64_t start, end, f_offset, filesz;
	bool placeholder;
	bool valid = true;
	const char *path = nullptr;
};

std::vector<Area> sorted(const std::vector<Area> &in)
{
	vx_target_core_elf_os os{};
	EXPECT_TRUE(vx_array_core_vm_create(&os.vm, 4));
	os.resources = VX_CORE_OS_R_VM;
	for (const Area &a : in) {
		vx_target_core_elf_linux_vm vm{};
		vm.vm_start = a.start;
		vm.vm_end = a.end;
		vm.f_offset = a.f_offset;
		vm.filesz = a.filesz;
		vm.memsize = a.end - a.start;
		vm.vm_flags = VX_CORE_VM_VALID | (a.placeholder ? VX_CORE_VM_PLACEHOLDER | VX_CORE_VM_PATH_OWNED : 0);
		vm.path = a.placeholder ? strdup("/lib/placeholder.so") : nullptr;
		vxi::core::vm_append(&os, &vm);
	}
	vxi::core::vm_const(&os);
	std::vector<Area> out;
	for (uint32_t i = 0; i < vx_array_core_vm_size(os.vm); i++) {
		const vx_target_core_elf_linux_vm &vm = vx_array_core_vm_data(os.vm)[i];
		out.push_back({vm.vm_start, vm.vm_end, vm.f_offset, vm.filesz, (vm.vm_flags & VX_CORE_VM_PLACEHOLDER) != 0,
		    (vm.vm_flags & VX_CORE_VM_VALID) != 0});
		EXPECT_LE(vm.filesz, vm.memsize);
		EXPECT_EQ(vm.memsize, vm.vm_end - vm.vm_start);
	}
	// Each owned path is freed once: copies own copies.
	vxi::core::os_free(static_cast<vx_target_core_elf_os *>(memcpy(calloc(1, sizeof os), &os, sizeof os)));
	return out;
}

TEST(CoreTarget, OverlapRules)
{
	const struct {
		const char *name;
		std::vector<Area> in;
		std::vector<Area> out; // {start, end, f_offset, filesz, placeholder, valid}
	} cases[] = {
	    {"placeholder cut around a real area",
	        {{0x1000, 0x5000, 0, 0x4000, true}, {0x2000, 0x3000, 0x80000, 0x1000, false}},
	        {{0x1000, 0x2000, 0, 0x1000, true}, {0x2000, 0x3000, 0x80000, 0x1000, false},
	            {0x3000, 0x5000, 0x2000, 0x2000, true}}},
	    {"real area inside a real area is dropped",
	        {{0x1000, 0x4000, 0, 0x3000, false}, {0x2000, 0x3000, 0x9000, 0x1000, false}},
	        {{0x1000, 0x4000, 0, 0x3000, false}, {0x2000, 0x3000, 0x9000, 0x1000, false, false}}},
	    {"partial overlap moves the later start with its offset and sizes",
	        {{0x1000, 0x3000, 0, 0x2000, false}, {0x2000, 0x5000, 0x10, 0x3000, false}},
	        {{0x1000, 0x3000, 0, 0x2000, false}, {0x3000, 0x5000, 0x1010, 0x2000, false}}},
	    {"partial overlap of a short file part leaves no file bytes",
	        {{0x1000, 0x3000, 0, 0x2000, false}, {0x2000, 0x5000, 0x10, 0x800, false}},
	        {{0x1000, 0x3000, 0, 0x2000, false}, {0x3000, 0x5000, 0x1010, 0, false}}},
	    {"a placeholder yields its tail to a real area",
	        {{0x1000, 0x3000, 0, 0x2000, true}, {0x2000, 0x5000, 0x10, 0x3000, false}},
	        {{0x1000, 0x2000, 0, 0x1000, true}, {0x2000, 0x5000, 0x10, 0x3000, false}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<Area> got = sorted(c.in);
		ASSERT_EQ(got.size(), c.out.size());
		for (size_t i = 0; i < got.size(); i++) {
			EXPECT_EQ(got[i].start, c.out[i].start) << i;
			EXPECT_EQ(got[i].end, c.out[i].end) << i;
			EXPECT_EQ(got[i].f_offset, c.out[i].f_offset) << i;
			EXPECT_EQ(got[i].filesz, c.out[i].filesz) << i;
			EXPECT_EQ(got[i].placeholder, c.out[i].placeholder) << i;
			EXPECT_EQ(got[i].valid, c.out[i].valid) << i;
		}
	}
}

} // namespace
