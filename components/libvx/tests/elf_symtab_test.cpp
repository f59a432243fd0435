// Symbol tables into the symbol cache: nm -nS is the oracle; crafted tables
// for record sizes and name offsets.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "elf_fixtures.h"
#include "vx/bf.h"

namespace fs = std::filesystem;
using namespace vxi::test;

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

// The reference binary search over the address array: the first record
// the binary search finds holding rel (or a zero-size one at rel), and the
// index of the last record it passed over when it finds none.
struct ReferenceSearch {
	const vx_bf_symbol *hit;
	size_t landed;
};

ReferenceSearch reference_search(const std::vector<vx_bf_symbol> &s, uint64_t rel)
{
	size_t low = 0, high = s.size();
	while (low < high) {
		size_t mid = (low + high) / 2;
		if (rel < s[mid].address)
			high = mid;
		else if (rel < s[mid].address + s[mid].size || (s[mid].size == 0 && rel == s[mid].address))
			return {&s[mid], mid};
		else
			low = mid + 1;
	}
	return {nullptr, low - 1};
}

std::vector<vx_bf_symbol> cached_records(vx_bf *bf)
{
	std::vector<vx_bf_symbol> out;
	vx_bf_symbol_iterator it{};
	EXPECT_TRUE(vx_bf_symbol_iterator_init(&it, bf));
	vx_bf_symbol sym{};
	while (vx_bf_symbol_iterator_next(&it, &sym) == VX_BF_ITER_OK)
		out.push_back(sym);
	return out;
}

std::string name_at(vx_bf *bf, uint64_t address)
{
	vx_bf_symbol *s = vx_bf_symbol_address_get(bf, address);
	return s != nullptr ? s->name : "-";
}

// Thread-local variables are cached with their TLS offsets as addresses,
// which may fall inside a function: the search still answers the function
// where it meets it first, not the variable nor nothing.
TEST(ElfSymtab, ThreadLocalValuesInsideAFunction)
{
	const char names[] = "\0before\0find\0lowest\0dtls\0after";
	Bytes strings = bytes_of(std::string(names, sizeof names));
	auto entry = [](uint32_t name, uint8_t type, uint64_t value, uint64_t size) {
		return sym(name, ELF64_ST_INFO(STB_GLOBAL, type), 1, value, size);
	};
	Bytes table = sym(0, 0, 0, 0, 0) + entry(1, STT_FUNC, 0x800, 0x100) + entry(8, STT_FUNC, 0x1000, 0xa1) +
		      entry(13, STT_TLS, 0x1000, 8) + entry(20, STT_TLS, 0x1008, 0x18) + entry(25, STT_FUNC, 0x1100, 0x10);
	ElfImage img;
	img.e_type = ET_DYN;
	ElfSection text = section(".text", SHT_PROGBITS, Bytes(16));
	text.flags = SHF_ALLOC | SHF_EXECINSTR;
	img.add(text);
	uint32_t strtab = img.add(section(".strtab", SHT_STRTAB, strings));
	ElfSection symtab = section(".symtab", SHT_SYMTAB, table);
	symtab.entsize = 24;
	symtab.link = strtab;
	img.add(symtab);
	TempDir dir;
	BfPtr bf = open_image(dir, img.build());
	ASSERT_NE(bf, nullptr);
	bf->map = bf->base.vaddr_64;
	for (uint64_t pc = 0x1000; pc < 0x10a1; pc++)
		ASSERT_EQ(name_at(bf.get(), pc), "find") << std::hex << pc;
	EXPECT_EQ(name_at(bf.get(), 0x10a1), "-");
	EXPECT_EQ(name_at(bf.get(), 0x8ff), "before");
	EXPECT_EQ(name_at(bf.get(), 0x1100), "after");
	EXPECT_EQ(vx_bf_symbol_name_get(bf.get(), "dtls")->flags, uint64_t{VX_BF_SYMBOL_F_TLS});
}

// libtsan's TLS offsets reach into its code: every address of its text
// answers what the reference binary search answers wherever that finds a record,
// and otherwise only a sized record reached back over zero-size ones.
TEST(ElfSymtab, LibtsanAnswersTheReferenceSearch)
{
	const fs::path tsan = "/usr/lib/x86_64-linux-gnu/libtsan.so.2";
	if (!fs::exists(tsan))
		GTEST_SKIP() << tsan << " is not installed";
	BfPtr bf = open_bf(tsan);
	ASSERT_NE(bf, nullptr);
	bf->map = bf->base.vaddr_64;
	const std::vector<vx_bf_symbol> records = cached_records(bf.get());
	ASSERT_GT(records.size(), 1000u);
	for (uint64_t pc = 0xbfd40; pc < 0xbfd60; pc++)
		EXPECT_EQ(name_at(bf.get(), pc), "_ZN11__sanitizer10Symbolizer20FindModuleForAddressEm") << std::hex << pc;

	const vx_bf_section *text = vx_bf_section_find(bf.get(), ".text", 0);
	ASSERT_NE(text, nullptr);
	struct vx_bf_section_stat st{};
	ASSERT_TRUE(vx_bf_section_stat(text, &st));
	size_t hits = 0, stepped = 0;
	for (uint64_t pc = st.addr; pc < st.addr + st.size; pc += 3) {
		ReferenceSearch want = reference_search(records, pc);
		vx_bf_symbol *got = vx_bf_symbol_address_get(bf.get(), pc);
		if (want.hit != nullptr) {
			ASSERT_NE(got, nullptr) << std::hex << pc;
			ASSERT_STREQ(got->name, want.hit->name) << std::hex << pc;
			hits++;
			continue;
		}
		if (got == nullptr)
			continue;
		// Only past a zero-size record, and only to the sized record
		// before the zero-size ones, which holds the pc.
		ASSERT_EQ(records[want.landed].size, 0u) << std::hex << pc;
		size_t i = want.landed;
		while (i > 0 && records[i].size == 0)
			i--;
		ASSERT_STREQ(got->name, records[i].name) << std::hex << pc;
		ASSERT_LT(pc - got->address, got->size) << std::hex << pc;
		stepped++;
	}
	EXPECT_GT(hits, 100000u);
	RecordProperty("stepped back", static_cast<int>(stepped));
}

} // namespace
