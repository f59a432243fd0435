// The process object: attach options, threads, the include list, register
// inheritance, the environment, uname and the dynamic linker's list.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>
#include <vector>

#include "elf_fixtures.h"
#include "fake_target.h"
#include "vx/bf.h"
#include "vx/internal/elf.h"
#include "vx/os.h"
#include "vx/process.h"

using namespace vxi::test;
namespace fs = std::filesystem;

namespace {

// Attaching with no options pointer leaves the defaults checked here: subprogram ranges on, a
// tail-call limit of 8, no cache, the GDB personality and no map path, so no sysroot is set.
TEST(Process, AttachWithoutOptions)
{
	FakeTarget fake(426001);
	FakeProcess fp(fake);
	ASSERT_TRUE(fp.attached) << vx_error_message(&fp.error);
	vx_process &p = fp.process;
	EXPECT_TRUE(p.options.use_subprogram_ranges);
	EXPECT_EQ(p.options.tailcall_limit, 8u);
	EXPECT_EQ(p.options.cache_size, 0u);
	EXPECT_EQ(p.options.personality, VX_PERSONALITY_GDB);
	EXPECT_EQ(p.options.map_path, nullptr);
	EXPECT_EQ(vx_sysroot, nullptr);
	// Both low flag bits are set after a successful attach; the release test shows that an
	// explicit detach clears the bit of value 2, and a failed attach leaves flags at 0.
	EXPECT_EQ(p.flags & 3, 3u);
	EXPECT_EQ(p.pid, 426001);
	EXPECT_EQ(p.arch, &x86_64_arch);
	EXPECT_EQ(p.target.target, &fp.target);
	EXPECT_EQ(p.cursor.process, &p);
	// With a null argument vx_process_unw returns the current process, which attach sets and which
	// release or a failed attach clears, as the later tests check.
	EXPECT_EQ(vx_process_unw(nullptr), &p);
	EXPECT_EQ(vx_pmap_get(&p, VX_PMAP_EXECUTABLE), &p.map);
}

// Each case attaches with map_path set and the fallback flag on. A relative path is refused before
// the target is touched; an existing absolute path is canonicalized into vx_sysroot with exactly
// one trailing slash, so root, root plus slash and sysroot/../sysroot all become root plus slash,
// while "/" stays "/".
TEST(Process, MapPathBecomesTheSysroot)
{
	TempDir dir;
	fs::create_directories(dir / "sysroot");
	std::string root = fs::canonical(dir / "sysroot").string();
	const struct {
		std::string map_path;
		bool ok;
		const char *message;
		std::string sysroot;
	} cases[] = {
	    {"relative/dir", false, "object directory must be an absolute path", ""},
	    {(dir / "missing").string(), false, "failed to copy options", ""},
	    {root, true, nullptr, root + "/"},
	    {root + "/", true, nullptr, root + "/"},
	    {(dir / "sysroot" / ".." / "sysroot").string(), true, nullptr, root + "/"},
	    {"/", true, nullptr, "/"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.map_path);
		FakeTarget fake(426002);
		vx_process_options o{};
		o.map_path = c.map_path.c_str();
		o.map_path_fallback = true;
		{
			FakeProcess fp(fake, &o);
			EXPECT_EQ(fp.attached, c.ok);
			if (!c.ok) {
				EXPECT_STREQ(fp.error.message, c.message);
				EXPECT_EQ(vx_sysroot, nullptr);
				// No read and no machine-description teardown on the fake shows the option check
				// failed before any target access.
				EXPECT_EQ(fake.reads + fake.md_destroyed, 0u) << "nothing reached the target";
				// The continue leaves the inner block, so the FakeProcess is destroyed but the
				// release check after the block is skipped for failures, which never set a
				// sysroot.
				continue;
			}
			ASSERT_NE(vx_sysroot, nullptr);
			EXPECT_EQ(std::string(vx_sysroot), c.sysroot);
			EXPECT_TRUE(vx_sysroot_fallback);
		}
		// fp has left scope here, so its release has run and must have reset the global sysroot.
		EXPECT_EQ(vx_sysroot, nullptr) << "release clears the sysroot";
	}
}

// An error reported by the target during attach is passed through unchanged, and the half-built
// process is released without a detach call and without becoming the current process.
TEST(Process, FailedAttachReleasesTheObject)
{
	FakeTarget fake(426003);
	fake.fail_attach("the target said no");
	FakeProcess fp(fake);
	EXPECT_FALSE(fp.attached);
	EXPECT_STREQ(fp.error.message, "the target said no");
	EXPECT_EQ(vx_process_unw(nullptr), nullptr) << "no dangling current process";
	EXPECT_EQ(fp.process.flags, 0u);
	EXPECT_EQ(fake.detached, 0);
}

// Both threads share a block where word i holds 0x100 + i, so a register's value tells which
// kernel word it came from: ip 0x110 is word 16 and sp 0x113 is word 19, the rip and rsp slots of
// struct user_regs_struct.
TEST(Process, ReleaseDetachesDestroysThreadsAndForgetsTheCurrentProcess)
{
	FakeTarget fake(426004);
	std::vector<uint64_t> block(VX_REGISTER_LINUX_X86_64_WORDS);
	for (size_t i = 0; i < block.size(); i++)
		block[i] = 0x100 + i;
	fake.thread(426004, block);
	fake.thread(426010, block);
	{
		FakeProcess fp(fake);
		ASSERT_TRUE(fp.attached);
		EXPECT_EQ(fp.process.n_threads, 2u);
		vx_thread *t = vx_process_thread_get(&fp.process, 426010);
		ASSERT_NE(t, nullptr);
		// 426010 was added last and heads the list, so new threads are pushed at the front.
		EXPECT_EQ(fp.process.threads, t) << "newest first";
		EXPECT_EQ(t->cursor.registers.ip, 0x100u + 16);
		EXPECT_EQ(t->cursor.registers.sp, 0x100u + 19);
		EXPECT_STREQ(t->name, "fake");
		EXPECT_EQ(vx_process_unw(nullptr), &fp.process);
	}
	// After the scope ends the release has detached once, destroyed both threads and the machine
	// description, and cleared the current process.
	EXPECT_EQ(fake.detached, 1);
	EXPECT_EQ(fake.threads_destroyed, 2);
	EXPECT_EQ(fake.md_destroyed, 1);
	EXPECT_EQ(vx_process_unw(nullptr), nullptr);

	// An explicit detach is not repeated by the release.
	FakeTarget again(426005);
	FakeProcess fp(again);
	ASSERT_TRUE(fp.attached);
	// A successful detach clears the flag bit of value 2, and the later vx_process_deinit then
	// makes no second detach: the fake's count stays at 1.
	EXPECT_TRUE(vx_process_detach(&fp.process, 0, &fp.error));
	EXPECT_EQ(fp.process.flags & 2, 0u);
	vx_process_deinit(&fp.process);
	fp.attached = false;
	EXPECT_EQ(again.detached, 1);
}

// Synthesized threads start with the given registers, a back pointer to the process and unknown
// status, and are linked newest first through linkage; a tid already in the table is refused by
// both vx_process_thread_add and vx_process_thread_synthesize, leaving the count and the links as
// they were.
TEST(Process, ThreadTable)
{
	FakeTarget fake(426006);
	FakeProcess fp(fake);
	ASSERT_TRUE(fp.attached);
	vx_process *p = &fp.process;
	vx_register_set regs{};
	regs.ip = 0x1234;
	ASSERT_TRUE(vx_process_thread_synthesize(p, 1, 11, "a", &regs, nullptr, nullptr, &fp.error));
	ASSERT_TRUE(vx_process_thread_synthesize(p, 1, 12, "b", &regs, nullptr, nullptr, &fp.error));
	vx_thread *first = vx_process_thread_get(p, 11);
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(first->cursor.registers.ip, 0x1234u);
	EXPECT_EQ(first->process, p);
	EXPECT_EQ(first->status, VX_THREAD_STATUS_UNKNOWN);
	// A second thread with the same tid is refused and nothing is linked.
	vx_thread dup{};
	dup.process = p;
	dup.tid = 11;
	EXPECT_FALSE(vx_process_thread_add(p, &dup));
	EXPECT_EQ(p->n_threads, 2u);
	EXPECT_EQ(p->threads->tid, 12);
	EXPECT_EQ(p->threads->linkage, first);
	EXPECT_FALSE(vx_process_thread_synthesize(p, 1, 12, "c", &regs, nullptr, nullptr, &fp.error));
	EXPECT_EQ(p->n_threads, 2u);
	// Removing hands the thread back to the caller.
	vx_process_thread_remove(first);
	EXPECT_EQ(vx_process_thread_get(p, 11), nullptr);
	EXPECT_EQ(p->n_threads, 1u);
	EXPECT_EQ(p->threads->linkage, nullptr);
	// Removal only unlinks the thread and fixes the count and the remaining entry's linkage;
	// freeing its memory is left to the caller.
	free(first);
	// No fault thread is recorded until vx_process_fault_set names one.
	EXPECT_EQ(vx_process_fault_get(p), nullptr);
	vx_process_fault_set(p, p->threads);
	EXPECT_EQ(vx_process_fault_get(p), p->threads);
}

// With the list {5, 7}, vx_process_include returns 1 the first time a listed id is asked for, 0
// for an unlisted id or a repeat while some listed id is still outstanding, and -1 for any id once
// all listed ids have been accepted, so 7 a second time and 3 both get -1.
TEST(Process, IncludeListAcceptsEachIdOnce)
{
	FakeTarget fake(426007);
	pid_t list[] = {5, 7};
	vx_process_options o{};
	o.tid = list;
	o.n_tid = 2;
	FakeProcess fp(fake, &o);
	ASSERT_TRUE(fp.attached);
	const std::pair<pid_t, int> steps[] = {{5, 1}, {9, 0}, {5, 0}, {7, 1}, {7, -1}, {3, -1}};
	for (auto [tid, want] : steps)
		EXPECT_EQ(vx_process_include(&fp.process, tid), want) << tid;
	EXPECT_EQ(list[0], 5) << "the caller's list is copied";
	// Without a tid list every id is included.
	FakeTarget all(426008);
	FakeProcess everyone(all);
	EXPECT_EQ(vx_process_include(&everyone.process, 12345), 1);
}

// Under the strict personality the pseudo SP and IP are not inherited while the pseudo FP and ids
// 3, 12 and 15 are; id 0, the last x86_64 id 23, the out-of-range 24 and -1 are not inherited, yet
// each query still returns true.
TEST(Process, RegisterInheritance)
{
	FakeTarget fake(426009);
	vx_process_options o{};
	o.personality = VX_PERSONALITY_STRICT;
	FakeProcess fp(fake, &o);
	ASSERT_TRUE(fp.attached);
	const struct {
		vx_register_id_t id;
		bool inherit;
	} strict[] = {
	    {VX_REGISTER_PSEUDO_SP, false}, {VX_REGISTER_PSEUDO_IP, false}, {VX_REGISTER_PSEUDO_FP, true},
	    {3, true}, {0, false}, {12, true}, {15, true}, {23, false}, {24, false}, {-1, false},
	};
	for (const auto &c : strict) {
		// Starting from the opposite of the expected answer proves the call writes inherit on
		// every path.
		bool inherit = !c.inherit;
		EXPECT_TRUE(vx_process_should_inherit_reg(&fp.process, c.id, &inherit, &fp.error));
		EXPECT_EQ(inherit, c.inherit) << c.id;
	}
	// Changing the personality on the live process takes effect on the next query: under GDB the
	// stack pointer is inherited.
	fp.process.options.personality = VX_PERSONALITY_GDB;
	bool inherit = false;
	EXPECT_TRUE(vx_process_should_inherit_reg(&fp.process, VX_REGISTER_PSEUDO_SP, &inherit, &fp.error));
	EXPECT_TRUE(inherit);
	// An unknown personality value fails the query, clears inherit and records the value 7 as the
	// error code.
	fp.process.options.personality = static_cast<vx_personality>(7);
	EXPECT_FALSE(vx_process_should_inherit_reg(&fp.process, 3, &inherit, &fp.error));
	EXPECT_FALSE(inherit);
	EXPECT_STREQ(fp.error.message, "unrecognized personality");
	EXPECT_EQ(fp.error.error, 7u);
}

// uname strings come from the target: each field type returns its string, an unknown type returns
// null and logs, and vx_process_uname fills a whole struct.
TEST(Process, UnameFieldsAndTheirUseInRpaths)
{
	FakeTarget fake(426011);
	struct utsname uts{};
	strcpy(uts.sysname, "Linux");
	strcpy(uts.nodename, "box");
	strcpy(uts.release, "6.1.0-test");
	strcpy(uts.version, "#1 SMP");
	strcpy(uts.machine, "x86_64");
	fake.uname(uts);
	FakeProcess fp(fake);
	ASSERT_TRUE(fp.attached);
	vx_process *p = &fp.process;
	const std::pair<vx_utsname_type, const char *> fields[] = {{VX_UTSNAME_SYSNAME, "Linux"},
	    {VX_UTSNAME_NODENAME, "box"}, {VX_UTSNAME_RELEASE, "6.1.0-test"}, {VX_UTSNAME_VERSION, "#1 SMP"},
	    {VX_UTSNAME_MACHINE, "x86_64"}};
	for (auto [type, want] : fields)
		EXPECT_STREQ(vx_process_uname_type(p, type), want);
	LogCapture log;
	EXPECT_EQ(vx_process_uname_type(p, static_cast<vx_utsname_type>(9)), nullptr);
	EXPECT_TRUE(LogCapture::contains("unknown uname type: 9"));
	struct utsname out;
	EXPECT_TRUE(vx_process_uname(p, &out));
	EXPECT_STREQ(out.release, "6.1.0-test");

	TempDir dir;
	BfPtr bf = open_bf(make_program(dir, "tok", "-O0"));
	ASSERT_NE(bf, nullptr);
	// $OSNAME and ${OSREL}, bare and braced, expand to the sysname and release given to the fake
	// above.
	char *expanded = elf_expand_rpath(bf.get(), "/x/$OSNAME/${OSREL}");
	ASSERT_NE(expanded, nullptr);
	EXPECT_STREQ(expanded, "/x/Linux/6.1.0-test");
	free(expanded);

	// A target that supplied no uname yields null for SYSNAME, and vx_process_uname fails while
	// still clearing the output, as the 0x55 fill shows sysname was written.
	FakeTarget bare(426012);
	FakeProcess none(bare);
	EXPECT_EQ(vx_process_uname_type(&none.process, VX_UTSNAME_SYSNAME), nullptr);
	memset(&out, 0x55, sizeof out);
	EXPECT_FALSE(vx_process_uname(&none.process, &out));
	EXPECT_EQ(out.sysname[0], '\0');
}

// Reads this process's environment as NUL-separated NAME=value entries, splitting each at its
// first '=' so values may contain '='; entries with no '=' or an empty name are dropped, and
// duplicates stay in their order.
std::vector<std::pair<std::string, std::string>> own_environment()
{
	std::ifstream in("/proc/self/environ", std::ios::binary);
	std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	std::vector<std::pair<std::string, std::string>> env;
	std::istringstream entries(all);
	std::string entry;
	while (std::getline(entries, entry, '\0')) {
		size_t eq = entry.find('=');
		if (eq != std::string::npos && eq != 0)
			env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
	}
	return env;
}

// The fake serves this test's own environment plus a final VX_LATE entry, so looking up an absent
// name must walk past every entry, including the last.
TEST(Process, EnvironmentLookupsAreCachedAsTheyWalk)
{
	FakeTarget fake(426013);
	auto env = own_environment();
	env.emplace_back("VX_LATE", "late value");
	fake.environment(env);
	FakeProcess fp(fake);
	ASSERT_TRUE(fp.attached);
	vx_process *p = &fp.process;
	const char *value = "unset";
	// A missing name walks everything: true, null.
	EXPECT_TRUE(vx_process_environ_lookup(p, "VX_NOT_THERE", &value, &fp.error));
	EXPECT_EQ(value, nullptr);
	// One fetch covered the whole walk.
	EXPECT_EQ(fake.environ_fetches, 1u);
	// Every name seen during that walk comes from the cache, matching the
	// oracle (/proc/self/environ, later duplicates winning).
	std::map<std::string, std::string> oracle(env.begin(), env.end());
	// The map constructor keeps the first of duplicate names, so reassigning in order makes the
	// last occurrence win, which is what the cache is expected to hold.
	for (const auto &[k, v] : env)
		oracle[k] = v;
	for (const auto &[k, v] : oracle) {
		ASSERT_TRUE(vx_process_environ_lookup(p, k.c_str(), &value, &fp.error)) << k;
		ASSERT_NE(value, nullptr) << k;
		EXPECT_EQ(std::string(value), v);
	}
	// All those lookups were served from the cache, so the fetch count is unchanged.
	EXPECT_EQ(fake.environ_fetches, 1u);

	// A fresh process stops its walk at the name.
	FakeTarget other(426014);
	other.environment({{"A", "1"}, {"B", "2"}, {"C", "3"}});
	FakeProcess fp2(other);
	ASSERT_TRUE(vx_process_environ_lookup(&fp2.process, "B", &value, &fp2.error));
	EXPECT_STREQ(value, "2");
	ASSERT_TRUE(vx_process_environ_lookup(&fp2.process, "C", &value, &fp2.error));
	EXPECT_STREQ(value, "3");
	EXPECT_EQ(other.environ_fetches, 2u) << "C was not reached by the first walk";
	// The iterator hands out every entry in order.
	vx_process_environ_iterator it;
	ASSERT_TRUE(vx_process_environ_iterator_init(&it, &fp2.process));
	vx_process_environ_entry e;
	std::string seen;
	// Iteration stops on the first result other than VX_ENVIRON_ITER_OK.
	while (vx_process_environ_iterator_next(&it, &e, &fp2.error) == VX_ENVIRON_ITER_OK)
		seen += std::string(e.key) + "=" + e.value + ";";
	vx_process_environ_iterator_deinit(&it);
	EXPECT_EQ(seen, "A=1;B=2;C=3;");
}

// The dynamic linker's list, laid out in fake memory as glibc keeps it.
class LinkerList : public testing::Test {
protected:
	// Address of the r_debug structure in fake memory; its word at offset 8, r_map, points at the
	// first list entry.
	static constexpr uint64_t kDebug = 0x700000;   // r_debug
	static constexpr uint64_t kEntries = 0x701000; // link_map entries
	static constexpr uint64_t kNames = 0x702000;

	// Builds a non-PIE program so .dynamic sits at its link-time address inside the fake mapping
	// 0x400000-0x600000, then finds the DT_DEBUG entry's index by counting readelf's entry rows,
	// which start with " 0x", up to the (DEBUG) row.
	void SetUp() override
	{
		prog = make_program(dir, "app", "-O0 -no-pie -fno-pie");
		std::string dynamic = run("readelf -dW " + quote(prog.string())).out;
		std::smatch m;
		// The header line confirms readelf printed a dynamic section before its rows are counted.
		ASSERT_TRUE(std::regex_search(dynamic, m, std::regex(R"(contains (\d+) entries)")));
		BfPtr bf = open_bf(prog);
		ASSERT_NE(bf, nullptr);
		struct vx_bf_section_stat st{};
		ASSERT_TRUE(vx_bf_section_stat(vx_bf_section_find(bf.get(), ".dynamic", 0), &st));
		size_t index = 0;
		for (const std::string &line : lines_of(dynamic)) {
			if (line.find(" 0x") != 0)
				continue;
			if (line.find("(DEBUG)") != std::string::npos)
				break;
			index++;
		}
		// Each Elf64_Dyn is 16 bytes, a tag then a value, so the value word of entry index lies at
		// addr + 16 * index + 8; for index 3 that is addr + 56. Writing kDebug there is what the
		// loader does for DT_DEBUG.
		slot = st.addr + 16 * index + 8;
		fake.maps("00400000-00600000 r-xp 00000000 00:00 0 " + prog.string() + "\n");
		fake.executable(prog.string());
		word(slot, kDebug);
		word(kDebug + 8, kEntries);
	}
	// Writes one 8-byte word into fake memory in host byte order.
	void word(uint64_t address, uint64_t value)
	{
		std::vector<uint8_t> bytes(8);
		memcpy(bytes.data(), &value, 8);
		fake.memory(address, bytes);
	}
	// Entries i = 0.. at kEntries + 40 i: {bias, name, ld, next}.
	void entries(const std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> &list)
	{
		std::vector<uint8_t> bytes(40 * list.size());
		for (size_t i = 0; i < list.size(); i++) {
			// Each 40-byte entry is the five link_map words l_addr, l_name, l_ld, l_next, l_prev;
			// the tuple's third member becomes l_next, while l_ld and l_prev stay 0.
			uint64_t fields[5] = {std::get<0>(list[i]), std::get<1>(list[i]), 0, std::get<2>(list[i]), 0};
			memcpy(&bytes[40 * i], fields, 40);
		}
		fake.memory(kEntries, bytes);
	}
	// Address of entry i, e.g. entry(2) = 0x701000 + 80 = 0x701050.
	static uint64_t entry(size_t i) { return kEntries + 40 * i; }
	struct Seen {
		std::string name;
		uint64_t bias, entry;
	};
	// Callback for vx_process_linker_load: records name, bias and entry address, expects a size of
	// 0, and returns true so the walk goes on.
	static bool collect(const char *name, uint64_t bias, uint64_t entry, uint64_t size, void *closure)
	{
		EXPECT_EQ(size, 0u);
		static_cast<std::vector<Seen> *>(closure)->push_back({name, bias, entry});
		return true;
	}
	TempDir dir;
	fs::path prog;
	uint64_t slot = 0;
	FakeTarget fake{426020};
};

// Names at kNames: offset 0 is an empty string and offset 8 holds a 14-character path plus its
// NUL, 15 bytes. Entry 0 points at the empty name, entry 1 has a null name pointer and is skipped,
// and entry 2 ends the list with l_next 0.
TEST_F(LinkerList, WalkSkipsNamelessEntriesAndEndsAtZero)
{
	std::vector<uint8_t> names(64, 0);
	memcpy(&names[8], "/lib/libx.so.1", 15);
	fake.memory(kNames, names);
	entries({{0, kNames, entry(1)}, {0x10, 0, entry(2)}, {0x7f00, kNames + 8, 0}});
	FakeProcess fp(fake);
	ASSERT_TRUE(fp.attached) << vx_error_message(&fp.error);
	ASSERT_NE(fp.process.executable, nullptr);
	std::vector<Seen> seen;
	ASSERT_TRUE(vx_process_linker_load(&fp.process, collect, &seen));
	ASSERT_EQ(seen.size(), 2u);
	EXPECT_EQ(seen[0].name, "");
	EXPECT_EQ(seen[0].entry, entry(0));
	EXPECT_EQ(seen[1].name, "/lib/libx.so.1");
	EXPECT_EQ(seen[1].bias, 0x7f00u);
	EXPECT_EQ(seen[1].entry, entry(2));
	// The memory map applies the list once: the empty name is the executable.
	EXPECT_TRUE(vx_pmap_linker_load(&fp.process.map));
	EXPECT_EQ(fp.process.executable->link_map, entry(0));
	EXPECT_TRUE(vx_pmap_linker_load(&fp.process.map));
}

// A name that ends a few bytes before the end of its mapping is read in
// pieces that stay inside their page, so the entry is not lost.
TEST_F(LinkerList, NameEndingNearTheEndOfAMapping)
{
	fake.strict_reads();
	std::vector<uint8_t> page(4096, 'x');
	const char name[] = "/lib64/ld-linux-x86-64.so.2";
	// The 28-byte name, 27 characters and NUL, goes at 4096 - 8 - 28 = 4060, so its NUL is at
	// 4087, eight bytes before the end of the 4096-byte mapping at kNames.
	size_t at = page.size() - 8 - sizeof name;
	memcpy(&page[at], name, sizeof name);
	fake.memory(kNames, page);
	entries({{0, kNames + at, 0}});
	FakeProcess fp(fake);
	ASSERT_TRUE(fp.attached);
	std::vector<Seen> seen;
	ASSERT_TRUE(vx_process_linker_load(&fp.process, collect, &seen));
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].name, name);
	// A name without its NUL before the mapping ends is cut there.
	std::vector<uint8_t> tail(16, 'y');
	// 0x703000 is the end of the page written at kNames, so these 16 'y' bytes replace its last 16
	// and leave no NUL before the mapping ends; the name read is all 16 bytes.
	fake.memory(0x703000 - 16, tail);
	entries({{0, 0x703000 - 16, 0}});
	seen.clear();
	ASSERT_TRUE(vx_process_linker_load(&fp.process, collect, &seen));
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].name, std::string(16, 'y'));
	// A name whose first byte cannot be read skips the entry.
	entries({{0, 0x900000, 0}});
	seen.clear();
	ASSERT_TRUE(vx_process_linker_load(&fp.process, collect, &seen));
	EXPECT_TRUE(seen.empty());
}

// Formats v in lower-case hex without a 0x prefix, the form the log message is matched against
// below.
std::string to_hex(uint64_t v)
{
	char text[32];
	snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
	return text;
}

TEST_F(LinkerList, CorruptListsEnd)
{
	FakeProcess fp(fake);
	ASSERT_TRUE(fp.attached);
	// A list longer than any real one, without a repeat: its first 65,536
	// entries (nameless: the list covers where the names go below).
	std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> chain;
	// 65,540 entries of 40 bytes fill 2,621,600 bytes from kEntries and the last has l_next 0, but
	// the walk gives up at entry 65536, logs it and still returns true.
	for (size_t i = 0; i < 65540; i++)
		chain.emplace_back(0, 0, entry(i + 1));
	std::get<2>(chain.back()) = 0;
	entries(chain);
	std::vector<Seen> seen;
	{
		LogCapture log;
		EXPECT_TRUE(vx_process_linker_load(&fp.process, collect, &seen));
		EXPECT_TRUE(LogCapture::contains("is too long at entry 0x" + to_hex(entry(65536)) + "; the 65536 entries before it"))
		    << LogCapture::text();
	}
	std::vector<uint8_t> names(64, 0);
	memcpy(&names[8], "/lib/libx.so.1", 15);
	fake.memory(kNames, names);
	// A loop, back to the head or into the list: the entries before the
	// repeat are the list, with a warning.
	for (uint64_t back : {entry(0), entry(1)}) {
		// Entry 2's l_next leads back to entry 0 or entry 1; either way all three entries are
		// reported once, entry 2 last, and the repeat is logged.
		entries({{0, kNames, entry(1)}, {0x7f00, kNames + 8, entry(2)}, {0x8f00, kNames + 8, back}});
		seen.clear();
		LogCapture log;
		EXPECT_TRUE(vx_process_linker_load(&fp.process, collect, &seen));
		ASSERT_EQ(seen.size(), 3u);
		EXPECT_EQ(seen[2].entry, entry(2));
		EXPECT_TRUE(LogCapture::contains("loops back")) << back;
	}
	// An unreadable entry fails the walk.
	entries({{0, 0, 0x123000}});
	LogCapture log;
	// Entry 0 has no name and its l_next 0x123000 is not mapped, so reading the next entry fails
	// the walk; the memory map then records the failure and returns it on later calls.
	EXPECT_FALSE(vx_process_linker_load(&fp.process, collect, &seen));
	EXPECT_TRUE(LogCapture::contains("Failed to read linked map entry."));
	EXPECT_FALSE(vx_pmap_linker_load(&fp.process.map));
	EXPECT_FALSE(vx_pmap_linker_load(&fp.process.map)) << "a failure is remembered";
}

// A running program's own linker list, read from its memory, against gdb's
// "info sharedlibrary".
TEST(Process, LinkerListOfARunningProgram)
{
	if (!have_tool("gdb"))
		GTEST_SKIP() << "gdb is not installed";
	TempDir dir;
	fs::path prog = make_program(dir, "sleeper", "-O0");
	// The test waits for the child to create this file before reading its memory, polling up to
	// 500 times 10 ms, 5 s in all.
	fs::path ready = dir / "ready";
	std::string path = prog.string(), arg = ready.string();
	char *argv[] = {path.data(), arg.data(), nullptr};
	pid_t pid;
	ASSERT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
	// Kills and reaps the child on every exit from the test, including failed assertions that
	// return early.
	struct Reaper {
		pid_t pid;
		~Reaper()
		{
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
	} reaper{pid};
	for (int i = 0; i < 500 && !fs::exists(ready); i++)
		usleep(10000);
	ASSERT_TRUE(fs::exists(ready));
	std::string proc = "/proc/" + std::to_string(pid);
	std::ifstream maps_in(proc + "/maps");
	std::string maps((std::istreambuf_iterator<char>(maps_in)), std::istreambuf_iterator<char>());
	int mem = open((proc + "/mem").c_str(), O_RDONLY);
	ASSERT_GE(mem, 0);
	// The fake serves the child's real maps, executable path and /proc memory, so the walk reads
	// the loader's actual list.
	FakeTarget fake(pid);
	fake.maps(maps);
	fake.executable(fs::read_symlink(proc + "/exe").string());
	fake.memory_file(mem);
	std::vector<std::string> names;
	{
		FakeProcess fp(fake);
		ASSERT_TRUE(fp.attached) << vx_error_message(&fp.error);
		auto collect = [](const char *name, uint64_t, uint64_t, uint64_t, void *closure) {
			static_cast<std::vector<std::string> *>(closure)->push_back(name);
			return true;
		};
		ASSERT_TRUE(vx_process_linker_load(&fp.process, collect, &names));
		ASSERT_FALSE(names.empty());
		EXPECT_EQ(names[0], "") << "the executable comes first";
		ASSERT_TRUE(vx_pmap_linker_load(&fp.process.map));
		EXPECT_NE(fp.process.executable->link_map, 0u);
		// Every listed object that is mapped has its link-map address,
		// also when the list names it by a path that is not canonical.
		for (const std::string &n : names) {
			// Only absolute paths are looked up; the executable's empty name and any other name
			// without a leading slash are skipped.
			if (n.empty() || n[0] != '/')
				continue;
			vx_bf *bf = vx_pmap_bf_path(&fp.process.map, fs::canonical(n).c_str(), nullptr);
			ASSERT_NE(bf, nullptr) << n;
			EXPECT_NE(bf->link_map, 0u) << n;
		}
	}
	close(mem);
	// gdb attaches to the still-running child; each row of info sharedlibrary holds From and To
	// addresses, a Syms Read column, an optional (*) marker and the path, which the regex
	// captures.
	RunResult gdb = run("gdb -nx -batch -p " + std::to_string(pid) + " -ex 'info sharedlibrary' 2>&1");
	std::set<std::string> oracle, ours;
	std::regex row(R"(^0x[0-9a-f]+\s+0x[0-9a-f]+\s+\S+\s+(?:\(\*\)\s+)?(/\S+)$)");
	for (const std::string &l : lines_of(gdb.out)) {
		std::smatch m;
		if (std::regex_search(l, m, row))
			oracle.insert(m[1]);
	}
	// Only names containing a slash are compared, matching the absolute paths the gdb pattern
	// accepts.
	for (const std::string &n : names)
		if (n.find('/') != std::string::npos)
			ours.insert(n);
	ASSERT_FALSE(oracle.empty()) << gdb.out;
	EXPECT_EQ(ours, oracle) << gdb.out;
}

// The fake is given no executable path, so the walk fails at once with a log message.
TEST(Process, LinkerListNeedsAnExecutable)
{
	FakeTarget fake(426030);
	FakeProcess fp(fake);
	ASSERT_TRUE(fp.attached);
	LogCapture log;
	EXPECT_FALSE(vx_process_linker_load(&fp.process, nullptr, nullptr));
	EXPECT_TRUE(LogCapture::contains("No executable file provided."));
}

} // namespace
