// Log lines name the library function that raises them, also when an
// internal helper of that function formats the message: real files are
// opened, read and looked up with every level on, and each message of the
// table must carry its function's name in the prefix, with and without
// line numbers.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "elf_fixtures.h"
#include "vx/bf.h"
#include "vx/dwarf.h"
#include "vx/dwarf_lvm.h"
#include "vx/internal/elf.h"
#include "vx/mm.h"
#include "vx/so.h"
#include "vx/vx.h"

namespace fs = std::filesystem;
using namespace vxi::test;

namespace {

struct PrefixCase {
	const char *message;  // a pattern of the message text
	const char *function; // the name its prefix must carry
};

// The function names the prefixes of the log lines carry for a message.
std::vector<std::string> prefixes_of(const std::string &text, const std::string &message)
{
	std::vector<std::string> out;
	static const std::regex prefix(R"(^:\[([A-Za-z_0-9]+)(:\d+)?\] )");
	const std::regex pattern(message);
	for (const std::string &line : lines_of(text)) {
		std::smatch m;
		if (std::regex_search(line, pattern) && std::regex_search(line, m, prefix))
			out.push_back(m[1]);
	}
	return out;
}

struct Fixtures {
	TempDir dir;
	fs::path object, zobject, program, dynamic, core, damaged;
	Fixtures()
	{
		// Relocatable objects, one with compressed debug sections: section
		// windows, relocations of plain and inflated sections, DWARF units.
		object = dir / "unit.o";
		zobject = dir / "zunit.o";
		compile("gcc", kSleeperSource, "-O1 -g -c", object);
		compile("gcc", kSleeperSource, "-O1 -g -gz=zlib -c", zobject);
		program = make_program(dir, "prog", "-O0 -g");
		// Needed objects, an rpath that expands and a runpath that does not.
		Bytes strings = bytes_of(std::string("\0libz.so.1\0$ORIGIN/lib\0${ORIGIN\0", 33));
		ElfImage dyn_image;
		dyn_image.e_type = ET_DYN;
		dyn_image.add(section(".dynamic", SHT_DYNAMIC,
		    dyn(DT_NEEDED, 1) + dyn(DT_RPATH, 11) + dyn(DT_RUNPATH, 23) + dyn(DT_NULL, 0)));
		dyn_image.add(section(".dynstr", SHT_STRTAB, strings));
		dynamic = dir / "dynamic.so";
		write_file(dynamic, dyn_image.build());
		// A core with a note segment of more than a page at an offset inside
		// a page, and a section table past its end named by extended
		// numbering.
		ElfImage img;
		img.e_type = ET_CORE;
		Bytes notes;
		for (int i = 0; i < 200; i++)
			notes = notes + note(1, cname("CORE"), Bytes(32));
		img.segments.push_back(segment(PT_NOTE, notes));
		img.e_shoff = 1u << 20;
		img.e_shnum = 0;
		img.e_shstrndx = SHN_XINDEX;
		core = dir / "core";
		write_file(core, img.build());
		// A core whose program headers lie past its end.
		img.e_phoff = 1u << 20;
		damaged = dir / "damaged";
		write_file(damaged, img.build());
	}
};

// Runs the library over the fixtures; everything it logs is captured.
void exercise(const Fixtures &f)
{
	for (const fs::path &p : {f.object, f.zobject}) {
		BfPtr object = open_bf(p);
		ASSERT_NE(object, nullptr);
		vx_dwarf *dwarf = vx_bf_dwarf(object.get());
		ASSERT_NE(dwarf, nullptr);
		vx_dwarf_cu_release(vx_dwarf_cu_create(dwarf, 0, 1));
	}

	BfPtr program = open_bf(f.program);
	ASSERT_NE(program, nullptr);
	vx_line line{};
	vx_bf_resolve_pc(program.get(), 0, &line, 0);

	BfPtr dynamic = open_bf(f.dynamic);
	ASSERT_NE(dynamic, nullptr);
	vx_so_resolver resolver{};
	EXPECT_EQ(vx_bf_shared_objects(dynamic.get(), &resolver), nullptr);
	if (resolver.flag & VX_SO_F_RPATH_OWNED)
		free(resolver.rpath);

	BfPtr core = open_bf(f.core);
	ASSERT_NE(core, nullptr);
	EXPECT_EQ(notes_of(core.get()).size(), 200u);
	EXPECT_EQ(open_bf(f.damaged), nullptr);

	vx_mm mm;
	ASSERT_TRUE(vx_mm_init(&mm, nullptr, 1));
	vx_error error{};
	vx_mm_insert_path(&mm, f.program.c_str(), 0x1000, 0x2000, 0, 0, &error);
	uint8_t byte;
	EXPECT_EQ(vx_mm_read(&mm, 0x1000, &byte, 1, &error), -1);
	vx_mm_deinit(&mm);

	// A missing file, a directory and a file of no format.
	EXPECT_EQ(vx_bf_open((f.dir / "missing").c_str(), 0, 0), nullptr);
	EXPECT_EQ(vx_bf_open(f.dir.path().c_str(), 0, 0), nullptr);
	write_file(f.dir / "plain.txt", std::string("no format\n"));
	EXPECT_EQ(vx_bf_open((f.dir / "plain.txt").c_str(), 0, 0), nullptr);
}

TEST(LogPrefix, HelpersNameTheirLibraryFunction)
{
	init_library();
	Fixtures f;
	const PrefixCase cases[] = {
	    {"Attempting to open \\[", "vx_bf_open_md"},
	    {"No such file or directory", "vx_bf_open_md"},
	    {"is not a regular file", "vx_bf_open_md"},
	    {"did not match any file formats\\.", "vx_bf_open_md"},
	    {"Failed to read file", "vx_bf_open_md"},
	    {"Rounding mapping address", "vx_bf_mmap"},
	    {"extended numbering without a readable section 0", "elf_open"},
	    {"Short read\\.", "elf_read"},
	    {"Note type 0x3,", "elf_read"},
	    {"Note type 0x1,", "elf_note_iterator_next"},
	    {"Found note of size", "elf_note_iterator_next"},
	    {"/unit\\.o \\.rela\\.debug_info:", "elf_read_section_adapter"},
	    {"/zunit\\.o \\.rela\\.debug_info:", "vx_dwarf_bf_section"},
	    {"rpath expansion: ", "elf_expand_rpath"},
	    {"malformed rpath token", "elf_expand_rpath_token"},
	    {"failed to process rpath token", "elf_expand_rpath"},
	    {"runpath for ", "elf_shared_objects"},
	    {"elf_expand_rpath failed", "elf_shared_objects"},
	    {"Found shared object ", "elf_shared_objects"},
	    {"relocated to ", "vx_dwarf_bf_init"},
	    {"is compressed \\(size=", "vx_dwarf_bf_section"},
	    {"avail_in=", "vx_dwarf_bf_section"},
	    {"Cursor set to: off 0 \\(", "vx_dwarf_cu_create"},
	    {"Cursor set to: off 0x", "vx_dwarf_cu_load"},
	    {"\\] Entry: 0x[0-9a-f]+ / ", "vx_dwarf_abbrev_get"},
	    {": FORM: ", "vx_dwarf_die_read"},
	    {"opcode length: ", "vx_dwarf_lvm_phdr"},
	    {"Special opcode ", "_vx_dwarf_lvm_resolving"},
	    {"State machine: ", "vx_dwarf_lvm_resolve"},
	    {"Failed to load bf ", "vx_mm_read"},
	};
	for (bool numbers : {false, true}) {
		SCOPED_TRACE(numbers ? "with line numbers" : "without line numbers");
		bool saved = vx_global_config.log_line_numbers;
		vx_global_config.log_line_numbers = numbers;
		std::string text;
		{
			LogCapture log;
			exercise(f);
			text = LogCapture::text();
		}
		vx_global_config.log_line_numbers = saved;
		for (const PrefixCase &c : cases) {
			SCOPED_TRACE(c.message);
			std::vector<std::string> names = prefixes_of(text, c.message);
			ASSERT_FALSE(names.empty()) << "not logged";
			for (const std::string &name : names)
				EXPECT_EQ(name, c.function);
		}
	}
}

} // namespace
