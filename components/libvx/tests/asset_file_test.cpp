// The asset file: creating, checking against its object, clearing when
// stale, appending, removing and iterating sections; hostile files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "byte_writer.h"
#include "elf_fixtures.h"
#include "fixture.h"
#include "vx/asset_file.h"

namespace {

using namespace vxi::test;
namespace fs = std::filesystem;
using Writer = ByteWriter<std::vector<uint8_t>>;

// A file record opened on a path and released at scope end.
struct Opened {
	vx_asset_file file;
	bool ok;
	// Prepares the record for the key's mode before opening; ok records the open's result, and the
	// destructor releases the record either way, which after a failed open leaves fd at -1 and no
	// mapping.
	Opened(const vx_asset_key &key, const fs::path &path)
	{
		EXPECT_TRUE(vx_asset_file_prepare(&file, key.mode));
		ok = vx_asset_file_open(&file, &key, path.c_str());
	}
	~Opened() { vx_asset_file_release(&file); }
};

// Builds a key naming the given object (or none) with the given access mode and destroys it at
// scope end; several Opened records may use one Key.
struct Key {
	vx_asset_key key;
	Key(vx_bf *bf, vx_asset_file_mode mode)
	{
		EXPECT_TRUE(vx_asset_key_init(&key));
		vx_asset_key_bf_set(&key, bf);
		vx_asset_key_mode_set(&key, mode);
	}
	~Key() { vx_asset_key_destroy(&key); }
};

// A section writer of fixed bytes (or one that fails).
struct Blob {
	std::string bytes;
	bool fail = false;
};
size_t blob_size(void *c)
{
	return static_cast<Blob *>(c)->bytes.size();
}
// Copies the bytes into the section's space even when fail is set, then reports the failure, so a
// failing blob still writes into the file.
bool blob_write(void *data, void *c)
{
	auto *b = static_cast<Blob *>(c);
	memcpy(data, b->bytes.data(), b->bytes.size());
	return !b->fail;
}
// The context only points at the blob, so the blob must stay alive until the write that uses it.
vx_asset_section_context section(uint64_t code, Blob &b)
{
	return {code, 1, blob_size, blob_write, &b};
}

// Section header bytes as the format lays them out.
void put_section(Writer &w, uint32_t code, uint64_t length, const std::string &data)
{
	w.u32(code);
	w.u32(1);
	w.u64(length);
	w.u32(0);
	w.raw(std::vector<uint8_t>(data.begin(), data.end()));
}

// A codes of 0 yields every section; otherwise, as AppendIterateAndRemove shows, a section is
// yielded when its code shares a bit with codes, e.g. mask 2 picks codes 7 and 2 but not 1.
std::vector<std::pair<uint32_t, std::string>> sections_of(vx_asset_file &file, uint64_t codes)
{
	std::vector<std::pair<uint32_t, std::string>> out;
	vx_am_file_iterator it;
	vx_am_file_iterator_init(&it, &file, codes);
	vx_asset_section_data d;
	while (vx_am_file_iterator_next(&it, &d))
		out.emplace_back(d.code, std::string(reinterpret_cast<const char *>(d.data), d.length));
	return out;
}

class AssetFile : public ::testing::Test {
protected:
	// Compiles both objects once for the suite, identical but for the build id, into a directory
	// every test shares; each test gets its own tmp_ for asset files.
	static void SetUpTestSuite()
	{
		init_library();
		dir_ = new TempDir;
		compile("gcc", "int main(void){return 0;}", "-g -Wl,--build-id", *dir_ / "with_id");
		compile("gcc", "int main(void){return 0;}", "-g -Wl,--build-id=none", *dir_ / "no_id");
	}
	static void TearDownTestSuite() { delete dir_; }
	static TempDir *dir_;
	TempDir tmp_;
};
TempDir *AssetFile::dir_;

TEST_F(AssetFile, EmptyFileIsRejectedReadOnlyAndInitialisedReadWrite)
{
	BfPtr bf = open_bf(*dir_ / "with_id");
	write_file(tmp_ / "a.vx", std::string());
	{
		LogCapture log;
		Key k(bf.get(), VX_ASSET_MODE_READ_ONLY);
		Opened o(k.key, tmp_ / "a.vx");
		EXPECT_FALSE(o.ok);
		EXPECT_TRUE(LogCapture::contains("is empty."));
		EXPECT_TRUE(LogCapture::contains("Failed to initialize asset file"));
		EXPECT_EQ(o.file.mmap, nullptr);
		EXPECT_EQ(o.file.fd, -1);
	}
	// Read-write initialises the empty file instead; the checks below read the header it wrote.
	Key k(bf.get(), VX_ASSET_MODE_READ_WRITE);
	Opened o(k.key, tmp_ / "a.vx");
	ASSERT_TRUE(o.ok);
	// Header layout as checked: magic at 0, version at 8, build id at 28 with its length at 51,
	// byte 52 set to 1, and the NUL-terminated object path from 60 to the header's end at 4156, a
	// 4096-byte field.
	EXPECT_EQ(fs::file_size(tmp_ / "a.vx"), 4156u);
	const uint8_t *h = o.file.mmap;
	EXPECT_EQ(memcmp(h, "VXAF", 4), 0);
	uint32_t version;
	memcpy(&version, h + 8, 4);
	EXPECT_EQ(version, 1u);
	EXPECT_EQ(h[51], bf->build.length);
	EXPECT_EQ(memcmp(h + 28, bf->build.id, bf->build.length), 0);
	EXPECT_EQ(h[52], 1);
	EXPECT_STREQ(reinterpret_cast<const char *>(h + 60), bf->path);
	EXPECT_TRUE(sections_of(o.file, 0).empty());
}

TEST_F(AssetFile, HeaderChecks)
{
	BfPtr bf = open_bf(*dir_ / "with_id");
	// A valid header to start every case from.
	{
		Key k(bf.get(), VX_ASSET_MODE_READ_WRITE);
		Opened o(k.key, tmp_ / "good.vx");
		ASSERT_TRUE(o.ok);
	}
	// good is exactly the header; every case below writes a variant of it and opens it read-only.
	std::vector<uint8_t> good = read_file(tmp_ / "good.vx");
	struct Case {
		const char *name;
		std::vector<uint8_t> bytes;
		const char *message; // null: accepted
	};
	std::vector<uint8_t> bad_magic = good, other_path = good, short_file(good.begin(), good.end() - 1);
	bad_magic[0] = 'W';
	// Changing the first path byte makes the stored path differ from the object's.
	other_path[60] = '#';
	std::vector<Case> cases = {
	    {"exact header", good, nullptr},
	    {"4155 bytes", short_file, "has incomplete header."},
	    {"magic", bad_magic, "has incorrect magic number."},
	    {"path", other_path, "has mismatched binary path"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		write_file(tmp_ / "c.vx", c.bytes);
		LogCapture log;
		Key k(bf.get(), VX_ASSET_MODE_READ_ONLY);
		Opened o(k.key, tmp_ / "c.vx");
		EXPECT_EQ(o.ok, c.message == nullptr) << LogCapture::text();
		if (c.message != nullptr) {
			EXPECT_TRUE(LogCapture::contains(c.message)) << LogCapture::text();
		}
	}
}

TEST_F(AssetFile, ObjectFromHeaderWhenKeyHasNone)
{
	BfPtr bf = open_bf(*dir_ / "with_id");
	{
		Key k(bf.get(), VX_ASSET_MODE_READ_WRITE);
		Opened o(k.key, tmp_ / "a.vx");
		ASSERT_TRUE(o.ok);
	}
	// With no object in the key, the open takes the object from the path stored in the header.
	Key k(nullptr, VX_ASSET_MODE_READ_ONLY);
	Opened o(k.key, tmp_ / "a.vx");
	EXPECT_TRUE(o.ok);
	// A header naming a missing object.
	std::vector<uint8_t> bytes = read_file(tmp_ / "a.vx");
	// The whole 4096-byte path field is cleared first so that nothing of the old path remains
	// after the new one.
	const char missing[] = "/nonexistent/object";
	memset(bytes.data() + 60, 0, 4096);
	memcpy(bytes.data() + 60, missing, sizeof missing);
	write_file(tmp_ / "b.vx", bytes);
	LogCapture log;
	Opened o2(k.key, tmp_ / "b.vx");
	EXPECT_FALSE(o2.ok);
	EXPECT_TRUE(LogCapture::contains("Failed to load object file /nonexistent/object for asset file"));
	// No NUL in the path field.
	memset(bytes.data() + 60, 'x', 4096);
	write_file(tmp_ / "c.vx", bytes);
	Opened o3(k.key, tmp_ / "c.vx");
	EXPECT_FALSE(o3.ok);
	EXPECT_TRUE(LogCapture::contains("exceeded maximum length."));
}

// Without build ids the modification time (to the nanosecond) and size
// decide; with one, only the build id does.
TEST_F(AssetFile, StaleObjectIsRefusedReadOnlyAndClearedReadWrite)
{
	for (const char *name : {"no_id", "with_id"}) {
		SCOPED_TRACE(name);
		fs::copy_file(*dir_ / name, tmp_ / name, fs::copy_options::overwrite_existing);
		// Removed so each round starts from a fresh asset file.
		fs::path asset = tmp_ / (std::string(name) + ".vx");
		fs::remove(asset);
		Blob blob{"payload"};
		{
			BfPtr bf = open_bf(tmp_ / name);
			Key k(bf.get(), VX_ASSET_MODE_READ_WRITE);
			Opened o(k.key, asset);
			ASSERT_TRUE(o.ok);
			vx_asset_section_context c = section(2, blob);
			ASSERT_TRUE(vx_asset_file_section_add(&o.file, &c));
			ASSERT_TRUE(vx_asset_file_write(&o.file));
		}
		// Touch: one nanosecond later.
		struct timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
		struct stat st;
		ASSERT_EQ(stat((tmp_ / name).c_str(), &st), 0);
		// The first entry's UTIME_OMIT leaves the access time alone; only the modification time is
		// set.
		times[1] = st.st_mtim;
		// Taking the sum modulo one billion keeps tv_nsec in range: 999999999 becomes 0, still a
		// different time.
		times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
		ASSERT_EQ(utimensat(AT_FDCWD, (tmp_ / name).c_str(), times, 0), 0);
		BfPtr bf = open_bf(tmp_ / name);
		// With a build id the touched object still matches its asset file; without one the changed
		// time makes it stale.
		bool has_id = bf->build.length != 0;
		LogCapture log;
		Key ro(bf.get(), VX_ASSET_MODE_READ_ONLY);
		{
			Opened o(ro.key, asset);
			EXPECT_EQ(o.ok, has_id);
			if (!has_id) {
				EXPECT_TRUE(LogCapture::contains("has been modified. Its asset file"));
				EXPECT_TRUE(LogCapture::contains("must be regenerated."));
			} else {
				EXPECT_EQ(sections_of(o.file, 0).size(), 1u);
			}
		}
		Key rw(bf.get(), VX_ASSET_MODE_READ_WRITE);
		Opened o(rw.key, asset);
		ASSERT_TRUE(o.ok);
		EXPECT_EQ(sections_of(o.file, 0).size(), has_id ? 1u : 0u);
		// With a build id the file keeps the header plus one section, 20 header bytes and 7 of
		// "payload"; without one it is cleared back to the bare header.
		EXPECT_EQ(fs::file_size(asset), has_id ? 4156u + 20 + 7 : 4156u);
		if (!has_id) {
			EXPECT_TRUE(LogCapture::contains("has been modified.  Clearing asset file"));
		}
	}
}

TEST_F(AssetFile, RebuiltObjectWithAnotherBuildIdIsStale)
{
	compile("gcc", "int main(void){return 0;}", "-g -Wl,--build-id", tmp_ / "prog");
	fs::path asset = tmp_ / "prog.vx";
	{
		BfPtr bf = open_bf(tmp_ / "prog");
		Key k(bf.get(), VX_ASSET_MODE_READ_WRITE);
		Opened o(k.key, asset);
		ASSERT_TRUE(o.ok);
	}
	// Only main's return value differs, which changes the build id while the object's path stays
	// the same.
	compile("gcc", "int main(void){return 1;}", "-g -Wl,--build-id", tmp_ / "prog");
	BfPtr bf = open_bf(tmp_ / "prog");
	LogCapture log;
	Key k(bf.get(), VX_ASSET_MODE_READ_ONLY);
	Opened o(k.key, asset);
	EXPECT_FALSE(o.ok);
	EXPECT_TRUE(LogCapture::contains("must be regenerated."));
}

TEST_F(AssetFile, AppendIterateAndRemove)
{
	BfPtr bf = open_bf(*dir_ / "with_id");
	Key k(bf.get(), VX_ASSET_MODE_READ_WRITE);
	Opened o(k.key, tmp_ / "a.vx");
	ASSERT_TRUE(o.ok);
	Blob ten{"0123456789"}, none{""}, gv{"globals"};
	vx_asset_section_context c1 = section(1, ten), c2 = section(7, none);
	ASSERT_TRUE(vx_asset_file_section_add(&o.file, &c1));
	ASSERT_TRUE(vx_asset_file_section_add(&o.file, &c2));
	ASSERT_TRUE(vx_asset_file_write(&o.file));
	// Code 1 takes 20 + 10 bytes and code 7 takes 20 + 0, so 50 bytes follow the header.
	EXPECT_EQ(fs::file_size(tmp_ / "a.vx"), 4156u + 50);
	EXPECT_EQ(o.file.length, 4156u + 50);
	// The queue stays: drop it and append one more section.
	o.file.write.count = 0;
	// Without the count reset above, this write would append c1 and c2 again besides c3.
	vx_asset_section_context c3 = section(2, gv);
	ASSERT_TRUE(vx_asset_file_section_add(&o.file, &c3));
	ASSERT_TRUE(vx_asset_file_write(&o.file));

	using Seen = std::vector<std::pair<uint32_t, std::string>>;
	EXPECT_EQ(sections_of(o.file, 0), (Seen{{1, "0123456789"}, {7, ""}, {2, "globals"}}));
	EXPECT_EQ(sections_of(o.file, 2), (Seen{{7, ""}, {2, "globals"}}));
	EXPECT_EQ(sections_of(o.file, 1), (Seen{{1, "0123456789"}, {7, ""}}));

	vx_am_file_iterator it;
	vx_am_file_iterator_init(&it, &o.file, 0);
	vx_asset_section_data d;
	ASSERT_TRUE(vx_am_file_iterator_next(&it, &d));
	// Removes the section the iterator last returned, code 1; iteration goes on with the next one.
	ASSERT_TRUE(vx_asset_file_section_remove(&it));
	ASSERT_TRUE(vx_am_file_iterator_next(&it, &d));
	EXPECT_EQ(d.code, 7u);
	ASSERT_TRUE(vx_am_file_iterator_next(&it, &d));
	EXPECT_EQ(d.code, 2u);
	ASSERT_TRUE(vx_asset_file_section_remove(&it));
	EXPECT_FALSE(vx_am_file_iterator_next(&it, &d));
	// Before the removals the file was header + 77 bytes (50 plus 27 for "globals"); dropping code
	// 1 (30 bytes) and code 2 (27 bytes) leaves only code 7's 20-byte header.
	EXPECT_EQ(o.file.length, 4156u + 20);
	EXPECT_EQ(fs::file_size(tmp_ / "a.vx"), 4156u + 20);
	// The mapping shrank with the file, so reading the old tail would
	// fault rather than find stale bytes; iteration ends at the new end.
	EXPECT_EQ(sections_of(o.file, 0), (Seen{{7, ""}}));
}

TEST_F(AssetFile, FailedWriterLeavesFileAtItsOldLength)
{
	BfPtr bf = open_bf(*dir_ / "with_id");
	Key k(bf.get(), VX_ASSET_MODE_READ_WRITE);
	Opened o(k.key, tmp_ / "a.vx");
	ASSERT_TRUE(o.ok);
	Blob good{"kept"}, bad{"half-written", true};
	vx_asset_section_context c1 = section(1, good);
	ASSERT_TRUE(vx_asset_file_section_add(&o.file, &c1));
	ASSERT_TRUE(vx_asset_file_write(&o.file));
	// Header + 20 + 4 bytes for the one section holding "kept".
	size_t before = o.file.length;
	o.file.write.count = 0;
	vx_asset_section_context c2 = section(2, good), c3 = section(2, bad);
	ASSERT_TRUE(vx_asset_file_section_add(&o.file, &c2));
	ASSERT_TRUE(vx_asset_file_section_add(&o.file, &c3));
	// One failing writer fails the whole write: c2, whose writer succeeded, is dropped too, and
	// the length returns to before.
	EXPECT_FALSE(vx_asset_file_write(&o.file));
	EXPECT_EQ(o.file.length, before);
	EXPECT_EQ(fs::file_size(tmp_ / "a.vx"), before);
	Key ro(bf.get(), VX_ASSET_MODE_READ_ONLY);
	Opened again(ro.key, tmp_ / "a.vx");
	ASSERT_TRUE(again.ok);
	EXPECT_EQ(sections_of(again.file, 0).size(), 1u);
}

TEST_F(AssetFile, WriteListGrowsAndReadOnlyFileRefusesWrites)
{
	BfPtr bf = open_bf(*dir_ / "with_id");
	{
		Key k(bf.get(), VX_ASSET_MODE_READ_WRITE);
		Opened o(k.key, tmp_ / "a.vx");
		ASSERT_TRUE(o.ok);
		std::vector<Blob> blobs(40);
		for (size_t i = 0; i < blobs.size(); i++) {
			blobs[i].bytes = std::to_string(i);
			vx_asset_section_context c = section(1, blobs[i]);
			ASSERT_TRUE(vx_asset_file_section_add(&o.file, &c));
		}
		// Forty queued sections push the write list's capacity to 64.
		EXPECT_EQ(o.file.write.capacity, 64u);
		ASSERT_TRUE(vx_asset_file_write(&o.file));
		auto seen = sections_of(o.file, 0);
		ASSERT_EQ(seen.size(), 40u);
		EXPECT_EQ(seen[39].second, "39");
	}
	LogCapture log;
	Key k(bf.get(), VX_ASSET_MODE_READ_ONLY);
	Opened o(k.key, tmp_ / "a.vx");
	ASSERT_TRUE(o.ok);
	Blob b{"x"};
	vx_asset_section_context c = section(1, b);
	// Queueing a section works on a read-only file; only the write is refused.
	ASSERT_TRUE(vx_asset_file_section_add(&o.file, &c));
	EXPECT_FALSE(vx_asset_file_write(&o.file));
	EXPECT_TRUE(LogCapture::contains("because it is read-only."));
}

// Hostile section tables: every one ends iteration cleanly at the file's end.
TEST_F(AssetFile, HostileSectionTablesEndIteration)
{
	BfPtr bf = open_bf(*dir_ / "with_id");
	{
		Key k(bf.get(), VX_ASSET_MODE_READ_WRITE);
		Opened o(k.key, tmp_ / "h.vx");
		ASSERT_TRUE(o.ok);
	}
	std::vector<uint8_t> header = read_file(tmp_ / "h.vx");
	struct Case {
		const char *name;
		std::function<void(Writer &)> body;
		size_t sections;
	};
	// Each body follows a valid header and sections counts what the iterator yields before
	// stopping: the short header has 8 of 20 bytes; the second claims 100 data bytes but has 5; in
	// the wrapping one, 20 + (UINT64_MAX - 19) is 2^64, which wraps to 0 so the next header offset
	// equals this one; the truncated tail is a zero-length section followed by 1 byte, too short
	// for another header.
	std::vector<Case> cases = {
	    {"short section header", [](Writer &w) { w.u32(1); w.u32(1); }, 0},
	    {"data past the end", [](Writer &w) { put_section(w, 1, 100, "short"); }, 0},
	    {"length that wraps to the same header",
	        [](Writer &w) { put_section(w, 1, UINT64_MAX - 19, ""); }, 0},
	    {"huge length after a good one",
	        [](Writer &w) {
		        // A good 23-byte section that counts, then a length of UINT64_MAX whose end
		        // overflows.
		        put_section(w, 2, 3, "abc");
		        put_section(w, 1, UINT64_MAX, "");
	        },
	        1},
	    {"truncated tail", [](Writer &w) { put_section(w, 2, 0, ""); w.u8(9); }, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Writer w;
		w.raw(header);
		c.body(w);
		write_file(tmp_ / "h.vx", w.b);
		Key k(bf.get(), VX_ASSET_MODE_READ_ONLY);
		Opened o(k.key, tmp_ / "h.vx");
		// Every hostile table still opens; only iteration stops early.
		ASSERT_TRUE(o.ok);
		EXPECT_EQ(sections_of(o.file, 0).size(), c.sections);
	}
}

TEST_F(AssetFile, ReadWriteRefusesLinksAndSpecialFiles)
{
	BfPtr bf = open_bf(*dir_ / "with_id");
	write_file(tmp_ / "victim", std::string("do not touch"));
	// link.vx points at victim, so following it would write into victim; the size check after the
	// loop shows victim kept its 12 bytes.
	fs::create_symlink(tmp_ / "victim", tmp_ / "link.vx");
	ASSERT_EQ(mkfifo((tmp_ / "fifo.vx").c_str(), 0600), 0);
	LogCapture log;
	Key k(bf.get(), VX_ASSET_MODE_READ_WRITE);
	for (const char *name : {"link.vx", "fifo.vx"}) {
		SCOPED_TRACE(name);
		Opened o(k.key, tmp_ / name);
		EXPECT_FALSE(o.ok);
	}
	EXPECT_EQ(read_file(tmp_ / "victim").size(), 12u);
}

TEST_F(AssetFile, HomeExpansion)
{
	BfPtr bf = open_bf(*dir_ / "with_id");
	{
		Key k(bf.get(), VX_ASSET_MODE_READ_WRITE);
		Opened o(k.key, tmp_ / "a.vx");
		ASSERT_TRUE(o.ok);
	}
	const char *saved = getenv("HOME");
	// Saved to restore at the end; if HOME was unset, it stays unset after the unsetenv below.
	std::string saved_home = saved != nullptr ? saved : "";
	Key k(bf.get(), VX_ASSET_MODE_READ_ONLY);
	LogCapture log;
	setenv("HOME", tmp_.path().c_str(), 1);
	{
		Opened o(k.key, "~/a.vx");
		EXPECT_TRUE(o.ok);
		EXPECT_EQ(std::string(o.file.path), (tmp_ / "a.vx").string());
		EXPECT_TRUE(LogCapture::contains("Expanded path ~/a.vx to "));
	}
	// A 5000-character HOME cannot be expanded, so the open fails.
	setenv("HOME", std::string(5000, 'h').c_str(), 1);
	{
		Opened o(k.key, "~/a.vx");
		EXPECT_FALSE(o.ok);
		EXPECT_TRUE(LogCapture::contains("Failed to expand home directory in path ~/a.vx"));
	}
	unsetenv("HOME");
	{
		Opened o(k.key, "~/a.vx");
		EXPECT_FALSE(o.ok);
		EXPECT_TRUE(LogCapture::contains("Unable to determine home directory for path ~/a.vx"));
	}
	if (saved != nullptr)
		setenv("HOME", saved_home.c_str(), 1);
}

TEST(AssetKey, FieldsAndLimits)
{
	vx_asset_key key;
	ASSERT_TRUE(vx_asset_key_init(&key));
	EXPECT_EQ(key.mode, VX_ASSET_MODE_READ_ONLY);
	EXPECT_EQ(key.bf, nullptr);
	// The suffix list starts at capacity 16, so the 20 suffixes below force it to grow, and the
	// last must still be at index 19.
	EXPECT_EQ(key.suffixes->header.capacity, 16u);
	for (int i = 0; i < 20; i++)
		ASSERT_TRUE(vx_asset_key_suffix_add(&key, ("s" + std::to_string(i)).c_str()));
	EXPECT_STREQ(vx_array_suffix_data(key.suffixes)[19], "s19");
	// 4095 characters plus the terminating NUL fit; 4096 are refused.
	EXPECT_TRUE(vx_asset_key_manual_dir_set(&key, std::string(4095, 'd').c_str()));
	EXPECT_FALSE(vx_asset_key_manual_dir_set(&key, std::string(4096, 'd').c_str()));
	EXPECT_FALSE(vx_asset_key_manual_path_set(&key, std::string(4096, 'p').c_str()));
	EXPECT_EQ(strlen(key.manual_path), 4095u);
	vx_asset_key_destroy(&key);
}

TEST(AssetSection, Names)
{
	EXPECT_STREQ(vx_asset_section_name(1), "Type cache");
	EXPECT_STREQ(vx_asset_section_name(2), "Global variable cache");
	// Codes without a name of their own get "Unknown".
	EXPECT_STREQ(vx_asset_section_name(3), "Unknown");
}

} // namespace
