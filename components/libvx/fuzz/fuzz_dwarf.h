// Shared by the DWARF fuzz targets: a quiet library, and a DWARF object
// over sections cut from the input.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "vx/cursor.h"
#include "vx/internal/dwarf.h"
#include "vx/vx.h"

using FuzzSections = std::map<std::string, std::span<const uint8_t>>;

inline void fuzz_start()
{
	static bool started = [] {
		vx_config config{};
		config.random.set = true;
		vx_init(&config);
		vx_global_config.log_mask = 0;
		return true;
	}();
	(void)started;
}

// Reads a u32 size for each name, those sections in order, and the rest as
// .debug_info; sizes receives the sizes. False when the input is too short.
inline bool fuzz_sections_read(vxi::Cursor &c, const std::vector<const char *> &names, FuzzSections &out,
    std::vector<uint32_t> &sizes)
{
	sizes.assign(names.size(), 0);
	for (uint32_t &s : sizes)
		if (!c.u32(s))
			return false;
	for (size_t i = 0; i < names.size(); i++) {
		std::span<const uint8_t> bytes;
		if (!c.bytes(sizes[i], bytes))
			return false;
		out[names[i]] = bytes;
	}
	std::span<const uint8_t> info;
	c.bytes(c.remaining(), info);
	out[".debug_info"] = info;
	return true;
}

// Initialises dwarf over the sections; an empty one still counts as present.
inline bool fuzz_dwarf_init(vx_dwarf *dwarf, const FuzzSections &sections)
{
	return vxi::dwarf::sections_init(dwarf, [&](vx_dwarf_section *s, const char *name) {
		auto it = sections.find(name);
		*s = {};
		if (it == sections.end())
			return false;
		static const uint8_t kNone[1] = {0};
		s->start = s->cursor = it->second.empty() ? kNone : it->second.data();
		s->end = s->u_end = s->start + it->second.size();
		return vxi::dwarf::section_inflate(s, name, vx_bf_section_chdr{});
	});
}

// The input of the list and frame targets: u8 flags (bit 0: 64-bit file
// class, bit 1: load bias), u32 sizes of abbrev, aranges, ranges, rnglists,
// loc and loclists, those sections, the rest .debug_info. An empty list
// section stands for an absent one. False when the input is too short.
struct FuzzListInput {
	uint8_t flags = 0;
	uint64_t bias = 0;
	FuzzSections sections;
	std::vector<uint32_t> sizes;
};

inline bool fuzz_list_input(vxi::Cursor &c, FuzzListInput &in)
{
	if (!c.u8(in.flags) ||
	    !fuzz_sections_read(c,
	        {".debug_abbrev", ".debug_aranges", ".debug_ranges", ".debug_rnglists", ".debug_loc", ".debug_loclists"},
	        in.sections, in.sizes))
		return false;
	std::erase_if(in.sections, [](const auto &s) { return s.second.empty() && s.first != ".debug_info"; });
	in.bias = (in.flags & 2) ? 0x7f0000000000ULL : 0;
	return true;
}

// The DWARF object of such an input: class and load bias from the flags.
inline bool fuzz_list_dwarf(vx_dwarf *dwarf, const FuzzListInput &in)
{
	bool ok = fuzz_dwarf_init(dwarf, in.sections);
	dwarf->class_ = (in.flags & 1) ? VX_DWARF_DEBUG_CLASS_64 : VX_DWARF_DEBUG_CLASS_32;
	dwarf->relocate = in.bias;
	return ok;
}
