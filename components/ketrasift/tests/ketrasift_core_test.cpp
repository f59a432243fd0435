// The tool end to end on real cores and on files that are not cores.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "console_core.h"
#include "elf_fixtures.h"

namespace fs = std::filesystem;
using namespace vxi::test;

namespace {

RunResult ketrasift(const fs::path &input)
{
	// The time-out turns a run that blocks into a failure (status 124). The
	// tool leaves its objects to the process exit, so a leak checker of a
	// sanitizer build must not count them.
	return run("ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 timeout 20 " + quote(build_path("components/ketrasift/ketrasift").string()) + " " +
	    quote(input.string()));
}

TEST(KetrasiftCore, GcoreWithoutUserInfoPrintsEmptyObject)
{
	TempDir dir;
	std::string why;
	auto core = make_gcore(dir, make_program(dir, "sleeper", "-O0"), &why);
	ASSERT_TRUE(core) << why;
	RunResult r = ketrasift(*core);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "{}\n");
	EXPECT_EQ(r.err, "");
}

TEST(KetrasiftCore, KernelCoreWithoutUserInfoPrintsEmptyObject)
{
	TempDir dir;
	std::string why;
	auto core = make_kernel_core(dir, &why);
	if (!core)
		GTEST_SKIP() << why;
	RunResult r = ketrasift(*core);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "{}\n");
}

TEST(KetrasiftCore, FifoAndDirectoryFailWithoutBlocking)
{
	TempDir dir;
	fs::path fifo = dir / "fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	fs::create_directories(dir / "a-directory");
	for (const fs::path &p : {fifo, dir / "a-directory"}) {
		SCOPED_TRACE(p.filename().string());
		RunResult r = ketrasift(p);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "error: failed to open file\n");
	}
}

// A console core made with the ELF generator: a PT_NOTE segment holding a
// USER_INFO note of the sample pairs, then a second note segment, a load
// segment and a small section table at the end of the file.
ElfImage user_info_core()
{
	ElfImage img;
	img.e_type = ET_CORE;
	Bytes payload = ks::test::plain_payload(ks::test::Layout::standard, ks::test::sample_pairs());
	img.segments.push_back(segment(PT_NOTE,
	    note(1, cname("CORE"), Bytes(336, 0)) + note(ks::test::kUserInfoType, cname("USER_INFO"), payload)));
	img.segments.push_back(segment(PT_NOTE, note(2, cname("CORE"), Bytes(16, 0))));
	img.segments.push_back(segment(PT_LOAD, Bytes(64, 0), PF_R | PF_W, 0x400000));
	img.add(section("note0", SHT_NOTE));
	img.add(section("load", SHT_PROGBITS));
	return img;
}

struct CoreCase {
	const char *what;
	Bytes core;
	bool readelf_lists = true; // readelf -n shows the USER_INFO note
};

// Cores whose section table cannot be used, or whose later note segment
// cannot be mapped, still give their USER_INFO pairs, the pairs of a sound
// core. readelf -n is the oracle for the section-table cases.
TEST(KetrasiftCore, DamagedTablesKeepTheUserInfoPairs)
{
	TempDir dir;
	write_file(dir / "sound.core", user_info_core().build());
	RunResult sound = ketrasift(dir / "sound.core");
	ASSERT_EQ(sound.status, 0) << sound.err;
	ASSERT_NE(sound.out.find("[\"user.name\",\"Ada Lovelace\"]"), std::string::npos) << sound.out;

	auto with = [](const std::function<void(ElfImage &)> &change) {
		ElfImage img = user_info_core();
		change(img);
		return img.build();
	};
	Bytes cut = user_info_core().build();
	cut.resize(cut.size() - 70); // into the second-last section header
	const std::vector<CoreCase> cases = {
	    {"no section count, section table beyond the file",
	        with([](ElfImage &i) {
		        i.e_shnum = 0;
		        i.e_shoff = 1u << 30;
	        })},
	    {"section records closer than a header", with([](ElfImage &i) { i.e_shentsize = 40; })},
	    {"name table index SHN_XINDEX without a section table",
	        with([](ElfImage &i) {
		        i.with_section_table = false;
		        i.e_shstrndx = SHN_XINDEX;
	        })},
	    {"section table cut by the end of the file", cut},
	    {"later note segment larger than the file",
	        with([](ElfImage &i) { i.segments[1].p_filesz = 1u << 30; }), false},
	    {"later empty note segment beyond the file",
	        with([](ElfImage &i) {
		        i.segments[1].data.clear();
		        i.segments[1].p_offset = 1u << 30;
	        }),
	        false},
	};
	for (size_t k = 0; k < cases.size(); k++) {
		const CoreCase &c = cases[k];
		SCOPED_TRACE(c.what);
		fs::path core = dir / ("case" + std::to_string(k) + ".core");
		write_file(core, c.core);
		RunResult r = ketrasift(core);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, sound.out);
		EXPECT_EQ(r.err, "");
		if (c.readelf_lists) {
			std::string listed = run("readelf -n " + quote(core.string()) + " 2>/dev/null").out;
			EXPECT_NE(listed.find("USER_INFO"), std::string::npos) << listed;
		}
	}
}

} // namespace
