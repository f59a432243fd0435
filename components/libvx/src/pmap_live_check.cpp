// Whether a candidate for a live process's file is the file it maps,
// compared with what the process's memory holds.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "vx/bf.h"
#include "vx/cursor.h"
#include "vx/internal/elf.h"
#include "vx/internal/log.h"
#include "vx/internal/pmap.h"
#include "vx/process.h"

namespace {

constexpr const char kFn[] = "vx_pmap_bf";

// The first page the process maps of the file (from file offset 0); empty
// when it maps none or the page cannot be read.
std::vector<uint8_t> mapped_head(const vx_pmap_asset *asset)
{
	const auto &c = asset->pmap->cache;
	const vx_pmap_entry *e = nullptr;
	for (uint32_t i = 0; i < c.address_length && e == nullptr; i++)
		if (c.address[i].asset == asset && c.address[i].offset == 0)
			e = &c.address[i];
	if (e == nullptr)
		return {};
	uint64_t page = vx_md_pagesize() != 0 ? vx_md_pagesize() : 4096;
	std::vector<uint8_t> head(static_cast<size_t>(std::min(e->length, page)));
	vx_error error{};
	ssize_t n = vx_process_read(asset->pmap->process, e->base, head.data(), head.size(), &error);
	head.resize(n > 0 ? static_cast<size_t>(n) : 0);
	return head;
}

// The bytes a 64-bit ELF file's own headers place: the end of its last
// loaded segment's file part and of its section header table. Zero when it
// is no such file; UINT64_MAX when its headers cannot be read whole.
uint64_t placed_end(struct vx_bf *bf, uint64_t size)
{
	std::vector<uint8_t> ehdr(ELF_EHDR_SIZE);
	if (vx_bf_pread(bf, ehdr.data(), ehdr.size(), 0) != ehdr.size())
		return 0;
	if (memcmp(ehdr.data(), "\x7f" "ELF\x02", 5) != 0)
		return 0;
	vxi::Cursor c(ehdr);
	uint64_t phoff = 0, shoff = 0;
	uint16_t phentsize = 0, phnum = 0, shentsize = 0, shnum = 0;
	if (!c.seek(32) || !c.u64(phoff) || !c.u64(shoff) || !c.seek(54) || !c.u16(phentsize) || !c.u16(phnum) ||
	    !c.u16(shentsize) || !c.u16(shnum))
		return UINT64_MAX;
	// With more sections than the field holds the table has at least one.
	uint64_t sections = uint64_t{shentsize} * std::max<uint16_t>(shnum, 1);
	uint64_t end = shoff == 0 ? 0 : shoff > UINT64_MAX - sections ? UINT64_MAX : shoff + sections;
	if (phnum == 0)
		return end;
	uint64_t table = uint64_t{phentsize} * phnum;
	if (phentsize < 56 || !vxi::range_ok(phoff, table, size))
		return UINT64_MAX;
	std::vector<uint8_t> phdrs(static_cast<size_t>(table));
	if (vx_bf_pread(bf, phdrs.data(), phdrs.size(), phoff) != phdrs.size())
		return UINT64_MAX;
	vxi::Cursor p(phdrs);
	for (uint16_t i = 0; i < phnum; i++) {
		uint32_t type = 0;
		uint64_t offset = 0, filesz = 0;
		if (!p.seek(uint64_t{i} * phentsize) || !p.u32(type) || !p.seek(uint64_t{i} * phentsize + 8) ||
		    !p.u64(offset) || !p.seek(uint64_t{i} * phentsize + 32) || !p.u64(filesz))
			return UINT64_MAX;
		if (type == 1 /* PT_LOAD */)
			end = std::max(end, offset + filesz < offset ? UINT64_MAX : offset + filesz);
	}
	return end;
}

// Whether the file's ELF header (what places it: type, machine, entry,
// program header table) and program headers are the ones in the page. The
// section header fields are left out: stripping a file changes them.
bool headers_equal(struct vx_bf *bf, std::span<const uint8_t> head)
{
	vxi::Cursor c(head);
	uint64_t phoff = 0;
	uint16_t phentsize = 0, phnum = 0;
	if (!c.seek(32) || !c.u64(phoff) || !c.seek(54) || !c.u16(phentsize) || !c.u16(phnum))
		return false;
	uint64_t table = uint64_t{phentsize} * phnum;
	if (!vxi::range_ok(phoff, table, head.size()))
		return false;
	std::vector<uint8_t> file(ELF_EHDR_SIZE), phdrs(static_cast<size_t>(table));
	if (vx_bf_pread(bf, file.data(), file.size(), 0) != file.size() ||
	    vx_bf_pread(bf, phdrs.data(), phdrs.size(), phoff) != phdrs.size())
		return false;
	return memcmp(file.data(), head.data(), 40) == 0 && memcmp(file.data() + 52, head.data() + 52, 8) == 0 &&
	    std::equal(phdrs.begin(), phdrs.end(), head.begin() + static_cast<std::ptrdiff_t>(phoff));
}

// Whether the file holds every byte its headers place: a copy cut short
// keeps its headers and build id note, not its sections.
bool whole(const vx_pmap_asset *asset, struct vx_bf *bf, const std::string &source)
{
	uint64_t size = static_cast<uint64_t>(bf->st.st_size), end = placed_end(bf, size);
	if (end <= size)
		return true;
	if (end == UINT64_MAX)
		vx_log_warning_in(kFn, "%s: the headers of %s cannot be read whole: not the file it maps; not using it",
		    asset->path, source.c_str());
	else
		vx_log_warning_in(kFn,
		    "%s: %" PRIu64 " bytes, cut short of the %" PRIu64 " its headers place, in %s: not the file it "
		    "maps; not using it",
		    asset->path, size, end, source.c_str());
	return false;
}

} // namespace

namespace vxi::pmap {

bool live_checked(const vx_pmap_asset *asset, struct vx_bf *bf, const std::string &source)
{
	// Another page proves nothing: two builds can differ only in their
	// first page and in sections never loaded.
	std::vector<uint8_t> head = mapped_head(asset);
	if (head.empty()) {
		vx_log_warning_in(kFn, "%s: the process holds no first page of it to compare %s with; not using it",
		    asset->path, source.c_str());
		return false;
	}
	if (!whole(asset, bf, source))
		return false;
	vx_bf_build_id held{};
	if (bf->build.length != 0 && elf_page_build_id(head, &held, kFn)) {
		if (vx_bf_build_id_equal(&held, &bf->build))
			return true;
		char in_process[2 * VX_BF_BUILD_ID_MAX + 1], in_file[2 * VX_BF_BUILD_ID_MAX + 1];
		vx_bf_build_id_print(in_process, &held);
		vx_bf_build_id_print(in_file, &bf->build);
		vx_log_warning_in(kFn, "%s: build id %s in the process, %s in %s: not the file it maps; not using it",
		    asset->path, in_process, in_file, source.c_str());
		return false;
	}
	if (headers_equal(bf, head))
		return true;
	vx_log_warning_in(kFn, "%s: ELF headers in the process differ from those of %s: not the file it maps; not using it",
	    asset->path, source.c_str());
	return false;
}

} // namespace vxi::pmap
