/*
 * Generates Linux core notes and small ELF images byte by byte. Each note function fills a zeroed
 * descriptor at fixed offsets and then resizes it to the caller's size, which cuts it short or
 * pads it with zeros, and wraps it in a "CORE" note. core_image puts all the notes into one
 * PT_NOTE segment ahead of the loads and builds the image without a section table.
 */
#include "core_image.h"

#include <elf.h>

namespace vxi::test {

namespace {

Bytes zeros(size_t n)
{
	return Bytes(n, 0);
}

} // namespace

Bytes prstatus(int32_t tid, int16_t cursig, const std::vector<uint64_t> &regs, size_t size)
{
	Bytes d = zeros(336);
	put16(d, 12, static_cast<uint16_t>(cursig));
	put32(d, 32, static_cast<uint32_t>(tid));
	// Registers start at byte 112, and words past 27 are dropped. A size of 100 keeps cursig and
	// tid but cuts off every register.
	for (size_t i = 0; i < regs.size() && i < 27; i++)
		put64(d, 112 + 8 * i, regs[i]);
	d.resize(size);
	return note(NT_PRSTATUS, cname("CORE"), d);
}

Bytes prpsinfo(int32_t pid, size_t size)
{
	Bytes d = zeros(136);
	put32(d, 24, static_cast<uint32_t>(pid));
	d.resize(size);
	return note(NT_PRPSINFO, cname("CORE"), d);
}

Bytes auxv(uint64_t at_entry)
{
	Bytes d;
	// Key/value pairs, ending with the AT_NULL pair.
	for (uint64_t v : {uint64_t{AT_PAGESZ}, uint64_t{4096}, uint64_t{AT_ENTRY}, at_entry, uint64_t{AT_NULL}, uint64_t{0}})
		append64(d, v);
	return note(NT_AUXV, cname("CORE"), d);
}

Bytes siginfo(int signo, int code, size_t size)
{
	Bytes d = zeros(128);
	put32(d, 0, static_cast<uint32_t>(signo));
	put32(d, 8, static_cast<uint32_t>(code));
	d.resize(size);
	return note(NT_SIGINFO, cname("CORE"), d);
}

Bytes nt_file(uint64_t page_size, const std::vector<NtFileEntry> &entries, const std::vector<std::string> &names,
    bool terminate, std::optional<uint64_t> vm_cnt)
{
	Bytes d;
	// vm_cnt, when given, replaces the real entry count, so the header can disagree with the
	// entries that follow.
	append64(d, vm_cnt.value_or(entries.size()));
	append64(d, page_size);
	for (const NtFileEntry &e : entries) {
		append64(d, e.start);
		append64(d, e.end);
		append64(d, e.page_offset);
	}
	for (size_t i = 0; i < names.size(); i++) {
		d.insert(d.end(), names[i].begin(), names[i].end());
		// Names are separated by NULs, and the last one gets a NUL only when terminate is set.
		if (terminate || i + 1 < names.size())
			d.push_back(0);
	}
	return note(NT_FILE, cname("CORE"), d);
}

Bytes core_image(const std::vector<Bytes> &notes, const std::vector<ElfSegment> &loads)
{
	ElfImage image;
	image.e_type = ET_CORE;
	image.e_entry = 0;
	image.with_section_table = false;
	ElfSegment n;
	n.type = PT_NOTE;
	n.flags = 0;
	for (const Bytes &b : notes)
		n.data.insert(n.data.end(), b.begin(), b.end());
	image.segments.push_back(n);
	for (const ElfSegment &l : loads)
		image.segments.push_back(l);
	return image.build();
}

ElfSegment core_load(uint64_t vaddr, Bytes data, uint32_t flags, uint64_t memsz)
{
	ElfSegment s;
	s.type = PT_LOAD;
	s.flags = flags;
	s.vaddr = vaddr;
	s.align = 0x1000;
	s.data = std::move(data);
	s.memsz = memsz;
	return s;
}

Bytes executable_image(uint64_t vaddr, const Bytes &text)
{
	ElfImage image;
	image.e_entry = vaddr;
	ElfSegment s;
	s.type = PT_LOAD;
	s.flags = PF_R | PF_X;
	s.vaddr = vaddr;
	s.align = 0x1000;
	s.data = text;
	image.segments.push_back(s);
	return image.build();
}

} // namespace vxi::test
