// Global variables of real cores found by name, object and unit through the
// asset index and the symbol tables, then cast, dereferenced, indexed and
// read as strings and lists, each checked against gdb on the same core.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "core_fixtures.h"
#include "fake_target.h"
#include "globals_fixture.h"
#include "vx/asset.h"
#include "vx/bf.h"
#include "vx/gv.h"
#include "vx/process.h"
#include "vx/type.h"
#include "vx/variable.h"

using namespace vxi::test;
namespace fs = std::filesystem;

namespace {

struct Case {
	const char *name;
	const char *compiler;
	const char *flags;
};

const Case kCases[] = {
    {"gcc_dwarf5", "gcc", "-gdwarf-5"},
    {"gcc_dwarf4", "gcc", "-gdwarf-4"},
    {"clang_dwarf4", "clang-14", "-gdwarf-4"},
};

// What gdb prints for the program's globals.
const std::vector<std::string> kGdbCommands = {
    R"("counter=%d\n", counter)",
    R"("&counter=%#lx\n", &counter)",
    R"("&main=%#lx\n", &main)",
    R"("small=%u\n", small)",
    R"("table[0]=%ld\n", table[0])",
    R"("table[1]=%ld\n", table[1])",
    R"("table[4]=%ld\n", table[4])",
    R"("grid[1][0]=%d\n", grid[1][0])",
    R"("grid[2][0]=%d\n", grid[2][0])",
    R"("ints_ptr[0]=%d\n", ints_ptr[0])",
    R"("ints_ptr[2]=%d\n", ints_ptr[2])",
    R"("origin_ptr->x=%d\n", origin_ptr->x)",
    R"("origin_ptr->y=%d\n", origin_ptr->y)",
    R"("points[2].x=%d\n", points[2].x)",
    R"("points[2].y=%d\n", points[2].y)",
    R"("greeting=%s\n", greeting)",
    R"("words_ptr[2]=%s\n", words_ptr[2])",
    R"("name=%s\n", name)",
    R"("edge=%s\n", edge)",
    R"("numbers.lh_first->value=%d\n", numbers.lh_first->value)",
    R"("queue.tqh_first->value=%ld\n", queue.tqh_first->value)",
};

struct Fixture {
	GlobalsCore core;
	std::map<std::string, std::string> gdb;
	std::unique_ptr<CoreProcess> cp;
};

class GlobalsCoreTest : public testing::TestWithParam<Case> {
protected:
	static TempDir *dir_;
	static std::map<std::string, std::optional<Fixture>> *fixtures_;
	static std::map<std::string, std::string> *why_;

	static void SetUpTestSuite()
	{
		dir_ = new TempDir;
		fixtures_ = new std::map<std::string, std::optional<Fixture>>;
		why_ = new std::map<std::string, std::string>;
	}
	static void TearDownTestSuite()
	{
		vx_asset_process(vx_asset_monolithic_instance(), nullptr);
		delete fixtures_;
		delete why_;
		delete dir_;
	}

	Fixture *f_ = nullptr;
	vx_gv_resolver resolver_{};
	// One per find, so that variables found earlier stay valid.
	std::deque<vx_gv_resolver> found_;

	void SetUp() override
	{
		const Case &c = GetParam();
		if (!have_tool("gdb"))
			GTEST_SKIP() << "gdb is not installed";
		if (!fixtures_->count(c.name)) {
			std::string why;
			std::optional<GlobalsCore> core = make_globals_core(*dir_, c.name, c.compiler, c.flags, &why);
			(*why_)[c.name] = why;
			if (!core) {
				(*fixtures_)[c.name] = std::nullopt;
			} else {
				Fixture f;
				f.core = *core;
				f.gdb = gdb_printf(f.core, kGdbCommands);
				f.cp = std::make_unique<CoreProcess>(f.core.core, f.core.program);
				(*fixtures_)[c.name] = std::move(f);
				// The executable's globals are indexed at run time.
				vx_config_load load{nullptr, nullptr, 0};
				ASSERT_TRUE(vx_gv_register(&load));
			}
		}
		std::optional<Fixture> &f = (*fixtures_)[c.name];
		if (!f)
			GTEST_SKIP() << (*why_)[c.name];
		ASSERT_TRUE(f->cp->attached) << vx_error_message(&f->cp->error);
		ASSERT_EQ(f->gdb.size(), kGdbCommands.size());
		f_ = &*f;
		// The asset index answers for the process being looked at.
		vx_asset_process(vx_asset_monolithic_instance(), &f_->cp->process);
	}
	void TearDown() override
	{
		vx_gv_resolver_deinit(&resolver_);
		for (vx_gv_resolver &r : found_)
			vx_gv_resolver_deinit(&r);
	}

	const std::string &gdb(const std::string &key) { return f_->gdb.at(key); }
	long long gdb_number(const std::string &key) { return std::stoll(gdb(key), nullptr, 0); }
	std::string object() const { return f_->core.program.filename().string(); }

	// One query; the variables it found, global ones first.
	std::vector<vx_variable *> find(const char *symbol, uint32_t flags, const char *cu = nullptr,
	    vx_gv_result expect = VX_GV_SUCCESS)
	{
		vx_gv_resolver &r = found_.emplace_back();
		std::string obj = object();
		vx_gv_query q{symbol, obj.c_str(), cu, nullptr, nullptr, flags};
		EXPECT_EQ(vx_gv_resolve(&r, &f_->cp->process, &q, 1, 0), expect) << symbol;
		std::vector<vx_variable *> out;
		vx_gv_resolver_iterator it;
		vx_gv_resolver_iterator_init(&it, &r, VX_GV_ITER_GLOBAL | VX_GV_ITER_TLS);
		vx_variable *v;
		while (vx_gv_resolver_iterator_next(&it, &v, nullptr))
			out.push_back(v);
		return out;
	}
	// The one variable of that name from the asset index, its value loaded.
	vx_variable *global(const char *symbol)
	{
		std::vector<vx_variable *> found = find(symbol, VX_GV_QUERY_F_ASSET | VX_GV_QUERY_F_RUNTIME);
		EXPECT_EQ(found.size(), 1u) << symbol;
		if (found.size() != 1)
			return nullptr;
		EXPECT_TRUE(vx_variable_value(found[0])) << symbol << ": " << vx_error_message(&found[0]->error);
		return found[0];
	}
};

TempDir *GlobalsCoreTest::dir_;
std::map<std::string, std::optional<Fixture>> *GlobalsCoreTest::fixtures_;
std::map<std::string, std::string> *GlobalsCoreTest::why_;

std::string fmt_map(uint64_t low, uint64_t high, const std::string &path)
{
	char line[600];
	snprintf(line, sizeof line, "%llx-%llx r-xp 00000000 00:00 0 %s\n", static_cast<unsigned long long>(low),
	    static_cast<unsigned long long>(high), path.c_str());
	return line;
}

std::string strncpy_of(vx_variable *v, size_t limit, ssize_t *length)
{
	std::vector<char> buffer(limit + 1, 'X');
	*length = vx_variable_strncpy(buffer.data(), v, limit);
	return *length < 0 ? std::string() : std::string(buffer.data());
}

// The index and the symbol table agree with gdb on where a global lives;
// the index gives its type and value.
TEST_P(GlobalsCoreTest, FoundByNameObjectAndUnit)
{
	vx_variable *counter = global("counter");
	ASSERT_NE(counter, nullptr);
	EXPECT_STREQ(counter->name, "counter");
	EXPECT_EQ(counter->address, static_cast<uint64_t>(gdb_number("&counter")));
	EXPECT_EQ(counter->value.type, VX_VARIABLE_TYPE_LL);
	EXPECT_EQ(counter->value.v.ll, gdb_number("counter"));
	EXPECT_EQ(counter->context.type, VX_VARIABLE_CONTEXT_PROCESS);
	EXPECT_EQ(vx_variable_process(counter), &f_->cp->process);
	ASSERT_NE(counter->context.cu_name, nullptr);
	std::string cu = counter->context.cu_name;

	vx_variable *small = global("small");
	ASSERT_NE(small, nullptr);
	EXPECT_EQ(small->value.type, VX_VARIABLE_TYPE_ULL);
	EXPECT_EQ(small->value.v.ull, static_cast<uint64_t>(gdb_number("small")));

	// The unit narrows the search: the right one finds the static, another
	// finds nothing and, without the symbol tables, fails.
	EXPECT_EQ(find("file_static", VX_GV_QUERY_F_ASSET | VX_GV_QUERY_F_RUNTIME, cu.c_str()).size(), 1u);
	EXPECT_TRUE(find("file_static", VX_GV_QUERY_F_ASSET | VX_GV_QUERY_F_RUNTIME, "elsewhere.c", VX_GV_FAILURE).empty());

	// The symbol table: the address and no type.
	std::vector<vx_variable *> symbol = find("counter", VX_GV_QUERY_F_SYMTAB);
	ASSERT_EQ(symbol.size(), 1u);
	EXPECT_EQ(symbol[0]->address, static_cast<uint64_t>(gdb_number("&counter")));
	EXPECT_EQ(symbol[0]->type, vx_type_bottom());
	EXPECT_FALSE(symbol[0]->tls);

	// Not in the index (a function), but in the symbol table.
	std::vector<vx_variable *> main_fn = find("main", VX_GV_QUERY_F_ASSET | VX_GV_QUERY_F_SYMTAB);
	ASSERT_EQ(main_fn.size(), 1u);
	EXPECT_EQ(main_fn[0]->address, static_cast<uint64_t>(gdb_number("&main")));
	// A name nobody has: answered (with nothing) by the symbol tables, a
	// failure for the index alone.
	EXPECT_TRUE(find("no_such_global", VX_GV_QUERY_F_SYMTAB).empty());
	EXPECT_TRUE(find("no_such_global", VX_GV_QUERY_F_ASSET | VX_GV_QUERY_F_RUNTIME, nullptr, VX_GV_FAILURE).empty());
}

// Several queries at once: optional ones may fail, the populate places and
// closures come back, and the count covers both arrays.
TEST_P(GlobalsCoreTest, SeveralQueriesWithClosuresAndOptionalFailures)
{
	std::string obj = object();
	vx_variable *populated[3] = {};
	int tags[3] = {1, 2, 3};
	vx_gv_query q[3] = {
	    {"counter", obj.c_str(), nullptr, &tags[0], &populated[0], VX_GV_QUERY_F_ASSET | VX_GV_QUERY_F_RUNTIME},
	    {"no_such_global", obj.c_str(), nullptr, &tags[1], &populated[1], VX_GV_QUERY_F_ASSET | VX_GV_QUERY_F_OPTIONAL},
	    {"tls_counter", obj.c_str(), nullptr, &tags[2], &populated[2], VX_GV_QUERY_F_SYMTAB | VX_GV_QUERY_F_TLS},
	};
	populated[1] = reinterpret_cast<vx_variable *>(1); // cleared by the query
	ASSERT_EQ(vx_gv_resolve(&resolver_, &f_->cp->process, q, 3, 0), VX_GV_SUCCESS);
	EXPECT_EQ(vx_gv_resolve_count(&resolver_), 2u);
	EXPECT_NE(populated[0], nullptr);
	EXPECT_EQ(populated[1], nullptr);
	ASSERT_NE(populated[2], nullptr);
	EXPECT_TRUE(populated[2]->tls);

	// Thread-local variables only.
	vx_gv_resolver_iterator it;
	vx_gv_resolver_iterator_init(&it, &resolver_, VX_GV_ITER_TLS);
	vx_variable *v;
	void *closure;
	ASSERT_EQ(vx_gv_resolver_iterator_next(&it, &v, &closure), 1);
	EXPECT_EQ(v, populated[2]);
	EXPECT_EQ(closure, &tags[2]);
	EXPECT_EQ(vx_gv_resolver_iterator_next(&it, &v, &closure), 0);
	// Both, global first.
	vx_gv_resolver_iterator_init(&it, &resolver_, VX_GV_ITER_GLOBAL | VX_GV_ITER_TLS);
	ASSERT_EQ(vx_gv_resolver_iterator_next(&it, &v, &closure), 1);
	EXPECT_EQ(v, populated[0]);
	EXPECT_EQ(closure, &tags[0]);

	// Without the optional flag the failing query fails them all.
	vx_gv_resolver_deinit(&resolver_);
	q[1].flags &= ~uint32_t{VX_GV_QUERY_F_OPTIONAL};
	EXPECT_EQ(vx_gv_resolve(&resolver_, &f_->cp->process, q, 3, 0), VX_GV_FAILURE);
	EXPECT_EQ(vx_gv_resolve_count(&resolver_), 0u);
}

// A thread-local variable is wanted: an ordinary one found in the index is
// dropped (and freed: the sanitizer build checks for leaks) and the symbol
// tables answer, with nothing, since the name is no TLS symbol there.
TEST_P(GlobalsCoreTest, ThreadLocalWanted)
{
	EXPECT_TRUE(find("counter", VX_GV_QUERY_F_ASSET | VX_GV_QUERY_F_RUNTIME | VX_GV_QUERY_F_TLS).empty());
	EXPECT_TRUE(find("counter", VX_GV_QUERY_F_SYMTAB | VX_GV_QUERY_F_TLS).empty());

	// The thread-local one from the index: its location marks it.
	std::vector<vx_variable *> tls =
	    find("tls_counter", VX_GV_QUERY_F_ASSET | VX_GV_QUERY_F_RUNTIME | VX_GV_QUERY_F_TLS);
	ASSERT_EQ(tls.size(), 1u);
	EXPECT_TRUE(tls[0]->tls);
	EXPECT_EQ(vx_array_gv_resolver_size(found_.back().tls), 1u);

	// On a core the thread's TLS block comes from libthread_db, for the
	// module whose link map the linker's list records.
	vx_thread *thread = f_->cp->process.threads;
	ASSERT_NE(thread, nullptr);
	vx_variable tv{};
	vx_error error{};
	ASSERT_TRUE(vx_gv_resolve_variable_tls(tls[0], &tv, thread, &error)) << vx_error_message(&error);
	EXPECT_EQ(tv.context.type, VX_VARIABLE_CONTEXT_THREAD);
	EXPECT_TRUE(vx_variable_value(&tv)) << vx_error_message(&tv.error);
	EXPECT_EQ(tv.value.v.ll, 12); // 5 + file_static
	vx_variable_deinit(&tv);
}

// Pointers, arrays and structures dereferenced and indexed.
TEST_P(GlobalsCoreTest, DereferencesAndIndexes)
{
	vx_error error{};
	vx_variable element{};

	vx_variable *table = global("table");
	ASSERT_NE(table, nullptr);
	EXPECT_EQ(table->value.type, VX_VARIABLE_TYPE_ARRAY);
	for (size_t i : {0, 1, 4}) {
		ASSERT_TRUE(vx_variable_xderef(&element, table, i, &error));
		EXPECT_EQ(element.address, table->address + 8 * i);
		ASSERT_TRUE(vx_variable_value(&element)) << vx_error_message(&element.error);
		EXPECT_EQ(element.value.v.ll, gdb_number("table[" + std::to_string(i) + "]")) << i;
		vx_variable_deinit(&element);
	}

	// A two-dimensional array steps by rows; the element is the first of
	// the row.
	vx_variable *grid = global("grid");
	ASSERT_NE(grid, nullptr);
	for (size_t row : {1, 2}) {
		ASSERT_TRUE(vx_variable_xderef(&element, grid, row, &error));
		EXPECT_EQ(element.address, grid->address + 16 * row);
		ASSERT_TRUE(vx_variable_value(&element));
		EXPECT_EQ(element.value.v.ll, gdb_number("grid[" + std::to_string(row) + "][0]"));
	}

	// Through a pointer: at the pointer's value, by the pointee's size.
	vx_variable *ints_ptr = global("ints_ptr");
	ASSERT_NE(ints_ptr, nullptr);
	EXPECT_EQ(ints_ptr->value.type, VX_VARIABLE_TYPE_REFERENCE);
	for (size_t i : {0, 2}) {
		ASSERT_TRUE(vx_variable_xderef(&element, ints_ptr, i, &error));
		EXPECT_EQ(element.address, vx_variable_ref(ints_ptr) + 4 * i);
		ASSERT_TRUE(vx_variable_value(&element));
		EXPECT_EQ(element.value.v.ll, gdb_number("ints_ptr[" + std::to_string(i) + "]"));
	}

	// *origin_ptr, member by member.
	vx_variable *origin_ptr = global("origin_ptr");
	ASSERT_NE(origin_ptr, nullptr);
	vx_variable origin{};
	ASSERT_TRUE(vx_variable_deref(&origin, origin_ptr, &error));
	EXPECT_EQ(origin.state, 0u);
	EXPECT_EQ(origin.address, vx_variable_ref(origin_ptr));
	EXPECT_EQ(origin.reference, vx_variable_ref(origin_ptr));
	ASSERT_TRUE(vx_variable_value(&origin)) << vx_error_message(&origin.error);
	ASSERT_EQ(origin.value.type, VX_VARIABLE_TYPE_TUPLE);
	vx_variable *x = vx_variable_member_value_get(&origin, "x");
	vx_variable *y = vx_variable_member_value_get(&origin, "y");
	ASSERT_NE(x, nullptr);
	ASSERT_NE(y, nullptr);
	EXPECT_EQ(x->value.v.ll, gdb_number("origin_ptr->x"));
	EXPECT_EQ(y->value.v.ll, gdb_number("origin_ptr->y"));
	vx_variable_deinit(&origin);

	// An array of structures: element 2 is a whole structure.
	vx_variable *points = global("points");
	ASSERT_NE(points, nullptr);
	ASSERT_TRUE(vx_variable_xderef(&element, points, 2, &error));
	ASSERT_TRUE(vx_variable_value(&element));
	vx_variable *px = vx_variable_member_value_get(&element, "x");
	vx_variable *py = vx_variable_member_value_get(&element, "y");
	ASSERT_NE(px, nullptr);
	ASSERT_NE(py, nullptr);
	EXPECT_EQ(px->value.v.ll, gdb_number("points[2].x"));
	EXPECT_EQ(py->value.v.ll, gdb_number("points[2].y"));
	vx_variable_deinit(&element);

	// A structure is no reference; the result is left alone.
	vx_variable untouched{};
	untouched.name = "marker";
	vx_variable *origin_var = global("origin");
	ASSERT_NE(origin_var, nullptr);
	EXPECT_FALSE(vx_variable_deref_at(&untouched, origin_var, 0x1000, &error));
	EXPECT_STREQ(error.message, "dereferencing non-reference");
	EXPECT_STREQ(untouched.name, "marker");

	// A cast keeps the place and takes the new type.
	vx_variable as_long{};
	vx_type *long_type = vx_variable_xderef(&element, table, 0, &error) ? element.type : nullptr;
	ASSERT_NE(long_type, nullptr);
	vx_variable counter_at{};
	vx_variable *counter = global("counter");
	ASSERT_NE(counter, nullptr);
	ASSERT_TRUE(vx_variable_type_deref_at(&counter_at, counter, vx_type_bottom(), counter->address));
	vx_variable_cast(&as_long, &counter_at, long_type);
	EXPECT_EQ(as_long.address, counter->address);
	EXPECT_EQ(as_long.reference, counter->address);
	EXPECT_EQ(as_long.type, long_type);
	EXPECT_EQ(as_long.name, nullptr);
	ASSERT_TRUE(vx_variable_value(&as_long));
	// The low half is counter's (little endian).
	EXPECT_EQ(as_long.value.v.ll & 0xffffffff, gdb_number("counter"));
}

// Strings read at a pointer's value, from a char array, and right before an
// unreadable page.
TEST_P(GlobalsCoreTest, TargetStrings)
{
	vx_error error{};
	ssize_t n;
	vx_variable text{};

	vx_variable *greeting = global("greeting");
	ASSERT_NE(greeting, nullptr);
	ASSERT_TRUE(vx_variable_deref(&text, greeting, &error));
	EXPECT_EQ(strncpy_of(&text, 64, &n), gdb("greeting"));
	EXPECT_EQ(n, static_cast<ssize_t>(gdb("greeting").size()));
	// Cut: at most limit - 1 bytes and a NUL.
	EXPECT_EQ(strncpy_of(&text, 4, &n), "hel");
	EXPECT_EQ(n, 3);
	size_t match = 0;
	EXPECT_TRUE(vx_variable_strnchr(&text, 64, ',', &match));
	EXPECT_EQ(match, 5u);
	EXPECT_FALSE(vx_variable_strnchr(&text, 64, 'z', &match));
	// The limit clips the search.
	EXPECT_FALSE(vx_variable_strnchr(&text, 5, ',', &match));

	vx_variable *words_ptr = global("words_ptr");
	ASSERT_NE(words_ptr, nullptr);
	vx_variable word{};
	ASSERT_TRUE(vx_variable_xderef(&word, words_ptr, 2, &error));
	ASSERT_TRUE(vx_variable_value(&word));
	ASSERT_TRUE(vx_variable_deref(&text, &word, &error));
	EXPECT_EQ(strncpy_of(&text, 64, &n), gdb("words_ptr[2]"));

	vx_variable *name = global("name");
	ASSERT_NE(name, nullptr);
	EXPECT_EQ(strncpy_of(name, 64, &n), gdb("name"));

	// The NUL is the last readable byte.
	vx_variable *edge = global("edge");
	ASSERT_NE(edge, nullptr);
	ASSERT_TRUE(vx_variable_deref(&text, edge, &error));
	EXPECT_EQ(strncpy_of(&text, 64, &n), gdb("edge"));
	EXPECT_EQ(n, 5);
	EXPECT_TRUE(vx_variable_strnchr(&text, 64, '!', &match));
	EXPECT_EQ(match, 4u);

	// No NUL before the unreadable page: what could be read, terminated.
	vx_variable *edge_open = global("edge_open");
	ASSERT_NE(edge_open, nullptr);
	ASSERT_TRUE(vx_variable_deref(&text, edge_open, &error));
	EXPECT_EQ(strncpy_of(&text, 64, &n), "abcd");
	EXPECT_EQ(n, 4);
	EXPECT_TRUE(vx_variable_strnchr(&text, 64, 'c', &match));
	EXPECT_EQ(match, 2u);
	EXPECT_FALSE(vx_variable_strnchr(&text, 64, 'z', &match));

	// A signed char array: the pointee of a pointer to it is marked.
	vx_variable *schars_ptr = global("schars_ptr");
	ASSERT_NE(schars_ptr, nullptr);
	ASSERT_TRUE(vx_variable_deref(&text, schars_ptr, &error));
	EXPECT_TRUE(text.hint & VX_VARIABLE_HINT_SIGNED_CHAR);
	EXPECT_EQ(strncpy_of(&text, 64, &n), "abc");
}

struct Collected {
	std::vector<long long> values;
	size_t stop_after = SIZE_MAX;
};

bool collect(vx_variable *entry, void *closure, vx_error *)
{
	auto *c = static_cast<Collected *>(closure);
	vx_variable *value = vx_variable_member_value_get(entry, "value");
	c->values.push_back(value != nullptr ? value->value.v.ll : -999);
	return c->values.size() < c->stop_after;
}

// The program's lists walked in its own order; cyclic ones end with false.
TEST_P(GlobalsCoreTest, ListWalkers)
{
	vx_error error{};
	Collected c;
	vx_variable *numbers = global("numbers");
	ASSERT_NE(numbers, nullptr);
	EXPECT_TRUE(vx_list_foreach(numbers, "link", collect, &c, &error)) << vx_error_message(&error);
	EXPECT_EQ(c.values, (std::vector<long long>{3, 2, 1}));
	EXPECT_EQ(c.values[0], gdb_number("numbers.lh_first->value"));

	c = {};
	vx_variable *queue = global("queue");
	ASSERT_NE(queue, nullptr);
	EXPECT_TRUE(vx_tailq_foreach(queue, "link", collect, &c, &error)) << vx_error_message(&error);
	EXPECT_EQ(c.values, (std::vector<long long>{100, 200, 300}));
	EXPECT_EQ(c.values[0], gdb_number("queue.tqh_first->value"));

	c = {};
	vx_variable *empty = global("empty");
	ASSERT_NE(empty, nullptr);
	EXPECT_TRUE(vx_list_foreach(empty, "link", collect, &c, &error));
	EXPECT_TRUE(c.values.empty());

	// The callback ends the walk.
	c = {};
	c.stop_after = 2;
	EXPECT_FALSE(vx_list_foreach(numbers, "link", collect, &c, &error));
	EXPECT_EQ(c.values.size(), 2u);

	// A member that is not there.
	c = {};
	EXPECT_FALSE(vx_list_foreach(numbers, "no_link", collect, &c, &error));
	EXPECT_STREQ(error.message, "failed to load lentry");

	// Cycles: every entry once, then false.
	c = {};
	vx_variable *cycle = global("cycle");
	ASSERT_NE(cycle, nullptr);
	EXPECT_FALSE(vx_list_foreach(cycle, "link", collect, &c, &error));
	EXPECT_STREQ(error.message, "failed to load lentry");
	EXPECT_EQ(c.values, (std::vector<long long>{10, 11}));

	c = {};
	vx_variable *tcycle = global("tcycle");
	ASSERT_NE(tcycle, nullptr);
	EXPECT_FALSE(vx_tailq_foreach(tcycle, "link", collect, &c, &error));
	EXPECT_STREQ(error.message, "failed to load tqentry");
	EXPECT_EQ(c.values, (std::vector<long long>{0, 1, 2}));

	// The head of a list is no tuple entry: the walker of the wrong kind
	// finds no "tqh_first" and has nothing to walk.
	c = {};
	EXPECT_TRUE(vx_tailq_foreach(numbers, "link", collect, &c, &error));
	EXPECT_TRUE(c.values.empty());

	// Long lists: a million entries walk, one more is taken for a loop.
	// The walk does not depend on the compiler: one of them is enough.
	if (std::string(GetParam().name) != "gcc_dwarf5")
		return;
	struct Counter {
		size_t n = 0;
		static bool count(vx_variable *, void *closure, vx_error *)
		{
			static_cast<Counter *>(closure)->n++;
			return true;
		}
	} counted;
	vx_variable *million = global("million");
	ASSERT_NE(million, nullptr);
	EXPECT_TRUE(vx_list_foreach(million, "link", Counter::count, &counted, &error)) << vx_error_message(&error);
	EXPECT_EQ(counted.n, 1000000u);
	counted.n = 0;
	vx_variable *too_many = global("too_many");
	ASSERT_NE(too_many, nullptr);
	EXPECT_FALSE(vx_list_foreach(too_many, "link", Counter::count, &counted, &error));
	EXPECT_STREQ(error.message, "failed to load lentry");
	EXPECT_EQ(counted.n, 1000000u);
}

// A thread-local variable read through a target whose TLS slot answers: the
// index's variable evaluates its own location in the thread's context, the
// symbol table's one gets the base added to its offset.
TEST(GlobalsFake, ThreadLocalThroughTheTargetTlsSlot)
{
	TempDir dir;
	fs::path program = dir / "tls_prog";
	ASSERT_TRUE(compile("gcc", kGlobalsSource, "-g -O0 -gdwarf-5", program));
	const uint64_t kLoad = 0x555555554000, kTls = 0x7f0000100000;
	FakeTarget fake(731733);
	fake.maps(fmt_map(kLoad, kLoad + 0x10000, program.string()));
	fake.executable(program.string());
	fake.thread(731733, std::vector<uint64_t>(27, 0));
	FakeProcess fp(fake);
	ASSERT_TRUE(fp.attached) << vx_error_message(&fp.error);
	vx_thread *thread = fp.process.threads;
	ASSERT_NE(thread, nullptr);
	vx_bf_symbol *symbol = vx_bf_symbol_name_get(fp.process.executable, "tls_counter");
	ASSERT_NE(symbol, nullptr);
	ASSERT_TRUE(symbol->flags & VX_BF_SYMBOL_F_TLS);
	std::vector<uint8_t> value{77, 0, 0, 0};
	fake.memory(kTls + symbol->address, value);

	vx_config_load load{nullptr, nullptr, 0};
	ASSERT_TRUE(vx_gv_register(&load));
	vx_gv_resolver r{};
	std::string obj = program.filename().string();
	vx_variable *from_index = nullptr, *from_symtab = nullptr;
	vx_gv_query q[2] = {
	    {"tls_counter", obj.c_str(), nullptr, nullptr, &from_index,
	        VX_GV_QUERY_F_ASSET | VX_GV_QUERY_F_RUNTIME | VX_GV_QUERY_F_TLS},
	    {"tls_counter", obj.c_str(), nullptr, nullptr, &from_symtab, VX_GV_QUERY_F_SYMTAB | VX_GV_QUERY_F_TLS},
	};
	ASSERT_EQ(vx_gv_resolve(&r, &fp.process, q, 2, 0), VX_GV_SUCCESS);
	EXPECT_EQ(vx_array_gv_resolver_size(r.tls), 2u);
	EXPECT_EQ(vx_array_gv_resolver_size(r.global), 0u);
	ASSERT_NE(from_index, nullptr);
	ASSERT_NE(from_symtab, nullptr);
	EXPECT_TRUE(from_index->tls);
	EXPECT_EQ(from_symtab->address, symbol->address);

	vx_variable tv{};
	vx_error error{};
	// Without an answer from the target.
	EXPECT_FALSE(vx_gv_resolve_variable_tls(from_index, &tv, thread, &error));
	EXPECT_STREQ(error.message, "operation unsupported");

	fake.tls_base(kTls);
	ASSERT_TRUE(vx_gv_resolve_variable_tls(from_index, &tv, thread, &error)) << vx_error_message(&error);
	EXPECT_EQ(fake.tls_link_map, from_index->dwarf->link_map);
	EXPECT_EQ(tv.context.type, VX_VARIABLE_CONTEXT_THREAD);
	EXPECT_EQ(vx_variable_thread(&tv), thread);
	EXPECT_EQ(tv.state, 0u);
	ASSERT_TRUE(vx_variable_value(&tv)) << vx_error_message(&tv.error);
	EXPECT_EQ(tv.address, kTls + symbol->address);
	EXPECT_EQ(tv.value.v.ll, 77);

	vx_variable st{};
	ASSERT_TRUE(vx_gv_resolve_variable_tls(from_symtab, &st, thread, &error));
	EXPECT_EQ(st.address, kTls + symbol->address);
	vx_variable typed{};
	ASSERT_TRUE(vx_variable_type_deref_at(&typed, &st, from_index->type, st.address));
	ASSERT_TRUE(vx_variable_value(&typed)) << vx_error_message(&typed.error);
	EXPECT_EQ(typed.value.v.ll, 77);

	vx_gv_resolver_deinit(&r);
	vx_asset_process(vx_asset_monolithic_instance(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Compilers, GlobalsCoreTest, testing::ValuesIn(kCases),
    [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

} // namespace
