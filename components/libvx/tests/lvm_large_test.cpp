// Line lookup in a program with more than 8 MiB of code, where one bucket
// holds rows of several 64 KiB blocks: every row address, and a pc inside
// each row whose neighbours share its block, answers the row that the
// bucket-by-bucket search over the whole bucket answers.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "dwarf_test.h"
#include "fixture.h"
#include "vx/dwarf_lvm.h"
#include "vx/internal/bf.h"

using namespace vxi::test;

namespace {

constexpr int kFunctions = 500;
constexpr int kUnits = 4;
constexpr int kSections = 8;

// gcc -O2 inlines mix twice into each section of a function, so rows share
// addresses; the padding after each section makes the code 17 MiB without
// the compile time of that much C.
std::string unit_source(int unit)
{
	std::string s = "extern volatile long sink;\n"
			"static inline long mix(long a, long b) { long r = a * 31 + b; sink = r; return r ^ (r >> 7); }\n";
	for (int i = unit; i < kFunctions; i += kUnits) {
		s += "long f" + std::to_string(i) + "(long x)\n{\n\tlong y = x + " + std::to_string(i) + ";\n";
		for (int k = 0; k < kSections; k++) {
			s += "\tif (y & " + std::to_string(1 << k) + ")\n\t\ty = mix(mix(y, " + std::to_string(k) + "), " +
			     std::to_string(i % 97) + ");\n\telse\n\t\ty -= " + std::to_string(k) + ";\n";
			s += "\t__asm__ volatile(\".skip 4400, 0x90\");\n";
		}
		s += "\treturn y;\n}\n";
	}
	if (unit == 0)
		s += "volatile long sink;\nint main(int c, char **v) { (void)v; return (int)f0(c); }\n";
	return s;
}

class LvmLarge : public ::testing::Test {
protected:
	// Built once for the process: the units compile in parallel.
	static void SetUpTestSuite()
	{
		dir_ = new TempDir;
		std::string objects, jobs;
		for (int u = 0; u < kUnits; u++) {
			auto source = *dir_ / ("u" + std::to_string(u) + ".c");
			auto object = *dir_ / ("u" + std::to_string(u) + ".o");
			write_file(source, unit_source(u));
			jobs += "gcc -O2 -g -c -o " + quote(object.string()) + " " + quote(source.string()) + " & ";
			objects += " " + quote(object.string());
		}
		RunResult r = run(jobs + "wait");
		program_ = new std::filesystem::path(*dir_ / "large");
		r = run("gcc -o " + quote(program_->string()) + objects);
		ASSERT_EQ(r.status, 0) << r.err;
	}
	static void TearDownTestSuite()
	{
		delete program_;
		program_ = nullptr;
		delete dir_;
		dir_ = nullptr;
	}

	void SetUp() override
	{
		dwarf_test_start(VX_LOG_WARNING | VX_LOG_ERROR);
		ASSERT_NE(program_, nullptr);
		bf_ = vx_bf_open(program_->c_str(), 0, 0);
		ASSERT_NE(bf_, nullptr);
		vx_line line{};
		vx_bf_resolve_pc(bf_, 0, &line, 0);
		ASSERT_TRUE(bf_->state & VX_BF_STATE_LVM);
		ASSERT_EQ(bf_->lvm->vm.state, VX_DWARF_LVM_STATE_COMPLETED);
	}
	void TearDown() override
	{
		if (bf_ != nullptr)
			vx_bf_close(bf_);
	}

	static TempDir *dir_;
	static std::filesystem::path *program_;
	vx_bf *bf_ = nullptr;
};

TempDir *LvmLarge::dir_ = nullptr;
std::filesystem::path *LvmLarge::program_ = nullptr;

bool same_block(uint64_t a, uint64_t b)
{
	return (a >> 16) == (b >> 16);
}

// The bucket-by-bucket reference search: the buckets probed from the pc's own at
// triangular offsets, each sorted on its first visit; in a bucket, a binary
// search over all its rows whose bracket answers the lower row and whose
// exact hit answers the row, or for a caller frame the row before it.
const vx_line *reference_lookup(vx_dwarf_lvm *lvm, uint64_t rel, uint32_t flags)
{
	size_t h = (rel >> 16) & 127;
	for (size_t k = 0; k < 128; k++) {
		h = (h + k) % 128;
		vx_dwarf_lvm_bucket &bucket = lvm->lines[h];
		if (bucket.length == 0)
			continue;
		vx_dwarf_lvm_bucket_sort(&bucket);
		const vx_line *row = bucket.entry;
		size_t n = bucket.length, lo = 0, hi = n;
		while (hi > lo) {
			size_t mid = (lo + hi) / 2;
			if (mid < n - 1 && row[mid].address < rel && rel < row[mid + 1].address)
				return &row[mid];
			if (rel == row[mid].address) {
				// The last row at the address, or for a caller frame the
				// row below all of them.
				size_t first = mid, last = mid;
				while (first > 0 && row[first - 1].address == rel)
					first--;
				while (last + 1 < n && row[last + 1].address == rel)
					last++;
				return (flags & VX_DWARF_LVM_F_CALLER) && first > 0 ? &row[first - 1] : &row[last];
			}
			if (rel > row[mid].address)
				lo = mid + 1;
			else
				hi = mid;
		}
	}
	return nullptr;
}

// A row by its place in the table, as rows at one address differ only there
// or in their file and line.
std::string describe(const vx_dwarf_lvm *lvm, const vx_line *l)
{
	if (l == nullptr)
		return "none";
	for (size_t b = 0; b < VX_DWARF_LVM_BUCKETS; b++) {
		const vx_dwarf_lvm_bucket &bucket = lvm->lines[b];
		if (l >= bucket.entry && l < bucket.entry + bucket.length) {
			char buffer[128];
			snprintf(buffer, sizeof buffer, "row %zu of bucket %zu (%#llx %s:%llu)", static_cast<size_t>(l - bucket.entry),
			    b, static_cast<unsigned long long>(l->address), l->path != nullptr ? l->path : "?",
			    static_cast<unsigned long long>(l->line));
			return buffer;
		}
	}
	return "a row outside the table";
}

// Whether a sequence ends in (from, upto].
bool ends_between(const std::set<uint64_t> &ends, uint64_t from, uint64_t upto)
{
	auto next = ends.upper_bound(from);
	return next != ends.end() && *next <= upto;
}

// Every row address, for the innermost frame and for a caller frame.
void check_row_addresses(vx_dwarf_lvm *lvm)
{
	std::set<uint64_t> ends;
	for (auto &bucket : lvm->lines)
		ends.insert(bucket.ends.address, bucket.ends.address + bucket.ends.length);
	std::map<uint64_t, size_t> addresses; // rows at each address
	std::set<uint64_t> blocks_sharing;
	for (auto &bucket : lvm->lines) {
		std::set<uint64_t> blocks;
		for (size_t i = 0; i < bucket.length; i++) {
			addresses[bucket.entry[i].address]++;
			blocks.insert(bucket.entry[i].address >> 16);
		}
		if (blocks.size() > 1)
			blocks_sharing.insert(blocks.begin(), blocks.end());
	}
	ASSERT_GT(addresses.size(), 50000u);
	ASSERT_GT(addresses.rbegin()->first - addresses.begin()->first, 16u << 20) << "code spans more than 16 MiB";
	ASSERT_GT(blocks_sharing.size(), 200u) << "buckets hold rows of several blocks";

	size_t answered = 0, shared = 0, caller_kept = 0;
	for (const auto &[rel, rows] : addresses) {
		shared += rows > 1;
		for (uint32_t flags : {0u, uint32_t{VX_DWARF_LVM_F_CALLER}}) {
			const vx_line *want = reference_lookup(lvm, rel, flags);
			ASSERT_NE(want, nullptr);
			// A caller frame at the first row of its block does not step
			// back to a row of a block 8 MiB away: the row itself answers,
			// as at the first row of a bucket.
			// So does one whose row below lies past the end of its
			// sequence.
			if (!same_block(want->address, rel) || ends_between(ends, want->address, rel - 1)) {
				ASSERT_EQ(flags, uint32_t{VX_DWARF_LVM_F_CALLER});
				want = reference_lookup(lvm, rel, 0);
				caller_kept++;
			}
			const vx_line *got = vx_dwarf_lvm_lookup(lvm, rel, flags);
			ASSERT_EQ(got, want) << std::hex << "pc " << rel << " flags " << flags << ": " << describe(lvm, got)
					     << " instead of " << describe(lvm, want);
			answered++;
		}
	}
	EXPECT_GT(shared, 10000u) << "rows sharing an address";
	::testing::Test::RecordProperty("row addresses", static_cast<int>(addresses.size()));
	::testing::Test::RecordProperty("caller frames kept in their block", static_cast<int>(caller_kept));
	EXPECT_EQ(answered, 2 * addresses.size());
}

// A pc inside a row's range, with both neighbours in its block, answers its
// own row; through vx_bf_resolve_pc the row comes with the load bias.
void check_pcs_inside_rows(vx_bf *bf, vx_dwarf_lvm *lvm)
{
	std::set<uint64_t> ends;
	for (auto &bucket : lvm->lines)
		ends.insert(bucket.ends.address, bucket.ends.address + bucket.ends.length);
	size_t checked = 0;
	for (auto &bucket : lvm->lines) {
		for (size_t i = 0; i + 1 < bucket.length; i++) {
			const vx_line &row = bucket.entry[i], &next = bucket.entry[i + 1];
			uint64_t pc = row.address + 1;
			if (next.address <= pc || !same_block(row.address, next.address) || ends_between(ends, row.address, pc))
				continue;
			const vx_line *want = reference_lookup(lvm, pc, 0);
			ASSERT_EQ(want, &row);
			ASSERT_EQ(vx_dwarf_lvm_lookup(lvm, pc, 0), want) << std::hex << pc;
			ASSERT_EQ(vx_dwarf_lvm_lookup(lvm, pc, VX_DWARF_LVM_F_CALLER), want) << std::hex << pc;
			if (checked++ % 1000 == 0) {
				const uint64_t bias = 0x7f0000000000;
				bf->map = bias;
				vx_line line{};
				ASSERT_TRUE(vx_bf_resolve_pc(bf, bias + pc, &line, 0));
				EXPECT_EQ(line.address, bias + row.address);
				EXPECT_EQ(line.line, row.line);
				EXPECT_EQ(line.md, row.md);
			}
		}
	}
	EXPECT_GT(checked, 20000u);
}

// One test: the program is built once per process.
TEST_F(LvmLarge, AnswersTheBucketByBucketSearchOverWholeBuckets)
{
	{
		SCOPED_TRACE("row addresses");
		check_row_addresses(bf_->lvm);
	}
	{
		SCOPED_TRACE("pcs inside rows");
		check_pcs_inside_rows(bf_, bf_->lvm);
	}
}

} // namespace
