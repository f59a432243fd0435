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

// a + b, or UINT64_MAX past it.
uint64_t add_capped(uint64_t a, uint64_t b)
{
	return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The bytes an ELF file's own headers place, as its open read them: the end
// of its last loaded segment's file part and of its section header table.
// Zero for a file of another format.
uint64_t placed_end(const struct vx_bf *bf)
{
	if (bf->adapter->format != VX_BF_FORMAT_ELF)
		return 0;
	const elf_object *o = elf_md(bf);
	const Elf64_Ehdr &h = o->ehdr;
	// With more sections than the field holds the table has at least one.
	uint64_t end = h.e_shoff == 0 ? 0 : add_capped(h.e_shoff, uint64_t{h.e_shentsize} * std::max<uint16_t>(h.e_shnum, 1));
	for (uint32_t i = 0; i < o->phnum; i++)
		if (o->phdr[i].phdr.p_type == PT_LOAD)
			end = std::max(end, add_capped(o->phdr[i].phdr.p_offset, o->phdr[i].phdr.p_filesz));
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
	uint64_t size = static_cast<uint64_t>(bf->st.st_size), end = placed_end(bf);
	if (end <= size)
		return true;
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
