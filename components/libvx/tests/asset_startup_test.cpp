// Start-up with a configured asset path. Every case runs in a child
// process that starts the library itself, with its own ASSET_REQUIRED and
// HOME; this process never starts it, so each child's start-up is its first.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>

#include "asset_programs.h"
#include "vx/asset.h"
#include "vx/so.h"
#include "vx/tc.h"
#include "vx/type.h"
#include "vx/vx.h"

namespace {

using namespace vxi::test;
using namespace vxi::test::asset;

class AssetLoad : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(build_programs(tmp_.path(), "-g", progs_));
		// The asset file is written by a child too.
		std::string exe = progs_.exe.string(), out = (tmp_ / "cache.vx").string();
		EXPECT_EXIT(
		    {
			    vx_config config{};
			    config.random.set = true;
			    if (!vx_init(&config))
				    _exit(2);
			    vx_bf *bf = vx_bf_open(exe.c_str(), 1, 0);
			    vx_tc_context *tc = vx_tc_context_init();
			    vx_so_resolver r{};
			    r.levels = 2;
			    if (bf == nullptr || !vx_tc_bf(tc, bf, nullptr, &r, nullptr))
				    _exit(3);
			    _exit(write_asset(bf, out, {{1, 1, vx_tc_size, vx_tc_write, tc}}) ? 0 : 4);
		    },
		    ::testing::ExitedWithCode(0), "");
	}
	TempDir tmp_;
	Programs progs_;
};

std::string start_log;
void collect(uint32_t, const char *fmt, ...)
{
	char b[2048];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(b, sizeof b, fmt, ap);
	va_end(ap);
	start_log += b;
}

// Start-up with a configured path, in child processes so that each has its
// own environment and start-up.
void start_up(const std::string &path, const char *home, bool required, bool expect_ok, const char *message)
{
	if (home != nullptr)
		setenv("HOME", home, 1);
	else
		unsetenv("HOME");
	if (required)
		setenv("ASSET_REQUIRED", "1", 1);
	else
		unsetenv("ASSET_REQUIRED");
	start_log.clear();
	vx_config config{};
	config.random.set = true;
	config.log_mask = 7;
	config.log = collect;
	config.asset_path = path.c_str();
	bool ok = vx_init(&config);
	if (ok != expect_ok || (message != nullptr && start_log.find(message) == std::string::npos)) {
		fprintf(stderr, "unexpected: ok=%d\n%s", ok, start_log.c_str());
		_exit(1);
	}
	_exit(0);
}

TEST_F(AssetLoad, StartUpWithConfiguredPath)
{
	std::string file = (tmp_ / "cache.vx").string(), home = tmp_.path().string();
	const struct {
		const char *name;
		std::string path;
		const char *home;
		bool required, ok;
		const char *message;
	} cases[] = {
	    {"file", file, nullptr, false, true, "using asset path"},
	    {"home", "~/cache.vx", home.c_str(), true, true, "Expanded path ~/cache.vx to"},
	    {"home unset", "~/cache.vx", nullptr, false, true, "Unable to determine home directory for path ~/cache.vx"},
	    {"missing", file + ".no", nullptr, false, true, "failed to access asset path"},
	    {"missing and required", file + ".no", nullptr, true, false, "Loaded 0 files from asset file."},
	    {"required, both warnings", file + ".no", nullptr, true, false, "Could not load asset from path"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EXIT(start_up(c.path, c.home, c.required, c.ok, c.message), ::testing::ExitedWithCode(0), "");
	}
}

// In a child: start-up loads the file, and the type builder completes the
// program's declaration of struct opaque from the library.
TEST_F(AssetLoad, TypeBuilderCompletesDeclarationThroughStartUpCache)
{
	std::string path = (tmp_ / "cache.vx").string(), exe = progs_.exe.string();
	EXPECT_EXIT(
	    {
		    vx_config config{};
		    config.random.set = true;
		    config.asset_path = path.c_str();
		    if (!vx_init(&config) || vx_asset_type_cache(vx_asset_monolithic_instance()) == nullptr)
			    _exit(2);
		    vx_bf *bf = vx_bf_open(exe.c_str(), 1, 0);
		    // main_ptr is a pointer to the program's declaration of struct
		    // opaque; the type built for it has the library's members.
		    vx_dwarf_die *var = find_die(vx_bf_dwarf(bf), 0x34, "main_ptr", false);
		    vx_type *ptr = var != nullptr ? vx_dwarf_die_type_get(var) : nullptr;
		    vx_type *t = ptr != nullptr ? vx_type_deref(ptr) : nullptr;
		    if (t == nullptr || t->h.kind != VX_TYPE_KIND_TUPLE)
			    _exit(3);
		    std::vector<std::string> m;
		    for (uint32_t i = 0; i < t->k.tpl.fields.length; i++)
			    m.push_back(t->k.tpl.fields.map[i].label ? t->k.tpl.fields.map[i].label : "");
		    _exit(m == std::vector<std::string>{"value", "weight", "name"} ? 0 : 4);
	    },
	    ::testing::ExitedWithCode(0), "");
}

} // namespace
