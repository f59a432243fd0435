// USER_INFO decoding, over the table of generated cases: once through the
// decoder alone, once through the built ketrasift on a core file.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <sstream>

#include <json-c/json.h>

#include "console_core.h"
#include "decode.h"
#include "fixture.h"
#include "fuzz_input.h"
#include "user_info_cases.h"

namespace {

namespace fs = std::filesystem;
using namespace ks::test;
using vxi::test::quote;

const ks_layout &layout_of(Layout l) { return l == Layout::prospero ? KS_LAYOUT_PROSPERO : KS_LAYOUT_DEFAULT; }

// ketrasift's own lines: libxml2's diagnostics are the library's to word.
std::string own_lines(const std::string &err)
{
	std::istringstream in(err);
	std::string line, out;
	while (std::getline(in, line))
		if (line.rfind("error: ", 0) == 0 || line.rfind("warning: ", 0) == 0)
			out += line + "\n";
	return out;
}

void expect_messages(const Case &c, const std::string &err)
{
	if (c.libxml) {
		EXPECT_EQ(own_lines(err), c.messages);
		EXPECT_NE(err, c.messages) << "libxml2 printed no diagnostic";
	} else {
		EXPECT_EQ(err, c.messages);
	}
}

// Documents of megabytes fail with their first difference, not whole.
void expect_same(const std::string &actual, const std::string &expected)
{
	if (actual == expected)
		return;
	size_t at = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end()).first - actual.begin();
	size_t from = at > 100 ? at - 100 : 0;
	ADD_FAILURE() << "sizes " << actual.size() << " and " << expected.size() << ", first difference at " << at
		      << "\n  actual: ..." << actual.substr(from, 200) << "\nexpected: ..." << expected.substr(from, 200);
}

struct Decoded {
	std::string array; // json-c's rendering
	std::string err;
};

Decoded decode(const uint8_t *data, size_t size, Layout l)
{
	json_object *array = json_object_new_array();
	testing::internal::CaptureStderr();
	ks_decode_user_info(data, size, layout_of(l), array);
	Decoded d{json_object_to_json_string_ext(array, 0), testing::internal::GetCapturedStderr()};
	json_object_put(array);
	return d;
}

TEST(UserInfoDecoder, Table)
{
	size_t checked = 0;
	for (const Case &c : user_info_cases()) {
		const Bytes *payload = single_payload(c);
		if (payload == nullptr)
			continue;
		SCOPED_TRACE(c.name);
		Decoded d = decode(payload->data(), payload->size(), c.layout);
		expect_same(d.array, expected_array(c));
		expect_messages(c, d.err);
		checked++;
	}
	EXPECT_GT(checked, 100u);
}

// Each payload ends right before a page that cannot be read: a decoder that
// reads one byte past the note's size faults.
TEST(UserInfoDecoder, NeverReadsPastTheData)
{
	const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	for (const Case &c : user_info_cases()) {
		const Bytes *payload = single_payload(c);
		if (payload == nullptr)
			continue;
		SCOPED_TRACE(c.name);
		size_t span = (payload->size() + page - 1) / page * page + page;
		void *map = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		ASSERT_NE(map, MAP_FAILED);
		uint8_t *guard = static_cast<uint8_t *>(map) + span - page;
		ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);
		uint8_t *data = guard - payload->size();
		if (!payload->empty())
			memcpy(data, payload->data(), payload->size());
		Decoded d = decode(data, payload->size(), c.layout);
		expect_same(d.array, expected_array(c));
		munmap(map, span);
	}
}

// The parser takes an int length; a longer payload is refused before any
// of it past the prefix is read.
TEST(UserInfoDecoder, XmlLongerThanAnIntIsRefused)
{
	const size_t size = size_t(INT_MAX) + 1 + KS_LAYOUT_DEFAULT.header;
	void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	ASSERT_NE(map, MAP_FAILED);
	Bytes start = xml_payload(Layout::standard, "<?xml version=\"1.0\"?><r>t</r>");
	memcpy(map, start.data(), start.size());
	Decoded d = decode(static_cast<const uint8_t *>(map), size, Layout::standard);
	munmap(map, size);
	EXPECT_EQ(d.array, "[]");
	EXPECT_EQ(d.err, "error: XML data is not well-formed.\n");
}

// References may repeat an entity, but a small document must not expand to
// a walk of billions of nodes.
TEST(UserInfoDecoder, EntityExpansionIsBounded)
{
	std::string items, refs;
	for (int i = 0; i < 2000; i++)
		items += "<b>x</b>";
	for (int i = 0; i < 20000; i++)
		refs += "&a;";
	Bytes p = xml_payload(Layout::standard,
	    "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"" + items + "\">]><r>" + refs + "</r>");
	Decoded d = decode(p.data(), p.size(), Layout::standard);
	EXPECT_EQ(own_lines(d.err), "");
	// Unbounded, this is 40 million pairs; the walk stops well before.
	size_t pairs = 0;
	for (size_t at = 0; (at = d.array.find("[\"r.a.a.b\",\"x\"]", at)) != std::string::npos; at++)
		pairs++;
	EXPECT_GT(pairs, 1000u);
	EXPECT_LT(pairs, 10 * p.size());
}

size_t count(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
		n++;
	return n;
}

// The walk's bound on what it copies: 256 output bytes per payload byte,
// 16 more for its own work, and 1 MiB for any document.
size_t walk_limit(size_t payload)
{
	return 272 * payload + (size_t(1) << 20);
}

// The walk's output grows with the payload, not faster: a deep path of long
// names repeats in every key below it, and references repeat an entity's
// text. Unbounded, each payload here of about 100 KiB makes 200 MB.
TEST(UserInfoDecoder, XmlOutputGrowsWithThePayload)
{
	const std::string name(5000, 'n');
	std::string deep, refs;
	for (int i = 0; i < 20; i++)
		deep += "<" + name + ">";
	for (int i = 0; i < 2000; i++) {
		deep += "t<!---->";
		refs += "&a;";
	}
	struct Body {
		const char *what;
		std::string xml;
		std::string pair_end; // how a pair of the walk ends
	};
	const Body bodies[] = {
	    {"long paths", deep, ",\"t\"]"},
	    {"repeated entity", "<!DOCTYPE r [<!ENTITY a \"" + std::string(100000, 'x') + "\">]><r>" + refs + "</r>",
	        "xxxx\"]"},
	};
	for (const Body &b : bodies) {
		SCOPED_TRACE(b.what);
		Bytes p = xml_payload(Layout::standard, "<?xml version=\"1.0\"?>" + b.xml);
		Decoded d = decode(p.data(), p.size(), Layout::standard);
		EXPECT_EQ(own_lines(d.err), "");
		EXPECT_GT(count(d.array, b.pair_end), 10u) << "the walk must start";
		EXPECT_LT(d.array.size(), walk_limit(p.size()));
	}
}

// Keys of 5,000 leaves under a chain of 16-character names: a document
// whose output is within 256 times its size decodes whole; one past it
// stops at the bound, keeping the pairs made so far.
TEST(UserInfoDecoder, DeepKeysDecodeWholeWithin256TimesTheirSize)
{
	struct Deep {
		int levels;
		bool whole;
	};
	for (const Deep &c : {Deep{110, true}, Deep{200, false}}) {
		SCOPED_TRACE(c.levels);
		std::string open, close;
		for (int i = 0; i < c.levels; i++) {
			std::string name = "n" + std::string(12, 'a' + i % 26) + std::to_string(100 + i);
			open += "<" + name + ">";
			close = "</" + name + ">" + close;
		}
		std::string leaves;
		for (int i = 0; i < 5000; i++)
			leaves += "<v>x</v>";
		Bytes p = xml_payload(Layout::standard, "<?xml version=\"1.0\"?>" + open + leaves + close);
		Decoded d = decode(p.data(), p.size(), Layout::standard);
		EXPECT_EQ(own_lines(d.err), "");
		size_t pairs = count(d.array, ".v\",\"x\"]");
		size_t pair_size = d.array.size() / std::max<size_t>(pairs, 1);
		if (c.whole) {
			EXPECT_EQ(pairs, 5000u);
			EXPECT_GT(d.array.size(), 200 * p.size()) << "close to the bound";
			EXPECT_LT(d.array.size(), 256 * p.size());
		} else {
			EXPECT_GT(5000 * pair_size, 300 * p.size()) << "past the bound when whole";
			EXPECT_GT(pairs, 1000u);
			EXPECT_LT(pairs, 5000u);
			EXPECT_LT(d.array.size(), walk_limit(p.size()));
		}
	}
}

// The bound leaves real documents whole: the 1 MiB timing document, and one
// of many small texts under a deep path.
TEST(UserInfoDecoder, LargeDocumentsDecodeWhole)
{
	Bytes bench = bench_cores(0).at(0).second.segments.at(0).notes.at(0).desc;
	std::string nested = "<?xml version=\"1.0\"?>";
	for (const char *level : {"user_info", "accounts_", "settings_", "prefs_all", "entries__"})
		nested += "<" + std::string(level) + ">";
	for (int i = 0; i < 20000; i++)
		nested += "<x>hello</x>";
	const std::pair<Bytes, std::vector<std::pair<std::string, size_t>>> docs[] = {
	    {bench, {{"[\"user.entry.id\",", count(std::string(bench.begin(), bench.end()), "<id>")},
	                {"[\"user.entry.text\",", count(std::string(bench.begin(), bench.end()), "<text>")}}},
	    {xml_payload(Layout::standard, nested),
	        {{"[\"user_info.accounts_.settings_.prefs_all.entries__.x\",\"hello\"]", 20000}}},
	};
	for (const auto &[p, want] : docs) {
		Decoded d = decode(p.data(), p.size(), Layout::standard);
		for (const auto &[pair, n] : want) {
			EXPECT_GT(n, 1000u);
			EXPECT_EQ(count(d.array, pair), n) << pair;
		}
	}
}

TEST(UserInfoDecoder, SamplesDecodeToTheSamePairs)
{
	for (const auto &[name, core] : sample_cores()) {
		SCOPED_TRACE(name);
		Layout l = name.find("prospero") != std::string::npos ? Layout::prospero : Layout::standard;
		const Note &n = core.segments.at(0).notes.at(2);
		ASSERT_EQ(n.name, "USER_INFO");
		Decoded d = decode(n.desc.data(), n.desc.size(), l);
		EXPECT_EQ(d.err, "");
		EXPECT_EQ(d.array,
		    R"([["user.name","Ada Lovelace"],["user.account.id","00012345"],)"
		    R"(["user.account.region","eu"],["user.locale","en-GB"]])");
	}
}

// ---- end to end ----

struct Output {
	fs::path core;
	vxi::test::RunResult run;
};

Output run_case(const vxi::test::TempDir &dir, const Case &c, size_t i)
{
	fs::path core = dir / ("case-" + std::to_string(i) + ".core");
	vxi::test::write_file(core, build_core(c.core));
	std::string cmd = quote(vxi::test::build_path("components/ketrasift/ketrasift").string()) +
	    (c.layout == Layout::prospero ? " --prospero " : " ") + quote(core.string());
	return {core, vxi::test::run(cmd)};
}

// Every generated core is an ELF core file; one that does not open means
// the whole table would fail the same way.
bool opened(const Output &o)
{
	if (o.run.err != "error: failed to open file\n")
		return true;
	ADD_FAILURE() << "ketrasift cannot open the generated core " << o.core;
	return false;
}

TEST(UserInfoRun, Table)
{
	vxi::test::TempDir dir;
	const auto &cases = user_info_cases();
	for (size_t i = 0; i < cases.size(); i++) {
		const Case &c = cases[i];
		SCOPED_TRACE(c.name);
		Output o = run_case(dir, c, i);
		if (!opened(o))
			return;
		EXPECT_EQ(o.run.status, 0);
		expect_same(o.run.out, c.json + "\n");
		expect_messages(c, o.run.err);
	}
}

// Python's json reads every output as the same document the table expects.
TEST(UserInfoRun, PythonReadsTheOutput)
{
	ASSERT_TRUE(vxi::test::have_tool("python3")) << "python3 is missing: scripts/setup.sh installs it";
	vxi::test::TempDir dir;
	const auto &cases = user_info_cases();
	for (size_t i = 0; i < cases.size(); i++) {
		Output o = run_case(dir, cases[i], i);
		if (!opened(o))
			return;
		vxi::test::write_file(dir / ("out-" + std::to_string(i)), o.run.out);
		vxi::test::write_file(dir / ("want-" + std::to_string(i)), cases[i].json);
	}
	const char *script = R"(
import json, sys, pathlib
d = pathlib.Path(sys.argv[1]); bad = 0
for i in range(int(sys.argv[2])):
    read = lambda p: json.loads((d / p).read_bytes().decode('utf-8', 'surrogateescape'))
    try:
        got, want = read(f'out-{i}'), read(f'want-{i}')
        ok = got == want and set(got) <= {'USER_INFO'} and all(
            isinstance(p, list) and len(p) == 2 and all(isinstance(s, str) for s in p) for p in got.get('USER_INFO', []))
    except ValueError as e:
        ok = False
    if not ok:
        bad += 1; print(f'case {i} differs')
sys.exit(1 if bad else 0)
)";
	vxi::test::write_file(dir / "check.py", std::string(script));
	auto r = vxi::test::run("python3 " + quote((dir / "check.py").string()) + " " + quote(dir.path().string()) + " " +
	    std::to_string(cases.size()));
	EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// ---- oracles for the generator and the XML texts ----

TEST(ConsoleCore, ReadelfSeesTheNotes)
{
	for (const char *tool : {"readelf", "eu-readelf"})
		ASSERT_TRUE(vxi::test::have_tool(tool)) << tool << " is missing: scripts/setup.sh installs it";
	vxi::test::TempDir dir;
	Core core{{Segment{{Note{"CORE", 1, Bytes(336, 0)}, user_info(plain_payload(Layout::standard, {{"a", "b"}}))}},
	              Segment{{Note{"TTY_INFO", 0x1001, Bytes(5, 1)}}}},
	    4096};
	ASSERT_TRUE(write_core(dir / "c.core", core));
	EXPECT_EQ(vxi::test::read_file(dir / "c.core"), build_core(core));

	auto r = vxi::test::run("readelf -W -n -l " + quote((dir / "c.core").string()));
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_NE(r.out.find("Elf file type is CORE"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("CORE                 0x00000150"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("USER_INFO            0x00000018"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("TTY_INFO             0x00000005"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("LOAD           0x001000 0x0000000000400000"), std::string::npos) << r.out;

	auto e = vxi::test::run("eu-readelf -n " + quote((dir / "c.core").string()));
	ASSERT_EQ(e.status, 0) << e.err;
	for (const char *owner : {"CORE", "USER_INFO", "TTY_INFO"})
		EXPECT_NE(e.out.find(owner), std::string::npos) << e.out;

	// A cut note is what readelf also sees as cut.
	core.segments[0].cut = 4;
	ASSERT_TRUE(write_core(dir / "cut.core", core));
	auto cut = vxi::test::run("readelf -W -n " + quote((dir / "cut.core").string()));
	EXPECT_EQ(cut.out.find("USER_INFO"), std::string::npos) << cut.out;
	EXPECT_NE(cut.err, "");
}

// xmllint's recovering parser finds the same root (or none) as the decoder:
// every key begins with the root element's name.
TEST(ConsoleCore, XmllintFindsTheSameRoot)
{
	ASSERT_TRUE(vxi::test::have_tool("xmllint")) << "xmllint is missing: scripts/setup.sh installs it";
	vxi::test::TempDir dir;
	size_t checked = 0;
	for (const Case &c : user_info_cases()) {
		const Bytes *payload = single_payload(c);
		size_t h = header_size(c.layout);
		if (payload == nullptr || payload->size() <= h + 19 || memcmp(payload->data() + h, "<?xml", 5) != 0)
			continue;
		SCOPED_TRACE(c.name);
		vxi::test::write_file(dir / "doc.xml", Bytes(payload->begin() + h, payload->end()));
		auto r = vxi::test::run("xmllint --recover --xpath 'name(/*)' " + quote((dir / "doc.xml").string()));
		std::string root = r.out;
		while (!root.empty() && root.back() == '\n')
			root.pop_back();
		if (c.messages == "error: root element not found.\n") {
			EXPECT_EQ(root, "");
		} else if (c.messages == "error: XML data is not well-formed.\n") {
			EXPECT_NE(r.status, 0);
		} else {
			ASSERT_FALSE(root.empty()) << r.err;
			json_object *doc = json_tokener_parse(c.json.c_str());
			json_object *array = json_object_object_get(doc, "USER_INFO");
			for (size_t i = 0; i < json_object_array_length(array); i++) {
				std::string key = json_object_get_string(json_object_array_get_idx(json_object_array_get_idx(array, i), 0));
				EXPECT_EQ(key.substr(0, key.find('.')), root);
			}
			json_object_put(doc);
		}
		checked++;
	}
	EXPECT_GT(checked, 30u);
}

} // namespace

// ---- the generator's tool and the fuzz formats ----

namespace {

// What the note walk sees of a core: segments, note names, data and cuts
// (the fuzz format does not carry note types or the memory segment's size).
std::string walk_view(const Core &core)
{
	std::string out;
	for (const Segment &s : core.segments) {
		out += "segment cut " + std::to_string(s.cut) + "\n";
		for (const Note &n : s.notes)
			out += n.name + (n.name_nul ? "" : " (no NUL)") + " " +
			    std::string(n.desc.begin(), n.desc.end()) + "\n";
	}
	return out + (core.load_size != 0 ? "load\n" : "");
}

} // namespace

TEST(ConsoleCore, FuzzInputsCarryTheCases)
{
	size_t expressed = 0;
	for (const Case &c : user_info_cases()) {
		SCOPED_TRACE(c.name);
		Bytes input;
		if (!run_fuzz_input(c.layout, c.core, input))
			continue;
		Layout layout;
		Core back = core_from_run_fuzz_input(input.data(), input.size(), layout);
		EXPECT_EQ(layout, c.layout);
		EXPECT_EQ(walk_view(back), walk_view(c.core));
		expressed++;
		if (const Bytes *payload = single_payload(c)) {
			Bytes d = decode_fuzz_input(c.layout, *payload);
			EXPECT_EQ(decode_fuzz_layout(d.data(), d.size()), c.layout);
			EXPECT_EQ(Bytes(d.begin() + 1, d.end()), *payload);
		}
	}
	EXPECT_GT(expressed, 100u);
}

TEST(ConsoleCore, ToolWritesTheSamplesAndSeeds)
{
	vxi::test::TempDir dir;
	const std::string tool = quote(vxi::test::build_path("components/ketrasift/make_console_core").string());
	auto r = vxi::test::run(tool + " " + quote((dir / "samples").string()));
	ASSERT_EQ(r.status, 0) << r.err;
	for (const auto &[name, core] : sample_cores())
		EXPECT_EQ(vxi::test::read_file(dir / "samples" / name), build_core(core)) << name;

	for (const char *mode : {"--seeds-decode", "--seeds-run"}) {
		auto s = vxi::test::run(tool + " " + mode + " " + quote((dir / mode).string()));
		ASSERT_EQ(s.status, 0) << s.err;
		size_t n = std::distance(fs::directory_iterator(dir / mode), fs::directory_iterator());
		EXPECT_GT(n, 100u) << mode;
	}
	EXPECT_NE(vxi::test::run(tool).status, 0);
}
