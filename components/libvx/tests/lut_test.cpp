/*
 * Exercises vx_lut's slot array: init gives the requested number of null slots, grow extends it to
 * exactly index + 1 slots, keeping stored pointers and nulling new ones, and grow to UINT32_MAX is
 * refused with capacity and array untouched.
 */
#include <gtest/gtest.h>

#include "vx/lut.h"

namespace {

TEST(Lut, InitIsZeroFilled)
{
	vx_lut lut;
	ASSERT_TRUE(vx_lut_init(&lut, 5));
	EXPECT_EQ(lut.capacity, 5u);
	for (uint32_t i = 0; i < 5; i++)
		EXPECT_EQ(lut.value[i], nullptr);
	vx_lut_deinit(&lut);
}

TEST(Lut, GrowMakesExactlyIndexPlusOneSlots)
{
	int x, y;
	const struct {
		uint32_t index;
		uint32_t capacity;
	} cases[] = {
	    {0, 3}, {2, 3}, // already fits: unchanged
	    {3, 4},         // index == capacity: exactly one more slot
	    {9, 10},
	};
	for (const auto &c : cases) {
		vx_lut lut;
		ASSERT_TRUE(vx_lut_init(&lut, 3));
		lut.value[0] = &x;
		lut.value[2] = &y;
		// From 3 slots, index 3 needs slots 0..3, so 4; index 9 gives 10; indices 0 and 2 already
		// fit and leave 3.
		ASSERT_TRUE(vx_lut_grow(&lut, c.index));
		EXPECT_EQ(lut.capacity, c.capacity) << c.index;
		EXPECT_EQ(lut.value[0], &x);
		EXPECT_EQ(lut.value[2], &y);
		for (uint32_t i = 3; i < lut.capacity; i++)
			EXPECT_EQ(lut.value[i], nullptr) << "slot " << i;
		vx_lut_deinit(&lut);
	}
}

TEST(Lut, GrowToTheLastIndexIsRefused)
{
	// index + 1 would wrap to 0 slots.
	vx_lut lut;
	ASSERT_TRUE(vx_lut_init(&lut, 2));
	void **before = lut.value;
	EXPECT_FALSE(vx_lut_grow(&lut, UINT32_MAX));
	EXPECT_EQ(lut.capacity, 2u);
	EXPECT_EQ(lut.value, before);
	vx_lut_deinit(&lut);
}

} // namespace
