// The asset object as start-up leaves it.
#include <gtest/gtest.h>

#include "vx/asset.h"

namespace {

TEST(Asset, StartUpWithoutPathMakesEmptyObject)
{
	vx_config config{};
	config.random.set = true;
	config.random.seed = 1;
	ASSERT_TRUE(vx_init(&config));
	vx_asset *asset = vx_asset_monolithic_instance();
	EXPECT_EQ(asset->process, nullptr);
	EXPECT_EQ(asset->loaded, 0u);
	EXPECT_EQ(asset->files.n_file, 0u);
	// Even with no path, the file table has room for 16 files and the global cache array a
	// capacity of 4, with nothing in either.
	EXPECT_EQ(asset->files.file_capacity, 16u);
	EXPECT_EQ(vx_array_gvc_size(asset->globals.caches), 0u);
	EXPECT_EQ(asset->globals.caches->header.capacity, 4u);
	EXPECT_EQ(asset->globals.pending, nullptr);
	EXPECT_EQ(vx_asset_type_cache(asset), nullptr);
}

TEST(Asset, LoadSpecifiersAreQueuedNewestFirst)
{
	const char *cus[] = {"a.c", "b.c"};
	// n_load is 2, so the all-null second entry is queued as well; pending is newest first, so
	// that entry heads the list and libone.so follows it.
	vx_config_load loads[] = {{"libone.so", cus, 2}, {nullptr, nullptr, 0}};
	vx_config config{};
	config.random.set = true;
	config.map.load = loads;
	config.map.n_load = 2;
	ASSERT_TRUE(vx_init(&config));
	vx_asset_gv_record *r = vx_asset_monolithic_instance()->globals.pending;
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->object, nullptr);
	ASSERT_NE(r->next, nullptr);
	EXPECT_STREQ(r->next->object, "libone.so");
	EXPECT_NE(r->next->object, loads[0].object_name); // copied
	ASSERT_EQ(r->next->n_cu, 2u);
	EXPECT_STREQ(r->next->cus[1], "b.c");
	EXPECT_EQ(r->next->next, nullptr);
}

} // namespace
