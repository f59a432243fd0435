// Static data members in class values read from a gcore core, against gdb
// on the same core: at DWARF 4 (and clang's 5) a static member is a
// DW_TAG_member with DW_AT_declaration and no location; it is no part of
// the object, so no value shows it, and every ordinary member reads as gdb
// prints it. g++ at DWARF 5 (a DW_TAG_variable in the class) is the control.
#include <gtest/gtest.h>
#include <sys/queue.h>

#include <map>
#include <set>

#include "core_fixtures.h"
#include "elf_fixtures.h"
#include "frame_stack.h"
#include "variable_fixtures.h"
#include "vx/type.h"
#include "vx/variable.h"

using namespace vxi::test;

namespace {

const char *const kSource = R"(#include <stdio.h>
#include <unistd.h>
#include <string>

struct Conf {
	static const unsigned long npos = -1;
	static int counter;
	long first, second;
};
int Conf::counter = 77;

__attribute__((noinline)) void wait_here(const char *ready)
{
	FILE *f = fopen(ready, "w");
	if (f) { fputs("ready", f); fclose(f); }
	for (;;)
		pause();
}

__attribute__((noinline)) long hold(const Conf &ref, const char *ready)
{
	Conf copy = ref;
	wait_here(ready);
	return copy.first + ref.second + (long)Conf::npos + Conf::counter;
}

int main(int argc, char **argv)
{
	Conf conf{0x1111, 0x2222};
	std::string text(argc > 5 ? "short" : "a string long enough for the heap");
	const std::string &name = text;
	hold(conf, argv[2]);
	return (int)name.size();
}
)";

const std::set<std::string> kStatic = {"npos", "counter"};

// What we read of one variable: member names met anywhere in it, and its
// integer and pointer leaves by gdb's path (anonymous unions add nothing).
struct Read {
	std::set<std::string> members;
	std::map<std::string, std::string> leaves; // path -> decimal, or hex for a pointer
};

void read_leaves(vx_variable *v, const std::string &path, Read &out, unsigned depth);

// A C++ reference is read through; a pointer is a leaf.
void read_reference(vx_variable *v, const std::string &path, Read &out, unsigned depth)
{
	if (!is_cxx_reference(v->type)) {
		char hex[32];
		snprintf(hex, sizeof hex, "%#llx", static_cast<unsigned long long>(v->value.v.ull));
		out.leaves[path] = hex;
		return;
	}
	vx_variable target{};
	vx_error error{};
	if (vx_variable_deref(&target, v, &error))
		read_leaves(&target, path, out, depth + 1);
	vx_variable_deinit(&target);
}

void read_leaves(vx_variable *v, const std::string &path, Read &out, unsigned depth)
{
	if (depth > 6 || !vx_variable_value(v))
		return;
	if (v->value.type == VX_VARIABLE_TYPE_TUPLE) {
		for (uint32_t i = 0; i < v->value.v.tpl.length; i++) {
			vx_variable *m = &v->value.v.tpl.variable[i];
			if (m->name != nullptr)
				out.members.insert(m->name);
			read_leaves(m, m->name != nullptr ? path + "." + m->name : path, out, depth + 1);
		}
	} else if (v->value.type == VX_VARIABLE_TYPE_REFERENCE) {
		read_reference(v, path, out, depth);
	} else if (v->value.type == VX_VARIABLE_TYPE_LL) {
		out.leaves[path] = std::to_string(v->value.v.ll);
	} else if (v->value.type == VX_VARIABLE_TYPE_ULL) {
		out.leaves[path] = std::to_string(v->value.v.ull);
	}
}

// The frame's variables we read, by name.
std::map<std::string, Read> frame_reads(vx_frame *frame)
{
	std::map<std::string, Read> reads;
	vx_variable *v;
	TAILQ_FOREACH(v, &frame->variables, linkage)
	if (v->name != nullptr && reads.count(v->name) == 0)
		read_leaves(v, v->name, reads[v->name], 0);
	return reads;
}

// gdb's text for a leaf, cut to the number it starts with ("97 'a'").
std::string number_of(const std::string &text)
{
	return text.substr(0, text.find(' '));
}

struct Build {
	const char *name, *compiler, *flags;
	// The program's debugging information defines std::string (clang at -O0
	// only declares it: libstdc++ instantiates it).
	bool string_defined;
};

class StaticMemberCore : public testing::TestWithParam<Build> {};

TEST_P(StaticMemberCore, NoStaticMemberIsReadFromTheObject)
{
	const Build &b = GetParam();
	if (!have_tool("gdb") || !have_tool("gcore") || !have_tool(b.compiler))
		GTEST_SKIP() << "gdb, gcore or " << b.compiler << " is not installed";
	init_library();
	TempDir dir;
	SourceCore c = source_core(dir, b.name, b.compiler, kSource, b.flags, CoreMode::sleep, "c++");
	ASSERT_TRUE(c.core) << c.why;
	// The fixture is the case it claims: static members as gdb sees them.
	std::vector<std::string> statics = gdb_prints(c.program, *c.core,
	    {"frame function main", "print conf.npos", "print conf.counter"});
	ASSERT_EQ(statics, (std::vector<std::string>{"", "18446744073709551615", "77"}));
	CoreProcess cp(*c.core, c.program);
	ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
	ThreadStack stack(cp.process.threads);
	std::map<std::string, std::map<std::string, Read>> ours; // frame -> variable -> read
	for (ShownFrame &f : stack.resolve(kResolveAll)) {
		std::string name = last_component(f.name);
		name = name.substr(0, name.find('('));
		if (name == "main" || name == "hold")
			ours[name] = frame_reads(f.frame);
	}
	ASSERT_EQ(ours.size(), 2u);
	std::vector<std::string> commands, paths;
	size_t checked = 0;
	for (const auto &[frame, reads] : ours)
		for (const auto &[variable, read] : reads) {
			SCOPED_TRACE(frame + ": " + variable);
			for (const std::string &s : kStatic)
				EXPECT_EQ(read.members.count(s), 0u) << s << " read from the object";
			commands.push_back("frame function " + frame);
			paths.emplace_back();
			for (const auto &[path, value] : read.leaves) {
				if (path.find('.') == std::string::npos)
					continue; // members are the point here
				commands.push_back((value.rfind("0x", 0) == 0 ? "print/x " : "print ") + path);
				paths.push_back(path);
			}
		}
	EXPECT_TRUE(ours["main"]["conf"].members.count("first")) << "the ordinary members are read";
	EXPECT_EQ(ours["main"]["name"].members.count("_M_string_length"), b.string_defined ? 1u : 0u);
	std::vector<std::string> theirs = gdb_prints(c.program, *c.core, commands);
	std::map<std::string, std::string> mine;
	for (const auto &[frame, reads] : ours)
		for (const auto &[variable, read] : reads)
			mine.insert(read.leaves.begin(), read.leaves.end());
	for (size_t i = 0; i < commands.size(); i++) {
		if (paths[i].empty() || theirs[i].empty() || theirs[i][0] == '<')
			continue;
		EXPECT_EQ(mine[paths[i]], number_of(theirs[i])) << commands[i];
		checked++;
	}
	EXPECT_GE(checked, 4u);
	RecordProperty("values", static_cast<int>(checked));
}

INSTANTIATE_TEST_SUITE_P(Builds, StaticMemberCore,
    testing::Values(Build{"gcc_dwarf4_o0", "g++", "-O0 -gdwarf-4", true},
        Build{"clang_dwarf4_o0", "clang++-14", "-O0 -gdwarf-4", false},
        Build{"clang_dwarf4_o2", "clang++-14", "-O2 -gdwarf-4", true},
        Build{"gcc_dwarf5_o0", "g++", "-O0 -gdwarf-5", true}),
    [](const testing::TestParamInfo<Build> &info) { return std::string(info.param.name); });

} // namespace
