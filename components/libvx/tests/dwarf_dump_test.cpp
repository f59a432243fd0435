// The test-only dump driver: sections, units and DIEs with forms and
// values as the library sees them. With VX_DWARF_DUMP=FILE in the
// environment, the dump of that file is printed as well.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "dwarf_dump.h"
#include "dwarf_test.h"
#include "fixture.h"

using namespace vxi::test;

namespace {

std::string dump(const std::filesystem::path &file)
{
	OpenedDwarf o(file);
	if (o.dwarf == nullptr)
		return "";
	return dwarf_sections_text(o.dwarf) + dwarf_dump_text(dwarf_dump(o.dwarf));
}

TEST(DwarfDump, SectionsUnitsAndDies)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
	TempDir dir;
	auto file = dir / "prog";
	ASSERT_TRUE(compile("gcc", "int answer = 42;\nint main(void) { return answer; }\n", "-gdwarf-4 -gz", file));
	std::string text = dump(file);
	EXPECT_NE(text.find("section debug_info size"), std::string::npos) << text;
	EXPECT_NE(text.find(" inflated\n"), std::string::npos) << text;
	EXPECT_NE(text.find("section debug_loclists absent"), std::string::npos) << text;
	EXPECT_NE(text.find("unit 0x0 version 4 addr_size 8 abbrev 0x0\n"), std::string::npos) << text;
	// DW_AT_name (0x3) of the variable, through .debug_str (DW_FORM_strp).
	EXPECT_NE(text.find("attr 0x3 form 0xe \"answer\""), std::string::npos) << text;
	if (const char *path = getenv("VX_DWARF_DUMP"))
		std::cout << dump(path);
}

} // namespace
