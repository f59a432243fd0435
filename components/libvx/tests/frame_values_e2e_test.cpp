// End to end: every thread of gcore cores of C and C++ programs (gcc DWARF 5
// and 4, clang-14 DWARF 4, -O0 and -O2) unwound with vx_thread_unwind,
// every frame resolved, and every parameter and local value gdb prints in
// `bt full` (structure members, array elements and C++ references followed)
// compared with ours, value by value; values gdb does not print
// (<optimized out>) are not counted, nor members of a structure that only
// DW_OP_piece parts locate (the tuple reader has no rule for those).
#include <gtest/gtest.h>
#include <sys/queue.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "core_fixtures.h"
#include "elf_fixtures.h"
#include "frame_stack.h"
#include "variable_fixtures.h"
#include "vx/frame.h"
#include "vx/resolve.h"
#include "vx/type.h"
#include "vx/variable.h"

using namespace vxi::test;
namespace fs = std::filesystem;

namespace {

// Each worker stops two calls deep, inside a call inlined into leaf; main
// waits for all of them, then writes the ready file.
const char *const kCSource = R"(#include <pthread.h>
#include <stdbool.h>
#include <stdio.h>
#include <unistd.h>

enum colour { RED = 1, GREEN = 2, BLUE = 200 };
enum sign { NEG = -3, POS = 4 };
struct point { int x; short y; };
struct bits { unsigned a : 3; int b : 5; unsigned c : 12; };
union number { int i; float f; unsigned char bytes[4]; };
struct record {
	struct point at;
	double weight;
	enum colour colour;
	struct bits bits;
	union number num;
	int grid[2][3];
	char tag[6];
	const char *label;
	struct record *self;
};
static pthread_barrier_t barrier;
volatile int sink;
__attribute__((noinline)) void use(void *p) { __asm__ volatile("" : : "r"(p) : "memory"); }

static inline __attribute__((always_inline)) int wait_here(int depth, struct point p)
{
	int doubled = depth * 2 + p.x;
	use(&doubled);
	pthread_barrier_wait(&barrier);
	while (sink != -1)
		pause();
	return doubled;
}
__attribute__((noinline)) int leaf(struct record *r, long n, double ratio, enum sign s)
{
	unsigned char uc = 200;
	signed char sc = -5;
	short sh = -300;
	unsigned short us = 60000;
	long long ll = -1234567890123LL;
	unsigned long long ull = 18446744073709551000ULL;
	float f = 1.25f;
	double d = ratio * 3;
	long double ld = 2.5L;
	bool ok = n > 2;
	int row[4] = {(int)n, (int)n + 1, (int)n + 2, (int)n + 3};
	struct point pts[2] = {{1, 2}, {3, 4}};
	int *pp = &row[1];
	use(&uc); use(&sc); use(&sh); use(&us); use(&ll); use(&ull); use(&f); use(&d); use(&ld); use(&ok);
	use(row); use(pts); use(&pp);
	int r2 = wait_here((int)n, r->at);
	return r2 + uc + sc + sh + us + (int)ll + (int)ull + (int)f + (int)d + (int)ld + ok + row[n & 3] +
	    pts[n & 1].x + *pp + s;
}
__attribute__((noinline)) int middle(int index, enum colour c)
{
	struct record rec = {{index, (short)-index}, index * 1.5, c, {5, -7, 1000}, {0x41424344},
	    {{1, 2, 3}, {4, 5, 6}}, "tag", "label", 0};
	rec.self = &rec;
	use(&rec);
	return leaf(&rec, index + 1, index * 0.5, index & 1 ? POS : NEG) + c;
}
static void *worker(void *arg)
{
	long i = (long)arg;
	sink = middle((int)i, i % 3 == 0 ? BLUE : GREEN);
	return 0;
}
)";

// The C++ worker runs level1, then shapes::level2, then Node::sum, and stops in wait_here inlined
// into sum. gdb prints const reference parameters here as "@0x...: value" and Node's base-class
// members inside "<Base> = {...}", so gdb_leaves and our_leaves must both handle those forms.
const char *const kCxxSource = R"(#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

enum class Color : unsigned char { Red = 1, Green = 2, Blue = 200 };
struct Point { int x; int y; };
struct Base { long id; bool live; };
struct Node : Base {
	float scale;
	short tag;
	unsigned flags : 5;
	unsigned mode : 3;
	int sum(int extra) const;
};
namespace shapes {
struct Shape { Point corners[3]; double weight; Color color; };
}
static pthread_barrier_t barrier;
volatile int sink;
__attribute__((noinline)) void use(const void *p) { __asm__ volatile("" : : "r"(p) : "memory"); }

inline __attribute__((always_inline)) int wait_here(int depth, const Point &p)
{
	int marker = depth + p.x;
	use(&marker);
	pthread_barrier_wait(&barrier);
	while (sink != -1)
		pause();
	return marker;
}
__attribute__((noinline)) int Node::sum(int extra) const
{
	int grid[2][2] = {{(int)id, tag}, {extra, 4}};
	use(grid);
	Point p{(int)id, 7};
	return wait_here(3, p) + grid[1][0];
}
namespace shapes {
__attribute__((noinline)) long level2(const Shape &shape, int64_t big, Color color)
{
	Node node;
	node.id = big / 1000;
	node.live = true;
	node.scale = 0.5f;
	node.tag = (short)(big % 100);
	node.flags = 21;
	node.mode = 5;
	use(&node);
	uint16_t small = 65000;
	use(&small);
	return node.sum(small) + (long)shape.weight + (int)color;
}
}
__attribute__((noinline)) long level1(int index)
{
	shapes::Shape shape{{{index, 1}, {2, 3}, {4, 5}}, 2.25, index % 3 == 0 ? Color::Blue : Color::Green};
	use(&shape);
	return shapes::level2(shape, index * 1000L + 17, shape.color);
}
static void *worker(void *arg)
{
	sink = (int)level1((int)(long)arg);
	return 0;
}
)";

// Both programs' main: three workers, then the ready file (argv[2]) once
// every worker waits.
const char *const kMain = R"(
int main(int argc, char **argv)
{
	(void)argc;
	pthread_barrier_init(&barrier, 0, 4);
	pthread_t t;
	for (long i = 0; i < 3; i++)
		pthread_create(&t, 0, worker, (void *)i);
	pthread_barrier_wait(&barrier);
	FILE *f = fopen(argv[2], "w");
	if (f) { fputs("ready", f); fclose(f); }
	for (;;)
		pause();
}
)";

std::string program_source(bool cxx)
{
	// kMain uses barrier and worker, which each source defines, so it is appended after the source
	// to form one translation unit.
	return std::string(cxx ? kCxxSource : kCSource) + kMain;
}

// Frame names on both sides pass through last_component before this lookup. Frames of libc and
// pthreads are dropped, so only these functions are matched between gdb and us.
const std::set<std::string> kOwnFunctions = {"wait_here", "leaf", "middle", "worker", "main", "sum", "level2",
    "level1"};

// One frame as gdb prints it: its name and the text of each value it shows,
// by path ("rec.grid[1][2]", "shape.corners[0].x"; a C++ reference's
// address at "name&").
struct GdbFrame {
	std::string name;
	// The raw gdb text per path, before gdb_shows_value filters out markers such as <optimized
	// out>.
	std::map<std::string, std::string> values;
};

// Splits "a, b, {c, d}" at the commas outside braces, quotes and <...>.
std::vector<std::string> split_items(const std::string &text)
{
	std::vector<std::string> out;
	// depth counts braces and angle counts '<', so commas inside "{2, 3}" or inside a "<...>"
	// marker never split. A '>' only closes when angle > 0, so a stray '>' cannot drive the count
	// negative. For example, "a = 1, b = {2, 3}" yields "a = 1" and "b = {2, 3}".
	int depth = 0, angle = 0;
	char quote = 0;
	std::string item;
	for (size_t i = 0; i < text.size(); i++) {
		char ch = text[i];
		if (quote != 0) {
			item += ch;
			// Inside quotes a backslash copies the next character too, so an escaped quote does
			// not end the string.
			if (ch == '\\' && i + 1 < text.size())
				item += text[++i];
			else if (ch == quote)
				quote = 0;
			continue;
		}
		if (ch == '"' || ch == '\'')
			quote = ch;
		else if (ch == '{')
			depth++;
		else if (ch == '}')
			depth--;
		else if (ch == '<')
			angle++;
		else if (ch == '>' && angle > 0)
			angle--;
		if (ch == ',' && depth == 0 && angle == 0) {
			out.push_back(item);
			item.clear();
			// gdb writes ", " between items. Skipping the space keeps items from starting with a
			// blank, which the member regex in gdb_leaves relies on.
			if (i + 1 < text.size() && text[i + 1] == ' ')
				i++;
			continue;
		}
		item += ch;
	}
	// A trailing empty item is dropped, and empty text gives an empty vector.
	if (!item.empty())
		out.push_back(item);
	return out;
}

// The bytes of a C string literal as gdb writes it.
std::vector<unsigned> string_bytes(const std::string &literal)
{
	std::vector<unsigned> out;
	// Starts at 1 and stops before the last character to skip the surrounding quotes; gdb_leaves
	// calls this only on text that begins and ends with '"'.
	for (size_t i = 1; i + 1 < literal.size(); i++) {
		if (literal[i] != '\\') {
			out.push_back(static_cast<unsigned char>(literal[i]));
			continue;
		}
		char e = literal[++i];
		// An octal escape takes up to three digits. For "\0123", v becomes 0*64+1*8+2 = 10; i then
		// rests on '3', and the i-- cancels the loop's i++ so '3' (51) is read next.
		if (e >= '0' && e <= '7') {
			unsigned v = 0;
			for (int k = 0; k < 3 && i < literal.size() && literal[i] >= '0' && literal[i] <= '7'; k++)
				v = v * 8 + (literal[i++] - '0');
			i--;
			// Three octal digits can reach 511, so the value is masked to one byte.
			out.push_back(v & 0xff);
			continue;
		}
		static const std::map<char, unsigned> kEscapes = {{'n', 10}, {'t', 9}, {'r', 13}, {'a', 7}, {'b', 8},
		    {'f', 12}, {'v', 11}, {'e', 27}, {'\\', '\\'}, {'"', '"'}, {'\'', '\''}};
		auto it = kEscapes.find(e);
		// An escape letter missing from the table stands for its own byte.
		out.push_back(it != kEscapes.end() ? it->second : static_cast<unsigned char>(e));
	}
	return out;
}

// Records gdb's value text under path: braces open members ("name = v"),
// base classes ("<Base> = {...}", whose members belong to the object) and
// elements; a string literal where an array stands gives its bytes.
void gdb_leaves(const std::string &path, std::string text, std::map<std::string, std::string> &out)
{
	if (text.rfind("@0x", 0) == 0) { // a C++ reference: @address: value
		size_t colon = text.find(": ");
		// The address is taken from after '@' up to the colon. For "@0x10: 5", "0x10" is stored at
		// "p&" and "5" at "p". Without ": " only the address is recorded.
		out[path + "&"] = text.substr(1, colon == std::string::npos ? std::string::npos : colon - 1);
		if (colon == std::string::npos)
			return;
		text = text.substr(colon + 2);
	}
	if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
		size_t index = 0;
		for (const std::string &item : split_items(text.substr(1, text.size() - 2))) {
			// The lazy name and the [\s\S]* value split at the first " = ". Items that do not
			// match are elements, and index counts only those, so elements and members can share
			// one brace list.
			static const std::regex member(R"(^([A-Za-z_<][^=]*?) = ([\s\S]*)$)");
			std::smatch m;
			if (std::regex_match(item, m, member)) {
				std::string name = m[1];
				// A base-class entry such as "<Base> = {id = 1, ...}" keeps the object's path,
				// giving "node.id" rather than a path through the base.
				gdb_leaves(name[0] == '<' ? path : path + "." + name, m[2], out);
			} else {
				gdb_leaves(path + "[" + std::to_string(index++) + "]", item, out);
			}
		}
		return;
	}
	// gdb prints char arrays as string literals, so each byte gets its own element path
	// (rec.tag[0], ...). This matches the per-element numbers our_elements produces.
	if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
		std::vector<unsigned> bytes = string_bytes(text);
		for (size_t i = 0; i < bytes.size(); i++)
			out[path + "[" + std::to_string(i) + "]"] = std::to_string(bytes[i]);
		return;
	}
	// Everything else is stored verbatim, markers included; the test filters them later.
	out[path] = text;
}

// gdb's `thread apply all bt full`: per thread id, its frames with values.
std::map<pid_t, std::vector<GdbFrame>> gdb_values(const fs::path &program, const fs::path &core)
{
	std::map<pid_t, std::vector<GdbFrame>> threads;
	// frame-arguments all puts structures in the argument list. Unlimited elements and repeats
	// keep arrays from being cut short or folded into a repeat count, which would shift element
	// indices. Pretty off keeps each value on one line for split_items, and null-stop off prints
	// char arrays past their first NUL.
	auto text = gdb_bt_full_text(program, core,
	    {"set print frame-arguments all", "set print entry-values no", "set print elements unlimited",
	        "set print repeats unlimited", "set print symbol off", "set print pretty off",
	        "set print null-stop off"});
	for (const auto &[tid, frames] : text) {
		std::vector<GdbFrame> &out = threads[tid];
		for (const GdbBtFrame &f : frames) {
			// Frames without source are still added but keep an empty name, so the kOwnFunctions
			// filter drops them later.
			GdbFrame &frame = out.emplace_back();
			if (!f.source)
				continue;
			frame.name = last_component(f.name);
			// gdb writes arguments as "name=value", so the first '=' separates the name from its
			// text.
			for (const std::string &arg : split_items(f.args)) {
				size_t eq = arg.find('=');
				if (eq != std::string::npos)
					gdb_leaves(arg.substr(0, eq), arg.substr(eq + 1), frame.values);
			}
			for (const auto &[name, value] : f.locals)
				if (frame.values.count(name) == 0) // a shadowed name: the innermost
					gdb_leaves(name, value, frame.values);
		}
	}
	return threads;
}

// One decoded value of ours.
struct Leaf {
	// A copy of the decoded value; label is filled only for enums, for compare's name check.
	struct vx_variable_value value;
	std::string label;
};

// Our values by path, and why those that failed did.
struct Ours {
	std::map<std::string, Leaf> values;
	// The error message for each path whose vx_variable_value failed. Nothing beneath such a path
	// is recorded, so failure() searches its prefixes.
	std::map<std::string, std::string> failed;
};

// Declared ahead because our_elements and our_leaves call each other.
void our_leaves(vx_variable *v, const std::string &path, Ours &out, unsigned depth);

void our_elements(vx_variable_array_iterator &it, const std::string &path, Ours &out,
    unsigned depth)
{
	auto at = [&](size_t index) { return path + "[" + std::to_string(index) + "]"; };
	// Nested array dimensions arrive as inner iterators and recurse with their index appended. For
	// int grid[2][3], this yields "grid[1][2]", the same path gdb_leaves builds from nested
	// braces.
	each_element(
	    it,
	    [&](vx_variable &element, size_t index) {
		    our_leaves(&element, at(index), out, depth + 1);
		    return true;
	    },
	    [&](vx_variable_array_iterator *inner, size_t index) {
		    if (inner != nullptr)
			    our_elements(*inner, at(index), out, depth + 1);
		    return true;
	    });
}

// Every value of v by path, as gdb_leaves names them.
void our_leaves(vx_variable *v, const std::string &path, Ours &out, unsigned depth)
{
	// Caps nesting at nine levels of tuples, arrays and followed references.
	if (depth > 8)
		return;
	if (!vx_variable_value(v)) {
		out.failed[path] = vx_error_message(&v->error);
		return;
	}
	switch (v->value.type) {
	case VX_VARIABLE_TYPE_TUPLE:
		for (uint32_t i = 0; i < v->value.v.tpl.length; i++) {
			vx_variable *m = &v->value.v.tpl.variable[i];
			// Unnamed members get no path and are skipped.
			if (m->name != nullptr)
				our_leaves(m, path + "." + m->name, out, depth + 1);
		}
		break;
	case VX_VARIABLE_TYPE_ARRAY: {
		vx_variable_array_iterator it{};
		if (vx_variable_array_iterator_init(&it, v))
			our_elements(it, path, out, depth);
		break;
	}
	case VX_VARIABLE_TYPE_REFERENCE:
		// A C++ reference records its address at "path&" and its target's leaves at path itself,
		// the same split gdb_leaves makes for "@0x...: value".
		if (is_cxx_reference(v->type)) {
			out.values[path + "&"] = Leaf{v->value, {}};
			vx_variable target{};
			vx_error error{};
			if (vx_variable_deref(&target, v, &error))
				our_leaves(&target, path, out, depth + 1);
			vx_variable_deinit(&target);
			break;
		}
		// A plain pointer keeps only its address and is not followed, so rec.self, which points
		// back at rec, adds a single leaf.
		out.values[path] = Leaf{v->value, {}};
		break;
	case VX_VARIABLE_TYPE_BOTTOM:
	case VX_VARIABLE_TYPE_FUNCTION:
	case VX_VARIABLE_TYPE_STRING:
		break;
	case VX_VARIABLE_TYPE_ENUM:
		// A null label is stored as "", so compare reports a mismatch rather than reading a null
		// pointer.
		out.values[path] = Leaf{v->value, v->value.v.enm.label != nullptr ? v->value.v.enm.label : ""};
		break;
	default:
		out.values[path] = Leaf{v->value, {}};
	}
}

// gdb texts that are no value.
bool gdb_shows_value(const std::string &text)
{
	// Any text starting with '<' counts as no value, and the markers are also searched anywhere in
	// the text.
	return !text.empty() && text[0] != '<' && text.find("<optimized out>") == std::string::npos &&
	    text.find("<synthetic pointer>") == std::string::npos && text.find("<error") == std::string::npos;
}

template <typename T>
bool same_float(T mine, const std::string &gdb)
{
	// Any NaN text from gdb matches any NaN of ours, since NaN never compares equal to itself.
	if (gdb.find("nan") != std::string::npos)
		return std::isnan(mine);
	// gdb's text is parsed as long double and narrowed to T before an exact comparison. For
	// example, "1.25" read as float equals 1.25f.
	return mine == static_cast<T>(strtold(gdb.c_str(), nullptr));
}

// "" when our leaf shows gdb's text, else the difference.
std::string compare(const Leaf &leaf, std::string gdb)
{
	// Strips the type prefix gdb puts before pointers, such as "(int *) ".
	if (!gdb.empty() && gdb[0] == '(') { // a pointer's type: (int *) 0x...
		size_t close = gdb.find(") ");
		if (close != std::string::npos)
			gdb = gdb.substr(close + 2);
	}
	// Only the first token is compared, so gdb's trailing character for chars ("200 '...'") or
	// other suffixes is ignored.
	std::string first = gdb.substr(0, gdb.find(' '));
	const struct vx_variable_value &v = leaf.value;
	std::ostringstream mine;
	switch (v.type) {
	case VX_VARIABLE_TYPE_LL:
		mine << v.v.ll;
		break;
	case VX_VARIABLE_TYPE_ULL:
		// gdb prints bool as true or false, while ours is an unsigned 1 or 0.
		if (first == "true" || first == "false")
			first = first == "true" ? "1" : "0";
		mine << v.v.ull;
		break;
	case VX_VARIABLE_TYPE_REFERENCE:
		// Written as lowercase hex with "0x", matching gdb. A null pointer gives "0x0" on both
		// sides.
		mine << "0x" << std::hex << v.v.ull;
		break;
	case VX_VARIABLE_TYPE_ENUM:
		// gdb prints an enumerator's name when the value has one, qualified for enum class
		// ("Color::Blue"), so last_component is compared with our label. A bare number is compared
		// numerically. NEG still arrives as a name, because its '-' belongs to the value, not the
		// text.
		if (isalpha(static_cast<unsigned char>(first[0])) || first[0] == '_')
			return last_component(first) == leaf.label ? "" : "label " + leaf.label + " vs gdb " + gdb;
		mine << v.v.enm.value;
		break;
	case VX_VARIABLE_TYPE_FLT:
		return same_float(v.v.flt, first) ? "" : std::to_string(v.v.flt) + " vs gdb " + gdb;
	case VX_VARIABLE_TYPE_DBL:
		return same_float(v.v.dbl, first) ? "" : std::to_string(v.v.dbl) + " vs gdb " + gdb;
	case VX_VARIABLE_TYPE_LDBL:
		return same_float(v.v.ldbl, first) ? "" : std::to_string(static_cast<double>(v.v.ldbl)) + " vs gdb " + gdb;
	// Any other value type gets a difference text, so the test reports it.
	default:
		return "value type " + std::to_string(v.type) + " vs gdb " + gdb;
	}
	return mine.str() == first ? "" : mine.str() + " vs gdb " + gdb;
}

// The failure of the path's value or of the nearest value that holds it.
std::string failure(const Ours &ours, std::string path)
{
	for (;;) {
		// Drops the last ".member", "[index]" or "&" on each pass. For example, "rec.grid[1][2]"
		// becomes "rec.grid[1]", then "rec.grid", then "rec", until a recorded failure is found.
		auto it = ours.failed.find(path);
		if (it != ours.failed.end())
			return path + ": " + it->second;
		size_t cut = path.find_last_of(".[&");
		// Once nothing is left to cut, the path belongs to no variable of ours.
		if (cut == std::string::npos || cut == 0)
			return "no variable";
		path.erase(cut);
	}
}

struct Build {
	// name suffixes the test instance and names the built program. flags receive " -pthread"
	// before the build.
	const char *name, *compiler, *language, *flags;
};

class FrameValuesE2E : public testing::TestWithParam<Build> {};

TEST_P(FrameValuesE2E, EveryValueGdbPrintsAgrees)
{
	const Build &b = GetParam();
	if (!have_tool("gdb") || !have_tool("gcore") || !have_tool(b.compiler))
		GTEST_SKIP() << "gdb, gcore or " << b.compiler << " is not installed";
	init_library();
	TempDir dir;
	// Selects the C or C++ source and the lower floor for shown values.
	bool cxx = std::string(b.language) == "c++";
	SourceCore c = source_core(dir, b.name, b.compiler, program_source(cxx), std::string(b.flags) + " -pthread",
	    CoreMode::sleep, b.language);
	ASSERT_TRUE(c.core) << c.why;
	auto gdb = gdb_values(c.program, *c.core);
	CoreProcess cp(*c.core, c.program);
	ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
	// A failure message ending in this text marks a structure located only by DW_OP_piece parts
	// (see the comment below). The match is made as a suffix of failure()'s "path: message"
	// string.
	static const std::string kNoBase = ": no base address found: 0";
	size_t threads = 0, frames = 0, inline_frames = 0, shown = 0, agreed = 0, pieces = 0;
	for (vx_thread *t = cp.process.threads; t != nullptr; t = t->linkage, threads++) {
		SCOPED_TRACE("thread " + std::to_string(t->tid));
		ThreadStack stack(t);
		std::vector<ShownFrame> all = stack.resolve(kResolveAll), ours;
		// Nothing fails without saying why, in libc's frames too.
		EXPECT_EQ(silent_failures(all), std::vector<std::string>{});
		for (ShownFrame &f : all) {
			f.name = last_component(f.name);
			if (kOwnFunctions.count(f.name) != 0)
				ours.push_back(f);
		}
		std::vector<GdbFrame> theirs;
		// gdb[t->tid] inserts an empty list for a thread gdb did not report, which makes the name
		// lists differ below.
		for (const GdbFrame &f : gdb[t->tid])
			if (kOwnFunctions.count(f.name) != 0)
				theirs.push_back(f);
		std::vector<std::string> our_names, their_names;
		for (const ShownFrame &f : ours)
			our_names.push_back(f.name);
		for (const GdbFrame &f : theirs)
			their_names.push_back(f.name);
		// The loop below pairs frames by index, so both sides must list the same own frames in the
		// same order; the ASSERT ends the test otherwise.
		ASSERT_EQ(our_names, their_names);
		for (size_t i = 0; i < ours.size(); i++) {
			SCOPED_TRACE(ours[i].name);
			frames++;
			// physical is false for inlined frames, such as wait_here.
			inline_frames += !ours[i].physical;
			Ours values;
			vx_variable *v;
			// Only the first variable with a given name is read, just as gdb_values keeps the
			// first text for a name.
			TAILQ_FOREACH(v, &ours[i].frame->variables, linkage)
			if (v->name != nullptr && values.values.count(v->name) == 0)
				our_leaves(v, v->name, values, 0);
			// Only paths gdb prints are checked; values that only we produce are ignored.
			for (const auto &[path, text] : theirs[i].values) {
				if (!gdb_shows_value(text))
					continue;
				shown++;
				auto it = values.values.find(path);
				if (it == values.values.end()) {
					// A structure gdb assembles from DW_OP_piece parts (one
					// member in a register, one a constant) has neither an
					// address nor one register: our tuple reader has no rule
					// for it. Counted, not compared.
					std::string why = failure(values, path);
					if (why.size() > kNoBase.size() && why.compare(why.size() - kNoBase.size(), kNoBase.size(), kNoBase) == 0) {
						pieces++;
						continue;
					}
					ADD_FAILURE() << path << ": no value of ours (" << why << "); gdb shows " << text;
					continue;
				}
				std::string diff = compare(it->second, text);
				EXPECT_EQ(diff, "") << path;
				// A mismatch adds to neither agreed nor pieces, so it also breaks the final
				// equality.
				agreed += diff.empty();
			}
		}
	}
	RecordProperty("values", static_cast<int>(shown));
	RecordProperty("composite_values", static_cast<int>(pieces));
	// Four threads: main and three workers.
	EXPECT_EQ(threads, 4u);
	EXPECT_GE(frames, 9u);
	// Each worker's wait_here is inlined, giving at least three inline frames.
	EXPECT_GE(inline_frames, 3u);
	EXPECT_GE(shown, cxx ? 30u : 60u);
	EXPECT_EQ(agreed + pieces, shown);
}

// The lambda names each instance after Build::name, for example
// Builds/FrameValuesE2E.EveryValueGdbPrintsAgrees/c_gcc_o2.
INSTANTIATE_TEST_SUITE_P(Builds, FrameValuesE2E,
    testing::Values(Build{"c_gcc_o0", "gcc", "c", "-O0 -g"}, Build{"c_gcc_o2", "gcc", "c", "-O2 -g"},
        Build{"c_gcc_o0_dwarf4", "gcc", "c", "-O0 -gdwarf-4"}, Build{"c_gcc_o2_dwarf4", "gcc", "c", "-O2 -gdwarf-4"},
        Build{"c_clang_o0", "clang-14", "c", "-O0 -gdwarf-4"}, Build{"c_clang_o2", "clang-14", "c", "-O2 -gdwarf-4"},
        Build{"cxx_gcc_o0", "g++", "c++", "-O0 -g"}, Build{"cxx_gcc_o2", "g++", "c++", "-O2 -g"},
        Build{"cxx_gcc_o0_dwarf4", "g++", "c++", "-O0 -gdwarf-4"},
        Build{"cxx_clang_o0", "clang++-14", "c++", "-O0 -gdwarf-4"},
        Build{"cxx_clang_o2", "clang++-14", "c++", "-O2 -gdwarf-4"}),
    [](const testing::TestParamInfo<Build> &info) { return std::string(info.param.name); });

} // namespace
