// Variables of a real innermost frame, in a frame context built from the
// core thread's cursor, against gdb on the same core: a gcc -O0
// variable-length array whose bound is an expression of the frame base (and
// clang's, whose count an artificial variable holds),
// a gcc -O2 structure parameter located in a register, a gcc -O2
// pointer parameter held in a register, indexed, gfortran's arrays
// (lower bounds other than 0, column-major dimensions), and C11 _Atomic
// locals and members (gcc writes DW_TAG_atomic_type from DWARF 5 on).
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "core_fixtures.h"
#include "dwarf_test.h"
#include "fixture.h"
#include "variable_fixtures.h"
#include "vx/bf.h"
#include "vx/frame.h"
#include "vx/register.h"
#include "vx/vx_unwind.h"

using namespace vxi::test;

namespace {

const char *kSource = R"(#include <stdio.h>
struct Pair { int a; short b; char c; };
volatile int stop;
__attribute__((noinline)) int spin_vla(int n, const char *ready)
{
	int vla[n];
	for (int i = 0; i < n; i++) vla[i] = i * 3 - 1;
	FILE *f = fopen(ready, "w"); if (f) fclose(f);
	while (!stop) __asm__ volatile("" ::: "memory");
	return vla[n - 1];
}
__attribute__((noinline)) int spin_pair(struct Pair p)
{
	while (!stop) __asm__ volatile("" : : "r"(p) : "memory");
	return p.a + p.b + p.c;
}
__attribute__((noinline)) int spin_index(const int *p)
{
	while (!stop) __asm__ volatile("" : : "r"(p) : "memory");
	return p[0] + p[3];
}
int table[4];
int main(int argc, char **argv)
{
	if (argc < 3) return 0;
#ifdef INDEX
	for (int i = 0; i < 4; i++) table[i] = argc * 100 + i * 11 - 7;
	FILE *f = fopen(argv[2], "w"); if (f) fclose(f);
	return spin_index(table);
#elif defined PAIR
	struct Pair p = {argc * 1000, -3, 'z'};
	FILE *f = fopen(argv[2], "w"); if (f) fclose(f);
	return spin_pair(p);
#else
	return spin_vla(argc + 6, argv[2]);
#endif
}
)";

// The DIE named `name` among the children of the subprogram `function`.
vx_dwarf_die *local_die(vx_dwarf *dwarf, const std::string &function, const std::string &name)
{
	vx_dwarf_die *found = nullptr;
	for_each_die(dwarf, [&](vx_dwarf_die *d) {
		if (found != nullptr || d->tag != 0x2e || d->cache.name == nullptr || function != d->cache.name)
			return;
		for (vx_dwarf_die *c = d->children.first; c != nullptr; c = c->linkage)
			if (c->cache.name != nullptr && name == c->cache.name)
				found = c;
	});
	return found;
}

// gdb's values of expressions in frame 0, in order, as integers ("" where
// none).
std::vector<std::string> gdb_values(const std::filesystem::path &prog, const std::filesystem::path &core,
    const std::vector<std::string> &exprs)
{
	std::vector<std::string> commands;
	for (const std::string &e : exprs)
		commands.push_back("p " + e);
	std::vector<std::string> out = gdb_prints(prog, core, commands);
	static const std::regex integer(R"(^(-?\d+).*$)");
	std::smatch m;
	for (std::string &v : out)
		v = std::regex_match(v, m, integer) ? std::string(m[1]) : std::string();
	return out;
}

struct FrameCore {
	TempDir dir;
	std::filesystem::path prog = dir / "prog";
	std::optional<std::filesystem::path> core;
	std::unique_ptr<CoreProcess> cp;
	vx_frame frame{};
	vx_variable_context context{};

	// Builds, dumps and opens the program; the innermost frame of its one
	// thread is the spinning function.
	bool start(const std::string &flags, const std::string &compiler = "gcc", const char *source = kSource,
	    const std::string &language = "c")
	{
		if (!compile(compiler, source, flags + " -no-pie", prog, language))
			return false;
		std::string why;
		core = make_core(dir, prog, CoreMode::sleep, &why);
		EXPECT_TRUE(core) << why;
		if (!core)
			return false;
		cp = std::make_unique<CoreProcess>(*core, prog);
		EXPECT_TRUE(cp->attached) << vx_error_message(&cp->error);
		if (!cp->attached || cp->process.threads == nullptr)
			return false;
		vx_error error{};
		EXPECT_TRUE(vx_unwind_cursor_init_thread(&frame.cursor, cp->process.threads, &error))
		    << vx_error_message(&error);
		// With the frame pointer kept (-O0), the CFA is rbp + 16; gcc's frame
		// base is the CFA, clang's rbp itself.
		uint64_t rbp = frame.cursor.registers.md.gp[6];
		frame.cfa = frame.frame_base = rbp + 16;
		if (compiler.find("clang") != std::string::npos)
			frame.frame_base = rbp;
		context.type = VX_VARIABLE_CONTEXT_FRAME;
		context.frame = &frame;
		return true;
	}
	vx_dwarf *dwarf() { return vx_bf_dwarf(cp->process.executable); }
	// The variable `name` of `function` read in this frame, or null (with
	// the failure recorded).
	vx_variable *read(const std::string &function, const std::string &name)
	{
		vx_dwarf_die *die = local_die(dwarf(), function, name);
		EXPECT_NE(die, nullptr) << name;
		if (die == nullptr)
			return nullptr;
		vx_variable *v = variable_from_die(die, dwarf(), context);
		if (vx_variable_value(v))
			return v;
		ADD_FAILURE() << name << ": " << (v->error.message ? v->error.message : "");
		vx_variable_destroy(v);
		return nullptr;
	}
};

class VariableFrame : public testing::Test {
protected:
	void SetUp() override
	{
		if (!have_tool("gdb") || !have_tool("gcore"))
			GTEST_SKIP() << "gdb or gcore missing";
		dwarf_test_start(0);
	}
	FrameCore fc;
};

// The elements of the variable-length array, against gdb.
void expect_vla_as_gdb(FrameCore &fc)
{
	vx_variable *vla = fc.read("spin_vla", "vla");
	ASSERT_NE(vla, nullptr);
	ASSERT_EQ(vla->value.type, VX_VARIABLE_TYPE_ARRAY);

	std::vector<std::string> exprs = {"sizeof(vla) / sizeof(vla[0])"};
	for (int i = 0; i < 9; i++)
		exprs.push_back("vla[" + std::to_string(i) + "]");
	std::vector<std::string> gdb = gdb_values(fc.prog, *fc.core, exprs);
	ASSERT_EQ(gdb[0], "9");

	std::vector<std::string> mine;
	vx_variable_array_iterator it;
	ASSERT_TRUE(vx_variable_array_iterator_init(&it, vla));
	vx_variable e;
	size_t index;
	while (vx_variable_array_iterate(&it, &e, &index) == VX_VARIABLE_ARRAY_VALUE) {
		ASSERT_TRUE(vx_variable_value(&e)) << e.error.message;
		mine.push_back(std::to_string(e.value.v.ll));
	}
	ASSERT_EQ(mine.size(), 9u);
	for (size_t i = 0; i < mine.size(); i++)
		EXPECT_EQ(mine[i], gdb[i + 1]) << "vla[" << i << "]";
	vx_variable_destroy(vla);
}

TEST_F(VariableFrame, RunTimeBoundOfAnArrayAtO0)
{
	ASSERT_TRUE(fc.start("-O0 -g"));
	expect_vla_as_gdb(fc);
}

// clang's bound is a count held by an artificial variable the subrange
// names.
TEST_F(VariableFrame, RunTimeCountOfAnArrayInAVariableAtO0)
{
	if (!have_tool("clang-14"))
		GTEST_SKIP() << "clang-14 missing";
	ASSERT_TRUE(fc.start("-O0 -gdwarf-4", "clang-14"));
	expect_vla_as_gdb(fc);
}

TEST_F(VariableFrame, StructureParameterInARegisterAtO2)
{
	ASSERT_TRUE(fc.start("-O2 -g -DPAIR"));
	vx_variable *p = fc.read("spin_pair", "p");
	ASSERT_NE(p, nullptr);
	ASSERT_EQ(p->value.type, VX_VARIABLE_TYPE_TUPLE);
	EXPECT_EQ(p->address, 0u); // not in memory
	std::vector<std::string> gdb = gdb_values(fc.prog, *fc.core, {"p.a", "p.b", "p.c"});
	size_t compared = 0;
	for (size_t i = 0; i < 3; i++) {
		const char *name[] = {"a", "b", "c"};
		SCOPED_TRACE(name[i]);
		if (gdb[i].empty())
			continue;
		vx_variable *m = vx_variable_member_value_get(p, name[i]);
		ASSERT_NE(m, nullptr);
		EXPECT_EQ(std::to_string(m->value.v.ll), gdb[i]);
		compared++;
	}
	EXPECT_EQ(compared, 3u);
	vx_variable_destroy(p);
}

// A pointer held in rdi (no address of its own) indexes through its value
// as one in memory does.
TEST_F(VariableFrame, PointerParameterInARegisterIndexesAtO2)
{
	ASSERT_TRUE(fc.start("-O2 -g -DINDEX"));
	vx_variable *p = fc.read("spin_index", "p");
	ASSERT_NE(p, nullptr);
	ASSERT_EQ(p->value.type, VX_VARIABLE_TYPE_REFERENCE);
	EXPECT_EQ(p->address, 0u); // in rdi
	std::vector<std::string> gdb = gdb_values(fc.prog, *fc.core, {"p[0]", "p[1]", "p[2]", "p[3]"});
	for (size_t i = 0; i < gdb.size(); i++) {
		SCOPED_TRACE(i);
		ASSERT_FALSE(gdb[i].empty());
		vx_variable element{};
		vx_error error{};
		ASSERT_TRUE(vx_variable_xderef(&element, p, i, &error));
		EXPECT_EQ(element.address, vx_variable_ref(p) + 4 * i);
		ASSERT_TRUE(vx_variable_value(&element)) << (element.error.message ? element.error.message : "");
		EXPECT_EQ(std::to_string(element.value.v.ll), gdb[i]);
	}
	vx_variable_destroy(p);
}

// Fortran arrays count from 1 unless declared otherwise and list their
// dimensions fastest-varying first (column-major); allocatable and
// assumed-shape ones are reached through a descriptor whose fields the
// bounds and the data location read; explicit-shape dummy and automatic
// ones name the variables that hold their bounds.
const char *kFortranSource = R"(program main
  implicit none
  character(len=256) :: ready
  integer, allocatable :: heap(:)
  integer :: k
  call get_command_argument(2, ready)
  allocate(heap(3:7))
  do k = 3, 7
    heap(k) = k * k
  end do
  call leaf(trim(ready), heap, 3, heap)
contains
  subroutine leaf(ready, shaped, n, dyn)
    character(len=*), intent(in) :: ready
    integer, intent(inout) :: shaped(:)
    integer, intent(in) :: n
    integer, intent(inout) :: dyn(n)
    integer :: auto(2:n+1)
    integer, allocatable :: vec(:)
    integer :: arr(4)
    integer :: mat(3,2)
    integer :: a(-2:2)
    integer(8) :: z(0:2)
    integer :: i, j, u
    integer, volatile :: spin
    do i = 1, 4
      arr(i) = 10 * i
    end do
    do j = 1, 2
      do i = 1, 3
        mat(i, j) = 10 * i + j
      end do
    end do
    do i = -2, 2
      a(i) = 100 + i
    end do
    do i = 0, 2
      z(i) = -1000000000000_8 * (i + 1)
    end do
    do i = 2, n + 1
      auto(i) = -i
    end do
    allocate(vec(-1:2))
    vec = [-7, 8, -9, 10]
    shaped(1) = shaped(1) + 1
    open(newunit=u, file=ready)
    write(u, *) 'ready'
    close(u)
    spin = 0
    do while (spin == 0)
    end do
    print *, arr, mat, a, z, vec, auto, dyn
  end subroutine
end program
)";

// An array value written as gdb writes a Fortran one: "(1, 2)", and
// "((1, 2) (3, 4))" with an inner dimension.
std::string fortran_text(vx_variable_array_iterator &it)
{
	std::string out = "(", failed;
	bool first = true;
	each_element(
	    it,
	    [&](vx_variable &element, size_t) {
		    if (!vx_variable_value(&element)) {
			    failed = std::string("element failed: ") + vx_error_message(&element.error);
			    return false;
		    }
		    out += (first ? "" : ", ") + std::to_string(element.value.v.ll);
		    first = false;
		    return true;
	    },
	    [&](vx_variable_array_iterator *inner, size_t) {
		    if (inner == nullptr) {
			    failed = "nest failed";
			    return false;
		    }
		    out += (first ? "" : " ") + fortran_text(*inner);
		    first = false;
		    return true;
	    });
	return failed.empty() ? out + ")" : failed;
}

struct FortranBuild {
	const char *name, *flags;
};

class FortranArrays : public testing::TestWithParam<FortranBuild> {};

TEST_P(FortranArrays, ReadAsGdbPrintsThem)
{
	if (!have_tool("gdb") || !have_tool("gcore") || !have_tool("gfortran"))
		GTEST_SKIP() << "gdb, gcore or gfortran missing";
	dwarf_test_start(0);
	FrameCore fc;
	ASSERT_TRUE(fc.start(GetParam().flags, "gfortran", kFortranSource, "f95"));
	const std::vector<std::string> names = {"arr", "mat", "a", "z", "vec", "shaped", "dyn", "auto"};
	std::vector<std::string> commands;
	for (const std::string &n : names)
		commands.push_back("p " + n);
	std::vector<std::string> gdb = gdb_prints(fc.prog, *fc.core, commands);
	for (size_t i = 0; i < names.size(); i++) {
		SCOPED_TRACE(names[i]);
		ASSERT_FALSE(gdb[i].empty());
		vx_variable *v = fc.read("leaf", names[i]);
		ASSERT_NE(v, nullptr);
		ASSERT_EQ(v->value.type, VX_VARIABLE_TYPE_ARRAY);
		vx_variable_array_iterator it{};
		ASSERT_TRUE(vx_variable_array_iterator_init(&it, v));
		EXPECT_EQ(fortran_text(it), gdb[i]);
		vx_variable_destroy(v);
	}
}

INSTANTIATE_TEST_SUITE_P(Builds, FortranArrays,
    testing::Values(FortranBuild{"gfortran_dwarf5", "-O0 -g"}, FortranBuild{"gfortran_dwarf4", "-O0 -gdwarf-4"}),
    [](const testing::TestParamInfo<FortranBuild> &info) { return std::string(info.param.name); });

// An _Atomic local and an atomic_int member reached through a pointer; the
// same program with volatile in their place is the control.
const char *kAtomicSource = R"(#include <stdio.h>
#ifdef PLAIN_VOLATILE
#define QUALIFIED volatile
typedef volatile int shared_int;
#else
#include <stdatomic.h>
#define QUALIFIED _Atomic
typedef atomic_int shared_int;
#endif
struct box { shared_int value; long pad; };
volatile int stop;
__attribute__((noinline)) long spin_atomic(struct box *b, const char *ready)
{
	QUALIFIED long counter = 42;
	FILE *f = fopen(ready, "w"); if (f) fclose(f);
	while (!stop) __asm__ volatile("" ::: "memory");
	return counter + b->value;
}
int main(int argc, char **argv)
{
	if (argc < 3) return 0;
	struct box bx = {7, -1};
	return (int)spin_atomic(&bx, argv[2]);
}
)";

struct QualifiedBuild {
	const char *name, *flags;
	uint32_t qualifiers; // those the local's type carries
};

// The qualifiers of the type a variable is declared with (0 when that is
// no qualified type): each build must show the tag it is there for.
uint32_t qualifiers_of(const vx_variable *v)
{
	return v->type != nullptr && v->type->h.kind == VX_TYPE_KIND_QUALIFIER ? v->type->qualifiers : 0;
}

class QualifiedValues : public testing::TestWithParam<QualifiedBuild> {};

TEST_P(QualifiedValues, LocalAndMemberThroughAPointerAsGdb)
{
	if (!have_tool("gdb") || !have_tool("gcore"))
		GTEST_SKIP() << "gdb or gcore missing";
	dwarf_test_start(0);
	FrameCore fc;
	ASSERT_TRUE(fc.start(GetParam().flags, "gcc", kAtomicSource));
	std::vector<std::string> gdb = gdb_values(fc.prog, *fc.core, {"counter", "b->value"});
	ASSERT_EQ(gdb, (std::vector<std::string>{"42", "7"}));

	vx_variable *counter = fc.read("spin_atomic", "counter");
	ASSERT_NE(counter, nullptr);
	EXPECT_EQ(counter->value.type, VX_VARIABLE_TYPE_LL);
	EXPECT_EQ(std::to_string(counter->value.v.ll), gdb[0]);
	EXPECT_EQ(qualifiers_of(counter), GetParam().qualifiers);
	vx_variable_destroy(counter);

	vx_variable *b = fc.read("spin_atomic", "b");
	ASSERT_NE(b, nullptr);
	vx_variable box{};
	vx_error error{};
	ASSERT_TRUE(vx_variable_deref(&box, b, &error)) << vx_error_message(&error);
	ASSERT_TRUE(vx_variable_value(&box)) << vx_error_message(&box.error);
	vx_variable *value = vx_variable_member_value_get(&box, "value");
	ASSERT_NE(value, nullptr);
	EXPECT_EQ(value->value.type, VX_VARIABLE_TYPE_LL);
	EXPECT_EQ(std::to_string(value->value.v.ll), gdb[1]);
	vx_variable_deinit(&box);
	vx_variable_destroy(b);
}

// gcc writes DW_TAG_atomic_type from DWARF 5 on; earlier it names the
// plain type.
INSTANTIATE_TEST_SUITE_P(Builds, QualifiedValues,
    testing::Values(QualifiedBuild{"atomic_dwarf5", "-O0 -g", VX_TYPE_QUALIFIER_ATOMIC},
        QualifiedBuild{"atomic_dwarf4", "-O0 -gdwarf-4", 0}, QualifiedBuild{"atomic_dwarf2", "-O0 -gdwarf-2", 0},
        QualifiedBuild{"volatile_dwarf5", "-O0 -g -DPLAIN_VOLATILE", VX_TYPE_QUALIFIER_VOLATILE},
        QualifiedBuild{"volatile_dwarf4", "-O0 -gdwarf-4 -DPLAIN_VOLATILE", VX_TYPE_QUALIFIER_VOLATILE}),
    [](const testing::TestParamInfo<QualifiedBuild> &info) { return std::string(info.param.name); });

} // namespace
