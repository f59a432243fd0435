// Mach-O images: recognising a 64-bit image, alone or as the x86-64 slice
// of a fat file, and decoding the fixed-size records of the format.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "vx/internal/log.h"
#include "vx/internal/macho.h"

using vxi::Cursor;

namespace {

// Where the image lies in the file: its offset and its extent.
struct image_place {
	uint64_t offset = 0;
	uint64_t size = 0;
};

// The first x86-64 slice of a fat file; its fields are big endian.
bool find_slice(vx_bf *bf, image_place &place)
{
	uint64_t file_size = static_cast<uint64_t>(bf->st.st_size);
	uint8_t raw[MACHO_FAT_HEADER_SIZE];
	uint32_t magic = 0, nfat_arch = 0;
	Cursor head(raw, sizeof(raw), vxi::Endian::big);
	if (!macho_pread(bf, raw, sizeof(raw), 0) || !head.u32(magic) || !head.u32(nfat_arch) || nfat_arch == 0)
		return false;
	// Records past the end of the file cannot be read: the count is bounded
	// by what the file holds, however large the header says it is, and the
	// records are read a block at a time.
	uint64_t n = std::min<uint64_t>(nfat_arch, (file_size - MACHO_FAT_HEADER_SIZE) / MACHO_FAT_ARCH_SIZE);
	constexpr uint64_t kBlock = 256;
	std::vector<uint8_t> block(kBlock * MACHO_FAT_ARCH_SIZE);
	for (uint64_t first = 0; first < n; first += kBlock) {
		uint64_t count = std::min(kBlock, n - first);
		if (!macho_pread(bf, block.data(), count * MACHO_FAT_ARCH_SIZE,
		        MACHO_FAT_HEADER_SIZE + first * MACHO_FAT_ARCH_SIZE))
			return false;
		Cursor c(block.data(), count * MACHO_FAT_ARCH_SIZE, vxi::Endian::big);
		for (uint64_t i = 0; i < count; i++) {
			uint32_t cputype = 0, cpusubtype = 0, offset = 0, size = 0, align = 0;
			if (!c.u32(cputype) || !c.u32(cpusubtype) || !c.u32(offset) || !c.u32(size) || !c.u32(align))
				return false;
			if (cputype != CPU_TYPE_X86_64)
				continue;
			if (offset == 0 || offset >= file_size)
				return false;
			place.offset = offset;
			place.size = size < file_size - offset ? size : file_size - offset;
			return true;
		}
	}
	return false;
}

enum vx_bf_type type_of(const macho_header &h)
{
	switch (h.filetype) {
	// A position-independent executable is relocated by its load bias.
	case MH_EXECUTE: return (h.flags & MH_PIE) ? VX_BF_TYPE_REL : VX_BF_TYPE_EXEC;
	case MH_DYLIB: return VX_BF_TYPE_DYN;
	default: return VX_BF_TYPE_OTHER;
	}
}

enum vx_arch_type arch_of(const macho_header &h)
{
	switch (h.cputype) {
	case CPU_TYPE_X86_64: return VX_ARCH_T_X86_64;
	case CPU_TYPE_ARM64: return VX_ARCH_T_AARCH64;
	default: return VX_ARCH_T_UNKNOWN;
	}
}

void name_copy(Cursor &c, char (&out)[MACHO_NAME_SIZE], bool &ok)
{
	ok = ok && c.copy(out, MACHO_NAME_SIZE);
}

} // namespace

bool macho_header_decode(Cursor c, macho_header &h)
{
	return c.u32(h.magic) && c.u32(h.cputype) && c.u32(h.cpusubtype) && c.u32(h.filetype) &&
	    c.u32(h.ncmds) && c.u32(h.sizeofcmds) && c.u32(h.flags) && c.u32(h.reserved);
}

bool macho_segment_decode(Cursor c, macho_segment_command &s)
{
	bool ok = c.u32(s.cmd) && c.u32(s.cmdsize);
	name_copy(c, s.segname, ok);
	return ok && c.u64(s.vmaddr) && c.u64(s.vmsize) && c.u64(s.fileoff) && c.u64(s.filesize) &&
	    c.u32(s.maxprot) && c.u32(s.initprot) && c.u32(s.nsects) && c.u32(s.flags);
}

bool macho_section_decode(Cursor c, macho_section_64 &s)
{
	bool ok = true;
	name_copy(c, s.sectname, ok);
	name_copy(c, s.segname, ok);
	return ok && c.u64(s.addr) && c.u64(s.size) && c.u32(s.offset) && c.u32(s.align) && c.u32(s.reloff) &&
	    c.u32(s.nreloc) && c.u32(s.flags) && c.u32(s.reserved1) && c.u32(s.reserved2) && c.u32(s.reserved3);
}

bool macho_symtab_decode(Cursor c, macho_symtab_command &s)
{
	return c.u32(s.cmd) && c.u32(s.cmdsize) && c.u32(s.symoff) && c.u32(s.nsyms) && c.u32(s.stroff) &&
	    c.u32(s.strsize);
}

bool macho_nlist_decode(Cursor c, macho_nlist_64 &n)
{
	return c.u32(n.n_strx) && c.u8(n.n_type) && c.u8(n.n_sect) && c.u16(n.n_desc) && c.u64(n.n_value);
}

bool macho_open(vx_bf *bf, void **md, vx_bf_header_md *header, bool *recognised)
{
	*recognised = false;
	uint8_t magic_bytes[4];
	if (!macho_pread(bf, magic_bytes, sizeof(magic_bytes), 0))
		return false;
	uint32_t magic = 0;
	Cursor(magic_bytes, sizeof(magic_bytes)).u32(magic);

	image_place place;
	static const uint8_t fat[4] = {0xCA, 0xFE, 0xBA, 0xBE};
	if (memcmp(magic_bytes, fat, sizeof(fat)) == 0) {
		if (!find_slice(bf, place))
			return false;
	} else if (magic == MH_MAGIC_64) {
		place.size = static_cast<uint64_t>(bf->st.st_size);
	} else {
		vx_log_debug("unsupported Mach-O type: magic=%08x", magic);
		return false;
	}

	uint8_t raw[MACHO_HEADER_SIZE];
	macho_header h{};
	if (place.size < MACHO_HEADER_SIZE || !macho_pread(bf, raw, sizeof(raw), place.offset) ||
	    !macho_header_decode(Cursor(raw, sizeof(raw)), h) || h.magic != MH_MAGIC_64)
		return false;
	if (header != nullptr) {
		header->class_ = VX_BF_CLASS_64;
		header->entry = 0;
		header->flag = place.offset != 0 ? 1 : 0;
		*recognised = true;
	}

	vx_bf_class_set(bf, VX_BF_CLASS_64);
	vx_bf_type_set(bf, type_of(h));
	bf->arch_type = arch_of(h);
	auto *o = new (std::nothrow) macho_object{};
	if (o == nullptr)
		return false;
	o->offset = place.offset;
	o->size = place.size;
	o->hdr = h;
	*md = o;
	return true;
}
