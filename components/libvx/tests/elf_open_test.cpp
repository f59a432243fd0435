// Opening real ELF files: headers, sections and segments as readelf sees
// them, build ids, extended section numbering.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "elf_fixtures.h"
#include "vx/bf.h"

namespace fs = std::filesystem;
using namespace vxi::test;

namespace {

// One opened file in the suite: a trace label, its path, and the ELF type it must be reported as.
struct Fixture {
	std::string label;
	fs::path path;
	vx_bf_type type;
};

// Real files of every ELF type, made once for the suite.
class ElfReal : public ::testing::Test {
protected:
	// Builds the PIE, non-PIE, shared and object files unconditionally. A core from gcore of the
	// PIE (entry 0) and a kernel core are added only when they can be made; otherwise the reason
	// is kept in gcore_why_ or kernel_why_.
	static void SetUpTestSuite()
	{
		dir_ = new TempDir;
		const TempDir &d = *dir_;
		files_ = new std::vector<Fixture>;
		files_->push_back({"pie", make_program(d, "pie", "-O1 -g -pie -fPIE"), VX_BF_TYPE_DYN});
		files_->push_back({"non-pie", make_program(d, "nopie", "-O1 -no-pie -fno-pie"), VX_BF_TYPE_EXEC});
		compile("gcc", "int shared_value = 5; int shared_fn(int x) { return x + shared_value; }\n",
		    "-O1 -shared -fPIC", d / "libshared.so");
		files_->push_back({"shared", d / "libshared.so", VX_BF_TYPE_DYN});
		compile("gcc", kSleeperSource, "-O1 -g -c", d / "object.o");
		files_->push_back({"object", d / "object.o", VX_BF_TYPE_REL});
		if (auto core = make_gcore(d, (*files_)[0].path, &gcore_why_))
			files_->push_back({"gcore", *core, VX_BF_TYPE_CORE});
		if (auto core = make_kernel_core(d, &kernel_why_))
			files_->push_back({"kernel core", *core, VX_BF_TYPE_CORE});
	}
	// The fixture list is deleted before the directory that holds its files.
	static void TearDownTestSuite()
	{
		delete files_;
		delete dir_;
	}
	static TempDir *dir_;
	static std::vector<Fixture> *files_;
	static std::string gcore_why_, kernel_why_;
};
TempDir *ElfReal::dir_;
std::vector<Fixture> *ElfReal::files_;
std::string ElfReal::gcore_why_, ElfReal::kernel_why_;

struct ShdrLine {
	uint32_t index;
	std::string name, type;
	uint64_t addr, offset, size;
};

std::vector<ShdrLine> readelf_sections(const fs::path &p)
{
	// A section row: the bracketed index, the name (empty for index 0), the type, a 16-digit hex
	// address, then the hex offset and size.
	static const std::regex re(
	    R"(^\s*\[\s*(\d+)\]\s+(\S*)\s+([A-Z_0-9]+)\s+([0-9a-f]{16})\s+([0-9a-f]+)\s+([0-9a-f]+)\s)");
	std::vector<ShdrLine> out;
	for (const std::string &line : lines_of(run("readelf -SW " + quote(p.string())).out)) {
		std::smatch m;
		if (std::regex_search(line, m, re))
			out.push_back({static_cast<uint32_t>(std::stoul(m[1])), m[2], m[3], std::stoull(m[4], nullptr, 16),
			    std::stoull(m[5], nullptr, 16), std::stoull(m[6], nullptr, 16)});
	}
	return out;
}

struct PhdrLine {
	std::string type;
	uint64_t offset, vaddr, filesz, memsz;
};

std::vector<PhdrLine> readelf_segments(const fs::path &p)
{
	// A program header row: type, offset, vaddr, paddr, filesz and memsz. paddr (group 4) is
	// dropped when the row is stored.
	static const std::regex re(
	    R"(^\s+([A-Z_a-z0-9+]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+))");
	std::vector<PhdrLine> out;
	for (const std::string &line : lines_of(run("readelf -lW " + quote(p.string())).out)) {
		std::smatch m;
		if (std::regex_search(line, m, re))
			out.push_back({m[1], std::stoull(m[2], nullptr, 16), std::stoull(m[3], nullptr, 16),
			    std::stoull(m[5], nullptr, 16), std::stoull(m[6], nullptr, 16)});
	}
	return out;
}

TEST_F(ElfReal, HeaderFactsMatchTheFile)
{
	for (const Fixture &f : *files_) {
		SCOPED_TRACE(f.label);
		BfPtr bf = open_bf(f.path);
		ASSERT_NE(bf, nullptr);
		EXPECT_EQ(bf->type, f.type);
		// Every fixture must open as ELF64 x86-64, so the suite expects an x86-64 host toolchain.
		EXPECT_EQ(bf->class_, VX_BF_CLASS_64);
		EXPECT_EQ(bf->arch_type, VX_ARCH_T_X86_64);
		EXPECT_EQ(bf->adapter->format, VX_BF_FORMAT_ELF);
		std::string header = run("readelf -hW " + quote(f.path.string())).out;
		std::smatch m;
		ASSERT_TRUE(std::regex_search(header, m, std::regex(R"(Entry point address:\s+0x([0-9a-f]+))")));
		vx_bf_header_md h{};
		EXPECT_TRUE(vx_bf_header_stat(bf.get(), &h));
		EXPECT_EQ(h.entry, std::stoull(m[1], nullptr, 16));
		// The bf entry is compared only for linked programs.
		if (f.type == VX_BF_TYPE_EXEC || f.type == VX_BF_TYPE_DYN) {
			EXPECT_EQ(bf->entry, h.entry);
		}
	}
	// A failed gcore fails the test. A missing kernel core only marks it skipped, after all the
	// checks above have already run.
	EXPECT_TRUE(gcore_why_.empty()) << gcore_why_;
	if (!kernel_why_.empty())
		GTEST_SKIP() << "no kernel core: " << kernel_why_;
}

TEST_F(ElfReal, SectionsMatchReadelf)
{
	for (const Fixture &f : *files_) {
		SCOPED_TRACE(f.label);
		BfPtr bf = open_bf(f.path);
		ASSERT_NE(bf, nullptr);
		std::vector<ShdrLine> oracle = readelf_sections(f.path);
		// A core may have no section table, so an empty readelf listing is accepted only for
		// cores.
		if (f.type != VX_BF_TYPE_CORE) {
			ASSERT_FALSE(oracle.empty());
		}
		for (const ShdrLine &want : oracle) {
			SCOPED_TRACE(want.name);
			vx_bf_section *s = vx_bf_section_get(bf.get(), want.index);
			ASSERT_NE(s, nullptr);
			EXPECT_STREQ(s->name != nullptr ? s->name : "", want.name.c_str());
			struct vx_bf_section_stat st{};
			ASSERT_TRUE(vx_bf_section_stat(s, &st));
			EXPECT_EQ(st.addr, want.addr);
			EXPECT_EQ(st.offset, want.offset);
			// Sections without file bytes have size 0, however large
			// their memory image.
			EXPECT_EQ(st.size, want.type == "NOBITS" ? 0 : want.size);
			// Lookup by name is checked only for named sections other than index 0; the 0 passed
			// to the lookup is the same value used elsewhere.
			if (!want.name.empty() && want.index != 0) {
				EXPECT_NE(vx_bf_section_find(bf.get(), want.name.c_str(), 0), nullptr);
			}
		}
	}
}

TEST_F(ElfReal, SegmentsMatchReadelf)
{
	for (const Fixture &f : *files_) {
		SCOPED_TRACE(f.label);
		BfPtr bf = open_bf(f.path);
		ASSERT_NE(bf, nullptr);
		std::vector<PhdrLine> loads;
		// Only LOAD rows are compared with the map iterator.
		for (const PhdrLine &p : readelf_segments(f.path))
			if (p.type == "LOAD")
				loads.push_back(p);

		vx_bf_map_iterator it{};
		uint32_t count = 0;
		ASSERT_TRUE(vx_bf_map_iterator_init(&it, bf.get(), &count));
		size_t i = 0;
		vx_bf_map map{};
		while (vx_bf_map_iterator_next(&it, &map) == VX_BF_ITER_OK) {
			// LOAD rows with memsz 0 have no counterpart among the maps, so they are stepped over
			// before each comparison.
			while (i < loads.size() && loads[i].memsz == 0)
				i++;
			ASSERT_LT(i, loads.size());
			EXPECT_EQ(map.start, loads[i].vaddr);
			EXPECT_EQ(map.end, loads[i].vaddr + loads[i].memsz);
			EXPECT_EQ(map.offset, loads[i].offset);
			EXPECT_EQ(map.data_size, loads[i].filesz);
			i++;
		}
		vx_bf_map_iterator_deinit(&it);

		vx_bf_segment_md md{};
		bool text = vx_bf_segment_stat(bf.get(), &md);
		// load_count counts every LOAD row, including rows with memsz 0.
		EXPECT_EQ(md.load_count, loads.size());
		if (f.type == VX_BF_TYPE_EXEC || f.type == VX_BF_TYPE_DYN) {
			// Linked programs start with a segment at offset 0 (text) and
			// have exactly one data segment after it.
			EXPECT_TRUE(text);
			ASSERT_GT(md.load_count, 0u);
			EXPECT_EQ(md.load[0].flag, VX_BF_SEGMENT_TEXT);
			size_t data = 0;
			for (size_t k = 0; k < md.load_count; k++)
				data += (md.load[k].flag & VX_BF_SEGMENT_DATA) != 0;
			EXPECT_EQ(data, 1u);
			if (!loads.empty()) {
				EXPECT_EQ(bf->base.vaddr_64, loads[0].vaddr);
			}
		}
		vx_bf_segment_stat_deinit(&md);
	}
}

TEST_F(ElfReal, BuildIdMatchesReadelf)
{
	for (const Fixture &f : *files_) {
		// Cores are skipped here.
		if (f.type == VX_BF_TYPE_CORE)
			continue;
		SCOPED_TRACE(f.label);
		BfPtr bf = open_bf(f.path);
		ASSERT_NE(bf, nullptr);
		char hex[2 * VX_BF_BUILD_ID_MAX + 1];
		vx_bf_build_id_print(hex, &bf->build);
		// readelf_build_id gives the hex id, or empty, in the same form that vx_bf_build_id_print
		// writes.
		EXPECT_EQ(std::string(hex), readelf_build_id(f.path));
	}
}

// 70,000 sections need the extended numbering: e_shnum 0 and e_shstrndx
// SHN_XINDEX, with the real values in section 0.
TEST(ElfExtended, SeventyThousandSectionsFromAs)
{
	TempDir dir;
	std::string source;
	// Each section .sN is allocatable and holds the one byte N % 256.
	for (int i = 0; i < 70000; i++)
		source += ".section .s" + std::to_string(i) + ",\"a\"\n.byte " + std::to_string(i % 256) + "\n";
	write_file(dir / "many.s", source);
	RunResult r = run("as -o " + quote((dir / "many.o").string()) + " " + quote((dir / "many.s").string()));
	ASSERT_EQ(r.status, 0) << r.err;

	std::string header = run("readelf -hW " + quote((dir / "many.o").string())).out;
	std::smatch m;
	// With extended numbering, readelf shows the header count as "0 (N)", where N is the real
	// count taken from section 0.
	ASSERT_TRUE(std::regex_search(header, m, std::regex(R"(Number of section headers:\s+0 \((\d+)\))")));
	uint32_t count = static_cast<uint32_t>(std::stoul(m[1]));
	// More than 70,000, because the null section and the assembler's own sections come on top.
	ASSERT_GT(count, 70000u);

	BfPtr bf = open_bf(dir / "many.o");
	ASSERT_NE(bf, nullptr);
	// Valid indexes run from 0 to count - 1.
	EXPECT_NE(vx_bf_section_get(bf.get(), count - 1), nullptr);
	EXPECT_EQ(vx_bf_section_get(bf.get(), count), nullptr);
	// Names on both sides of the 16-bit limit on section indexes, and the last one written.
	for (int i : {0, 1, 65535, 65536, 69999}) {
		std::string name = ".s" + std::to_string(i);
		vx_bf_section *s = vx_bf_section_find(bf.get(), name.c_str(), 0);
		ASSERT_NE(s, nullptr) << name;
		std::optional<Bytes> data = section_data(bf.get(), name.c_str());
		ASSERT_TRUE(data);
		ASSERT_EQ(data->size(), 1u);
		// For example, .s65536 holds 65536 % 256 = 0.
		EXPECT_EQ((*data)[0], i % 256);
	}
	// The name table itself sits beyond index 65535.
	for (const ShdrLine &want : readelf_sections(dir / "many.o")) {
		// Only the rows near the end are compared, which is where the name table and the other
		// extra sections are listed.
		if (want.index < 69990)
			continue;
		vx_bf_section *s = vx_bf_section_get(bf.get(), want.index);
		ASSERT_NE(s, nullptr);
		EXPECT_STREQ(s->name != nullptr ? s->name : "", want.name.c_str());
	}
}

} // namespace
