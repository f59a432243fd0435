// The global-variable cache: built over a program and its libraries (C and
// C++, with and without dwz), written, attached and queried by symbol,
// unit and object; addresses compared with gdb. Hostile sections refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "asset_programs.h"
#include "byte_writer.h"
#include "elf_fixtures.h"
#include "vx/gvc.h"
#include "vx/so.h"

namespace {

using namespace vxi::test;
using namespace vxi::test::asset;

struct Found {
	std::string symbol, file, cu;
	uint64_t die_offset = 0;
	bool operator<(const Found &o) const
	{
		return std::tie(symbol, file, cu, die_offset) < std::tie(o.symbol, o.file, o.cu, o.die_offset);
	}
};

struct Cache {
	std::vector<uint8_t> bytes;
	vx_gvc_t gvc{};
	bool ok = false;
	explicit Cache(std::vector<uint8_t> b) : bytes(std::move(b)) { ok = vx_gvc_init(&gvc, nullptr, bytes.data(), bytes.size()); }
	~Cache() { vx_gvc_close(&gvc); }
	std::vector<Found> query(const char *object, const char *cu, const char *symbol, uint32_t flags = 1)
	{
		vx_gvc_iterator it;
		std::vector<Found> out;
		EXPECT_TRUE(vx_gvc_iterator_init(&it, &gvc, object, cu, symbol, flags));
		vx_gvc_iterator_entry e;
		while (vx_gvc_iterator_next(&it, &e)) {
			if (flags & 1) {
				EXPECT_TRUE(e.flags & VX_GVC_ENTRY_F_LOADED);
			}
			out.push_back({e.symbol, fs::path(e.path).filename().string(), fs::path(e.cu_name).filename().string(),
			    (e.flags & VX_GVC_ENTRY_F_LOADED) ? e.die->offset : 0});
		}
		vx_gvc_iterator_deinit(&it);
		return out;
	}
	std::set<std::string> symbols(const char *object, const char *cu, const char *symbol)
	{
		std::set<std::string> s;
		for (const Found &f : query(object, cu, symbol, 0))
			s.insert(f.symbol);
		return s;
	}
};

// Builds the section over the program and the libraries it needs (their
// asset_* units only), through an asset file beside the program.
// A custom directory is searched like an LD_LIBRARY_PATH entry.
std::vector<uint8_t> generate(const fs::path &program, uint32_t levels = 2, const fs::path &custom_dir = {})
{
	BfPtr bf = open_bf(program);
	EXPECT_NE(bf, nullptr);
	vx_gvc_context *ctx = vx_gvc_context_create(0);
	vx_so_resolver resolver;
	EXPECT_TRUE(vx_so_resolver_init(&resolver));
	resolver.levels = levels;
	if (!custom_dir.empty()) {
		EXPECT_TRUE(vx_so_resolver_custom_dir_add(&resolver, custom_dir.c_str()));
	}
	vx_array_cu *cus = nullptr;
	EXPECT_TRUE(vx_array_cu_create(&cus, 4));
	char *pattern = const_cast<char *>("asset_");
	EXPECT_TRUE(vx_array_cu_append(&cus, &pattern));
	EXPECT_TRUE(vx_gvc_bf(ctx, bf.get(), nullptr, &resolver, cus));
	fs::path asset = program.parent_path() / ".vx" / (program.filename().string() + ".vx");
	fs::create_directories(asset.parent_path());
	EXPECT_TRUE(write_asset(bf.get(), asset, {{2, 1, vx_gvc_size, vx_gvc_write, ctx}}));
	vx_array_cu_destroy(cus);
	vx_gvc_context_destroy(ctx);
	vx_so_resolver_destroy(&resolver);
	return section_bytes(asset, 2);
}

// The static address gdb reports for a global, or 0.
uint64_t gdb_address(const fs::path &file, const std::string &symbol)
{
	RunResult r = run("gdb -nx -batch -ex " + quote("info address " + symbol) + " " + quote(file.string()) + " 2>&1");
	size_t at = r.out.find("at address 0x");
	return at == std::string::npos ? 0 : std::stoull(r.out.substr(at + 11), nullptr, 16);
}

// The DW_OP_addr operand of a variable DIE's location, or 0.
uint64_t die_address(vx_dwarf_die *die)
{
	if (!(die->flags & VX_DWARF_DIE_F_LOCATION))
		return 0;
	const vx_dwarf_die_attr *v = die->cache.location.die;
	const auto *block = reinterpret_cast<const uint8_t *>(v->value);
	if (v->length != 9 || block[0] != 0x03)
		return 0;
	uint64_t a;
	memcpy(&a, block + 1, 8);
	return a;
}

class GlobalCache : public ::testing::TestWithParam<std::tuple<const char *, bool>> {
protected:
	void SetUp() override
	{
		init_library();
		auto [debug, dwz] = GetParam();
		ASSERT_TRUE(build_programs(dir_.path(), debug, progs_));
		if (dwz) {
			if (!have_tool("dwz"))
				GTEST_SKIP() << "dwz not installed";
			for (auto [a, b] : {std::pair{progs_.exe, progs_.lib}, std::pair{progs_.cxx_exe, progs_.cxx_lib}}) {
				fs::path common = dir_ / (a.filename().string() + ".alt");
				RunResult r = run("dwz -m " + quote(common.string()) + " -M " + quote(common.string()) + " " +
				    quote(a.string()) + " " + quote(b.string()));
				ASSERT_EQ(r.status, 0) << r.err;
			}
		}
	}
	TempDir dir_;
	Programs progs_;
};

TEST_P(GlobalCache, CProgramAndLibrary)
{
	Cache c(generate(progs_.exe));
	ASSERT_TRUE(c.ok);
	// Every global and thread-local of the program and its library, the
	// library's file-static one too; the extern declarations the program
	// uses are entries of its own unit.
	std::set<std::string> all = c.symbols(nullptr, nullptr, nullptr);
	for (const char *s : {"main_ptr", "main_global", "main_tls", "lib_counter", "lib_tls", "lib_hidden"})
		EXPECT_TRUE(all.count(s)) << s;
	std::vector<Found> counter = c.query(nullptr, nullptr, "lib_counter");
	std::set<std::string> files;
	for (const Found &f : counter) {
		EXPECT_EQ(f.symbol, "lib_counter");
		files.insert(f.file);
	}
	EXPECT_TRUE(files.count("libopq.so"));
	// By unit base name, by object, by both.
	EXPECT_EQ(c.symbols(nullptr, "asset_main.c", nullptr).count("main_global"), 1u);
	EXPECT_EQ(c.symbols(nullptr, "asset_main.c", nullptr).count("lib_hidden"), 0u);
	EXPECT_EQ(c.symbols(progs_.lib.c_str(), nullptr, nullptr),
	    (std::set<std::string>{"lib_counter", "lib_tls", "lib_hidden", "lib_pair"}));
	EXPECT_EQ(c.symbols(progs_.lib.c_str(), "asset_lib.c", "lib_tls"), (std::set<std::string>{"lib_tls"}));
	EXPECT_TRUE(c.symbols(progs_.exe.c_str(), "asset_lib.c", nullptr).empty());
	EXPECT_TRUE(c.symbols(nullptr, "other.c", nullptr).empty());
	EXPECT_TRUE(c.symbols(nullptr, "/no/asset_main.c", nullptr).empty());
	// Addresses of the loaded DIEs agree with gdb.
	if (!have_tool("gdb"))
		return;
	for (auto [file, symbol] : {std::pair{progs_.exe, "main_global"}, std::pair{progs_.lib, "lib_counter"},
	         std::pair{progs_.lib, "lib_hidden"}}) {
		SCOPED_TRACE(symbol);
		uint64_t expected = gdb_address(file, symbol);
		ASSERT_NE(expected, 0u);
		vx_gvc_iterator it;
		ASSERT_TRUE(vx_gvc_iterator_init(&it, &c.gvc, file.c_str(), nullptr, symbol, VX_GVC_ITER_F_LOAD));
		vx_gvc_iterator_entry e;
		ASSERT_TRUE(vx_gvc_iterator_next(&it, &e));
		EXPECT_EQ(die_address(e.die), expected);
		EXPECT_FALSE(vx_gvc_iterator_next(&it, &e));
		vx_gvc_iterator_deinit(&it);
	}
}

TEST_P(GlobalCache, CxxQualifiedNamesAndStaticMembers)
{
	Cache c(generate(progs_.cxx_exe));
	ASSERT_TRUE(c.ok);
	std::set<std::string> all = c.symbols(nullptr, nullptr, nullptr);
	for (const char *s : {"main_b", "ns::in_ns", "plus_global", "plus_tls", "ns::A::shared"})
		EXPECT_TRUE(all.count(s)) << s;
	// The static member defined in the library is found by its definition
	// (also when dwz moved its declaration to another unit or file).
	std::vector<Found> shared = c.query(progs_.cxx_lib.c_str(), nullptr, "ns::A::shared");
	ASSERT_EQ(shared.size(), 1u);
	BfPtr lib = open_bf(progs_.cxx_lib);
	vx_gvc_iterator it;
	ASSERT_TRUE(vx_gvc_iterator_init(&it, &c.gvc, progs_.cxx_lib.c_str(), nullptr, "ns::A::shared", VX_GVC_ITER_F_LOAD));
	vx_gvc_iterator_entry e;
	ASSERT_TRUE(vx_gvc_iterator_next(&it, &e));
	EXPECT_TRUE(e.die->flags & VX_DWARF_DIE_F_LOCATION);
	if (have_tool("gdb")) {
		EXPECT_EQ(die_address(e.die), gdb_address(progs_.cxx_lib, "ns::A::shared"));
	}
	vx_gvc_iterator_deinit(&it);
}

// Needed libraries come from the shared-object search: a library beside
// the program is found through the program's DT_RUNPATH, and one in a
// directory the program does not name only through a custom directory.
TEST(GlobalCacheSearch, NeededLibraryFoundThroughRunpathOrCustomDirectory)
{
	init_library();
	TempDir dir;
	Programs progs;
	ASSERT_TRUE(build_programs(dir.path(), "-gdwarf-5", progs));
	RunResult dyn = run("readelf -d " + quote(progs.exe.string()));
	ASSERT_NE(dyn.out.find("(RUNPATH)"), std::string::npos) << dyn.out;
	fs::path libs = dir / "elsewhere", bare = dir / "bare";
	fs::create_directories(libs);
	fs::create_directories(bare);
	fs::rename(progs.lib, libs / progs.lib.filename());
	RunResult r = run("cd " + quote(dir.path().string()) + " && gcc -gdwarf-5 -O0 asset_main.c -L" +
	    quote(libs.string()) + " -lopq -o " + quote((bare / "main").string()));
	ASSERT_EQ(r.status, 0) << r.err;
	ASSERT_EQ(run("readelf -d " + quote((bare / "main").string())).out.find("PATH)"), std::string::npos);

	struct Case {
		fs::path program, custom_dir;
		bool library_found;
	};
	fs::copy_file(libs / progs.lib.filename(), progs.lib);
	for (const Case &c : {Case{progs.exe, {}, true}, Case{bare / "main", {}, false}, Case{bare / "main", libs, true}}) {
		SCOPED_TRACE(c.program.string() + " with custom dir " + c.custom_dir.string());
		fs::remove_all(c.program.parent_path() / ".vx"); // a fresh asset file each time
		Cache cache(generate(c.program, 2, c.custom_dir));
		ASSERT_TRUE(cache.ok);
		std::set<std::string> all = cache.symbols(nullptr, nullptr, nullptr);
		EXPECT_TRUE(all.count("main_global"));
		// The program only declares the library's globals; its file-static
		// one comes from the library alone.
		EXPECT_EQ(all.count("lib_hidden"), c.library_found ? 1u : 0u);
		fs::path lib = c.custom_dir.empty() ? progs.lib : libs / progs.lib.filename();
		if (c.library_found) {
			EXPECT_EQ(cache.symbols(lib.c_str(), nullptr, nullptr).count("lib_hidden"), 1u);
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Builds, GlobalCache,
    ::testing::Combine(::testing::Values("-gdwarf-5", "-gdwarf-4"), ::testing::Bool()), [](const auto &info) {
	    return std::string("v") + std::string(std::get<0>(info.param)).substr(8) +
	        (std::get<1>(info.param) ? "_dwz" : "");
    });

// A hand-made cache of known layout: two files, three units, five entries.
struct Layout {
	std::string strtab;
	std::map<std::string, uint32_t> at;
	uint32_t s(const std::string &text)
	{
		auto it = at.find(text);
		if (it != at.end())
			return it->second;
		uint32_t o = static_cast<uint32_t>(strtab.size());
		strtab += text;
		strtab.push_back('\0');
		return at[text] = o;
	}
};

struct Crafted {
	// Overrides for hostile cases.
	uint32_t entry_cu = UINT32_MAX, reverse_value = UINT32_MAX, cu_file = UINT32_MAX, file_reverse = UINT32_MAX;
	uint32_t basename_value = UINT32_MAX, symbol_offset = UINT32_MAX;
	std::vector<uint8_t> bytes() const
	{
		Layout l;
		uint32_t pa = l.s("/a.so"), pb = l.s("/b.so");
		uint32_t c1 = l.s("src/x.c"), c2 = l.s("src/y.c"), c3 = l.s("z/x.c");
		uint32_t va = l.s("alpha"), vb = l.s("beta"), vg = l.s("gamma");
		ByteWriter<std::vector<uint8_t>> w;
		// Entries sorted by symbol: alpha(cu0), alpha(cu2), beta(cu1), gamma(cu0), gamma(cu2)
		struct E {
			uint32_t sym, cu;
		} entries[] = {{va, 0}, {va, 2}, {vb, 1}, {vg, 0}, {vg, 2}};
		// CUs sorted by name: src/x.c (file a), src/y.c (file a), z/x.c (file b)
		w.u32(2).u32(3).u32(5).u32(static_cast<uint32_t>(l.strtab.size()));
		auto file = [&](uint32_t path, uint32_t n, uint32_t rev) {
			w.u32(path);
			for (int i = 0; i < 24; i++)
				w.u8(0);
			w.u64(0).u32(n).u32(file_reverse != UINT32_MAX ? file_reverse : rev);
		};
		file(pa, 3, 0);
		file(pb, 2, 3);
		auto cu = [&](uint32_t f, uint32_t name, uint32_t base, uint32_t n, uint32_t rev) {
			w.u32(cu_file != UINT32_MAX ? cu_file : f).u32(name).u32(base).u64(0).u32(n).u32(rev);
		};
		cu(0, c1, c1 + 4, 2, 5);
		cu(0, c2, c2 + 4, 1, 7);
		cu(1, c3, c3 + 2, 2, 8);
		for (const E &e : entries)
			w.u32(symbol_offset != UINT32_MAX ? symbol_offset : e.sym).u32(entry_cu != UINT32_MAX ? entry_cu : e.cu).u64(0x10);
		// Per file: a = {0,2,3}, b = {1,4}; per CU: x={0,3}, y={2}, z/x={1,4}.
		for (uint32_t r : {0u, 2u, 3u, 1u, reverse_value != UINT32_MAX ? reverse_value : 4u, 0u, 3u, 2u, 1u, 4u})
			w.u32(r);
		// CUs by base name: x.c (0), x.c (2), y.c (1).
		for (uint32_t r : {0u, 2u, basename_value != UINT32_MAX ? basename_value : 1u})
			w.u32(r);
		for (char ch : l.strtab)
			w.u8(static_cast<uint8_t>(ch));
		return w.b;
	}
};

TEST(GlobalCacheSection, QueriesOverAKnownLayout)
{
	init_library();
	Cache c(Crafted{}.bytes());
	ASSERT_TRUE(c.ok);
	auto names = [&](const char *object, const char *cu, const char *symbol) {
		std::vector<std::string> out;
		for (const Found &f : c.query(object, cu, symbol, 0))
			out.push_back(f.symbol + "@" + f.cu);
		return out;
	};
	using V = std::vector<std::string>;
	EXPECT_EQ(names(nullptr, nullptr, "alpha"), (V{"alpha@x.c", "alpha@x.c"})); // the first entry can be returned
	EXPECT_EQ(names(nullptr, nullptr, "beta"), (V{"beta@y.c"}));
	EXPECT_EQ(names(nullptr, nullptr, "delta"), V{});
	EXPECT_EQ(names(nullptr, "x.c", nullptr).size(), 4u); // base name: both directories
	EXPECT_EQ(names(nullptr, "src/x.c", nullptr), (V{"alpha@x.c", "gamma@x.c"}));
	EXPECT_EQ(names(nullptr, "x.c", "gamma"), (V{"gamma@x.c", "gamma@x.c"}));
	EXPECT_EQ(names("/b.so", "x.c", nullptr), (V{"alpha@x.c", "gamma@x.c"}));
	EXPECT_EQ(names("/b.so", nullptr, nullptr), (V{"alpha@x.c", "gamma@x.c"}));
	EXPECT_EQ(names("/a.so", nullptr, "beta"), (V{"beta@y.c"}));
	EXPECT_EQ(names("/c.so", nullptr, nullptr), V{});
	uint32_t count = 0;
	const char **objects = vx_gvc_object_list(&c.gvc, &count);
	ASSERT_NE(objects, nullptr);
	ASSERT_EQ(count, 2u);
	EXPECT_STREQ(objects[0], "/a.so");
	EXPECT_STREQ(objects[1], "/b.so");
	free(objects);
}

TEST(GlobalCacheSection, AttachRefusesIndexesPastTheirCounts)
{
	init_library();
	struct Case {
		const char *name;
		std::vector<uint8_t> bytes;
		const char *message;
	};
	auto with = [](auto set) {
		Crafted c;
		set(c);
		return c.bytes();
	};
	std::vector<uint8_t> good = Crafted{}.bytes(), no_nul = good, short_data(good.begin(), good.end() - 1);
	no_nul.back() = 'x';
	std::vector<Case> cases = {
	    {"short header", std::vector<uint8_t>(12, 0), "too small for header"},
	    {"counts past the end", short_data, "too small for data specified in header"},
	    {"string table without NUL", no_nul, "does not end with null byte"},
	    {"entry CU past its count", with([](Crafted &c) { c.entry_cu = 3; }), "out-of-bounds"},
	    {"CU file past its count", with([](Crafted &c) { c.cu_file = 2; }), "out-of-bounds"},
	    {"reverse entry past the entries", with([](Crafted &c) { c.reverse_value = 5; }), "out-of-bounds"},
	    {"base-name CU past the units", with([](Crafted &c) { c.basename_value = 3; }), "out-of-bounds"},
	    {"file list past the region", with([](Crafted &c) { c.file_reverse = 4; }), "out-of-bounds"},
	    {"symbol past the string table", with([](Crafted &c) { c.symbol_offset = 1000; }), "out-of-bounds"},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		LogCapture log;
		Cache c(k.bytes);
		EXPECT_FALSE(c.ok);
		EXPECT_TRUE(LogCapture::contains(k.message)) << LogCapture::text();
	}
	Cache empty(std::vector<uint8_t>(16, 0));
	EXPECT_TRUE(empty.ok);
	EXPECT_TRUE(empty.query(nullptr, nullptr, nullptr).empty());
}

} // namespace
