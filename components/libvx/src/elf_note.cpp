// ELF notes: the note walk of PT_NOTE segments and of the build-id section.
// Name and descriptor are 4-byte aligned everywhere.
#include <cstring>
#include <new>

#include "vx/internal/elf.h"
#include "vx/internal/log.h"

using vxi::Cursor;

namespace {

struct elf_note_iterator_md {
	bool start;      // no segment entered yet
	uint32_t phdr_i; // next program header to look at
	Cursor cursor;   // the rest of the current note segment
	uint64_t walked; // bytes of the note segments entered so far
};

// Maps a note segment once; the window is kept until the file is closed.
// Every segment goes to the mapping, an empty one too: a segment that does
// not lie in the file fails there.
bool note_window(vx_bf *bf, elf_phdr_data &d, Cursor &out)
{
	const Elf64_Phdr &p = d.phdr;
	if (d.data.data.address == nullptr &&
	    vx_bf_mmap(&d.data, bf, static_cast<size_t>(p.p_filesz), p.p_offset) == nullptr)
		return false;
	out = Cursor(d.data.data.address, d.data.data.size);
	return true;
}

// Note segments of a sound file do not overlap, so together they hold no
// more than the file. A crafted file naming one note area of the file in
// many headers would have it walked once per header: past the file's size
// in total, the further segments are skipped. A segment that does not lie
// in the file is no repeat: it is left to the mapping, which refuses it.
bool within_budget(vx_bf *bf, elf_note_iterator_md *st, const Elf64_Phdr &p)
{
	auto total = static_cast<uint64_t>(bf->st.st_size);
	if (!vxi::range_ok(p.p_offset, p.p_filesz, total))
		return true;
	if (!vxi::range_ok(st->walked, p.p_filesz, total)) {
		vx_log_warning_in("elf_note_iterator_next", "%s: note segment at offset %#llx repeats note data; skipped",
		    bf->path, static_cast<unsigned long long>(p.p_offset));
		return false;
	}
	st->walked += p.p_filesz;
	return true;
}

} // namespace

bool elf_note_parse(Cursor &area, elf_note &note, const char *caller)
{
	uint32_t namesz, descsz, type;
	if (area.remaining() < ELF_NHDR_SIZE || !area.u32(namesz) || !area.u32(descsz) || !area.u32(type))
		return false;
	vx_log_debug_in(caller, "Note type %#x, namesz %#x, descsz %#x", type, namesz, descsz);
	uint64_t name_room = 0, desc_room = 0;
	vxi::align_up(namesz, 4, name_room);
	vxi::align_up(descsz, 4, desc_room);
	if (name_room + desc_room > area.remaining())
		return false;
	note.type = type;
	note.name_bytes = std::span<const uint8_t>(area.here(), namesz);
	area.skip(name_room);
	note.desc = std::span<const uint8_t>(area.here(), descsz);
	area.skip(desc_room);
	// Only a name that ends inside its own field is handed out as a string.
	bool terminated = namesz > 0 && memchr(note.name_bytes.data(), 0, namesz) != nullptr;
	note.name = terminated ? reinterpret_cast<const char *>(note.name_bytes.data()) : nullptr;
	return true;
}

void elf_build_id_read(vx_bf *bf, vx_bf_section *section)
{
	size_t size = 0;
	const void *data = elf_read_section_adapter(bf, section, &size, nullptr);
	if (data == nullptr)
		return;
	Cursor area(data, size);
	elf_note note;
	while (elf_note_parse(area, note, "elf_read")) {
		if (note.type == NT_GNU_BUILD_ID && note.name_bytes.size() >= 3 &&
		    memcmp(note.name_bytes.data(), "GNU", 3) == 0)
			vx_bf_build_set(bf, note.desc.data(), note.desc.size());
	}
}

bool elf_note_iterator_init(vx_bf_note_iterator *it)
{
	auto *st = new (std::nothrow) elf_note_iterator_md{true, 0, Cursor(), 0};
	if (st == nullptr)
		return false;
	it->md = st;
	return true;
}

enum vx_bf_iterator_result elf_note_iterator_next(vx_bf_note_iterator *it, vx_bf_note *out)
{
	auto *st = static_cast<elf_note_iterator_md *>(it->md);
	vx_bf *bf = it->bf;
	elf_object *o = elf_md(bf);
	for (;;) {
		elf_note note;
		if (!st->start && elf_note_parse(st->cursor, note, __func__)) {
			out->type = note.type;
			out->name = note.name;
			out->data = note.desc.data();
			out->data_size = note.desc.size();
			return VX_BF_ITER_OK;
		}
		// The segment is used up, or its next note is cut short: go on
		// with the next note segment. Nothing of this one is read again.
		st->start = false;
		st->cursor = Cursor();
		while (st->phdr_i < o->phnum && o->phdr[st->phdr_i].phdr.p_type != PT_NOTE)
			st->phdr_i++;
		if (st->phdr_i >= o->phnum)
			return VX_BF_ITER_DONE;
		elf_phdr_data &d = o->phdr[st->phdr_i++];
		if (!within_budget(bf, st, d.phdr))
			continue;
		vx_log_debug("%s: Found note of size %#llx at offset %#llx", bf->path,
		    static_cast<unsigned long long>(d.phdr.p_filesz),
		    static_cast<unsigned long long>(d.phdr.p_offset));
		if (!note_window(bf, d, st->cursor)) {
			vx_log_error("Failed to map data from ELF file %s", bf->path);
			return VX_BF_ITER_ERROR;
		}
	}
}

void elf_note_iterator_deinit(vx_bf_note_iterator *it)
{
	delete static_cast<elf_note_iterator_md *>(it->md);
	it->md = nullptr;
}

bool elf_page_build_id(std::span<const uint8_t> page, vx_bf_build_id *out, const char *caller)
{
	Cursor c(page);
	uint64_t phoff = 0;
	uint16_t phentsize = 0, phnum = 0;
	if (page.size() < ELF_EHDR_SIZE || memcmp(page.data(), ELFMAG, SELFMAG) != 0 || page[EI_CLASS] != ELFCLASS64 ||
	    page[EI_DATA] != ELFDATA2LSB || !c.seek(32) || !c.u64(phoff) || !c.seek(54) || !c.u16(phentsize) ||
	    !c.u16(phnum) || phentsize < ELF_PHDR_SIZE)
		return false;
	for (uint16_t i = 0; i < phnum; i++) {
		uint32_t type = 0;
		uint64_t offset = 0, filesz = 0;
		if (!c.seek(phoff + uint64_t{i} * phentsize) || !c.u32(type) || !c.skip(4) || !c.u64(offset) ||
		    !c.skip(16) || !c.u64(filesz))
			return false;
		if (type != PT_NOTE || !vxi::range_ok(offset, filesz, page.size()))
			continue;
		Cursor notes(page.subspan(offset, filesz));
		elf_note note;
		while (elf_note_parse(notes, note, caller))
			if (note.type == NT_GNU_BUILD_ID && note.name != nullptr && strcmp(note.name, "GNU") == 0 &&
			    note.desc.size() <= VX_BF_BUILD_ID_MAX && !note.desc.empty()) {
				memcpy(out->id, note.desc.data(), note.desc.size());
				out->length = static_cast<uint8_t>(note.desc.size());
				return true;
			}
	}
	return false;
}
