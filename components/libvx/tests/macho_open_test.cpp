// Mach-O images linked by ld64.lld-14 from clang-14 objects, opened alone,
// as slices of fat files and paired with their ".dwarf" file, against what
// llvm-objdump-14, llvm-nm-14 and llvm-dwarfdump-14 say of the same files.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "elf_fixtures.h"
#include "macho_fixtures.h"
#include "macho_image.h"
#include "vx/dwarf.h"
#include "vx/dwarf_lvm.h"

using namespace vxi::test;
namespace fs = std::filesystem;

namespace {

// The source every linked image is built from; tests expect _leaf, _middle and _start in the
// symbols and the DWARF, and counter and int among the DWARF names, since Mach-O symbol names
// carry a leading underscore.
const char *const kSource = R"(
int counter = 3;
int leaf(int x) { volatile int a[40]; a[1] = x; return a[1] * counter; }
int middle(int x) { return leaf(x) + leaf(x + 1); }
int start(void) { return middle(counter); }
)";

// One link configuration: the output name, target architecture and extra linker flags, with the
// file type and architecture the opener is expected to report.
struct Linked {
	const char *name;
	const char *arch;
	const char *flags;
	vx_bf_type type;
	vx_arch_type arch_type;
};

// Tests pick entries by index: 0 and 3 are the PIE images for x86_64 and arm64, 1 the non-PIE
// executable, 2 the dylib. An executable linked with no extra flag is PIE and is expected as REL.
const Linked kLinked[] = {
    {"pie", "x86_64", "", VX_BF_TYPE_REL, VX_ARCH_T_X86_64},
    {"nopie", "x86_64", "-no_pie", VX_BF_TYPE_EXEC, VX_ARCH_T_X86_64},
    {"lib.dylib", "x86_64", "-dylib", VX_BF_TYPE_DYN, VX_ARCH_T_X86_64},
    {"arm", "arm64", "", VX_BF_TYPE_REL, VX_ARCH_T_AARCH64},
};

class MachoReal : public ::testing::Test {
protected:
	// Skips every test of the fixture when the toolchain is absent, so a missing tool reports as
	// skipped, not failed.
	void SetUp() override
	{
		if (!have_macho_tools())
			GTEST_SKIP() << "clang-14, ld64.lld-14 or llvm-14 tools missing";
	}
	// Compiles kSource at -O1 with debug info into an object stemmed with the entry's name and
	// architecture, such as "nopie-x86_64", then links it under the entry's name with its flags in
	// the fixture's temporary directory.
	fs::path link(const Linked &l)
	{
		fs::path o = macho_compile(dir, std::string(l.name) + "-" + l.arch, kSource, l.arch, "-O1 -g");
		return macho_link(dir, l.name, {o}, l.arch, l.flags);
	}
	TempDir dir;
};

// Maps each defined symbol name to its address, read from llvm-nm's hexadecimal first column;
// lines that do not split into value, kind and name are dropped.
std::map<std::string, uint64_t> nm_defined(const fs::path &file)
{
	std::map<std::string, uint64_t> out;
	auto r = run("llvm-nm-14 --defined-only " + quote(file.string()));
	EXPECT_EQ(r.status, 0) << r.err;
	for (const std::string &line : lines_of(r.out)) {
		std::istringstream in(line);
		std::string value, kind, name;
		// Absolute symbols are not defined in a section.
		if (in >> value >> kind >> name && kind != "A" && kind != "a")
			out[name] = std::stoull(value, nullptr, 16);
	}
	return out;
}

// Renders ELF-style p_flags as the rwx string llvm-objdump prints for initprot, so 4 | 1 becomes
// "r-x" and 4 | 2 becomes "rw-".
std::string prot_of(uint32_t p_flags)
{
	return std::string(p_flags & 4 ? "r" : "-") + (p_flags & 2 ? "w" : "-") + (p_flags & 1 ? "x" : "-");
}

// Sections, section bytes, segments and symbols of an opened image against
// the tools; offset is where the image starts in the file opened.
void expect_matches_tools(vx_bf *bf, const fs::path &thin, uint64_t offset)
{
	// The headers come from the thin image, so their section offsets are relative to it; adding
	// offset makes them comparable with what the opener reports for a fat slice.
	MachoHeadersSeen seen = objdump_headers(thin);
	Bytes file = read_file(thin);
	ASSERT_FALSE(seen.sections.empty());
	for (const MachoSectionSeen &s : seen.sections) {
		SCOPED_TRACE(s.sectname);
		vx_bf_section *section = vx_bf_section_find(bf, s.sectname.c_str(), 0);
		ASSERT_NE(section, nullptr);
		struct vx_bf_section_stat st{};
		ASSERT_TRUE(vx_bf_section_stat(section, &st));
		EXPECT_EQ(st.addr, s.addr);
		EXPECT_EQ(st.size, s.size);
		EXPECT_EQ(st.offset, offset + s.offset);
		if (s.offset == 0)
			continue; // zero-fill: no bytes in the file
		vx_bf_section_chdr chdr{};
		auto data = section_data(bf, s.sectname.c_str(), &chdr);
		ASSERT_TRUE(data.has_value());
		// Served bytes must equal the thin file's bytes at the image-relative offset, reported
		// uncompressed and at full size.
		EXPECT_EQ(*data, Bytes(file.begin() + s.offset, file.begin() + s.offset + s.size));
		EXPECT_EQ(chdr.compression, VX_BF_SECTION_C_NONE);
		EXPECT_EQ(chdr.uncompressed_size, s.size);
	}

	// Segments with no memory are dropped from the expected maps, yet the count from
	// vx_bf_map_iterator_init is compared with every segment. Map offsets are compared with
	// fileoff as printed, without the slice offset that the section offsets get.
	std::vector<MachoSegmentSeen> want;
	for (const MachoSegmentSeen &s : seen.segments)
		if (s.vmsize != 0)
			want.push_back(s);
	vx_bf_map_iterator it{};
	uint32_t count = 0;
	ASSERT_TRUE(vx_bf_map_iterator_init(&it, bf, &count));
	EXPECT_EQ(count, seen.segments.size());
	vx_bf_map map{};
	size_t i = 0;
	while (vx_bf_map_iterator_next(&it, &map) == VX_BF_ITER_OK) {
		ASSERT_LT(i, want.size());
		EXPECT_EQ(map.start, want[i].vmaddr) << want[i].segname;
		EXPECT_EQ(map.end, want[i].vmaddr + want[i].vmsize);
		EXPECT_EQ(map.offset, want[i].fileoff);
		EXPECT_EQ(map.data_size, want[i].filesize);
		EXPECT_EQ(prot_of(map.p_flags), want[i].initprot) << want[i].segname;
		i++;
	}
	EXPECT_EQ(i, want.size());
	vx_bf_map_iterator_deinit(&it);
	// The base address must be the vmaddr of the first segment whose protection includes execute.
	for (const MachoSegmentSeen &s : seen.segments)
		if (s.initprot.find('x') != std::string::npos) {
			EXPECT_EQ(bf->base.vaddr_64, s.vmaddr);
			break;
		}

	// Addresses must equal llvm-nm's defined, non-absolute symbols exactly, no more and no fewer;
	// the three functions are also named so that two empty maps cannot pass.
	std::map<std::string, uint64_t> nm = nm_defined(thin);
	ASSERT_TRUE(vx_bf_symtab(bf));
	std::map<std::string, uint64_t> ours;
	vx_bf_symbol_iterator sit{};
	vx_bf_symbol_iterator_init(&sit, bf);
	vx_bf_symbol sym{};
	while (vx_bf_symbol_iterator_next(&sit, &sym) == VX_BF_ITER_OK)
		ours[sym.name] = sym.address;
	EXPECT_EQ(ours, nm);
	for (const char *name : {"_leaf", "_middle", "_start"})
		EXPECT_TRUE(ours.count(name)) << name;
}

// Each configuration is opened thin; besides agreeing with the tools, it must be 64-bit, report a
// build length of 0, name __text as its text section and give the note iterator nothing.
TEST_F(MachoReal, LinkedImagesAgreeWithTheTools)
{
	for (const Linked &l : kLinked) {
		SCOPED_TRACE(l.name);
		fs::path file = link(l);
		BfPtr bf = open_bf(file);
		ASSERT_NE(bf, nullptr);
		EXPECT_EQ(bf->adapter->format, VX_BF_FORMAT_MACHO);
		EXPECT_EQ(bf->type, l.type);
		EXPECT_EQ(bf->arch_type, l.arch_type);
		EXPECT_EQ(vx_bf_class_get(bf.get()), VX_BF_CLASS_64);
		EXPECT_EQ(bf->build.length, 0);
		expect_matches_tools(bf.get(), file, 0);
		vx_bf_section *text = vx_bf_get_text_section(bf.get());
		ASSERT_NE(text, nullptr);
		EXPECT_STREQ(text->name, "__text");
		// No notes: the front end's walk finds nothing.
		vx_bf_note_iterator nit{};
		EXPECT_FALSE(vx_bf_note_iterator_init(&nit, bf.get()));
		vx_bf_note_iterator_deinit(&nit);
	}
}

// A dylib's sections move with its load address; an executable's do not.
TEST_F(MachoReal, LoadedDylibSectionsAreRelocated)
{
	// Entries 2 and 1: the dylib and the non-PIE executable.
	fs::path lib = link(kLinked[2]);
	fs::path exe = link(kLinked[1]);
	for (const fs::path &file : {lib, exe}) {
		BfPtr bf = open_bf(file);
		ASSERT_NE(bf, nullptr);
		vx_bf_section *text = vx_bf_get_text_section(bf.get());
		ASSERT_NE(text, nullptr);
		struct vx_bf_section_stat before{}, after{};
		vx_bf_section_stat(text, &before);
		// Placing map 0x7000000 above the base must move only the dylib's __text address, by
		// exactly that amount.
		bf->map = bf->base.vaddr_64 + 0x7000000;
		vx_bf_section_stat(text, &after);
		EXPECT_EQ(after.addr - before.addr, bf->type == VX_BF_TYPE_DYN ? 0x7000000u : 0u) << file;
	}
}

// llvm-lipo puts x86_64 first; the generator makes the arm64-first file.
TEST_F(MachoReal, FatFilesOpenTheirX86Slice)
{
	fs::path x86 = link(kLinked[0]);
	fs::path arm = link(kLinked[3]);
	fs::path lipo = dir / "lipo.fat";
	auto r = run("llvm-lipo-14 -create " + quote(arm.string()) + " " + quote(x86.string()) + " -output " +
	    quote(lipo.string()));
	ASSERT_EQ(r.status, 0) << r.err;
	// The generator's file keeps the arm64 slice before x86_64, which the universal headers
	// confirm, so the opener must choose the slice by architecture, not by position.
	fs::path arm_first = dir / "armfirst.fat";
	write_file(arm_first, fat_file({{kMachoArm64, read_file(arm)}, {kMachoX86_64, read_file(x86)}}));
	auto uh = run("llvm-objdump-14 --macho --universal-headers " + quote(arm_first.string()));
	ASSERT_EQ(uh.status, 0) << uh.err;
	ASSERT_LT(uh.out.find("architecture arm64"), uh.out.find("architecture x86_64")) << uh.out;

	for (const fs::path &fat : {lipo, arm_first}) {
		SCOPED_TRACE(fat.filename());
		// The slice offset as llvm-objdump reads it.
		auto headers = run("llvm-objdump-14 --macho --universal-headers --arch=x86_64 " + quote(fat.string()));
		std::istringstream in(headers.out);
		std::string line;
		uint64_t slice = 0;
		bool in_x86 = false;
		// An "architecture" line starts a slice's block; inside the x86_64 block, the line
		// starting "    offset " (11 characters) holds the slice offset in decimal. It stays 0 if
		// no such line is found.
		while (std::getline(in, line)) {
			if (line.find("architecture") == 0)
				in_x86 = line.find("x86_64") != std::string::npos;
			if (in_x86 && line.find("    offset ") == 0)
				slice = std::stoull(line.substr(11));
		}
		ASSERT_NE(slice, 0u) << headers.out;

		init_library();
		vx_bf_header_md header{};
		bool recognised = false;
		vx_bf *raw = vx_bf_open_md(fat.c_str(), 0, 0, &header, &recognised);
		BfPtr bf(raw);
		ASSERT_NE(bf, nullptr);
		EXPECT_TRUE(recognised);
		// flag is expected 1 for an image taken from a fat slice and 0 for the thin file below;
		// the entry is reported as 0.
		EXPECT_EQ(header.flag, 1u);
		EXPECT_EQ(header.class_, VX_BF_CLASS_64);
		EXPECT_EQ(header.entry, 0u);
		EXPECT_EQ(bf->arch_type, VX_ARCH_T_X86_64);
		// The thin x86_64 file is the reference, and slice is added to its section offsets.
		expect_matches_tools(bf.get(), x86, slice);
	}

	// A thin image is no slice.
	init_library();
	vx_bf_header_md header{};
	bool recognised = false;
	BfPtr thin(vx_bf_open_md(x86.c_str(), 0, 0, &header, &recognised));
	ASSERT_NE(thin, nullptr);
	EXPECT_TRUE(recognised);
	EXPECT_EQ(header.flag, 0u);
}

// The debug information of an image lives in the ".dwarf" file dsymutil
// writes beside it; lines are served through the pair.
TEST_F(MachoReal, DwarfFilePairsAndServesLines)
{
	// dsymutil --flat writes the debug information as one file beside the executable with the
	// ".dwarf" suffix; only an open with VX_BF_F_PAIR attaches it.
	if (!have_tool("dsymutil-14") || !have_tool("llvm-dwarfdump-14"))
		GTEST_SKIP() << "dsymutil-14 or llvm-dwarfdump-14 missing";
	fs::path exe = link(kLinked[1]);
	fs::path dwarf = exe;
	dwarf += ".dwarf";
	auto r = run("dsymutil-14 --flat " + quote(exe.string()) + " -o " + quote(dwarf.string()));
	ASSERT_EQ(r.status, 0) << r.err;

	BfPtr alone = open_bf(exe);
	ASSERT_NE(alone, nullptr);
	EXPECT_EQ(alone->pair, nullptr);
	BfPtr bf = open_bf(exe, VX_BF_F_PAIR);
	ASSERT_NE(bf, nullptr);
	ASSERT_NE(bf->pair, nullptr);
	EXPECT_EQ(fs::path(bf->pair->path), fs::canonical(dwarf));
	// __debug_info lives only in the pair, so it is found with VX_BF_SECTION_FIND_PAIR and not
	// without it.
	EXPECT_NE(vx_bf_section_find(bf.get(), "__debug_info", VX_BF_SECTION_FIND_PAIR), nullptr);
	EXPECT_EQ(vx_bf_section_find(bf.get(), "__debug_info", 0), nullptr);

	std::map<std::string, uint64_t> nm = nm_defined(exe);
	for (const char *fn : {"_leaf", "_middle", "_start"}) {
		SCOPED_TRACE(fn);
		uint64_t pc = nm.at(fn);
		std::ostringstream hex;
		hex << std::hex << pc;
		auto lookup = run("llvm-dwarfdump-14 --lookup=0x" + hex.str() + " " + quote(dwarf.string()));
		ASSERT_EQ(lookup.status, 0) << lookup.err;
		// The lookup output holds "', line N"; skipping those 8 characters reaches N, and stoull
		// stops at the first non-digit.
		auto at = lookup.out.find("', line ");
		ASSERT_NE(at, std::string::npos) << lookup.out;
		uint64_t want = std::stoull(lookup.out.substr(at + 8));
		vx_line line{};
		// The line is resolved in the pair at the address the executable's symbols give, so both
		// files must agree on addresses.
		ASSERT_TRUE(bf->adapter->resolve_line(bf->pair, pc, &line, 0));
		EXPECT_EQ(line.line, want);
		ASSERT_NE(line.path, nullptr);
		// The source path carries the object stem that link() gave this entry.
		EXPECT_NE(std::string(line.path).find("nopie-x86_64.o.c"), std::string::npos) << line.path;
	}
}

// The DWARF object of the pair reads its "__debug_" sections: every
// function's DIE with the address llvm-nm gives, and the base type.
TEST_F(MachoReal, DwarfFileServesDies)
{
	if (!have_tool("dsymutil-14"))
		GTEST_SKIP() << "dsymutil-14 missing";
	fs::path exe = link(kLinked[0]);
	fs::path dwarf = exe;
	dwarf += ".dwarf";
	ASSERT_EQ(run("dsymutil-14 --flat " + quote(exe.string()) + " -o " + quote(dwarf.string())).status, 0);
	BfPtr bf = open_bf(exe, VX_BF_F_PAIR);
	ASSERT_NE(bf, nullptr);
	ASSERT_NE(bf->pair, nullptr);
	vx_dwarf *d = vx_bf_dwarf(bf->pair);
	ASSERT_NE(d, nullptr);
	std::map<std::string, uint64_t> low_pcs;
	std::set<std::string> names;
	// Walks a DIE and then its children, depth first, through their linkage chain. Every named DIE
	// adds its name, and only subprograms (tag 0x2e) with a low and high pc record their low pc,
	// under the underscored name llvm-nm uses.
	std::function<void(vx_dwarf_die *)> walk = [&](vx_dwarf_die *die) {
		if (const char *name = vx_dwarf_die_name(die)) {
			names.insert(name);
			uint64_t low = 0, high = 0;
			// Subprograms only: inlined copies carry the callee's name too.
			if (die->tag == 0x2e && vx_dwarf_die_low_high(die, &low, &high))
				low_pcs["_" + std::string(name)] = low;
		}
		for (vx_dwarf_die *c = die->children.first; c != nullptr; c = c->linkage)
			walk(c);
	};
	vx_dwarf_cu_iterator_t it;
	// Every compile unit's top-level DIEs are walked, and the iterator is closed after the loop.
	vx_dwarf_cu_iterator_init(&it, d, nullptr, nullptr, VX_DWARF_CU_ITERATOR_KEEP);
	while (vx_dwarf_cu *cu = vx_dwarf_cu_iterator_next(&it))
		for (vx_dwarf_die *die = cu->die.first; die != nullptr; die = die->linkage)
			walk(die);
	vx_dwarf_cu_iterator_close(&it);
	std::map<std::string, uint64_t> nm = nm_defined(exe);
	// Each function's subprogram low pc must equal its llvm-nm address.
	for (const char *fn : {"_leaf", "_middle", "_start"}) {
		ASSERT_TRUE(low_pcs.count(fn)) << fn;
		EXPECT_EQ(low_pcs[fn], nm.at(fn)) << fn;
	}
	EXPECT_TRUE(names.count("int"));
	EXPECT_TRUE(names.count("counter"));
}

// Run on a PIE image, the ketrasift program must exit with status 0 and print just "{}" and a
// newline.
TEST_F(MachoReal, KetrasiftPrintsAnEmptyDocument)
{
	fs::path exe = link(kLinked[0]);
	auto r = run(quote(build_path("components/ketrasift/ketrasift").string()) + " " + quote(exe.string()));
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "{}\n");
}

} // namespace
