// The symbol cache: loading, name and address lookups, the pair,
// demangling and iteration.
#include "bf_fake.h"
#include "vx/internal/bf.h"

namespace {

namespace fs = std::filesystem;
using fake::knobs;
using fake::logged;

class BfSymbol : public fake::Test {
protected:
	struct vx_bf *open(const std::vector<fake::Symbol> &symbols, const std::string &name = "s.bin")
	{
		fake::Builder b;
		b.sections = {{".symtab", ""}};
		b.symbols = symbols;
		fs::path p = b.write(dir / name);
		struct vx_bf *bf = vx_bf_open(p.c_str(), 0, 0);
		EXPECT_NE(bf, nullptr);
		return bf;
	}
	static std::string at(struct vx_bf *bf, uint64_t address)
	{
		struct vx_bf_symbol *s = vx_bf_symbol_address_get(bf, address);
		return s != nullptr ? s->name : "-";
	}
};

TEST_F(BfSymbol, LoadsOnceAndAnswersByName)
{
	struct vx_bf *bf = open({{"main", 0x1000, 0x40}, {"dup", 0x2000, 8}, {"dup", 0x3000, 8}, {"", 0x4000, 1},
	    {"dup", 0x3000, 8}, {"dup", 0x2000, 8}, {"dup", 0x5000, 4}, {"dup", 0x3000, 4}});
	ASSERT_NE(bf, nullptr);
	EXPECT_EQ(bf->state & VX_BF_STATE_SYMTAB, 0u) << "nothing is loaded at open";
	struct vx_bf_symbol *main_sym = vx_bf_symbol_name_get(bf, "main");
	ASSERT_NE(main_sym, nullptr);
	EXPECT_EQ(bf->state & VX_BF_STATE_SYMTAB, uint32_t{VX_BF_STATE_SYMTAB});
	EXPECT_EQ(main_sym->bf, bf);
	EXPECT_EQ(main_sym->section, vx_bf_section_get(bf, 0));
	EXPECT_EQ(main_sym->address, 0x1000u);
	ASSERT_NE(main_sym->md, nullptr);
	EXPECT_EQ(memcmp(main_sym->md, "main", 5), 0) << "the raw entry is copied";
	EXPECT_TRUE(logged("[s.bin] [1 / 1] Caching symbol [main] @ [abs 0x1000 => rel 0x1000] len 0x40"));

	// The first symbol of a name holds the name index; one of that name at
	// another address (static functions of one name in two units) is kept
	// for the address index, once per address: the first cached there.
	EXPECT_EQ(vx_bf_symbol_name_get(bf, "dup")->address, 0x2000u);
	for (uint64_t address : {0x2000u, 0x3000u, 0x5000u}) {
		struct vx_bf_symbol *s = vx_bf_symbol_address_get(bf, address + 2);
		ASSERT_NE(s, nullptr) << std::hex << address;
		EXPECT_STREQ(s->name, "dup");
		EXPECT_EQ(s->address, address);
		EXPECT_EQ(s->size, address == 0x5000 ? 4u : 8u) << std::hex << address;
	}
	EXPECT_EQ(at(bf, 0x3006), "dup") << "the first cached at 0x3000 is kept, not the smaller one after it";
	EXPECT_EQ(bf->symbol_cache.address.length, 4u);
	EXPECT_EQ(vx_bf_symbol_name_get(bf, ""), nullptr);
	EXPECT_EQ(vx_bf_symbol_name_get(bf, nullptr), nullptr);
	EXPECT_EQ(vx_bf_symbol_name_get(bf, "absent"), nullptr);
	EXPECT_EQ(knobs.symtab_calls, 1);
	vx_bf_close(bf);
}

TEST_F(BfSymbol, AddressLookupTable)
{
	struct vx_bf *bf = open({
	    {"sized", 0x100, 0x100},  // [0x100, 0x200)
	    {"label", 0x180, 0},      // zero-size inside sized
	    {"start", 0x100, 0},      // zero-size at the start of sized
	    {"lone", 0x300, 0},       // zero-size on its own
	    {"small", 0x400, 0x10},
	    {"big", 0x400, 0x80},     // same address, larger
	    {"top", 0xfffffffffffffff0, 0x10},
	});
	ASSERT_NE(bf, nullptr);
	struct Case {
		uint64_t address;
		const char *name;
	} cases[] = {
	    {0xff, "-"},
	    {0x100, "sized"}, // a zero-size symbol never hides a sized one
	    {0x17f, "sized"},
	    {0x180, "sized"},
	    {0x1a0, "sized"},
	    {0x1ff, "sized"},
	    {0x200, "-"},
	    {0x300, "lone"}, // zero size: its own address only
	    {0x301, "-"},
	    {0x404, "big"}, // the search's first hit stands, not the smallest
	    {0x410, "big"},
	    {0x47f, "big"},
	    {0x480, "-"},
	    {0xffffffffffffffff, "top"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(at(bf, c.address), c.name) << std::hex << c.address;
	EXPECT_TRUE(logged("s.bin => 0x17f (as 0x17f) found => sized"));
	EXPECT_TRUE(logged("s.bin => 0xff (as 0xff) not found"));
	vx_bf_close(bf);
}

// Many zero-size labels inside one function: a search that ends on a
// label steps back over the labels to the function; a label's own address
// answers the label, which the search meets first.
TEST_F(BfSymbol, LabelsInsideAFunctionNeverHideIt)
{
	std::vector<fake::Symbol> symbols = {{"func", 0x1000, 0x1000}, {"after", 0x2000, 0x10}};
	for (uint64_t a = 0x1100; a < 0x2000; a += 0x100)
		symbols.push_back({"label_" + std::to_string(a), a, 0});
	struct vx_bf *bf = open(symbols);
	ASSERT_NE(bf, nullptr);
	for (uint64_t a = 0x1000; a < 0x2000; a += 0x40) {
		bool label = a >= 0x1100 && a % 0x100 == 0;
		EXPECT_EQ(at(bf, a), label ? "label_" + std::to_string(a) : "func") << std::hex << a;
	}
	EXPECT_EQ(at(bf, 0x2008), "after");
	vx_bf_close(bf);
}

// A label past a sized symbol inside a function: the step back stops at
// the first sized record, which does not hold the pc.
TEST_F(BfSymbol, StepBackStopsAtTheFirstSizedRecord)
{
	struct vx_bf *bf = open({{"func", 0x1000, 0x100}, {"inner", 0x1010, 8}, {"label", 0x1080, 0}, {"next", 0x1100, 8}});
	ASSERT_NE(bf, nullptr);
	EXPECT_EQ(at(bf, 0x1090), "-");
	EXPECT_EQ(at(bf, 0x1012), "inner");
	EXPECT_EQ(at(bf, 0x1080), "label");
	vx_bf_close(bf);
}

TEST_F(BfSymbol, LookupIsRelativeToTheLoadAddress)
{
	struct vx_bf *bf = open({{"f", 0x1000, 0x10}});
	ASSERT_NE(bf, nullptr);
	bf->base.vaddr_64 = 0x400000;
	bf->map = 0x7f0000000000;
	EXPECT_EQ(at(bf, 0x7f0000000000 + 0x1000 - 0x400000 + 0x8), "f");
	EXPECT_EQ(at(bf, 0x1008), "-");
	vx_bf_close(bf);
}

TEST_F(BfSymbol, PairAnswersFirstAndForStrippedFiles)
{
	struct vx_bf *debug = open({{"both", 0x10, 0x10}, {"debug_only", 0x40, 0x10}}, "d.debug");
	struct vx_bf *bf = open({{"both", 0x10, 0x8}, {"own_only", 0x80, 0x10}}, "d.bin");
	ASSERT_NE(bf, nullptr);
	bf->pair = debug;
	EXPECT_EQ(vx_bf_symbol_name_get(bf, "both")->bf, debug);
	EXPECT_EQ(vx_bf_symbol_name_get(bf, "own_only")->bf, bf);
	EXPECT_EQ(vx_bf_symbol_address_get(bf, 0x1c)->bf, debug);
	EXPECT_EQ(at(bf, 0x84), "own_only");
	EXPECT_NE(debug->state & VX_BF_STATE_SYMTAB, 0u) << "the pair loads first";
	vx_bf_close(bf);

	// A file without symbols still answers from its debug file.
	debug = open({{"debug_only", 0x40, 0x10}}, "e.debug");
	bf = open({}, "e.bin");
	ASSERT_NE(bf, nullptr);
	bf->pair = debug;
	EXPECT_EQ(at(bf, 0x44), "debug_only");
	EXPECT_EQ(vx_bf_symbol_name_get(bf, "debug_only")->bf, debug);
	EXPECT_NE(bf->state & VX_BF_STATE_SYMTAB_FAILED, 0u);
	vx_bf_close(bf);
}

TEST_F(BfSymbol, NoSymbolsFailsOnce)
{
	struct vx_bf *bf = open({});
	ASSERT_NE(bf, nullptr);
	EXPECT_EQ(vx_bf_symbol_address_get(bf, 0x1234), nullptr);
	EXPECT_TRUE(logged("s.bin => 0x1234: No symbols."));
	EXPECT_EQ(bf->state, uint32_t{VX_BF_STATE_SYMTAB_FAILED});
	EXPECT_EQ(vx_bf_symbol_name_get(bf, "x"), nullptr);
	EXPECT_FALSE(vx_bf_symtab(bf));
	EXPECT_EQ(knobs.symtab_calls, 1) << "a failed load is not retried";
	struct vx_bf_symbol_iterator it;
	EXPECT_FALSE(vx_bf_symbol_iterator_init(&it, bf));
	vx_bf_close(bf);
}

// Each allocation of a load fails in turn: a load that cannot make its
// address index fails (no lookup answers from a half-built cache) and
// releases everything with the file (LeakSanitizer).
TEST_F(BfSymbol, AllocationFailureWhileLoading)
{
	bool indexed = false;
	for (long n = 0; n < 64 && !indexed; n++) {
		SCOPED_TRACE(n);
		struct vx_bf *bf = open({{"a", 0x10, 4}, {"b", 0x20, 4}, {"c", 0x30, 4}});
		ASSERT_NE(bf, nullptr);
		vx_bf_alloc_fail_countdown = n;
		bool ok = vx_bf_symtab(bf);
		vx_bf_alloc_fail_countdown = -1;
		// A record that could not be made is only missing.
		indexed = ok && at(bf, 0x12) == "a" && at(bf, 0x22) == "b" && at(bf, 0x32) == "c";
		if (!ok) {
			EXPECT_EQ(at(bf, 0x32), "-");
			EXPECT_EQ(vx_bf_symbol_name_get(bf, "c"), nullptr);
		}
		vx_bf_close(bf);
	}
	EXPECT_TRUE(indexed) << "a load with enough memory succeeds";
	EXPECT_TRUE(logged("[s.bin] Failed to allocate the symbol address index."));
}

TEST_F(BfSymbol, IteratorYieldsAddressOrder)
{
	struct vx_bf *bf = open({{"c", 0x30, 4}, {"a2", 0x10, 8}, {"b", 0x20, 0}, {"a1", 0x10, 4}, {"a0", 0x10, 0}});
	ASSERT_NE(bf, nullptr);
	struct vx_bf_symbol_iterator it;
	ASSERT_TRUE(vx_bf_symbol_iterator_init(&it, bf));
	struct vx_bf_symbol s;
	std::vector<std::string> names;
	while (vx_bf_symbol_iterator_next(&it, &s) == VX_BF_ITER_OK)
		names.push_back(s.name);
	EXPECT_EQ(vx_bf_symbol_iterator_next(&it, &s), VX_BF_ITER_DONE);
	EXPECT_EQ(names, (std::vector<std::string>{"a0", "a1", "a2", "b", "c"}));
	vx_bf_close(bf);
}

TEST_F(BfSymbol, OverlongNamesStayOutOfTheNameTable)
{
	struct vx_bf *bf = open({{"abc", 0x10, 4}});
	ASSERT_NE(bf, nullptr);
	ASSERT_TRUE(vx_bf_symtab(bf));
	// 65,536 + 3 bytes: its key length would wrap to that of "abc".
	std::string huge = "abc" + std::string(65536, 'x');
	struct vx_bf_symbol sym = {};
	sym.name = huge.c_str();
	sym.address = 0x100;
	sym.size = 4;
	EXPECT_TRUE(vx_bf_symbol_cache(bf, &sym, nullptr, nullptr, 0));
	EXPECT_EQ(vx_bf_symbol_name_get(bf, "abc")->address, 0x10u);
	EXPECT_EQ(vx_bf_symbol_name_get(bf, huge.c_str()), nullptr);
	std::string other = "abd" + std::string(65536, 'x');
	EXPECT_EQ(vx_bf_symbol_name_get(bf, other.c_str()), nullptr);
	vx_bf_close(bf);
}

TEST_F(BfSymbol, Demangling)
{
	struct vx_bf *bf = open({
	    {"_Z3fooi", 0x10, 1},
	    {"_ZN2ns3barEv@@VERS_1.0", 0x20, 1},
	    {"_ZN3foo3barEv@VERS_1", 0x70, 1},
	    {"memcpy@GLIBC_2.2.5", 0x30, 1},
	    {"plain", 0x40, 1},
	    {"_Znotmangled", 0x50, 1},
	    {"a@b@c", 0x60, 1},
	});
	ASSERT_NE(bf, nullptr);
	struct Case {
		const char *name;
		const char *demangled;
		bool cached;
	} cases[] = {
	    {"_Z3fooi", "foo(int)", true},
	    // A mangled name is demangled whole: with a version it fails.
	    {"_ZN2ns3barEv@@VERS_1.0", "_ZN2ns3barEv@@VERS_1.0", false},
	    {"_ZN3foo3barEv@VERS_1", "_ZN3foo3barEv@VERS_1", false},
	    {"memcpy@GLIBC_2.2.5", "memcpy", true},
	    {"plain", "plain", true},
	    {"_Znotmangled", "_Znotmangled", false}, // fails: raw name, tried again next time
	    {"a@b@c", "a", true},
	};
	for (const auto &c : cases) {
		struct vx_bf_symbol *s = vx_bf_symbol_name_get(bf, c.name);
		ASSERT_NE(s, nullptr) << c.name;
		EXPECT_STREQ(vx_bf_symbol_demangle(s), c.demangled);
		EXPECT_EQ(s->demangle != nullptr, c.cached) << c.name;
		EXPECT_EQ(vx_bf_symbol_demangle(s), vx_bf_symbol_demangle(s));
	}
	vx_bf_close(bf); // ASan: demangled copies freed, raw names not
}

// Copies of cached records (the iterator's, a resolver's) demangle through
// the record they were taken from: the name is made once, owned by the
// cache and freed with the file (LeakSanitizer), later copies of a name
// included. A symbol the cache never held keeps its own name.
TEST_F(BfSymbol, CopiesDemangleThroughTheirRecord)
{
	struct vx_bf *bf = open({{"_Z3fooi", 0x10, 1}, {"_Z3bari", 0x20, 1}, {"_Z3fooi", 0x30, 1}, {"memcpy@GLIBC_2.2.5", 0x40, 1},
	    {"_Znotmangled", 0x50, 1}, {"_Z3bazv", 0x60, 0}, {"_Z3quxv", 0x60, 0}});
	ASSERT_NE(bf, nullptr);
	struct vx_bf_symbol_iterator it;
	std::vector<std::pair<struct vx_bf_symbol, const char *>> copies;
	for (int pass = 0; pass < 2; pass++) {
		ASSERT_TRUE(vx_bf_symbol_iterator_init(&it, bf));
		struct vx_bf_symbol copy;
		for (size_t i = 0; vx_bf_symbol_iterator_next(&it, &copy) == VX_BF_ITER_OK; i++) {
			const char *name = vx_bf_symbol_demangle(&copy);
			struct vx_bf_symbol *record = vx_bf_symbol_address_get(bf, copy.address);
			ASSERT_NE(record, nullptr);
			if (record->address == copy.address && strcmp(record->name, copy.name) != 0)
				record = vx_bf_symbol_name_get(bf, copy.name); // one of two labels at 0x60
			EXPECT_EQ(record->demangle, copy.demangle) << copy.name;
			if (pass == 0)
				copies.emplace_back(copy, name);
			else
				EXPECT_EQ(name, copies[i].second) << copy.name << ": made once";
		}
	}
	ASSERT_EQ(copies.size(), 7u);
	EXPECT_STREQ(copies[0].second, "foo(int)");
	EXPECT_STREQ(copies[2].second, "foo(int)");
	EXPECT_NE(copies[0].second, copies[2].second) << "each copy of a name in its own record";
	EXPECT_STREQ(copies[3].second, "memcpy");
	EXPECT_STREQ(copies[4].second, "_Znotmangled");
	EXPECT_EQ(copies[4].first.demangle, nullptr);

	struct vx_bf_symbol own = {};
	own.bf = bf;
	own.name = "_Z3fooi";
	own.address = 0x10;
	own.size = 1;
	EXPECT_STREQ(vx_bf_symbol_demangle(&own), "foo(int)");
	EXPECT_NE(own.demangle, copies[0].second) << "not the cache's record";
	free(own.demangle);
	vx_bf_close(bf);
}

} // namespace
