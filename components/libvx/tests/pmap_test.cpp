// The process memory map: mappings and their assets, lazy opens with the
// architecture check, the sysroot and ".symb" fallbacks, lookups by address,
// name, alias and symbol, iteration and release.
#include <gtest/gtest.h>

#include <dirent.h>
#include <link.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "elf_fixtures.h"
#include "fake_target.h"
#include "vx/bf.h"
#include "vx/mm.h"
#include "vx/pmap.h"
#include "vx/process.h"

using namespace vxi::test;
namespace fs = std::filesystem;

namespace {

const char *const kLibSource = "int foo_value = 42;\nint foo(void) { return foo_value; }\n";

fs::path make_lib(const TempDir &dir, const std::string &name)
{
	fs::path out = dir / name;
	EXPECT_TRUE(compile("gcc", kLibSource, "-shared -fPIC -O0", out));
	return out;
}

std::string line(uint64_t low, uint64_t high, const char *perms, uint64_t offset, const std::string &path)
{
	char text[128];
	snprintf(text, sizeof text, "%08llx-%08llx %s %08llx 00:00 0 ", static_cast<unsigned long long>(low),
	    static_cast<unsigned long long>(high), perms, static_cast<unsigned long long>(offset));
	return text + path + "\n";
}

size_t open_fds()
{
	size_t n = 0;
	for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
		(void)entry;
		n++;
	}
	return n;
}

TEST(Pmap, RepeatedPathsShareOneAsset)
{
	TempDir dir;
	fs::path lib = make_lib(dir, "libfoo.so");
	FakeTarget fake(427001);
	// The higher mapping comes first.
	fake.maps(line(0x7f0000002000, 0x7f0000003000, "rw-p", 0x2000, lib.string()) +
	    line(0x7f0000000000, 0x7f0000001000, "r-xp", 0, lib.string()) +
	    line(0x600000, 0x601000, "rw-p", 0, "[heap]") + line(0x601000, 0x602000, "rw-p", 0, "") +
	    line(0x7ffe0000, 0x7fff0000, "rw-p", 0, "[stack]"));
	FakeProcess fp(fake);
	ASSERT_TRUE(fp.attached) << vx_error_message(&fp.error);
	vx_pmap *map = &fp.process.map;
	vx_pmap_asset *asset = vx_pmap_asset_from_path(map, lib.c_str());
	ASSERT_NE(asset, nullptr);
	EXPECT_EQ(asset->ref, 2u);
	EXPECT_EQ(asset->base, 0x7f0000000000u);
	EXPECT_EQ(asset->mode & VX_PMAP_MODE_EXEC, 0u) << "the first mapping's mode";
	EXPECT_EQ(asset->flags, 0u);
	EXPECT_EQ(asset->resolved_path, nullptr) << "the path was canonical already";
	EXPECT_EQ(vx_pmap_asset_bf(asset), nullptr) << "nothing opened yet";

	// Lookups by address, sorted by base; gaps and ends find nothing.
	const struct {
		uint64_t address;
		const char *path; // null: no entry
	} finds[] = {
	    {0x600000, "[heap]"}, {0x600fff, "[heap]"}, {0x601000, "<anonymous>"}, {0x602000, nullptr},
	    {0x5fffff, nullptr}, {0x7f0000000000, lib.c_str()}, {0x7f0000001000, nullptr},
	    {0x7f0000002800, lib.c_str()}, {0x7fff0000, nullptr}, {0x7ffe0010, "[stack]"}, {0, nullptr},
	    {UINT64_MAX, nullptr},
	};
	for (const auto &f : finds) {
		vx_pmap_entry *e = vx_pmap_find(map, f.address);
		if (f.path == nullptr) {
			EXPECT_EQ(e, nullptr) << std::hex << f.address;
			continue;
		}
		ASSERT_NE(e, nullptr) << std::hex << f.address;
		EXPECT_STREQ(vx_pmap_pe_path(e), f.path);
	}
	vx_pmap_entry *heap = vx_pmap_find(map, 0x600000);
	EXPECT_TRUE(vx_pmap_entry_anon(heap));
	EXPECT_TRUE(vx_pmap_entry_readable(heap));
	EXPECT_EQ(vx_pmap_pe_bf(heap), nullptr);
	EXPECT_STREQ(heap->basename, "[heap]");
	// The file opens on the first lookup and takes the lowest base.
	vx_bf *bf = vx_pmap_bf_addr(map, 0x7f0000000010);
	ASSERT_NE(bf, nullptr);
	EXPECT_EQ(bf->map, 0x7f0000000000u);
	EXPECT_EQ(vx_pmap_bf_addr(map, 0x7f0000002010), bf);
	EXPECT_STREQ(vx_pmap_find(map, 0x7f0000000000)->basename, "libfoo.so");
	const char *resolved = nullptr;
	EXPECT_EQ(vx_pmap_bf_path(map, lib.c_str(), &resolved), bf);
	EXPECT_STREQ(resolved, lib.c_str());
	EXPECT_EQ(vx_pmap_bf_path(map, "/not/mapped", &resolved), nullptr);
	uint64_t low = 0, high = 0;
	EXPECT_TRUE(vx_pmap_stack_boundaries(&fp.process, &low, &high));
	EXPECT_EQ(low, 0x7ffe0000u);
	EXPECT_EQ(high, 0x7fff0000u);
	EXPECT_TRUE(vx_pmap_exec_boundaries(&fp.process, &low, &high));
	EXPECT_EQ(low, 0x7f0000000000u);
	EXPECT_EQ(high, 0x7f0000001000u);
}

// A library's load segments as readelf lists them.
struct LoadSegment {
	uint64_t offset, vaddr, filesz;
	std::string flags; // "R", "R E", "RW"
};
std::vector<LoadSegment> load_segments(const fs::path &file)
{
	std::vector<LoadSegment> out;
	static const std::regex load(
	    R"(^\s+LOAD\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+0x[0-9a-f]+\s+(0x[0-9a-f]+)\s+0x[0-9a-f]+\s+([RWE ]*[RWE])\s+0x[0-9a-f]+$)");
	for (const std::string &l : lines_of(run("readelf -lW " + quote(file.string())).out)) {
		std::smatch m;
		if (std::regex_match(l, m, load))
			out.push_back({std::stoull(m[1].str(), nullptr, 16), std::stoull(m[2].str(), nullptr, 16),
			    std::stoull(m[3].str(), nullptr, 16), m[4].str()});
	}
	return out;
}

// The kernel's mappings of the library's file pages at bias, one segment
// after another: the first writable segment's first page read-only, as the
// dynamic linker leaves its relocated start. keep chooses the segments:
// "all", "text" (only the executable one, as a core enters a library's
// text under its symlinked name) or "writable" (what that leaves under the
// real path of a gold library).
std::string kernel_maps(const fs::path &file, uint64_t bias, const std::string &keep)
{
	std::string text;
	bool relro = true;
	for (const LoadSegment &s : load_segments(file)) {
		bool exec = s.flags.find('E') != std::string::npos, write = s.flags.find('W') != std::string::npos;
		if ((keep == "text" && !exec) || (keep == "writable" && !write))
			continue;
		uint64_t low = (bias + s.vaddr) & ~uint64_t{0xfff};
		uint64_t high = (bias + s.vaddr + s.filesz + 0xfff) & ~uint64_t{0xfff};
		uint64_t offset = s.offset & ~uint64_t{0xfff};
		if (write && relro) {
			relro = false;
			text += line(low, low + 0x1000, "r--p", offset, file.string());
			offset += 0x1000;
			low += 0x1000;
		}
		if (low < high)
			text += line(low, high, exec ? "r-xp" : write ? "rw-p" : "r--p", offset, file.string());
	}
	return text;
}

// The test library linked by each linker there is (prefix + linker + ".so"),
// its data spanning pages so that the writable segment maps read-only and
// read-write; the linkers missing are added to skipped.
std::vector<std::pair<std::string, fs::path>> libs_by_linker(const TempDir &dir, const std::string &prefix,
    std::string &skipped)
{
	std::vector<std::pair<std::string, fs::path>> out;
	for (const char *linker : {"bfd", "gold", "lld"}) {
		std::string flags, why;
		if (!linker_flags(dir, linker, flags, why)) {
			skipped += why + "; ";
			continue;
		}
		fs::path lib = fs::canonical(dir.path()) / (prefix + linker + ".so");
		if (compile("gcc", std::string(kLibSource) + "int table[4096] = {1};\n", flags + " -shared -fPIC -O0", lib))
			out.emplace_back(linker, lib);
	}
	return out;
}

// Those libraries and the C library, when it is where Debian keeps it.
std::vector<fs::path> libs_and_libc(const TempDir &dir, const std::string &prefix, std::string &skipped)
{
	std::vector<fs::path> files;
	for (const auto &[linker, lib] : libs_by_linker(dir, prefix, skipped))
		files.push_back(lib);
	std::error_code ec;
	fs::path libc = fs::canonical("/lib/x86_64-linux-gnu/libc.so.6", ec);
	if (!ec)
		files.push_back(libc);
	return files;
}

// Whichever of its segments a library is mapped by, it gets the bias it
// was loaded at: lld and gold place later segments a page past their file
// offsets.
TEST(Pmap, LoadBiasFromAnyMappingsOffsetAndSegment)
{
	if (!have_tool("readelf"))
		GTEST_SKIP() << "readelf is not installed";
	TempDir dir;
	constexpr uint64_t kBias = 0x7f1234560000;
	std::string skipped;
	size_t checked = 0;
	for (const auto &[linker, lib] : libs_by_linker(dir, "lib", skipped)) {
		for (const char *keep : {"all", "text", "writable"}) {
			SCOPED_TRACE(linker + " " + keep);
			FakeTarget fake(427010);
			fake.maps(kernel_maps(lib, kBias, keep));
			FakeProcess fp(fake);
			ASSERT_TRUE(fp.attached) << vx_error_message(&fp.error);
			vx_bf *bf = vx_pmap_bf_path(&fp.process.map, lib.c_str(), nullptr);
			ASSERT_NE(bf, nullptr);
			EXPECT_EQ(bf->map - bf->base.vaddr_64, kBias) << std::hex << bf->map;
			checked++;
		}
	}
	EXPECT_GE(checked, 3u) << skipped;
}

// A file mapped at two biases (a library loaded again into another linker
// namespace) is two images, each entry's file placed at its own copy's
// bias, whichever copy lies lower and however many mappings the lower one
// has; one mapped once keeps a single asset.
TEST(Pmap, EachCopyOfAFileMappedTwiceIsItsOwnImage)
{
	if (!have_tool("readelf"))
		GTEST_SKIP() << "readelf is not installed";
	TempDir dir;
	constexpr uint64_t kLow = 0x7f1000000000, kHigh = 0x7f2000000000;
	std::string skipped;
	// The C library among them: five mappings a copy, more than the lower
	// copy's share of the mappings a bias is found from.
	std::vector<fs::path> files = libs_and_libc(dir, "libtwice_", skipped);
	ASSERT_FALSE(files.empty()) << skipped;
	for (const fs::path &file : files) {
		for (const std::vector<uint64_t> &biases : std::vector<std::vector<uint64_t>>{{kHigh, kLow}, {kLow}}) {
			SCOPED_TRACE(file.string() + " mapped " + std::to_string(biases.size()) + " time(s)");
			std::string maps;
			for (uint64_t bias : biases)
				maps += kernel_maps(file, bias, "all");
			FakeTarget fake(427012);
			fake.maps(maps);
			FakeProcess fp(fake);
			ASSERT_TRUE(fp.attached) << vx_error_message(&fp.error);
			vx_pmap *map = &fp.process.map;
			std::set<vx_pmap_asset *> assets;
			for (uint32_t i = 0; i < map->cache.address_length; i++) {
				vx_pmap_entry *e = &map->cache.address[i];
				uint64_t bias = e->base >= kHigh ? kHigh : kLow;
				vx_bf *bf = vx_pmap_bf(e->asset);
				ASSERT_NE(bf, nullptr);
				EXPECT_EQ(bf->map - bf->base.vaddr_64, bias) << std::hex << e->base;
				EXPECT_STREQ(e->basename, file.filename().c_str());
				assets.insert(e->asset);
			}
			EXPECT_EQ(assets.size(), biases.size());
			// Without a linker list the path answers with the lower copy.
			vx_bf *by_path = vx_pmap_bf_path(map, file.c_str(), nullptr);
			ASSERT_NE(by_path, nullptr);
			EXPECT_EQ(by_path->map - by_path->base.vaddr_64, kLow);
			// Every image once.
			vx_pmap_iterator it;
			vx_pmap_iterator_entry entry;
			vx_pmap_iterator_entry_init(&entry);
			vx_error error{};
			ASSERT_TRUE(vx_pmap_iterator_init(&it, &fp.process, 0, VX_PMAP_FILE | VX_PMAP_UNIQUE));
			std::set<uint64_t> unique;
			while (vx_pmap_iterator_next(&it, &entry, &error) == VX_PMAP_ITER_OK)
				if (entry.bf != nullptr && file == entry.path)
					unique.insert(entry.bf->map - entry.bf->base.vaddr_64);
			EXPECT_EQ(unique, std::set<uint64_t>(biases.begin(), biases.end()));
		}
	}
}

// A file the program maps again itself (a symbolizer reading its own
// binary: the whole file read-only, below or above the loaded image) is no
// copy the loader placed: the path and every mapping of the image keep the
// image's bias.
TEST(Pmap, AViewOfALoadedFileKeepsTheImagesBias)
{
	if (!have_tool("readelf"))
		GTEST_SKIP() << "readelf is not installed";
	TempDir dir;
	constexpr uint64_t kBias = 0x7f2000000000;
	std::string skipped;
	std::vector<fs::path> files = libs_and_libc(dir, "libviewed_", skipped);
	ASSERT_FALSE(files.empty()) << skipped;
	for (const fs::path &file : files) {
		uint64_t size = (fs::file_size(file) + 0xfff) & ~uint64_t{0xfff};
		for (uint64_t view : {kBias - 0x10000000, kBias + 0x10000000}) {
			SCOPED_TRACE(file.string() + " viewed at " + std::to_string(view));
			FakeTarget fake(427013);
			fake.maps(line(view, view + size, "r--p", 0, file.string()) + kernel_maps(file, kBias, "all"));
			FakeProcess fp(fake);
			ASSERT_TRUE(fp.attached) << vx_error_message(&fp.error);
			vx_pmap *map = &fp.process.map;
			vx_bf *by_path = vx_pmap_bf_path(map, file.c_str(), nullptr);
			ASSERT_NE(by_path, nullptr);
			EXPECT_EQ(by_path->map - by_path->base.vaddr_64, kBias);
			for (uint32_t i = 0; i < map->cache.address_length; i++) {
				vx_pmap_entry *e = &map->cache.address[i];
				if (e->base == view)
					continue;
				vx_bf *bf = vx_pmap_bf(e->asset);
				ASSERT_NE(bf, nullptr);
				EXPECT_EQ(bf->map - bf->base.vaddr_64, kBias) << std::hex << e->base;
			}
		}
	}
}

// A map claiming one file at thousands of biases (a crafted core's file
// notes) attaches, its copies capped, rather than failing or working
// without end.
TEST(Pmap, AFileClaimedAtManyBiasesAttaches)
{
	std::error_code ec;
	fs::path libc = fs::canonical("/lib/x86_64-linux-gnu/libc.so.6", ec);
	if (ec)
		GTEST_SKIP() << "no libc.so.6 at /lib/x86_64-linux-gnu";
	constexpr size_t kMappings = 20000;
	constexpr uint64_t kStride = 0x10000;
	// A page a stride, each at a page of the file's first or text segment.
	std::string text;
	for (size_t i = 0; i < kMappings; i++) {
		uint64_t low = 0x100000000 + i * kStride;
		text += line(low, low + 0x1000, i % 2 ? "r-xp" : "r--p", (i % 2 ? 0x26000 : 0) + i % 7 * 0x1000,
		    libc.string());
	}
	FakeTarget fake(427014);
	fake.maps(text);
	FakeProcess fp(fake);
	EXPECT_TRUE(fp.attached) << vx_error_message(&fp.error);
	EXPECT_NE(vx_pmap_bf_path(&fp.process.map, libc.c_str(), nullptr), nullptr);
}

// This process's own objects, read from its maps, get the biases the
// dynamic linker reports.
int note_bias(struct dl_phdr_info *info, size_t, void *out)
{
	if (info->dlpi_name != nullptr && info->dlpi_name[0] == '/')
		(*static_cast<std::map<std::string, uint64_t> *>(out))[fs::canonical(info->dlpi_name)] = info->dlpi_addr;
	return 0;
}

TEST(Pmap, OwnObjectsGetTheDynamicLinkersBiases)
{
	std::ifstream in("/proc/self/maps");
	std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	std::map<std::string, uint64_t> biases;
	dl_iterate_phdr(note_bias, &biases);
	ASSERT_GE(biases.size(), 2u);
	FakeTarget fake(427011);
	fake.maps(text);
	FakeProcess fp(fake);
	ASSERT_TRUE(fp.attached);
	for (const auto &[path, bias] : biases) {
		vx_bf *bf = vx_pmap_bf_path(&fp.process.map, path.c_str(), nullptr);
		ASSERT_NE(bf, nullptr) << path;
		EXPECT_EQ(bf->map - bf->base.vaddr_64, bias) << path;
	}
}

TEST(Pmap, SavedProcMapsTextAgreesWithLookups)
{
	std::ifstream in("/proc/self/maps");
	std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	FakeTarget fake(427002);
	fake.maps(text);
	FakeProcess fp(fake);
	ASSERT_TRUE(fp.attached);
	size_t lines = 0;
	for (const std::string &l : lines_of(text)) {
		std::istringstream fields(l);
		std::string range, perms, offset, dev, inode, path;
		fields >> range >> perms >> offset >> dev >> inode;
		std::getline(fields >> std::ws, path);
		uint64_t low = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
		uint64_t high = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
		for (uint64_t a : {low, high - 1}) {
			vx_pmap_entry *e = vx_pmap_find(&fp.process.map, a);
			ASSERT_NE(e, nullptr) << l;
			EXPECT_EQ(e->base, low) << l;
			EXPECT_STREQ(vx_pmap_pe_path(e), path.empty() ? "<anonymous>" : path.c_str()) << l;
			EXPECT_EQ(vx_pmap_entry_anon(e), path.empty() || path[0] == '[') << l;
			EXPECT_EQ(e->offset, std::stoull(offset, nullptr, 16)) << l;
		}
		lines++;
	}
	EXPECT_EQ(fp.process.map.cache.address_length, lines);
	// Every file mapping of this test program opened and holds this program's
	// architecture.
	struct vx_pmap_iterator it;
	ASSERT_TRUE(vx_pmap_iterator_init(&it, &fp.process, 0, VX_PMAP_FILE | VX_PMAP_UNIQUE));
	struct vx_pmap_iterator_entry entry;
	vx_pmap_iterator_entry_init(&entry);
	std::set<std::string> objects;
	while (vx_pmap_iterator_next(&it, &entry, &fp.error) == VX_PMAP_ITER_OK) {
		EXPECT_TRUE(objects.insert(entry.path).second) << "each object once: " << entry.path;
		if (entry.bf != nullptr) {
			EXPECT_EQ(vx_bf_get_arch_type(entry.bf), VX_ARCH_T_X86_64);
		}
	}
	EXPECT_TRUE(objects.count(fs::read_symlink("/proc/self/exe").string()));
	EXPECT_NE(vx_process_symbol_lookup(&fp.process, "malloc"), nullptr);
	EXPECT_EQ(vx_process_symbol_lookup(&fp.process, "no_such_symbol_anywhere"), nullptr);
}

TEST(Pmap, WrongArchitectureIsReportedOnceAndNeverOpened)
{
	TempDir dir;
	fs::path lib = dir / "libarm.so";
	ASSERT_TRUE(compile("clang-14", "int f(void) { return 1; }\n",
	    "--target=aarch64-linux-gnu -fPIC -shared -nostdlib -fuse-ld=lld", lib));
	FakeTarget fake(427003);
	fake.maps(line(0x10000, 0x11000, "r-xp", 0, lib.string()) + line(0x11000, 0x12000, "r--p", 0x1000, lib.string()));
	FakeProcess fp(fake);
	ASSERT_TRUE(fp.attached);
	LogCapture log;
	EXPECT_EQ(vx_pmap_bf_addr(&fp.process.map, 0x10000), nullptr);
	EXPECT_EQ(vx_pmap_bf_addr(&fp.process.map, 0x11000), nullptr);
	EXPECT_EQ(vx_pmap_bf_path(&fp.process.map, lib.c_str(), nullptr), nullptr);
	std::string want = lib.string() + ": wrong arch type (aarch64) for the core (x86_64)";
	const std::string &text = LogCapture::text();
	size_t first = text.find(want);
	ASSERT_NE(first, std::string::npos) << text;
	EXPECT_EQ(text.find(want, first + 1), std::string::npos) << "reported once";
	EXPECT_TRUE(vx_pmap_asset_from_path(&fp.process.map, lib.c_str())->flags & VX_PMAP_ASSET_F_UNUSABLE);
	// The same map read as an AArch64 process opens it.
	FakeTarget arm(427004);
	arm.arch(&aarch64_arch);
	arm.maps(line(0x10000, 0x11000, "r-xp", 0, lib.string()));
	FakeProcess fp2(arm);
	ASSERT_TRUE(fp2.attached);
	EXPECT_NE(vx_pmap_bf_addr(&fp2.process.map, 0x10000), nullptr);
}

TEST(Pmap, SysrootAndSymbCompanions)
{
	TempDir dir;
	fs::path root = fs::canonical(dir.path()) / "root";
	fs::create_directories(root / "lib");
	fs::path built = make_lib(dir, "built.so");
	// /lib/x.so exists only as its ".symb" companion under the sysroot.
	fs::copy_file(built, root / "lib" / "x.so.symb");
	// /lib/y.so exists under the sysroot; /lib/z.so nowhere.
	fs::copy_file(built, root / "lib" / "y.so");
	// Outside the sysroot, only with the fallback.
	fs::path outside = fs::canonical(dir.path()) / "outside.so";
	fs::copy_file(built, outside);
	FakeTarget fake(427005);
	fake.maps(line(0x10000, 0x11000, "r-xp", 0, "/lib/x.so") + line(0x20000, 0x21000, "r-xp", 0, "/lib/y.so") +
	    line(0x30000, 0x31000, "r-xp", 0, "/lib/z.so") + line(0x40000, 0x41000, "r-xp", 0, outside.string()));
	for (bool fallback : {false, true}) {
		SCOPED_TRACE(fallback);
		vx_process_options o{};
		o.map_path = root.c_str();
		o.map_path_fallback = fallback;
		FakeProcess fp(fake, &o);
		ASSERT_TRUE(fp.attached) << vx_error_message(&fp.error);
		vx_pmap *map = &fp.process.map;
		const struct {
			const char *path;
			uint32_t flags;
			std::string resolved;
			bool opens;
		} cases[] = {
		    {"/lib/x.so", VX_PMAP_ASSET_F_SYSROOT | VX_PMAP_ASSET_F_SYMB, (root / "lib" / "x.so.symb").string(), true},
		    {"/lib/y.so", VX_PMAP_ASSET_F_SYSROOT, (root / "lib" / "y.so").string(), true},
		    {"/lib/z.so", VX_PMAP_ASSET_F_UNUSABLE, "", false},
		    {outside.c_str(), fallback ? 0u : uint32_t{VX_PMAP_ASSET_F_UNUSABLE}, "", fallback},
		};
		for (const auto &c : cases) {
			SCOPED_TRACE(c.path);
			vx_pmap_asset *asset = vx_pmap_asset_from_path(map, c.path);
			ASSERT_NE(asset, nullptr);
			EXPECT_EQ(asset->flags, c.flags);
			EXPECT_EQ(asset->resolved_path != nullptr ? std::string(asset->resolved_path) : "", c.resolved);
			vx_bf *bf = vx_pmap_bf(asset);
			EXPECT_EQ(bf != nullptr, c.opens);
			if (bf != nullptr && !c.resolved.empty()) {
				EXPECT_EQ(std::string(bf->path), c.resolved) << "no second sysroot prefix";
			}
		}
	}
}

TEST(Pmap, NamesAliasesAndSymbols)
{
	TempDir dir;
	fs::path base = fs::canonical(dir.path());
	fs::path libc = base / "libc.so.6";
	fs::copy_file(make_lib(dir, "built.so"), libc);
	fs::path real = base / "libreal.so";
	fs::copy_file(libc, real);
	fs::create_symlink("libreal.so", base / "liblink.so");
	FakeTarget fake(427006);
	fake.maps(line(0x7f0000000000, 0x7f0000001000, "r-xp", 0, libc.string()) +
	    line(0x7f0000010000, 0x7f0000011000, "r-xp", 0, real.string()));
	FakeProcess fp(fake);
	ASSERT_TRUE(fp.attached);
	vx_pmap *map = &fp.process.map;
	vx_pmap_asset *c_asset = vx_pmap_asset_from_path(map, libc.c_str());
	// Base names: exact, partial, "lib" + name.
	const struct {
		const char *name;
		uint32_t flags;
		vx_pmap_asset *want;
	} names[] = {
	    {"libc.so.6", 0, c_asset}, {"c", 0, nullptr}, {"c", VX_PMAP_NAME_PARTIAL, c_asset},
	    {"libc", VX_PMAP_NAME_PARTIAL, c_asset}, {"d", VX_PMAP_NAME_PARTIAL, nullptr},
	    {libc.c_str(), 0, c_asset}, {"/libc.so.6", 0, nullptr},
	};
	for (const auto &n : names)
		EXPECT_EQ(vx_pmap_asset_name(map, n.name, n.flags), n.want) << n.name << " " << n.flags;
	const char *mapped = nullptr;
	EXPECT_NE(vx_pmap_bf_name(map, "c", VX_PMAP_NAME_PARTIAL, &mapped), nullptr);
	EXPECT_STREQ(mapped, libc.c_str());

	// Alias search: by prefix, and through a symlink next to a mapped file.
	LogCapture log;
	EXPECT_EQ(vx_pmap_alias_bf(map, "/abs/libc.so"), nullptr);
	EXPECT_TRUE(LogCapture::contains("Alias search on absolute path."));
	vx_bf *by_prefix = vx_pmap_alias_bf(map, "libc.so");
	ASSERT_NE(by_prefix, nullptr);
	EXPECT_EQ(c_asset->ref, 2u) << "the alias is one more key";
	EXPECT_EQ(vx_pmap_bf_path(map, "libc.so", nullptr), by_prefix);
	vx_pmap_asset *real_asset = vx_pmap_asset_from_path(map, real.c_str());
	vx_bf *by_link = vx_pmap_alias_bf(map, "liblink.so");
	ASSERT_NE(by_link, nullptr);
	EXPECT_TRUE(LogCapture::contains("Attempt: liblink.so -> " + real.string())) << LogCapture::text();
	EXPECT_EQ(vx_pmap_bf(real_asset), by_link);
	EXPECT_EQ(vx_pmap_alias_bf(map, "libnothing.so"), nullptr);
	// The iterator of distinct objects does not repeat aliased ones.
	struct vx_pmap_iterator it;
	vx_pmap_iterator_init(&it, &fp.process, 0, VX_PMAP_FILE | VX_PMAP_UNIQUE);
	struct vx_pmap_iterator_entry entry;
	vx_pmap_iterator_entry_init(&entry);
	int objects = 0;
	while (vx_pmap_iterator_next(&it, &entry, &fp.error) == VX_PMAP_ITER_OK)
		objects++;
	EXPECT_EQ(objects, 2);

	// Symbols: by object name, and across every opened file; the address
	// carries the load bias (the library is linked at 0).
	vx_bf *host = nullptr;
	const char *path = nullptr;
	uint64_t address = 0;
	vx_bf_symbol *sym = vx_pmap_symbol_name(map, "c", "foo_value", &path, &host, &address);
	ASSERT_NE(sym, nullptr);
	EXPECT_EQ(host, by_prefix);
	EXPECT_EQ(address, sym->address + 0x7f0000000000);
	EXPECT_EQ(path, nullptr) << "set only by the search without an object";
	sym = vx_pmap_symbol_name(map, nullptr, "foo", &path, &host, &address);
	ASSERT_NE(sym, nullptr);
	EXPECT_NE(path, nullptr);
	EXPECT_EQ(vx_pmap_symbol_name(map, "nothing", "foo", &path, &host, &address), nullptr);
	EXPECT_EQ(host, nullptr);
	EXPECT_EQ(vx_os_pmap_alias("foo"), nullptr);
}

// Replacing a file keeps the old one open until the map goes; releasing the
// map closes every file once, however many mappings and aliases name it.
TEST(Pmap, AliasSetAndRelease)
{
	TempDir dir;
	fs::path base = fs::canonical(dir.path());
	fs::path lib = base / "libfoo.so";
	fs::copy_file(make_lib(dir, "built.so"), lib);
	fs::path other = base / "libother.so";
	fs::copy_file(lib, other);
	size_t before = open_fds();
	{
		FakeTarget fake(427007);
		fake.maps(line(0x10000, 0x11000, "r-xp", 0, lib.string()) + line(0x11000, 0x12000, "r--p", 0x1000, lib.string()) +
		    line(0x12000, 0x13000, "rw-p", 0x2000, lib.string()));
		FakeProcess fp(fake);
		ASSERT_TRUE(fp.attached);
		vx_pmap *map = &fp.process.map;
		vx_bf *old = vx_pmap_bf_addr(map, 0x10000);
		ASSERT_NE(old, nullptr);
		EXPECT_GT(open_fds(), before) << "an opened file holds a descriptor";
		ASSERT_NE(vx_pmap_alias_bf(map, "libfoo"), nullptr);
		EXPECT_EQ(vx_pmap_asset_from_path(map, lib.c_str())->ref, 4u);
		LogCapture log;
		EXPECT_FALSE(vx_pmap_alias_set(map, "/not/mapped", other.c_str()));
		EXPECT_TRUE(LogCapture::contains("No pmap asset matching name /not/mapped"));
		EXPECT_FALSE(vx_pmap_alias_set(map, lib.c_str(), (base / "missing.so").c_str()));
		EXPECT_TRUE(LogCapture::contains("Failed to open alias file"));
		ASSERT_TRUE(vx_pmap_alias_set(map, lib.c_str(), other.c_str()));
		vx_bf *now = vx_pmap_bf_addr(map, 0x11000);
		ASSERT_NE(now, nullptr);
		EXPECT_NE(now, old);
		EXPECT_STREQ(now->path, other.c_str());
		EXPECT_EQ(now->map, 0x10000u);
		// The replaced file is still whole.
		EXPECT_STREQ(old->path, lib.c_str());
		EXPECT_NE(vx_bf_symbol_name_get(old, "foo"), nullptr);
	}
	EXPECT_EQ(open_fds(), before) << "every file of the map was closed";
}

TEST(Pmap, IteratorReadsChunksOfAnonymousMappings)
{
	FakeTarget fake(427008);
	std::vector<uint8_t> heap(4096);
	for (size_t i = 0; i < heap.size(); i++)
		heap[i] = static_cast<uint8_t>(i);
	fake.memory(0x600000, heap);
	fake.memory(0x601000, std::vector<uint8_t>(32, 0xab));
	fake.maps(line(0x600000, 0x601000, "rw-p", 0, "[heap]") + line(0x601000, 0x601020, "rw-p", 0, "") +
	    line(0x602000, 0x603000, "---p", 0, "") + line(0x7ff000, 0x800000, "r--p", 0, "[vvar]") +
	    line(0xff600000, 0xff601000, "--xp", 0, "[vsyscall]") + line(0x900000, 0x901000, "r--p", 0, "/nowhere/lib.so"));
	FakeProcess fp(fake);
	ASSERT_TRUE(fp.attached);
	struct vx_pmap_iterator it;
	ASSERT_TRUE(vx_pmap_iterator_init(&it, &fp.process, 64, VX_PMAP_FILE | VX_PMAP_ANON | VX_PMAP_READ_CHUNK));
	struct vx_pmap_iterator_entry entry;
	vx_pmap_iterator_entry_init(&entry);
	struct Seen {
		uint64_t base;
		size_t chunk;
	};
	std::vector<Seen> seen;
	uint64_t reads_before = fake.reads;
	while (vx_pmap_iterator_next(&it, &entry, &fp.error) == VX_PMAP_ITER_OK) {
		seen.push_back({entry.base, entry.chunk_size});
		if (entry.base == 0x600000) {
			EXPECT_EQ(memcmp(entry.chunk, heap.data(), 64), 0);
		}
	}
	free(entry.chunk);
	const Seen want[] = {{0x600000, 64}, {0x601000, 32}, {0x602000, 0}, {0x7ff000, 64}, {0x900000, 64}, {0xff600000, 0}};
	ASSERT_EQ(seen.size(), std::size(want));
	for (size_t i = 0; i < seen.size(); i++) {
		EXPECT_EQ(seen[i].base, want[i].base) << i;
		EXPECT_EQ(seen[i].chunk, want[i].chunk) << i;
	}
	EXPECT_EQ(fake.reads - reads_before, 2u) << "[vvar] and [vsyscall] are not read";
	// A chunk that cannot be read is an error, and the walk does not advance.
	fake.fail_reads(0x600000, 0x600001);
	vx_pmap_iterator_init(&it, &fp.process, 64, VX_PMAP_ANON | VX_PMAP_READ_CHUNK);
	vx_pmap_iterator_entry_init(&entry);
	LogCapture log;
	EXPECT_EQ(vx_pmap_iterator_next(&it, &entry, &fp.error), VX_PMAP_ITER_ERROR);
	EXPECT_EQ(vx_pmap_iterator_next(&it, &entry, &fp.error), VX_PMAP_ITER_ERROR);
	EXPECT_TRUE(LogCapture::contains("Unable to read address 0x600000"));
	free(entry.chunk);
	EXPECT_EQ(vx_pmap_align_end_addr(0x600fff), 0x601000u);
	EXPECT_EQ(vx_pmap_align_end_addr(0x600ffe), 0x600000u);
}

} // namespace

namespace {

// The segment map of a dead process opens its path entries through the
// memory map's assets.
TEST(Pmap, SegmentMapPathEntriesOpenThroughTheMap)
{
	TempDir dir;
	fs::path lib = fs::canonical(make_lib(dir, "libseg.so"));
	FakeTarget fake(427009);
	fake.maps(line(0x7f0000000000, 0x7f0000001000, "r-xp", 0, lib.string()));
	FakeProcess fp(fake);
	ASSERT_TRUE(fp.attached);
	vx_mm mm;
	ASSERT_TRUE(vx_mm_init(&mm, &fp.process.map, 2));
	vx_error error{};
	ASSERT_TRUE(vx_mm_insert_path(&mm, lib.c_str(), 0x5000, 0x6000, 0, 0x100, &error));
	ASSERT_TRUE(vx_mm_insert_path(&mm, "/not/mapped.so", 0x7000, 0x8000, 0, 0x100, &error));
	uint8_t bytes[16];
	ASSERT_EQ(vx_mm_read(&mm, 0x5000, bytes, sizeof bytes, &error), 16) << vx_error_message(&error);
	std::vector<uint8_t> file = read_file(lib);
	EXPECT_EQ(memcmp(bytes, file.data(), sizeof bytes), 0);
	vx_bf *bf = mm.entries[0].bf;
	EXPECT_EQ(bf, vx_pmap_bf_path(&fp.process.map, lib.c_str(), nullptr));
	EXPECT_EQ(vx_mm_read(&mm, 0x7000, bytes, 1, &error), -1);
	vx_mm_deinit(&mm);
	// The process's backing files come from the same map.
	EXPECT_EQ(vx_process_backing_file(&fp.process, 0x7f0000000010), bf);
	const char *resolved = nullptr;
	EXPECT_EQ(vx_process_backing_file_path(&fp.process, lib.c_str(), &resolved), bf);
	EXPECT_STREQ(resolved, lib.c_str());
	EXPECT_EQ(vx_process_backing_file(&fp.process, 0x10), nullptr);
}

} // namespace
