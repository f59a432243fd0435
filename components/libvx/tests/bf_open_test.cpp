// Opening and closing binary files: probing, paths, sysroot, modes,
// reference counts, pairing and every failure path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bf_fake.h"
#include "vx/internal/bf.h"

namespace {

namespace fs = std::filesystem;
using fake::knobs;
using fake::log_reset;
using fake::logged;
using fake::open_fds;

class BfOpen : public fake::Test {
protected:
	fs::path simple(const std::string &name = "f.bin")
	{
		fake::Builder b;
		b.sections = {{".text", "abcd"}, {".data", "xyz"}};
		return b.write(dir / name);
	}
};

TEST_F(BfOpen, OpensAndFillsTheObject)
{
	fs::path p = simple();
	struct vx_bf *bf = vx_bf_open(p.c_str(), 0, 0);
	ASSERT_NE(bf, nullptr);
	EXPECT_EQ(bf->ref, 1u);
	EXPECT_STREQ(bf->path, fs::canonical(p).c_str());
	EXPECT_STREQ(bf->basename, "f.bin");
	EXPECT_EQ(bf->adapter, &fake::adapter_a);
	EXPECT_EQ(vx_bf_class_get(bf), VX_BF_CLASS_64);
	EXPECT_EQ(bf->st.st_size, static_cast<off_t>(fs::file_size(p)));
	EXPECT_EQ(bf->build.length, 0);
	EXPECT_EQ(bf->pair, nullptr);
	EXPECT_EQ(bf->state, 0u);
	// The descriptor is close-on-exec and reads block again for regular files.
	int fl = fcntl(bf->fd, F_GETFL);
	EXPECT_EQ(fl & O_NONBLOCK, 0);
	EXPECT_NE(fcntl(bf->fd, F_GETFD) & FD_CLOEXEC, 0);
	EXPECT_TRUE(logged("Attempting to open [" + p.string() + "]"));
	vx_bf_close(bf);
	EXPECT_EQ(knobs.destroys, 1);
}

TEST_F(BfOpen, LastRegisteredAdapterIsProbedFirst)
{
	fs::path p = simple();
	knobs.b_accepts = true;
	struct vx_bf *bf = vx_bf_open(p.c_str(), 0, 0);
	ASSERT_NE(bf, nullptr);
	EXPECT_EQ(bf->adapter, &fake::adapter_b);
	EXPECT_EQ(knobs.a_probes, 0);
	vx_bf_close(bf);

	knobs = fake::Knobs{};
	bf = vx_bf_open(p.c_str(), 0, 0);
	ASSERT_NE(bf, nullptr);
	EXPECT_EQ(bf->adapter, &fake::adapter_a);
	EXPECT_EQ(knobs.b_probes, 1);
	EXPECT_EQ(knobs.a_probes, 1);
	vx_bf_close(bf);
}

TEST_F(BfOpen, RecognisedFlagFollowsTheHeaderRequest)
{
	struct Case {
		const char *magic;
		bool with_header;
		bool opens;
		bool recognised;
	} cases[] = {
	    {"VXFAKE01", true, true, true},
	    {"VXFAKE01", false, true, false},
	    // Recognised by both adapters, accepted by none.
	    {"VXFAKE32", true, false, true},
	    {"VXFAKE32", false, false, false},
	    {"NOTFAKE!", true, false, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.magic) + (c.with_header ? " with header" : " without"));
		fake::Builder b;
		b.magic = c.magic;
		fs::path p = b.write(dir / "r.bin");
		struct vx_bf_header_md h = {};
		bool recognised = !c.recognised;
		log_reset();
		struct vx_bf *bf = vx_bf_open_md(p.c_str(), 0, 0, c.with_header ? &h : nullptr, &recognised);
		EXPECT_EQ(bf != nullptr, c.opens);
		EXPECT_EQ(recognised, c.recognised);
		if (c.with_header && c.recognised) {
			EXPECT_EQ(h.class_, c.magic[6] == '3' ? VX_BF_CLASS_32 : VX_BF_CLASS_64);
		}
		if (!c.opens) {
			EXPECT_TRUE(logged("] did not match any file formats."));
		}
		vx_bf_close(bf);
	}
}

TEST_F(BfOpen, ModeMaskAndMissingFiles)
{
	fs::path p = simple();
	EXPECT_EQ(vx_bf_open(p.c_str(), 0, S_IFDIR), nullptr);
	EXPECT_TRUE(logged("[" + p.string() + "] does not meet requirements"));
	struct vx_bf *bf = vx_bf_open(p.c_str(), 0, S_IFREG | S_IFDIR);
	EXPECT_NE(bf, nullptr);
	vx_bf_close(bf);

	fs::path missing = dir / "missing";
	EXPECT_EQ(vx_bf_open(missing.c_str(), 0, 0), nullptr);
	EXPECT_TRUE(logged("[" + missing.string() + "] No such file or directory"));
	// A directory is no file of any format.
	size_t fds = open_fds();
	EXPECT_EQ(vx_bf_open(dir.path().c_str(), 0, 0), nullptr);
	EXPECT_EQ(open_fds(), fds);
}

TEST_F(BfOpen, FifoFailsWithoutBlocking)
{
	fs::path p = dir / "fifo";
	ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
	// A blocking open or read would hang here for good: the alarm kills
	// the test instead.
	alarm(10);
	EXPECT_EQ(vx_bf_open(p.c_str(), 0, 0), nullptr);
	EXPECT_EQ(vx_bf_open(p.c_str(), 0, S_IFREG), nullptr);
	alarm(0);
	EXPECT_TRUE(logged("[" + p.string() + "] does not meet requirements"));
	EXPECT_TRUE(logged("[" + p.string() + "] is not a regular file"));
	// Nor is a device opened: taking it for reading may start it.
	EXPECT_EQ(vx_bf_open("/dev/null", 0, 0), nullptr);
	EXPECT_TRUE(logged("[/dev/null] is not a regular file"));
}

TEST_F(BfOpen, SysrootPrefixAndItsOneRetry)
{
	fs::path root = dir / "root";
	fs::create_directories(root / "usr/lib");
	fake::Builder b;
	b.write(root / "usr/lib/in-root.bin");
	fs::path outside = b.write(dir / "outside.bin");
	std::string sysroot = root.string() + "/";
	vx_sysroot = sysroot.c_str();

	// Relative and absolute paths are looked up under the sysroot.
	for (const char *path : {"usr/lib/in-root.bin", "/usr/lib/in-root.bin"}) {
		struct vx_bf *bf = vx_bf_open(path, 0, 0);
		ASSERT_NE(bf, nullptr) << path;
		EXPECT_STREQ(bf->path, fs::canonical(root / "usr/lib/in-root.bin").c_str());
		vx_bf_close(bf);
	}

	// Not under the sysroot: found only with the fallback, by one retry.
	EXPECT_EQ(vx_bf_open(outside.c_str(), 0, 0), nullptr);
	vx_sysroot_fallback = true;
	log_reset();
	struct vx_bf *bf = vx_bf_open(outside.c_str(), 0, 0);
	ASSERT_NE(bf, nullptr);
	EXPECT_EQ(bf->flags, uint64_t{VX_BF_F_NO_SYSROOT}) << "the retry runs without the sysroot";
	EXPECT_TRUE(logged("Attempting to open [" + sysroot + outside.string() + "]"));
	EXPECT_TRUE(logged("Attempting to open [" + outside.string() + "]"));
	vx_bf_close(bf);

	// A file missing everywhere is tried twice, never more.
	log_reset();
	EXPECT_EQ(vx_bf_open("/nowhere/at/all", 0, 0), nullptr);
	size_t attempts = 0;
	for (size_t at = 0; (at = fake::log_text.find("Attempting to open", at)) != std::string::npos; at++)
		attempts++;
	EXPECT_EQ(attempts, 2u);

	// Flag 8 skips the sysroot altogether.
	vx_sysroot_fallback = false;
	bf = vx_bf_open(outside.c_str(), VX_BF_F_NO_SYSROOT, 0);
	ASSERT_NE(bf, nullptr);
	vx_bf_close(bf);
}

// A path 4095 bytes long that exists; asking for it with more bytes
// appended must not open it.
TEST_F(BfOpen, OverlongPathNeverOpensTheCutPath)
{
	std::string base = dir.path().string();
	fs::path p = dir.path();
	// Directories of 100 bytes until the rest fits one file name.
	while (4095 - p.string().size() - 1 > 255) {
		p /= std::string(100, 'd');
		fs::create_directory(p);
	}
	std::string last(4095 - p.string().size() - 1, 'f');
	fs::path cut = p / last;
	ASSERT_EQ(cut.string().size(), 4095u);
	fake::Builder().write(cut);
	struct vx_bf *bf = vx_bf_open(cut.c_str(), 0, 0);
	ASSERT_NE(bf, nullptr) << "the 4095-byte path itself opens";
	vx_bf_close(bf);

	std::string longer = cut.string() + "xyz";
	log_reset();
	EXPECT_EQ(vx_bf_open(longer.c_str(), 0, 0), nullptr);
	EXPECT_TRUE(logged("Map override path exceeded: " + longer));

	// The same with a sysroot making the path too long.
	std::string sysroot = base + "/";
	std::string tail = cut.string().substr(base.size() + 1) + "x";
	vx_sysroot = sysroot.c_str();
	log_reset();
	EXPECT_EQ(vx_bf_open(tail.c_str(), 0, 0), nullptr);
	EXPECT_TRUE(logged("Map override path exceeded: " + tail));
}

TEST_F(BfOpen, ReferencesAndClose)
{
	fs::path p = simple();
	struct vx_bf *bf = vx_bf_open(p.c_str(), 0, 0);
	ASSERT_NE(bf, nullptr);
	bf->ref++;
	vx_bf_close(bf);
	EXPECT_EQ(knobs.destroys, 0);
	EXPECT_EQ(bf->ref, 1u);
	EXPECT_NE(vx_bf_section_find(bf, ".text", 0), nullptr);
	vx_bf_close(bf);
	EXPECT_EQ(knobs.destroys, 1);
	vx_bf_close(nullptr);
}

TEST_F(BfOpen, ReadFailureReleasesEverything)
{
	fs::path p = simple();
	size_t fds = open_fds();
	knobs.fail_read = true;
	EXPECT_EQ(vx_bf_open(p.c_str(), 0, 0), nullptr);
	EXPECT_TRUE(logged("[" + p.string() + "] Failed to read file"));
	EXPECT_EQ(knobs.destroys, 1);

	// No retry without the sysroot after a failed read.
	std::string sysroot = dir.path().string() + "/";
	vx_sysroot = sysroot.c_str();
	vx_sysroot_fallback = true;
	log_reset();
	EXPECT_EQ(vx_bf_open("f.bin", 0, 0), nullptr);
	EXPECT_EQ(fake::log_text.find("Attempting to open [f.bin]"), std::string::npos);
	EXPECT_EQ(open_fds(), fds);
}

// Each allocation of an open fails in turn: the open gives null and
// releases exactly what it had made (ASan sees leaks and double frees).
TEST_F(BfOpen, AllocationFailureAtEachStepReleasesWhatWasMade)
{
	fake::Builder b;
	b.sections = {{".a", "1"}, {".b", "2"}, {".c", "3"}};
	fs::path p = b.write(dir / "alloc.bin");
	size_t fds = open_fds();
	bool opened = false;
	for (long n = 0; n < 64 && !opened; n++) {
		SCOPED_TRACE(n);
		vx_bf_alloc_fail_countdown = n;
		struct vx_bf *bf = vx_bf_open(p.c_str(), 0, 0);
		vx_bf_alloc_fail_countdown = -1;
		opened = bf != nullptr;
		vx_bf_close(bf);
		EXPECT_EQ(knobs.live_md, 0);
		EXPECT_EQ(open_fds(), fds);
	}
	EXPECT_TRUE(opened) << "an open with enough memory succeeds";
	EXPECT_TRUE(logged("] Failed to allocate memory."));
	EXPECT_TRUE(logged("] Failed to initialize symbol cache."));
	EXPECT_TRUE(logged("] Failed to initialize section cache."));
	EXPECT_TRUE(logged("] Failed to read file"));
}

TEST_F(BfOpen, PairSlotAndDebugLink)
{
	fs::path debug = simple("f.debug");
	fs::path p = simple();
	struct vx_bf *pair = vx_bf_open(debug.c_str(), 0, 0);
	ASSERT_NE(pair, nullptr);
	knobs.pair = pair;

	// Without flag 1 nothing is paired.
	struct vx_bf *bf = vx_bf_open(p.c_str(), 0, 0);
	ASSERT_NE(bf, nullptr);
	EXPECT_EQ(bf->pair, nullptr);
	vx_bf_close(bf);

	bf = vx_bf_open(p.c_str(), VX_BF_F_PAIR, 0);
	ASSERT_NE(bf, nullptr);
	EXPECT_EQ(bf->pair, pair);
	EXPECT_EQ(pair->ref, 2u);
	EXPECT_TRUE(logged(std::string(bf->path) + " paired with " + pair->path));
	vx_bf_close(bf);
	EXPECT_EQ(pair->ref, 1u);
	vx_bf_close(pair);

	// No pair from the adapter: the debug link is recorded and searched.
	knobs.pair = nullptr;
	knobs.debug_link = "f.dbg";
	bf = vx_bf_open(p.c_str(), VX_BF_F_PAIR, 0);
	ASSERT_NE(bf, nullptr);
	EXPECT_STREQ(bf->debug_link, "f.dbg");
	EXPECT_TRUE(logged("File " + std::string(bf->path) + " has debug name f.dbg"));
	vx_bf_close(bf);
}

} // namespace
