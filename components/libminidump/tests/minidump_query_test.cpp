// Queries over a synthetic Linux crash dump: lists, modules, memory,
// system information, the Linux text streams and the stack walk.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "md_fixture.h"

using md_test::Loaded;

namespace {

// Addresses laid out by the "linux" fixture dump. kMain is the main module's base and kLibc
// another module's base. kStack1 and kStack2 are where the stacks of the first and second thread
// start.
constexpr uint64_t kMain = 0x400000, kLibc = 0x7F0000000000, kStack1 = 0x7FFC0000, kStack2 = 0x7FFD0000;

// Each test gets a freshly loaded "linux" dump. d is declared after l, so it is initialised only
// once l exists and points at l's dump.
struct Query : ::testing::Test {
	Loaded l{"linux"};
	const minidump *d = &l.dump;
	// A failed ASSERT in SetUp skips the test body, so no test runs queries against a dump that
	// did not load.
	void SetUp() override { ASSERT_TRUE(l.ok) << l.message(); }
	// Starts a new iterator on every call and advances it i + 1 times, so thread(1) yields the
	// second thread. Running out of threads records an EXPECT failure instead of stopping the
	// test.
	MINIDUMP_THREAD thread(unsigned i)
	{
		minidump_thread_iterator it;
		minidump_thread_iterator_init(&it, d);
		MINIDUMP_THREAD t{};
		for (unsigned k = 0; k <= i; k++)
			EXPECT_EQ(minidump_thread_iterator_next(&it, &t), MINIDUMP_ITER_OK);
		return t;
	}
};

// Copies a heap string returned by the library and frees it, so comparisons can be written inline.
// A null result becomes "(null)" so the mismatch message stays readable; free on null does
// nothing.
std::string take(char *s)
{
	std::string r = s != nullptr ? s : "(null)";
	free(s);
	return r;
}

} // namespace

TEST_F(Query, ThreadsAndRegisters)
{
	minidump_registers r;
	MINIDUMP_THREAD t1 = thread(0), t2 = thread(1);
	EXPECT_EQ(t1.ThreadId, 1001u);
	EXPECT_EQ(t2.ThreadId, 1002u);
	// The first thread's registers: sp and bp sit 0x8 and 0x10 above kStack1, and the
	// frame-pointer walk below starts from them.
	ASSERT_TRUE(minidump_register_stat(d, &t1, &r));
	EXPECT_EQ(r.ip, 0x401100u);
	EXPECT_EQ(r.sp, kStack1 + 0x8);
	EXPECT_EQ(r.bp, kStack1 + 0x10);
	EXPECT_EQ(r.ax, 1u);
	EXPECT_EQ(r.cx, 0x11u);
	EXPECT_EQ(r.r15, 0x107u);
	EXPECT_EQ(r.eflags, 0x246u);
	EXPECT_EQ(r.ss, 0x2Bu);
	MINIDUMP_THREAD f;
	ASSERT_TRUE(minidump_faulting_thread_stat(d, &f));
	EXPECT_EQ(f.ThreadId, 1001u);
	// 1232 is the context size the raw register iterator reports below. A request of 1 << 30 bytes
	// cannot fit in the dump, so it yields null.
	EXPECT_NE(minidump_exception_context(d, 1232), nullptr);
	EXPECT_EQ(minidump_exception_context(d, 1u << 30), nullptr);

	minidump_raw_register_iterator rr;
	ASSERT_TRUE(minidump_raw_register_iterator_init(&rr, d));
	const uint8_t *ctx;
	size_t size;
	ASSERT_EQ(minidump_raw_register_iterator_next(&rr, &ctx, &size), MINIDUMP_ITER_OK);
	EXPECT_EQ(size, 1232u);
}

TEST_F(Query, ModulesNamesAndIdentifiers)
{
	MINIDUMP_MODULE m;
	ASSERT_TRUE(minidump_main_module_stat(d, &m));
	EXPECT_EQ(uint64_t{m.BaseOfImage}, kMain);
	EXPECT_EQ(take(minidump_get_module_name(d, &m)), "/usr/bin/crashy");
	EXPECT_EQ(take(minidump_get_debug_id(d, &m)), "030201000504070608090A0B0C0D0E0F0");
	EXPECT_EQ(take(minidump_get_code_id(d, &m)), "000102030405060708090a0b0c0d0e0f10111213");
	EXPECT_STREQ(minidump_get_module_basename("/usr/bin/crashy"), "crashy");
	// Both '/' and '\\' count as separators, and the text after the last one of either kind is
	// returned.
	EXPECT_STREQ(minidump_get_module_basename("C:\\a/b\\c.dll"), "c.dll");

	MINIDUMP_MODULE *sorted;
	size_t n;
	// The sorted array is heap-allocated and released with free once the lookups are done. The
	// highest base, 0x7F1000000000, ends up last.
	ASSERT_TRUE(minidump_module_sorted(d, &sorted, &n));
	ASSERT_EQ(n, 3u);
	EXPECT_EQ(uint64_t{sorted[2].BaseOfImage}, 0x7F1000000000u);
	// Outside ASCII: e-acute (2 bytes) and a surrogate pair (one 4-byte sequence).
	EXPECT_EQ(take(minidump_get_module_name(d, &sorted[2])), "/opt/\xC3\xA9/\xF0\x9D\x84\x9Elib.so");
	// The libc image spans 0x4000 bytes. kLibc + 0x3FFF is its last byte and matches, while kLibc
	// + 0x4000 is one past the end and finds nothing.
	const MINIDUMP_MODULE *hit = minidump_module_find_by_address_range(sorted, n, kLibc + 0x3FFF, 1);
	ASSERT_NE(hit, nullptr);
	EXPECT_EQ(uint64_t{hit->BaseOfImage}, kLibc);
	EXPECT_EQ(minidump_module_find_by_address_range(sorted, n, kLibc + 0x4000, 1), nullptr);
	free(sorted);

	ASSERT_TRUE(minidump_module_by_addr(d, kLibc + 5, &m));
	EXPECT_EQ(uint64_t{m.BaseOfImage}, kLibc);
	MINIDUMP_THREAD t = thread(0);
	// Thread 0's ip is 0x401100, which falls inside the main module at 0x400000, so that module is
	// the faulting one.
	ASSERT_TRUE(minidump_faulting_module(d, &t, &m));
	EXPECT_EQ(uint64_t{m.BaseOfImage}, kMain);

	minidump_raw_module_path_iterator pi;
	ASSERT_TRUE(minidump_raw_module_path_iterator_init(&pi, d));
	const uint16_t *units;
	size_t length;
	ASSERT_EQ(minidump_raw_module_path_iterator_next(&pi, &units, &length), MINIDUMP_ITER_OK);
	EXPECT_EQ(length, 30u);
}

TEST_F(Query, AddressesMapToTheirRanges)
{
	// left is the number of bytes from address to the end of the range that answers. For example,
	// kMain + 0x10FF with 1 left means that range ends at kMain + 0x1100.
	struct Case {
		uint64_t address;
		uint8_t byte;
		uint64_t left;
	} cases[] = {
		{kLibc + 0x10, 0xBB, 0x7F0},         // only the Memory64List holds it
		{kLibc + 0x1000, 0xAA, 0x800},       // MemoryList
		{kMain + 0x10FF, 0xCC, 1},           // second Memory64List range, last byte
		{kMain + 0x100 + 0x41, 0x41, 0x1BF}, // code bytes 0..255 repeated
	};
	for (const Case &c : cases) {
		uint64_t left = 0;
		const uint8_t *p = minidump_virtual_to_memory(d, c.address, &left);
		ASSERT_NE(p, nullptr) << std::hex << c.address;
		EXPECT_EQ(*p, c.byte) << std::hex << c.address;
		EXPECT_EQ(left, c.left) << std::hex << c.address;
	}
	// Each address falls outside every range. kLibc + 0x800 is where the Memory64List range ending
	// at kLibc + 0x10 + 0x7F0 stops, kMain + 0x1100 is one past the second range, and ~0 probes
	// the top of the address space.
	for (uint64_t missing : {uint64_t{0}, kLibc + 0x800, kMain + 0x1100, ~uint64_t{0}})
		EXPECT_EQ(minidump_virtual_to_memory(d, missing, nullptr), nullptr) << std::hex << missing;

	MINIDUMP_THREAD t = thread(0);
	bool ok;
	// The saved rbp at bp = kStack1 + 0x10 reads back as kStack1 + 0x40. The 32-bit read at
	// kStack1 + 0x18 gets the return address 0x401234.
	EXPECT_EQ(minidump_memory_deref64(d, &t.Stack, kStack1 + 0x10, &ok), kStack1 + 0x40);
	EXPECT_TRUE(ok);
	EXPECT_EQ(minidump_memory_deref32(d, &t.Stack, kStack1 + 0x18, &ok), 0x401234u);
	EXPECT_TRUE(ok);
	// The stack memory is 0x100 bytes long, so an 8-byte read at offset 0xF9 would need offset
	// 0x100, one byte past the end.
	minidump_memory_deref64(d, &t.Stack, kStack1 + 0xF9, &ok); // straddles the end
	EXPECT_FALSE(ok);

	MINIDUMP_MEMORY_INFO info;
	ASSERT_TRUE(minidump_virtual_query(d, kMain + 0x10, &info));
	uint32_t perms;
	minidump_prot_to_perms(info.Protect, &perms);
	EXPECT_EQ(perms, uint32_t{MD_PERM_R | MD_PERM_X});
	// Seven bytes hold the six permission characters plus the NUL.
	char text[7];
	EXPECT_STREQ(minidump_prot_to_perms_str(0x04, text, sizeof(text)), "rw----");
	// The size argument caps the output including its NUL: 4 gives three characters, 3 cuts the x,
	// and 0 returns null.
	EXPECT_STREQ(minidump_prot_to_perms_str(0x120, text, 4), "r-x");
	EXPECT_STREQ(minidump_prot_to_perms_str(0x120, text, 3), "r-"); // no room for x
	EXPECT_EQ(minidump_prot_to_perms_str(0x04, text, 0), nullptr);
}

// Ranges that overlap or nest: the first in list order answers, MemoryList
// before Memory64List, the same from a memory load (which scans the lists)
// as from a file load (which keeps a sorted index).
TEST(MinidumpMemory, OverlapsAnswerWithTheFirstRangeInListOrder)
{
	// Same meaning as in the previous test, with the dump fixture named per case.
	struct Case {
		const char *dump;
		uint64_t address;
		uint8_t byte;
		uint64_t left;
	} cases[] = {
		{"overlap", 0x2050, 'A', 0xB0}, {"overlap", 0x1F10, 'B', 0x1F0}, {"overlap", 0x20FF, 'A', 1},
		{"overlap", 0x1F00, 'B', 0x200}, {"overlap", 0x5000, 'D', 0x10},
		// Past the nested range's end, and inside it (the outer is first).
		{"nested_ranges", 0x10342, 0x42, 0xBE}, {"nested_ranges", 0x10105, 0x05, 0x2FB},
		{"nested_ranges64", 0x10342, 0x42, 0xBE}, {"nested_ranges64", 0x10105, 0x05, 0x2FB},
	};
	// Every case is loaded twice, once from its bytes and once from its file. Only the file load
	// is unloaded afterwards.
	for (bool from_file : {false, true}) {
		for (const Case &c : cases) {
			SCOPED_TRACE(std::string(c.dump) + (from_file ? " from its file" : " from memory"));
			const auto &b = md_test::bytes_of(c.dump);
			minidump d;
			minidump_error e{};
			ASSERT_TRUE(from_file ? minidump_load(md_test::path_of(c.dump).c_str(), nullptr, &d, 0, FROM_FILE, &e)
			                      : minidump_load(nullptr, b.data(), &d, b.size(), FROM_MEMORY, &e))
			    << e.message;
			uint64_t left = 0;
			const uint8_t *p = minidump_virtual_to_memory(&d, c.address, &left);
			// EXPECT rather than ASSERT keeps the loop running over the remaining cases, so p is
			// checked before it is dereferenced.
			EXPECT_NE(p, nullptr) << std::hex << c.address;
			if (p != nullptr) {
				EXPECT_EQ(*p, c.byte) << std::hex << c.address;
				EXPECT_EQ(left, c.left) << std::hex << c.address;
			}
			// 0x10400 lies past every range. In nested_ranges, 0x10342 + 0xBE and 0x10105 + 0x2FB
			// both end exactly there.
			EXPECT_EQ(minidump_virtual_to_memory(&d, 0x10400, nullptr), nullptr);
			if (from_file) {
				EXPECT_TRUE(minidump_unload(&d));
			}
		}
	}
}

TEST_F(Query, SystemInformationAndUname)
{
	MINIDUMP_SYSTEM_INFO info;
	ASSERT_TRUE(minidump_systeminfo_stat(d, &info));
	EXPECT_STREQ(minidump_systeminfo_get_sysname(&info), "Linux");
	EXPECT_STREQ(minidump_systeminfo_get_machine(&info), "x86_64");
	struct utsname u;
	ASSERT_TRUE(minidump_uname(d, &u));
	EXPECT_STREQ(u.sysname, "Linux");
	EXPECT_STREQ(u.machine, "x86_64");
	EXPECT_STREQ(u.release, "5.15.0");
	EXPECT_STREQ(u.version, "#1 SMP");
	// The uname built from the dump has an empty nodename.
	EXPECT_STREQ(u.nodename, "");
	// The string joins sysname, release, version and machine with single spaces.
	EXPECT_EQ(take(minidump_get_os_string(d)), "Linux 5.15.0 #1 SMP x86_64");
}

TEST(MinidumpException, ClassifierByPlatform)
{
	struct Case {
		const char *dump;
		const char *name;
	} cases[] = {{"linux", "segv"}, {"windows_av", "invalid-write"}, {"mac_exception", "arithmetic"},
	    {"cs_0x23", nullptr}};
	for (const Case &c : cases) {
		Loaded l(c.dump);
		ASSERT_TRUE(l.ok) << c.dump;
		const char *name = minidump_exception_classifier(&l.dump);
		EXPECT_STREQ(name, c.name) << c.dump;
	}
	Loaded l("linux");
	MINIDUMP_EXCEPTION e;
	ASSERT_TRUE(minidump_exception_stat(&l.dump, &e));
	EXPECT_EQ(e.ExceptionCode, 11u);
	// This address is also the rip where the walk of the second thread starts.
	EXPECT_EQ(uint64_t{e.ExceptionAddress}, 0x401500u);
}

TEST_F(Query, CpuInfoRecords)
{
	breakpad_cpuinfo *r;
	size_t n;
	// The records come back as one array of n entries, which minidump_cpuinfo_free releases.
	ASSERT_TRUE(minidump_cpuinfo_stat(d, &r, &n));
	ASSERT_EQ(n, 2u);
	EXPECT_STREQ(r[0].vendor, "GenuineIntel");
	EXPECT_EQ(r[0].family, 6);
	EXPECT_EQ(r[0].model, 85); // the model line is not taken for "model name"
	EXPECT_STREQ(r[0].model_name, "Intel(R) Xeon(R)");
	EXPECT_EQ(r[0].stepping, 7);
	EXPECT_FLOAT_EQ(r[0].mhz, 2500.0f); // the kernel's "cpu MHz"
	EXPECT_EQ(r[0].cache_size, 8192u);
	EXPECT_TRUE(r[0].fpu);
	EXPECT_FALSE(r[0].fpu_exception);
	EXPECT_TRUE(r[0].wp);
	EXPECT_EQ(r[0].clflush_size, 64);
	EXPECT_EQ(r[1].processor, 1);
	EXPECT_EQ(r[1].model, 86);
	EXPECT_FLOAT_EQ(r[1].mhz, 1200.5f);
	minidump_cpuinfo_free(r, n);
}

TEST_F(Query, ProcessStatus)
{
	breakpad_procstatus s;
	ASSERT_TRUE(minidump_procstatus_stat(d, &s));
	EXPECT_STREQ(s.name, "crashy");
	EXPECT_STREQ(s.state, "S (sleeping)");
	EXPECT_EQ(s.pid, 1001u);
	EXPECT_EQ(s.ppid, 77u); // the kernel's "PPid"
	EXPECT_EQ(s.uid, 1000u);
	EXPECT_EQ(s.gid, 100u);
	EXPECT_EQ(s.vmpeak, 10000u);
	EXPECT_EQ(s.fdsize, 64u);

	minidump_lx_status lx;
	minidump_error e{};
	// This reads the status text into a struct of fields named after its lines.
	ASSERT_TRUE(minidump_raw_lx_status(d, &lx, &e));
	EXPECT_EQ(lx.SigPnd, 0x200u); // hexadecimal, leading zeros and all
	EXPECT_EQ(lx.ShdPnd, 0x10u);
	EXPECT_EQ(lx.Threads, 2u);
	EXPECT_EQ(lx.VmHWM, 800u);
	EXPECT_EQ(lx.voluntary_ctxt_switches, 12u);
	EXPECT_EQ(lx.nonvoluntary_ctxt_switches, 16u); // base detected
	EXPECT_EQ(lx.VmLib, 0u);                      // "VmLib:" ends the stream

	minidump file;
	minidump_error fe{};
	// The same dump loaded from its file makes the raw status read fail with a message in e.
	ASSERT_TRUE(minidump_load(md_test::path_of("linux").c_str(), nullptr, &file, 0, FROM_FILE, &fe));
	EXPECT_FALSE(minidump_raw_lx_status(&file, &lx, &e));
	EXPECT_STREQ(e.message, "minidump is not mapped");
	minidump_unload(&file);
}

TEST_F(Query, CommandLineEnvironmentAndAuxv)
{
	minidump_cmdline_iterator_t it;
	ASSERT_TRUE(minidump_cmdline_iterator_init(&it, d));
	std::vector<std::string> args;
	const char *arg;
	size_t n;
	// Each argument comes back as a pointer plus a length, so the string is built from both rather
	// than searched for a NUL.
	while (minidump_cmdline_iterator_next(&it, &arg, &n) == MINIDUMP_ITER_OK)
		args.emplace_back(arg, n);
	EXPECT_EQ(args, (std::vector<std::string>{"/usr/bin/crashy", "--flag", "value with space"}));
	char buf[16];
	// "/usr/bin/crashy" is 15 characters, so it needs 16 bytes with its NUL. A 15-byte buffer
	// makes the call fail.
	EXPECT_TRUE(minidump_command_stat(d, buf, sizeof(buf)));
	EXPECT_STREQ(buf, "/usr/bin/crashy");
	EXPECT_FALSE(minidump_command_stat(d, buf, 15)); // no room for the NUL

	const uint8_t *env;
	size_t env_size;
	minidump_error e{};
	ASSERT_TRUE(minidump_raw_environ_region(d, &env, &env_size, &e));
	// Building the string with an explicit length keeps the embedded NULs. The region holds two
	// NUL-terminated entries, 11 and 7 bytes, 18 in all.
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(env), env_size), std::string("HOME=/root\0LANG=C\0", 18));
	minidump_raw_procfile_iterator rp;
	ASSERT_TRUE(minidump_raw_procfile_iterator_init(&rp, d, LINUX_ENVIRON));
	const char *line;
	ASSERT_EQ(minidump_raw_procfile_iterator_next(&rp, &line, &n), MINIDUMP_ITER_OK);
	// "HOME=/root" is 10 characters, and its NUL brings it to 11.
	EXPECT_EQ(n, 11u); // with its NUL

	minidump_auxv_iterator ai;
	minidump_auxv_iterator_init(&ai, d);
	minidump_auxv_entry a;
	std::vector<std::pair<uint64_t, uint64_t>> aux;
	while (minidump_auxv_iterator_next(&ai, &a) == MINIDUMP_ITER_OK)
		aux.emplace_back(a.a_type, a.a_value);
	EXPECT_EQ(aux, (std::vector<std::pair<uint64_t, uint64_t>>{{6, 4096}, {9, 0x401000}}));
}

TEST_F(Query, LinuxMapsEntries)
{
	minidump_linux_maps_iterator it;
	ASSERT_TRUE(minidump_linux_maps_iterator_init(&it, d));
	std::vector<minidump_linux_maps_entry> e;
	std::vector<std::string> paths;
	minidump_linux_maps_entry m;
	minidump_iterator_res r;
	// The loop stops on any result other than OK. The check after it then proves the walk ended
	// with DONE and not with an error.
	while ((r = minidump_linux_maps_iterator_next(&it, &m)) == MINIDUMP_ITER_OK) {
		e.push_back(m);
		// filepath may be null, for example for anonymous mappings, so it is stored as an empty
		// string.
		paths.push_back(m.filepath ? m.filepath : "");
	}
	EXPECT_EQ(r, MINIDUMP_ITER_DONE);
	minidump_linux_maps_iterator_deinit(&it);
	ASSERT_EQ(e.size(), 7u);
	EXPECT_EQ(e[0].base, kMain);
	EXPECT_EQ(e[0].size, 0x1000u);
	EXPECT_EQ(e[0].perms, uint32_t{MD_PERM_R | MD_PERM_X});
	EXPECT_EQ(e[0].mmap_flags, uint32_t{MD_MMAP_PRIVATE});
	// The first mapping is the main module's text and the second its data.
	EXPECT_TRUE(e[0].text && e[0].main_module_base && !e[0].main_module_data);
	EXPECT_EQ(paths[0], "/usr/bin/crashy");
	EXPECT_TRUE(e[1].data && e[1].main_module_data);
	EXPECT_EQ(e[1].offset, 0x1000u);
	EXPECT_EQ(e[3].base, kLibc + 0x2000);
	EXPECT_EQ(e[3].offset, 0x3000u); // the file offset column, not start - base
	EXPECT_TRUE(e[4].stack);
	EXPECT_EQ(e[4].mmap_flags, uint32_t{MD_MMAP_PRIVATE | MD_MMAP_ANONYMOUS});
	EXPECT_EQ(e[5].mmap_flags, uint32_t{MD_MMAP_PRIVATE | MD_MMAP_ANONYMOUS});
	// The sixth mapping is anonymous and private, but it is flagged as neither stack nor heap.
	EXPECT_FALSE(e[5].stack || e[5].heap);
	EXPECT_TRUE(e[6].vsyscall);
	// The vsyscall mapping carries only the execute bit.
	EXPECT_EQ(e[6].perms, uint32_t{MD_PERM_X});
}

TEST(MinidumpMaps, AnEntryEndingBelowItsStartIsAnError)
{
	Loaded l("maps_reversed");
	ASSERT_TRUE(l.ok) << l.message();
	minidump_linux_maps_iterator it;
	ASSERT_TRUE(minidump_linux_maps_iterator_init(&it, &l.dump));
	minidump_linux_maps_entry m;
	EXPECT_EQ(minidump_linux_maps_iterator_next(&it, &m), MINIDUMP_ITER_OK);
	// The first entry parses. The reversed second entry makes the iterator report an error rather
	// than an entry with a wrapped size.
	EXPECT_EQ(minidump_linux_maps_iterator_next(&it, &m), MINIDUMP_ITER_ERROR);
	minidump_linux_maps_iterator_deinit(&it);
}

TEST_F(Query, SelfDescribedLists)
{
	minidump_threadinfo_iterator ti;
	minidump_threadinfo_iterator_init(&ti, d);
	MINIDUMP_THREAD_INFO info;
	ASSERT_EQ(minidump_threadinfo_iterator_next(&ti, &info), MINIDUMP_ITER_OK);
	EXPECT_EQ(info.ThreadId, 1001u);
	ASSERT_EQ(minidump_threadinfo_iterator_next(&ti, &info), MINIDUMP_ITER_OK);
	EXPECT_EQ(info.ThreadId, 1002u);
	EXPECT_EQ(minidump_threadinfo_iterator_next(&ti, &info), MINIDUMP_ITER_DONE);

	minidump_memoryinfo_iterator mi;
	minidump_memoryinfo_iterator_init(&mi, d);
	MINIDUMP_MEMORY_INFO mem;
	ASSERT_EQ(minidump_memoryinfo_iterator_next(&mi, &mem), MINIDUMP_ITER_OK);
	EXPECT_EQ(uint64_t{mem.BaseAddress}, kMain);

	minidump_unloaded_module_iterator ui;
	minidump_unloaded_module_iterator_init(&ui, d);
	MINIDUMP_UNLOADED_MODULE um;
	ASSERT_EQ(minidump_unloaded_module_iterator_next(&ui, &um), MINIDUMP_ITER_OK);
	EXPECT_EQ(um.SizeOfImage, 0x3000u);

	minidump_function_table_iterator fi;
	minidump_function_table_iterator_init(&fi, d);
	minidump_function_table_entry fe;
	ASSERT_EQ(minidump_function_table_iterator_next(&fi, &fe), MINIDUMP_ITER_OK);
	EXPECT_EQ(fe.minaddr, 0x401000u);
	EXPECT_EQ(fe.entry_count, 2u);
	// The function table entry holds two entries, the first being 1.
	EXPECT_EQ(fe.function_table[0], 1);
	EXPECT_EQ(minidump_function_table_iterator_next(&fi, &fe), MINIDUMP_ITER_DONE);

	// Entries smaller than the part each iterator copies are refused.
	Loaded z("entry_size_zero");
	ASSERT_TRUE(z.ok);
	// The same iterator structs are initialised again over the second dump.
	minidump_threadinfo_iterator_init(&ti, &z.dump);
	EXPECT_EQ(minidump_threadinfo_iterator_next(&ti, &info), MINIDUMP_ITER_ERROR);
	minidump_memoryinfo_iterator_init(&mi, &z.dump);
	EXPECT_EQ(minidump_memoryinfo_iterator_next(&mi, &mem), MINIDUMP_ITER_ERROR);
	minidump_unloaded_module_iterator_init(&ui, &z.dump);
	EXPECT_EQ(minidump_unloaded_module_iterator_next(&ui, &um), MINIDUMP_ITER_ERROR);
}

TEST_F(Query, FramePointerWalk)
{
	struct Frame {
		uint64_t rbp, rsp, rip;
		std::string module;
	};
	// Collects frames until next returns nonzero, which is left in end. The cap of 100 frames
	// stops a walk that never ends.
	auto walk = [](const minidump *dump, const MINIDUMP_THREAD &t, minidump_error &e, int &end) {
		std::vector<Frame> frames;
		minidump_stack_frame_iterator it;
		EXPECT_EQ(minidump_stack_frame_iterator_init(&it, dump, &t), SFI_VALID);
		minidump_stack_frame f;
		while ((end = minidump_stack_frame_iterator_next(&it, &f, &e)) == 0 && frames.size() < 100)
			frames.push_back({f.rbp, f.rsp, f.rip, f.modulename});
		minidump_stack_frame_iterator_deinit(&it);
		return frames;
	};
	minidump_error e{};
	int end;
	auto frames = walk(d, thread(0), e, end);
	// In this test, 2 ends both walks that run out of frames, while the self-pointing frame below
	// ends with 1 and fills e.
	EXPECT_EQ(end, 2);
	ASSERT_EQ(frames.size(), 3u);
	EXPECT_EQ(frames[0].rip, 0x401100u);
	EXPECT_EQ(frames[0].module, "crashy");
	// Frame 1 is derived from frame 0's bp = kStack1 + 0x10. The saved rbp there is kStack1 +
	// 0x40, rsp becomes bp + 0x10 = kStack1 + 0x20, and rip is the word at kStack1 + 0x18,
	// 0x401234.
	EXPECT_EQ(frames[1].rbp, kStack1 + 0x40);
	EXPECT_EQ(frames[1].rsp, kStack1 + 0x20);
	EXPECT_EQ(frames[1].rip, 0x401234u);
	EXPECT_EQ(frames[2].rip, kLibc + 0x100);
	EXPECT_EQ(frames[2].module, "libc.so.6");

	// The faulting thread starts from the exception's context.
	frames = walk(d, thread(1), e, end);
	ASSERT_EQ(frames.size(), 1u);
	EXPECT_EQ(frames[0].rip, 0x401500u);
	// For the second thread, rip and rsp come from the exception context, and the walk stops after
	// that single frame.
	EXPECT_EQ(frames[0].rsp, kStack2 + 0x40);
	EXPECT_EQ(end, 2);

	// A saved rbp pointing at itself ends the walk instead of looping.
	Loaded self("self_frame");
	ASSERT_TRUE(self.ok);
	MINIDUMP_THREAD t;
	ASSERT_TRUE(minidump_faulting_thread_stat(&self.dump, &t));
	frames = walk(&self.dump, t, e, end);
	// The walk ends with 1 after two frames and reports the frame as invalid, with errno-style
	// code 22 in e.
	EXPECT_EQ(end, 1);
	EXPECT_EQ(frames.size(), 2u);
	EXPECT_STREQ(e.message, "frame has invalid $rsp or $rip");
	EXPECT_EQ(e.error, 22u);
}

TEST_F(Query, MemoryDataOfABreakpadDump)
{
	minidump_memory_data_iterator it;
	// IP and IP_CUT are flags passed to the memory-data iterator.
	ASSERT_TRUE(minidump_memory_data_iterator_init(&it, d, MD_MEMDATA_IP | MD_MEMDATA_IP_CUT));
	minidump_memory_data_entry e;
	std::vector<minidump_memory_data_entry> all;
	while (minidump_memory_data_iterator_next(&it, &e) == MINIDUMP_ITER_OK)
		all.push_back(e);
	minidump_memory_data_iterator_deinit(&it);
	ASSERT_EQ(all.size(), 7u); // one per mapping
	EXPECT_EQ(all[0].attr_flags, MD_MEMDATA_ATTR_TEXT);
	EXPECT_EQ(all[1].attr_flags, MD_MEMDATA_ATTR_DATA);
	// This is the stack mapping's entry. Its bytes are the 0x100 bytes captured at kStack1 for the
	// first thread, the faulting one.
	EXPECT_EQ(all[4].attr_flags, MD_MEMDATA_ATTR_STACK); // [stack]: the faulting thread's stack bytes
	EXPECT_EQ(all[4].address, kStack1);
	EXPECT_EQ(all[4].size, 0x100u);
	ASSERT_NE(all[4].data, nullptr);
}
