// The Linux hooks: library directories, the executable link of a process,
// the dynamic linker's record layout and the TLS adjustment.
#include <gtest/gtest.h>

#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "vx/os.h"

// The layout the library uses to read the dynamic linker's r_debug and link_map records must match
// the sizes and offsets of glibc's own structures as compiled into this test.
TEST(OsLinkOffsets, MatchGlibcRecords)
{
	const vx_ld_link_offsets *o = vx_os_ld_link_offsets();
	ASSERT_NE(o, nullptr);
	EXPECT_EQ(o->entry_size, sizeof(struct r_debug));
	EXPECT_EQ(o->map_offset, offsetof(struct r_debug, r_map));
	EXPECT_EQ(o->map_l_addr_offset, offsetof(struct link_map, l_addr));
	EXPECT_EQ(o->map_name_offset, offsetof(struct link_map, l_name));
	EXPECT_EQ(o->map_ld_offset, offsetof(struct link_map, l_ld));
	EXPECT_EQ(o->map_next_offset, offsetof(struct link_map, l_next));
}

TEST(OsLibPaths, SystemDirectoriesInOrder)
{
	size_t count = 0;
	const char *const *paths = vx_os_lib_paths(&count);
	// Exactly four system library directories, in this fixed order.
	ASSERT_EQ(count, 4u);
	std::vector<std::string> got(paths, paths + count);
	EXPECT_EQ(got, (std::vector<std::string>{"/lib", "/lib64", "/usr/lib", "/usr/lib64"}));
}

TEST(OsReadexec, FollowsTheExecutableLink)
{
	char buffer[PATH_MAX];
	vx_error error{};
	ASSERT_TRUE(vx_os_readexec(getpid(), buffer, sizeof buffer, &error)) << error.message;
	// The result must equal the /proc/self/exe link target read directly, since getpid names this
	// same process.
	EXPECT_EQ(std::string(buffer), std::filesystem::read_symlink("/proc/self/exe").string());
}

TEST(OsReadexec, Failures)
{
	std::string target = std::filesystem::read_symlink("/proc/self/exe").string();
	vx_error error{};
	char buffer[PATH_MAX];

	// A buffer exactly the target's length has no room for the NUL.
	std::vector<char> tight(target.size(), 'x');
	EXPECT_FALSE(vx_os_readexec(getpid(), tight.data(), tight.size(), &error));
	EXPECT_STREQ(error.message, "linked path exceeds maximum length");
	// The error field carries the target's length, which is the size that did not fit.
	EXPECT_EQ(error.error, target.size());

	error = {};
	std::vector<char> roomy(target.size() + 1, 'x');
	// One byte more is enough, because the result is NUL-terminated inside the buffer.
	EXPECT_TRUE(vx_os_readexec(getpid(), roomy.data(), roomy.size(), &error));
	EXPECT_EQ(std::string(roomy.data()), target);

	// No process has pid INT_MAX (pid_max is far lower).
	error = {};
	EXPECT_FALSE(vx_os_readexec(INT_MAX, buffer, sizeof buffer, &error));
	EXPECT_STREQ(error.message, "failed to follow executable link");
	// The missing process shows up as ENOENT from the link lookup.
	EXPECT_EQ(error.error, static_cast<uint64_t>(ENOENT));
}

// On Linux the adjustment reports success and leaves the address unchanged, whatever the first
// argument.
TEST(OsTlsAdjust, LeavesTheAddressAlone)
{
	uint64_t address = 0x7f0012345678;
	EXPECT_TRUE(vx_os_tls_adjust(0x1000, &address));
	EXPECT_EQ(address, 0x7f0012345678u);
}
