// Call-site records: made from DW_TAG_GNU_call_site and DW_TAG_call_site
// DIEs alike, indexed by return address as units enter a process's caches,
// beside the process's subprogram and type-name caches.
#include <algorithm>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "dwarf_dump.h"
#include "dwarf_test.h"
#include "fake_target.h"
#include "fixture.h"
#include "vx/internal/dwarf.h"
#include "vx/process.h"
#include "vx/type.h"

using namespace vxi::test;
namespace fs = std::filesystem;

namespace {

const char *const kCallsSource = R"(#include <stdlib.h>
struct point { int x, y; };
__attribute__((noinline)) int leaf(int a) { return a * 3 + rand(); }
__attribute__((noinline)) int mid(int a) { return leaf(a + 1) + 1; }
__attribute__((noinline)) int tail(int a) { return leaf(a ^ 5); }
int (*volatile fp)(int) = mid;
struct point origin;
int main(int argc, char **argv)
{
	struct point p = {argc, 2};
	int r = mid(p.x) + fp(p.y);
	return tail(r) + atoi(argv[0]) + origin.x;
}
)";

// What the oracle says of one call-site DIE.
struct Expected {
	uint64_t ret_pc = 0;
	uint32_t flags = 0;
	uint64_t callee = 0;
};

uint64_t number(const std::string &value)
{
	size_t at = value.find("0x");
	return at == std::string::npos ? 0 : std::stoull(value.substr(at), nullptr, 16);
}

std::map<uint64_t, Expected> oracle_call_sites(const fs::path &prog)
{
	std::map<uint64_t, Expected> sites;
	for (const DumpUnit &u : dwarf_dump_oracle(prog)) {
		for (const DumpDie &d : u.dies) {
			if (d.tag != 0x48 && d.tag != 0x4109)
				continue;
			Expected e;
			for (const DumpAttr &a : d.attrs) {
				if (a.name == 0x7d || a.name == 0x11)
					e.ret_pc = number(a.value);
				else if ((a.name == 0x82 || a.name == 0x2115) && number(a.value) != 0)
					e.flags |= VX_DWARF_CS_TAIL_CALL;
				else if (a.name == 0x7f || a.name == 0x31) {
					e.flags |= VX_DWARF_CS_CALLEE_DIE;
					e.callee = number(a.value);
				} else if (a.name == 0x83 || a.name == 0x2113)
					e.flags |= VX_DWARF_CS_TARGET_EXPR;
			}
			sites[d.offset] = e;
		}
	}
	return sites;
}

std::vector<vx_dwarf_cu *> load_units(vx_dwarf *dwarf)
{
	std::vector<vx_dwarf_cu *> units;
	vx_dwarf_cu_iterator_t it;
	vx_dwarf_cu_iterator_init(&it, dwarf, nullptr, nullptr, VX_DWARF_CU_ITERATOR_KEEP);
	while (vx_dwarf_cu *cu = vx_dwarf_cu_iterator_next(&it)) {
		EXPECT_TRUE(vx_dwarf_cu_load(cu));
		units.push_back(cu);
	}
	vx_dwarf_cu_iterator_close(&it);
	return units;
}

class CallSites : public testing::TestWithParam<const char *> {};

TEST_P(CallSites, RecordsMatchTheOracleAndAreIndexedPerProcess)
{
	TempDir dir;
	fs::path prog = dir / "calls";
	ASSERT_TRUE(compile("gcc", kCallsSource, std::string("-O2 -no-pie -fno-pie ") + GetParam(), prog));
	std::map<uint64_t, Expected> expected = oracle_call_sites(prog);
	ASSERT_GE(expected.size(), 4u) << "the program makes calls";
	bool any_tail = false;
	for (const auto &[offset, e] : expected)
		any_tail |= (e.flags & VX_DWARF_CS_TAIL_CALL) != 0;
	EXPECT_TRUE(any_tail) << "tail() ends in a tail call";

	FakeTarget fake(428001);
	fake.maps("00400000-00600000 r-xp 00000000 00:00 0 " + prog.string() + "\n");
	FakeProcess fp(fake);
	ASSERT_TRUE(fp.attached);
	vx_process *p = &fp.process;
	vx_bf *bf = vx_pmap_bf_path(&p->map, prog.c_str(), nullptr);
	ASSERT_NE(bf, nullptr);
	vx_dwarf *dwarf = vx_bf_dwarf(bf);
	ASSERT_NE(dwarf, nullptr);
	std::vector<vx_dwarf_cu *> units = load_units(dwarf);

	// The records of every unit, against the oracle's call-site DIEs.
	std::map<uint64_t, vx_dwarf_call_site *> records;
	for (vx_dwarf_cu *cu : units)
		for (vx_dwarf_call_site *cs = cu->call_site.first; cs != nullptr; cs = cs->linkage) {
			EXPECT_EQ(cs->cu, cu);
			EXPECT_EQ(cs->dwarf, dwarf);
			records[cs->cs_die->offset] = cs;
		}
	ASSERT_EQ(records.size(), expected.size());
	for (const auto &[offset, e] : expected) {
		SCOPED_TRACE(offset);
		ASSERT_TRUE(records.count(offset));
		vx_dwarf_call_site *cs = records[offset];
		EXPECT_EQ(cs->key.ret_pc, e.ret_pc);
		EXPECT_EQ(cs->flags, e.flags);
		if (e.flags & VX_DWARF_CS_CALLEE_DIE) {
			EXPECT_EQ(cs->target.callee_tag, e.callee);
		}
		// Each record hangs off its nearest enclosing subprogram.
		vx_dwarf_die *fn = cs->cs_die->parent;
		while (fn != nullptr && fn->tag != 0x2e)
			fn = fn->parent;
		ASSERT_NE(fn, nullptr);
		bool linked = false;
		for (vx_dwarf_call_site *c = fn->cs.first; c != nullptr; c = c->fn_linkage)
			linked |= c == cs;
		EXPECT_TRUE(linked);
	}

	// Nothing is indexed until a unit enters the process caches, then every
	// return address finds its record; a second entry changes nothing.
	for (const auto &[offset, e] : expected)
		EXPECT_EQ(vx_dwarf_cs_lookup(p, e.ret_pc), nullptr);
	for (vx_dwarf_cu *cu : units)
		vx_process_cu_cache(p, cu);
	for (vx_dwarf_cu *cu : units)
		vx_process_cu_cache(p, cu);
	for (const auto &[offset, e] : expected) {
		vx_dwarf_call_site *cs = vx_dwarf_cs_lookup(p, e.ret_pc);
		ASSERT_NE(cs, nullptr) << std::hex << e.ret_pc;
		EXPECT_EQ(cs->key.ret_pc, e.ret_pc);
	}
	EXPECT_EQ(vx_dwarf_cs_lookup(p, 1), nullptr);

	// Subprograms by PC, against the symbol table.
	std::string nm = run("nm " + quote(prog.string())).out;
	std::regex sym(R"(([0-9a-f]+) T (leaf|mid|tail|main)\b)");
	int found = 0;
	for (std::sregex_iterator m(nm.begin(), nm.end(), sym), end; m != end; ++m, found++) {
		uint64_t address = std::stoull((*m)[1], nullptr, 16);
		vx_dwarf_die *die = vx_process_subprogram_get(p, nullptr, address);
		ASSERT_NE(die, nullptr) << (*m)[2];
		EXPECT_STREQ(vx_dwarf_die_name(die), (*m)[2].str().c_str());
		EXPECT_EQ(vx_process_subprogram_get(p, units[0], address), die);
	}
	EXPECT_EQ(found, 4);
	EXPECT_EQ(vx_process_subprogram_get(p, nullptr, 0x10), nullptr);

	// Type names resolve through the type model, once per candidate; every
	// cached type is handed out, the named one among them.
	vx_error e{};
	vx_type *point = vx_process_typename_get(p, "point", nullptr, &e);
	ASSERT_NE(point, nullptr) << e.message;
	EXPECT_EQ(point->h.kind, VX_TYPE_KIND_TUPLE);
	EXPECT_STREQ(point->name, "point");
	EXPECT_EQ(vx_process_typename_get(p, "point", units[0], &e), point);
	EXPECT_EQ(vx_process_typename_get(p, "no_such_type", nullptr, &e), nullptr);
	EXPECT_STREQ(e.message, "failed to find typename");
	size_t count = 0;
	vx_type **types = vx_process_types(p, &count, &e);
	ASSERT_NE(types, nullptr) << e.message;
	EXPECT_NE(std::find(types, types + count, point), types + count);
	free(types);

	for (vx_dwarf_cu *cu : units)
		vx_dwarf_cu_release(cu);
}

INSTANTIATE_TEST_SUITE_P(Versions, CallSites, testing::Values("-g", "-gdwarf-4", "-gdwarf-2"));

// Crafted call-site DIEs: the attribute rules of record creation.
TEST(CallSiteRecords, AttributeRules)
{
	dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR | VX_LOG_DEBUG);
	using namespace vxi::dwarf;
	enum : uint64_t { TAG_cs5 = 0x48, TAG_gnu = 0x4109 };
	std::vector<Decl> decls = {
	    {1, 0x11, true, {}},
	    {2, 0x2e, true, {{0x03, FORM_string}}},
	    // DWARF 5 names: return pc, origin, tail call.
	    {3, TAG_cs5, false, {{0x7d, FORM_addr}, {0x7f, FORM_ref4}, {0x82, FORM_flag_present}}},
	    // GNU names: low pc, target expression.
	    {4, TAG_gnu, false, {{0x11, FORM_addr}, {0x2113, FORM_exprloc}}},
	    // No return address.
	    {5, TAG_cs5, false, {{0x7f, FORM_ref4}}},
	    // Both a callee DIE and a target.
	    {6, TAG_gnu, false, {{0x11, FORM_addr}, {0x31, FORM_ref4}, {0x2113, FORM_exprloc}}},
	    // A tail-call attribute that is no flag.
	    {7, TAG_cs5, false, {{0x7d, FORM_addr}, {0x82, FORM_data1}}},
	    // A tail-call flag that is false.
	    {8, TAG_gnu, false, {{0x11, FORM_addr}, {0x2115, FORM_flag}}},
	};
	// Offsets: header 11 bytes (v4), unit DIE at 11, subprogram at 12.
	Bytes dies;
	dies.uleb(1).uleb(2).str("f");
	dies.uleb(3).u64(0x1000).u32(12);
	dies.uleb(4).u64(0x2000).uleb(2).u8(0x50).u8(0x9f);
	dies.uleb(5).u32(12);
	dies.uleb(6).u64(0x3000).u32(12).uleb(1).u8(0x50);
	dies.uleb(7).u64(0x4000).u8(1);
	dies.uleb(8).u64(0x5000).u8(0);
	dies.u8(0).u8(0);
	Crafted cr;
	cr.sections = {{".debug_abbrev", abbrev_table(decls)}, {".debug_info", unit(4, dies.b)}};
	ASSERT_TRUE(cr.init());
	vx_dwarf_cu *cu = vx_dwarf_cu_create(&cr.dwarf, 0, VX_DWARF_CU_CREATE_LOAD);
	ASSERT_NE(cu, nullptr);
	std::vector<vx_dwarf_call_site *> made;
	for (vx_dwarf_call_site *cs = cu->call_site.first; cs != nullptr; cs = cs->linkage)
		made.push_back(cs);
	ASSERT_EQ(made.size(), 3u);
	EXPECT_EQ(made[0]->key.ret_pc, 0x1000u);
	EXPECT_EQ(made[0]->flags, uint32_t{VX_DWARF_CS_CALLEE_DIE | VX_DWARF_CS_TAIL_CALL});
	EXPECT_EQ(made[0]->target.callee_tag, 12u);
	EXPECT_EQ(made[1]->key.ret_pc, 0x2000u);
	EXPECT_EQ(made[1]->flags, uint32_t{VX_DWARF_CS_TARGET_EXPR});
	EXPECT_EQ(made[1]->target.attr.attribute->form, FORM_exprloc);
	EXPECT_EQ(made[2]->key.ret_pc, 0x5000u);
	EXPECT_EQ(made[2]->flags, 0u);
	// The subprogram lists them newest first.
	vx_dwarf_die *fn = cu->die.first->children.first;
	ASSERT_EQ(fn->tag, 0x2eu);
	EXPECT_EQ(fn->cs.first, made[2]);
	EXPECT_EQ(fn->cs.first->fn_linkage, made[1]);
	EXPECT_EQ(made[1]->fn_linkage, made[0]);
	EXPECT_TRUE(log_has("Ignoring callsite DIE"));
	EXPECT_TRUE(log_has("has both abstract origin and target attribute"));
	EXPECT_TRUE(log_has("Unexpected GNU_tail_call attribute type"));

	// A duplicate return address is skipped; the hoist goes on with the
	// unit's later call sites.
	FakeTarget fake(428002);
	FakeProcess fp(fake);
	ASSERT_TRUE(fp.attached);
	dwarf_test_start(VX_LOG_DEBUG);
	made[1]->key.ret_pc = 0x1000;
	vx_dwarf_cs_hoist(&fp.process, cu);
	EXPECT_EQ(vx_dwarf_cs_lookup(&fp.process, 0x1000), made[0]);
	EXPECT_EQ(vx_dwarf_cs_lookup(&fp.process, 0x5000), made[2]);
	EXPECT_TRUE(log_has("Duplicate call site in cache: CU:"));
	vx_dwarf_cu_release(cu);
}

} // namespace
