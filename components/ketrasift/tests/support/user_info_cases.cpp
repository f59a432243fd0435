/*
 * Builds the table of USER_INFO cases shared by the tests and the fuzz seed writer. Each case has
 * a name, a layout, a Core to write, and the JSON and messages the tool should print. Table's
 * payload wraps one payload in a one-note core and wraps the expected array in the USER_INFO
 * object, while Table's core takes a whole core together with its full JSON. The group functions
 * fill the table for both layouts, make_cases runs them, and user_info_cases keeps the result for
 * the life of the process; single_payload and expected_array pull pieces back out of a case.
 */
#include "user_info_cases.h"

#include <cstdio>
#include <stdexcept>

namespace ks::test {

namespace {

using namespace std::string_literals;

const std::string kXmlDecl = "<?xml version=\"1.0\"?>";
// The declaration up to its closing quote, 19 bytes; the size cases cut the payload at 18 and at
// 19 of them.
const std::string kXmlPrefix = "<?xml version=\"1.0\"";

Bytes operator+(Bytes a, std::string_view b)
{
	append(a, b);
	return a;
}

// For example, doc("[]") gives {"USER_INFO":[]}.
std::string doc(const std::string &array) { return "{\"USER_INFO\":" + array + "}"; }

// Expected JSON of pairs made of letters, digits and blanks only; anything
// json-c escapes is written out literally in the table instead.
std::string json_of(const Pairs &pairs)
{
	std::string out = "[";
	for (const auto &[k, v] : pairs) {
		// Throws rather than escaping, so a case built from text that would need escapes fails at
		// once instead of expecting the wrong JSON.
		for (char c : k + v)
			if (c == '"' || c == '\\' || c == '/' || static_cast<unsigned char>(c) < 0x20)
				throw std::logic_error("json_of takes plain text only");
		// The first pair has no leading comma, since out is still "[" at that point; no pairs at
		// all give "[]".
		out += (out.size() > 1 ? ",[\"" : "[\"") + k + "\",\"" + v + "\"]";
	}
	return out + "]";
}

std::string suffix(Layout l) { return l == Layout::prospero ? " (prospero)" : ""; }

// The same four bytes that append_record writes before each record.
Bytes marker() { return {0x83, 0x00, 0x02, 0x02}; }

Bytes operator+(Bytes a, const Bytes &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

class Table {
public:
	std::vector<Case> cases;

	// Expects {"USER_INFO":array} from a core of one segment holding only this payload's note. The
	// name gets the layout suffix, so the cases of the two layouts have distinct names.
	void payload(const std::string &name, Layout l, Bytes p, const std::string &array,
	    const std::string &messages = "", bool libxml = false)
	{
		cases.push_back({name + suffix(l), l, core_of({user_info(std::move(p))}), doc(array), messages, libxml});
	}
	void core(const std::string &name, Layout l, Core c, const std::string &json, const std::string &messages = "")
	{
		cases.push_back({name + suffix(l), l, std::move(c), json, messages, false});
	}
};

void empty_and_dispatch(Table &t, Layout l)
{
	const size_t h = header_size(l);
	// H-1 bytes is one byte short of the header and reports emptiness; exactly H bytes gives an
	// empty array with no message.
	t.payload("empty: size H-1", l, Bytes(h - 1, '#'), "[]", "error: USER_INFO appears empty.\n");
	t.payload("empty: size H", l, header(l), "[]");
	t.payload("empty: size H+1 (key reaches S)", l, header(l) + "a", "[]");

	// The XML form needs the 19-byte prefix and at least one byte after it.
	t.payload("xml prefix: size H+18", l, header(l) + kXmlPrefix.substr(0, 18), "[]");
	t.payload("xml prefix: size H+19", l, header(l) + kXmlPrefix, "[]");
	// One byte past the prefix makes the payload XML, and a lone ">" has no root element.
	t.payload("xml prefix: size H+20", l, header(l) + (kXmlPrefix + ">"), "[]", "error: root element not found.\n", true);
	// A leading blank at H keeps the payload from being read as XML, and the unterminated text
	// gives no pair.
	t.payload("xml prefix not at H", l, header(l) + (" " + kXmlDecl + "<r>t</r>"), "[]");

	// The tag must lie whole inside the data; cut by a byte, the data is
	// plain pairs.
	Bytes tag = encoded_start(l);
	Bytes cut_tag(tag.begin(), tag.end() - 1);
	// In the prospero layout the eight filler bytes before the tag become the start of the first
	// key.
	t.payload("tag: size T+9", l, cut_tag,
	    l == Layout::standard ? "[[\"\x82\",\"\"]]" : "[[\"########\x82\",\"\"]]");
	t.payload("tag: size T+10", l, tag, "[]");
	// A lone 83 is less than a marker, so no record is read and nothing is reported.
	t.payload("tag: size T+11", l, tag + Bytes{0x83}, "[]");
}

void encoded_bounds(Table &t, Layout l)
{
	const Bytes start = encoded_start(l);
	const Bytes m = marker();
	const std::string end_len = "warning: unexpected end of data in decode_len.\n";
	const std::string end_key = "warning: unexpected end of data decoding key.\n";
	const std::string end_value = "warning: unexpected end of data decoding value.\n";

	// M is first_record. Three marker bytes are not a record, while four start one and then miss
	// its length.
	t.payload("encoded: size M+3", l, start + Bytes{0x83, 0x00, 0x02}, "[]");
	t.payload("encoded: size M+4", l, start + m, "[]", end_len);
	t.payload("encoded: size M+5", l, start + m + Bytes{0xA1}, "[]", end_key);

	// Key: its terminator must lie inside the data.
	t.payload("encoded key: P+K = S-1", l, start + m + Bytes{0xA1, 'k', 0x03}, "[]", end_len);
	t.payload("encoded key: P+K = S", l, start + m + Bytes{0xA1, 'k'}, "[]", end_key);
	// A length of 2 with only one byte left.
	t.payload("encoded key: P+K = S+1", l, start + m + Bytes{0xA2, 'k'}, "[]", end_key);

	// Value: it may end exactly at the end of the data.
	const Bytes rec = start + m + Bytes{0xA1, 'k', 0x03, 0xA2, 'v', 'v'};
	const std::string kv = R"([["k","vv"]])";
	t.payload("encoded value: P+V = S", l, rec, kv);
	// One value byte short: the record is dropped and a warning is printed.
	t.payload("encoded value: P+V = S+1", l, Bytes(rec.begin(), rec.end() - 1), "[]", end_value);
	t.payload("encoded value: P+V = S-1", l, rec + "x", kv);
	t.payload("encoded next record: R+4 = S-1", l, rec + m + Bytes{0xA1}, kv, end_key);
	// Four trailing bytes that are not a marker are ignored, a real marker warns when its length
	// is missing, and three bytes are too few to count as a marker.
	t.payload("encoded next record: R+4 = S, no marker", l, rec + "xxxx", kv);
	t.payload("encoded next record: R+4 = S, marker", l, rec + m, kv, end_len);
	t.payload("encoded next record: R+4 = S+1", l, rec + Bytes{0x83, 0x00, 0x02}, kv);

	Bytes ab;
	append_record(ab, "a", "b", LengthForm::shortest);
	// A bad terminator stops decoding at that record but keeps the records before it; the warning
	// prints the byte in hex.
	t.payload("encoded terminator 04", l, start + ab + m + Bytes{0xA1, 'k', 0x04, 0xA1, 'v'}, R"([["a","b"]])",
	    "warning: expected key string terminator, got 04\n");
	t.payload("encoded terminator ab", l, start + m + Bytes{0xA1, 'k', 0xAB}, "[]",
	    "warning: expected key string terminator, got AB\n");
	t.payload("encoded key length c0", l, start + ab + m + Bytes{0xC0, 'k', 0x03}, R"([["a","b"]])",
	    "warning: unexpected length encoding (c0).\n");
	t.payload("encoded value length ea", l, start + m + Bytes{0xA1, 'k', 0x03, 0xEA, 'v'}, "[]",
	    "warning: unexpected length encoding (ea).\n");
	// 9F lies just below the one-byte range A0 to BF.
	t.payload("encoded key length 9f", l, start + m + Bytes{0x9F}, "[]",
	    "warning: unexpected length encoding (9f).\n");
	// D9 as the last byte ends decoding without a warning and keeps the earlier records.
	t.payload("encoded d9 without its byte (key)", l, start + ab + m + Bytes{0xD9}, R"([["a","b"]])");
	t.payload("encoded d9 without its byte (value)", l, start + m + Bytes{0xA1, 'k', 0x03, 0xD9}, "[]");
}

void encoded_forms(Table &t, Layout l)
{
	// Lengths at the edges: 31 is the largest one-byte form (BF), 32 the smallest D9 form and 255
	// the largest D9 byte, while the empty pair covers length zero.
	const std::string k31(31, 'k'), k32(32, 'K'), v255(255, 'v');
	const Pairs pairs = {{"", ""}, {k31, "a"}, {k32, v255}, {"name", "Ada Lovelace"}};
	t.payload("encoded lengths A0-BF and D9", l, encoded_payload(l, pairs, LengthForm::shortest), json_of(pairs));
	t.payload("encoded lengths all D9", l, encoded_payload(l, pairs, LengthForm::d9), json_of(pairs));
	t.payload("encoded d9 zero and one byte", l,
	    encoded_start(l) + marker() + Bytes{0xD9, 0x00, 0x03, 0xD9, 0x01, 'v'}, R"([["","v"]])");
	// Keys and values are raw bytes: NUL and control bytes pass through, and the expected JSON
	// shows the escapes for quote, slash, NUL and U+0001.
	t.payload("encoded any byte", l, encoded_payload(l, {{"a/b\"", "x\0y\n\x01"s}}),
	    R"([["a\/b\"","x\u0000y\n\u0001"]])");
}

void plain(Table &t, Layout l)
{
	const Bytes h = header(l);
	t.payload("plain one pair", l, h + "a\0b\0"s, R"([["a","b"]])");
	// An empty key at the start takes the next string, x, as its value, and both are dropped.
	t.payload("plain empty key drops the next string", l, h + "\0x\0a\0b\0"s, R"([["a","b"]])");
	// An unterminated value at the end is kept, while an unterminated key at the end is dropped.
	t.payload("plain value reaches S", l, h + "a\0bc"s, R"([["a","bc"]])");
	t.payload("plain value starts at S", l, h + "a\0"s, R"([["a",""]])");
	t.payload("plain key reaches S", l, h + "a\0b\0cd"s, R"([["a","b"]])");
	t.payload("plain empty key at S-1", l, h + "a\0b\0\0"s, R"([["a","b"]])");
	t.payload("plain any byte but NUL", l, h + "k\x01/\0v\"\\\0"s, R"([["k\u0001\/","v\"\\"]])");

	const std::string k1023(1023, 'k'), k1024(1024, 'K'), v1023(1023, 'v'), v1024(1024, 'V');
	// A 1024-byte key is dropped together with its value w, and decoding goes on with x, while
	// 1023 bytes are kept; the value case drops b the same way.
	t.payload("plain key length 1023 and 1024", l,
	    h + (k1023 + "\0v\0"s + k1024 + "\0w\0x\0y\0"s), json_of({{k1023, "v"}, {"x", "y"}}));
	t.payload("plain value length 1023 and 1024", l,
	    h + ("a\0"s + v1023 + "\0b\0"s + v1024 + "\0c\0d\0"s), json_of({{"a", v1023}, {"c", "d"}}));
}

// A document of 20,000 short leaves under a chain of wrapping elements
// named with name_size characters each: its keys are long, its output many
// times its size.
std::pair<std::string, Pairs> leaves_under(int wrappers, size_t name_size)
{
	std::string open, close, key;
	for (int i = 0; i < wrappers; i++) {
		char digits[8];
		snprintf(digits, sizeof digits, "%02d", i);
		// Each name is name_size-2 copies of one letter plus a two-digit index, so with name_size
		// 12 the first is aaaaaaaaaa00. The key is the dotted chain of names ending in v.
		std::string name = std::string(name_size - 2, static_cast<char>('a' + i % 26)) + digits;
		open += "<" + name + ">";
		close = "</" + name + ">" + close;
		key += name + ".";
	}
	std::string body = open;
	Pairs pairs;
	for (int i = 0; i < 20000; i++) {
		char value[8];
		// Values repeat every 10,000 leaves, from 0000 to 9999.
		snprintf(value, sizeof value, "%04d", i % 10000);
		body += "<v>" + std::string(value) + "</v>";
		pairs.push_back({key + "v", value});
	}
	return {body + close, pairs};
}

void xml(Table &t, Layout l)
{
	auto x = [&](const std::string &name, const std::string &body, const std::string &array,
	             const std::string &messages = "", bool libxml = false) {
		t.payload("xml " + name, l, xml_payload(l, kXmlDecl + body), array, messages, libxml);
	};
	t.payload("xml sample", l, xml_payload(l, sample_xml()), json_of(sample_pairs()));
	// Keys are the element path joined with dots. Text that follows a child goes out under the
	// parent as a separate pair.
	x("nesting", "<r><a><b><c>t</c></b></a>u</r>", R"([["r.a.b.c","t"],["r","u"]])");
	x("mixed text", "<r>a<b>c</b>d</r>", R"([["r","a"],["r.b","c"],["r","d"]])");
	x("text beginning with a blank", "<r> x</r>", R"([["r"," x"]])");
	// Text that starts with a newline gives no pair, unlike text that starts with a blank.
	x("text beginning with a newline", "<r>\nx<b>\n</b></r>", "[]");
	x("empty root", "<r/>", "[]");
	x("cdata", "<r><![CDATA[cd]]>t</r>", R"([["r","t"]])");
	x("comments", "<!--top--><r><!--c-->t<!--d--></r><!--after-->", R"([["r","t"]])");
	x("attributes", "<r a=\"1\"><b c=\"2\">t</b></r>", R"([["r.b","t"]])");
	x("escaped text", "<r>a&amp;b&lt;/</r>", R"([["r","a&b<\/"]])");
	// The expected keys repeat an entity's name for each reference, so &a; inside r gives r.a.a.
	x("entity", "<!DOCTYPE r [<!ENTITY a \"x\">]><r>&a;</r>", R"([["r.a.a","x"]])");
	x("entity in entity", "<!DOCTYPE r [<!ENTITY a \"x\"><!ENTITY b \"&a;\">]><r>&b;</r>", R"([["r.b.b.a.a","x"]])");
	x("entity with elements, twice", "<!DOCTYPE r [<!ENTITY e \"<i>v</i>\">]><r>&e;&e;</r>",
	    R"([["r.e.e.i","v"],["r.e.e.i","v"]])");
	// External entities are never fetched: the note cannot pull in a file.
	x("external entity", "<!DOCTYPE r [<!ENTITY x SYSTEM \"/etc/hostname\">]><r>&x;</r>", "[]");
	std::string deep = "<r>";
	// 300 unclosed levels; the case expects no pairs and no message, with libxml set.
	for (int i = 0; i < 300; i++)
		deep += "<a>";
	x("deeper than the parser nests", deep + "t</r>", "[]", "", true);
	x("recovery: unclosed child", "<r><a>t</r>", R"([["r.a","t"]])", "", true);
	x("recovery: unclosed root", "<r>t", R"([["r","t"]])", "", true);
	x("no root", "", "[]", "error: root element not found.\n", true);
	x("no root, a comment", "<!--c-->", "[]", "error: root element not found.\n", true);
	// Deep documents without entity references decode whole: 220 KB whose
	// output is 18 and 32 times their size.
	auto [fifteen, fifteen_pairs] = leaves_under(14, 12);
	x("20,000 leaves 15 levels deep", fifteen, json_of(fifteen_pairs));
	auto [twenty, twenty_pairs] = leaves_under(20, 16);
	x("20,000 leaves under 20 levels of 16-character names", twenty, json_of(twenty_pairs));
	t.payload("xml not well-formed", l, xml_payload(l, "<?xml version=\"1.0\" encoding=\"bogus\"?><r/>"), "[]",
	    "error: XML data is not well-formed.\n", true);
}

void walk(Table &t, Layout l)
{
	const Note ab = user_info(plain_payload(l, {{"a", "b"}}));
	const Note cd = user_info(plain_payload(l, {{"c", "d"}}));
	const Bytes small(3, 'x'); // would print "appears empty" if decoded
	auto named = [&](std::string name, bool nul = true) { return Note{std::move(name), kUserInfoType, small, nul}; };

	// Only the last USER_INFO note counts, even when it decodes to nothing.
	t.core("two notes: the later replaces", l, core_of({ab, cd}), doc(R"([["c","d"]])"));
	t.core("two notes: the later stays empty", l, core_of({ab, user_info(small)}), doc("[]"),
	    "error: USER_INFO appears empty.\n");
	t.core("two XML notes: the later replaces", l,
	    core_of({user_info(xml_payload(l, kXmlDecl + "<r>a</r>")), user_info(xml_payload(l, kXmlDecl + "<s>b</s>"))}),
	    doc(R"([["s","b"]])"));
	t.core("neighbours only", l, core_of({named("TTY_INFO"), named("KERNEL_TTY_INFO")}), "{}");
	t.core("neighbours around", l, core_of({named("TTY_INFO"), ab, named("KERNEL_TTY_INFO")}), doc(R"([["a","b"]])"));
	// Names that differ by a letter, a suffix, letter case, a trailing blank or a missing NUL must
	// give no USER_INFO at all.
	t.core("near-miss names", l,
	    core_of({named("USER_INF"), named("USER_INFO_"), named("user_info"), named("USER_INFO "),
	        named("USER_INFO", false), named("KERNEL_TTY_INFO_"), named("TTY_INF")}),
	    "{}");
	Note after_nul = ab;
	after_nul.name = "USER_INFO\0x"s;
	// Bytes after the first NUL in the name still match.
	t.core("name with bytes after its NUL", l, core_of({after_nul}), doc(R"([["a","b"]])"));
	Note typed = ab;
	typed.type = 1;
	// The match is on the name alone, so type 1 still counts.
	t.core("any note type", l, core_of({typed}), doc(R"([["a","b"]])"));
	t.core("no segments", l, Core{}, "{}");
	t.core("empty segment", l, Core{{Segment{}}}, "{}");
	t.core("second segment", l, Core{{Segment{{named("TTY_INFO")}}, Segment{{ab}}}}, doc(R"([["a","b"]])"));
	// Cutting 4 bytes leaves the second note incomplete, and the first note's pairs stand.
	t.core("note cut by its segment", l, Core{{Segment{{ab, cd}, 4}}}, doc(R"([["a","b"]])"));
	// Of the second note (28 + H bytes) only 6 stay: less than a note header.
	t.core("note header cut by its segment", l, Core{{Segment{{ab, cd}, 22 + header_size(l)}}},
	    doc(R"([["a","b"]])"));
	// A cut note ends only its own segment; the next segment is still walked.
	t.core("cut note, next segment read", l, Core{{Segment{{cd}, 1}, Segment{{ab}}}}, doc(R"([["a","b"]])"));
	t.core("with a memory segment", l, Core{{Segment{{ab}}}, 8192}, doc(R"([["a","b"]])"));
}

std::vector<Case> make_cases()
{
	Table t;
	// Each group runs for both layouts in turn, standard first.
	for (Layout l : {Layout::standard, Layout::prospero}) {
		empty_and_dispatch(t, l);
		encoded_bounds(t, l);
		encoded_forms(t, l);
		plain(t, l);
		xml(t, l);
		walk(t, l);
	}
	return t.cases;
}

} // namespace

const std::vector<Case> &user_info_cases()
{
	// Built on the first call. Every later call returns the same vector, so the pointers
	// single_payload returns stay valid.
	static const std::vector<Case> cases = make_cases();
	return cases;
}

const Bytes *single_payload(const Case &c)
{
	// Only a lone note in a lone uncut segment, named USER_INFO with its NUL, counts as a single
	// payload; every other case gives nullptr.
	if (c.core.segments.size() != 1 || c.core.segments[0].cut != 0 || c.core.segments[0].notes.size() != 1)
		return nullptr;
	const Note &n = c.core.segments[0].notes[0];
	return n.name == "USER_INFO" && n.name_nul ? &n.desc : nullptr;
}

std::string expected_array(const Case &c)
{
	const std::string head = "{\"USER_INFO\":";
	// A case whose JSON is not the USER_INFO object, such as {}, gives an empty string. Otherwise
	// the text between the prefix and the last brace is returned, for example [] from
	// {"USER_INFO":[]}.
	if (c.json.rfind(head, 0) != 0)
		return "";
	return c.json.substr(head.size(), c.json.size() - head.size() - 1);
}

} // namespace ks::test
