/*
 * Exercises the growable array instances: the capacities growth picks from empty and from a
 * current size, refusal of growth whose count overflows 32 bits or whose bytes overflow size_t,
 * and positional insert, remove, get, set, pop, trim and clear. Each test creates an instance with
 * its _create call, passes the array pointer by address to calls that can grow it, and frees it
 * with _destroy. The helpers make_pids and contents build a pid array from a vector and copy its
 * live elements back out, so whole arrays compare in one expectation.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vx/array.h"

namespace {

// An instance with a by-value element, made as later code makes its own.
struct Pair {
	// A 64-bit field beside a 32-bit one, so by-value copies are checked across a struct wider
	// than a pointer.
	uint64_t a;
	uint32_t b;
};
// Gives the vx_array_test_pair_create, _append, _size and _destroy calls used in
// ByValueElementsSurviveGrowth.
VX_ARRAY_DEFINE(test_pair, Pair)

std::vector<pid_t> contents(vx_array_pid *a)
{
	// Copies only the first size elements, so anything left past the size, such as the last
	// element after its removal, never shows up in a comparison.
	return {vx_array_pid_data(a), vx_array_pid_data(a) + vx_array_pid_size(a)};
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a function returning void; on
// failure the caller goes on with whatever a holds.
vx_array_pid *make_pids(std::vector<pid_t> values)
{
	vx_array_pid *a = nullptr;
	EXPECT_TRUE(vx_array_pid_create(&a, 0));
	EXPECT_TRUE(vx_array_pid_append_batch(&a, values.data(), static_cast<uint32_t>(values.size())));
	return a;
}

TEST(Array, GrowthFromEmptyFollowsTheSequence)
{
	// From size 0, fitting index i gives the first of 1, 3, 6, 10, 16, 25,
	// 39, 60, ... above i.
	const struct {
		uint32_t index;
		uint32_t capacity;
	} cases[] = {{0, 1}, {1, 3}, {2, 3}, {3, 6}, {5, 6}, {6, 10}, {9, 10}, {10, 16}, {15, 16},
	    {16, 25}, {24, 25}, {25, 39}, {38, 39}, {39, 60}, {59, 60}, {60, 91}};
	// Reserving an index makes that slot valid without changing the size, so the capacity alone
	// shows where growth landed.
	for (const auto &c : cases) {
		vx_array_cu *a = nullptr;
		ASSERT_TRUE(vx_array_cu_create(&a, 0));
		ASSERT_TRUE(vx_array_cu_reserve(&a, c.index)) << c.index;
		EXPECT_EQ(a->header.capacity, c.capacity) << "index " << c.index;
		EXPECT_EQ(a->header.size, 0u);
		vx_array_cu_destroy(a);
	}
}

TEST(Array, AppendGrowsFromTheSizeNotTheCapacity)
{
	// Capacity 0 and one append asks for index 1: capacity 3. Each later
	// growth restarts the sequence at the current size.
	const uint32_t expected[] = {3, 3, 4, 6, 6, 9, 9, 9, 13};
	vx_array_pid *a = nullptr;
	ASSERT_TRUE(vx_array_pid_create(&a, 0));
	// Worked: the third append needs slot 3 as the free element behind the new last, capacity 3
	// cannot hold it, so it grows to 4; appends four, six and nine likewise need slots 4, 6 and 9
	// and grow to 6, 9 and 13.
	for (uint32_t i = 0; i < std::size(expected); i++) {
		pid_t v = static_cast<pid_t>(100 + i);
		ASSERT_TRUE(vx_array_pid_append(&a, &v));
		EXPECT_EQ(a->header.capacity, expected[i]) << "after append " << i + 1;
		EXPECT_EQ(vx_array_pid_size(a), i + 1);
		// A reserve always leaves a free element behind the last.
		EXPECT_GT(a->header.capacity, a->header.size);
	}
	EXPECT_EQ(contents(a), (std::vector<pid_t>{100, 101, 102, 103, 104, 105, 106, 107, 108}));
	vx_array_pid_destroy(a);
}

TEST(Array, OverflowingGrowthIsRefusedAndLeavesTheArray)
{
	vx_array_cu *a = nullptr;
	ASSERT_TRUE(vx_array_cu_create(&a, 0));
	char text[] = "x";
	char *p = text;
	ASSERT_TRUE(vx_array_cu_append(&a, &p));
	// Remembered so the refusals below can be shown to leave the block where it was.
	vx_array_cu *before = a;

	// size + n past 32 bits.
	EXPECT_FALSE(vx_array_cu_reserve(&a, UINT32_MAX));
	// No 32-bit capacity exceeds UINT32_MAX.
	void *block = a;
	// block is the same block as a, so the untyped grow call can be tried on it directly.
	EXPECT_FALSE(vx_array_grow(&block, sizeof(char *), UINT32_MAX));
	// From 0 the sequence jumps from 3491081610 straight past 32 bits.
	vx_array_cu_clear(a);
	// Clearing keeps capacity 3 but drops the size to 0, so this reserve starts the sequence from
	// 0.
	EXPECT_FALSE(vx_array_cu_reserve(&a, 3491081610u));
	// Element bytes past size_t.
	EXPECT_FALSE(vx_array_grow(&block, SIZE_MAX / 2, 10));
	// None of the four refusals moved or changed the block: it is still before, its capacity is
	// still 3 and its one element is intact.
	EXPECT_EQ(block, before);

	EXPECT_EQ(a, before);
	EXPECT_EQ(a->header.capacity, 3u);
	EXPECT_EQ(a->data[0], p);
	vx_array_cu_destroy(a);
}

TEST(Array, CreateRefusesAnUnrepresentableBlock)
{
	void *block = nullptr;
	// An element size of SIZE_MAX / 2 times 4 elements exceeds size_t; the call fails and leaves
	// block null.
	EXPECT_FALSE(vx_array_create(&block, SIZE_MAX / 2, 4));
	EXPECT_EQ(block, nullptr);
}

TEST(Array, Insert)
{
	const struct {
		uint32_t at;
		bool ok;
		std::vector<pid_t> after;
	} cases[] = {
	    {0, true, {9, 1, 2, 3}},
	    {1, true, {1, 9, 2, 3}},
	    {3, true, {1, 2, 3, 9}}, // at size: the end
	    {4, false, {1, 2, 3}},   // past size: nothing written
	    {UINT32_MAX, false, {1, 2, 3}},
	};
	// Each case starts from a fresh {1, 2, 3}; a refused insert must also keep the capacity
	// unchanged.
	for (const auto &c : cases) {
		vx_array_pid *a = make_pids({1, 2, 3});
		uint32_t capacity = a->header.capacity;
		pid_t v = 9;
		EXPECT_EQ(vx_array_pid_insert(&a, c.at, &v), c.ok) << c.at;
		EXPECT_EQ(contents(a), c.after) << c.at;
		if (!c.ok) {
			EXPECT_EQ(a->header.capacity, capacity);
		}
		vx_array_pid_destroy(a);
	}
}

TEST(Array, Remove)
{
	const struct {
		uint32_t at;
		bool keep_order;
		std::vector<pid_t> after;
	} cases[] = {
	    {1, true, {1, 3, 4, 5}},
	    {1, false, {1, 5, 3, 4}}, // the last moves into the slot
	    {0, true, {2, 3, 4, 5}},
	    {4, true, {1, 2, 3, 4}}, // the last: only the size drops
	    {4, false, {1, 2, 3, 4}},
	    {5, true, {1, 2, 3, 4, 5}}, // past the end: nothing
	    {5, false, {1, 2, 3, 4, 5}},
	};
	// Each case starts from a fresh {1, 2, 3, 4, 5}; no removal, ordered or not, changes the
	// capacity.
	for (const auto &c : cases) {
		vx_array_pid *a = make_pids({1, 2, 3, 4, 5});
		uint32_t capacity = a->header.capacity;
		vx_array_pid_remove(a, c.at, c.keep_order);
		EXPECT_EQ(contents(a), c.after) << c.at << " " << c.keep_order;
		EXPECT_EQ(a->header.capacity, capacity);
		if (c.at == 4) {
			EXPECT_EQ(a->data[4], 5) << "the removed last element is left in place";
		}
		vx_array_pid_destroy(a);
	}
}

TEST(Array, AccessorsAndShrinking)
{
	vx_array_pid *a = make_pids({7, 8, 9});
	// Out of range, get returns null and set returns false without writing.
	EXPECT_EQ(*vx_array_pid_get(a, 2), 9);
	EXPECT_EQ(vx_array_pid_get(a, 3), nullptr);

	pid_t v = 5;
	EXPECT_TRUE(vx_array_pid_set(a, 0, &v));
	EXPECT_FALSE(vx_array_pid_set(a, 3, &v));
	EXPECT_EQ(contents(a), (std::vector<pid_t>{5, 8, 9}));

	pid_t out = 0;
	// Pop copies the last element out and drops the size by one.
	EXPECT_TRUE(vx_array_pid_pop(a, &out));
	EXPECT_EQ(out, 9);
	EXPECT_EQ(contents(a), (std::vector<pid_t>{5, 8}));

	vx_array_pid_trim(a, 5); // not smaller: nothing
	EXPECT_EQ(vx_array_pid_size(a), 2u);
	vx_array_pid_trim(a, 1);
	EXPECT_EQ(contents(a), (std::vector<pid_t>{5}));

	vx_array_pid_clear(a);
	EXPECT_EQ(vx_array_pid_size(a), 0u);
	// On an empty array pop returns false and leaves out as it was, still 9 from the earlier pop.
	EXPECT_FALSE(vx_array_pid_pop(a, &out));
	EXPECT_EQ(out, 9);
	vx_array_pid_destroy(a);
}

TEST(Array, ByValueElementsSurviveGrowth)
{
	vx_array_test_pair *a = nullptr;
	// Starting at capacity 1, the 100 appends regrow many times; the values placed above bit 32
	// check that each 64-bit field comes through every regrowth whole.
	ASSERT_TRUE(vx_array_test_pair_create(&a, 1));
	for (uint32_t i = 0; i < 100; i++) {
		Pair p = {uint64_t{i} << 40, i};
		ASSERT_TRUE(vx_array_test_pair_append(&a, &p));
	}
	ASSERT_EQ(vx_array_test_pair_size(a), 100u);
	for (uint32_t i = 0; i < 100; i++) {
		EXPECT_EQ(a->data[i].a, uint64_t{i} << 40);
		EXPECT_EQ(a->data[i].b, i);
	}
	vx_array_test_pair_destroy(a);
}

TEST(Array, CharacterInstanceBuildsAString)
{
	vx_array_ns *a = nullptr;
	ASSERT_TRUE(vx_array_ns_create(&a, 0));
	// Four bytes without a NUL, then "name" with its NUL as the fifth byte, so the data reads as
	// the C string "ns::name" and the size is 9.
	ASSERT_TRUE(vx_array_ns_append_batch(&a, "ns::", 4));
	ASSERT_TRUE(vx_array_ns_append_batch(&a, "name", 5));
	EXPECT_STREQ(vx_array_ns_data(a), "ns::name");
	vx_array_ns_destroy(a);
}

} // namespace
