// Start-up, logging, error texts and the random generator.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vx/asset.h"
#include "vx/internal/log.h"
#include "vx/vx.h"

namespace {

struct Logged {
	uint32_t level;
	std::string text;
};
std::vector<Logged> logged;

// Sink installed as vx_global_config.log; it formats into a 512-byte buffer, so vsnprintf
// truncates longer messages instead of overrunning them, then appends to the shared logged vector,
// which each test clears before use.
void capture(uint32_t level, const char *format, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, format);
	vsnprintf(buf, sizeof(buf), format, ap);
	va_end(ap);
	logged.push_back({level, buf});
}

// Set by raise_all on every call so the tests can build the expected line prefixes without
// hard-coding numbers.
int raise_all_line;

void raise_all(int value)
{
	// Records the line of the warning call; the error and debug calls sit on the next two lines,
	// so inserting or moving lines here shifts the expected prefixes in MaskLevelAndPrefixTable.
	raise_all_line = __LINE__ + 1;
	vx_log_warning("warn %d", value);
	vx_log_error("error %d", value);
	vx_log_debug("debug %d", value);
}

TEST(Logging, MaskLevelAndPrefixTable)
{
	struct Case {
		uint32_t mask;
		bool line_numbers;
		std::vector<std::string> want;
	};
	raise_all(0); // records the line of its first message
	const int line = raise_all_line;
	const std::string w = ":[raise_all:" + std::to_string(line) + "] warn 7\n";
	const std::string e = ":[raise_all:" + std::to_string(line + 1) + "] error 7\n";
	const std::string d = ":[raise_all:" + std::to_string(line + 2) + "] debug 7\n";
	// As the table encodes them, mask bit 1 selects the warning, 2 the error and 4 the debug
	// message, so 7 keeps all three and 8 keeps none; with line numbers off the prefix is just the
	// function name, e.g. mask 6 yields only the error and debug lines.
	const Case cases[] = {
	    {0, true, {}},
	    {1, true, {w}},
	    {2, true, {e}},
	    {4, true, {d}},
	    {7, true, {w, e, d}},
	    {6, false, {":[raise_all] error 7\n", ":[raise_all] debug 7\n"}},
	    {1, false, {":[raise_all] warn 7\n"}},
	    {8, true, {}},
	};
	for (const Case &c : cases) {
		// All three settings are rewritten for each case because vx_global_config is process-wide
		// and shared by every test in this binary.
		vx_global_config.log_mask = c.mask;
		vx_global_config.log_line_numbers = c.line_numbers;
		vx_global_config.log = capture;
		logged.clear();
		raise_all(7);
		std::vector<std::string> got;
		for (const Logged &l : logged)
			got.push_back(l.text);
		EXPECT_EQ(got, c.want) << "mask " << c.mask << " lines " << c.line_numbers;
		// Each message reaches the sink with its own level.
		for (const Logged &l : logged) {
			// Any level other than the three known values maps to a marker never found in the
			// text, which makes the expectation fail.
			const char *word = l.level == VX_LOG_WARNING ? "] warn "
			    : l.level == VX_LOG_ERROR ? "] error "
			    : l.level == VX_LOG_DEBUG ? "] debug "
			    : "(no such level)";
			EXPECT_NE(l.text.find(word), std::string::npos) << l.level << " " << l.text;
		}
	}
}

int formatted;
// Counts evaluations so a test can tell whether a log call's arguments were evaluated at all.
const char *counted(const char *s)
{
	formatted++;
	return s;
}

TEST(Logging, MaskedMessageIsNeverFormatted)
{
	vx_global_config.log_mask = VX_LOG_ERROR;
	vx_global_config.log = capture;
	formatted = 0;
	// With only the error bit in the mask, the debug call must skip evaluating its arguments, so
	// formatted stays 0; the error call evaluates them exactly once.
	vx_log_debug("%s", counted("x"));
	EXPECT_EQ(formatted, 0);
	vx_log_error("%s", counted("x"));
	EXPECT_EQ(formatted, 1);
}

TEST(Logging, DefaultsLogEverythingBeforeStartUp)
{
	EXPECT_EQ(vx_global_config.log_mask, UINT32_MAX);
	EXPECT_FALSE(vx_global_config.log_line_numbers);
	EXPECT_EQ(vx_global_config.log, &vx_log_default);
	testing::internal::CaptureStderr();
	vx_log_warning("before start %d", 1);
	// The default sink writes to stderr with a ":[function] " prefix and no line number; TestBody
	// is the name of the function gtest runs for this test.
	EXPECT_EQ(testing::internal::GetCapturedStderr(), ":[TestBody] before start 1\n");
}

TEST(Init, NullLogIsWrittenBackAndConfigCopied)
{
	vx_config config{};
	config.log_line_numbers = true;
	config.random.set = true;
	config.random.seed = 42;
	// A zeroed config comes back with its null log member set to vx_log_default, and its other
	// fields, including a mask of 0, are copied into the global config.
	ASSERT_TRUE(vx_init(&config));
	EXPECT_EQ(config.log, &vx_log_default);
	EXPECT_EQ(vx_global_config.log, &vx_log_default);
	EXPECT_EQ(vx_global_config.log_mask, 0u);
	EXPECT_TRUE(vx_global_config.log_line_numbers);
	EXPECT_EQ(vx_global_config.random.seed, 42u);
	// x & (x - 1) is zero only for powers of two, e.g. 4096 & 4095 = 0, so the page size must be a
	// power of two of at least 4096.
	EXPECT_GE(vx_md_pagesize(), 4096u);
	EXPECT_EQ(vx_md_pagesize() & (vx_md_pagesize() - 1), 0u);
}

TEST(Init, GivenSeedMakesEveryHashSeedReproducible)
{
	vx_config config{};
	config.random.set = true;
	config.random.seed = 5489;
	ASSERT_TRUE(vx_init(&config));
	// Start-up's own hash set (the asset object's) took the first draw.
	std::mt19937_64 ref(5489);
	// Because the asset object's hash set drew first, the reference's first output is that set's
	// seed, and the test's own draws line up from the second output on.
	EXPECT_EQ(vx_asset_monolithic_instance()->globals.loaded.seed, ref());
	for (int i = 0; i < 1000; i++)
		ASSERT_EQ(vx_misc_rand64(), ref()) << "draw " << i;
	// A second start-up is harmless: it reseeds and keeps the registries.
	ASSERT_TRUE(vx_init(&config));
	std::mt19937_64 again(5489);
	EXPECT_EQ(vx_misc_rand64(), again());
}

TEST(Init, SeedFromUrandomWhenNotSet)
{
	vx_config config{};
	ASSERT_TRUE(vx_init(&config));
	// The chance of a zero seed from /dev/urandom is 2^-64.
	EXPECT_NE(vx_global_config.random.seed, 0u);
}

TEST(Init, NullConfigLeavesDefaultsAndGeneratorUnseeded)
{
	// Without a config, start-up succeeds but leaves the generator unseeded, and every draw
	// returns 0.
	ASSERT_TRUE(vx_init(nullptr));
	EXPECT_EQ(vx_global_config.log_mask, UINT32_MAX);
	for (int i = 0; i < 400; i++)
		ASSERT_EQ(vx_misc_rand64(), 0u);
}

TEST(Random, MatchesStdMt19937_64AcrossSeedsAndRegenerations)
{
	// The seeds include 0 and all ones to cover both ends of the 64-bit range.
	for (uint64_t seed : {0ull, 1ull, 5489ull, 0xdeadbeefcafef00dull, ~0ull}) {
		vx_misc_init_rand_state(seed);
		std::mt19937_64 ref(seed);
		// 700 draws cross two regenerations of the 312 words.
		for (int i = 0; i < 700; i++)
			ASSERT_EQ(vx_misc_rand64(), ref()) << "seed " << seed << " draw " << i;
	}
}

TEST(Random, SeedFromUrandomFillsAllBytes)
{
	// A byte left unread stays 0 in every seed; one that is read is 0 in
	// all eight seeds with a chance of 2^-64.
	uint64_t any = 0, first = 0;
	for (int i = 0; i < 8; i++) {
		// Each seed starts at zero so that any byte the call leaves unwritten stays zero.
		uint64_t seed = 0;
		ASSERT_TRUE(vx_misc_get_rand_seed(&seed));
		if (i == 0)
			first = seed;
		else
			EXPECT_NE(seed, first);
		any |= seed;
	}
	// After the loop, any holds the OR of all eight seeds; a zero byte position means that byte
	// was never filled.
	for (int byte = 0; byte < 8; byte++)
		EXPECT_NE((any >> (8 * byte)) & 0xFF, 0u) << "byte " << byte;
}

TEST(Errors, MessageTable)
{
	struct Case {
		const char *message;
		uint64_t error;
		const char *want;
	};
	// Codes print as lowercase hex with a 0x prefix, except 0, which prints bare; a null message
	// gives an empty string whatever the code.
	const Case cases[] = {
	    {nullptr, 5, ""},
	    {"Short read.", 16, "Short read.: 0x10"},
	    {"zero", 0, "zero: 0"},
	    {"%s%n%x", 255, "%s%n%x: 0xff"}, // a message is never a format
	    {"big", UINT64_MAX, "big: 0xffffffffffffffff"},
	};
	for (const Case &c : cases) {
		vx_error e{c.message, c.error};
		EXPECT_STREQ(vx_error_message(&e), c.want);
	}
	EXPECT_STREQ(vx_error_message(nullptr), "");
}

TEST(Errors, StrerrorIsPerThread)
{
	// The text is copied at once because the returned buffer may be reused by a later call on the
	// same thread.
	std::string here = vx_strerror(EINVAL);
	EXPECT_EQ(here, strerror(EINVAL));
	std::string there;
	// A call on another thread must not disturb this thread's result, which the EINVAL check after
	// join confirms.
	std::thread t([&] { there = vx_strerror(ENOENT); });
	t.join();
	EXPECT_EQ(there, strerror(ENOENT));
	EXPECT_EQ(std::string(vx_strerror(EINVAL)), here);
	// An unknown error number still yields some nonempty text.
	EXPECT_FALSE(std::string(vx_strerror(123456)).empty());
}

} // namespace
