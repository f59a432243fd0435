// Build ids: storing, printing and comparing.
#include "bf_fake.h"

namespace {

using fake::logged;

class BfBuild : public fake::Test {};

std::string hex(const struct vx_bf_build_id &id)
{
	char buffer[2 * VX_BF_BUILD_ID_MAX + 1];
	memset(buffer, '#', sizeof buffer);
	vx_bf_build_id_print(buffer, &id);
	return buffer;
}

TEST_F(BfBuild, SetPrintCompare)
{
	struct vx_bf a = {}, b = {};
	const uint8_t id[] = {0xab, 0x12, 0x34, 0x00, 0xff};
	EXPECT_EQ(hex(a.build), "");
	vx_bf_build_set(&a, id, 3);
	EXPECT_EQ(a.build.length, 3);
	EXPECT_EQ(hex(a.build), "ab1234");

	EXPECT_FALSE(vx_bf_build_id_equal(&a.build, &b.build));
	vx_bf_build_set(&b, id, 3);
	EXPECT_TRUE(vx_bf_build_id_equal(&a.build, &b.build));
	vx_bf_build_set(&b, id, 5);
	EXPECT_FALSE(vx_bf_build_id_equal(&a.build, &b.build)) << "a longer id with the same start";
	EXPECT_EQ(hex(b.build), "ab123400ff");
	const uint8_t other[] = {0xab, 0x12, 0x35};
	vx_bf_build_set(&b, other, 3);
	EXPECT_FALSE(vx_bf_build_id_equal(&a.build, &b.build));
	vx_bf_build_set(&b, nullptr, 0);
	EXPECT_EQ(b.build.length, 0);
	EXPECT_FALSE(logged("Build ID exceeds expected length."));
}

// An id longer than the field is cut to the field, so printing and
// comparing never read past the stored bytes.
TEST_F(BfBuild, OverlongIdIsClampedWithAWarning)
{
	std::vector<uint8_t> id(40);
	for (size_t i = 0; i < id.size(); i++)
		id[i] = static_cast<uint8_t>(i);
	struct vx_bf a = {}, b = {};
	vx_bf_build_set(&a, id.data(), id.size());
	EXPECT_TRUE(logged("Build ID exceeds expected length."));
	EXPECT_EQ(a.build.length, VX_BF_BUILD_ID_MAX);
	EXPECT_EQ(hex(a.build), "000102030405060708090a0b0c0d0e0f10111213141516");
	vx_bf_build_set(&b, id.data(), 24);
	EXPECT_TRUE(vx_bf_build_id_equal(&a.build, &b.build));

	// A record filled by hand beyond the field is read only up to it.
	b.build.length = 200;
	EXPECT_EQ(hex(b.build).size(), 2u * VX_BF_BUILD_ID_MAX);
	EXPECT_TRUE(vx_bf_build_id_equal(&a.build, &b.build));
}

} // namespace
