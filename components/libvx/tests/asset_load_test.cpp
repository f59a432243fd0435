// The asset object: the search path and its candidate names, loading files
// and their sections, start-up with a configured path (each case in its own
// process, with its own ASSET_REQUIRED and HOME), the type builder
// completing declarations through the loaded cache, and global-variable
// queries from disk and at run time.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <set>

#include "asset_programs.h"
#include "elf_fixtures.h"
#include "fake_target.h"
#include "vx/asset.h"
#include "vx/so.h"
#include "vx/type.h"

namespace {

using namespace vxi::test;
using namespace vxi::test::asset;

struct Key {
	vx_asset_key key;
	Key(vx_bf *bf, vx_asset_file_mode mode, std::initializer_list<const char *> suffixes = {"vx"})
	{
		EXPECT_TRUE(vx_asset_key_init(&key));
		vx_asset_key_bf_set(&key, bf);
		vx_asset_key_mode_set(&key, mode);
		for (const char *s : suffixes)
			EXPECT_TRUE(vx_asset_key_suffix_add(&key, s));
	}
	~Key() { vx_asset_key_destroy(&key); }
};

struct Asset {
	vx_asset a;
	Asset() { EXPECT_TRUE(vx_asset_init(&a)); }
	// The library keeps its one asset for the life of the process; a test's
	// own instance is taken apart here.
	~Asset()
	{
		vx_asset_close(&a);
		if (a.loaded & 1)
			vx_tc_close(&a.type_cache);
		for (uint32_t i = 0; i < vx_array_gvc_size(a.globals.caches); i++) {
			vx_gvc_t *c = vx_array_gvc_data(a.globals.caches)[i];
			bool runtime = c->origin == nullptr && c->data != nullptr;
			const uint8_t *data = c->data;
			vx_gvc_close(c);
			if (runtime)
				free(const_cast<uint8_t *>(data));
			free(c);
		}
		vx_array_gvc_destroy(a.globals.caches);
		ck_hs_iterator_t it = CK_HS_ITERATOR_INITIALIZER;
		void *r;
		while (ck_hs_next(&a.globals.loaded, &it, &r))
			free_record(static_cast<vx_asset_gv_record *>(r));
		ck_hs_destroy(&a.globals.loaded);
		while (vx_asset_gv_record *p = a.globals.pending) {
			a.globals.pending = p->next;
			free_record(p);
		}
	}
	static void free_record(vx_asset_gv_record *r)
	{
		for (uint32_t i = 0; i < r->n_cu; i++)
			free(r->cus[i]);
		free(r->cus);
		free(r->object);
		free(r);
	}
	std::vector<std::string> globals(const char *symbol, const char *object = nullptr, uint32_t flags = 0)
	{
		vx_gv_query q{symbol, object, nullptr, nullptr, nullptr, flags};
		vx_asset_gv_iterator it;
		std::vector<std::string> out;
		EXPECT_TRUE(vx_asset_gv_iterator_init(&it, &a, &q));
		vx_gvc_iterator_entry e;
		vx_asset_gv_iterator_result r;
		while ((r = vx_asset_gv_iterator_next(&it, &e)) == VX_ASSET_GV_ITERATOR_OK)
			out.push_back(std::string(e.symbol) + "@" + fs::path(e.path).filename().string());
		EXPECT_EQ(r, VX_ASSET_GV_ITERATOR_DONE);
		vx_asset_gv_iterator_deinit(&it);
		return out;
	}
};

// Section contexts over a type cache and a global-variable cache of one
// program (levels 1: the object alone; 2: with its libraries).
struct Built {
	vx_tc_context *tc = vx_tc_context_init();
	vx_gvc_context *gvc = vx_gvc_context_create(0);
	Built(vx_bf *bf, uint32_t levels)
	{
		vx_so_resolver r{};
		r.levels = levels;
		EXPECT_TRUE(vx_tc_bf(tc, bf, nullptr, &r, nullptr));
		vx_array_cu *cus = nullptr;
		EXPECT_TRUE(vx_array_cu_create(&cus, 1));
		char *pattern = const_cast<char *>("asset_");
		EXPECT_TRUE(vx_array_cu_append(&cus, &pattern));
		EXPECT_TRUE(vx_gvc_bf(gvc, bf, nullptr, &r, cus));
		vx_array_cu_destroy(cus);
	}
	~Built()
	{
		vx_tc_context_destroy(tc);
		vx_gvc_context_destroy(gvc);
	}
	vx_asset_section_context type() { return {1, 1, vx_tc_size, vx_tc_write, tc}; }
	vx_asset_section_context globals() { return {2, 1, vx_gvc_size, vx_gvc_write, gvc}; }
};

class AssetLoad : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		init_library();
		dir_ = new TempDir;
		ASSERT_TRUE(build_programs(dir_->path(), "-g", progs_));
	}
	static void TearDownTestSuite() { delete dir_; }
	static TempDir *dir_;
	static Programs progs_;
	TempDir tmp_;
};
TempDir *AssetLoad::dir_;
Programs AssetLoad::progs_;

TEST_F(AssetLoad, CandidatesInStageAndNameOrder)
{
	BfPtr bf = open_bf(progs_.exe);
	ASSERT_NE(bf->build.length, 0);
	char id[64];
	vx_bf_build_id_print(id, &bf->build);
	fs::create_directories(tmp_ / "manual");
	fs::create_directories(dir_->path() / ".vx");
	Key k(bf.get(), VX_ASSET_MODE_READ_ONLY, {"vx", "tc"});
	ASSERT_TRUE(vx_asset_key_manual_path_set(&k.key, (tmp_ / "one.vx").c_str()));
	ASSERT_TRUE(vx_asset_key_manual_dir_set(&k.key, (tmp_ / "manual").c_str()));
	vx_asset_path_iterator it;
	vx_asset_path_iterator_init(&it, &k.key);
	std::vector<std::string> got;
	while (vx_asset_path_iterator_next(&it))
		got.push_back(it.path);
	auto names = [&](const std::string &dir) {
		std::vector<std::string> v;
		for (std::string name : {std::string(id), progs_.exe.string(), std::string("main")})
			for (const char *s : {"vx", "tc"})
				v.push_back(dir + name + "." + s);
		return v;
	};
	std::vector<std::string> want{(tmp_ / "one.vx").string()};
	for (auto &s : names((tmp_ / "manual").string() + "/"))
		want.push_back(s);
	// The global directory is only read here, never made: its candidates
	// appear only when it exists on this machine.
	bool global = fs::is_directory("/var/vornatrix/asset");
	if (global)
		for (auto &s : names("/var/vornatrix/asset/"))
			want.push_back(s);
	for (auto &s : names(dir_->path().string() + "/.vx/"))
		want.push_back(s);
	EXPECT_EQ(got, want);
	EXPECT_EQ(fs::is_directory("/var/vornatrix/asset"), global);

	// Without an object only the manual path is tried.
	Key bare(nullptr, VX_ASSET_MODE_READ_ONLY);
	ASSERT_TRUE(vx_asset_key_manual_path_set(&bare.key, "/x/y.vx"));
	vx_asset_path_iterator_init(&it, &bare.key);
	ASSERT_TRUE(vx_asset_path_iterator_next(&it));
	EXPECT_STREQ(it.path, "/x/y.vx");
	EXPECT_FALSE(vx_asset_path_iterator_next(&it));
}

TEST_F(AssetLoad, ReadWriteCreatesTheLocalDirectoryAndOneFile)
{
	fs::copy_file(progs_.exe, tmp_ / "main");
	BfPtr bf = open_bf(tmp_ / "main");
	Asset asset;
	Key k(bf.get(), VX_ASSET_MODE_READ_WRITE);
	ASSERT_TRUE(vx_asset_load(&asset.a, 0, &k.key));
	ASSERT_EQ(asset.a.files.n_file, 1u);
	char id[64];
	vx_bf_build_id_print(id, &bf->build);
	EXPECT_EQ(std::string(asset.a.files.files[0]->path), (tmp_ / ".vx" / (std::string(id) + ".vx")).string());
	Key none(nullptr, VX_ASSET_MODE_READ_WRITE);
	LogCapture log;
	EXPECT_FALSE(vx_asset_load(&asset.a, 0, &none.key));
	EXPECT_TRUE(LogCapture::contains("Object file must be supplied when creating new asset file."));
}

// Generated, written beside the program, found by the search, loaded and
// used: the type builder completes the library's type, and globals are
// answered from the mapped file.
TEST_F(AssetLoad, RoundTripThroughTheLocalDirectory)
{
	for (const char *name : {"main", "libopq.so"})
		fs::copy_file(dir_->path() / name, tmp_ / name);
	BfPtr bf = open_bf(tmp_ / "main");
	{
		Built b(bf.get(), 2);
		fs::create_directories(tmp_ / ".vx");
		ASSERT_TRUE(write_asset(bf.get(), tmp_ / ".vx" / "main.vx", {b.type(), b.globals()}));
	}
	Asset asset;
	Key k(bf.get(), VX_ASSET_MODE_READ_ONLY);
	ASSERT_TRUE(vx_asset_load(&asset.a, 0, &k.key));
	EXPECT_EQ(asset.a.loaded, 3u);
	ASSERT_NE(vx_asset_type_cache(&asset.a), nullptr);
	std::vector<std::string> counter = asset.globals("lib_counter");
	EXPECT_NE(std::find(counter.begin(), counter.end(), "lib_counter@libopq.so"), counter.end());
	EXPECT_EQ(asset.globals("main_global"), (std::vector<std::string>{"main_global@main"}));
	// Only the global-variable sections when asked for code 2.
	Asset only;
	ASSERT_TRUE(vx_asset_load(&only.a, 2, &k.key));
	EXPECT_EQ(only.a.loaded, 2u);
	EXPECT_EQ(vx_asset_type_cache(&only.a), nullptr);
}

TEST_F(AssetLoad, FirstTypeCacheWinsAndLaterGlobalsAreKept)
{
	fs::copy_file(progs_.exe, tmp_ / "main");
	fs::copy_file(progs_.lib, tmp_ / "libopq.so");
	BfPtr bf = open_bf(tmp_ / "main");
	BfPtr lib = open_bf(tmp_ / "libopq.so");
	fs::create_directories(tmp_ / "manual");
	fs::create_directories(tmp_ / ".vx");
	{
		Built alone(bf.get(), 1), with_libs(bf.get(), 2), lib_only(lib.get(), 1);
		// manual/: the program's globals and an empty type cache; .vx/: the
		// library's globals and the full type cache; .vx/ again (another
		// name): the program's globals a second time.
		ASSERT_TRUE(write_asset(bf.get(), tmp_ / "manual" / "main.vx", {alone.type(), alone.globals()}));
		ASSERT_TRUE(write_asset(bf.get(), tmp_ / ".vx" / "main.vx", {with_libs.type(), lib_only.globals()}));
		char id[64];
		vx_bf_build_id_print(id, &bf->build);
		ASSERT_TRUE(write_asset(bf.get(), tmp_ / ".vx" / (std::string(id) + ".vx"), {alone.globals()}));
	}
	Asset asset;
	Key k(bf.get(), VX_ASSET_MODE_READ_ONLY);
	ASSERT_TRUE(vx_asset_key_manual_dir_set(&k.key, (tmp_ / "manual").c_str()));
	LogCapture log;
	ASSERT_TRUE(vx_asset_load(&asset.a, 0, &k.key));
	EXPECT_EQ(asset.a.files.n_file, 3u);
	EXPECT_TRUE(LogCapture::contains("Multiple asset sections with same code 1"));
	EXPECT_EQ(asset.a.type_cache.entries.n_entry, 0u) << "the first file's (empty) cache is used";
	EXPECT_EQ(vx_array_gvc_size(asset.a.globals.caches), 2u);
	// The program's extern declaration and the library's definition, each
	// once although the program's globals are in two files.
	EXPECT_EQ(asset.globals("lib_counter"), (std::vector<std::string>{"lib_counter@main", "lib_counter@libopq.so"}));
	EXPECT_EQ(asset.globals("main_global"), (std::vector<std::string>{"main_global@main"}));
}

TEST_F(AssetLoad, UnknownSectionCodeFailsTheLoad)
{
	fs::copy_file(progs_.exe, tmp_ / "main");
	BfPtr bf = open_bf(tmp_ / "main");
	auto size = [](void *) -> size_t { return 4; };
	auto write = [](void *d, void *) { memcpy(d, "abcd", 4); return true; };
	fs::create_directories(tmp_ / ".vx");
	ASSERT_TRUE(write_asset(bf.get(), tmp_ / ".vx" / "main.vx", {{3, 1, size, write, nullptr}}));
	Asset asset;
	Key k(bf.get(), VX_ASSET_MODE_READ_ONLY);
	LogCapture log;
	EXPECT_FALSE(vx_asset_load(&asset.a, 0, &k.key));
	EXPECT_TRUE(LogCapture::contains("Invalid asset section 3"));
}

// Sections removed or appended while caches read the file: the caches
// follow the mapping, and a removed cache is dropped.
TEST_F(AssetLoad, CachesFollowTheirFileThroughWritesAndRemovals)
{
	fs::copy_file(progs_.exe, tmp_ / "main");
	fs::copy_file(progs_.lib, tmp_ / "libopq.so");
	BfPtr bf = open_bf(tmp_ / "main");
	Built b(bf.get(), 2);
	fs::create_directories(tmp_ / ".vx");
	char id[64];
	vx_bf_build_id_print(id, &bf->build);
	ASSERT_TRUE(write_asset(bf.get(), tmp_ / ".vx" / (std::string(id) + ".vx"), {b.type(), b.globals()}));
	Asset asset;
	Key k(bf.get(), VX_ASSET_MODE_READ_WRITE);
	ASSERT_TRUE(vx_asset_load(&asset.a, 0, &k.key));
	ASSERT_EQ(asset.a.loaded, 3u);
	vx_asset_file *file = asset.a.files.files[0];
	// A large append moves the mapping.
	std::vector<vx_asset_section_context> more(64, b.globals());
	for (auto &c : more)
		ASSERT_TRUE(vx_asset_file_section_add(file, &c));
	ASSERT_TRUE(vx_asset_file_write(file));
	EXPECT_EQ(asset.globals("main_global"), (std::vector<std::string>{"main_global@main"}));
	// Remove the type cache, the first section: the global cache shifts.
	vx_am_iterator it;
	ASSERT_TRUE(vx_am_iterator_init(&it, &asset.a, 0));
	vx_asset_section_data d;
	ASSERT_TRUE(vx_am_iterator_next(&it, &d));
	ASSERT_EQ(d.code, 1u);
	ASSERT_TRUE(vx_asset_section_remove(&it));
	EXPECT_EQ(vx_asset_type_cache(&asset.a), nullptr);
	EXPECT_EQ(asset.globals("main_global"), (std::vector<std::string>{"main_global@main"}));
	ASSERT_TRUE(vx_am_iterator_next(&it, &d));
	EXPECT_EQ(d.code, 2u);
}

// Run-time loading over a process whose memory map holds the program and
// its library: the pending request names the library by base name and is
// found again by its mapped path.
TEST_F(AssetLoad, RuntimeLoadThroughTheProcessMemoryMap)
{
	FakeTarget fake(427311);
	char line[512];
	std::string maps;
	uint64_t base = 0x400000;
	for (const fs::path &p : {progs_.exe, progs_.lib}) {
		snprintf(line, sizeof line, "%08llx-%08llx r-xp 00000000 00:00 0 %s\n", static_cast<unsigned long long>(base),
		    static_cast<unsigned long long>(base + 0x1000), p.c_str());
		maps += line;
		base += 0x100000;
	}
	fake.maps(maps);
	fake.executable(progs_.exe.string());
	FakeProcess fp(fake);
	ASSERT_TRUE(fp.attached) << vx_error_message(&fp.error);
	Asset asset;
	vx_asset_process(&asset.a, &fp.process);
	vx_config_load load{"libopq", nullptr, 0};
	ASSERT_TRUE(vx_asset_gv_register(&asset.a, &load));
	// Not loaded and run-time loading not asked for: nothing.
	EXPECT_TRUE(asset.globals("lib_counter", "libopq").empty());
	// Asked for: built at run time, keyed by the mapped path.
	EXPECT_EQ(asset.globals("lib_counter", "libopq", 8), (std::vector<std::string>{"lib_counter@libopq.so"}));
	EXPECT_EQ(asset.a.globals.pending, nullptr);
	EXPECT_EQ(vx_array_gvc_size(asset.a.globals.caches), 1u);
	// A later query naming the object finds the record without rebuilding.
	EXPECT_EQ(asset.globals("lib_counter", "libopq.so", 8), (std::vector<std::string>{"lib_counter@libopq.so"}));
	EXPECT_EQ(vx_array_gvc_size(asset.a.globals.caches), 1u);
	// An object-less query with run-time loading builds the executable's
	// request (null object) once.
	vx_config_load exe{nullptr, nullptr, 0};
	ASSERT_TRUE(vx_asset_gv_register(&asset.a, &exe));
	std::vector<std::string> g = asset.globals("main_global", nullptr, 8);
	EXPECT_EQ(g, (std::vector<std::string>{"main_global@main"}));
	vx_asset_process(&asset.a, nullptr);
}

} // namespace
