#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "acf/an_qsort.h"

namespace {

// Elements are pointers, as in the library's sorted tables; the id tells
// equal keys apart.
struct Item {
	uint32_t key;
	uint32_t id;
};

int compare_items(const Item *const *a, const Item *const *b)
{
	return (*a)->key < (*b)->key ? -1 : (*a)->key > (*b)->key;
}

AN_QSORT_DECLARE(sort_items, const Item *);
AN_QSORT_DEFINE(sort_items, const Item *, compare_items)

struct Sorted {
	std::vector<uint32_t> keys;
	std::vector<uint32_t> ids;
};

Sorted sort(const std::vector<uint32_t> &keys)
{
	std::vector<Item> items;
	for (uint32_t i = 0; i < keys.size(); i++)
		items.push_back({keys[i], i});
	std::vector<const Item *> table;
	for (const Item &item : items)
		table.push_back(&item);
	sort_items(table.data(), table.size());
	Sorted out;
	for (const Item *item : table) {
		out.keys.push_back(item->key);
		out.ids.push_back(item->id);
	}
	return out;
}

std::vector<uint32_t> generate(size_t n, const std::function<uint32_t(uint32_t)> &key)
{
	std::vector<uint32_t> keys;
	for (uint32_t i = 0; i < n; i++)
		keys.push_back(key(i));
	return keys;
}

TEST(Qsort, OrdersKeysLikeStdSort)
{
	uint32_t lcg = 12345;
	auto random = [&lcg](uint32_t range) {
		lcg = lcg * 1103515245u + 12345u;
		return (lcg >> 16) % range;
	};
	for (uint32_t n = 0; n <= 200; n++) {
		const struct {
			const char *name;
			std::vector<uint32_t> keys;
		} inputs[] = {
		    {"sorted", generate(n, [](uint32_t i) { return i; })},
		    {"reversed", generate(n, [n](uint32_t i) { return n - i; })},
		    {"all equal", generate(n, [](uint32_t) { return 7u; })},
		    {"organ pipe", generate(n, [n](uint32_t i) { return std::min(i, n - 1 - i); })},
		    {"sawtooth", generate(n, [](uint32_t i) { return i % 5; })},
		    {"random", generate(n, [&](uint32_t) { return random(1000); })},
		    {"random, few keys", generate(n, [&](uint32_t) { return random(3); })},
		};
		for (const auto &input : inputs) {
			Sorted got = sort(input.keys);
			std::vector<uint32_t> expected = input.keys;
			std::sort(expected.begin(), expected.end());
			ASSERT_EQ(got.keys, expected) << input.name << ", " << n << " elements";
			std::vector<uint32_t> ids = got.ids;
			std::sort(ids.begin(), ids.end());
			for (uint32_t i = 0; i < n; i++)
				ASSERT_EQ(ids[i], i) << input.name << ", " << n << ": not a permutation";
		}
	}
}

TEST(Qsort, LeavesEqualKeysInItsOwnOrder)
{
	// Orders worked out from the algorithm: the pivot choice (middle for 7,
	// median of three for 8 to 40, ninther above), the pivot swapped to the
	// front, equal keys gathered at both ends then swapped into the middle,
	// and the insertion sort after a pass without a swap.
	const struct {
		const char *name;
		std::vector<uint32_t> keys;
		std::vector<uint32_t> ids;
	} cases[] = {
	    // Middle pivot swapped with the first; equal keys never come back.
	    {"7 equal", {5, 5, 5, 5, 5, 5, 5}, {3, 1, 2, 0, 4, 5, 6}},
	    {"8 alternating", {2, 1, 2, 1, 2, 1, 2, 1}, {1, 5, 3, 7, 4, 2, 0, 6}},
	    {"12 digits", {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8}, {3, 1, 6, 0, 9, 2, 8, 10, 4, 7, 11, 5}},
	    // Already partitioned: no swap, so the whole range is insertion
	    // sorted and the pivot sinks past the equal 1s.
	    {"8 partitioned", {1, 1, 1, 1, 5, 6, 7, 8}, {1, 2, 3, 0, 4, 5, 6, 7}},
	    {"40: i * 13 % 6", generate(40, [](uint32_t i) { return i * 13 % 6; }),
		{0, 36, 30, 18, 24, 12, 6, 13, 19, 31, 7, 1, 25, 37, 20, 2, 8, 14, 26, 32, 38, 15, 3, 27, 9,
		    39, 33, 21, 28, 4, 16, 22, 10, 34, 35, 29, 23, 5, 17, 11}},
	    {"41: i * 13 % 6", generate(41, [](uint32_t i) { return i * 13 % 6; }),
		{36, 30, 24, 18, 6, 12, 0, 13, 1, 19, 25, 7, 31, 37, 14, 32, 8, 2, 38, 20, 26, 9, 15, 39, 21,
		    33, 3, 27, 40, 4, 10, 16, 22, 28, 34, 35, 29, 23, 17, 11, 5}},
	    {"48: i * 7 % 5", generate(48, [](uint32_t i) { return i * 7 % 5; }),
		{30, 20, 5, 25, 45, 0, 40, 10, 35, 15, 18, 3, 28, 23, 38, 13, 33, 8, 43, 41, 1, 6, 11, 16,
		    21, 26, 31, 36, 46, 29, 9, 19, 34, 4, 24, 44, 14, 39, 27, 22, 2, 32, 17, 47, 37, 12, 7,
		    42}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(sort(c.keys).ids, c.ids) << c.name;
}

TEST(Qsort, FewerThanSevenIsAStableInsertionSort)
{
	EXPECT_EQ(sort({2, 1, 2, 1, 2, 1}).ids, (std::vector<uint32_t>{1, 3, 5, 0, 2, 4}));
}

TEST(Qsort, ManyDuplicatesInALargeTable)
{
	std::vector<uint32_t> keys = generate(200000, [](uint32_t i) { return (i * 2654435761u) >> 29; });
	Sorted got = sort(keys);
	EXPECT_TRUE(std::is_sorted(got.keys.begin(), got.keys.end()));
}

} // namespace
