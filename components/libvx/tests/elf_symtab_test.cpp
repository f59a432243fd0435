// Symbol tables into the symbol cache: nm -nS is the oracle; crafted tables
// for record sizes and name offsets.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "elf_fixtures.h"
#include "vx/bf.h"

namespace fs = std::filesystem;
using namespace vx::test;

namespace {

struct NmSymbol {
	uint64_t address;
	uint64_t size;
};

// Defined symbols of nm -nS whose name occurs once.
std::map<std::string, NmSymbol> nm_symbols(const fs::path &p)
{
	std::map<std::string, NmSymbol> out;
	std::map<std::string, int> seen;
	static const std::regex with_size(R"(^([0-9a-f]{16}) ([0-9a-f]{16}) (\w) (\S+)$)");
	static const std::regex without(R"(^([0-9a-f]{16}) (\w) (\S+)$)");
	for (const std::string &line : lines_of(run("nm -nS " + quote(p.string())).out)) {
		std::smatch m;
		std::string name;
		NmSymbol s{};
		if (std::regex_match(line, m, with_size)) {
			name = m[4];
			s = {std::stoull(m[1], nullptr, 16), std::stoull(m[2], nullptr, 16)};
		} else if (std::regex_match(line, m, without)) {
			name = m[3];
			s = {std::stoull(m[1], nullptr, 16), 0};
		} else {
			continue;
		}
		if (++seen[name] == 1)
			out[name] = s;
		else
			out.erase(name);
	}
	return out;
}

TEST(ElfSymtab, CachedSymbolsMatchNm)
{
	TempDir dir;
	std::vector<fs::path> files = {make_program(dir, "pie", "-O1 -g -pie -fPIE"),
	    make_program(dir, "nopie", "-O1 -no-pie -fno-pie")};
	compile("gcc", kSleeperSource, "-O1 -g -c", dir / "object.o");
	files.push_back(dir / "object.o");
	compile("gcc", "int shared_value = 5; int shared_fn(int x) { return x + shared_value; }\n",
	    "-O1 -shared -fPIC", dir / "libshared.so");
	files.push_back(dir / "libshared.so");
	for (const fs::path &p : files) {
		SCOPED_TRACE(p.filename().string());
		auto oracle = nm_symbols(p);
		ASSERT_FALSE(oracle.empty());
		BfPtr bf = open_bf(p);
		ASSERT_NE(bf, nullptr);
		ASSERT_TRUE(vx_bf_symtab(bf.get()));
		for (const auto &[name, want] : oracle) {
			vx_bf_symbol *s = vx_bf_symbol_name_get(bf.get(), name.c_str());
			ASSERT_NE(s, nullptr) << name;
			EXPECT_EQ(s->address, want.address) << name;
			EXPECT_EQ(s->size, want.size) << name;
		}
		// The iterator hands them out in address order.
		vx_bf_symbol_iterator it{};
		ASSERT_TRUE(vx_bf_symbol_iterator_init(&it, bf.get()));
		vx_bf_symbol sym{};
		uint64_t last = 0;
		size_t n = 0;
		while (vx_bf_symbol_iterator_next(&it, &sym) == VX_BF_ITER_OK) {
			EXPECT_GE(sym.address, last);
			last = sym.address;
			n++;
		}
		EXPECT_GE(n, oracle.size());
	}
	BfPtr pie = open_bf(files[0]);
	vx_bf_symbol *tls = vx_bf_symbol_name_get(pie.get(), "tls_value");
	ASSERT_NE(tls, nullptr);
	EXPECT_EQ(tls->flags, uint64_t{VX_BF_SYMBOL_F_TLS});
	vx_bf_symbol *work = vx_bf_symbol_name_get(pie.get(), "work");
	ASSERT_NE(work, nullptr);
	EXPECT_EQ(work->flags, 0u);
}

struct SymtabCase {
	const char *what;
	uint64_t entsize;
	uint32_t link_offset; // added to the string table's index
	Bytes table;
	size_t want;
};

TEST(ElfSymtab, RecordSizeAndNameTable)
{
	const Bytes strings = bytes_of(std::string("\0alpha\0beta\0", 12));
	const Bytes two = sym(0, 0, 0, 0, 0) + sym(1, STT_FUNC, 1, 0x1000, 16) + sym(7, STT_OBJECT, 1, 0x2000, 8);
	std::vector<SymtabCase> cases = {
	    {"good", 24, 0, two, 2},
	    {"larger records are strided", 32,
	        0, sym(1, STT_FUNC, 1, 0x1000, 16) + Bytes(8) + sym(7, STT_OBJECT, 1, 0x2000, 8) + Bytes(8), 2},
	    {"zero record size", 0, 0, two, 0},
	    {"records shorter than a symbol", 16, 0, two, 0},
	    {"name beyond the string table", 24, 0, sym(12, STT_FUNC, 1, 0x1000, 1) + sym(0xFFFFFFFF, 0, 1, 1, 1), 0},
	    {"string table index beyond the sections", 24, 1000, two, 0},
	    {"undefined symbols are skipped", 24, 0, sym(1, STT_FUNC, 0, 0x1000, 1), 0},
	    {"trailing partial record", 24, 0, two + Bytes(10, 0xFF), 2},
	};
	for (const SymtabCase &c : cases) {
		SCOPED_TRACE(c.what);
		ElfImage img;
		img.add(section(".text", SHT_PROGBITS, Bytes(16)));
		uint32_t strtab = img.add(section(".strtab", SHT_STRTAB, strings));
		ElfSection table = section(".symtab", SHT_SYMTAB, c.table);
		table.entsize = c.entsize;
		table.link = strtab + c.link_offset;
		img.add(table);
		TempDir dir;
		BfPtr bf = open_image(dir, img.build());
		ASSERT_NE(bf, nullptr);
		EXPECT_EQ(bf->adapter->symtab(bf.get(), nullptr, nullptr), c.want);
	}
}

} // namespace
