// Minidumps opened through vx_bf_open: the probe order, the synthetic
// notes, the memory map pieces, threads with register sets and the
// exception's signal, on generated dumps and on dumps lldb-14 wrote.
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

#include "../../libminidump/tests/lldb_dump.h"
#include "../../libminidump/tests/md_fixture.h"
#include "vx/bf.h"
#include "vx/vx.h"

namespace {

// Addresses the fixture dumps use: the main executable and libc load bases in "linux", and the
// base of the second thread's stack in "exception_outside_stack". The expectations below are built
// from them.
constexpr uint64_t kMain = 0x400000, kLibc = 0x7F0000000000, kStack2 = 0x7FFD0000;

// Every log line the library emits under the configured mask, with its level. It is a global
// because the log hook is a plain function pointer with no closure. SetUp clears it, so each test
// sees only its own messages.
std::vector<std::pair<uint32_t, std::string>> logged;

// Formats each message into a fixed 1024-byte buffer; vsnprintf cuts longer messages there. The
// tests only search for substrings near the start.
void capture_log(uint32_t level, const char *format, ...)
{
	char line[1024];
	va_list args;
	va_start(args, format);
	vsnprintf(line, sizeof(line), format, args);
	va_end(args);
	logged.emplace_back(level, line);
}

// Opens dumps through the library and closes every handle it records once the test ends, so a
// failed assertion leaks nothing.
class Adapter : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// The static local runs vx_init once per process, even though SetUpTestSuite runs for the
		// suite. The fixed seed makes random choices repeatable. Only errors and warnings reach
		// capture_log, so an empty log means the library raised neither.
		static bool ok = [] {
			vx_config config{};
			config.random.set = true;
			config.random.seed = 5;
			config.log_mask = VX_LOG_ERROR | VX_LOG_WARNING;
			config.log = capture_log;
			return vx_init(&config);
		}();
		ASSERT_TRUE(ok);
	}
	void SetUp() override { logged.clear(); }
	// Closes every handle in opened: those from open and open_file, plus any a test pushed itself,
	// such as the one vx_bf_open_md returns.
	void TearDown() override
	{
		for (vx_bf *bf : opened)
			vx_bf_close(bf);
	}
	// Resolves a fixture dump name to its file path and opens it with no flags.
	vx_bf *open(const std::string &name) { return open_file(md_test::path_of(name)); }
	vx_bf *open_file(const std::string &path)
	{
		vx_bf *bf = vx_bf_open(path.c_str(), 0, 0);
		if (bf != nullptr)
			opened.push_back(bf);
		return bf;
	}
	// Handles to close in TearDown; a null open is never added.
	std::vector<vx_bf *> opened;
};

// A note's type with its payload bytes copied out of the iterator.
struct Note {
	uint64_t type;
	std::vector<uint8_t> data;
};

// Collects notes until the iterator returns anything but OK, so an ERROR stops the walk just as
// DONE does. The last result goes through end, so a caller can tell the two apart. Payloads are
// copied into owned vectors and outlive the iterator.
std::vector<Note> notes_of(vx_bf *bf, vx_bf_iterator_result *end = nullptr)
{
	std::vector<Note> notes;
	vx_bf_note_iterator it;
	EXPECT_TRUE(vx_bf_note_iterator_init(&it, bf));
	vx_bf_note n;
	vx_bf_iterator_result r;
	while ((r = vx_bf_note_iterator_next(&it, &n)) == VX_BF_ITER_OK) {
		auto *p = static_cast<const uint8_t *>(n.data);
		notes.push_back({n.type, std::vector<uint8_t>(p, p + n.data_size)});
	}
	vx_bf_note_iterator_deinit(&it);
	if (end != nullptr)
		*end = r;
	return notes;
}

// The iterator fills count at init; the tests compare it with the number of maps lines. The walk
// stops at the first non-OK result, or after 100000 pieces, so an iterator that never finishes
// still ends the test.
std::vector<vx_bf_map> maps_of(vx_bf *bf, uint32_t *count = nullptr)
{
	std::vector<vx_bf_map> maps;
	vx_bf_map_iterator it;
	EXPECT_TRUE(vx_bf_map_iterator_init(&it, bf, count));
	vx_bf_map m;
	while (vx_bf_map_iterator_next(&it, &m) == VX_BF_ITER_OK && maps.size() < 100000)
		maps.push_back(m);
	vx_bf_map_iterator_deinit(&it);
	return maps;
}

std::vector<vx_bf_thread> threads_of(vx_bf *bf)
{
	std::vector<vx_bf_thread> threads;
	vx_bf_thr_iterator it;
	EXPECT_TRUE(vx_bf_thr_iterator_init(&it, bf));
	vx_bf_thread t;
	while (vx_bf_thr_iterator_next(&it, &t) == VX_BF_ITER_OK)
		threads.push_back(t);
	vx_bf_thr_iterator_deinit(&it);
	return threads;
}

// Reads host-order words at a byte offset without a bounds check. Callers assert the payload size
// first.
uint64_t u64_at(const std::vector<uint8_t> &b, size_t at)
{
	uint64_t v;
	memcpy(&v, b.data() + at, 8);
	return v;
}

uint32_t u32_at(const std::vector<uint8_t> &b, size_t at)
{
	uint32_t v;
	memcpy(&v, b.data() + at, 4);
	return v;
}

} // namespace

// A Linux x86-64 dump opens as a core of the minidump format. The direct opener also fills the
// header, and printing it logs nothing.
TEST_F(Adapter, OpensAMinidumpAsACore)
{
	vx_bf *bf = open("linux");
	ASSERT_NE(bf, nullptr);
	EXPECT_EQ(bf->adapter->format, VX_BF_FORMAT_MINIDUMP);
	EXPECT_EQ(bf->type, VX_BF_TYPE_CORE);
	EXPECT_EQ(bf->arch_type, VX_ARCH_T_X86_64);
	vx_bf_header_md header{};
	bool recognised = false;
	// Opens the same file a second time through the format's own entry point, to get the parsed
	// header and the recognised flag. It is pushed onto opened by hand so TearDown closes it.
	vx_bf *with_header = vx_bf_open_md(md_test::path_of("linux").c_str(), 0, 0, &header, &recognised);
	ASSERT_NE(with_header, nullptr);
	opened.push_back(with_header);
	EXPECT_TRUE(recognised);
	EXPECT_EQ(header.class_, VX_BF_CLASS_64);

	struct utsname u;
	ASSERT_TRUE(vx_bf_get_uname(bf, &u));
	EXPECT_STREQ(u.sysname, "Linux");
	EXPECT_STREQ(u.release, "5.15.0");

	char *text = nullptr;
	size_t size = 0;
	// open_memstream collects the adapter's printed fields in memory. text holds them only after
	// fclose, and is then freed.
	FILE *out = open_memstream(&text, &size);
	bf->adapter->print(out, bf, 1);
	fclose(out);
	EXPECT_EQ(std::string(text), "\t\"type\" : \"minidump\",\n\t\"machine\" : \"GenuineIntel family 6 model 85\",\n"
	                             "\t\"class\" : \"" + std::string(vx_bf_class_str(VX_BF_CLASS_64)) +
	                             "\",\n\t\"data\" : \"little-endian\",\n");
	free(text);
	EXPECT_TRUE(logged.empty());
}

// An ordinary ELF program is not taken by the minidump probe. A file holding only the four
// signature bytes opens as nothing, and neither case logs anything.
TEST_F(Adapter, OtherFilesAreLeftToTheElfAdapterQuietly)
{
	vxi::test::TempDir dir;
	ASSERT_TRUE(vxi::test::compile("gcc", "int main(void) { return 0; }\n", "-O0", dir / "prog"));
	vxi::test::write_file(dir / "tiny", std::string("MDMP"));
	vx_bf *bf = vx_bf_open((dir / "prog").c_str(), 0, 0);
	ASSERT_NE(bf, nullptr);
	opened.push_back(bf);
	EXPECT_EQ(bf->adapter->format, VX_BF_FORMAT_ELF);
	EXPECT_EQ(vx_bf_open((dir / "tiny").c_str(), 0, 0), nullptr);
	// logged[0] is read only when the expectation fails, which is when the log is non-empty.
	EXPECT_TRUE(logged.empty()) << logged[0].second;
}

// A dump from another platform is refused with an error-level log naming the reason.
TEST_F(Adapter, WindowsDumpsAreDeclined)
{
	EXPECT_EQ(open("windows"), nullptr);
	ASSERT_FALSE(logged.empty());
	EXPECT_EQ(logged[0].first, uint32_t{VX_LOG_ERROR});
	EXPECT_NE(logged[0].second.find("Minidump comes from an unsupported platform."), std::string::npos);
}

// The adapter synthesises three notes in a fixed order: NT_PRPSINFO (type 3), the mapped-file
// note, then NT_AUXV (type 6).
TEST_F(Adapter, NotesStandForTheProcess)
{
	vx_bf *bf = open("linux");
	ASSERT_NE(bf, nullptr);
	vx_bf_iterator_result end;
	auto notes = notes_of(bf, &end);
	EXPECT_EQ(end, VX_BF_ITER_DONE);
	ASSERT_EQ(notes.size(), 3u);

	const auto &ps = notes[0];
	EXPECT_EQ(ps.type, 3u);
	ASSERT_EQ(ps.data.size(), 136u);
	EXPECT_EQ(u32_at(ps.data, 16), 1000u); // uid
	EXPECT_EQ(u32_at(ps.data, 20), 100u);  // gid
	EXPECT_EQ(u32_at(ps.data, 24), 1001u); // pid
	EXPECT_EQ(u32_at(ps.data, 28), 77u);   // ppid, from the kernel's "PPid"
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(&ps.data[40])), "/usr/bin/crashy");
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(&ps.data[56])), "--flag value with space");

	const auto &file = notes[1];
	EXPECT_EQ(file.type, 0x46494C45u);
	// The file note is a count of 4 and a second word of 0, then 24-byte entries of start, end and
	// offset, then NUL-terminated paths in the same order.
	ASSERT_GE(file.data.size(), 16u + 4 * 24);
	ASSERT_EQ(u64_at(file.data, 0), 4u);
	EXPECT_EQ(u64_at(file.data, 8), 0u);
	// start, end, and the file offset each mapping has, even where it
	// differs from start - module base (libc's data segment).
	uint64_t want[4][3] = {{kMain, kMain + 0x1000, 0}, {kMain + 0x1000, kMain + 0x2000, 0x1000},
	    {kLibc, kLibc + 0x2000, 0}, {kLibc + 0x2000, kLibc + 0x4000, 0x3000}};
	for (size_t i = 0; i < 4; i++)
		for (size_t k = 0; k < 3; k++)
			EXPECT_EQ(u64_at(file.data, 16 + 24 * i + 8 * k), want[i][k]) << i << "," << k;
	// The paths start after the two header words and four 24-byte entries: 16 + 96 = 112 bytes in.
	std::string names(reinterpret_cast<const char *>(&file.data[16 + 96]), file.data.size() - 16 - 96);
	EXPECT_EQ(names, std::string("/usr/bin/crashy\0/usr/bin/crashy\0/lib/libc.so.6\0/lib/libc.so.6\0", 62));

	EXPECT_EQ(notes[2].type, 6u);
	ASSERT_EQ(notes[2].data.size(), 64u);
	// The auxiliary vector's pairs are key then value; the AT_ENTRY pair sits 16 bytes in.
	EXPECT_EQ(u64_at(notes[2].data, 16), 9u); // AT_ENTRY
	EXPECT_EQ(u64_at(notes[2].data, 24), 0x401000u);

	// Without maps paths or an auxiliary vector only NT_PRPSINFO is left.
	vx_bf *bare = open("crashpad");
	ASSERT_NE(bare, nullptr);
	notes = notes_of(bare);
	ASSERT_EQ(notes.size(), 1u);
	EXPECT_EQ(notes[0].type, 3u);
}

// Fixed prpsinfo fields truncate. The 16-byte file name keeps 15 characters, and the 80-byte
// argument field keeps 79 characters plus a NUL at 56 + 79 = 135, the note's last byte. A dump
// whose maps lines have no paths gets no file note.
TEST_F(Adapter, LongArgumentsAreCutAndPathlessMapsMakeNoFileNote)
{
	vx_bf *bf = open("long_args");
	ASSERT_NE(bf, nullptr);
	auto notes = notes_of(bf);
	ASSERT_EQ(notes.size(), 2u);
	EXPECT_EQ(notes[0].type, 3u);
	EXPECT_EQ(notes[1].type, 6u);
	const auto &ps = notes[0].data;
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(&ps[40])), "/bin/a-rather-l"); // 15 bytes
	std::string args(reinterpret_cast<const char *>(&ps[56]));
	EXPECT_EQ(args.size(), 79u); // cut at the end of the field, NUL kept
	EXPECT_EQ(args.substr(0, 24), "argument-00 argument-01 ");
	EXPECT_EQ(ps[56 + 79], 0);
}

// One malformed maps line makes the file note an ERROR, yet the note iterator goes on to NT_AUXV.
// The map iterator yields only pieces before that line, then ERROR.
TEST_F(Adapter, ABadMapsLineFailsTheFileNoteAndTheMap)
{
	vx_bf *bf = open("maps_reversed");
	ASSERT_NE(bf, nullptr);
	vx_bf_note_iterator it;
	ASSERT_TRUE(vx_bf_note_iterator_init(&it, bf));
	vx_bf_note n;
	EXPECT_EQ(vx_bf_note_iterator_next(&it, &n), VX_BF_ITER_OK); // NT_PRPSINFO
	EXPECT_EQ(vx_bf_note_iterator_next(&it, &n), VX_BF_ITER_ERROR); // NT_FILE
	ASSERT_EQ(vx_bf_note_iterator_next(&it, &n), VX_BF_ITER_OK); // goes on with NT_AUXV
	EXPECT_EQ(n.type, 6u);
	EXPECT_EQ(vx_bf_note_iterator_next(&it, &n), VX_BF_ITER_DONE);
	vx_bf_note_iterator_deinit(&it);

	vx_bf_map_iterator mi;
	ASSERT_TRUE(vx_bf_map_iterator_init(&mi, bf, nullptr));
	vx_bf_map m;
	vx_bf_iterator_result r;
	while ((r = vx_bf_map_iterator_next(&mi, &m)) == VX_BF_ITER_OK)
		EXPECT_LT(m.start, kMain + 0x1000);
	EXPECT_EQ(r, VX_BF_ITER_ERROR);
	vx_bf_map_iterator_deinit(&mi);
}

// Each of the 7 maps lines is split into pieces: those with bytes in the dump carry a file offset,
// and the gaps between them have data_size 0. A missing piece fails before its fields are read.
TEST_F(Adapter, LinuxMapsArePiecedFromEitherRangeList)
{
	vx_bf *bf = open("linux");
	ASSERT_NE(bf, nullptr);
	uint32_t count = 0;
	auto maps = maps_of(bf, &count);
	EXPECT_EQ(count, 7u); // maps lines
	const auto &bytes = md_test::bytes_of("linux");
	std::map<uint64_t, vx_bf_map> by_start;
	for (const vx_bf_map &m : maps)
		by_start[m.start] = m;
	struct Piece {
		uint64_t start, end, data_size;
		// Gaps have no data to check, so -1 skips the byte comparison.
		int byte; // first data byte, -1 for a gap
	} want[] = {
	    {kMain, kMain + 0x100, 0, -1}, {kMain + 0x100, kMain + 0x300, 0x200, 0},
	    {kMain + 0x300, kMain + 0x1000, 0, -1},
	    // Memory64List data below the first MemoryList range of the entry.
	    {kLibc, kLibc + 0x800, 0x800, 0xBB}, {kLibc + 0x800, kLibc + 0x1000, 0, -1},
	    {kLibc + 0x1000, kLibc + 0x1800, 0x800, 0xAA}, {kLibc + 0x1800, kLibc + 0x2000, 0, -1},
	};
	for (const Piece &p : want) {
		ASSERT_TRUE(by_start.count(p.start)) << std::hex << p.start;
		const vx_bf_map &m = by_start[p.start];
		EXPECT_EQ(m.end, p.end) << std::hex << p.start;
		EXPECT_EQ(m.data_size, p.data_size) << std::hex << p.start;
		if (p.byte >= 0) {
			ASSERT_LT(m.offset, bytes.size());
			EXPECT_EQ(bytes[m.offset], p.byte) << std::hex << p.start;
		}
	}
	// p_flags use the ELF PF bits: 4 | 1 is read and execute, 4 | 2 is read and write.
	EXPECT_EQ(by_start[kMain].p_flags, 4u | 1u);
	EXPECT_EQ(by_start[kLibc + 0x2000].p_flags, 4u | 2u);
	// The stack entry is covered by the first thread's stack range.
	EXPECT_EQ(by_start[0x7FFC0000].data_size, 0x100u);
}

// A maps line that starts inside a large range past the end of a small
// one nested in it takes its bytes from the large one, where the library's
// read by address finds them too; the thread's stack lies there.
TEST_F(Adapter, ANestedRangeDoesNotHideTheRangeAroundIt)
{
	for (const char *name : {"nested_ranges", "nested_ranges64"}) {
		SCOPED_TRACE(name);
		vx_bf *bf = open(name);
		ASSERT_NE(bf, nullptr);
		const auto &bytes = md_test::bytes_of(name);
		md_test::Loaded l(name);
		ASSERT_TRUE(l.ok) << l.message();
		// The library's pointer for 0x10200, taken relative to the start of the file's bytes, is
		// the offset the map piece must report.
		const uint8_t *data = minidump_virtual_to_memory(&l.dump, 0x10200, nullptr);
		ASSERT_NE(data, nullptr);
		auto maps = maps_of(bf);
		ASSERT_EQ(maps.size(), 2u);
		EXPECT_EQ(maps[0].start, 0x10200u);
		EXPECT_EQ(maps[0].end, 0x10400u);
		EXPECT_EQ(maps[0].data_size, 0x200u);
		EXPECT_EQ(maps[0].offset, static_cast<uint64_t>(data - bytes.data()));
		EXPECT_EQ(maps[1].start, 0x10400u); // the rest of the line: a gap
		EXPECT_EQ(maps[1].end, 0x10800u);
		EXPECT_EQ(maps[1].data_size, 0u);
		auto ts = threads_of(bf);
		ASSERT_EQ(ts.size(), 1u);
		// The thread's stack pointer must land in the piece that has data, not in the gap after
		// it.
		EXPECT_GE(ts[0].regs.sp, maps[0].start);
		EXPECT_LT(ts[0].regs.sp, maps[0].end);
	}
}

// Without maps the ranges themselves are the map: MemoryList first, each
// list by address. Ranges whose addresses would run past 2^64 (or end
// exactly there) are left out, as ranges without data in the file are; a
// 64-bit range after such a one keeps its own data.
TEST_F(Adapter, WithoutMapsTheRangesAreTheMap)
{
	struct Piece {
		uint64_t start, size;
		char byte; // first and last data byte
	};
	struct Case {
		const char *dump;
		std::vector<Piece> pieces;
	} cases[] = {
		{"overlap", {{0x1F00, 0x200, 'B'}, {0x2000, 0x100, 'A'}, {0x2000, 0x100, 'C'}, {0x5000, 0x10, 'D'}}},
		{"wrapped_ranges", {{0x3000, 0x10, 'P'}, {0x4000, 0x10, 'p'}}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.dump);
		vx_bf *bf = open(c.dump);
		ASSERT_NE(bf, nullptr);
		uint32_t count = 0;
		auto maps = maps_of(bf, &count);
		// With no maps lines, the reported count is the number of ranges kept.
		EXPECT_EQ(count, c.pieces.size());
		ASSERT_EQ(maps.size(), c.pieces.size());
		const auto &bytes = md_test::bytes_of(c.dump);
		for (size_t i = 0; i < maps.size(); i++) {
			const Piece &p = c.pieces[i];
			EXPECT_EQ(maps[i].start, p.start);
			EXPECT_EQ(maps[i].end, p.start + p.size);
			EXPECT_EQ(maps[i].data_size, p.size);
			// No maps line gives permissions, so every range is read-only.
			EXPECT_EQ(maps[i].p_flags, 4u);
			ASSERT_LE(maps[i].offset + p.size, bytes.size());
			// Checking the first and last byte shows that offset and size frame the whole range in
			// the file.
			EXPECT_EQ(bytes[maps[i].offset], p.byte);
			EXPECT_EQ(bytes[maps[i].offset + p.size - 1], p.byte);
		}
	}
}

// The first thread carries its context with no signal. All 24 x86-64 register ids come from the
// context, and id 24 is left invalid.
TEST_F(Adapter, ThreadsCarryRegistersAndTheExceptionsSignal)
{
	vx_bf *bf = open("linux");
	ASSERT_NE(bf, nullptr);
	auto ts = threads_of(bf);
	ASSERT_EQ(ts.size(), 2u);
	EXPECT_EQ(ts[0].pid, 1001);
	EXPECT_EQ(ts[0].cursig, 0);
	EXPECT_EQ(ts[0].siginfo.si_signo, 0);
	EXPECT_EQ(ts[0].regs.ip, 0x401100u);
	EXPECT_EQ(ts[0].regs.sp, 0x7FFC0008u);
	EXPECT_EQ(ts[0].regs.fp, 0x7FFC0010u);
	EXPECT_EQ(ts[0].regs.md.gp[0], 1u);    // rax
	EXPECT_EQ(ts[0].regs.md.gp[2], 0x11u); // rcx
	EXPECT_EQ(ts[0].regs.md.gp[15], 0x107u);
	EXPECT_EQ(ts[0].regs.md.gp[23], 0x246u); // eflags
	for (vx_register_id_t id = 0; id < 24; id++)
		EXPECT_TRUE(vx_register_set_valid(&ts[0].regs, id)) << id;
	EXPECT_FALSE(vx_register_set_valid(&ts[0].regs, 24));

	// The crashing thread: the exception's context, its signal and siginfo.
	EXPECT_EQ(ts[1].pid, 1002);
	EXPECT_EQ(ts[1].regs.ip, 0x401500u);
	EXPECT_EQ(ts[1].cursig, SIGSEGV);
	EXPECT_EQ(ts[1].siginfo.si_signo, SIGSEGV);
	// In this dump, si_addr matches the crashing ip, 0x401500.
	EXPECT_EQ(reinterpret_cast<uintptr_t>(ts[1].siginfo.si_addr), 0x401500u);

	// An exception context whose stack pointer leaves the thread's stack
	// gives way to the thread's own; the signal stays.
	vx_bf *outside = open("exception_outside_stack");
	ASSERT_NE(outside, nullptr);
	ts = threads_of(outside);
	ASSERT_EQ(ts.size(), 2u);
	EXPECT_EQ(ts[1].regs.ip, 0x401400u);
	EXPECT_EQ(ts[1].regs.sp, kStack2 + 0x20);
	EXPECT_EQ(ts[1].cursig, SIGSEGV);
}

// Only an exception code from 1 to 64 is a signal: a dump requested of a
// live process (code 0xFFFFFFFF) leaves its thread without one.
TEST_F(Adapter, OnlyASignalNumberBecomesTheThreadsSignal)
{
	// Codes 0, 0x41 and 0xFFFFFFFF fall outside 1..64 and give no signal. 0xb gives SIGSEGV and
	// 0x40 gives 64.
	struct Case {
		const char *dump;
		int signal;
	} cases[] = {
		{"exception_0xffffffff", 0}, {"exception_0x0", 0}, {"exception_0x41", 0},
		{"exception_0xb", SIGSEGV}, {"exception_0x40", 64},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.dump);
		vx_bf *bf = open(c.dump);
		ASSERT_NE(bf, nullptr);
		auto ts = threads_of(bf);
		ASSERT_EQ(ts.size(), 1u);
		EXPECT_EQ(ts[0].cursig, c.signal);
		EXPECT_EQ(ts[0].siginfo.si_signo, c.signal);
		// si_addr is filled, with 0x1000, only when the code became a signal.
		EXPECT_EQ(reinterpret_cast<uintptr_t>(ts[0].siginfo.si_addr), c.signal != 0 ? 0x1000u : 0u);
		EXPECT_EQ(ts[0].regs.ip, 0x1000u); // the registers come all the same
	}
}

// The AArch64 fixture puts 0x1000 + n in xn. Frame pointer x29, lr x30, sp and pc map onto the
// generic slots.
TEST_F(Adapter, Arm64ThreadsUseTheirOwnNumbering)
{
	vx_bf *bf = open("arm64");
	ASSERT_NE(bf, nullptr);
	EXPECT_EQ(bf->arch_type, VX_ARCH_T_AARCH64);
	auto ts = threads_of(bf);
	ASSERT_EQ(ts.size(), 1u);
	EXPECT_EQ(ts[0].regs.md.gp[0], 0x1000u);
	EXPECT_EQ(ts[0].regs.md.gp[30], 0x1000u + 30);
	EXPECT_EQ(ts[0].regs.sp, 0x7FFF0000u);
	EXPECT_EQ(ts[0].regs.ip, 0x400800u);
	EXPECT_EQ(ts[0].regs.fp, 0x1000u + 29); // x29
}

// Threads whose context record is shorter than the full layout, including one at the file's end,
// still give ip and sp.
TEST_F(Adapter, ShortContextsGiveTheirRegisters)
{
	for (const char *name : {"short_context", "short_context_at_end"}) {
		vx_bf *bf = open(name);
		ASSERT_NE(bf, nullptr) << name;
		auto ts = threads_of(bf);
		ASSERT_EQ(ts.size(), 2u) << name;
		EXPECT_EQ(ts[0].regs.ip, 0x401100u) << name;
		EXPECT_EQ(ts[0].regs.sp, 0x7FFC0008u) << name;
		EXPECT_EQ(ts[1].regs.ip, 0x401500u) << name;
	}
}

TEST_F(Adapter, ModulesAndExecutableBase)
{
	vx_bf *bf = open("linux");
	ASSERT_NE(bf, nullptr);
	std::vector<std::pair<std::string, uint64_t>> seen;
	// Every module reported by the linker walk has bias equal to entry and a non-zero size;
	// returning true continues the walk.
	auto cb = [](const char *path, uint64_t bias, uint64_t entry, uint64_t size, void *closure) {
		EXPECT_EQ(bias, entry);
		EXPECT_GT(size, 0u);
		static_cast<std::vector<std::pair<std::string, uint64_t>> *>(closure)->emplace_back(path, bias);
		return true;
	};
	ASSERT_TRUE(vx_bf_linker_load(bf, cb, &seen));
	ASSERT_EQ(seen.size(), 3u);
	EXPECT_EQ(seen[0], (std::pair<std::string, uint64_t>{"/usr/bin/crashy", kMain}));
	EXPECT_EQ(seen[1].second, kLibc);

	uint64_t base = 0;
	// exec_base_addr declines while the dump has an auxiliary vector. The "no_auxv" dump makes it
	// answer with the main module's base.
	EXPECT_FALSE(bf->adapter->exec_base_addr(bf, &base)); // AT_ENTRY leads the way
	vx_bf *no_auxv = open("no_auxv");
	ASSERT_NE(no_auxv, nullptr);
	ASSERT_TRUE(no_auxv->adapter->exec_base_addr(no_auxv, &base));
	EXPECT_EQ(base, kMain);
}

// A minidump carries no sections, interpreter, paired debug file or symbols, and symtab returns 0
// entries.
TEST_F(Adapter, DebugInformationIsNeverThere)
{
	vx_bf *bf = open("linux");
	ASSERT_NE(bf, nullptr);
	EXPECT_EQ(vx_bf_get_text_section(bf), nullptr);
	EXPECT_EQ(vx_bf_get_interp_path(bf), nullptr);
	EXPECT_EQ(bf->pair, nullptr);
	EXPECT_EQ(bf->adapter->symtab(bf, nullptr, nullptr), 0u);
	// With LIBVX_MINIDUMP_ASSERT set, the symtab call aborts. setenv runs inside the death
	// statement, so only the child process sees the variable.
	EXPECT_DEATH(
	    {
		    setenv("LIBVX_MINIDUMP_ASSERT", "1", 1);
		    bf->adapter->symtab(bf, nullptr, nullptr);
	    },
	    "");
}

TEST_F(Adapter, LldbDumpsOpenWithThreadsNotesAndMaps)
{
	if (!vxi::test::have_tool("lldb-14"))
		GTEST_SKIP() << "lldb-14 is not installed";
	vxi::test::TempDir dir;
	// The barrier counts 3 (main plus two workers), so both workers exist before "ready" is
	// printed.
	const char *source = R"(
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>
static pthread_barrier_t started;
static void *idle(void *a) { (void)a; pthread_barrier_wait(&started); for (;;) pause(); return 0; }
int main(void) {
	pthread_t t[2];
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setstacksize(&attr, 65536);
	pthread_barrier_init(&started, 0, 3);
	for (int i = 0; i < 2; i++) pthread_create(&t[i], &attr, idle, 0);
	pthread_barrier_wait(&started);
	usleep(100000);
	printf("ready\n");
	fflush(stdout);
	for (;;) pause();
}
)";
	auto dump = md_test::lldb_minidump(dir, source, "sleeper");
	ASSERT_FALSE(dump.empty());
	vx_bf *bf = open_file(dump);
	ASSERT_NE(bf, nullptr);
	EXPECT_EQ(bf->adapter->format, VX_BF_FORMAT_MINIDUMP);

	auto ts = threads_of(bf);
	ASSERT_EQ(ts.size(), 3u);
	std::vector<std::string> commands;
	// lldb numbers threads from 1, and each thread gets a select command then a register read. The
	// register output for thread i is therefore at index 2 * i + 1. This relies on lldb listing
	// threads in the adapter's order.
	for (size_t i = 1; i <= ts.size(); i++) {
		commands.push_back("thread select " + std::to_string(i));
		commands.push_back("register read rip rsp rbp rax rdi r12");
	}
	auto out = md_test::lldb_core_commands(dump, commands);
	ASSERT_EQ(out.size(), commands.size());
	for (size_t i = 0; i < ts.size(); i++) {
		auto regs = md_test::lldb_registers(out[2 * i + 1]);
		EXPECT_EQ(ts[i].regs.ip, regs["rip"]) << i;
		EXPECT_EQ(ts[i].regs.sp, regs["rsp"]) << i;
		EXPECT_EQ(ts[i].regs.fp, regs["rbp"]) << i;
		EXPECT_EQ(ts[i].regs.md.gp[0], regs["rax"]) << i;
		// In the adapter's x86-64 numbering, rdi is id 5 and r12 is id 12.
		EXPECT_EQ(ts[i].regs.md.gp[5], regs["rdi"]) << i;
		EXPECT_EQ(ts[i].regs.md.gp[12], regs["r12"]) << i;
	}
	// lldb records the stop: SIGSTOP on the first thread.
	EXPECT_EQ(ts[0].cursig, SIGSTOP);

	auto notes = notes_of(bf);
	ASSERT_EQ(notes.size(), 3u);
	std::string files(notes[1].data.begin(), notes[1].data.end());
	EXPECT_NE(files.find((dir / "sleeper").string()), std::string::npos);
	EXPECT_NE(files.find("libc.so.6"), std::string::npos);

	// Every thread's stack pointer lies in a piece of the map with data.
	auto maps = maps_of(bf);
	// Each stack pointer must fall in a map piece with bytes in the dump, not in a gap.
	for (const vx_bf_thread &t : ts) {
		bool covered = false;
		for (const vx_bf_map &m : maps)
			covered = covered || (t.regs.sp >= m.start && t.regs.sp < m.end && m.data_size > 0);
		EXPECT_TRUE(covered) << std::hex << t.regs.sp;
	}
}

// lldb records a crash's signal as the exception code: the thread that
// wrote through a null pointer carries SIGSEGV.
TEST_F(Adapter, LldbDumpOfACrashGivesItsSignal)
{
	if (!vxi::test::have_tool("lldb-14"))
		GTEST_SKIP() << "lldb-14 is not installed";
	vxi::test::TempDir dir;
	// A single-threaded program that writes through a null pointer, dumped by lldb at the crash.
	auto dump = md_test::lldb_crash_minidump(dir, "crasher");
	ASSERT_FALSE(dump.empty());
	vx_bf *bf = open_file(dump);
	ASSERT_NE(bf, nullptr);
	auto ts = threads_of(bf);
	ASSERT_EQ(ts.size(), 1u);
	EXPECT_EQ(ts[0].cursig, SIGSEGV);
	EXPECT_EQ(ts[0].siginfo.si_signo, SIGSEGV);
}
