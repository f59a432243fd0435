// Separate debug files: the candidate paths in their order, and the search
// over real split programs laid out in a temporary sysroot.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "elf_fixtures.h"
#include "fixture.h"
#include "vx/bf.h"
#include "vx/bf_pair.h"
#include "vx/internal/bf_pair.h"
#include "vx/vx.h"

namespace fs = std::filesystem;
using vxi::test::readelf_build_id;
using vxi::test::quote;
using vxi::test::run;
using vxi::test::TempDir;

namespace {

vx_bf_build_id build_id(std::vector<uint8_t> bytes)
{
	vx_bf_build_id id{};
	std::copy_n(bytes.begin(), std::min(bytes.size(), sizeof id.id), id.id);
	id.length = static_cast<uint8_t>(bytes.size());
	return id;
}

struct CandidateCase {
	const char *what;
	const char *path;
	const char *basename;
	const char *debug_link;
	std::vector<uint8_t> build;
	const char *root;
	std::vector<std::string> expected;
};

} // namespace

TEST(DebugFileCandidates, Table)
{
	const CandidateCase cases[] = {
	    {"link differs from the basename: every directory candidate", "/usr/bin/t", "t", "t.dbg", {}, nullptr,
	        {"//usr/bin/t.dbg", "//usr/bin/.debug/t.dbg", "/usr/lib/debug//usr/bin/t.dbg", "/usr/lib/debug//usr/bin/t"}},
	    {"no link: the basename with .debug", "/usr/bin/t", "t", nullptr, {}, nullptr,
	        {"//usr/bin/t.debug", "//usr/bin/.debug/t.debug", "/usr/lib/debug//usr/bin/t.debug",
	            "/usr/lib/debug//usr/bin/t"}},
	    {"link equal to the basename skips the file itself", "/usr/bin/t", "t", "t", {}, nullptr,
	        {"//usr/bin/.debug/t", "/usr/lib/debug//usr/bin/t", "/usr/lib/debug//usr/bin/t"}},
	    {"three-byte build id comes last", "/usr/bin/t", "t", nullptr, {0xab, 0x12, 0x34}, nullptr,
	        {"//usr/bin/t.debug", "//usr/bin/.debug/t.debug", "/usr/lib/debug//usr/bin/t.debug",
	            "/usr/lib/debug//usr/bin/t", "/usr/lib/debug/.build-id/ab/1234.debug"}},
	    {"one-byte build id", "/t", "t", nullptr, {0x07}, nullptr,
	        {"//t.debug", "//.debug/t.debug", "/usr/lib/debug//t.debug", "/usr/lib/debug//t",
	            "/usr/lib/debug/.build-id/07/.debug"}},
	    {"file under the sysroot: the tail keeps its leading slash", "/s/usr/bin/t", "t", nullptr, {0xab, 0x12},
	        "/s/",
	        {"/s//usr/bin/t.debug", "/s//usr/bin/.debug/t.debug", "/s/usr/lib/debug//usr/bin/t.debug",
	            "/s/usr/lib/debug//usr/bin/t", "/s/usr/lib/debug/.build-id/ab/12.debug"}},
	    {"file outside the sysroot: the whole path is the tail", "/o/t", "t", "t.d", {}, "/s/",
	        {"/s//o/t.d", "/s//o/.debug/t.d", "/s/usr/lib/debug//o/t.d", "/s/usr/lib/debug//o/t"}},
	};
	for (const CandidateCase &c : cases) {
		vx_bf_build_id id = build_id(c.build);
		vxi::DebugFileQuery q{c.path, c.basename, c.debug_link, &id, c.root};
		EXPECT_EQ(vxi::debug_file_candidates(q), c.expected) << c.what;
	}
}

TEST(DebugFileCandidates, BuildIdReadOnlyWithinTheStoredBytes)
{
	// A record whose length claims more than the field holds (the length
	// byte is not trusted): only the 23 stored bytes are printed.
	vx_bf_build_id id{};
	for (uint8_t i = 0; i < VX_BF_BUILD_ID_MAX; i++)
		id.id[i] = i;
	id.length = 200;
	vxi::DebugFileQuery q{"/t", "t", "t", &id, nullptr};
	std::vector<std::string> got = vxi::debug_file_candidates(q);
	ASSERT_FALSE(got.empty());
	EXPECT_EQ(got.back(), "/usr/lib/debug/.build-id/00/0102030405060708090a0b0c0d0e0f10111213141516.debug");
}

TEST(DebugFileCandidates, OverlongPathsAreSkippedOrCut)
{
	std::string dir = "/" + std::string(4090, 'd');
	std::string path = dir + "/t";
	vxi::DebugFileQuery q{path, "t", nullptr, nullptr, nullptr};
	std::vector<std::string> got = vxi::debug_file_candidates(q);
	// Candidates made of the directory are too long; the full-path one keeps
	// the first 4080 characters of the path.
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], "/usr/lib/debug/" + path.substr(0, 4080));
	EXPECT_LT(got[0].size(), size_t{VX_BF_PATH_MAX});
}

namespace {

bool init_library()
{
	static bool ok = [] {
		vx_config config{};
		config.random.set = true;
		config.random.seed = 7;
		return vx_init(&config);
	}();
	return ok;
}

// Restores the layer's sysroot globals when a test ends.
struct SysrootGuard {
	std::string root;
	SysrootGuard(const fs::path &dir, bool fallback) : root(dir.string() + "/")
	{
		vx_sysroot = root.c_str();
		vx_sysroot_fallback = fallback;
	}
	~SysrootGuard()
	{
		vx_sysroot = nullptr;
		vx_sysroot_fallback = false;
	}
};

const char *const program = R"(
#include <stdio.h>
int counter;
int main(void) { printf("%d\n", ++counter); return 0; }
)";

// A program split into a stripped file and its debug file, the debug link
// naming link_name.
struct SplitProgram {
	fs::path stripped;
	fs::path debug;
	std::string build_id; // hex, empty when built without one
};

SplitProgram split_program(const fs::path &dir, const std::string &name, const std::string &link_name,
    const std::string &extra_source = "", bool with_build_id = true)
{
	SplitProgram p;
	fs::create_directories(dir / "debug");
	p.stripped = dir / name;
	p.debug = dir / "debug" / link_name;
	std::string flags = std::string("-g -O0 ") + (with_build_id ? "-Wl,--build-id=sha1" : "-Wl,--build-id=none");
	EXPECT_TRUE(vxi::test::compile("gcc", std::string(program) + extra_source, flags, p.stripped));
	std::string s = quote(p.stripped.string()), d = quote(p.debug.string());
	vxi::test::RunResult r = run("objcopy --only-keep-debug " + s + " " + d + " && objcopy --strip-debug " + s +
	    " && objcopy --add-gnu-debuglink=" + d + " " + s);
	EXPECT_EQ(r.status, 0) << r.err;
	p.build_id = with_build_id ? readelf_build_id(p.stripped) : "";
	EXPECT_EQ(p.build_id.empty(), !with_build_id);
	return p;
}

// The five places a debug file is looked for, relative to the sysroot, for
// a program installed as usr/bin/prog with the debug link prog.debug.
std::vector<std::string> places(const std::string &build_id)
{
	return {
	    "usr/bin/prog.debug",
	    "usr/bin/.debug/prog.debug",
	    "usr/lib/debug/usr/bin/prog.debug",
	    "usr/lib/debug/usr/bin/prog",
	    "usr/lib/debug/.build-id/" + build_id.substr(0, 2) + "/" + build_id.substr(2) + ".debug",
	};
}

void place(const fs::path &from, const fs::path &to)
{
	fs::create_directories(to.parent_path());
	fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// Opens usr/bin/prog of the sysroot with pairing and returns the pair's
// path ("" without a pair).
std::string paired_path(const std::string &path, uint32_t flags = VX_BF_F_PAIR)
{
	vx_bf *bf = vx_bf_open(path.c_str(), flags, 0);
	EXPECT_NE(bf, nullptr) << path;
	if (bf == nullptr)
		return "<open failed>";
	std::string got;
	if (bf->pair != nullptr) {
		got = bf->pair->path;
		EXPECT_NE(got, std::string(bf->path)) << "a file must not be its own pair";
	}
	vx_bf_close(bf);
	return got;
}

class DebugFileSearch : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(init_library());
		prog = split_program(work.path(), "prog", "prog.debug");
		other = split_program(work.path() / "other", "prog", "prog.debug", "int other_program = 1;\n");
		ASSERT_NE(prog.build_id, other.build_id);
	}
	// A fresh sysroot with the stripped program installed as usr/bin/prog.
	fs::path make_root(const std::string &name)
	{
		fs::path root = work.path() / name;
		place(prog.stripped, root / "usr/bin/prog");
		return fs::canonical(root);
	}
	TempDir work;
	SplitProgram prog, other;
};

} // namespace

TEST_F(DebugFileSearch, EachPlaceAlone)
{
	std::vector<std::string> at = places(prog.build_id);
	for (size_t i = 0; i < at.size(); i++) {
		fs::path root = make_root("alone" + std::to_string(i));
		place(prog.debug, root / at[i]);
		SysrootGuard guard(root, false);
		EXPECT_EQ(paired_path("/usr/bin/prog"), (root / at[i]).string()) << at[i];
	}
}

TEST_F(DebugFileSearch, TwoPlacesTheFirstWins)
{
	std::vector<std::string> at = places(prog.build_id);
	const std::pair<size_t, size_t> cases[] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {0, 4}, {1, 4}};
	for (auto [first, second] : cases) {
		fs::path root = make_root("two" + std::to_string(first) + std::to_string(second));
		place(prog.debug, root / at[first]);
		place(prog.debug, root / at[second]);
		SysrootGuard guard(root, false);
		EXPECT_EQ(paired_path("/usr/bin/prog"), (root / at[first]).string()) << at[first] << " and " << at[second];
	}
}

TEST_F(DebugFileSearch, BuildIdMismatchRejected)
{
	std::vector<std::string> at = places(prog.build_id);
	fs::path root = make_root("mismatch");
	place(other.debug, root / at[0]);
	{
		SysrootGuard guard(root, false);
		EXPECT_EQ(paired_path("/usr/bin/prog"), "") << "another program's debug file was accepted";
	}
	place(prog.debug, root / at[2]);
	SysrootGuard guard(root, false);
	EXPECT_EQ(paired_path("/usr/bin/prog"), (root / at[2]).string());
}

TEST_F(DebugFileSearch, WithoutBuildIdTheFirstThatOpensIsTaken)
{
	SplitProgram plain = split_program(work.path() / "plain", "prog", "prog.debug", "", false);
	fs::path root = work.path() / "noid";
	place(plain.stripped, root / "usr/bin/prog");
	root = fs::canonical(root);
	// Any ELF file is accepted, even another program's debug file.
	place(other.debug, root / "usr/bin/.debug/prog.debug");
	place(plain.debug, root / "usr/lib/debug/usr/bin/prog.debug");
	SysrootGuard guard(root, false);
	EXPECT_EQ(paired_path("/usr/bin/prog"), (root / "usr/bin/.debug/prog.debug").string());
}

TEST_F(DebugFileSearch, DebugLinkEqualToTheBasename)
{
	// The link names the file itself: the place next to it would be the
	// stripped file, which has the same build id and must not be taken.
	SplitProgram same = split_program(work.path() / "same", "prog", "prog");
	fs::path root = work.path() / "samename";
	place(same.stripped, root / "usr/bin/prog");
	root = fs::canonical(root);
	{
		SysrootGuard guard(root, false);
		EXPECT_EQ(paired_path("/usr/bin/prog"), "");
	}
	place(same.debug, root / "usr/bin/.debug/prog");
	SysrootGuard guard(root, false);
	EXPECT_EQ(paired_path("/usr/bin/prog"), (root / "usr/bin/.debug/prog").string());
}

TEST_F(DebugFileSearch, SysrootFallback)
{
	// The program lives outside the sysroot with its debug file beside it:
	// only the search without the sysroot finds it.
	fs::path outside = fs::canonical(work.path()) / "outside";
	place(prog.stripped, outside / "prog");
	place(prog.debug, outside / "prog.debug");
	fs::path root = make_root("emptyroot");
	const uint32_t flags = VX_BF_F_PAIR | VX_BF_F_NO_SYSROOT;
	{
		SysrootGuard guard(root, false);
		EXPECT_EQ(paired_path((outside / "prog").string(), flags), "");
	}
	SysrootGuard guard(root, true);
	EXPECT_EQ(paired_path((outside / "prog").string(), flags), (outside / "prog.debug").string());
}

TEST_F(DebugFileSearch, FoundDebugFileIsNotPairedInTurn)
{
	// The debug file's own search would find usr/lib/debug/usr/bin/prog.debug
	// (its full path under the debug tree), and a link in the tree could
	// lead it back to itself: even asked with the pairing flag, the search
	// opens its candidates without it.
	fs::path root = make_root("nopairpair");
	place(prog.debug, root / "usr/bin/prog.debug");
	place(prog.debug, root / "usr/lib/debug/usr/bin/prog.debug");
	SysrootGuard guard(root, false);
	vx_bf *bf = vx_bf_open("/usr/bin/prog", 0, 0);
	ASSERT_NE(bf, nullptr);
	vx_bf *found = vx_bf_pair_gnu(bf, VX_BF_F_PAIR);
	ASSERT_NE(found, nullptr);
	EXPECT_EQ(std::string(found->path), (root / "usr/bin/prog.debug").string());
	EXPECT_EQ(found->pair, nullptr);
	vx_bf_close(found);
	vx_bf_close(bf);
}

TEST_F(DebugFileSearch, FifoCandidateDoesNotBlock)
{
	fs::path root = make_root("fifo");
	fs::create_directories(root / "usr/bin/.debug");
	ASSERT_EQ(mkfifo((root / "usr/bin/prog.debug").c_str(), 0600), 0);
	ASSERT_EQ(mkfifo((root / "usr/bin/.debug/prog.debug").c_str(), 0600), 0);
	place(prog.debug, root / "usr/lib/debug/usr/bin/prog.debug");
	SysrootGuard guard(root, false);
	alarm(60); // a blocking open would hang here forever
	EXPECT_EQ(paired_path("/usr/bin/prog"), (root / "usr/lib/debug/usr/bin/prog.debug").string());
	alarm(0);
}

TEST(DebugFileSearchSystem, LibcDebugFileByBuildId)
{
	ASSERT_TRUE(init_library());
	if (run("dpkg-query -W -f='${Status}' libc6-dbg 2>/dev/null | grep -q 'ok installed'").status != 0)
		GTEST_SKIP() << "libc6-dbg is not installed";
	if (!vxi::test::have_tool("eu-unstrip"))
		GTEST_SKIP() << "eu-unstrip is not installed";
	const char *libc = "/lib/x86_64-linux-gnu/libc.so.6";
	// Fourth field: the debug file elfutils finds for the module.
	vxi::test::RunResult r = run(std::string("eu-unstrip -n -e ") + libc + " | awk '{print $4}'");
	ASSERT_EQ(r.status, 0) << r.err;
	std::string expected = r.out.substr(0, r.out.find('\n'));
	ASSERT_EQ(expected.rfind("/", 0), 0u) << "eu-unstrip found no debug file: " << r.out;
	EXPECT_EQ(paired_path(libc), fs::canonical(expected).string());
}
