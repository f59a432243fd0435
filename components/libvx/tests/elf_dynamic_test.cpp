// Dynamic linking facts: needed objects and their search paths, the
// interpreter, the debug link, the debug base; readelf is the oracle.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "elf_fixtures.h"
#include "fake_target.h"
#include "vx/bf.h"
#include "vx/internal/elf.h"
#include "vx/so.h"
#include "vx/vx.h"

namespace fs = std::filesystem;
using namespace vxi::test;

namespace {

// Runs readelf -dW on the file and collects the bracketed name of each NEEDED row in the order
// readelf prints them; the tests compare the library's list against this.
std::vector<std::string> readelf_needed(const fs::path &p)
{
	std::vector<std::string> out;
	// Built once across calls; group 1 is the library name between the brackets of a "(NEEDED)
	// Shared library: [...]" row.
	static const std::regex row(R"(\(NEEDED\)\s+Shared library: \[(.*)\])");
	for (const std::string &line : lines_of(run("readelf -dW " + quote(p.string())).out)) {
		std::smatch m;
		if (std::regex_search(line, m, row))
			out.push_back(m[1]);
	}
	return out;
}

// The list is a run of NUL-terminated names closed by an empty name: "libz.so.1\0libm.so.6\0\0"
// yields two entries, and the loop stops when p lands on the final NUL. The list must be non-null
// and closed this way.
std::vector<std::string> unpack(const char *list)
{
	std::vector<std::string> out;
	for (const char *p = list; *p != '\0'; p += strlen(p) + 1)
		out.emplace_back(p);
	return out;
}

// Starts the resolver zeroed. It frees rpath or runpath only when the call set the matching OWNED
// bit; with the bit clear the string is not a separate allocation, as in the plain "/a:/b" case
// where flag stays 0.
struct Resolver : vx_so_resolver {
	Resolver() : vx_so_resolver{} {}
	~Resolver()
	{
		if (flag & VX_SO_F_RPATH_OWNED)
			free(rpath);
		if (flag & VX_SO_F_RUNPATH_OWNED)
			free(runpath);
	}
};

// $ORIGIN expands to this directory, so every expected path is built from it.
std::string dir_of(const vx_bf *bf)
{
	return fs::path(bf->path).parent_path().string();
}

// The single quotes stop the shell from expanding the tokens, so both $X and ${X} forms reach the
// linker as written. The tests expect $LIB as lib64 and $PLATFORM as x86_64.
const char *kTokens = "'$ORIGIN/../lib:${ORIGIN}/x:/opt/$LIB:/p/${PLATFORM}/q:/plain'";

// --disable-new-dtags makes the linker write DT_RPATH, and --no-as-needed keeps -lz and -lm as
// NEEDED entries even though the program uses neither.
TEST(ElfDynamic, NeededListAndRpathOfOldTags)
{
	TempDir dir;
	fs::path prog = make_program(dir, "rp",
	    std::string("-O0 -Wl,--no-as-needed -lz -lm -Wl,--disable-new-dtags -Wl,-rpath,") + kTokens);
	BfPtr bf = open_bf(prog);
	ASSERT_NE(bf, nullptr);
	Resolver r;
	char *list = vx_bf_shared_objects(bf.get(), &r);
	ASSERT_NE(list, nullptr);
	EXPECT_EQ(unpack(list), readelf_needed(prog));
	// Besides libz and libm the list holds at least one more library, so fewer than three entries
	// means names were dropped.
	EXPECT_GE(unpack(list).size(), 3u);
	free(list);
	EXPECT_EQ(r.linking_type, uint32_t{VX_SO_DYNAMIC});
	std::string d = dir_of(bf.get());
	ASSERT_NE(r.rpath, nullptr);
	EXPECT_EQ(std::string(r.rpath), d + "/../lib:" + d + "/x:/opt/lib64:/p/x86_64/q:/plain");
	// Exactly the RPATH bit: the rpath was expanded into new memory and no runpath was set.
	EXPECT_EQ(r.flag, uint32_t{VX_SO_F_RPATH_OWNED});
	EXPECT_EQ(r.runpath, nullptr);
}

// --enable-new-dtags makes the same token string land in DT_RUNPATH instead of DT_RPATH.
TEST(ElfDynamic, RunpathOfNewTagsAndPlainPaths)
{
	TempDir dir;
	fs::path prog = make_program(dir, "run", std::string("-O0 -Wl,--enable-new-dtags -Wl,-rpath,") + kTokens);
	BfPtr bf = open_bf(prog);
	ASSERT_NE(bf, nullptr);
	Resolver r;
	char *list = vx_bf_shared_objects(bf.get(), &r);
	ASSERT_NE(list, nullptr);
	free(list);
	std::string d = dir_of(bf.get());
	EXPECT_EQ(r.rpath, nullptr);
	ASSERT_NE(r.runpath, nullptr);
	EXPECT_EQ(std::string(r.runpath), d + "/../lib:" + d + "/x:/opt/lib64:/p/x86_64/q:/plain");
	EXPECT_EQ(r.flag, uint32_t{VX_SO_F_RUNPATH_OWNED});

	// Without a token the string of the file is used as it is.
	fs::path plain = make_program(dir, "plain", "-O0 -Wl,--enable-new-dtags -Wl,-rpath,/a:/b");
	BfPtr bf2 = open_bf(plain);
	Resolver r2;
	free(vx_bf_shared_objects(bf2.get(), &r2));
	ASSERT_NE(r2.runpath, nullptr);
	EXPECT_STREQ(r2.runpath, "/a:/b");
	// No token means no new string, so the OWNED bit stays clear and the Resolver must not free
	// runpath.
	EXPECT_EQ(r2.flag, 0u);
}

TEST(ElfDynamic, StaticProgramHasNoDynamicSection)
{
	TempDir dir;
	fs::path prog = make_program(dir, "static", "-O0 -static");
	BfPtr bf = open_bf(prog);
	ASSERT_NE(bf, nullptr);
	Resolver r;
	// Set to DYNAMIC first so the STATIC check proves the call writes the field rather than
	// leaving it.
	r.linking_type = VX_SO_DYNAMIC;
	EXPECT_EQ(vx_bf_shared_objects(bf.get(), &r), nullptr);
	EXPECT_EQ(r.linking_type, uint32_t{VX_SO_STATIC});
	EXPECT_EQ(vx_bf_get_interp_path(bf.get()), nullptr);
}

struct TokenCase {
	const char *rpath;
	const char *want; // null: the expansion fails
	const char *message;
};

// Calls elf_expand_rpath directly, once per row, and checks the result and the log text.
TEST(ElfRpath, TokenTable)
{
	TempDir dir;
	fs::path prog = make_program(dir, "tok", "-O0");
	BfPtr bf = open_bf(prog);
	ASSERT_NE(bf, nullptr);
	std::string d = dir_of(bf.get());
	std::vector<TokenCase> cases = {
	    {"$ORIGIN", d.c_str(), "rpath expansion"},
	    {"${ORIGIN}/a:$ORIGIN/../b", nullptr, ""},
	    {"$LIB:$PLATFORM", "lib64:x86_64", "rpath expansion"},
	    {"${ORIGIN", nullptr, "malformed rpath token"},
	    {"${ORIGIN}x", nullptr, "malformed variable: ${ORIGIN}x"},
	    {"$ORIGIN.d", nullptr, "malformed variable: $ORIGIN.d"},
	    {"/a:$NOPE/b", nullptr, "Unknown variable name \"NOPE\""},
	    // No process is attached, so it has no system identification.
	    {"/x/$OSNAME", nullptr, "failed to get sysname"},
	    {"/x/${OSREL}", nullptr, "failed to get release"},
	};
	// cases[1] needs d twice, so its expected text is built here. `both` must outlive the loop
	// because want points into it.
	std::string both = d + "/a:" + d + "/../b";
	cases[1].want = both.c_str();
	for (const TokenCase &c : cases) {
		SCOPED_TRACE(c.rpath);
		LogCapture log;
		// On success the result is a new buffer the caller frees. On failure it is null and a
		// "failed to process rpath token" line is logged.
		char *out = elf_expand_rpath(bf.get(), c.rpath);
		if (c.want == nullptr) {
			EXPECT_EQ(out, nullptr);
			EXPECT_TRUE(LogCapture::contains("failed to process rpath token")) << LogCapture::text();
		} else {
			ASSERT_NE(out, nullptr);
			EXPECT_STREQ(out, c.want);
			EXPECT_NE(out, c.rpath);
			free(out);
		}
		EXPECT_TRUE(LogCapture::contains(c.message)) << LogCapture::text();
	}
	// A list without tokens comes back as the same pointer, not a copy, so it must not be freed;
	// this is why flag stays 0 for plain paths.
	const char *plain = "/usr/lib:/lib";
	EXPECT_EQ(elf_expand_rpath(bf.get(), plain), plain);
}

TEST(ElfDynamic, InterpreterMatchesReadelf)
{
	TempDir dir;
	fs::path prog = make_program(dir, "interp", "-O0");
	std::smatch m;
	std::string out = run("readelf -lW " + quote(prog.string())).out;
	// readelf -lW prints "[Requesting program interpreter: /path]"; the group stops before the
	// closing bracket.
	ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(program interpreter: (.*)\])")));
	BfPtr bf = open_bf(prog);
	ASSERT_NE(bf, nullptr);
	const char *interp = vx_bf_get_interp_path(bf.get());
	ASSERT_NE(interp, nullptr);
	EXPECT_EQ(std::string(interp), std::string(m[1]));
}

// The debug record lives in the process: its address is read from the
// DT_DEBUG slot of the loaded .dynamic; a process that cannot read the slot
// gives 0 with the error line.
TEST(ElfDynamic, DebugBaseAddressOfDtDebug)
{
	TempDir dir;
	// Built as PIE so the .dynamic address is relative and the test must add the load address it
	// sets on bf->map.
	fs::path prog = make_program(dir, "dbg", "-O0 -pie -fPIE");
	std::string dynamic = run("readelf -dW " + quote(prog.string())).out;
	std::vector<std::string> rows;
	// Only rows starting with " 0x" are dynamic entries, so a row's position in `rows` is the
	// entry's index inside .dynamic.
	for (const std::string &line : lines_of(dynamic))
		if (line.find(" 0x") == 0)
			rows.push_back(line);
	size_t index = 0;
	while (index < rows.size() && rows[index].find("(DEBUG)") == std::string::npos)
		index++;
	ASSERT_LT(index, rows.size());
	BfPtr bf = open_bf(prog);
	ASSERT_NE(bf, nullptr);
	struct vx_bf_section_stat st{};
	ASSERT_TRUE(vx_bf_section_stat(vx_bf_section_find(bf.get(), ".dynamic", 0), &st));
	// Pretends the program is loaded at this address. The slot is computed from the same value, so
	// the two must stay equal.
	bf->map = 0x555555554000;
	// Each ELF64 dynamic entry is 16 bytes (8-byte tag, 8-byte value), so the value of entry i
	// sits at 16*i + 8. Example: DEBUG at index 3 with .dynamic at 0x3df8 gives 0x555555554000 +
	// 0x3df8 + 48 + 8 = 0x555555557e30.
	uint64_t slot = 0x555555554000 + st.addr + 16 * index + 8;

	FakeTarget fake(424201);
	std::vector<uint8_t> word(8);
	uint64_t r_debug = 0x7ffff7ffe118;
	memcpy(word.data(), &r_debug, 8);
	// The fake process holds the record address in the DT_DEBUG slot, copied in host byte order.
	fake.memory(slot, word);
	vx_target target;
	vx_error error{};
	ASSERT_TRUE(fake.open(&target, &error));
	vx_process process;
	ASSERT_TRUE(vx_process_attach(&process, &target, nullptr, &error)) << vx_error_message(&error);
	EXPECT_EQ(vx_bf_debug_base(bf.get(), &process), r_debug);

	LogCapture log;
	// Failing reads on exactly the slot's 8 bytes make vx_bf_debug_base return 0 and log the slot
	// address.
	fake.fail_reads(slot, slot + 8);
	EXPECT_EQ(vx_bf_debug_base(bf.get(), &process), 0u);
	char want[128];
	snprintf(want, sizeof(want), "Failed to read debug base from %#llx", static_cast<unsigned long long>(slot));
	EXPECT_TRUE(LogCapture::contains(want)) << LogCapture::text();
	vx_process_deinit(&process);
	vx_target_deinit(&target);
}

// A stripped program and its separate debug file.
TEST(ElfDynamic, StrippedProgramAndItsDebugFile)
{
	TempDir dir;
	fs::path prog = make_program(dir, "prog", "-O0 -g");
	fs::path debug = dir / "prog.debug";
	fs::path stripped = dir / "prog.stripped";
	// The .debug file keeps the debug sections. Code sections keep their headers but lose their
	// bytes.
	ASSERT_EQ(run("objcopy --only-keep-debug " + quote(prog.string()) + " " + quote(debug.string())).status, 0);
	// Runs inside dir so objcopy can find prog.debug by the bare name that goes into the link.
	ASSERT_EQ(run("cd " + quote(dir.path().string()) + " && objcopy --strip-debug --strip-unneeded"
	                  " --add-gnu-debuglink=prog.debug prog prog.stripped").status, 0);

	BfPtr bf = open_bf(stripped);
	ASSERT_NE(bf, nullptr);
	const char *link = bf->adapter->get_debug_link(bf.get());
	ASSERT_NE(link, nullptr);
	EXPECT_STREQ(link, "prog.debug");
	EXPECT_EQ(vx_bf_section_find(bf.get(), ".debug_info", 0), nullptr);

	BfPtr dbg = open_bf(debug);
	ASSERT_NE(dbg, nullptr);
	EXPECT_EQ(memcmp(dbg->build.id, bf->build.id, bf->build.length), 0);
	// A zero length would make the memcmp above compare nothing, so the id is also checked to be
	// non-empty.
	EXPECT_GT(bf->build.length, 0u);
	// The debug file keeps headers of code sections but not their bytes.
	size_t size = 1;
	vx_bf_section *text = vx_bf_section_find(dbg.get(), ".text", 0);
	ASSERT_NE(text, nullptr);
	EXPECT_NE(vx_bf_section_read(dbg.get(), text, &size, nullptr), nullptr);
	EXPECT_EQ(size, 0u);

	// Paired, the debug sections come from the debug file.
	bf->pair = dbg.release();
	// With FIND_PAIR the lookup reaches the paired file, since bf itself has no .debug_info.
	vx_bf_section *info = vx_bf_section_find(bf.get(), ".debug_info", VX_BF_SECTION_FIND_PAIR);
	ASSERT_NE(info, nullptr);
	EXPECT_EQ(info->bf, bf->pair);
	std::optional<Bytes> data = section_data(bf->pair, ".debug_info");
	ASSERT_TRUE(data);
	EXPECT_FALSE(data->empty());
}

struct DynCase {
	const char *what;
	Bytes dynamic;
	Bytes dynstr;
	bool ok;
};

// Offsets into .dynstr must name a string that ends inside it.
TEST(ElfDynamic, DynstrBoundsTable)
{
	// "libc.so.6" sits at offset 1 (its NUL at 10) and "/lib" at 11 (its NUL at 15), in 16 bytes,
	// so offset 16 is already outside. In `unterminated`, no string starting at 1 or 3 ends before
	// the data does.
	const Bytes strings = bytes_of(std::string("\0libc.so.6\0/lib\0", 16));
	const Bytes unterminated = bytes_of(std::string("\0libc.so.6", 10));
	std::vector<DynCase> cases = {
	    {"good", dyn(DT_NEEDED, 1) + dyn(DT_RPATH, 11) + dyn(DT_NULL, 0), strings, true},
	    {"needed beyond", dyn(DT_NEEDED, 16) + dyn(DT_NULL, 0), strings, false},
	    {"needed far beyond", dyn(DT_NEEDED, UINT64_MAX) + dyn(DT_NULL, 0), strings, false},
	    {"needed without NUL", dyn(DT_NEEDED, 1) + dyn(DT_NULL, 0), unterminated, false},
	    {"rpath beyond", dyn(DT_RPATH, 100) + dyn(DT_NULL, 0), strings, false},
	    {"runpath without NUL", dyn(DT_RUNPATH, 3) + dyn(DT_NULL, 0), unterminated, false},
	    {"entries after DT_NULL are not read", dyn(DT_NULL, 0) + dyn(DT_NEEDED, 999), strings, true},
	    {"cut entry", dyn(DT_NEEDED, 1) + Bytes(8, 1), strings, true},
	};
	for (const DynCase &c : cases) {
		SCOPED_TRACE(c.what);
		ElfImage img;
		img.e_type = ET_DYN;
		img.add(section(".dynamic", SHT_DYNAMIC, c.dynamic));
		img.add(section(".dynstr", SHT_STRTAB, c.dynstr));
		TempDir dir;
		BfPtr bf = open_image(dir, img.build());
		ASSERT_NE(bf, nullptr);
		Resolver r;
		char *list = vx_bf_shared_objects(bf.get(), &r);
		// Only success or failure is checked; the list contents are covered elsewhere.
		EXPECT_EQ(list != nullptr, c.ok);
		free(list);
	}
}

// Entries repeating one string cost one string: a needed name listed again
// is listed once, names or path lists sharing one long run of bytes cannot
// cost more than .dynstr holds, and an rpath string is expanded once.
TEST(ElfDynamic, RepeatedEntriesCostOneEach)
{
	auto open_dynamic = [](const TempDir &dir, const Bytes &dynamic, const Bytes &dynstr) {
		ElfImage img;
		img.e_type = ET_DYN;
		img.add(section(".dynamic", SHT_DYNAMIC, dynamic));
		img.add(section(".dynstr", SHT_STRTAB, dynstr));
		return open_image(dir, img.build());
	};
	// n entries of tag naming the strings at 1, 1 + step, 1 + 2 step ...
	auto entries = [](int64_t tag, uint64_t n, uint64_t step) {
		Bytes b;
		for (uint64_t k = 0; k < n; k++)
			b = b + dyn(tag, 1 + k * step);
		return b + dyn(DT_NULL, 0);
	};
	{
		TempDir dir;
		BfPtr bf = open_dynamic(dir, entries(DT_NEEDED, 1000, 0), bytes_of(std::string("\0libc.so.6\0", 11)));
		ASSERT_NE(bf, nullptr);
		Resolver r;
		char *list = vx_bf_shared_objects(bf.get(), &r);
		ASSERT_NE(list, nullptr);
		EXPECT_EQ(unpack(list), std::vector<std::string>{"libc.so.6"});
		free(list);
	}
	{
		// 1000 suffixes of one 100,000-byte name.
		TempDir dir;
		// The suffixes are distinct names of 100000, 99999, ... 99001 bytes, together 99,500,500
		// bytes against a .dynstr of 100,002 bytes, so the call must refuse.
		BfPtr bf = open_dynamic(dir, entries(DT_NEEDED, 1000, 1),
		    bytes_of(std::string(1, '\0') + std::string(100000, 'a') + std::string(1, '\0')));
		ASSERT_NE(bf, nullptr);
		LogCapture log;
		Resolver r;
		EXPECT_EQ(vx_bf_shared_objects(bf.get(), &r), nullptr);
		EXPECT_TRUE(LogCapture::contains("exceed its .dynstr section")) << LogCapture::text();
	}
	{
		TempDir dir;
		// 500 DT_RPATH entries at one offset: the string must be expanded once, counted below
		// through its log line.
		BfPtr bf = open_dynamic(dir, entries(DT_RPATH, 500, 0), bytes_of(std::string("\0$ORIGIN/x\0", 11)));
		ASSERT_NE(bf, nullptr);
		LogCapture log;
		Resolver r;
		char *list = vx_bf_shared_objects(bf.get(), &r);
		ASSERT_NE(list, nullptr);
		free(list);
		ASSERT_NE(r.rpath, nullptr);
		EXPECT_EQ(std::string(r.rpath), dir_of(bf.get()) + "/x");
		const std::string &text = LogCapture::text();
		size_t expansions = 0;
		// Counts each "rpath expansion: " line; starting the next search at at+1 steps past the
		// current match.
		for (size_t at = text.find("rpath expansion: "); at != std::string::npos; at = text.find("rpath expansion: ", at + 1))
			expansions++;
		EXPECT_EQ(expansions, 1u);
	}
}

struct PathEntryCase {
	const char *what;
	std::vector<std::pair<int64_t, const char *>> entries; // tag and string
	bool ok;
	// Three states: a text to compare, null for none expected, or "" to skip the check.
	const char *rpath;   // "$D" stands for the file's directory; null: none, "": not looked at
	const char *runpath;
	// These lines must appear in this order, but not necessarily next to each other.
	std::vector<std::string> log; // debug lines, in this order
};

// Each DT_RPATH and DT_RUNPATH entry is expanded as it is met: a failing one
// fails the call wherever it stands, the debug lines follow the entries, and
// the last entry of each kind decides, reusing the expansion of a string
// already met.
TEST(ElfDynamic, PathEntriesExpandedAsMet)
{
	const std::vector<PathEntryCase> cases = {
	    {"earlier rpath fails", {{DT_RPATH, "$NOPE/x"}, {DT_RPATH, "/good"}}, false, "", nullptr,
	        {"rpath for", "Unknown variable name", "elf_expand_rpath failed"}},
	    {"earlier runpath fails", {{DT_RUNPATH, "${ORIGIN"}, {DT_NEEDED, "libz.so.1"}, {DT_RUNPATH, "/good"}}, false,
	        nullptr, nullptr, {"runpath for", "malformed rpath token", "elf_expand_rpath failed"}},
	    {"lines follow the entries",
	        {{DT_RPATH, "$ORIGIN/a"}, {DT_NEEDED, "libz.so.1"}, {DT_RUNPATH, "/r"}, {DT_RPATH, "$ORIGIN/b"}}, true,
	        "$D/b", "/r",
	        {"rpath for", "rpath expansion: $D/a", "Found shared object libz.so.1", "runpath for", "rpath for",
	            "rpath expansion: $D/b"}},
	    {"a string met again is not expanded again",
	        {{DT_RPATH, "$ORIGIN/a"}, {DT_RPATH, "$ORIGIN/b"}, {DT_RPATH, "$ORIGIN/a"}}, true, "$D/a", nullptr,
	        {"rpath expansion: $D/a", "rpath expansion: $D/b", "rpath for"}},
	};
	for (const PathEntryCase &c : cases) {
		SCOPED_TRACE(c.what);
		// .dynstr starts with a NUL so the first real string is at offset 1.
		Bytes dynamic, dynstr{0};
		std::map<std::string, uint64_t> offsets;
		for (const auto &[tag, text] : c.entries) {
			// A text seen before keeps its first offset, so repeated entries share one string,
			// which the last case needs.
			auto [it, fresh] = offsets.emplace(text, dynstr.size());
			if (fresh) {
				dynstr = dynstr + bytes_of(text);
				dynstr.push_back(0);
			}
			dynamic = dynamic + dyn(tag, it->second);
		}
		ElfImage img;
		img.e_type = ET_DYN;
		img.add(section(".dynamic", SHT_DYNAMIC, dynamic + dyn(DT_NULL, 0)));
		img.add(section(".dynstr", SHT_STRTAB, dynstr));
		TempDir dir;
		BfPtr bf = open_image(dir, img.build());
		ASSERT_NE(bf, nullptr);
		// Replaces the first "$D" with the file's directory, for both expected paths and log
		// lines.
		auto resolved = [&](const char *want) {
			std::string w = want;
			size_t at = w.find("$D");
			if (at != std::string::npos)
				w.replace(at, 2, dir_of(bf.get()));
			return w;
		};
		LogCapture log;
		Resolver r;
		char *list = vx_bf_shared_objects(bf.get(), &r);
		EXPECT_EQ(list != nullptr, c.ok);
		free(list);
		if (c.rpath != nullptr && *c.rpath != '\0') {
			ASSERT_NE(r.rpath, nullptr);
			EXPECT_EQ(std::string(r.rpath), resolved(c.rpath));
		} else if (c.rpath == nullptr) {
			EXPECT_EQ(r.rpath, nullptr);
		}
		if (c.runpath != nullptr) {
			ASSERT_NE(r.runpath, nullptr);
			EXPECT_EQ(std::string(r.runpath), resolved(c.runpath));
		} else {
			EXPECT_EQ(r.runpath, nullptr);
		}
		const std::string &text = LogCapture::text();
		// Each line is searched only after the previous match, so a line that is missing or out of
		// order fails.
		size_t at = 0;
		for (const std::string &line : c.log) {
			size_t found = text.find(resolved(line.c_str()), at);
			ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\n" << text;
			at = found + 1;
		}
		// On success no expansion line may follow the last expected one. This shows that the
		// repeated "$ORIGIN/a" was not expanded again.
		if (c.ok) {
			EXPECT_EQ(text.find("rpath expansion", at), std::string::npos) << text;
		}
	}

	// Suffixes of one long string are distinct strings: expanding them all
	// would cost the string's length each; past what .dynstr holds the call
	// fails.
	Bytes dynamic;
	// 1000 DT_RUNPATH entries at offsets 1..1000: the same 99,500,500 bytes of suffixes as above,
	// but as path lists.
	for (uint64_t k = 0; k < 1000; k++)
		dynamic = dynamic + dyn(DT_RUNPATH, 1 + k);
	ElfImage img;
	img.e_type = ET_DYN;
	img.add(section(".dynamic", SHT_DYNAMIC, dynamic + dyn(DT_NULL, 0)));
	img.add(section(".dynstr", SHT_STRTAB, bytes_of(std::string(1, '\0') + std::string(100000, 'a') + std::string(1, '\0'))));
	TempDir dir;
	BfPtr bf = open_image(dir, img.build());
	ASSERT_NE(bf, nullptr);
	// Captures error-level lines only.
	LogCapture log(VX_LOG_ERROR);
	Resolver r;
	EXPECT_EQ(vx_bf_shared_objects(bf.get(), &r), nullptr);
	EXPECT_TRUE(LogCapture::contains(":[elf_shared_objects] Path lists of ")) << LogCapture::text();
}

struct StringCase {
	const char *what;
	const char *section;
	Bytes data;
	const char *want;
	const char *message;
};

TEST(ElfDynamic, InterpAndDebugLinkTable)
{
	// A debug-link section holds the name, its NUL, then further bytes; only the name is returned.
	// Four zero bytes give an empty name and a null result.
	std::vector<StringCase> cases = {
	    {"interp", ".interp", bytes_of(std::string("/lib/ld.so\0", 11)), "/lib/ld.so", ""},
	    {"interp without NUL", ".interp", bytes_of("/lib/ld.so"), nullptr, ""},
	    {"empty interp", ".interp", {}, nullptr, ""},
	    {"debug link", ".gnu_debuglink", bytes_of(std::string("a.debug\0\0\0\0\0\1\2\3\4", 16)), "a.debug", ""},
	    {"debug link without NUL", ".gnu_debuglink", bytes_of("a.debug"), nullptr, ""},
	    {"debug link with a directory", ".gnu_debuglink", bytes_of(std::string("d/a.debug\0", 10)), nullptr,
	        ".gnu_debuglink must contain basenames only."},
	    {"empty debug link", ".gnu_debuglink", Bytes{0, 0, 0, 0}, nullptr, ""},
	};
	for (const StringCase &c : cases) {
		SCOPED_TRACE(c.what);
		ElfImage img;
		img.add(section(c.section, SHT_PROGBITS, c.data));
		TempDir dir;
		BfPtr bf = open_image(dir, img.build());
		ASSERT_NE(bf, nullptr);
		LogCapture log;
		// The section name decides which reader is tested.
		const char *got = std::string(c.section) == ".interp" ? vx_bf_get_interp_path(bf.get())
		                                                       : bf->adapter->get_debug_link(bf.get());
		if (c.want == nullptr)
			EXPECT_EQ(got, nullptr);
		else
			EXPECT_STREQ(got, c.want);
		EXPECT_TRUE(LogCapture::contains(c.message)) << LogCapture::text();
	}
}

// Under a sysroot the file is found in the tree and $ORIGIN is its
// directory there.
TEST(ElfDynamic, SysrootTree)
{
	TempDir dir;
	fs::create_directories(dir / "root/usr/bin");
	make_program(dir, "root/usr/bin/tool", "-O0 -Wl,--enable-new-dtags -Wl,-rpath,'$ORIGIN/../lib'");
	std::string root = (dir / "root").string() + "/";
	// vx_sysroot is set only around the open and cleared right after, so later opens don't resolve
	// under this tree.
	init_library();
	vx_sysroot = root.c_str();
	BfPtr bf = open_bf("/usr/bin/tool");
	vx_sysroot = nullptr;
	ASSERT_NE(bf, nullptr);
	std::string real = fs::canonical(dir / "root/usr/bin/tool").string();
	// The file's path is the canonical path inside the tree, not "/usr/bin/tool".
	EXPECT_EQ(std::string(bf->path), real);
	Resolver r;
	free(vx_bf_shared_objects(bf.get(), &r));
	ASSERT_NE(r.runpath, nullptr);
	// $ORIGIN expands against the tree's directory, so ../lib points inside the sysroot.
	EXPECT_EQ(std::string(r.runpath), fs::path(real).parent_path().string() + "/../lib");
}

} // namespace
