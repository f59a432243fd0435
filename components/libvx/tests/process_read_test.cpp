// Reads of process memory: the ignore list and the LRU page cache in front
// of the target's read.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "elf_fixtures.h"
#include "fake_target.h"
#include "vx/internal/process.h"
#include "vx/process.h"
#include "vx/vx.h"

using namespace vxi::test;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kBase = 0x10000;

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
	std::vector<uint8_t> bytes(n);
	for (size_t i = 0; i < n; i++)
		bytes[i] = static_cast<uint8_t>(i * 7 + seed + i / 4096);
	return bytes;
}

vx_process_options cached(size_t bytes)
{
	vx_process_options o{};
	o.cache_size = bytes;
	o.use_subprogram_ranges = true;
	return o;
}

struct vx_process_cache_stat stat_of(vx_process *p)
{
	struct vx_process_cache_stat s;
	vx_process_cache_stat(&s, p);
	return s;
}

// The cache's structure is sound: the tree is a valid red-black tree holding
// exactly the LRU blocks, and every block is in the tree or the free queue.
void expect_sound(vx_process *p)
{
	vx_process_cache &c = p->read_cache;
	ASSERT_GE(vxi::process::tree_check(c.lookup, nullptr), 0);
	uint32_t lru = 0, free_blocks = 0;
	for (auto *b = c.lru.first; b != nullptr; b = b->linkage.next, lru++)
		EXPECT_EQ(vxi::process::tree_find(c.lookup, b->address), b);
	for (auto *b = c.free.first; b != nullptr; b = b->linkage.next, free_blocks++)
		EXPECT_NE(vxi::process::tree_find(c.lookup, b->address), b);
	EXPECT_EQ(lru + free_blocks, c.n_block);
}

// A read asked of no process (a file's debug base with none attached)
// fails instead of touching it.
TEST(ProcessRead, NoProcessFails)
{
	uint64_t word = 0;
	vx_error e{};
	EXPECT_EQ(vx_process_read(nullptr, 0x1000, &word, sizeof word, &e), -1);
	EXPECT_STREQ(e.message, "no process attached");
}

TEST(ProcessRead, CacheSizeRoundsUpToWholeBlocks)
{
	const struct {
		size_t bytes;
		uint32_t blocks;
	} cases[] = {{0, 0}, {1, 1}, {4096, 1}, {4097, 2}, {10000, 3}, {1 << 20, 256}};
	for (const auto &c : cases) {
		FakeTarget fake(425001);
		vx_process_options o = cached(c.bytes);
		FakeProcess fp(fake, &o);
		ASSERT_TRUE(fp.attached) << vx_error_message(&fp.error);
		EXPECT_EQ(fp.process.read_cache.n_block, c.blocks) << c.bytes;
		EXPECT_EQ(fp.process.read_cache.block_size, kPage);
		EXPECT_EQ(fp.process.read_cache.data == nullptr, c.blocks == 0);
	}
}

TEST(ProcessRead, PiecesHitsMissesAndEvictions)
{
	FakeTarget fake(425002);
	std::vector<uint8_t> memory = pattern(16 * kPage, 3);
	fake.memory(kBase, memory);
	vx_process_options o = cached(10000);
	FakeProcess fp(fake, &o);
	ASSERT_TRUE(fp.attached);
	vx_process *p = &fp.process;
	uint8_t buffer[64];
	vx_error e{};
	// Each step: address, length, then the counters and target reads after it.
	const struct {
		uint64_t page_offset; // from kBase
		size_t length;
		uint64_t requests, hits, mru_hits, misses, target_reads;
	} steps[] = {
	    // 8 bytes 4 before a page end: two pieces, two blocks filled.
	    {kPage - 4, 8, 2, 0, 0, 2, 2},
	    // Same page as the last piece: an MRU hit.
	    {kPage + 100, 8, 3, 1, 1, 2, 2},
	    // Back to page 0: a tree hit (not MRU).
	    {16, 8, 4, 2, 1, 2, 2},
	    // A third page fills the last free block.
	    {2 * kPage, 8, 5, 2, 1, 3, 3},
	    // A fourth page evicts the least recently used block (page 1).
	    {3 * kPage, 8, 6, 2, 1, 4, 4},
	    // Page 0 is still held.
	    {0, 8, 7, 3, 1, 4, 4},
	    // Page 1 was evicted: a miss again.
	    {kPage, 8, 8, 3, 1, 5, 5},
	};
	for (const auto &s : steps) {
		SCOPED_TRACE(s.page_offset);
		ASSERT_EQ(vx_process_read(p, kBase + s.page_offset, buffer, s.length, &e), static_cast<ssize_t>(s.length));
		EXPECT_EQ(memcmp(buffer, &memory[s.page_offset], s.length), 0);
		struct vx_process_cache_stat st = stat_of(p);
		EXPECT_EQ(st.requests, s.requests);
		EXPECT_EQ(st.hits, s.hits);
		EXPECT_EQ(st.mru_hits, s.mru_hits);
		EXPECT_EQ(st.misses, s.misses);
		EXPECT_EQ(st.errors, 0u);
		EXPECT_EQ(fake.reads, s.target_reads);
		expect_sound(p);
	}
	EXPECT_EQ(fake.read_bytes, fake.reads * kPage) << "blocks are filled whole";
	EXPECT_EQ(vx_process_read(p, kBase, buffer, 0, &e), 0);
}

TEST(ProcessRead, ShortFillHandsTheWholeRequestToTheTarget)
{
	FakeTarget fake(425003);
	// Memory ends 100 bytes into its second page.
	std::vector<uint8_t> memory = pattern(kPage + 100, 9);
	fake.memory(kBase, memory);
	vx_process_options o = cached(4 * kPage);
	FakeProcess fp(fake, &o);
	ASSERT_TRUE(fp.attached);
	vx_process *p = &fp.process;
	std::vector<uint8_t> buffer(300, 0xee);
	vx_error e{};
	// 200 bytes from 100 before the end of page 0: the second block cannot be
	// filled, so the target answers the whole request, short.
	EXPECT_EQ(vx_process_read(p, kBase + kPage - 100, buffer.data(), 300, &e), 200);
	EXPECT_EQ(memcmp(buffer.data(), &memory[kPage - 100], 200), 0);
	struct vx_process_cache_stat st = stat_of(p);
	EXPECT_EQ(st.errors, 1u);
	EXPECT_EQ(st.error_bytes, 200u);
	EXPECT_EQ(st.misses, 2u);
	// Page 0 stayed cached; the failed block went back to the free queue.
	uint64_t before = fake.reads;
	EXPECT_EQ(vx_process_read(p, kBase, buffer.data(), 8, &e), 8);
	EXPECT_EQ(fake.reads, before);
	expect_sound(p);
	uint32_t free_blocks = 0;
	for (auto *b = p->read_cache.free.first; b != nullptr; b = b->linkage.next)
		free_blocks++;
	EXPECT_EQ(free_blocks, 3u);
	// A read wholly outside memory fails with the target's error.
	EXPECT_EQ(vx_process_read(p, 0x900000, buffer.data(), 8, &e), -1);
	EXPECT_STREQ(e.message, "fake: unmapped");
}

// With one block, a refill that fails must not leave the block serving its
// old page, neither through the tree nor through the MRU shortcut.
TEST(ProcessRead, OneBlockCacheWhoseRefillFails)
{
	FakeTarget fake(425004);
	std::vector<uint8_t> memory = pattern(4 * kPage, 5);
	fake.memory(kBase, memory);
	vx_process_options o = cached(1);
	FakeProcess fp(fake, &o);
	ASSERT_TRUE(fp.attached);
	vx_process *p = &fp.process;
	uint8_t buffer[16];
	vx_error e{};
	ASSERT_EQ(vx_process_read(p, kBase, buffer, 8, &e), 8);
	// Page 1 refuses reads: the refill fails and the direct read fails too.
	fake.fail_reads(kBase + kPage, kBase + 2 * kPage);
	EXPECT_EQ(vx_process_read(p, kBase + kPage, buffer, 8, &e), -1);
	EXPECT_STREQ(e.message, "fake: read refused");
	EXPECT_EQ(p->read_cache.mru.data, nullptr);
	EXPECT_EQ(p->read_cache.lookup, nullptr);
	expect_sound(p);
	// Page 0 comes from the target again, with its own bytes.
	uint64_t before = fake.reads;
	memset(buffer, 0, sizeof buffer);
	ASSERT_EQ(vx_process_read(p, kBase + 8, buffer, 8, &e), 8);
	EXPECT_EQ(memcmp(buffer, &memory[8], 8), 0);
	EXPECT_EQ(fake.reads, before + 1);
}

// The MRU shortcut starts empty, not as "page 0": a first read at address 0
// goes to the target.
TEST(ProcessRead, FirstReadAtAddressZero)
{
	FakeTarget fake(425005);
	std::vector<uint8_t> page0 = pattern(kPage, 1);
	fake.memory(0, page0);
	vx_process_options o = cached(2 * kPage);
	FakeProcess fp(fake, &o);
	ASSERT_TRUE(fp.attached);
	uint64_t word = 0;
	vx_error e{};
	ASSERT_EQ(vx_process_read(&fp.process, 0, &word, 8, &e), 8);
	EXPECT_EQ(memcmp(&word, page0.data(), 8), 0);
	EXPECT_EQ(fake.reads, 1u);
	EXPECT_EQ(stat_of(&fp.process).mru_hits, 0u);
	// Without memory at 0, the read fails rather than copying from nowhere.
	FakeTarget empty(425006);
	FakeProcess fp2(empty, &o);
	ASSERT_TRUE(fp2.attached);
	EXPECT_EQ(vx_process_read(&fp2.process, 0, &word, 8, &e), -1);
}

// A request that runs past the top of the address space has no blocks: it
// goes to the target whole instead of wrapping around to page 0.
TEST(ProcessRead, RequestPastTheTopOfTheAddressSpace)
{
	FakeTarget fake(425010);
	fake.memory(0, pattern(kPage, 6));
	fake.memory(UINT64_MAX - kPage + 1, pattern(kPage, 8));
	vx_process_options o = cached(4 * kPage);
	FakeProcess fp(fake, &o);
	ASSERT_TRUE(fp.attached);
	uint8_t buffer[16];
	vx_error e{};
	EXPECT_EQ(vx_process_read(&fp.process, UINT64_MAX - 7, buffer, 16, &e), 8) << "short, from the target";
	EXPECT_EQ(stat_of(&fp.process).requests, 0u);
	EXPECT_EQ(vx_process_read(&fp.process, UINT64_MAX - 7, buffer, 8, &e), 8);
	EXPECT_EQ(stat_of(&fp.process).misses, 1u) << "a read ending at the top is cached";
}

TEST(ProcessRead, RandomReadsMatchMemoryAndKeepTheTreeSound)
{
	FakeTarget fake(425007);
	std::vector<uint8_t> memory = pattern(64 * kPage, 11);
	fake.memory(kBase, memory);
	vx_process_options o = cached(13 * kPage);
	FakeProcess fp(fake, &o);
	ASSERT_TRUE(fp.attached);
	std::mt19937_64 rng(42);
	std::vector<uint8_t> buffer(3 * kPage);
	vx_error e{};
	for (int i = 0; i < 3000; i++) {
		size_t length = rng() % (2 * kPage) + 1;
		uint64_t offset = rng() % (memory.size() - length);
		ASSERT_EQ(vx_process_read(&fp.process, kBase + offset, buffer.data(), length, &e),
		    static_cast<ssize_t>(length));
		ASSERT_EQ(memcmp(buffer.data(), &memory[offset], length), 0) << i;
		if (i % 100 == 0)
			expect_sound(&fp.process);
	}
	struct vx_process_cache_stat st = stat_of(&fp.process);
	EXPECT_EQ(st.hits + st.misses, st.requests);
	EXPECT_EQ(st.hit_bytes + st.miss_bytes, st.req_bytes);
	EXPECT_EQ(fake.reads, st.misses);
}

TEST(ProcessRead, IgnoreList)
{
	FakeTarget fake(425008);
	fake.memory(0x400000, pattern(3 * kPage, 2));
	fake.maps("00400000-00401000 r-xp 00000000 00:00 0 /opt/app/keep\n"
	          "00401000-00402000 r--p 00001000 00:00 0 /opt/app/skip\n"
	          "00402000-00403000 rw-p 00000000 00:00 0 [heap]\n");
	FakeProcess fp(fake);
	ASSERT_TRUE(fp.attached);
	const char *ignore[] = {"/opt/app/skip", nullptr};
	const char **saved = vx_global_config.map.ignore;
	vx_global_config.map.ignore = ignore;
	const struct {
		uint64_t address;
		ssize_t result;
		const char *message;
	} cases[] = {
	    {0x400010, 8, nullptr},
	    {0x401010, -1, "map entry is ignored"},
	    {0x402010, 8, nullptr},
	    {0x403010, -1, "no map entry"},
	};
	for (const auto &c : cases) {
		uint64_t word;
		vx_error e{};
		EXPECT_EQ(vx_process_read(&fp.process, c.address, &word, 8, &e), c.result) << std::hex << c.address;
		if (c.message != nullptr) {
			EXPECT_STREQ(e.message, c.message);
		}
	}
	vx_global_config.map.ignore = saved;
	uint64_t word;
	EXPECT_EQ(vx_process_read(&fp.process, 0x401010, &word, 8, &fp.error), 8);
}

TEST(ProcessRead, SectionReadThroughTheProcess)
{
	TempDir dir;
	fs::path prog = make_program(dir, "sect", "-O0 -no-pie -fno-pie");
	std::string maps_line = "00400000-00500000 r-xp 00000000 00:00 0 " + prog.string() + "\n";
	FakeTarget fake(425009);
	fake.maps(maps_line);
	BfPtr bf = open_bf(prog);
	ASSERT_NE(bf, nullptr);
	struct vx_bf_section_stat st{};
	ASSERT_TRUE(vx_bf_section_stat(vx_bf_section_find(bf.get(), ".interp", 0), &st));
	std::vector<uint8_t> bytes = pattern(st.size, 4);
	fake.memory(st.addr, bytes);
	FakeProcess fp(fake);
	ASSERT_TRUE(fp.attached);
	size_t length = 0;
	uint8_t *data = vx_process_section_read(&fp.process, bf.get(), ".interp", &length);
	ASSERT_NE(data, nullptr);
	EXPECT_EQ(length, st.size);
	EXPECT_EQ(memcmp(data, bytes.data(), length), 0);
	free(data);
	LogCapture log;
	EXPECT_EQ(vx_process_section_read(&fp.process, bf.get(), ".nothing", &length), nullptr);
	EXPECT_TRUE(LogCapture::contains("Unable to find section: .nothing"));
	fake.fail_reads(st.addr, st.addr + 1);
	EXPECT_EQ(vx_process_section_read(&fp.process, bf.get(), ".interp", &length), nullptr);
	EXPECT_TRUE(LogCapture::contains("Unable to read address"));
}

} // namespace

namespace {

// The constructor and destructor tables are read from the process's memory,
// where the loader has them.
TEST(ProcessRead, ConstructorTablesFromProcessMemory)
{
	TempDir dir;
	fs::path prog = make_program(dir, "ctors", "-O0 -no-pie -fno-pie");
	BfPtr bf = open_bf(prog);
	ASSERT_NE(bf, nullptr);
	FakeTarget fake(425011);
	std::vector<uint8_t> file = read_file(prog);
	std::map<std::string, uint64_t> first; // table -> its first entry
	for (const char *name : {".init_array", ".fini_array"}) {
		struct vx_bf_section_stat st{};
		ASSERT_TRUE(vx_bf_section_stat(vx_bf_section_find(bf.get(), name, 0), &st)) << name;
		ASSERT_GE(st.size, 8u);
		fake.memory(st.addr, std::vector<uint8_t>(file.begin() + st.offset, file.begin() + st.offset + st.size));
		memcpy(&first[name], &file[st.offset], 8);
	}
	FakeProcess fp(fake);
	ASSERT_TRUE(fp.attached);
	std::string nm = run("nm " + quote(prog.string())).out;
	for (auto [flag, table, symbol] : {std::tuple{VX_BF_CTORS, ".init_array", "frame_dummy"},
	         std::tuple{VX_BF_DTORS, ".fini_array", "__do_global_dtors_aux"}}) {
		struct vx_bf_ctors_iterator it;
		ASSERT_TRUE(vx_bf_ctors_iterator_init(&it, bf.get(), &fp.process, flag));
		struct vx_bf_ctors_entry entry;
		ASSERT_EQ(vx_bf_ctors_iterator_next(&it, &entry), VX_BF_ITER_OK) << table;
		EXPECT_EQ(entry.type, flag);
		EXPECT_EQ(entry.address, first[table]);
		char want[64];
		snprintf(want, sizeof want, "%016llx t %s", static_cast<unsigned long long>(entry.address), symbol);
		EXPECT_NE(nm.find(want), std::string::npos) << want << "\n" << nm;
		vx_bf_ctors_iterator_deinit(&it);
	}
}

} // namespace
