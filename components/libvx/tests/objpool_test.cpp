/*
 * Checks the row-based object pool: items are handed out row after row, and an index maps to its
 * row by index >> row_shift and to its slot by index & row_mask. vx_objpool_item and the iterator
 * must give back exactly the pointers handed out, in that order. A log hook catches the message
 * that a refused shape writes.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "vx/objpool.h"
#include "vx/vx.h"

namespace {

// Shared by every LogCapture and cleared when one is built, so each case sees only its own
// messages.
std::string logged;

// Formats each message into 512 bytes, which cuts a longer one short, and appends it; the first
// argument is ignored.
void capture(uint32_t, const char *format, ...)
{
	char line[512];
	va_list ap;
	va_start(ap, format);
	vsnprintf(line, sizeof(line), format, ap);
	va_end(ap);
	logged += line;
}

// Routes the library's messages into `logged` for the test's lifetime.
class LogCapture {
public:
	// Copies the whole global configuration, so the destructor restores the log hook and the mask
	// together.
	LogCapture() : saved_(vx_global_config)
	{
		logged.clear();
		vx_global_config.log = capture;
		vx_global_config.log_mask = VX_LOG_WARNING | VX_LOG_ERROR | VX_LOG_DEBUG;
	}
	~LogCapture() { vx_global_config = saved_; }

private:
	vx_config saved_;
};

TEST(Objpool, FifthItemStartsTheSecondRow)
{
	vx_objpool pool;
	ASSERT_TRUE(vx_objpool_init(&pool, sizeof(uint64_t), 4, 1));
	EXPECT_EQ(pool.row_mask, 3u);
	EXPECT_EQ(pool.row_shift, 2u);
	void *items[5];
	for (void *&item : items)
		ASSERT_NE(item = vx_objpool_next(&pool), nullptr);
	// A row length of 4 gives mask 3 and shift 2, so index 4 lands in row 4 >> 2 = 1, slot 4 & 3 =
	// 0.
	EXPECT_EQ(pool.row_index, 1u);
	EXPECT_EQ(items[4], pool.rows[1].items);
	EXPECT_EQ(pool.rows[1].size, 1u);
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(vx_objpool_item(&pool, i), items[i]) << i;
	// Index 5 is row 1, slot 1: the row is started but its size is 1, so the index is refused.
	EXPECT_EQ(vx_objpool_item(&pool, 5), nullptr);
	EXPECT_EQ(vx_objpool_item(&pool, 8), nullptr); // a row not started
	EXPECT_EQ(vx_objpool_item(&pool, UINT32_MAX), nullptr);
	vx_objpool_destroy(&pool);
}

TEST(Objpool, ItemsStayPutWhileThePoolGrows)
{
	struct Item {
		uint32_t id;
		char pad[20];
	};
	vx_objpool pool;
	ASSERT_TRUE(vx_objpool_init(&pool, sizeof(Item), 2, 1));
	std::vector<Item *> handed;
	for (uint32_t i = 0; i < 101; i++) {
		auto *item = static_cast<Item *>(vx_objpool_next(&pool));
		ASSERT_NE(item, nullptr);
		item->id = i;
		handed.push_back(item);
	}
	// With a row length of 2, item 100 sits in row 50, so 51 rows exist and the table has grown
	// past its capacity of 1.
	EXPECT_EQ(pool.row_index, 50u);
	EXPECT_GE(pool.row_capacity, 51u);
	for (uint32_t i = 0; i < handed.size(); i++) {
		// Pointers taken before the table grew still match, so items never move as the pool grows.
		EXPECT_EQ(vx_objpool_item(&pool, i), handed[i]);
		EXPECT_EQ(handed[i]->id, i);
	}
	EXPECT_EQ(vx_objpool_item(&pool, 101), nullptr);

	vx_objpool_iterator it;
	vx_objpool_iterator_init(&it, &pool);
	void *out;
	uint32_t visited = 0;
	while (vx_objpool_iterator_next(&it, &out)) {
		ASSERT_LT(visited, handed.size());
		EXPECT_EQ(out, handed[visited]) << visited;
		visited++;
	}
	EXPECT_EQ(visited, handed.size());
	vx_objpool_destroy(&pool);
}

TEST(Objpool, IteratorOverAFreshPoolVisitsNothing)
{
	vx_objpool pool;
	ASSERT_TRUE(vx_objpool_init(&pool, 8, 8, 4));
	vx_objpool_iterator it;
	vx_objpool_iterator_init(&it, &pool);
	void *out;
	EXPECT_FALSE(vx_objpool_iterator_next(&it, &out));
	vx_objpool_destroy(&pool);
}

TEST(Objpool, InitRefusesBadShapes)
{
	const struct {
		size_t item_size;
		uint32_t row_len;
		uint32_t row_capacity;
		bool message;
	} cases[] = {
	    {8, 0, 4, true},
	    {8, 3, 4, true},
	    {8, 12, 4, true},
	    {8, 0x80000001u, 4, true},
	    {8, 4, 0, false}, // doubling an empty row table would keep it empty
	    {0, 4, 4, false},
	};
	for (const auto &c : cases) {
		LogCapture log;
		vx_objpool pool = {};
		EXPECT_FALSE(vx_objpool_init(&pool, c.item_size, c.row_len, c.row_capacity)) << c.row_len;
		EXPECT_EQ(pool.rows, nullptr);
		// Only the row lengths that are not powers of two log this; a zero item size or capacity
		// fails without it.
		EXPECT_EQ(logged.find("objpool row size must be power of 2\n") != std::string::npos, c.message)
		    << c.row_len << ": " << logged;
	}
}

TEST(Objpool, RowLengthOneStartsARowPerItem)
{
	vx_objpool pool;
	ASSERT_TRUE(vx_objpool_init(&pool, 4, 1, 1));
	void *a = vx_objpool_next(&pool);
	void *b = vx_objpool_next(&pool);
	void *c = vx_objpool_next(&pool);
	EXPECT_EQ(pool.row_index, 2u);
	// Each item needs a row of its own, so three rows outgrow capacity 1 and the table ends at 4.
	EXPECT_EQ(pool.row_capacity, 4u);
	EXPECT_EQ(vx_objpool_item(&pool, 0), a);
	EXPECT_EQ(vx_objpool_item(&pool, 1), b);
	EXPECT_EQ(vx_objpool_item(&pool, 2), c);
	EXPECT_EQ(vx_objpool_item(&pool, 3), nullptr);
	vx_objpool_destroy(&pool);
}

} // namespace
