// A whole session where a library is known only through its SYMB file:
// the program's gcore core is opened after the library is moved away, so
// the memory map finds LIBRARY.symb in its place. Every thread is unwound
// (the library's frames by the file's stack CFI) and every frame resolved
// with symbol and line, then all is released (the sanitizer build's leak
// checker watches it). The file's symbols are also walked through the
// iterator and demangled.
#include <gtest/gtest.h>

#include <filesystem>

#include "core_fixtures.h"
#include "elf_fixtures.h"
#include "session_walk.h"
#include "symb_builder.h"
#include "vx/bf.h"

namespace fs = std::filesystem;
using namespace symb::test;

namespace {

const char *const kLibrary = R"(#include <stdio.h>
volatile int sink;
__attribute__((noinline)) int spin(const char *ready)
{
	FILE *f = fopen(ready, "w");
	if (f) {
		fputs("ready", f);
		fclose(f);
	}
	for (;;)
		sink++;
}
__attribute__((noinline)) int worker(int n, const char *ready) { return spin(ready) + n; }
int outer(int n, const char *ready) { return worker(n + 1, ready) * 2 + sink; }
)";

const char *const kProgram = R"(#include <stdio.h>
int outer(int n, const char *ready);
int main(int argc, char **argv)
{
	printf("%d\n", outer(argc, argc > 1 ? argv[1] : 0));
	return 0;
}
)";

} // namespace

TEST(SymbSession, CoreWhoseLibraryIsOnlyASymbFile)
{
	vxi::test::init_library();
	vxi::test::TempDir dir;
	fs::path lib = dir / "libwork.so", program = dir / "prog";
	ASSERT_TRUE(vxi::test::compile("gcc", kLibrary, "-O2 -g -fPIC -shared", lib));
	ASSERT_TRUE(vxi::test::compile("gcc", kProgram,
	    "-O0 -g -L" + dir.path().string() + " -Wl,-rpath," + dir.path().string() + " -Wl,--no-as-needed -lwork", program));
	std::string why;
	auto core = vxi::test::make_gcore(dir, program, &why);
	ASSERT_TRUE(core.has_value()) << why;
	fs::path symb = lib.string() + ".symb";
	vxi::test::write_file(symb, write_symb(module_from_elf(lib)));
	fs::rename(lib, dir / "elsewhere");

	{
		vxi::test::BfPtr bf = vxi::test::open_bf(symb);
		ASSERT_NE(bf, nullptr);
		vx_bf_symbol_iterator it{};
		ASSERT_TRUE(vx_bf_symbol_iterator_init(&it, bf.get()));
		size_t symbols = 0;
		vx_bf_symbol s{};
		while (vx_bf_symbol_iterator_next(&it, &s) == VX_BF_ITER_OK) {
			symbols++;
			EXPECT_NE(vx_bf_symbol_demangle(&s), nullptr);
		}
		EXPECT_GE(symbols, 3u);
	}

	vxi::test::CoreProcess cp(*core, program);
	ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
	vxi::test::SessionCounts c = vxi::test::session_walk(&cp.process);
	EXPECT_EQ(c.threads, 1u);
	EXPECT_GE(c.frames, 4u);
	EXPECT_GT(c.lines, 0u);
	for (const char *name : {"spin", "worker", "outer", "main"})
		EXPECT_TRUE(c.names.count(name)) << name << " is not among the frames";
}
