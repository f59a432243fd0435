/*
 * Converts cores to and from the byte formats the fuzz targets read. The decoder format is a
 * layout byte followed by one payload. The run format packs each note's name index, segment break
 * and segment cut into one kind byte, which comes before the note's 16-bit length and data.
 * run_fuzz_input writes that format and core_from_run_fuzz_input reads it back.
 */
#include "fuzz_input.h"

#include <algorithm>
#include <array>

namespace ks::test {

namespace {

struct FuzzName {
	const char *name;
	bool nul;
};

// Index 7 is "USER_INFO" without its NUL: a name the walk must never match.
constexpr std::array<FuzzName, 8> kFuzzNoteNames = {{
    {"USER_INFO", true}, {"TTY_INFO", true}, {"KERNEL_TTY_INFO", true}, {"CORE", true},
    {"USER_INF", true}, {"USER_INFO_", true}, {"user_info", true}, {"USER_INFO", false},
}};

constexpr uint8_t kNewSegment = 0x08;
constexpr uint8_t kProspero = 0x01;
constexpr uint8_t kWithLoad = 0x02;
// The largest cut that fits in the kind byte's top four bits.
constexpr size_t kMaxCut = 15;
constexpr uint64_t kLoadSize = 4096;

} // namespace

Bytes decode_fuzz_input(Layout layout, const Bytes &payload)
{
	// Writes 1 for prospero and 0 for standard; the reader looks only at the low bit.
	Bytes out{static_cast<uint8_t>(layout == Layout::prospero ? 1 : 0)};
	out.insert(out.end(), payload.begin(), payload.end());
	return out;
}

Layout decode_fuzz_layout(const uint8_t *data, size_t size)
{
	return size > 0 && (data[0] & 1) ? Layout::prospero : Layout::standard;
}

bool run_fuzz_input(Layout layout, const Core &core, Bytes &out)
{
	out.assign(1, static_cast<uint8_t>((layout == Layout::prospero ? kProspero : 0) |
	                  (core.load_size != 0 ? kWithLoad : 0)));
	for (size_t s = 0; s < core.segments.size(); s++) {
		const Segment &seg = core.segments[s];
		// An empty segment cannot be expressed, because the segment break and the cut are carried
		// on a note's kind byte.
		if (seg.cut > kMaxCut || seg.notes.empty())
			return false;
		for (size_t i = 0; i < seg.notes.size(); i++) {
			const Note &n = seg.notes[i];
			auto it = std::find_if(kFuzzNoteNames.begin(), kFuzzNoteNames.end(),
			    [&](const FuzzName &f) { return n.name == f.name && n.name_nul == f.nul; });
			// Note types are not written, and the reader gives every note kUserInfoType. Lengths
			// above 0xFFFF do not fit in the two length bytes.
			if (it == kFuzzNoteNames.end() || n.desc.size() > 0xFFFF)
				return false;
			uint8_t kind = static_cast<uint8_t>(it - kFuzzNoteNames.begin());
			// The reader opens the first segment by itself, so only later segments need the flag.
			if (i == 0 && s > 0)
				kind |= kNewSegment;
			// The cut goes in the segment's last note. The reader sets seg.cut from every note, so
			// the last note's value is the one that stands.
			if (i + 1 == seg.notes.size())
				kind |= static_cast<uint8_t>(seg.cut << 4);
			out.push_back(kind);
			out.push_back(static_cast<uint8_t>(n.desc.size()));
			out.push_back(static_cast<uint8_t>(n.desc.size() >> 8));
			out.insert(out.end(), n.desc.begin(), n.desc.end());
		}
	}
	return true;
}

Core core_from_run_fuzz_input(const uint8_t *data, size_t size, Layout &layout)
{
	Core core;
	layout = Layout::standard;
	if (size == 0)
		return core;
	layout = (data[0] & kProspero) ? Layout::prospero : Layout::standard;
	core.load_size = (data[0] & kWithLoad) ? kLoadSize : 0;
	size_t at = 1;
	while (at < size) {
		uint8_t kind = data[at++];
		size_t len = 0;
		// With fewer than two bytes left the length stays 0. Any length is clamped to what
		// remains, so reading never passes size.
		if (at + 2 <= size) {
			len = data[at] | size_t(data[at + 1]) << 8;
			at += 2;
		}
		len = std::min(len, size - at);
		if (core.segments.empty() || (kind & kNewSegment))
			core.segments.emplace_back();
		Segment &seg = core.segments.back();
		const FuzzName &name = kFuzzNoteNames[kind & 7];
		seg.notes.push_back(Note{name.name, kUserInfoType, Bytes(data + at, data + at + len), name.nul});
		seg.cut = kind >> 4;
		at += len;
	}
	return core;
}

} // namespace ks::test
