// Section data: relocations applied to relocatable objects (readelf -rW is
// the oracle), compressed sections left as they are, sections without file
// bytes.
#include <gtest/gtest.h>

#include <regex>

#include "elf_fixtures.h"
#include "vx/bf.h"
#include "vx/vx.h"

namespace fs = std::filesystem;
using namespace vxi::test;

namespace {

// One relocation row as readelf prints it: the offset inside the section being relocated, the
// relocation type name and the signed addend.
struct Reloc {
	uint64_t offset;
	std::string type;
	int64_t addend;
};

// The relocations readelf lists for one relocation section.
std::vector<Reloc> readelf_relocs(const fs::path &p, const std::string &section)
{
	std::vector<Reloc> out;
	// True only while the rows belong to the requested section; every "Relocation section" header
	// line sets it again, so rows of other sections are ignored.
	bool in = false;
	// Captures the 16-digit offset, the R_X86_64 type, the addend's sign and its hex magnitude,
	// skipping the info and symbol value columns.
	static const std::regex row(R"(^([0-9a-f]{16})\s+[0-9a-f]+\s+(R_X86_64_\w+)\s+[0-9a-f]+\s+\S+ ([+-]) ([0-9a-f]+))");
	for (const std::string &line : lines_of(run("readelf -rW " + quote(p.string())).out)) {
		if (line.rfind("Relocation section", 0) == 0)
			in = line.find("'" + section + "'") != std::string::npos;
		std::smatch m;
		if (in && std::regex_search(line, m, row)) {
			// The magnitude is parsed unsigned and negated when the sign is "-"; for example "- 4"
			// gives -4.
			int64_t addend = static_cast<int64_t>(std::stoull(m[4], nullptr, 16));
			out.push_back({std::stoull(m[1], nullptr, 16), m[2], m[3] == "-" ? -addend : addend});
		}
	}
	return out;
}

// Copies width bytes into the low bytes of a zeroed value, which on a little-endian host such as
// x86-64 is the little-endian number; offset + width must lie inside b.
uint64_t load_le(const Bytes &b, uint64_t offset, size_t width)
{
	uint64_t v = 0;
	memcpy(&v, b.data() + offset, width);
	return v;
}

// Reads the section straight from the file on disk by its stat offset and size, bypassing the
// library's section reader; returns empty when the section is missing or stat fails.
Bytes file_bytes(vx_bf *bf, const char *name)
{
	struct vx_bf_section_stat st{};
	vx_bf_section *s = vx_bf_section_find(bf, name, 0);
	EXPECT_NE(s, nullptr);
	if (s == nullptr || !vx_bf_section_stat(s, &st))
		return {};
	Bytes all = read_file(bf->path);
	return Bytes(all.begin() + static_cast<long>(st.offset), all.begin() + static_cast<long>(st.offset + st.size));
}

class ElfObject : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Built with -c, so the object still carries .rela sections whose relocations no linker
		// has applied.
		ASSERT_TRUE(compile("gcc", kSleeperSource, "-O1 -g -c", dir / "object.o"));
	}
	TempDir dir;
};

TEST_F(ElfObject, DebugInfoCarriesTheAddendsReadelfLists)
{
	std::vector<Reloc> relocs = readelf_relocs(dir / "object.o", ".rela.debug_info");
	ASSERT_FALSE(relocs.empty());
	Bytes before = read_file(dir / "object.o");
	BfPtr bf = open_bf(dir / "object.o");
	ASSERT_NE(bf, nullptr);
	std::optional<Bytes> info = section_data(bf.get(), ".debug_info");
	ASSERT_TRUE(info);
	size_t checked = 0;
	for (const Reloc &r : relocs) {
		// Only absolute 64- and 32-bit relocations are checked; their stored value is expected to
		// equal the addend alone, as when the target symbol's value is 0.
		size_t width = r.type == "R_X86_64_64" ? 8 : r.type == "R_X86_64_32" ? 4 : 0;
		if (width == 0)
			continue;
		ASSERT_LE(r.offset + width, info->size());
		// The 32-bit case keeps only the addend's low 32 bits; an addend of -1 expects 0xffffffff.
		uint64_t want = width == 8 ? static_cast<uint64_t>(r.addend) : static_cast<uint32_t>(r.addend);
		EXPECT_EQ(load_le(*info, r.offset, width), want) << "at " << r.offset;
		checked++;
	}
	EXPECT_GT(checked, 0u);
	// A relocation never touches the file itself.
	Bytes raw = file_bytes(bf.get(), ".debug_info");
	bool differs = false;
	for (const Reloc &r : relocs)
		differs |= r.addend != 0 && load_le(raw, r.offset, 4) != load_le(*info, r.offset, 4);
	EXPECT_TRUE(differs);
	// Applying relocations must leave the object file byte-for-byte unchanged.
	EXPECT_EQ(read_file(dir / "object.o"), before);
}

TEST_F(ElfObject, RelocationsOffGiveTheFileBytes)
{
	Bytes raw;
	{
		BfPtr bf = open_bf(dir / "object.o", VX_BF_F_NO_RELOCATIONS);
		ASSERT_NE(bf, nullptr);
		raw = file_bytes(bf.get(), ".debug_info");
		EXPECT_EQ(section_data(bf.get(), ".debug_info"), raw);
	}
	// The global configuration flag must have the same effect as the per-open flag; the old flags
	// are saved so they can be put back afterwards.
	init_library();
	uint64_t saved = vx_global_config.flags;
	vx_global_config.flags |= VX_CONFIG_F_NO_RELOCATIONS;
	BfPtr bf = open_bf(dir / "object.o");
	EXPECT_EQ(section_data(bf.get(), ".debug_info"), raw);
	vx_global_config.flags = saved;
}

// Compressed sections come back as stored, with the facts of their header,
// and are never relocated: the reader inflates first.
TEST_F(ElfObject, CompressedSectionsAreLeftAsStored)
{
	BfPtr plain = open_bf(dir / "object.o");
	ASSERT_NE(plain, nullptr);
	std::optional<Bytes> inflated = section_data(plain.get(), ".debug_info");
	ASSERT_TRUE(inflated);

	fs::path gabi = dir / "gabi.o", gnu = dir / "gnu.o";
	// zlib-gabi keeps the name and prefixes the data with an ELF compression header; zlib-gnu
	// renames the section to .zdebug_info and starts it with "ZLIB".
	ASSERT_EQ(run("objcopy --compress-debug-sections=zlib-gabi " + quote((dir / "object.o").string()) + " " +
	              quote(gabi.string())).status, 0);
	ASSERT_EQ(run("objcopy --compress-debug-sections=zlib-gnu " + quote((dir / "object.o").string()) + " " +
	              quote(gnu.string())).status, 0);

	BfPtr bf = open_bf(gabi);
	ASSERT_NE(bf, nullptr);
	vx_bf_section_chdr chdr{};
	std::optional<Bytes> data = section_data(bf.get(), ".debug_info", &chdr);
	ASSERT_TRUE(data);
	EXPECT_EQ(*data, file_bytes(bf.get(), ".debug_info"));
	EXPECT_EQ(chdr.compression, VX_BF_SECTION_C_ZLIB);
	// 24 is the size of Elf64_Chdr, so the compressed stream starts right after it.
	EXPECT_EQ(chdr.data_offset, 24u);
	EXPECT_EQ(chdr.uncompressed_size, inflated->size());
	EXPECT_GE(chdr.addralign, 1u);

	BfPtr z = open_bf(gnu);
	ASSERT_NE(z, nullptr);
	// The relocation section is renamed along with the data, so relocations exist for compressed
	// bytes but must not be applied to them.
	ASSERT_NE(vx_bf_section_find(z.get(), ".rela.zdebug_info", 0), nullptr);
	data = section_data(z.get(), ".zdebug_info", &chdr);
	ASSERT_TRUE(data);
	EXPECT_EQ(*data, file_bytes(z.get(), ".zdebug_info"));
	ASSERT_GE(data->size(), 4u);
	EXPECT_EQ(std::string(data->begin(), data->begin() + 4), "ZLIB");
	// The GNU form has no ELF compression header, so none is reported.
	EXPECT_EQ(chdr.compression, VX_BF_SECTION_C_NONE);
}

TEST(ElfSection, NobitsReadsEmptyAndTextIsFound)
{
	TempDir dir;
	compile("gcc", "int zeros[4096]; int main(void) { return zeros[1]; }\n", "-O0", dir / "bss");
	BfPtr bf = open_bf(dir / "bss");
	ASSERT_NE(bf, nullptr);
	vx_bf_section *bss = vx_bf_section_find(bf.get(), ".bss", 0);
	ASSERT_NE(bss, nullptr);
	// Preset to a nonzero value so the check proves the read writes 0 for a section without file
	// bytes.
	size_t size = 99;
	const void *data = vx_bf_section_read(bf.get(), bss, &size, nullptr);
	EXPECT_NE(data, nullptr);
	EXPECT_EQ(size, 0u);
	vx_bf_section *text = vx_bf_get_text_section(bf.get());
	ASSERT_NE(text, nullptr);
	EXPECT_STREQ(text->name, ".text");
	// The same window is handed out again.
	size_t a = 0, b = 0;
	// Two reads of one section must return the same pointer and size.
	EXPECT_EQ(vx_bf_section_read(bf.get(), text, &a, nullptr), vx_bf_section_read(bf.get(), text, &b, nullptr));
	EXPECT_EQ(a, b);
}

} // namespace
