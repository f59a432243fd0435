// The target and per-file unwinder registries that start-up creates.
#include <gtest/gtest.h>

#include "vx/bf.h"
#include "vx/target.h"
#include "vx/vx.h"
#include "vx/vx_unwind.h"

namespace {

// Answers every probe with null; only its address matters, since it tells a's entries apart from
// b's.
void *accept_none(struct vx_bf *)
{
	return nullptr;
}

TEST(Registry, UnwindersKeepRegistrationOrder)
{
	ASSERT_TRUE(vx_init(nullptr));
	// Start-up and earlier tests in this process may already have registered adapters, so only the
	// growth is checked.
	uint32_t before = 0;
	vx_unwind_file_adapters(&before);
	vx_unwind_file_adapter a{accept_none, nullptr, nullptr}, b{nullptr, nullptr, nullptr};
	// More than the first capacity, so the array grows once.
	for (int i = 0; i < 20; i++)
		ASSERT_TRUE(vx_unwind_file_adapter_register(i % 2 ? &b : &a));
	uint32_t n = 0;
	const vx_unwind_file_adapter *list = vx_unwind_file_adapters(&n);
	// Each of the 20 registrations is kept, even though only two distinct adapters were passed.
	ASSERT_EQ(n, before + 20);
	for (uint32_t i = 0; i < 20; i++)
		EXPECT_EQ(list[before + i].init, i % 2 ? nullptr : &accept_none) << i;
}

TEST(Registry, TargetsAreProbedNewestFirst)
{
	ASSERT_TRUE(vx_init(nullptr));
	// The head is saved so the test can check that the new entries sit in front of it.
	vx_target_implementation *head = vx_target_implementations;
	static const vx_target_adapter empty{};
	ASSERT_TRUE(vx_target_register(VX_TARGET_PROCESS, &empty));
	ASSERT_TRUE(vx_target_register(VX_TARGET_CORE, &empty));
	ASSERT_NE(vx_target_implementations, nullptr);
	EXPECT_EQ(vx_target_implementations->type, VX_TARGET_CORE);
	EXPECT_EQ(vx_target_implementations->linkage->type, VX_TARGET_PROCESS);
	// Both new entries were put in front of the old list, leaving it linked unchanged behind them.
	EXPECT_EQ(vx_target_implementations->linkage->linkage, head);
}

TEST(Registry, SecondStartUpDoesNotRegisterAgain)
{
	ASSERT_TRUE(vx_init(nullptr));
	uint32_t first = 0;
	vx_unwind_file_adapters(&first);
	vx_target_implementation *head = vx_target_implementations;
	// A repeated start-up must leave both registries exactly as they were.
	ASSERT_TRUE(vx_init(nullptr));
	uint32_t second = 0;
	vx_unwind_file_adapters(&second);
	EXPECT_EQ(first, second);
	EXPECT_EQ(vx_target_implementations, head);
}

} // namespace

namespace {

// Every open fails, so a file can never be claimed through this adapter.
bool refuse(struct vx_bf *, void **, struct vx_bf_header_md *, bool *)
{
	return false;
}

TEST(Registry, FileAdapterRegisteredTwiceIsKeptOnce)
{
	ASSERT_TRUE(vx_init(nullptr));
	static vx_bf_adapter fake{};
	fake.open = refuse;
	ASSERT_TRUE(vx_bf_adapter_register(&fake));
	ASSERT_TRUE(vx_bf_adapter_register(&fake));
	ASSERT_NE(fake._linkage, &fake);
	// Opening still ends: the probe walks a list, not a loop.
	EXPECT_EQ(vx_bf_open("/dev/null", 0, 0), nullptr);
}

} // namespace
