// Windows of a file: mapped or copied, bounds, writes for relocations.
#include <sys/mman.h>

#include "bf_fake.h"

namespace {

namespace fs = std::filesystem;
using fake::logged;

class BfMmap : public fake::Test {
protected:
	// Keeps the file's raw bytes so each window can be checked against them. The pattern repeats
	// every 23 bytes, and no whole number of pages is a multiple of 23, so a window read a whole
	// number of pages away from its offset differs.
	void SetUp() override
	{
		fake::Test::SetUp();
		page = vx_md_pagesize();
		fake::Builder b;
		// Three pages and a bit of a known pattern after the header.
		for (size_t i = 0; i < 3 * page + 100; i++)
			b.tail += static_cast<char>('A' + i % 23);
		path = b.write(dir / "m.bin");
		bytes = vxi::test::read_file(path);
		bf = vx_bf_open(path.c_str(), 0, 0);
		ASSERT_NE(bf, nullptr);
	}
	void TearDown() override
	{
		vx_bf_close(bf);
		fake::Test::TearDown();
	}
	// True when size bytes at p equal the file's bytes starting at offset. Callers keep offset +
	// size within the file.
	bool same(const void *p, size_t size, uint64_t offset)
	{
		return memcmp(p, bytes.data() + offset, size) == 0;
	}

	size_t page = 0;
	fs::path path;
	std::vector<uint8_t> bytes;
	struct vx_bf *bf = nullptr;
};

TEST_F(BfMmap, SmallWindowsAreCopiedLargeOnesMapped)
{
	// Windows below one page are copied to the heap, and a page or more is mapped.
	struct Case {
		size_t size;
		uint64_t offset;
		bool heap;
	} cases[] = {
	    {10, 3, true},
	    {page - 1, 1, true},
	    {page, 0, false},
	    {page, 123, false}, // unaligned: mapped from the page below
	    {2 * page + 7, page + 5, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.size) + " at " + std::to_string(c.offset));
		struct vx_bf_mmap m;
		void *p = vx_bf_mmap(&m, bf, c.size, c.offset);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(p, m.data.address);
		EXPECT_EQ(m.data.size, c.size);
		EXPECT_EQ((m.flags & VX_BF_MMAP_F_HEAP) != 0, c.heap);
		EXPECT_TRUE(same(p, c.size, c.offset));
		if (!c.heap) {
			EXPECT_EQ(reinterpret_cast<uintptr_t>(m.mmap.region) % page, 0u);
			// The mapping starts at the offset rounded down to a page, so it is larger by the
			// offset within that page. For example, 2*page+7 bytes at page+5 map 2*page+12 bytes.
			EXPECT_EQ(m.mmap.size, c.size + c.offset % page);
		}
		vx_bf_munmap(&m);
		// Unmapping clears the data address for heap and mapped windows alike.
		EXPECT_EQ(m.data.address, nullptr);
	}
}

TEST_F(BfMmap, WindowBoundsAtTheEndOfTheFile)
{
	const size_t total = bytes.size();
	// A window is accepted while offset + size stays within the file without wrapping. A zero size
	// is accepted at any offset up to and including the end.
	struct Case {
		size_t size;
		uint64_t offset;
		bool ok;
	} cases[] = {
	    {100, total - 100, true},       // ends exactly at the end, copied
	    {2 * page, total - 2 * page, true}, // ends exactly at the end, mapped
	    {101, total - 100, false},
	    {2 * page + 1, total - 2 * page, false},
	    {0, total, true},  // an empty window is no failure
	    {0, 0, true},
	    {1, total, false},
	    {0, total + 1, false},
	    {4, UINT64_MAX - 1, false}, // the end wraps around
	    {SIZE_MAX, 8, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.size) + " at " + std::to_string(c.offset));
		struct vx_bf_mmap m;
		fake::log_reset();
		void *p = vx_bf_mmap(&m, bf, c.size, c.offset);
		EXPECT_EQ(p != nullptr, c.ok);
		if (c.ok) {
			EXPECT_TRUE(same(p, c.size, c.offset));
		} else {
			EXPECT_TRUE(logged("Beyond file error: "));
		}
		// Unmap is also called after a failed map, so it must accept the record that the failed
		// call left.
		vx_bf_munmap(&m);
	}
}

TEST_F(BfMmap, CopiesForRelocationsStayInBoundsAndOffTheFile)
{
	// Uses one copied window of 64 bytes and one mapped window of two pages, both at offset 17.
	for (size_t size : {size_t{64}, 2 * page}) {
		SCOPED_TRACE(size);
		struct vx_bf_mmap m;
		ASSERT_NE(vx_bf_mmap(&m, bf, size, 17), nullptr);
		const uint64_t value = 0x1122334455667788;
		// Writes 8 bytes that end exactly at the window's end: size - 8 plus 8 equals size.
		ASSERT_TRUE(vx_bf_mmap_memcpy(&m, size - 8, &value, 8));
		EXPECT_EQ(memcmp(static_cast<uint8_t *>(m.data.address) + size - 8, &value, 8), 0);
		if (size >= page) {
			// A mapped window is made writable to take the copy.
			EXPECT_NE(m.prot & PROT_WRITE, 0);
		}
		// One byte past the window, or an offset that wraps, is refused.
		fake::log_reset();
		EXPECT_FALSE(vx_bf_mmap_memcpy(&m, size - 7, &value, 8));
		EXPECT_TRUE(logged("Relocation of size 8 to offset"));
		EXPECT_FALSE(vx_bf_mmap_memcpy(&m, UINT64_MAX - 3, &value, 8));
		// A zero-length copy at the very end of the window is accepted.
		EXPECT_TRUE(vx_bf_mmap_memcpy(&m, size, &value, 0));
		vx_bf_munmap(&m);
	}
	EXPECT_EQ(vxi::test::read_file(path), bytes) << "the file itself is never written";
}

TEST_F(BfMmap, PreadStopsAtTheEnd)
{
	uint8_t buffer[32];
	EXPECT_EQ(vx_bf_pread(bf, buffer, sizeof buffer, 0), sizeof buffer);
	EXPECT_TRUE(same(buffer, sizeof buffer, 0));
	// Reads are cut at the end of the file. With 5 bytes left a read returns 5, and a read at the
	// end or past it, including an offset whose sum wraps, returns 0.
	EXPECT_EQ(vx_bf_pread(bf, buffer, sizeof buffer, bytes.size() - 5), 5u);
	EXPECT_EQ(vx_bf_pread(bf, buffer, sizeof buffer, bytes.size()), 0u);
	EXPECT_EQ(vx_bf_pread(bf, buffer, sizeof buffer, UINT64_MAX - 4), 0u);
}

} // namespace
