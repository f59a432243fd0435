// Symbol tables into the symbol cache: nm -nS is the oracle; crafted tables
// for record sizes and name offsets.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>
#include <set>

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

// Sized symbols of a type (FUNC, TLS) of a file's symbol tables in the
// order the cache meets them (the tables in section order), as readelf -sW
// lists them; a version readelf appends to a .dynsym name is no part of it.
struct ReadelfSymbol {
	std::string name;
	uint64_t address, size;
};

std::vector<ReadelfSymbol> readelf_symbols(const fs::path &p, const std::string &type = "FUNC")
{
	std::vector<ReadelfSymbol> out;
	const std::regex row(R"(^ *\d+: ([0-9a-f]+) +(\d+) )" + type + R"( +\w+ +\w+ +\d+ (\S+)( \(\d+\))?$)");
	bool dynsym = false;
	for (const std::string &line : lines_of(run("readelf -sW " + quote(p.string())).out)) {
		if (line.rfind("Symbol table", 0) == 0)
			dynsym = line.find("'.dynsym'") != std::string::npos;
		std::smatch m;
		if (!std::regex_match(line, m, row) || std::stoull(m[2]) == 0)
			continue;
		std::string name = m[3];
		out.push_back({dynsym ? name.substr(0, name.find('@')) : name, std::stoull(m[1], nullptr, 16), std::stoull(m[2])});
	}
	return out;
}

// Functions of one name at several addresses (static functions of one name
// in two units, GCC's clones of a local function): an address inside each
// answers that one, the name answers the first in the table, and a name
// that .symtab and .dynsym both list at one address is cached once. Two
// units by gcc and clang-14, as a program and as a library whose second
// unit exports the name; Debian's libc through its debug file (libc6-dbg,
// found by build id), whose __new_sem_wait_slow64.constprop.0 comes twice.
TEST(ElfSymtab, FunctionsOfOneNameAnswerTheirOwnAddresses)
{
	init_library();
	TempDir dir;
	const char *const unit_a = "__attribute__((noinline)) static int twin(int x) { return x * 3; }\n"
				   "int from_a(int x) { return twin(x) + 1; }\n";
	const char *const unit_b = "__attribute__((noinline)) static int twin(int x) { return x * 5 + 2; }\n"
				   "int from_b(int x) { return twin(x) - 1; }\n"
				   "int from_a(int);\nint main(int c, char **v) { (void)v; return from_a(c) + from_b(c); }\n";
	const char *const unit_exported = "__attribute__((noinline)) int twin(int x) { return x * 7; }\n"
					  "int from_c(int x) { return twin(x) + 4; }\n";
	struct File {
		fs::path path;
		size_t twins; // records of the name "twin" the cache holds
	};
	std::vector<File> files;
	for (const char *cc : {"gcc", "clang-14"}) {
		if (!have_tool(cc))
			continue;
		std::string tag = cc[0] == 'g' ? "gcc" : "clang";
		fs::path a = dir / (tag + "_a.o"), b = dir / (tag + "_b.o"), e = dir / (tag + "_e.o");
		ASSERT_TRUE(compile(cc, unit_a, "-O1 -fPIC -c", a));
		ASSERT_TRUE(compile(cc, unit_b, "-O1 -fPIC -c", b));
		ASSERT_TRUE(compile(cc, unit_exported, "-O1 -fPIC -c", e));
		fs::path program = dir / (tag + "_twins"), library = dir / ("lib" + tag + "_twins.so");
		ASSERT_EQ(run(std::string(cc) + " -o " + quote(program.string()) + " " + quote(a.string()) + " " + quote(b.string())).status, 0);
		ASSERT_EQ(run(std::string(cc) + " -shared -o " + quote(library.string()) + " " + quote(a.string()) + " " +
		    quote(e.string())).status, 0);
		files.push_back({program, 2});
		files.push_back({library, 2}); // the exported one is also in .dynsym
	}
	const fs::path libc = "/lib/x86_64-linux-gnu/libc.so.6";
	bool with_libc = fs::exists(libc);
	if (with_libc)
		files.push_back({libc, 0});
	for (const File &f : files) {
		SCOPED_TRACE(f.path.filename().string());
		BfPtr bf = open_bf(f.path, VX_BF_F_PAIR);
		ASSERT_NE(bf, nullptr);
		ASSERT_TRUE(vx_bf_symtab(bf.get()));
		// The table the cache answers from first: the debug file's when paired.
		vx_bf *own = bf->pair != nullptr ? bf->pair : bf.get();
		std::vector<ReadelfSymbol> table = readelf_symbols(own->path);
		std::map<std::string, std::set<uint64_t>> addresses;
		std::map<std::string, uint64_t> first;
		for (const ReadelfSymbol &r : table) {
			addresses[r.name].insert(r.address);
			first.emplace(r.name, r.address);
		}
		std::set<std::pair<std::string, uint64_t>> checked;
		bool sem_wait_twice = false;
		for (const ReadelfSymbol &r : table) {
			if (addresses[r.name].size() < 2 || !checked.emplace(r.name, r.address).second)
				continue;
			sem_wait_twice |= r.name == "__new_sem_wait_slow64.constprop.0";
			vx_bf_symbol *s = vx_bf_symbol_address_get(bf.get(), r.address + r.size / 2);
			ASSERT_NE(s, nullptr) << r.name << " @ " << std::hex << r.address;
			EXPECT_EQ(s->name, r.name) << std::hex << r.address;
			EXPECT_EQ(s->address, r.address) << r.name;
			EXPECT_EQ(vx_bf_symbol_name_get(bf.get(), r.name.c_str())->address, first[r.name]) << r.name;
		}
		if (f.twins != 0) {
			EXPECT_EQ(checked.size(), 2u);
			size_t twins = 0;
			vx_bf_symbol_iterator it{};
			ASSERT_TRUE(vx_bf_symbol_iterator_init(&it, own));
			vx_bf_symbol sym{};
			while (vx_bf_symbol_iterator_next(&it, &sym) == VX_BF_ITER_OK)
				twins += strcmp(sym.name, "twin") == 0;
			EXPECT_EQ(twins, f.twins);
		} else {
			EXPECT_GT(checked.size(), 2u);
			EXPECT_TRUE(sem_wait_twice || bf->pair == nullptr) << "libc6-dbg's table lists it twice";
		}
	}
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

// Adds a string table and a symbol table of 24-byte records over it.
void add_symtab(ElfImage &img, const Bytes &strings, const Bytes &table)
{
	uint32_t strtab = img.add(section(".strtab", SHT_STRTAB, strings));
	ElfSection symtab = section(".symtab", SHT_SYMTAB, table);
	symtab.entsize = 24;
	symtab.link = strtab;
	img.add(symtab);
}

// ARM mapping symbols ($x code, $d data, $a and $t on 32-bit ARM, each
// alone or followed by "." and anything) are left out of AArch64 and ARM
// files when local and untyped; every other symbol stays.
TEST(ElfSymtab, ArmMappingSymbolsAreLeftOut)
{
	struct Case {
		const char *name;
		uint8_t info;
		bool kept_on_arm; // on EM_AARCH64 and EM_ARM; every symbol is kept on EM_X86_64
	};
	const uint8_t local = ELF64_ST_INFO(STB_LOCAL, STT_NOTYPE);
	const std::vector<Case> cases = {
	    {"$x", local, false},
	    {"$d", local, false},
	    {"$a", local, false},
	    {"$t", local, false},
	    {"$x.17", local, false},
	    {"$d.rodata", local, false},
	    {"$x.", local, false},
	    {"$xx", local, true},
	    {"$x_1", local, true},
	    {"$", local, true},
	    {"$b", local, true},
	    {"$x", ELF64_ST_INFO(STB_GLOBAL, STT_NOTYPE), true},
	    {"$x", ELF64_ST_INFO(STB_WEAK, STT_NOTYPE), true},
	    {"$x", ELF64_ST_INFO(STB_LOCAL, STT_FUNC), true},
	    {"$d", ELF64_ST_INFO(STB_LOCAL, STT_OBJECT), true},
	    {"first_insn", local, true},
	};
	for (uint16_t machine : {uint16_t{EM_AARCH64}, uint16_t{EM_ARM}, uint16_t{EM_X86_64}}) {
		std::string strings(1, '\0');
		Bytes table = sym(0, 0, 0, 0, 0);
		for (size_t i = 0; i < cases.size(); i++) {
			table = table + sym(static_cast<uint32_t>(strings.size()), cases[i].info, 1, 0x1000 + 0x10 * i, 0);
			strings += std::string(cases[i].name) + '\0';
		}
		ElfImage img;
		img.e_machine = machine;
		img.add(section(".text", SHT_PROGBITS, Bytes(0x200)));
		add_symtab(img, bytes_of(strings), table);
		TempDir dir;
		BfPtr bf = open_image(dir, img.build());
		ASSERT_NE(bf, nullptr);
		ASSERT_TRUE(vx_bf_symtab(bf.get()));
		for (size_t i = 0; i < cases.size(); i++) {
			SCOPED_TRACE(std::string(cases[i].name) + " info " + std::to_string(cases[i].info) + " machine " +
			    std::to_string(machine));
			bool kept = machine == EM_X86_64 || cases[i].kept_on_arm;
			vx_bf_symbol *s = vx_bf_symbol_address_get(bf.get(), 0x1000 + 0x10 * i);
			if (kept) {
				ASSERT_NE(s, nullptr);
				EXPECT_STREQ(s->name, cases[i].name);
			} else {
				// Every record is of size 0 at its own address: none other covers it.
				EXPECT_EQ(s, nullptr) << s->name;
			}
		}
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

// Thread-local variables are cached with their TLS offsets as their
// values, which may fall inside a function: an address lookup answers the
// function (or nothing), never a variable of the TLS block, while the name
// and the iterator still give the variables with their flag.
TEST(ElfSymtab, ThreadLocalValuesInsideAFunction)
{
	const char names[] = "\0before\0find\0lowest\0dtls\0wide\0label\0after";
	Bytes strings = bytes_of(std::string(names, sizeof names));
	auto entry = [](uint32_t name, uint8_t type, uint64_t value, uint64_t size) {
		return sym(name, ELF64_ST_INFO(STB_GLOBAL, type), 1, value, size);
	};
	// In address order the binary search's first probe is dtls, then wide
	// or the zero-size label, each holding a pc of find.
	Bytes table = sym(0, 0, 0, 0, 0) + entry(1, STT_FUNC, 0x800, 0x100) + entry(8, STT_FUNC, 0x1000, 0xa1) +
		      entry(13, STT_TLS, 0x1000, 8) + entry(20, STT_TLS, 0x1008, 0x18) + entry(25, STT_TLS, 0x1020, 0x80) +
		      entry(30, STT_TLS, 0x1050, 0) + entry(36, STT_FUNC, 0x1100, 0x10);
	ElfImage img;
	img.e_type = ET_DYN;
	ElfSection text = section(".text", SHT_PROGBITS, Bytes(16));
	text.flags = SHF_ALLOC | SHF_EXECINSTR;
	img.add(text);
	add_symtab(img, strings, table);
	TempDir dir;
	BfPtr bf = open_image(dir, img.build());
	ASSERT_NE(bf, nullptr);
	bf->map = bf->base.vaddr_64;
	for (uint64_t pc = 0x1000; pc < 0x10a1; pc++)
		ASSERT_EQ(name_at(bf.get(), pc), "find") << std::hex << pc;
	for (uint64_t pc : {0x10a1u, 0x10c0u, 0x10ffu})
		EXPECT_EQ(name_at(bf.get(), pc), "-") << std::hex << pc << ": wide's offsets hold no code";
	EXPECT_EQ(name_at(bf.get(), 0x8ff), "before");
	EXPECT_EQ(name_at(bf.get(), 0x1100), "after");
	for (const char *name : {"lowest", "dtls", "wide", "label"}) {
		vx_bf_symbol *s = vx_bf_symbol_name_get(bf.get(), name);
		ASSERT_NE(s, nullptr) << name;
		EXPECT_EQ(s->flags, uint64_t{VX_BF_SYMBOL_F_TLS}) << name;
	}
	std::vector<std::string> listed;
	for (const vx_bf_symbol &s : cached_records(bf.get()))
		listed.push_back(s.name);
	EXPECT_EQ(listed, (std::vector<std::string>{"before", "lowest", "find", "dtls", "wide", "label", "after"}))
	    << "the iterator keeps every record in address order";
}

// Records of the address search: the cached ones less the thread-local.
std::vector<vx_bf_symbol> located(const std::vector<vx_bf_symbol> &records)
{
	std::vector<vx_bf_symbol> out;
	for (const vx_bf_symbol &s : records)
		if (!(s.flags & VX_BF_SYMBOL_F_TLS))
			out.push_back(s);
	return out;
}

// libtsan's TLS offsets reach into its code (its TLS block is 0xbfd60
// bytes): __sancov_lowest_stack (0xbfd40, 8 bytes) and __sanitizer::dtls
// (0xbfd48, 24 bytes) lie over the start of FindModuleForAddress. Every
// pc of that function answers it, no address of .text answers a
// thread-local variable, and every address answers what the reference
// binary search over the non-TLS records answers wherever that finds a
// record, and otherwise only a sized record reached back over zero-size
// ones.
TEST(ElfSymtab, LibtsanAnswersTheReferenceSearch)
{
	const fs::path tsan = "/usr/lib/x86_64-linux-gnu/libtsan.so.2";
	if (!fs::exists(tsan))
		GTEST_SKIP() << tsan << " is not installed";
	BfPtr bf = open_bf(tsan);
	ASSERT_NE(bf, nullptr);
	bf->map = bf->base.vaddr_64;
	const std::vector<vx_bf_symbol> all = cached_records(bf.get());
	const std::vector<vx_bf_symbol> records = located(all);
	ASSERT_GT(records.size(), 1000u);

	const char *const find = "_ZN11__sanitizer10Symbolizer20FindModuleForAddressEm";
	vx_bf_symbol *f = vx_bf_symbol_name_get(bf.get(), find);
	ASSERT_NE(f, nullptr);
	ASSERT_GT(f->size, 0u);
	size_t over = 0;
	for (const vx_bf_symbol &s : all)
		over += (s.flags & VX_BF_SYMBOL_F_TLS) && s.address < f->address + f->size && f->address < s.address + s.size;
	EXPECT_GE(over, 2u) << "the fixture's TLS offsets overlap the function";
	for (uint64_t pc = f->address; pc < f->address + f->size; pc++)
		ASSERT_EQ(name_at(bf.get(), pc), find) << std::hex << pc;
	vx_bf_symbol *dtls = vx_bf_symbol_name_get(bf.get(), "_ZN11__sanitizerL4dtlsE");
	ASSERT_NE(dtls, nullptr);
	EXPECT_EQ(dtls->flags, uint64_t{VX_BF_SYMBOL_F_TLS});

	const vx_bf_section *text = vx_bf_section_find(bf.get(), ".text", 0);
	ASSERT_NE(text, nullptr);
	struct vx_bf_section_stat st{};
	ASSERT_TRUE(vx_bf_section_stat(text, &st));
	size_t hits = 0, stepped = 0;
	for (uint64_t pc = st.addr; pc < st.addr + st.size; pc += 3) {
		ReferenceSearch want = reference_search(records, pc);
		vx_bf_symbol *got = vx_bf_symbol_address_get(bf.get(), pc);
		if (got != nullptr) {
			ASSERT_EQ(got->flags & VX_BF_SYMBOL_F_TLS, 0u) << std::hex << pc << " " << got->name;
		}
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

// A library of our own whose TLS block (__thread arrays spread over
// 0x2500 bytes of offsets) lies over its text, which sits at low
// addresses: every address of each sized function (readelf -sW) answers
// that function, and each thread-local variable is found by name with
// its TLS offset and flag. gcc and clang-14 with ld.bfd, gold and lld.
TEST(ElfSymtab, OwnTlsOffsetsOverCodeAnswerTheFunctions)
{
	init_library();
	TempDir dir;
	std::string source = "__thread int tls_seeded = 7;\n__thread char tls_block[0x1000];\n";
	for (int i = 0; i < 40; i++)
		source += "__thread char tls_v" + std::to_string(i) + "[0x88];\n";
	source += "int tls_touch(int i) { tls_block[i & 0xfff] += (char)i; return tls_v3[i & 7] + tls_v17[i & 3]; }\n"
		  "long tls_count(long d) { tls_v9[d & 7] += (char)d; return tls_v9[1] * 3 + tls_v20[2]; }\n"
		  "int tls_seed(int x) { tls_seeded ^= x; return tls_seeded + tls_v23[x & 15]; }\n"
		  "static int __attribute__((noinline)) tls_mix(int x) { return tls_touch(x) + (int)tls_count(x) + tls_seed(x); }\n"
		  "int tls_entry(int x) { return tls_mix(x) * 2 + tls_mix(x + 1) + tls_v0[x & 1] + tls_v12[x & 1]; }\n";
	struct Build {
		const char *cc, *linker;
	};
	size_t built = 0;
	for (const Build &b : {Build{"gcc", "bfd"}, Build{"gcc", "gold"}, Build{"clang-14", "bfd"}, Build{"clang-14", "lld"}}) {
		std::string tag = std::string(b.cc) + "_" + b.linker, flags, why;
		SCOPED_TRACE(tag);
		if (!have_tool(b.cc) || !linker_flags(dir, b.linker, flags, why))
			continue;
		fs::path lib = dir / ("libtls_" + tag + ".so");
		ASSERT_TRUE(compile(b.cc, source, "-O1 -shared -fPIC " + flags, lib));
		built++;
		const std::vector<ReadelfSymbol> functions = readelf_symbols(lib), tls = readelf_symbols(lib, "TLS");
		ASSERT_GE(functions.size(), 5u);
		ASSERT_GE(tls.size(), 42u);
		BfPtr bf = open_bf(lib);
		ASSERT_NE(bf, nullptr);
		bf->map = bf->base.vaddr_64;
		size_t overlapped = 0;
		for (const ReadelfSymbol &fn : functions) {
			for (const ReadelfSymbol &t : tls)
				overlapped += t.address < fn.address + fn.size && fn.address < t.address + t.size;
			for (uint64_t pc = fn.address; pc < fn.address + fn.size; pc++)
				ASSERT_EQ(name_at(bf.get(), pc), fn.name) << std::hex << pc;
		}
		EXPECT_GT(overlapped, functions.size()) << "TLS offsets lie over the functions";
		for (const ReadelfSymbol &t : tls) {
			vx_bf_symbol *s = vx_bf_symbol_name_get(bf.get(), t.name.c_str());
			ASSERT_NE(s, nullptr) << t.name;
			EXPECT_EQ(s->address, t.address) << t.name;
			EXPECT_EQ(s->size, t.size) << t.name;
			EXPECT_EQ(s->flags, uint64_t{VX_BF_SYMBOL_F_TLS}) << t.name;
		}
	}
	EXPECT_GT(built, 0u);
}

} // namespace
