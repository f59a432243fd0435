// Kernel cores of processes whose files are mapped unusually, against gdb:
// a program started by the dynamic loader (the kernel ran the loader, so
// the auxiliary vector is the loader's), and text patched in memory (the
// core holds the patched page; the file does not).
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core_fixtures.h"
#include "elf_fixtures.h"
#include "frame_oracle.h"
#include "frame_stack.h"
#include "vx/pmap.h"
#include "vx/resolve.h"
#include "vx/vx.h"

using namespace vxi::test;
namespace fs = std::filesystem;

namespace {

const char *const kLoader = "/lib64/ld-linux-x86-64.so.2";

vx_thread *faulting_thread(vx_process *process)
{
	for (vx_thread *t = process->threads; t != nullptr; t = t->linkage)
		if (t->flags & VX_THREAD_F_FAULTING)
			return t;
	return process->threads;
}

// A physical frame: its pc, CFA and function (glibc's internal "__GI_"
// aliases named as their symbols).
struct Frame {
	uint64_t pc, cfa;
	std::string function;
	bool operator==(const Frame &) const = default;
};
std::ostream &operator<<(std::ostream &out, const Frame &f)
{
	return out << std::hex << "0x" << f.pc << " cfa 0x" << f.cfa << std::dec << " " << f.function;
}

std::vector<Frame> our_frames(vx_process *process)
{
	std::vector<Frame> out;
	ThreadStack stack(faulting_thread(process));
	for (const ShownFrame &f : stack.resolve(VX_RESOLVE_SYMBOL | VX_RESOLVE_LINE | VX_RESOLVE_FRAME))
		if (f.physical)
			out.push_back({f.frame->cursor.registers.ip, f.frame->cfa, f.name.empty() ? f.symbol : f.name});
	return out;
}

// gdb's physical frames of the faulting thread: inline frames are left out,
// and each physical one is named by its outermost function.
std::vector<Frame> gdb_frames_of(const fs::path &executable, const fs::path &core, std::vector<std::string> commands)
{
	static const std::regex level(R"(^Stack level \d+, frame at (0x[0-9a-f]+):.*)");
	static const std::regex rip(R"(^ rip = (0x[0-9a-f]+)(?: in ([^ ;]+))?.*)");
	commands.insert(commands.end(), {"set backtrace past-main on", "frame apply all -q info frame"});
	std::vector<Frame> out;
	bool inlined = false;
	for (const std::string &line : lines_of(gdb_batch(executable, core, commands))) {
		std::smatch m;
		if (std::regex_match(line, m, level)) {
			if (inlined)
				out.pop_back();
			inlined = false;
			out.push_back({0, std::stoull(m[1].str(), nullptr, 16), {}});
		} else if (!out.empty() && std::regex_match(line, m, rip)) {
			out.back().pc = std::stoull(m[1].str(), nullptr, 16);
			out.back().function = m[2].str();
			if (out.back().function.rfind("__GI_", 0) == 0)
				out.back().function.erase(0, 5);
		} else if (line.rfind(" inlined into frame", 0) == 0) {
			inlined = true;
		}
	}
	if (inlined)
		out.pop_back();
	return out;
}

// Where gdb says the core maps the file's first page.
uint64_t gdb_mapped_start(const fs::path &executable, const fs::path &core, const fs::path &file)
{
	static const std::regex row(R"(^\s*(0x[0-9a-f]+)\s+0x[0-9a-f]+\s+0x[0-9a-f]+\s+0x0\s+(\S+)\s*$)");
	for (const std::string &line : lines_of(gdb_batch(executable, core, {"info proc mappings"}))) {
		std::smatch m;
		if (std::regex_match(line, m, row) && m[2].str() == fs::canonical(file).string())
			return std::stoull(m[1].str(), nullptr, 16);
	}
	return 0;
}

// The process map holds the core's segments, each once, and nothing else.
void expect_map_is_the_segments(vx_process *process, const fs::path &core)
{
	std::set<std::pair<uint64_t, uint64_t>> segments, entries;
	for (const Elf64_Phdr &p : core_program_headers(read_file(core)))
		if (p.p_type == PT_LOAD)
			segments.emplace(p.p_vaddr, p.p_vaddr + p.p_memsz);
	for (uint32_t i = 0; i < process->map.cache.address_length; i++) {
		const vx_pmap_entry &e = process->map.cache.address[i];
		EXPECT_TRUE(entries.emplace(e.base, e.base + e.length).second)
		    << std::hex << "0x" << e.base << " listed twice";
	}
	for (const auto &[start, end] : segments)
		EXPECT_TRUE(entries.count({start, end})) << std::hex << "segment 0x" << start << "..0x" << end << " has no entry";
	for (const auto &[start, end] : entries)
		EXPECT_TRUE(segments.count({start, end})) << std::hex << "entry 0x" << start << "..0x" << end << " is no segment";
}

const char *const kCtorLibrary = R"(volatile int *volatile null_pointer;
int ctor_leaf(int x) { *null_pointer = x; return x + 1; }
int ctor_mid(int x) { return ctor_leaf(x * 2) + 1; }
__attribute__((constructor)) static void ctor(void) { ctor_mid(21); }
)";
const char *const kDlopenMain = R"(#include <dlfcn.h>
#include <stdio.h>
int main(int argc, char **argv)
{
	void *h = dlopen(argv[1], RTLD_NOW);
	if (!h) fprintf(stderr, "%s\n", dlerror());
	return h == 0;
}
)";

TEST(CoreUnusualMaps, ProgramStartedByTheLoaderIsPlacedWhereTheCoreMapsIt)
{
	if (!have_tool("gdb") || !fs::exists(kLoader))
		GTEST_SKIP() << "gdb and " << kLoader << " are needed";
	init_library();
	TempDir dir;
	fs::path lib = fs::canonical(dir.path()) / "libctor.so", program = fs::canonical(dir.path()) / "prog";
	ASSERT_TRUE(compile("gcc", kCtorLibrary, "-g -O0 -fPIC -shared", lib));
	ASSERT_TRUE(compile("gcc", kDlopenMain, "-g -O0", program));
	const struct {
		const char *name;
		bool loader;
	} cases[] = {{"loader", true}, {"direct", false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string why;
		std::vector<std::string> args = {lib.string()};
		if (c.loader)
			args.insert(args.begin(), program.string());
		auto core = kernel_core(dir / c.name, c.loader ? fs::path(kLoader) : program, args, &why);
		if (!core)
			GTEST_SKIP() << why;
		std::vector<Frame> gdb;
		if (c.loader) {
			// gdb given the program cannot place it either: it is given the
			// file the kernel ran, and the program at its mapping.
			uint64_t start = gdb_mapped_start(kLoader, *core, program);
			ASSERT_NE(start, 0u);
			char offset[32];
			snprintf(offset, sizeof offset, "%#llx", static_cast<unsigned long long>(start));
			gdb = gdb_frames_of(kLoader, *core, {"add-symbol-file " + program.string() + " -o " + offset});
		} else {
			gdb = gdb_frames_of(program, *core, {});
		}
		ASSERT_GE(gdb.size(), 8u);
		EXPECT_EQ(gdb[0].function, "ctor_leaf");

		CoreProcess cp(*core, program);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		EXPECT_EQ(our_frames(&cp.process), gdb);
		expect_map_is_the_segments(&cp.process, *core);
	}
}

// A core of the loader started on another program than the one given: the
// attach says so rather than placing the given one over the loader.
TEST(CoreUnusualMaps, ProgramTheLoaderDidNotMapIsRefused)
{
	if (!fs::exists(kLoader))
		GTEST_SKIP() << kLoader << " is needed";
	init_library();
	TempDir dir;
	fs::path lib = fs::canonical(dir.path()) / "libctor.so", program = fs::canonical(dir.path()) / "prog",
	         other = fs::canonical(dir.path()) / "other";
	ASSERT_TRUE(compile("gcc", kCtorLibrary, "-g -O0 -fPIC -shared", lib));
	ASSERT_TRUE(compile("gcc", kDlopenMain, "-g -O0", program));
	ASSERT_TRUE(compile("gcc", std::string(kDlopenMain) + "int other_program;\n", "-g -O0", other));
	std::string why;
	auto core = kernel_core(dir / "work", kLoader, {program.string(), lib.string()}, &why);
	if (!core)
		GTEST_SKIP() << why;
	CoreProcess cp(*core, other);
	EXPECT_FALSE(cp.attached);
	EXPECT_STREQ(cp.error.message, "the core's program is another file than the executable");
}

// The program patches the first text page of itself (mode 1) or of its
// library (mode 2), or a later page of its text (mode 3), as hot patching
// does, writes the patched function's address, and faults; mode 0 patches
// nothing. The text spans several pages, so the patched one splits its
// mapping.
const char *const kPatchLibrary = R"(#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
__attribute__((noinline)) int lib_target(void) { return 9; }
__attribute__((used, noinline)) void lib_filler(void) { __asm__ volatile(".fill 8192, 1, 0x90"); }
void patch_code(void *fn)
{
	static const unsigned char patch[] = {0xb8, 0x2a, 0, 0, 0, 0xc3};
	uintptr_t page = (uintptr_t)fn & ~(uintptr_t)4095;
	mprotect((void *)page, 4096, PROT_READ | PROT_WRITE | PROT_EXEC);
	memcpy(fn, patch, sizeof patch);
}
)";
const char *const kPatchMain = R"(#include <stdio.h>
#include <stdlib.h>
int lib_target(void);
void patch_code(void *fn);
volatile int *volatile null_pointer;
__attribute__((noinline)) int target(void) { return 7; }
__attribute__((used, noinline)) void filler(void) { __asm__ volatile(".fill 8192, 1, 0x90"); }
__attribute__((noinline)) int late_target(void) { return 8; }
int main(int argc, char **argv)
{
	int mode = argc > 1 ? atoi(argv[1]) : 0;
	void *fn = mode == 2 ? (void *)lib_target : mode == 3 ? (void *)late_target : (void *)target;
	if (mode != 0)
		patch_code(fn);
	FILE *f = fopen("address", "w");
	fprintf(f, "%lx\n", (unsigned long)fn);
	fclose(f);
	*null_pointer = target() + late_target() + lib_target();
	return 0;
}
)";

TEST(CoreUnusualMaps, PatchedTextReadsTheCoresBytes)
{
	if (!have_tool("gdb"))
		GTEST_SKIP() << "gdb is needed";
	init_library();
	TempDir dir;
	fs::path lib = fs::canonical(dir.path()) / "libpatch.so", program = fs::canonical(dir.path()) / "patcher";
	ASSERT_TRUE(compile("gcc", kPatchLibrary, "-g -O0 -fPIC -shared", lib));
	ASSERT_TRUE(compile("gcc", kPatchMain,
	    "-g -O0 -Wl,--no-as-needed -L" + lib.parent_path().string() + " -lpatch -Wl,-rpath," + lib.parent_path().string(),
	    program));
	const std::vector<uint8_t> patched = {0xb8, 0x2a, 0, 0, 0, 0xc3}, prologue = {0x55, 0x48, 0x89, 0xe5};
	const struct {
		const char *name;
		int mode;
		const fs::path &file; // the patched function's file
	} cases[] = {{"program patched", 1, program}, {"library patched", 2, lib}, {"later page patched", 3, program},
	    {"unpatched", 0, program}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fs::path work = dir / ("work" + std::to_string(c.mode));
		std::string why;
		auto core = kernel_core(work, program, {std::to_string(c.mode)}, &why);
		if (!core)
			GTEST_SKIP() << why;
		uint64_t address = 0;
		std::ifstream(work / "address") >> std::hex >> address;
		ASSERT_NE(address, 0u);

		CoreProcess cp(*core, program);
		ASSERT_TRUE(cp.attached) << vx_error_message(&cp.error);
		std::vector<uint8_t> bytes(8);
		vx_error error{};
		ASSERT_EQ(vx_process_read(&cp.process, address, bytes.data(), bytes.size(), &error), 8)
		    << vx_error_message(&error);
		const std::vector<uint8_t> &want = c.mode != 0 ? patched : prologue;
		EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + want.size()), want);
		std::vector<std::vector<uint64_t>> gdb = gdb_words(program, *core, {address}, 1);
		ASSERT_EQ(gdb.size(), 1u);
		ASSERT_EQ(gdb[0].size(), 1u);
		uint64_t word;
		memcpy(&word, bytes.data(), 8);
		EXPECT_EQ(word, gdb[0][0]);

		// The page shows the core's permissions, under the file's name.
		const vx_pmap_entry *entry = vx_pmap_find(&cp.process.map, address);
		ASSERT_NE(entry, nullptr);
		constexpr vx_pmap_mode_t rwx = VX_PMAP_MODE_READ | VX_PMAP_MODE_WRITE | VX_PMAP_MODE_EXEC;
		EXPECT_EQ(entry->mode & rwx, c.mode != 0 ? rwx : VX_PMAP_MODE_READ | VX_PMAP_MODE_EXEC);
		EXPECT_EQ(fs::canonical(vx_pmap_entry_path(entry)), c.file);
		expect_map_is_the_segments(&cp.process, *core);
		EXPECT_EQ(our_frames(&cp.process), gdb_frames_of(program, *core, {}));
	}
}

} // namespace
