// A library loaded twice, by dlopen and by dlmopen into a new linker
// namespace (which maps a libc of its own too), in kernel and gcore cores
// and live processes, against gdb (-p): every frame's function in either
// copy, and lookups by name (symbols as the thread library asks for them,
// global variables) answering with the base namespace's copy, which the
// program itself reports. A program with the library loaded once is the
// control.
#include <gtest/gtest.h>

#include <proc_service.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core_fixtures.h"
#include "elf_fixtures.h"
#include "frame_oracle.h"
#include "frame_stack.h"
#include "live_child.h"
#include "vx/gv.h"
#include "vx/asset.h"
#include "vx/pmap.h"
#include "vx/resolve.h"
#include "vx/variable.h"
#include "vx/vx.h"

using namespace vxi::test;
namespace fs = std::filesystem;

namespace {

// The report a program writes once it is where the test looks at it: the
// base copy's dup_entry and dup_counter, libc's pause.
const char *const kPublish = R"(
static void publish(const char *ready, const char *text)
{
	char tmp[4096];
	snprintf(tmp, sizeof tmp, "%s.tmp", ready);
	FILE *f = fopen(tmp, "w");
	if (f) { fputs(text, f); fclose(f); rename(tmp, ready); }
}
)";

const char *const kLibSource = R"(#include <stdio.h>
#include <unistd.h>
volatile int *volatile null_pointer;
int dup_counter;
volatile int dup_sink;
PUBLISH
__attribute__((noinline)) int dup_leaf(int crash, const char *ready, const char *text)
{
	publish(ready, text);
	if (crash)
		*null_pointer = dup_counter;
	for (;;)
		pause();
	return dup_sink;
}
__attribute__((noinline)) int dup_mid(int crash, const char *ready, const char *text)
{
	return dup_leaf(crash, ready, text) + dup_sink;
}
int dup_entry(int crash, const char *ready, const char *text)
{
	return dup_mid(crash, ready, text) * 2 + dup_sink;
}
)";

// argv: READY, a thread count (unused), the mode: "base" or "ns" (the
// library loaded twice, entered in that copy), "once" (loaded once) or
// "libc" (only libc loaded again, waiting in the base one); a fourth word
// makes the library's leaf crash. The library is $DUP_LIB.
const char *const kMainSource = R"(#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
PUBLISH
typedef int (*entry_fn)(int, const char *, const char *);
volatile int main_sink;
__attribute__((noinline)) int call_in(entry_fn f, int crash, const char *ready, const char *text)
{
	return f(crash, ready, text) + main_sink;
}
__attribute__((noinline)) int wait_in_libc(const char *ready, const char *text)
{
	publish(ready, text);
	for (;;)
		pause();
	return main_sink;
}
int main(int argc, char **argv)
{
	if (argc < 4)
		return 2;
	const char *mode = argv[3];
	char text[256];
	if (strcmp(mode, "libc") == 0) {
		if (!dlmopen(LM_ID_NEWLM, "libc.so.6", RTLD_NOW))
			return 3;
		snprintf(text, sizeof text, "0 0 %p", (void *)&pause);
		return wait_in_libc(argv[1], text);
	}
	const char *lib = getenv("DUP_LIB");
	void *base = lib ? dlopen(lib, RTLD_NOW) : NULL, *other = base;
	if (base && strcmp(mode, "once") != 0)
		other = dlmopen(LM_ID_NEWLM, lib, RTLD_NOW);
	if (!base || !other)
		return 4;
	*(int *)dlsym(base, "dup_counter") = 11;
	if (other != base)
		*(int *)dlsym(other, "dup_counter") = 22;
	snprintf(text, sizeof text, "%p %p %p", dlsym(base, "dup_entry"), dlsym(base, "dup_counter"), (void *)&pause);
	entry_fn f = (entry_fn)dlsym(strcmp(mode, "ns") == 0 ? other : base, "dup_entry");
	return call_in(f, argc > 4, argv[1], text);
}
)";

std::string with_publish(std::string source)
{
	return source.replace(source.find("PUBLISH"), 7, kPublish);
}

struct Build {
	fs::path program, library;
};

// The program and its library at an optimisation level, once per level.
const Build &build(const TempDir &dir, const std::string &opt)
{
	static std::map<std::string, Build> built;
	auto it = built.find(dir.path().string() + opt);
	if (it != built.end())
		return it->second;
	Build b{fs::canonical(dir.path()) / ("namespaces" + opt), fs::canonical(dir.path()) / ("libdup" + opt + ".so")};
	EXPECT_TRUE(compile("gcc", with_publish(kLibSource), "-g " + opt + " -fPIC -shared", b.library));
	EXPECT_TRUE(compile("gcc", with_publish(kMainSource), "-g " + opt + " -ldl", b.program));
	return built[dir.path().string() + opt] = b;
}

// The library copied for one process (the asset object keeps what it
// indexed of a path for the next process that maps it); when symlinked,
// named through a link to its directory, so that the dynamic linker names
// it by the link and the kernel by the real path.
fs::path library_copy(const Build &b, const fs::path &work, bool symlinked = false)
{
	fs::path real = work / "real";
	fs::create_directories(real);
	fs::copy_file(b.library, real / "libdup.so", fs::copy_options::overwrite_existing);
	if (!symlinked)
		return real / "libdup.so";
	fs::create_directory_symlink(real, work / "via");
	return work / "via" / "libdup.so";
}

// What the program reported: the base copy's dup_entry and dup_counter
// (0 in the libc mode) and libc's pause.
struct Report {
	uint64_t entry = 0, counter = 0, pause = 0;
};
Report report_of(const fs::path &ready)
{
	Report r;
	std::ifstream in(ready);
	in >> std::hex >> r.entry >> r.counter >> r.pause;
	EXPECT_NE(r.pause, 0u) << "no report in " << ready;
	return r;
}

// The lookups by name answer with the base namespace's copy: a symbol as
// the thread library asks for it, and a global variable through the asset
// index (its address and its value, which differs between the copies).
void expect_base_copy_by_name(vx_process *process, const Report &r)
{
	psaddr_t pause = nullptr;
	EXPECT_EQ(ps_pglobal_lookup(reinterpret_cast<ps_prochandle *>(process), "libc.so.6", "pause", &pause), PS_OK);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(pause), r.pause) << "libc's pause";
	if (r.entry == 0)
		return;
	vx_pmap *map = vx_pmap_get(process, VX_PMAP_EXECUTABLE);
	uint64_t entry = 0;
	EXPECT_NE(vx_pmap_symbol_name(map, "libdup", "dup_entry", nullptr, nullptr, &entry), nullptr);
	EXPECT_EQ(entry, r.entry) << "dup_entry";

	vx_asset_process(vx_asset_monolithic_instance(), process);
	vx_config_load load{"libdup", nullptr, 0};
	ASSERT_TRUE(vx_gv_register(&load));
	vx_gv_resolver resolver{};
	vx_gv_query q{"dup_counter", "libdup", nullptr, nullptr, nullptr, VX_GV_QUERY_F_ASSET | VX_GV_QUERY_F_RUNTIME};
	EXPECT_EQ(vx_gv_resolve(&resolver, process, &q, 1, 0), VX_GV_SUCCESS);
	vx_gv_resolver_iterator it;
	vx_gv_resolver_iterator_init(&it, &resolver, VX_GV_ITER_GLOBAL);
	vx_variable *v = nullptr;
	ASSERT_TRUE(vx_gv_resolver_iterator_next(&it, &v, nullptr));
	EXPECT_EQ(v->address, r.counter) << "dup_counter";
	EXPECT_TRUE(vx_variable_value(v));
	EXPECT_EQ(v->value.v.ll, 11) << "the base copy's value";
	vx_gv_resolver_deinit(&resolver);
	vx_asset_process(vx_asset_monolithic_instance(), nullptr);
}

TEST(CoreNamespaces, CrashInEitherCopyWalksAndNamesAsGdb)
{
	if (!have_tool("gdb") || !have_tool("gcore"))
		GTEST_SKIP() << "gdb and gcore are needed";
	init_library();
	const struct {
		const char *opt, *mode;
		bool gcore; // else the kernel's core of the crash
		bool symlinked = false;
	} cases[] = {
	    {"-O0", "base", false}, {"-O0", "ns", false}, {"-O2", "base", false}, {"-O2", "ns", false},
	    {"-O2", "ns", true}, {"-O0", "base", true}, {"-O2", "base", false, true}, {"-O2", "ns", false, true},
	    {"-O0", "once", false},
	};
	TempDir dir;
	for (const auto &c : cases) {
		std::string name = std::string(c.opt) + " " + c.mode + (c.gcore ? " gcore" : " kernel") +
		    (c.symlinked ? " symlinked" : "");
		SCOPED_TRACE(name);
		const Build &b = build(dir, c.opt);
		std::string folder = name;
		std::replace(folder.begin(), folder.end(), ' ', '_');
		fs::path work = dir / folder;
		fs::create_directories(work);
		fs::path ready = work / "ready", lib = library_copy(b, work, c.symlinked);
		std::string why;
		std::optional<fs::path> core;
		if (c.gcore) {
			LiveChild child;
			ASSERT_TRUE(child.start(b.program, 0, c.mode, {"env", "DUP_LIB=" + lib.string()}));
			ASSERT_TRUE(proc_wait_state(child.pid(), 'S', 5000));
			fs::copy_file(child.ready(), ready);
			core = gcore_of(child.pid(), work / "gcore", &why);
		} else {
			core = kernel_core(work, b.program, {ready.string(), "0", c.mode, "crash"}, &why,
			    quote("DUP_LIB=" + lib.string()));
		}
		if (!core)
			GTEST_SKIP() << why;
		Report r = report_of(ready);
		std::vector<std::string> gdb =
		    functions_of(gdb_batch(b.program, *core, {"set backtrace past-main on", "echo @@\\n", "bt"}));
		CoreProcess cp(*core, b.program);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		EXPECT_EQ(our_functions(&cp.process), gdb);
		EXPECT_GE(gdb.size(), 5u);
		expect_base_copy_by_name(&cp.process, r);
	}
}

class LiveNamespaces : public ::testing::Test, protected LiveSession {
protected:
	void TearDown() override { close(); }
};

TEST_F(LiveNamespaces, ParkedInEitherCopyWalksAndNamesAsGdbP)
{
	if (!have_tool("gdb"))
		GTEST_SKIP() << "gdb is needed";
	init_library();
	TempDir dir;
	const Build &b = build(dir, "-O0");
	for (const char *mode : {"base", "ns", "libc", "once"}) {
		SCOPED_TRACE(mode);
		fs::path work = dir / (std::string("live") + mode);
		fs::create_directories(work);
		LiveChild child;
		ASSERT_TRUE(child.start(b.program, 0, mode, {"env", "DUP_LIB=" + library_copy(b, work).string()}));
		ASSERT_TRUE(proc_wait_state(child.pid(), 'S', 5000));
		Report r = report_of(child.ready());
		vx_error error{};
		ASSERT_TRUE(attach(child.pid(), error)) << vx_error_message(&error);
		std::vector<std::string> ours = our_functions(&process_);
		expect_base_copy_by_name(&process_, r);
		close();
		std::string gdb;
		EXPECT_EQ(ours, gdb_p_functions(child.pid(), gdb)) << gdb;
		EXPECT_GE(ours.size(), 5u);
	}
}

} // namespace
