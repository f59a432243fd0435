// A made-up binary format and its adapters, so the binary-file layer can be
// exercised without any real format. A fake file is:
//   magic "VXFAKE01" (or "VXFAKE32": recognised, never accepted)
//   u32 n_sections, u32 n_symbols, u32 n_notes, u32 n_threads
//   n_sections x {char name[16], u32 offset, u32 size}
//   n_symbols  x {char name[32], u64 address, u64 size}
//   n_notes    x {u32 type, char name[8], u32 offset, u32 size}
// followed by whatever bytes the records point at.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "vx/bf.h"
#include "vx/cursor.h"
#include "vx/vx.h"

namespace fake {

// A section's name is cut or NUL-padded to 16 bytes in the file; its data becomes a blob after the
// tables.
struct Section {
	std::string name;
	std::string data;
};
// Symbol names take 32 bytes; address and size are written as u64.
struct Symbol {
	std::string name;
	uint64_t address;
	uint64_t size;
};
// Notes carry an 8-byte name and, like sections, a data blob.
struct Note {
	uint32_t type;
	std::string name;
	std::string data;
};

// Writes a fake file; record offsets are filled in from the data laid out
// after the tables.
struct Builder {
	// VXFAKE32, or any other value, gives a file no adapter opens.
	std::string magic = "VXFAKE01";
	std::vector<Section> sections;
	std::vector<Symbol> symbols;
	std::vector<Note> notes;
	// Only written to the header; thr_next reports this many threads.
	uint32_t threads = 0;
	std::string tail; // extra bytes at the end of the file

	std::string bytes() const
	{
		std::string out = magic, blobs;
		// Blobs start after the header and tables: 8-byte magic, 16 bytes of counts, 24 per
		// section, 48 per symbol, 20 per note; one section and one note put the first blob at
		// 8+16+24+20 = 68.
		size_t table = 8 + 16 + sections.size() * 24 + symbols.size() * 48 + notes.size() * 20;
		// Integers are appended in host byte order.
		auto u32 = [](std::string &s, uint32_t v) { s.append(reinterpret_cast<char *>(&v), 4); };
		auto u64 = [](std::string &s, uint64_t v) { s.append(reinterpret_cast<char *>(&v), 8); };
		auto name = [](std::string &s, const std::string &n, size_t width) {
			std::string f = n.substr(0, width);
			f.resize(width, '\0');
			s += f;
		};
		// Writes the data's offset and size into the current record and queues the data, so
		// offsets grow in call order, sections before notes.
		auto blob = [&](const std::string &data) {
			u32(out, static_cast<uint32_t>(table + blobs.size()));
			u32(out, static_cast<uint32_t>(data.size()));
			blobs += data;
		};
		u32(out, static_cast<uint32_t>(sections.size()));
		u32(out, static_cast<uint32_t>(symbols.size()));
		u32(out, static_cast<uint32_t>(notes.size()));
		u32(out, threads);
		for (const auto &s : sections) {
			name(out, s.name, 16);
			blob(s.data);
		}
		for (const auto &s : symbols) {
			name(out, s.name, 32);
			u64(out, s.address);
			u64(out, s.size);
		}
		for (const auto &n : notes) {
			u32(out, n.type);
			name(out, n.name, 8);
			blob(n.data);
		}
		// tail follows every blob, so it adds bytes no record points at.
		return out + blobs + tail;
	}
	std::filesystem::path write(const std::filesystem::path &p) const
	{
		vxi::test::write_file(p, bytes());
		return p;
	}
};

// What the tests steer and observe.
struct Knobs {
	bool fail_read = false;       // read fails after making its sections
	bool b_accepts = false;       // the second adapter accepts fake files too
	int thread_error_at = -1;     // thread iterator fails at this index
	// Returned as it is by the debug_link hook.
	const char *debug_link = nullptr;
	struct vx_bf *pair = nullptr; // handed out by the pair slot (a reference is taken)
	int live_md = 0;              // private data blocks alive
	int destroys = 0;
	int symtab_calls = 0;
	// Counts how often each adapter's open hook ran.
	int a_probes = 0, b_probes = 0;
};
// One instance shared by every hook; Test::SetUp resets it before each test.
inline Knobs knobs;

// Per-section data: where the bytes lie in the file, and the mapping read_section makes of them on
// first use, unmapped in destroy.
struct SectionMd {
	uint32_t offset;
	uint32_t size;
	struct vx_bf_mmap window;
};

// Per-file data made by open_common from the header counts and deleted by destroy.
struct Md {
	uint32_t n_sections = 0, n_symbols = 0, n_notes = 0, n_threads = 0;
	std::vector<std::unique_ptr<char[]>> names; // stable storage for names
	std::vector<struct vx_bf_mmap> windows;
};

inline Md *md_of(struct vx_bf *bf)
{
	return static_cast<Md *>(bf->md);
}

// Copies a fixed-width field and adds a NUL, since a name filling its field has none: a 16-byte
// name gets a 17-byte copy. Md owns the copy, so the pointer lasts until destroy deletes Md.
inline const char *keep_name(Md *md, const uint8_t *field, size_t width)
{
	auto copy = std::make_unique<char[]>(width + 1);
	memcpy(copy.get(), field, width);
	copy[width] = '\0';
	md->names.push_back(std::move(copy));
	return md->names.back().get();
}

// Reads the 24-byte header, magic and four u32 counts; a short file fails.
inline bool header(struct vx_bf *bf, uint8_t (&h)[24])
{
	return vx_bf_pread(bf, h, sizeof h, 0) == sizeof h;
}

// When hdr is given it is filled and recognised set for either magic before VXFAKE32 is refused,
// so such a file is recognised yet opened by no adapter. On success md owns a new Md and live_md
// rises by one.
inline bool open_common(struct vx_bf *bf, void **md, struct vx_bf_header_md *hdr, bool *recognised)
{
	uint8_t h[24];
	if (!header(bf, h))
		return false;
	bool narrow = memcmp(h, "VXFAKE32", 8) == 0;
	if (memcmp(h, "VXFAKE01", 8) != 0 && !narrow)
		return false;
	if (hdr != nullptr) {
		hdr->class_ = narrow ? VX_BF_CLASS_32 : VX_BF_CLASS_64;
		hdr->entry = 0x1000;
		hdr->flag = 0;
		*recognised = true;
	}
	if (narrow)
		return false;
	auto *m = new Md;
	vxi::Cursor c(h + 8, 16);
	c.u32(m->n_sections);
	c.u32(m->n_symbols);
	c.u32(m->n_notes);
	c.u32(m->n_threads);
	*md = m;
	knobs.live_md++;
	// Every accepted fake file is reported as a dynamic object.
	bf->type = VX_BF_TYPE_DYN;
	return true;
}

inline bool open_a(struct vx_bf *bf, void **md, struct vx_bf_header_md *hdr, bool *recognised)
{
	knobs.a_probes++;
	return open_common(bf, md, hdr, recognised);
}

inline bool open_b(struct vx_bf *bf, void **md, struct vx_bf_header_md *hdr, bool *recognised)
{
	knobs.b_probes++;
	bool local = false;
	// Recognises fake headers; accepts them only when told to.
	if (!knobs.b_accepts) {
		uint8_t h[24];
		if (hdr != nullptr && header(bf, h) && memcmp(h, "VXFAKE", 6) == 0)
			*recognised = true;
		return false;
	}
	// A local flag takes open_common's recognition, so the caller's recognised is written only
	// when it was passed.
	bool ok = open_common(bf, md, hdr, &local);
	if (recognised != nullptr && local)
		*recognised = true;
	return ok;
}

inline bool read(struct vx_bf *bf)
{
	Md *m = md_of(bf);
	uint64_t at = 24;
	// Section records follow the header at 24-byte strides: section 2 is read from 24 + 2*24 = 72.
	for (uint32_t i = 0; i < m->n_sections; i++, at += 24) {
		uint8_t rec[24];
		if (vx_bf_pread(bf, rec, sizeof rec, at) != sizeof rec)
			return false;
		SectionMd s = {};
		vxi::Cursor c(rec + 16, 8);
		c.u32(s.offset);
		c.u32(s.size);
		if (!vx_bf_section_set(bf, nullptr, i, &s, sizeof s))
			return false;
		vx_bf_section_assoc_name(bf, vx_bf_section_get(bf, i), keep_name(m, rec, 16));
	}
	// All sections are set up before fail_read is checked, so a failing read still leaves them for
	// destroy to unmap.
	return !knobs.fail_read;
}

// Each call adds one reference to knobs.pair before handing it out; null means no pair.
inline struct vx_bf *pair(struct vx_bf *)
{
	if (knobs.pair != nullptr)
		knobs.pair->ref++;
	return knobs.pair;
}

// Maps the section on the first call and reuses the window afterwards, reporting the section's
// size and, when asked, an uncompressed header.
inline const void *read_section(struct vx_bf *bf, struct vx_bf_section *section, size_t *size,
    struct vx_bf_section_chdr *chdr)
{
	auto *s = static_cast<SectionMd *>(section->md);
	if (s->window.data.address == nullptr &&
	    vx_bf_mmap(&s->window, bf, s->size, s->offset) == nullptr)
		return nullptr;
	*size = s->size;
	if (chdr != nullptr)
		*chdr = {VX_BF_SECTION_C_NONE, 0, 0, 1};
	return s->window.data.address;
}

inline bool section_stat(const struct vx_bf_section *section, struct vx_bf_section_stat *st)
{
	auto *s = static_cast<const SectionMd *>(section->md);
	*st = {0, s->offset, s->size};
	return true;
}

// Symbols follow the section table: with 2 sections the first record is at 24 + 48 = 72. A short
// read ends the walk keeping what was cached; the filter is not used, each symbol is tied to
// section 0, and the sum of vx_bf_symbol_cache results is returned.
inline size_t symtab(struct vx_bf *bf, vx_bf_symtab_filter_fn_t *, void *)
{
	knobs.symtab_calls++;
	Md *m = md_of(bf);
	uint64_t at = 24 + uint64_t{m->n_sections} * 24;
	size_t n = 0;
	vx_bf_symbol_cache_hint(bf, m->n_symbols);
	for (uint32_t i = 0; i < m->n_symbols; i++, at += 48) {
		uint8_t rec[48];
		if (vx_bf_pread(bf, rec, sizeof rec, at) != sizeof rec)
			break;
		struct vx_bf_symbol sym = {};
		sym.name = keep_name(m, rec, 32);
		vxi::Cursor c(rec + 32, 16);
		c.u64(sym.address);
		c.u64(sym.size);
		n += vx_bf_symbol_cache(bf, &sym, vx_bf_section_get(bf, 0), rec, sizeof rec);
	}
	return n;
}

// Notes are walked straight from the file.
struct NoteState {
	uint32_t index = 0;
	std::vector<uint8_t> data;
};

inline bool note_init(struct vx_bf_note_iterator *it)
{
	it->md = new NoteState;
	return true;
}

inline enum vx_bf_iterator_result note_next(struct vx_bf_note_iterator *it, struct vx_bf_note *note)
{
	auto *st = static_cast<NoteState *>(it->md);
	Md *m = md_of(it->bf);
	if (st->index >= m->n_notes)
		return VX_BF_ITER_DONE;
	// Note records follow the section and symbol tables at 20-byte strides: with 1 section and 2
	// symbols, note 1 is at 24 + 24 + 96 + 20 = 164.
	uint64_t at = 24 + uint64_t{m->n_sections} * 24 + uint64_t{m->n_symbols} * 48 + st->index * 20ull;
	uint8_t rec[20];
	if (vx_bf_pread(it->bf, rec, sizeof rec, at) != sizeof rec)
		return VX_BF_ITER_ERROR;
	uint32_t type, offset, size;
	vxi::Cursor c(rec, sizeof rec);
	c.u32(type);
	// Skips the 8-byte name, which is copied below from rec + 4.
	c.skip(8);
	c.u32(offset);
	c.u32(size);
	st->data.resize(size);
	if (vx_bf_pread(it->bf, st->data.data(), size, offset) != size)
		return VX_BF_ITER_ERROR;
	note->type = type;
	note->name = keep_name(m, rec + 4, 8);
	note->data = st->data.data();
	note->data_size = size;
	// The index moves only after a whole note is returned, so an error leaves it on the same note.
	st->index++;
	return VX_BF_ITER_OK;
}

inline void note_deinit(struct vx_bf_note_iterator *it)
{
	delete static_cast<NoteState *>(it->md);
	it->md = nullptr;
}

// Maps: one per section, at its offset.
inline bool map_init(struct vx_bf_map_iterator *it, struct vx_bf *bf, uint32_t *count)
{
	if (count != nullptr)
		*count = md_of(bf)->n_sections;
	it->i = 0;
	return true;
}

inline enum vx_bf_iterator_result map_next(struct vx_bf_map_iterator *it, struct vx_bf_map *map)
{
	struct vx_bf_section *s = vx_bf_section_get(it->bf, it->i);
	// Ends at the first missing section as well as at the section count.
	if (s == nullptr || it->i >= md_of(it->bf)->n_sections)
		return VX_BF_ITER_DONE;
	auto *smd = static_cast<SectionMd *>(s->md);
	*map = {smd->offset, uint64_t{smd->offset} + smd->size, smd->offset, smd->size, 4};
	it->i++;
	return VX_BF_ITER_OK;
}

inline bool thr_init(struct vx_bf_thr_iterator *it)
{
	it->md = new uint32_t(0);
	return true;
}

inline enum vx_bf_iterator_result thr_next(struct vx_bf_thr_iterator *it, struct vx_bf_thread *t)
{
	auto *i = static_cast<uint32_t *>(it->md);
	// The injected error is checked first, so thread_error_at equal to n_threads fails instead of
	// ending.
	if (knobs.thread_error_at >= 0 && *i == static_cast<uint32_t>(knobs.thread_error_at))
		return VX_BF_ITER_ERROR;
	if (*i >= md_of(it->bf)->n_threads)
		return VX_BF_ITER_DONE;
	// Thread i gets pid 100 + i, so the third thread is 102.
	t->pid = static_cast<pid_t>(100 + *i);
	t->cursig = 0;
	(*i)++;
	return VX_BF_ITER_OK;
}

inline void thr_deinit(struct vx_bf_thr_iterator *it)
{
	delete static_cast<uint32_t *>(it->md);
}

inline const char *debug_link(struct vx_bf *)
{
	return knobs.debug_link;
}

// Each print hook indents one tab per depth level, then writes one key line.
inline void print(FILE *out, struct vx_bf *bf, unsigned depth)
{
	for (unsigned i = 0; i < depth; i++)
		fputc('\t', out);
	fprintf(out, "\"fake_sections\": %u,\n", md_of(bf)->n_sections);
}

inline void print_section(FILE *out, const struct vx_bf_section *s, unsigned depth)
{
	for (unsigned i = 0; i < depth; i++)
		fputc('\t', out);
	fprintf(out, "\"size\": %u,\n", static_cast<const SectionMd *>(s->md)->size);
}

inline void print_symbol(FILE *out, const struct vx_bf_symbol *s, unsigned depth)
{
	for (unsigned i = 0; i < depth; i++)
		fputc('\t', out);
	fprintf(out, "\"value\": %#llx,\n", static_cast<unsigned long long>(s->address));
}

// Unmaps every section's window before freeing Md, walking the whole capacity and skipping empty
// slots; live_md falls so TearDown can see each Md was released.
inline void destroy(struct vx_bf *bf)
{
	knobs.destroys++;
	Md *m = md_of(bf);
	for (uint32_t i = 0; i < bf->sections.capacity; i++) {
		auto *s = static_cast<struct vx_bf_section *>(bf->sections.value[i]);
		if (s != nullptr)
			vx_bf_munmap(&static_cast<SectionMd *>(s->md)->window);
	}
	delete m;
	bf->md = nullptr;
	knobs.live_md--;
}

// Both adapters share every hook except open and format; A opens fake files itself, B only when
// b_accepts is set.
inline struct vx_bf_adapter table(bool first)
{
	struct vx_bf_adapter a = {};
	a.open = first ? open_a : open_b;
	a.read = read;
	a.pair = pair;
	a.read_section = read_section;
	a.section_stat = section_stat;
	a.print = print;
	a.print_section = print_section;
	a.print_symbol = print_symbol;
	a.symtab = symtab;
	a.map_iterator_init = map_init;
	a.map_iterator_next = map_next;
	a.note_iterator_init = note_init;
	a.note_iterator_next = note_next;
	a.note_iterator_deinit = note_deinit;
	a.thr_iterator_init = thr_init;
	a.thr_iterator_next = thr_next;
	a.thr_iterator_deinit = thr_deinit;
	a.get_debug_link = debug_link;
	a.destroy = destroy;
	a.format = first ? VX_BF_FORMAT_ELF : VX_BF_FORMAT_SYMB;
	return a;
}

// Built once at namespace scope, so the addresses registered in SetUp stay valid for the whole
// run.
inline struct vx_bf_adapter adapter_a = table(true);
inline struct vx_bf_adapter adapter_b = table(false);

// Every message the library logs, formatted without its prefix.
inline std::string log_text;

// Appends each formatted message; anything past the 8192-byte buffer is cut by vsnprintf.
inline void capture(uint32_t, const char *format, ...)
{
	char buffer[8192];
	va_list ap;
	va_start(ap, format);
	vsnprintf(buffer, sizeof buffer, format, ap);
	va_end(ap);
	log_text += buffer;
}

inline void log_reset()
{
	log_text.clear();
}

// Descriptors open in this process, to show that failures leak none.
inline size_t open_fds()
{
	// Counts the entries of /proc/self/fd, which includes the descriptor the directory iterator
	// holds while counting.
	size_t n = 0;
	for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
		n++;
	return n;
}

inline bool logged(const std::string &text)
{
	return log_text.find(text) != std::string::npos;
}

// Registers the two fake adapters (A first, so B is probed first) and
// captures every log level.
class Test : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The static flag keeps the adapters from being registered more than once per process.
		static bool registered = false;
		if (!registered) {
			vx_bf_adapter_register(&adapter_a);
			vx_bf_adapter_register(&adapter_b);
			registered = true;
		}
		// Knobs and the log are reset for each test, since the hooks keep state across tests.
		knobs = Knobs{};
		log_text.clear();
		vx_global_config.log = capture;
		// Warnings, errors and debug messages are captured, without line numbers, so texts compare
		// as plain strings.
		vx_global_config.log_mask = VX_LOG_WARNING | VX_LOG_ERROR | VX_LOG_DEBUG;
		vx_global_config.log_line_numbers = false;
		// The sysroot settings are cleared before and after each test so one test's setting never
		// reaches another.
		vx_sysroot = nullptr;
		vx_sysroot_fallback = false;
	}
	void TearDown() override
	{
		vx_sysroot = nullptr;
		vx_sysroot_fallback = false;
		EXPECT_EQ(knobs.live_md, 0) << "an adapter's private data was not released";
	}

	vxi::test::TempDir dir;
};

} // namespace fake
