// Loading: header and directory in either byte order, the stream index,
// list sizes, bitness and the identifier; hostile files fail cleanly.
#include <cstdlib>
#include <cstring>

#include "md_fixture.h"

using md_test::Loaded;

TEST(MinidumpLoad, LinuxDumpIndexesEveryStream)
{
	Loaded l("linux");
	ASSERT_TRUE(l.ok) << l.message();
	const minidump &d = l.dump;
	EXPECT_EQ(d.bitness, 64u);
	EXPECT_FALSE(d.big_endian);
	// hdr points at the model's own copy of the header, not into the buffer.
	EXPECT_EQ(d.hdr, &d.header);
	EXPECT_EQ(d.header.TimeDateStamp, 0x5F000000u);
	EXPECT_EQ(d.thread_list.NumberOfThreads, 2u);
	EXPECT_EQ(d.module_list.NumberOfModules, 3u);
	EXPECT_EQ(d.memory_list.NumberOfMemoryRanges, 4u);
	// Stream bits are set by stream type number. The linux case has every type listed here and no
	// lsb-release (22).
	for (unsigned bit : {3, 4, 5, 6, 7, 9, 13, 14, 15, 16, 17, 18, 20, 21, 23, 24, 25, 26})
		EXPECT_TRUE(d.streams & (uint64_t{1} << bit)) << bit;
	EXPECT_FALSE(d.streams & (uint64_t{1} << 22)); // no lsb-release
	EXPECT_EQ(d.ext_flags, uint64_t{MiniDumpBreakPadFile});
	EXPECT_NE(d.exception_stream, nullptr);
	EXPECT_NE(d.system_info, nullptr);
	EXPECT_NE(d.memory64_list, nullptr);
	EXPECT_NE(d.miscinfo, nullptr);
	// The case has only the first misc info form, so miscinfo2 stays null.
	EXPECT_EQ(d.miscinfo2, nullptr);
	EXPECT_NE(d.function_table_stream, nullptr);
	EXPECT_EQ(d.breakpad.cmdline_size, 40u);
	// The stream's size is 40 bytes while the path is its first 15 characters.
	EXPECT_EQ(std::string(d.breakpad.cmdline, 15), "/usr/bin/crashy");
	EXPECT_NE(d.breakpad.proc_maps, nullptr);
	EXPECT_EQ(d.breakpad.lsb_release, nullptr);
}

TEST(MinidumpLoad, FromFileMapsAndUnmaps)
{
	minidump d;
	minidump_error e{};
	ASSERT_TRUE(minidump_load(md_test::path_of("linux").c_str(), nullptr, &d, 0, FROM_FILE, &e)) << e.message;
	EXPECT_EQ(d.dump_size, md_test::bytes_of("linux").size());
	EXPECT_EQ(d.load_flags, uint32_t{FROM_FILE});
	EXPECT_EQ(d.thread_list.NumberOfThreads, 2u);
	// Unload clears mem, so the second call finds nothing to unmap and still succeeds.
	EXPECT_TRUE(minidump_unload(&d));
	EXPECT_EQ(d.mem, nullptr);
	EXPECT_TRUE(minidump_unload(&d)); // nothing left to unmap
}

// A memory load's caller frees its buffer and nothing else: the model,
// looked up by address, must hold no allocation of its own, or
// LeakSanitizer reports it when the test ends.
TEST(MinidumpLoad, MemoryLoadsAreReleasedWithTheirBuffer)
{
	// Three rounds, each with a fresh malloc'ed buffer, make any allocation the load keeps show up
	// as a leak.
	for (int round = 0; round < 3; round++) {
		const auto &b = md_test::bytes_of("linux");
		auto *buffer = static_cast<uint8_t *>(malloc(b.size()));
		ASSERT_NE(buffer, nullptr);
		memcpy(buffer, b.data(), b.size());
		minidump d;
		minidump_error e{};
		ASSERT_TRUE(minidump_load(nullptr, buffer, &d, b.size(), FROM_MEMORY, &e)) << e.message;
		uint64_t left = 0;
		// The region starts at 0x7F0000000000 and is 0x800 bytes long, so 0x10 in leaves 0x800 -
		// 0x10 = 0x7F0 bytes, starting with 0xBB.
		const uint8_t *p = minidump_virtual_to_memory(&d, 0x7F0000000000 + 0x10, &left);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(*p, 0xBB);
		EXPECT_EQ(left, 0x7F0u);
		free(buffer);
	}
}

TEST(MinidumpLoad, FailuresNameTheirCause)
{
	struct Case {
		const char *name;
		const char *message;
	} cases[] = {
		{"truncated_directory", "minidump_load: file may be truncated"},
		// 48 x 0x05555556 wraps to 32 in 32 bits: the header would look 4 bytes long.
		{"count_overflow", "minidump_load: Invalid size for thread list stream"},
		{"memory_header_12", "minidump_load: Invalid size for memory list stream"},
		{"no_system_info", "Failed to determine bitness"},
	};
	for (const Case &c : cases) {
		Loaded l(c.name);
		EXPECT_FALSE(l.ok) << c.name;
		EXPECT_STREQ(l.error.message, c.message) << c.name;
		// These format failures leave the error field at 0 and map nothing.
		EXPECT_EQ(l.error.error, 0u);
		EXPECT_EQ(l.dump.mem, nullptr) << c.name; // nothing left to release
	}
	minidump d;
	minidump_error e{};
	EXPECT_FALSE(minidump_load("/nonexistent/dump", nullptr, &d, 0, FROM_FILE, &e));
	// A missing file fails at the mapping step.
	EXPECT_STREQ(e.message, "minidump_load: failed to mmap file");
}

TEST(MinidumpLoad, ShortOrForeignBuffersAreRejectedBeforeReading)
{
	const auto &b = md_test::bytes_of("linux");
	// Every size is below the 32-byte header, including 31, one byte short.
	for (size_t n : {0, 1, 4, 31}) {
		// A heap copy of exactly n bytes, so any read past it is caught.
		std::vector<uint8_t> cut(b.begin(), b.begin() + n);
		// A zero size is passed with a null buffer.
		Loaded l(n ? cut.data() : nullptr, n);
		EXPECT_FALSE(l.ok);
		EXPECT_STREQ(l.error.message, "minidump_load: file may be truncated") << n;
	}
	std::vector<uint8_t> elf(b);
	// A buffer of full length whose first four bytes are not the minidump signature.
	memcpy(elf.data(), "\x7f" "ELF", 4);
	Loaded l(elf.data(), elf.size());
	EXPECT_STREQ(l.error.message, "minidump_load: minidump signature is invalid");
}

TEST(MinidumpLoad, EightByteListHeaderIsAccepted)
{
	// A memory list whose count is followed by 4 padding bytes still yields its four ranges in
	// order.
	Loaded l("memory_header_8");
	ASSERT_TRUE(l.ok) << l.message();
	EXPECT_EQ(l.dump.memory_list.NumberOfMemoryRanges, 4u);
	MINIDUMP_MEMORY_DESCRIPTOR d;
	minidump_raw_memory_iterator it;
	minidump_raw_memory_iterator_init(&it, &l.dump);
	ASSERT_EQ(minidump_raw_memory_iterator_next(&it, &d), MINIDUMP_ITER_OK);
	EXPECT_EQ(uint64_t{d.StartOfMemoryRange}, 0x7FFC0000u);
}

TEST(MinidumpLoad, StreamsNearTheEndAreCutOrAbsent)
{
	Loaded past("stream_past_end");
	ASSERT_TRUE(past.ok) << past.message();
	// The stream's declared size runs past the file; it is cut to the 20 bytes that remain.
	EXPECT_EQ(past.dump.breakpad.cmdline_size, 20u); // cut to the file
	EXPECT_EQ(std::string(past.dump.breakpad.cmdline), "/bin/tail");

	Loaded near("stream_near_end");
	ASSERT_TRUE(near.ok) << near.message();
	// A stream starting too close to the end is marked present in the stream bits but has no data
	// pointer.
	EXPECT_EQ(near.dump.breakpad.cmdline, nullptr);
	EXPECT_TRUE(near.dump.streams & (uint64_t{1} << 23)); // present, though unreadable
}

TEST(MinidumpLoad, BitnessAndBreakpadFlag)
{
	Loaded cs("cs_0x23");
	ASSERT_TRUE(cs.ok);
	EXPECT_EQ(cs.dump.bitness, 32u);
	Loaded assertion("assertion_only");
	ASSERT_TRUE(assertion.ok);
	// A dump with the two assertion-related stream types (18, 19) but no other marker does not get
	// the breakpad flag.
	EXPECT_EQ(assertion.dump.ext_flags, 0u);
	EXPECT_TRUE(assertion.dump.streams & (uint64_t{1} << 18));
	EXPECT_TRUE(assertion.dump.streams & (uint64_t{1} << 19));
	Loaded crashpad("crashpad");
	ASSERT_TRUE(crashpad.ok);
	EXPECT_EQ(crashpad.dump.ext_flags, uint64_t{MiniDumpBreakPadFile});
}

TEST(MinidumpLoad, ShortContextsAreReadWithinTheirSize)
{
	// lldb writes 720-byte x86-64 contexts; the last one ends the file.
	for (const char *name : {"short_context", "short_context_at_end"}) {
		Loaded l(name);
		ASSERT_TRUE(l.ok) << name << ": " << l.message();
		EXPECT_EQ(l.dump.bitness, 64u);
		MINIDUMP_THREAD t;
		ASSERT_TRUE(minidump_faulting_thread_stat(&l.dump, &t));
		EXPECT_EQ(t.ThreadContext.DataSize, 720u);
		minidump_registers r;
		ASSERT_TRUE(minidump_register_stat(&l.dump, &t, &r));
		EXPECT_EQ(r.ip, 0x401100u);
		EXPECT_EQ(r.sp, 0x7FFC0008u);
		EXPECT_EQ(r.cs, 0x33u);
		if (std::string(name) == "short_context_at_end") { // a full-layout read would leave the file
			// A full-layout read of 1232 bytes would run past the file's end, so null is expected.
			EXPECT_EQ(minidump_thread_context(&l.dump, &t, 1232), nullptr);
		}
	}
}

TEST(MinidumpLoad, IdentifierSecondHalfFollowsTheTimeStamp)
{
	Loaded a("linux"), b("linux");
	ASSERT_TRUE(a.ok && b.ok);
	// Both loads take their second half from the same TimeDateStamp, while their first halves come
	// from separate random reads.
	EXPECT_EQ(memcmp(a.dump.uuid + 8, b.dump.uuid + 8, 8), 0);
	EXPECT_NE(memcmp(a.dump.uuid, b.dump.uuid, 8), 0);
}

TEST(MinidumpLoad, BigEndianHeaderDirectoryAndLists)
{
	Loaded l("big_endian");
	ASSERT_TRUE(l.ok) << l.message();
	EXPECT_TRUE(l.dump.big_endian);
	EXPECT_EQ(l.dump.header.NumberOfStreams, 3u);
	EXPECT_EQ(l.dump.header.TimeDateStamp, 0x5F000000u);
	EXPECT_EQ(l.dump.bitness, 32u);
	EXPECT_EQ(l.dump.thread_list.NumberOfThreads, 2u);
	EXPECT_EQ(l.dump.memory_list.NumberOfMemoryRanges, 1u);
	minidump_thread_iterator it;
	minidump_thread_iterator_init(&it, &l.dump);
	MINIDUMP_THREAD t;
	ASSERT_EQ(minidump_thread_iterator_next(&it, &t), MINIDUMP_ITER_OK);
	// Fields are turned to host order, including all 64 bits of Teb.
	EXPECT_EQ(t.ThreadId, 0x01020304u);
	EXPECT_EQ(uint64_t{t.Teb}, 0x1122334455667788u);
	ASSERT_EQ(minidump_thread_iterator_next(&it, &t), MINIDUMP_ITER_OK);
	EXPECT_EQ(t.ThreadId, 9u);
	EXPECT_EQ(minidump_thread_iterator_next(&it, &t), MINIDUMP_ITER_DONE);

	minidump_stream_iterator si;
	minidump_stream_iterator_init(&si, &l.dump);
	minidump_stream_entry e;
	ASSERT_EQ(minidump_stream_iterator_next(&si, &e), MINIDUMP_ITER_OK);
	EXPECT_EQ(e.type, uint32_t{ThreadListStream});
	// Four bytes of count plus two 48-byte thread entries give 100.
	EXPECT_EQ(e.dir.Location.DataSize, 4u + 2 * 48);
}
