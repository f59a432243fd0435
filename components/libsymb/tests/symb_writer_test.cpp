// The writers' own rules: the string table's layout, strings that were
// not collected, container frame records, the caller-error assertions, and
// a file padded to the length its header describes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "elf_fixtures.h"
#include "fixture.h"
#include "symb/symb.h"
#include "symb_builder.h"

namespace {

using namespace symb::test;

std::stringstream stream()
{
	return std::stringstream(std::ios::in | std::ios::out | std::ios::binary);
}

TEST(SymbWriter, ModuleStringsOnly)
{
	auto out = stream();
	symb_header header{};
	StringMap strings;
	symb_write_string_table(out, header, strings, "Linux", "x86_64", "ID", "mod", "", "");
	symb_write_header(out, header);
	std::string image = out.str();
	// Sorted, each once, NUL-terminated, padded to 8; no code strings.
	std::string table("ID\0Linux\0mod\0x86_64\0", 20);
	ASSERT_EQ(image.size(), 192u + 24u);
	EXPECT_EQ(image.substr(192, 20), table);
	EXPECT_EQ(image.substr(212), std::string(4, '\0'));
	EXPECT_EQ(header.string_table, 192u);
	EXPECT_EQ(header.string_table_size, 24u);
	EXPECT_EQ(header.version, 4u);
	EXPECT_EQ(header.debug_id, 192u);
	EXPECT_EQ(header.os, 195u);
	EXPECT_EQ(header.code_id, 0u); // absent: offset 0, not the offset of ""
	EXPECT_EQ(header.code_file, 0u);
	EXPECT_EQ(image.substr(0, 4), "SYMB");
	EXPECT_TRUE(symb_validate(image.data(), image.size(), nullptr));
	std::ostringstream text;
	EXPECT_TRUE(symb_read(image.data(), image.size(), text, nullptr));
	EXPECT_EQ(text.str(), "MODULE Linux x86_64 ID mod\n");
}

// A public whose name was never collected gets name offset 0: the file
// still validates and opens, that public has no name (so no entry in the
// symbol table) while the others answer, and the text dump stops at it.
TEST(SymbWriter, UncollectedNameIsOffsetZero)
{
	auto out = stream();
	symb_header header{};
	StringMap strings{{"named", 0}};
	symb_write_string_table(out, header, strings, "Linux", "x86_64", "ID", "mod", "C0DE", "mod.so");
	symb_write_public_header(out, header, 2);
	symb_write_public_function(out, 0x10, 0, strings, "never collected");
	symb_write_public_function(out, 0x40, 0, strings, "named");
	symb_write_header(out, header);
	std::string image = out.str();
	symb_public p;
	std::memcpy(&p, image.data() + header.public_functions, sizeof(p));
	EXPECT_EQ(p.name, 0u);
	EXPECT_TRUE(symb_validate(image.data(), image.size(), nullptr));
	symb_reader *r;
	ASSERT_TRUE(symb_reader_init(&r, image.data(), image.size()));
	const char *name = "x";
	uint32_t a, s;
	ASSERT_TRUE(symb_public_md_at_index(r, 0, &name, &a, &s));
	EXPECT_EQ(name, nullptr);
	EXPECT_EQ(a, 0x10u);
	symb_reader_destroy(r);
	std::ostringstream text;
	EXPECT_FALSE(symb_read(image.data(), image.size(), text, nullptr));
	EXPECT_EQ(text.str(), "MODULE Linux x86_64 ID mod\nINFO CODE_ID C0DE mod.so\n");

	vxi::test::init_library();
	vxi::test::TempDir dir;
	vxi::test::write_file(dir / "mod.symb", image);
	vxi::test::BfPtr bf = vxi::test::open_bf(dir / "mod.symb");
	ASSERT_NE(bf, nullptr);
	ASSERT_TRUE(vx_bf_symtab(bf.get()));
	EXPECT_EQ(vx_bf_symbol_address_get(bf.get(), 0x10), nullptr);
	vx_bf_symbol *named = vx_bf_symbol_address_get(bf.get(), 0x40);
	ASSERT_NE(named, nullptr);
	EXPECT_STREQ(named->name, "named");
}

TEST(SymbWriter, ContainerFrameRecordIsZeroUpToItsTable)
{
	auto out = stream();
	symb_window_frame_info info{};
	info.type = 4;
	info.local_size = 9;
	symb_write_wfi_record(out, 0x10, 0, 0x400, 2, info);
	symb_write_wfi_record(out, 0x10, 0x1f, 0, 0, info);
	std::string bytes = out.str();
	ASSERT_EQ(bytes.size(), 128u);
	EXPECT_EQ(bytes.substr(0, 48), std::string(48, '\0'));
	symb_nested_window_frame_info second;
	std::memcpy(&second, bytes.data() + 64, sizeof(second));
	EXPECT_EQ(second.type, 4);
	EXPECT_EQ(second.local_size, 9u);
	EXPECT_EQ(second.base, 0x10u);
	EXPECT_EQ(second.address, 0x1fu);
}

TEST(SymbWriterDeathTest, CallerErrorsStop)
{
	symb_window_frame_info info{};
	EXPECT_DEATH(
	    {
		    auto out = stream();
		    symb_write_wfi_record(out, 0, 1, 0x400, 0, info);
	    },
	    "\\(f_wfi.map_count > 0\\) \\^ \\(f_wfi.map == 0\\)");
	EXPECT_DEATH(
	    {
		    auto out = stream();
		    symb_header header{};
		    header.version = 1;
		    symb_write_sections_header(out, header, 1);
	    },
	    "Must be a V2 header");
}

// A header that describes more than was written: the file is padded to
// that length, so readers find zeros rather than the end of the file.
TEST(SymbWriter, PadsToTheDescribedLength)
{
	vxi::test::TempDir dir;
	std::fstream out(dir / "x.symb", std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
	symb_header header{};
	StringMap strings{{"f", 0}};
	symb_write_string_table(out, header, strings, "Linux", "x86_64", "ID", "mod", "", "");
	symb_write_public_header(out, header, 3); // three announced, one written
	symb_write_public_function(out, 0x10, 0, strings, "f");
	symb_write_header(out, header);
	out.close();
	std::vector<uint8_t> image = vxi::test::read_file(dir / "x.symb");
	EXPECT_EQ(image.size(), header.public_functions + 3 * sizeof(symb_public));
	symb_reader *r;
	ASSERT_TRUE(symb_reader_init(&r, image.data(), image.size()));
	const char *name;
	uint32_t address = 1, size = 1;
	EXPECT_TRUE(symb_public_md_at_index(r, 2, &name, &address, &size)); // inside the file, zeros
	EXPECT_EQ(address, 0u);
	ASSERT_TRUE(symb_public_md_at_index(r, 0, &name, &address, &size));
	EXPECT_STREQ(name, "f");
	symb_reader_destroy(r);
}

} // namespace

namespace {

// The converter marks a file it reused: access time now, modification
// time kept.
TEST(SymbTouch, AccessTimeOnly)
{
	vxi::test::TempDir dir;
	std::filesystem::path path = dir / "f.symb";
	vxi::test::write_file(path, std::string("SYMB"));
	int fd = open(path.c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	const struct timespec old[2] = {{1000, 0}, {2000, 0}};
	ASSERT_EQ(futimens(fd, old), 0);
	symb_touch(fd);
	struct stat st;
	ASSERT_EQ(fstat(fd, &st), 0);
	close(fd);
	EXPECT_GT(st.st_atim.tv_sec, 1000000000);
	EXPECT_EQ(st.st_mtim.tv_sec, 2000);
}

} // namespace
