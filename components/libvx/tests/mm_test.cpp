// The segment memory map: reads answered from file windows with zero fill,
// entry lookup after unsorted inserts, failures that stick, and a real core
// file read back as gdb reads it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "vx/bf.h"
#include "vx/mm.h"
#include "vx/vx.h"

namespace fs = std::filesystem;
using vxi::test::quote;
using vxi::test::run;
using vxi::test::TempDir;

namespace {

bool init_library()
{
	static bool ok = [] {
		vx_config config{};
		config.random.set = true;
		config.random.seed = 11;
		return vx_init(&config);
	}();
	return ok;
}

std::vector<std::string> logged;

void capture_log(uint32_t, const char *format, ...)
{
	char line[512];
	va_list args;
	va_start(args, format);
	vsnprintf(line, sizeof line, format, args);
	va_end(args);
	logged.emplace_back(line);
}

// Routes error messages to `logged` while alive.
struct LogCapture {
	vx_config saved = vx_global_config;
	LogCapture()
	{
		logged.clear();
		vx_global_config.log_mask = VX_LOG_ERROR;
		vx_global_config.log = capture_log;
	}
	~LogCapture() { vx_global_config = saved; }
};

// A real file to back the entries: a small compiled program, opened through
// the binary-file layer, whose bytes the expectations are taken from.
class MmFile : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(init_library());
		path = work / "backing";
		ASSERT_TRUE(vxi::test::compile("gcc", "int main(void) { return 0; }\n", "-O0", path));
		bytes = vxi::test::read_file(path);
		bf = vx_bf_open(path.c_str(), 0, 0);
		ASSERT_NE(bf, nullptr);
		ASSERT_TRUE(vx_mm_init(&mm, nullptr, 0));
	}
	void TearDown() override
	{
		vx_mm_deinit(&mm);
		if (bf != nullptr)
			vx_bf_close(bf);
	}
	std::vector<uint8_t> file(size_t offset, size_t length, size_t zeros = 0)
	{
		std::vector<uint8_t> v(bytes.begin() + offset, bytes.begin() + offset + length);
		v.resize(length + zeros, 0);
		return v;
	}
	void insert(uint64_t start, uint64_t end, size_t offset, size_t data_size)
	{
		vx_error error{};
		ASSERT_TRUE(vx_mm_insert_bf(&mm, bf, start, end, offset, data_size, &error)) << error.message;
	}
	TempDir work;
	fs::path path;
	std::vector<uint8_t> bytes;
	vx_bf *bf = nullptr;
	vx_mm mm{};
};

struct ReadCase {
	const char *what;
	uint64_t address;
	size_t length;
	const char *error; // null: success
	uint64_t detail;
	std::vector<uint8_t> expected;
};

} // namespace

TEST_F(MmFile, ReadTable)
{
	const uint64_t page = vx_md_pagesize();
	ASSERT_GT(bytes.size(), page + 0x40);
	// Inserted out of order; the first read sorts them.
	insert(0x9000, 0x9000 + 2 * page, 0, page + 0x10); // a window of a page or more
	insert(0x1100, 0x1200, 0x200, 0x100);               // all of its range in the file
	insert(0x1000, 0x1100, 0x10, 0x80);                 // only its first half in the file
	insert(0x5000, 0x6000, 0, 0);                       // nothing in the file

	const ReadCase cases[] = {
	    {"inside the file data", 0x1008, 16, nullptr, 0, file(0x18, 16)},
	    {"straddling data_size: data then zeros", 0x1078, 16, nullptr, 0, file(0x88, 8, 8)},
	    {"past the data: zeros", 0x10c0, 32, nullptr, 0, std::vector<uint8_t>(32, 0)},
	    {"up to the last byte of an entry", 0x11f0, 16, nullptr, 0, file(0x2f0, 16)},
	    {"entry without file data", 0x5800, 8, nullptr, 0, std::vector<uint8_t>(8, 0)},
	    {"mapped window, straddling its data", 0x9000 + page, 32, nullptr, 0, file(page, 16, 16)},
	    {"first entry inserted last", 0x1000, 4, nullptr, 0, file(0x10, 4)},
	    {"empty read", 0x1000, 0, nullptr, 0, {}},
	    {"spanning two adjacent entries", 0x10f8, 16, "read spans memory map entries", 0, {}},
	    {"one byte past an entry", 0x11ff, 2, "read spans memory map entries", 0, {}},
	    {"in a gap", 0x2000, 4, "failed to find memory map entry", 0x2000, {}},
	    {"at an entry's end", 0x1200, 1, "failed to find memory map entry", 0x1200, {}},
	    {"below every entry", 0x10, 1, "failed to find memory map entry", 0x10, {}},
	};
	for (const ReadCase &c : cases) {
		std::vector<uint8_t> buffer(c.length + 1, 0xee);
		vx_error error{};
		ssize_t n = vx_mm_read(&mm, c.address, buffer.data(), c.length, &error);
		if (c.error == nullptr) {
			EXPECT_EQ(n, static_cast<ssize_t>(c.length)) << c.what << ": " << vx_error_message(&error);
			buffer.pop_back();
			EXPECT_EQ(buffer, c.expected) << c.what;
		} else {
			EXPECT_EQ(n, -1) << c.what;
			EXPECT_STREQ(error.message, c.error) << c.what;
			EXPECT_EQ(error.error, c.detail) << c.what;
			EXPECT_EQ(buffer.back(), 0xee) << c.what << ": wrote past the request";
		}
	}
}

// Many entries inserted scrambled (several cycles of the sorting
// permutation, entries already in place among them): each keeps its own
// range, window and path after the first read sorts them.
TEST_F(MmFile, ScrambledEntriesKeepTheirData)
{
	constexpr uint64_t kCount = 64;
	ASSERT_GE(bytes.size(), kCount * 0x10 + 8);
	vx_error error{};
	for (uint64_t i = 0; i < kCount; i++) {
		uint64_t k = (i * 37 + 11) % kCount;
		if (k % 5 == 0) {
			std::string path = "/nonexistent/segment-" + std::to_string(k);
			ASSERT_TRUE(vx_mm_insert_path(&mm, path.c_str(), k * 0x1000, k * 0x1000 + 0x100, 0, 0x10, &error));
		} else {
			insert(k * 0x1000, k * 0x1000 + 0x100, k * 0x10, 0x10);
		}
	}
	for (uint64_t k = 0; k < kCount; k++) {
		SCOPED_TRACE(k);
		std::vector<uint8_t> buffer(8);
		ssize_t n = vx_mm_read(&mm, k * 0x1000 + 4, buffer.data(), buffer.size(), &error);
		if (k % 5 == 0) {
			// A path entry whose file does not open.
			EXPECT_EQ(n, -1);
			continue;
		}
		ASSERT_EQ(n, 8) << vx_error_message(&error);
		EXPECT_EQ(buffer, file(k * 0x10 + 4, 8));
	}
	// The file's entries read through one mapping of the whole file.
	ASSERT_EQ(mm.whole_bf, bf);
	for (uint64_t k = 0; k < kCount; k++) {
		const vx_mm_entry &e = mm.entries[k];
		if (k % 5 != 0) {
			EXPECT_EQ(e.data.mmap.region, nullptr);
			EXPECT_EQ(static_cast<const uint8_t *>(e.data.data.address),
			    static_cast<const uint8_t *>(mm.whole.data.address) + e.offset);
		}
		EXPECT_EQ(e.start, k * 0x1000);
		EXPECT_EQ(e.offset, k % 5 == 0 ? 0 : k * 0x10);
		EXPECT_EQ(std::string(e.path), k % 5 == 0 ? "/nonexistent/segment-" + std::to_string(k) : "");
	}
}

TEST_F(MmFile, RangeArithmeticDoesNotWrap)
{
	const uint64_t top = UINT64_MAX - 0xfff;
	insert(top, UINT64_MAX, 0, 0x100);
	uint8_t buffer[64];
	vx_error error{};
	// top + 0xff0 + 0x20 wraps past zero: still a read beyond the entry.
	EXPECT_EQ(vx_mm_read(&mm, top + 0xff0, buffer, 0x20, &error), -1);
	EXPECT_STREQ(error.message, "read spans memory map entries");
	error = {};
	EXPECT_EQ(vx_mm_read(&mm, top + 0x10, buffer, SIZE_MAX, &error), -1);
	EXPECT_STREQ(error.message, "read spans memory map entries");
	EXPECT_EQ(vx_mm_read(&mm, top + 0xfe0, buffer, 0x1f, &error), 0x1f);
}

TEST_F(MmFile, DataBeyondTheFileFailsForGood)
{
	const size_t size = bytes.size();
	const struct {
		const char *what;
		size_t offset;
		size_t data_size;
	} cases[] = {
	    {"data runs one byte past the file", size - 8, 9},
	    {"offset plus size wraps", SIZE_MAX - 1, 4},
	    {"offset past the file", size + 1, 1},
	    // No file data is no exemption: the window must still lie in the file.
	    {"no file data, offset past the file", size + 1, 0},
	};
	uint64_t start = 0x100000;
	for (const auto &c : cases) {
		insert(start, start + 0x100, c.offset, c.data_size);
		for (int attempt = 0; attempt < 2; attempt++) {
			uint8_t buffer[4];
			vx_error error{};
			EXPECT_EQ(vx_mm_read(&mm, start, buffer, sizeof buffer, &error), -1) << c.what;
			EXPECT_STREQ(error.message, "failed to load memory map entry") << c.what;
		}
		start += 0x100;
	}
	// A file window ending exactly at the end of the file is fine.
	insert(start, start + 0x100, size - 8, 8);
	uint8_t buffer[8];
	vx_error error{};
	EXPECT_EQ(vx_mm_read(&mm, start, buffer, 8, &error), 8);
	EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 8), file(size - 8, 8));
}

// Windows of a page or more are mappings of the file: the map owns them,
// and releasing the map unmaps them while the file itself stays open.
TEST_F(MmFile, DeinitUnmapsItsWindows)
{
	const uint64_t page = vx_md_pagesize();
	ASSERT_GT(bytes.size(), page);
	auto file_mapped = [&] {
		std::ifstream maps("/proc/self/maps");
		std::string real = fs::canonical(path).string(), line;
		while (std::getline(maps, line))
			if (line.size() >= real.size() && line.compare(line.size() - real.size(), real.size(), real) == 0)
				return true;
		return false;
	};
	ASSERT_FALSE(file_mapped());
	insert(0x10000, 0x10000 + 2 * page, 0, page);
	uint8_t b[4];
	vx_error error{};
	ASSERT_EQ(vx_mm_read(&mm, 0x10000, b, sizeof b, &error), 4);
	EXPECT_TRUE(file_mapped());
	vx_mm_deinit(&mm);
	EXPECT_FALSE(file_mapped());
	EXPECT_EQ(mm.entries, nullptr);
	EXPECT_EQ(mm.n_entry, 0u);
}

TEST_F(MmFile, GrowsFromNothing)
{
	for (uint32_t i = 0; i < 5; i++)
		insert(0x1000 * (5 - i), 0x1000 * (5 - i) + 0x10, i, 1);
	EXPECT_EQ(mm.n_entry, 5u);
	EXPECT_EQ(mm.capacity, 8u);
	for (uint32_t i = 0; i < 5; i++) {
		uint8_t b = 0;
		vx_error error{};
		ASSERT_EQ(vx_mm_read(&mm, 0x1000 * (5 - i), &b, 1, &error), 1);
		EXPECT_EQ(b, bytes[i]);
	}
}

// The file of a path entry cannot be opened (no process map holds it): the
// entry fails once and for good, also when the file holds none of its data.
TEST(Mm, PathEntryFailsOnceAndStaysFailed)
{
	ASSERT_TRUE(init_library());
	for (size_t data_size : {size_t{0x100}, size_t{0}}) {
		SCOPED_TRACE(data_size);
		vx_mm mm;
		ASSERT_TRUE(vx_mm_init(&mm, nullptr, 2));
		vx_error error{};
		ASSERT_TRUE(vx_mm_insert_path(&mm, "/lib/x86_64-linux-gnu/libc.so.6", 0x1000, 0x2000, 0, data_size, &error));
		LogCapture capture;
		for (int attempt = 0; attempt < 3; attempt++) {
			uint8_t b = 0xee;
			error = {};
			EXPECT_EQ(vx_mm_read(&mm, 0x1000, &b, 1, &error), -1);
			EXPECT_STREQ(error.message, "failed to load memory map entry");
			EXPECT_EQ(error.error, 0u);
			EXPECT_EQ(b, 0xee);
		}
		ASSERT_EQ(logged.size(), 1u) << "the open is tried once";
		EXPECT_NE(logged[0].find(":[vx_mm_read] "), std::string::npos) << logged[0];
		EXPECT_NE(logged[0].find("Failed to load bf /lib/x86_64-linux-gnu/libc.so.6 from process map"),
		    std::string::npos)
		    << logged[0];
		vx_mm_deinit(&mm);
	}
}

TEST(Mm, PathLengthLimit)
{
	vx_mm mm;
	ASSERT_TRUE(vx_mm_init(&mm, nullptr, 1));
	vx_error error{};
	std::string longest(VX_BF_PATH_MAX - 1, 'p');
	EXPECT_TRUE(vx_mm_insert_path(&mm, longest.c_str(), 0, 1, 0, 1, &error));
	EXPECT_EQ(std::string(mm.entries[0].path), longest);
	std::string too_long(VX_BF_PATH_MAX, 'p');
	EXPECT_FALSE(vx_mm_insert_path(&mm, too_long.c_str(), 0, 1, 0, 1, &error));
	EXPECT_STREQ(error.message, "memory path exceeds maximum length");
	EXPECT_EQ(error.error, 4096u);
	EXPECT_EQ(mm.n_entry, 1u);
	vx_mm_deinit(&mm);
}

namespace {

const char *const core_program = R"(
#include <stdio.h>
#include <string.h>
#include <unistd.h>
static const char message[] = "read only, from the executable";
static char changed[32] = "before the run";
int main(void)
{
	strcpy(changed, "written while running");
	printf("%p %p\n", (void *)message, (void *)changed);
	fflush(stdout);
	pause();
	return message[0] + changed[0];
}
)";

// The string gdb prints for x/s at an address of a core.
std::string gdb_string(const fs::path &program, const fs::path &core, uint64_t address)
{
	char expr[64];
	snprintf(expr, sizeof expr, "x/s %#llx", static_cast<unsigned long long>(address));
	vxi::test::RunResult r = run("gdb -nx -batch -ex " + quote(expr) + " " + quote(program.string()) + " " +
	    quote(core.string()) + " 2>/dev/null | tail -1");
	size_t open = r.out.find('"'), close = r.out.rfind('"');
	if (open == std::string::npos || close == open)
		return "<gdb printed: " + r.out + ">";
	return r.out.substr(open + 1, close - open - 1);
}

uint64_t nm_address(const fs::path &program, const std::string &symbol)
{
	vxi::test::RunResult r = run("nm " + quote(program.string()) + " | awk '$3 == \"" + symbol + "\" {print $1}'");
	return std::stoull(r.out, nullptr, 16);
}

struct Range {
	uint64_t start, end;
};

bool overlaps(const std::vector<Range> &taken, uint64_t start, uint64_t end)
{
	for (const Range &r : taken)
		if (start < r.end && r.start < end)
			return true;
	return false;
}

} // namespace

TEST(MmCore, ReadsWhatGdbReads)
{
	ASSERT_TRUE(init_library());
	if (!vxi::test::have_tool("gcore") || !vxi::test::have_tool("gdb"))
		GTEST_SKIP() << "gdb's gcore is not installed";
	TempDir work;
	fs::path program = work / "sleeper";
	ASSERT_TRUE(vxi::test::compile("gcc", core_program, "-g -O0", program));
	fs::path out = work / "out", pidfile = work / "pid";
	run(quote(program.string()) + " >" + quote(out.string()) + " & echo $! >" + quote(pidfile.string()));
	pid_t pid = 0;
	std::ifstream(pidfile) >> pid;
	ASSERT_GT(pid, 0);
	std::string message_text, changed_text;
	for (int i = 0; i < 100; i++) {
		std::ifstream in(out);
		if (in >> message_text >> changed_text)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	fs::path core_base = work / "core";
	vxi::test::RunResult g = run("gcore -o " + quote(core_base.string()) + " " + std::to_string(pid));
	kill(pid, SIGKILL);
	ASSERT_FALSE(changed_text.empty()) << "the program printed nothing";
	fs::path core = core_base;
	core += "." + std::to_string(pid);
	if (!fs::exists(core))
		GTEST_SKIP() << "gcore could not dump the process (ptrace refused?): " << g.err;

	const uint64_t message = std::stoull(message_text, nullptr, 16);
	const uint64_t changed = std::stoull(changed_text, nullptr, 16);
	const uint64_t bias = message - nm_address(program, "message");

	vx_bf *core_bf = vx_bf_open(core.c_str(), 0, 0);
	vx_bf *exe_bf = vx_bf_open(program.c_str(), 0, 0);
	ASSERT_NE(core_bf, nullptr);
	ASSERT_NE(exe_bf, nullptr);

	// The core's dumped segments first, then the executable's segments the
	// core left out, as a core target completes a dead process.
	vx_mm mm;
	ASSERT_TRUE(vx_mm_init(&mm, nullptr, 4));
	std::vector<Range> taken;
	vx_error error{};
	vx_bf_map_iterator it;
	vx_bf_map map;
	ASSERT_TRUE(vx_bf_map_iterator_init(&it, core_bf, nullptr));
	while (vx_bf_map_iterator_next(&it, &map) == VX_BF_ITER_OK) {
		if (map.data_size == 0)
			continue;
		ASSERT_TRUE(vx_mm_insert_bf(&mm, core_bf, map.start, map.end, map.offset, map.data_size, &error));
		taken.push_back({map.start, map.end});
	}
	vx_bf_map_iterator_deinit(&it);
	ASSERT_TRUE(vx_bf_map_iterator_init(&it, exe_bf, nullptr));
	while (vx_bf_map_iterator_next(&it, &map) == VX_BF_ITER_OK) {
		if (overlaps(taken, bias + map.start, bias + map.end))
			continue;
		ASSERT_TRUE(vx_mm_insert_bf(&mm, exe_bf, bias + map.start, bias + map.end, map.offset, map.data_size,
		    &error));
	}
	vx_bf_map_iterator_deinit(&it);

	for (uint64_t address : {message, changed}) {
		std::string expected = gdb_string(program, core, address);
		std::vector<char> buffer(expected.size() + 1, 'x');
		error = {};
		ASSERT_EQ(vx_mm_read(&mm, address, buffer.data(), buffer.size(), &error),
		    static_cast<ssize_t>(buffer.size()))
		    << vx_error_message(&error);
		EXPECT_EQ(std::string(buffer.data()), expected);
		EXPECT_EQ(buffer.back(), '\0');
	}
	EXPECT_EQ(gdb_string(program, core, changed), "written while running");

	vx_mm_deinit(&mm);
	vx_bf_close(exe_bf);
	vx_bf_close(core_bf);
}
