// Iterator dispatch, thread counting, constructor tables, lazily built
// state and the plain accessors of a file.
#include <sys/utsname.h>

#include "bf_fake.h"
#include "vx/dwarf.h"
#include "vx/resolve.h"

namespace {

namespace fs = std::filesystem;
using fake::knobs;
using fake::logged;

class BfIter : public fake::Test {
protected:
	// Writes the builder's file into the test directory and opens it with no flags and mode 0. A
	// failed open is recorded as a test failure but null is still returned, so each caller asserts
	// on the result before using it.
	struct vx_bf *open(const fake::Builder &b)
	{
		fs::path p = b.write(dir / "i.bin");
		struct vx_bf *bf = vx_bf_open(p.c_str(), 0, 0);
		EXPECT_NE(bf, nullptr);
		return bf;
	}
};

TEST_F(BfIter, NotesInFileOrderThenDone)
{
	fake::Builder b;
	// The expected list below keeps this order, so the iterator must yield notes in the order the
	// file holds them. The empty descriptor of the third note gives nothing after the colon.
	b.notes = {{1, "CORE", "status"}, {0x4000, "USER_INF", "k=v"}, {3, "GNU", ""}};
	struct vx_bf *bf = open(b);
	ASSERT_NE(bf, nullptr);
	struct vx_bf_note_iterator it;
	ASSERT_TRUE(vx_bf_note_iterator_init(&it, bf));
	std::vector<std::string> seen;
	struct vx_bf_note note;
	// Each note's data is turned into a string with its explicit size, so a descriptor without a
	// terminating zero byte is read correctly.
	while (vx_bf_note_iterator_next(&it, &note) == VX_BF_ITER_OK)
		seen.push_back(std::string(note.name) + ":" +
		    std::string(static_cast<const char *>(note.data), note.data_size));
	// Once the loop has ended, a further next call must still report DONE rather than start over
	// or fail.
	EXPECT_EQ(vx_bf_note_iterator_next(&it, &note), VX_BF_ITER_DONE);
	vx_bf_note_iterator_deinit(&it);
	EXPECT_EQ(seen, (std::vector<std::string>{"CORE:status", "USER_INF:k=v", "GNU:"}));
	vx_bf_close(bf);
}

TEST_F(BfIter, MapsWithCount)
{
	fake::Builder b;
	b.sections = {{".a", "12"}, {".b", "3456"}};
	struct vx_bf *bf = open(b);
	ASSERT_NE(bf, nullptr);
	struct vx_bf_map_iterator it;
	uint32_t count = 0;
	// The init reports the number of maps through count. With two sections the count is 2, and the
	// iterator records the file it was made for.
	ASSERT_TRUE(vx_bf_map_iterator_init(&it, bf, &count));
	EXPECT_EQ(it.bf, bf);
	EXPECT_EQ(count, 2u);
	struct vx_bf_map map;
	std::vector<uint64_t> sizes;
	while (vx_bf_map_iterator_next(&it, &map) == VX_BF_ITER_OK)
		sizes.push_back(map.end - map.start);
	vx_bf_map_iterator_deinit(&it); // no deinit slot: nothing to call
	EXPECT_EQ(sizes, (std::vector<uint64_t>{2, 4}));
	vx_bf_close(bf);
}

TEST_F(BfIter, ThreadCountAddsAndErrorsReset)
{
	fake::Builder b;
	b.threads = 3;
	struct vx_bf *bf = open(b);
	ASSERT_NE(bf, nullptr);
	size_t counter = 10;
	EXPECT_TRUE(vx_bf_thr_cnt(bf, &counter));
	// The count is added to the caller's value: 10 plus the 3 threads gives 13.
	EXPECT_EQ(counter, 13u) << "the count is added to what the caller had";

	// Makes the fake thread iterator fail at step 2. The failed count resets the counter to 0
	// instead of leaving a partial sum.
	knobs.thread_error_at = 2;
	EXPECT_FALSE(vx_bf_thr_cnt(bf, &counter));
	EXPECT_EQ(counter, 0u);

	// An adapter without a thread iterator counts nothing.
	struct vx_bf_adapter bare = *bf->adapter;
	bare.thr_iterator_init = nullptr;
	bare.thr_iterator_next = nullptr;
	bare.thr_iterator_deinit = nullptr;
	const struct vx_bf_adapter *saved = bf->adapter;
	bf->adapter = &bare;
	struct vx_bf_thr_iterator it;
	EXPECT_FALSE(vx_bf_thr_iterator_init(&it, bf));
	counter = 5;
	// Without the slots the count fails, and unlike the error case above the counter keeps its
	// value of 5.
	EXPECT_FALSE(vx_bf_thr_cnt(bf, &counter));
	EXPECT_EQ(counter, 5u);
	bf->adapter = saved;
	vx_bf_close(bf);
}

TEST_F(BfIter, ConstructorTablesNeedAProcess)
{
	struct vx_bf *bf = open(fake::Builder{});
	ASSERT_NE(bf, nullptr);
	// Pairs each flag with the result of the first next call when the third init argument is null.
	// The ctor and dtor tables fail with a logged read error, while flag 0 yields nothing.
	struct Case {
		uint32_t flag;
		enum vx_bf_iterator_result first;
		const char *message;
	} cases[] = {
	    {VX_BF_CTORS, VX_BF_ITER_ERROR, "failed to readfrom section .ctors/.init_array"},
	    {VX_BF_DTORS, VX_BF_ITER_ERROR, "failed to read from section .dtors/.fini_array"},
	    {0, VX_BF_ITER_DONE, nullptr},
	};
	for (const auto &c : cases) {
		struct vx_bf_ctors_iterator it;
		ASSERT_TRUE(vx_bf_ctors_iterator_init(&it, bf, nullptr, c.flag));
		// The log is cleared after init, so the message check sees only what next wrote.
		fake::log_reset();
		struct vx_bf_ctors_entry entry;
		EXPECT_EQ(vx_bf_ctors_iterator_next(&it, &entry), c.first);
		if (c.message != nullptr) {
			EXPECT_TRUE(logged(c.message));
		}
		vx_bf_ctors_iterator_deinit(&it);
	}
	vx_bf_close(bf);
}

TEST_F(BfIter, LazyStateFailsOnceAndForAll)
{
	struct vx_bf *bf = open(fake::Builder{});
	ASSERT_NE(bf, nullptr);
	// The fake file has no debug data, so the first call fails and sets the DWARF_FAILED bit in
	// the state.
	EXPECT_EQ(vx_bf_dwarf(bf), nullptr);
	EXPECT_EQ(bf->state, uint32_t{VX_BF_STATE_DWARF_FAILED});
	// The unwind state fails as well and adds its own bit beside the DWARF one.
	EXPECT_EQ(vx_bf_unwind(bf), nullptr);
	EXPECT_EQ(bf->state, uint32_t{VX_BF_STATE_DWARF_FAILED | VX_BF_STATE_UNWIND_FAILED});
	// A repeated call still returns null with the failure bit kept set.
	EXPECT_EQ(vx_bf_dwarf(bf), nullptr);
	// Frame resolution fails too, and its log message names the file by its basename i.bin.
	EXPECT_FALSE(vx_bf_resolve_frame(bf, nullptr, VX_RESOLVE_INLINE | VX_RESOLVE_ARANGES));
	EXPECT_TRUE(logged("Frame resolve: i.bin"));
	vx_bf_close(bf);
}

TEST_F(BfIter, AccessorsAndFallbacks)
{
	struct vx_bf *bf = open(fake::Builder{});
	ASSERT_NE(bf, nullptr);
	EXPECT_STREQ(vx_bf_format_str(bf->adapter->format), "ELF");
	EXPECT_STREQ(vx_bf_format_str(VX_BF_FORMAT_MACHO), "Mach-O");
	EXPECT_STREQ(vx_bf_format_str(VX_BF_FORMAT_MINIDUMP), "minidump");
	EXPECT_STREQ(vx_bf_format_str(VX_BF_FORMAT_SYMB), "symb");
	// A value outside the known formats maps to "unknown".
	EXPECT_STREQ(vx_bf_format_str(static_cast<enum vx_bf_format>(9)), "unknown");
	EXPECT_STREQ(vx_bf_class_str(VX_BF_CLASS_32), "32-bit");
	EXPECT_STREQ(vx_bf_class_str(VX_BF_CLASS_NATIVE), "none");

	// NATIVE is resolved when it is set: here it is stored as CLASS_64, and the debug class
	// follows the stored class.
	vx_bf_class_set(bf, VX_BF_CLASS_NATIVE);
	EXPECT_EQ(bf->class_, VX_BF_CLASS_64);
	EXPECT_EQ(vx_bf_debug_class_get(bf), VX_DWARF_DEBUG_CLASS_64);
	vx_bf_class_set(bf, VX_BF_CLASS_32);
	EXPECT_EQ(vx_bf_class_get(bf), VX_BF_CLASS_32);
	EXPECT_EQ(vx_bf_debug_class_get(bf), VX_DWARF_DEBUG_CLASS_32);

	// Relocation bias only for DYN and REL files.
	bf->map = 0x7000;
	// The bias is map minus the base vaddr: 0x7000 - 0x1000 = 0x6000 for the builder's default
	// type. Once the type is EXEC the bias is 0.
	bf->base.vaddr_64 = 0x1000;
	EXPECT_EQ(vx_bf_relocate(bf), 0x6000u);
	vx_bf_type_set(bf, VX_BF_TYPE_EXEC);
	EXPECT_EQ(vx_bf_relocate(bf), 0u);

	struct vx_bf other = {};
	bf->link_map = 0x55;
	bf->tls_base = 0x66;
	// All four mapping fields of the source, map, link_map, tls_base and base.vaddr_64, are copied
	// into the empty object.
	vx_bf_copy_mapping(&other, bf);
	EXPECT_EQ(other.map, 0x7000u);
	EXPECT_EQ(other.link_map, 0x55u);
	EXPECT_EQ(other.tls_base, 0x66u);
	EXPECT_EQ(other.base.vaddr_64, 0x1000u);

	// Slots the fake adapters lack give the fallbacks.
	struct utsname mine, got;
	ASSERT_EQ(uname(&mine), 0);
	// The uname fallback reports the running host, so its sysname matches the one read here.
	EXPECT_TRUE(vx_bf_get_uname(bf, &got));
	EXPECT_STREQ(got.sysname, mine.sysname);
	EXPECT_FALSE(vx_bf_has_linker_load(bf));
	EXPECT_FALSE(vx_bf_linker_load(bf, nullptr, nullptr));
	EXPECT_EQ(vx_bf_get_interp_path(bf), nullptr);
	EXPECT_EQ(vx_bf_shared_objects(bf, nullptr), nullptr);
	EXPECT_EQ(vx_bf_debug_base(bf, nullptr), 0u);
	struct vx_bf_header_md h;
	EXPECT_FALSE(vx_bf_header_stat(bf, &h));
	struct vx_bf_segment_md seg = {};
	EXPECT_FALSE(vx_bf_segment_stat(bf, &seg));
	// Deinit is called on the zeroed segment record even after a failed stat.
	vx_bf_segment_stat_deinit(&seg);
	uint64_t addr;
	EXPECT_FALSE(vx_bf_default_exec_base_addr(bf, &addr));
	vx_bf_close(bf);
}

} // namespace
