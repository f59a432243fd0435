// The type cache: built over a program and the libraries it needs, written
// to an asset file, attached again and used to complete declarations;
// compared with gdb. Hostile sections are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "asset_programs.h"
#include "byte_writer.h"
#include "elf_fixtures.h"
#include "vx/asset_gen.h"
#include "vx/so.h"
#include "vx/tc.h"

namespace {

using namespace vxi::test;
using namespace vxi::test::asset;

// Owns a type-cache build context for one scope, so generate can build into it and still return
// only the section bytes with the context destroyed.
struct Context {
	vx_tc_context *ctx = vx_tc_context_init();
	~Context() { vx_tc_context_destroy(ctx); }
};

// Holds the section bytes for as long as tc is attached to them, since vx_tc_init is handed
// bytes.data(); ok records whether attaching succeeded, and the destructor closes tc in either
// case.
struct Attached {
	std::vector<uint8_t> bytes;
	vx_tc_t tc{};
	bool ok;
	// bytes is declared before tc, so the member initialiser has already filled it when vx_tc_init
	// runs in the body.
	explicit Attached(std::vector<uint8_t> b) : bytes(std::move(b)) { ok = vx_tc_init(&tc, nullptr, bytes.data(), bytes.size()); }
	~Attached() { vx_tc_close(&tc); }
};

// Each part stays its own literal, so an escape like "\x1e" is never merged with a following hex
// digit such as the B in a later part; sig({"Sopaque"}) is just "Sopaque".
std::string sig(std::initializer_list<std::string> parts)
{
	std::string s;
	for (const std::string &p : parts)
		s += p;
	return s;
}

// Lists the entries in iteration order as (signature, last path component), so tests can compare
// against names such as libopq.so wherever the temporary directory is.
std::vector<std::pair<std::string, std::string>> entries_of(const vx_tc_t &tc)
{
	std::vector<std::pair<std::string, std::string>> out;
	vx_tc_iterator it;
	vx_tc_iterator_init(&it, &tc);
	vx_tc_iterator_entry e;
	while (vx_tc_iterator_next(&it, &e))
		out.emplace_back(e.signature, fs::path(e.path).filename().string());
	return out;
}

// The file slot whose recorded path is path (files are recorded in the
// order the needed-object walk yields them).
uint32_t slot_of(const vx_tc_t &tc, const std::string &path)
{
	// Each file record is 36 bytes and begins with a 4-byte string-table offset of its path, as
	// Section::bytes lays it out (4 + 24 + 8); memcpy reads the offset without assuming alignment.
	for (uint32_t i = 0; i < tc.files.n_entry; i++) {
		uint32_t off;
		memcpy(&off, tc.files.start + 36 * i, 4);
		if (std::string(tc.strtab.data + off) == path)
			return i;
	}
	// The failure is recorded and slot 0 returned, so the calling test goes on and fails instead
	// of stopping here.
	ADD_FAILURE() << "no file slot for " << path;
	return 0;
}

// The parameter is the debug-info flag passed to build_programs; each test builds its programs
// afresh in its own temporary directory.
class TypeCache : public ::testing::TestWithParam<const char *> {
protected:
	void SetUp() override
	{
		init_library();
		ASSERT_TRUE(build_programs(dir_.path(), GetParam(), progs_));
	}
	// Builds the cache over the program (with its needed libraries) into
	// an asset file beside it and attaches to its section.
	std::vector<uint8_t> generate(const fs::path &program)
	{
		BfPtr bf = open_bf(program);
		EXPECT_NE(bf, nullptr);
		Context c;
		vx_so_resolver resolver{};
		// levels 2 makes the build walk the program's needed libraries too, where the definition
		// of struct opaque lives.
		resolver.levels = 2;
		EXPECT_TRUE(vx_tc_bf(c.ctx, bf.get(), nullptr, &resolver, nullptr));
		fs::create_directories(dir_ / ".vx");
		// The asset sits under .vx and is named after the program, e.g. main gives .vx/main.vx.
		fs::path asset = dir_ / ".vx" / (program.filename().string() + ".vx");
		// The record is written with vx_tc_size and vx_tc_write over this context; section 1 of
		// the file is then read back as the bytes to attach.
		EXPECT_TRUE(write_asset(bf.get(), asset, {{1, 1, vx_tc_size, vx_tc_write, c.ctx}}));
		return section_bytes(asset, 1);
	}
	TempDir dir_;
	Programs progs_;
};

TEST_P(TypeCache, DeclarationCompletedFromLibraryMatchesGdb)
{
	Attached a(generate(progs_.exe));
	ASSERT_TRUE(a.ok);
	// The library's definition is written once, for the program's
	// declaration; the program itself defines nothing that is asked for.
	auto entries = entries_of(a.tc);
	// Exactly one Sopaque entry must name libopq.so, and the loop below rejects any entry from the
	// program itself.
	EXPECT_EQ(std::count(entries.begin(), entries.end(), std::make_pair(sig({"Sopaque"}), std::string("libopq.so"))), 1);
	for (auto &e : entries)
		EXPECT_NE(e.second, "main");
	// The iterator must yield entries sorted by signature, then by file name.
	EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end()));

	BfPtr exe = open_bf(progs_.exe);
	vx_dwarf_die *decl = find_die(vx_bf_dwarf(exe.get()), 0x13, "opaque", true);
	ASSERT_NE(decl, nullptr);
	// A successful lookup sets decl->specification.die to the defining DIE in the library, which
	// the next assertion requires.
	ASSERT_TRUE(vx_tc_lookup(&a.tc, decl));
	ASSERT_NE(decl->specification.die, nullptr);
	// The global definition, not the function-local one met first.
	std::vector<std::string> members = member_names(decl->specification.die);
	EXPECT_EQ(members, (std::vector<std::string>{"value", "weight", "name"}));
	// gdb is consulted only when installed; without it the expected member list alone decides.
	if (have_tool("gdb")) {
		EXPECT_EQ(members, gdb_members(progs_.lib, "struct opaque"));
	}
	// Asked again, the completed declaration is reused.
	vx_dwarf_die *first = decl->specification.die;
	EXPECT_TRUE(vx_tc_lookup(&a.tc, decl));
	// Pointer equality shows the second lookup left the first result in place.
	EXPECT_EQ(decl->specification.die, first);
}

TEST_P(TypeCache, NestedCxxTypeBySignature)
{
	Attached a(generate(progs_.cxx_exe));
	ASSERT_TRUE(a.ok);
	std::string nested = sig({"S", "A", "\x1e", "ns", "\x1e", "B"});
	std::set<std::string> signatures;
	for (auto &e : entries_of(a.tc))
		signatures.insert(e.first);
	// On failure the message shows only how many distinct signatures were found.
	EXPECT_TRUE(signatures.count(nested)) << "entries: " << signatures.size();
	BfPtr exe = open_bf(progs_.cxx_exe);
	vx_dwarf_die *decl = find_die(vx_bf_dwarf(exe.get()), 0x13, "B", true);
	ASSERT_NE(decl, nullptr);
	ASSERT_TRUE(vx_tc_lookup(&a.tc, decl));
	std::vector<std::string> members = member_names(decl->specification.die);
	EXPECT_EQ(members, (std::vector<std::string>{"x", "y"}));
	if (have_tool("gdb")) {
		// gdb is given the quoted qualified name of the library's type.
		EXPECT_EQ(members, gdb_members(progs_.cxx_lib, "'ns::A::B'"));
	}
	// A declaration nothing defines stays incomplete.
	vx_dwarf_die *other = find_die(vx_bf_dwarf(exe.get()), 0x13, "Other", true);
	// The check is skipped when the program has no declaration named Other.
	if (other != nullptr) {
		EXPECT_FALSE(vx_tc_lookup(&a.tc, other));
	}
}

TEST_P(TypeCache, ModifiedLibraryIsRefusedOnceAndNeverReopened)
{
	Attached a(generate(progs_.exe));
	ASSERT_TRUE(a.ok);
	// Moving the library's modification time one second forward makes it differ from the time at
	// build, without changing its contents.
	fs::last_write_time(progs_.lib, fs::last_write_time(progs_.lib) + std::chrono::seconds(1));
	BfPtr exe = open_bf(progs_.exe);
	vx_dwarf_die *decl = find_die(vx_bf_dwarf(exe.get()), 0x13, "opaque", true);
	ASSERT_NE(decl, nullptr);
	{
		LogCapture log;
		// The first lookup tries the changed library, refuses it and logs why.
		EXPECT_FALSE(vx_tc_lookup(&a.tc, decl));
		EXPECT_TRUE(LogCapture::contains("has been modified since last type cache build."));
	}
	// After the refusal the library's slot holds VX_TC_BF_FAILED instead of a file, and the second
	// lookup below must not log Opening file again.
	EXPECT_EQ(a.tc.bfs[slot_of(a.tc, progs_.lib.string())], VX_TC_BF_FAILED);
	// A fresh capture, so only messages from the second lookup are searched.
	LogCapture log;
	EXPECT_FALSE(vx_tc_lookup(&a.tc, decl));
	EXPECT_FALSE(LogCapture::contains("Opening file"));
}

// The defining unit may already exist unread (made by an earlier scan of
// unit headers); the lookup reads it before fetching the DIE.
TEST_P(TypeCache, DefinitionUnitCreatedUnreadIsReadForTheLookup)
{
	Attached a(generate(progs_.exe));
	ASSERT_TRUE(a.ok);
	vx_tc_iterator it;
	vx_tc_iterator_init(&it, &a.tc);
	vx_tc_iterator_entry e{};
	// The loop body is empty: e keeps the last entry read, which is the Sopaque entry when one
	// exists.
	while (vx_tc_iterator_next(&it, &e) && std::string(e.signature) != "Sopaque") {
	}
	// If the walk ran out, e holds the last entry or the zero-initialised one, and this assertion
	// fails.
	ASSERT_STREQ(e.signature, "Sopaque");
	vx_bf *lib = vx_bf_open(e.path, 1, 0);
	ASSERT_NE(lib, nullptr);
	// Creating the unit at the entry's CU offset without reading it gives a unit that exists but
	// is unread; the flag check confirms it is not loaded yet.
	vx_dwarf_cu *unit = vx_dwarf_cu_create(vx_bf_dwarf(lib), e.cu_offset, 0);
	ASSERT_NE(unit, nullptr);
	ASSERT_FALSE(unit->state & VX_DWARF_CU_LOADED);
	// The slot takes the file as if the cache had opened it.
	a.tc.bfs[slot_of(a.tc, e.path)] = lib;
	BfPtr exe = open_bf(progs_.exe);
	vx_dwarf_die *decl = find_die(vx_bf_dwarf(exe.get()), 0x13, "opaque", true);
	ASSERT_NE(decl, nullptr);
	ASSERT_TRUE(vx_tc_lookup(&a.tc, decl));
	// The completed declaration points at the DIE offset the entry recorded, and the lookup has
	// read the unit on the way.
	EXPECT_EQ(decl->specification.die->offset, e.offset);
	EXPECT_TRUE(unit->state & VX_DWARF_CU_LOADED);
}

// Runs each TypeCache test with DWARF 5, 4 and 2; the name drops the 8 characters of "-gdwarf-",
// so -gdwarf-5 becomes v5.
INSTANTIATE_TEST_SUITE_P(Dwarf, TypeCache, ::testing::Values("-gdwarf-5", "-gdwarf-4", "-gdwarf-2"),
    [](const auto &info) { return std::string("v") + std::string(info.param).substr(8); });

// Crafted sections from a readable generator.
struct Section {
	// Header counts; every record of a kind repeats the one chosen field below, so a single bad
	// index or offset is planted in all of them.
	uint32_t n_file = 0, n_cu = 0, n_entry = 0;
	std::string strtab;
	// path_offset and sig_offset are string-table offsets; cu_file indexes the file table and
	// entry_cu the CU table.
	uint32_t path_offset = 0, cu_file = 0, entry_cu = 0, sig_offset = 0;
	// Adds 8 to the declared string-table size, so the header claims more bytes than follow.
	bool declare_longer_strtab = false;
	std::vector<uint8_t> bytes() const
	{
		ByteWriter<std::vector<uint8_t>> w;
		// The header is four u32 values, file, CU and entry counts and the string-table size, 16
		// bytes in all, the size the empty case uses.
		w.u32(n_file).u32(n_cu).u32(n_entry).u32(strtab.size() + (declare_longer_strtab ? 8 : 0));
		for (uint32_t i = 0; i < n_file; i++) {
			w.u32(path_offset);
			for (int j = 0; j < 24; j++)
				w.u8(0);
			w.u64(0);
		}
		for (uint32_t i = 0; i < n_cu; i++)
			w.u64(0).u32(cu_file);
		for (uint32_t i = 0; i < n_entry; i++)
			w.u32(sig_offset).u32(entry_cu).u64(0x2d);
		for (char c : strtab)
			w.u8(static_cast<uint8_t>(c));
		return w.b;
	}
};

TEST(TypeCacheSection, AttachChecksCountsIndexesAndOffsets)
{
	init_library();
	// One file, one CU, one entry; the 11-byte string table holds /lib.so at offset 0 and Sx at
	// offset 8, each NUL-terminated, so path offset 0 and signature offset 8 are in range.
	Section good{1, 1, 1, std::string("/lib.so\0Sx\0", 11), 0, 0, 0, 8};
	struct Case {
		const char *name;
		std::vector<uint8_t> bytes;
		const char *message; // null: accepted
	};
	Section cu_past = good, file_past = good, sig_past = good, path_past = good, longer = good, no_nul = good;
	cu_past.entry_cu = 1;
	file_past.cu_file = 5;
	// 11 is the string table's length, the first offset past its end.
	sig_past.sig_offset = 11;
	path_past.path_offset = 400;
	longer.declare_longer_strtab = true;
	// Same length, but the last byte is y instead of NUL.
	no_nul.strtab = std::string("/lib.so\0Sxy", 11);
	// Sixteen zero bytes are a header with every count and the string-table size zero, which is
	// accepted.
	std::vector<uint8_t> empty(16, 0);
	std::vector<Case> cases = {
	    {"valid", good.bytes(), nullptr},
	    {"empty cache of 16 bytes", empty, nullptr},
	    {"short header", std::vector<uint8_t>(15, 0), "type cache data is too small for header"},
	    {"counts past the end", longer.bytes(), "too small for data specified in header"},
	    {"string table without NUL", no_nul.bytes(), "does not end with null byte"},
	    {"entry CU past its count", cu_past.bytes(), "CU index 1 is out-of-bounds"},
	    {"CU file past its count", file_past.bytes(), "file index 5 is out-of-bounds"},
	    {"signature past the string table", sig_past.bytes(), "out-of-bounds string table offset 11"},
	    {"path past the string table", path_past.bytes(), "out-of-bounds string table offset 400"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		LogCapture log;
		Attached a(c.bytes);
		// ok must be true exactly when the case expects no message; the captured log is printed on
		// a mismatch.
		EXPECT_EQ(a.ok, c.message == nullptr) << LogCapture::text();
		if (c.message != nullptr) {
			EXPECT_TRUE(LogCapture::contains(c.message)) << LogCapture::text();
		}
	}
}

TEST(AssetGenerate, CuFilterPatterns)
{
	vx_array_cu *list = nullptr;
	ASSERT_TRUE(vx_array_cu_create(&list, 4));
	EXPECT_TRUE(vx_ac_cu_filter("/src/a.c", list)); // empty list
	EXPECT_TRUE(vx_ac_cu_filter("/src/a.c", nullptr));
	char *exact = const_cast<char *>("/src/a.c"), *part = const_cast<char *>("a.c");
	ASSERT_TRUE(vx_array_cu_append(&list, &exact));
	// With the full path as pattern only the identical name passes: a.cc and the bare a.c are
	// rejected.
	EXPECT_TRUE(vx_ac_cu_filter("/src/a.c", list));
	EXPECT_FALSE(vx_ac_cu_filter("/src/a.cc", list));
	EXPECT_FALSE(vx_ac_cu_filter("a.c", list));
	// Clearing keeps the array for the second pattern.
	vx_array_cu_clear(list);
	ASSERT_TRUE(vx_array_cu_append(&list, &part));
	// With a.c as pattern any name containing it passes, data.cc included, while b.c does not.
	for (const char *name : {"/src/a.c", "/src/data.cc", "a.c"})
		EXPECT_TRUE(vx_ac_cu_filter(name, list)) << name;
	EXPECT_FALSE(vx_ac_cu_filter("b.c", list));
	vx_array_cu_destroy(list);
}

// levels 1: the object alone, with its alias; levels 2: its needed
// libraries too, a missing one skipped.
TEST(AssetGenerate, WalksNeededLibrariesToTheResolverDepth)
{
	init_library();
	TempDir dir;
	Programs p;
	ASSERT_TRUE(build_programs(dir.path(), "-g", p));
	BfPtr bf = open_bf(p.exe);
	struct Seen {
		std::vector<std::pair<std::string, std::string>> calls;
	} seen;
	// Records each visited object's file name and its alias, empty when null; returning true
	// reports success for that object.
	auto cb = [](vx_bf *f, const char *alias, vx_array_cu *, void *c) {
		static_cast<Seen *>(c)->calls.emplace_back(fs::path(f->path).filename().string(), alias ? alias : "");
		return true;
	};
	vx_so_resolver r{};
	r.levels = 1;
	// With levels 1 only the program itself is visited, and the alias given is passed to the
	// callback.
	ASSERT_TRUE(vx_ac_bf(bf.get(), "/alias/main", &r, nullptr, cb, &seen));
	EXPECT_EQ(seen.calls, (std::vector<std::pair<std::string, std::string>>{{"main", "/alias/main"}}));
	seen.calls.clear();
	r.levels = 2;
	fs::rename(p.lib, dir / "moved.so"); // a needed library missing on disk
	ASSERT_TRUE(vx_ac_bf(bf.get(), nullptr, &r, nullptr, cb, &seen));
	std::set<std::string> names;
	for (auto &c : seen.calls)
		names.insert(c.first);
	EXPECT_TRUE(names.count("main"));
	// The missing libopq.so is skipped while the walk still reaches libc.so.6 and vx_ac_bf still
	// succeeds.
	EXPECT_FALSE(names.count("libopq.so"));
	EXPECT_TRUE(names.count("libc.so.6"));
	// Once restored, the library is visited again.
	fs::rename(dir / "moved.so", p.lib);
	seen.calls.clear();
	ASSERT_TRUE(vx_ac_bf(bf.get(), nullptr, &r, nullptr, cb, &seen));
	names.clear();
	for (auto &c : seen.calls)
		names.insert(c.first);
	EXPECT_TRUE(names.count("libopq.so"));
	// A failing callback on a needed object makes the result false.
	auto fail_lib = [](vx_bf *f, const char *, vx_array_cu *, void *) {
		// Fails only for libopq.so, so the program and the other libraries succeed.
		return fs::path(f->path).filename() != "libopq.so";
	};
	EXPECT_FALSE(vx_ac_bf(bf.get(), nullptr, &r, nullptr, fail_lib, nullptr));
}

} // namespace
