// Entry values of parameters in real cores against gdb's `p@entry`: the
// parameter of an outer frame is dead after its own call, so its location
// list says DW_OP_entry_value and the value comes from the call site in
// its caller, computed with the caller frame's registers. Also: frames
// entered by a tail call, whose physical caller's call site is another
// function's, and an entry value that locates a variable in memory.
#include <gtest/gtest.h>
#include <sys/queue.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core_fixtures.h"
#include "dwarf_test.h"
#include "fixture.h"
#include "frame_stack.h"
#include "vx/frame.h"
#include "vx/resolve.h"
#include "vx/type.h"
#include "vx/variable.h"

using namespace vxi::test;

namespace {

// consumer's p is dead after it calls block; producer keeps the argument
// in a callee-saved register, and block's own argument differs from it, so
// taking the call site at consumer's own return address (block's call)
// would give a wrong value.
const char *kSource = R"(#include <stdio.h>
#include <unistd.h>
volatile int sink, stop;
const char *ready;
__attribute__((noinline)) void block(int x)
{
	sink = x;
	FILE *f = fopen(ready, "w"); if (f) fclose(f);
	while (!stop) pause();
}
__attribute__((noinline)) int consumer(int p)
{
	block(p * 3 + 1);
	sink = 0;
	return sink;
}
__attribute__((noinline)) int producer(int q)
{
	int kept = q * 5 + sink;
	int r = consumer(kept);
	return r + kept;
}
int main(int argc, char **argv)
{
	if (argc < 3) return 0;
	ready = argv[2];
	return producer(argc + 40);
}
)";

constexpr unsigned long kResolveFrames = VX_RESOLVE_PMAP | VX_RESOLVE_SYMBOL | VX_RESOLVE_LINE | VX_RESOLVE_FRAME;
// With the file adapter's inline (32) and .debug_aranges (64) flags.
constexpr unsigned long kResolveInline = kResolveFrames | VX_RESOLVE_INLINE | VX_RESOLVE_ARANGES;

// Runs check on a gcore core of the source built at -O2 for DWARF 5 and 4.
void on_cores(const char *compiler, const std::string &source, const char *language,
    const std::function<void(const SourceCore &)> &check)
{
	for (const char *flags : {"-O2 -g", "-O2 -gdwarf-4"}) {
		SCOPED_TRACE(flags);
		TempDir dir;
		SourceCore c = source_core(dir, "prog", compiler, source, flags, CoreMode::sleep, language);
		ASSERT_TRUE(c.core) << c.why;
		check(c);
	}
}

TEST(VariableEntry, ParameterEntryValueAgreesWithGdb)
{
	if (!have_tool("gdb") || !have_tool("gcore"))
		GTEST_SKIP() << "gdb or gcore missing";
	dwarf_test_start(0);
	on_cores("gcc", kSource, "c", [](const SourceCore &c) {
		auto gdb = gdb_bt_full(c.program, *c.core);
		CoreProcess cp(*c.core, c.program);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		ASSERT_NE(cp.process.threads, nullptr);
		vx_thread *thread = cp.process.threads;
		ThreadStack stack(thread);
		std::vector<ShownFrame> ours = stack.resolve(kResolveFrames);
		const std::vector<ShownFrame> &theirs = gdb[thread->tid];
		size_t checked = 0;
		for (const ShownFrame &f : ours) {
			if (f.name != "consumer" || !f.physical)
				continue;
			const ShownFrame *g = nullptr;
			for (const ShownFrame &t : theirs)
				if (t.name == "consumer")
					g = &t;
			ASSERT_NE(g, nullptr);
			ASSERT_EQ(g->entry_values.count("p"), 1u) << "gdb shows no p@entry";
			vx_variable *p = vx_frame_variable_find(f.frame, "p");
			ASSERT_NE(p, nullptr);
			ASSERT_TRUE(vx_variable_value(p)) << (p->error.message ? p->error.message : "");
			ASSERT_EQ(p->value.type, VX_VARIABLE_TYPE_LL);
			EXPECT_EQ(std::to_string(p->value.v.ll), g->entry_values.at("p"));
			EXPECT_EQ(p->value.v.ll, 43 * 5); // q * 5 with q = argc + 40 (argc 3), sink 0
			checked++;
		}
		EXPECT_EQ(checked, 1u);
	});
}

// producer calls consumer from inside an inlined relay. Reading consumer's
// entry value resolves its caller first; that resolution must not cost the
// caller the inline frame a direct resolution shows.
TEST(VariableEntry, CallerResolvedForAnEntryValueKeepsItsInlineFrames)
{
	if (!have_tool("gdb") || !have_tool("gcore"))
		GTEST_SKIP() << "gdb or gcore missing";
	dwarf_test_start(0);
	std::string source = kSource;
	auto at = source.find("__attribute__((noinline)) int producer");
	ASSERT_NE(at, std::string::npos);
	source.insert(at, "static inline __attribute__((always_inline)) int relay(int v) { return consumer(v) + sink; }\n");
	at = source.find("int r = consumer(kept);");
	ASSERT_NE(at, std::string::npos);
	source.replace(at, 23, "int r = relay(kept);");
	TempDir dir;
	SourceCore c = source_core(dir, "prog", "gcc", source, "-O2 -g", CoreMode::sleep);
	ASSERT_TRUE(c.core) << c.why;
	auto gdb = gdb_bt_full(c.program, *c.core);
	CoreProcess cp(*c.core, c.program);
	ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
	vx_thread *thread = cp.process.threads;
	ASSERT_NE(thread, nullptr);
	const std::vector<ShownFrame> &theirs = gdb[thread->tid];
	auto shown = [&](const char *name) {
		return std::any_of(theirs.begin(), theirs.end(), [&](const ShownFrame &t) { return t.name == name; });
	};
	ASSERT_TRUE(shown("relay") && shown("producer")) << "gdb shows no inlined relay";

	// Innermost first, each frame's variables read before its caller is
	// resolved, as a debugger printing a backtrace does.
	ThreadStack stack(thread);
	bool read = false;
	for (size_t i = 0; i < stack.size(); i++) {
		vx_frame *f = &stack[i];
		vx_resolver r{};
		vx_resolve_frame(&r, f, kResolveInline);
		if (f->name == nullptr)
			continue;
		if (std::string(f->name) == "consumer") {
			vx_variable *p = vx_frame_variable_find(f, "p");
			ASSERT_NE(p, nullptr);
			ASSERT_TRUE(vx_variable_value(p)) << vx_error_message(&p->error);
			EXPECT_EQ(p->value.v.ll, 43 * 5);
			read = true;
		}
		if (std::string(f->name) == "producer") {
			ASSERT_TRUE(read);
			std::vector<std::string> names;
			vx_frame *in;
			TAILQ_FOREACH(in, &f->inlined.head, inlined.link)
			names.push_back(in->name != nullptr ? in->name : "");
			EXPECT_EQ(names, std::vector<std::string>{"relay"});
			return;
		}
	}
	FAIL() << "no producer frame";
}

// outer inlines inl, whose a is dead after its call of park: its location
// is DW_OP_entry_value(DW_OP_reg5), the entry of outer, into whose code it
// was inlined, known from main's call of outer (gdb: a=a@entry=42).
const char *kInlinedSource = R"(#include <stdio.h>
#include <unistd.h>
volatile int sink, stop;
const char *ready;
__attribute__((noinline)) void park(int v)
{
	sink = v;
	FILE *f = fopen(ready, "w"); if (f) fclose(f);
	while (!stop) pause();
}
static inline __attribute__((always_inline)) int inl(int a)
{
	park(a + 1);
	sink = 0;
	return sink;
}
__attribute__((noinline)) int outer(int x)
{
	return inl(x) + sink;
}
int main(int argc, char **argv)
{
	if (argc < 3) return 0;
	ready = argv[2];
	int kept = argc + 39 + sink;
	int r = outer(kept);
	return r + kept;
}
)";

TEST(VariableEntry, InlinedParameterTakesTheEntryOfItsConcreteFrame)
{
	if (!have_tool("gdb") || !have_tool("gcore"))
		GTEST_SKIP() << "gdb or gcore missing";
	dwarf_test_start(0);
	on_cores("gcc", kInlinedSource, "c", [](const SourceCore &c) {
		auto gdb = gdb_bt_full(c.program, *c.core);
		CoreProcess cp(*c.core, c.program);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		vx_thread *thread = cp.process.threads;
		ASSERT_NE(thread, nullptr);
		std::map<std::string, std::string> theirs; // function -> its parameter's entry value
		for (const ShownFrame &f : gdb[thread->tid]) {
			for (const auto &[name, value] : f.entry_values)
				theirs[f.name + " " + name] = value;
		}
		ASSERT_EQ(theirs["inl a"], "42") << "gdb shows no a@entry";
		ThreadStack stack(thread);
		std::map<std::string, std::string> ours;
		for (const ShownFrame &f : stack.resolve(kResolveInline)) {
			const char *name = f.name == "inl" ? "a" : f.name == "outer" ? "x" : nullptr;
			if (name == nullptr)
				continue;
			EXPECT_EQ(f.physical, f.name == "outer");
			vx_variable *v = vx_frame_variable_find(f.frame, name);
			ASSERT_NE(v, nullptr) << f.name;
			ASSERT_TRUE(vx_variable_value(v)) << f.name << ": " << vx_error_message(&v->error);
			ASSERT_EQ(v->value.type, VX_VARIABLE_TYPE_LL);
			ours[f.name + " " + name] = std::to_string(v->value.v.ll);
		}
		EXPECT_EQ(ours["inl a"], theirs["inl a"]);
		EXPECT_EQ(ours["outer x"], theirs["outer x"]);
	});
}

// A lambda's captures by reference, read inside its operator(): after the
// call of block g++ -O2 locates `sum` (long &) with
// DW_OP_entry_value(DW_OP_reg5) and no DW_OP_stack_value, memory at the
// closure address rdi held on entry. The reference is read from there;
// taking the closure address for it would show the wrong object.
const char *kLambdaSource = R"(#include <stdio.h>
#include <unistd.h>
volatile int stop, sink;
const char *ready;
__attribute__((noipa)) void block(long v)
{
	FILE *f = fopen(ready, "w"); if (f) fclose(f);
	while (!stop) pause();
}
template <class F> __attribute__((noipa)) void each(int n, F f) { for (int i = 0; i < n; i++) f(i); }
int main(int argc, char **argv)
{
	if (argc < 3) return 0;
	ready = argv[2];
	long sum = 10, count = 3;
	each(argc, [&](int i) __attribute__((noipa)) { sum += i * count; block(sum); sink = i; });
	return (int)sum;
}
)";

TEST(VariableEntry, LambdaCaptureLocatedByEntryValueAgreesWithGdb)
{
	if (!have_tool("gdb") || !have_tool("gcore"))
		GTEST_SKIP() << "gdb or gcore missing";
	dwarf_test_start(0);
	on_cores("g++", kLambdaSource, "c++", [](const SourceCore &c) {
		std::vector<std::string> theirs = gdb_prints(c.program, *c.core,
		    {"frame function main::{lambda(int)#1}::operator()", "p &sum", "p sum", "p (&sum)[1]"});
		static const std::regex address(R"(^\(long \*\) (0x[0-9a-f]+)$)");
		static const std::regex referred(R"(^\(long &\) @0x[0-9a-f]+: (-?\d+)$)");
		std::smatch m_address, m_value;
		ASSERT_TRUE(std::regex_match(theirs[1], m_address, address)) << theirs[1];
		ASSERT_TRUE(std::regex_match(theirs[2], m_value, referred)) << theirs[2];
		CoreProcess cp(*c.core, c.program);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		ThreadStack stack(cp.process.threads);
		std::vector<ShownFrame> ours = stack.resolve(kResolveInline);
		auto lambda =
		    std::find_if(ours.begin(), ours.end(), [](const ShownFrame &f) { return f.name == "operator()"; });
		ASSERT_NE(lambda, ours.end());
		vx_variable *sum = vx_frame_variable_find(lambda->frame, "sum");
		ASSERT_NE(sum, nullptr);
		ASSERT_TRUE(vx_variable_value(sum)) << vx_error_message(&sum->error);
		ASSERT_EQ(sum->value.type, VX_VARIABLE_TYPE_REFERENCE);
		EXPECT_EQ(sum->value.v.ull, std::stoull(m_address[1], nullptr, 16));
		vx_variable target{}, next{};
		vx_error error{};
		ASSERT_TRUE(vx_variable_deref(&target, sum, &error)) << vx_error_message(&error);
		ASSERT_TRUE(vx_variable_value(&target)) << vx_error_message(&target.error);
		EXPECT_EQ(std::to_string(target.value.v.ll), m_value[1].str());
		ASSERT_TRUE(vx_variable_xderef(&next, sum, 1, &error)) << vx_error_message(&error);
		ASSERT_TRUE(vx_variable_value(&next)) << vx_error_message(&next.error);
		EXPECT_EQ(std::to_string(next.value.v.ll), theirs[3]);
		vx_variable_deinit(&target);
		vx_variable_deinit(&next);
	});
}

// What `info args` prints in each frame gdb shows, innermost first: the
// function and its arguments (name@entry counts as name when gdb knows
// only the entry value).
struct GdbArgs {
	std::string function;
	std::map<std::string, std::string> args;
};

std::vector<GdbArgs> gdb_info_args(const std::filesystem::path &program, const std::filesystem::path &core,
    int frames)
{
	std::string words = "-ex 'set width 0'";
	for (int i = 0; i < frames; i++)
		words += " -ex 'echo @@\\n' -ex 'frame " + std::to_string(i) + "' -ex 'info args'";
	std::istringstream in(gdb(program, core, words));
	static const std::regex frame(R"(^#\d+\s+(?:0x[0-9a-f]+ in )?(\S+) \(.*)");
	static const std::regex arg(R"(^([A-Za-z_]\w*)(@entry)? = (.*)$)");
	std::vector<GdbArgs> out;
	std::string line;
	std::smatch m;
	while (std::getline(in, line)) {
		if (line == "@@")
			out.emplace_back();
		else if (!out.empty() && out.back().function.empty() && std::regex_match(line, m, frame))
			out.back().function = m[1];
		else if (!out.empty() && std::regex_match(line, m, arg) && (!m[2].matched || !out.back().args.count(m[1])))
			out.back().args[m[1]] = m[3];
	}
	return out;
}

constexpr const char *kOptimizedOut = "<optimized out>";

// Our parameters of one frame as gdb would print scalars; a failure reads
// as gdb's <optimized out>, with our message kept for the report.
std::map<std::string, std::string> our_args(vx_frame *frame, std::map<std::string, std::string> &why)
{
	std::map<std::string, std::string> out;
	vx_variable *v;
	TAILQ_FOREACH(v, &frame->variables, linkage)
	{
		if (!(v->hint & VX_VARIABLE_HINT_PARAMETER) || v->name == nullptr)
			continue;
		if (!vx_variable_value(v)) {
			out[v->name] = kOptimizedOut;
			why[v->name] = vx_error_message(&v->error);
		} else {
			char text[32];
			if (vx_type_base(v->type)->h.kind == VX_TYPE_KIND_POINTER)
				snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(v->value.v.ull));
			else if (v->value.type == VX_VARIABLE_TYPE_ULL)
				snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(v->value.v.ull));
			else
				snprintf(text, sizeof text, "%lld", static_cast<long long>(v->value.v.ll));
			out[v->name] = text;
		}
	}
	return out;
}

// Programs where main calls A(41), A tail-calls B(x + 1), B calls C with
// a value kept in a callee-saved register and C calls block. The
// parameters of B and C are dead after their calls (DW_OP_entry_value).
// B's physical caller is main, whose call site at B's return address is
// the call of A: its argument is A's, never B's. C's call site names C's
// abstract DIE (C also has an inline instance, in E) or, when C is
// defined in another unit, a declaration: it is C's all the same.
struct TailCase {
	const char *name;
	const char *compiler;
	const char *flags;
	bool other_unit;   // C and E in a unit of their own
	bool indirect;     // A reaches B through a function pointer
	const char *language;
	// (function, parameter, our text) the program must show.
	std::vector<std::tuple<std::string, std::string, std::string>> expect;
};

const char *kTailHead = R"(#include <stdio.h>
#include <unistd.h>
extern volatile int sink, stop;
extern const char *ready;
void block(int x);
int C(int v);
int E(int v);
)";

const char *kTailC = R"(int C(int v)
{
	for (int i = 0; i < 3; i++) sink += i;
	block(v * 3 + 1);
	sink = 0;
	for (int i = 0; i < 5; i++) sink += i * sink;
	return sink;
}
__attribute__((flatten)) int E(int v) { return C(v) + 1; }
)";

const char *kTailMain = R"(volatile int sink, stop;
const char *ready;
__attribute__((noipa)) void block(int x)
{
	sink = x;
	FILE *f = fopen(ready, "w"); if (f) fclose(f);
	while (!stop) pause();
}
__attribute__((noipa)) void B(int x)
{
	int kept = x * 5 + sink;
	int r = C(kept);
	sink = r + kept;
}
void (*volatile to_b)(int) = B;
__attribute__((noipa)) void A(int x)
{
	CALL_B(x + 1);
}
int main(int argc, char **argv)
{
	if (argc < 3) return E(argc);
	ready = argv[2];
	A(41);
	return sink;
}
)";

class TailCallEntry : public testing::TestWithParam<TailCase> {};

TEST_P(TailCallEntry, InfoArgsAgreeWithGdbInEveryFrame)
{
	const TailCase &c = GetParam();
	if (!have_tool("gdb") || !have_tool("gcore"))
		GTEST_SKIP() << "gdb or gcore missing";
	dwarf_test_start(0);
	TempDir dir;
	std::string flags = c.flags, source = std::string(kTailHead) + kTailMain;
	source.replace(source.find("CALL_B"), 6, c.indirect ? "to_b" : "B");
	if (c.other_unit) {
		std::filesystem::path other = dir / (std::string("other.") + (std::string(c.language) == "c" ? "c" : "cpp"));
		write_file(other, std::string(kTailHead) + kTailC);
		flags += " " + quote(other.string());
	} else {
		source += kTailC;
	}
	SourceCore core = source_core(dir, "prog", c.compiler, source, flags, CoreMode::sleep, c.language);
	ASSERT_TRUE(core.core) << core.why;
	const std::vector<std::string> functions = {"block", "C", "B", "A", "main"};
	auto wanted = [&](const std::string &name) {
		return std::find(functions.begin(), functions.end(), name) != functions.end();
	};
	std::vector<GdbArgs> theirs = gdb_info_args(core.program, *core.core, 12);
	std::erase_if(theirs, [&](const GdbArgs &g) { return !wanted(g.function); });
	CoreProcess cp(*core.core, core.program);
	ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
	ThreadStack stack(cp.process.threads);
	std::vector<ShownFrame> ours = stack.resolve(kResolveInline);
	std::erase_if(ours, [&](const ShownFrame &f) { return !wanted(f.name); });
	std::vector<std::string> their_names, our_names;
	for (const GdbArgs &g : theirs)
		their_names.push_back(g.function);
	for (const ShownFrame &f : ours)
		our_names.push_back(f.name);
	ASSERT_EQ(our_names, their_names);
	std::map<std::string, std::map<std::string, std::string>> got;
	for (size_t i = 0; i < ours.size(); i++) {
		std::map<std::string, std::string> why;
		std::map<std::string, std::string> mine = our_args(ours[i].frame, why);
		for (const auto &[name, text] : mine) {
			SCOPED_TRACE(ours[i].name + " " + name + ": ours " + text + " " + why[name]);
			ASSERT_EQ(theirs[i].args.count(name), 1u);
			// A value neither side doubts must agree; <optimized out> on
			// either side is no ground for a value.
			if (text != kOptimizedOut && theirs[i].args.at(name) != kOptimizedOut) {
				EXPECT_EQ(text, theirs[i].args.at(name));
			}
		}
		got[ours[i].name] = mine;
	}
	for (const auto &[function, name, text] : c.expect)
		EXPECT_EQ(got[function][name], text) << function << " " << name;
}

using Expect = std::vector<std::tuple<std::string, std::string, std::string>>;
// gcc: B refused (the call site is A's), C kept (its call site is C's).
const Expect kGccTail = {{"B", "x", kOptimizedOut}, {"C", "v", "210"}};

INSTANTIATE_TEST_SUITE_P(Programs, TailCallEntry,
    testing::Values(TailCase{"gcc_dwarf5", "gcc", "-O2 -g", false, false, "c", kGccTail},
        TailCase{"gcc_dwarf4", "gcc", "-O2 -gdwarf-4", false, false, "c", kGccTail},
        TailCase{"gcc_other_unit_dwarf5", "gcc", "-O2 -g", true, false, "c", kGccTail},
        TailCase{"gcc_other_unit_dwarf4", "gcc", "-O2 -gdwarf-4", true, false, "c", kGccTail},
        TailCase{"gxx_other_unit", "g++", "-O2 -g", true, false, "c++", kGccTail},
        TailCase{"gxx_dwarf4", "g++", "-O2 -gdwarf-4", false, false, "c++", kGccTail},
        // No tail-call frame proves the indirect jump: the callee alone
        // refuses main's call site.
        TailCase{"gcc_indirect", "gcc", "-O2 -g", false, true, "c", kGccTail},
        TailCase{"clang_dwarf4", "clang-14", "-O2 -gdwarf-4", false, false, "c", {}}),
    [](const testing::TestParamInfo<TailCase> &info) { return std::string(info.param.name); });

// B, reached from A by an indirect jump no tail-call frame proves, inlines
// inl, whose y is DW_OP_entry_value(DW_OP_reg5): B's entry. main's call at
// B's return address is the call of A, whose argument (41) is no value of
// B's: y is refused as B's own x is, where gdb shows <optimized out>.
const char *kJumpInlinedSource = R"(#include <stdio.h>
#include <unistd.h>
volatile int sink, stop;
const char *ready;
__attribute__((noipa)) void block(int x)
{
	sink = x;
	FILE *f = fopen(ready, "w"); if (f) fclose(f);
	while (!stop) pause();
}
static inline __attribute__((always_inline)) void inl(int y)
{
	block(y * 3 + 1);
	sink = 0;
}
__attribute__((noipa)) void B(int x)
{
	inl(x);
	sink = 0;
}
void (*volatile to_b)(int) = B;
__attribute__((noipa)) void A(int x)
{
	to_b(x + 1);
}
int main(int argc, char **argv)
{
	if (argc < 3) return 0;
	ready = argv[2];
	A(41);
	return sink;
}
)";

TEST(VariableEntry, InlinedParameterUnderAnUnprovenJumpIsRefused)
{
	if (!have_tool("gdb") || !have_tool("gcore"))
		GTEST_SKIP() << "gdb or gcore missing";
	dwarf_test_start(0);
	on_cores("gcc", kJumpInlinedSource, "c", [](const SourceCore &c) {
		std::map<std::string, std::string> theirs;
		for (const GdbArgs &g : gdb_info_args(c.program, *c.core, 6))
			if (g.function == "inl")
				theirs = g.args;
		ASSERT_EQ(theirs["y"], kOptimizedOut);
		CoreProcess cp(*c.core, c.program);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		ThreadStack stack(cp.process.threads);
		std::vector<ShownFrame> ours = stack.resolve(kResolveInline);
		auto inl = std::find_if(ours.begin(), ours.end(), [](const ShownFrame &f) { return f.name == "inl"; });
		ASSERT_NE(inl, ours.end());
		ASSERT_FALSE(inl->physical);
		vx_variable *y = vx_frame_variable_find(inl->frame, "y");
		ASSERT_NE(y, nullptr);
		EXPECT_FALSE(vx_variable_value(y)) << "y = " << y->value.v.ll;
		EXPECT_STREQ(y->error.message, "unable to locate call site");
	});
}

} // namespace
