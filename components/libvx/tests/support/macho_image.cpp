/*
 * Serialises a MachoImage, and fat files, into bytes. build computes every size and offset first.
 * It then writes the header, the segment commands with their section records, the optional symtab
 * command, the section bytes padded to their offsets, the symbols and the strings, so no write
 * needs patching afterwards.
 */
#include "macho_image.h"

#include "byte_writer.h"

namespace vxi::test {

namespace {

using Writer = ByteWriter<Bytes>;

void name16(Writer &w, const std::string &name)
{
	for (size_t i = 0; i < 16; i++)
		w.u8(i < name.size() ? static_cast<uint8_t>(name[i]) : 0);
}

uint64_t align_to(uint64_t v, uint64_t a)
{
	return (v + a - 1) / a * a;
}

} // namespace

Bytes MachoImage::build() const
{
	// Sizes first, so every offset is known before a byte is written.
	uint64_t commands = 0;
	for (const MachoSegment &s : segments)
		commands += 72 + 80 * s.sections.size();
	if (with_symtab)
		commands += 24;
	// Each segment command takes 72 bytes plus 80 per section, and the symtab command takes 24.
	// One segment with two sections and a symtab gives 72+160+24 = 256, so the section bytes start
	// at 32+256 = 288, already a multiple of 8.
	uint64_t at = 32 + commands;
	std::vector<std::vector<uint64_t>> offsets;
	for (const MachoSegment &s : segments) {
		offsets.emplace_back();
		for (const MachoSection &sec : s.sections) {
			at = align_to(at, 8);
			offsets.back().push_back(at);
			at += sec.data.size();
		}
	}
	uint64_t symoff = align_to(at, 8);
	uint64_t stroff = symoff + 16 * symbols.size();
	// The table opens with two bytes, so the first symbol's name sits at index 2.
	Bytes strings{' ', 0};
	std::vector<uint32_t> strx;
	for (const MachoSymbol &sym : symbols) {
		strx.push_back(static_cast<uint32_t>(strings.size()));
		strings.insert(strings.end(), sym.name.begin(), sym.name.end());
		strings.push_back(0);
	}

	Writer w;
	uint32_t ncmds = static_cast<uint32_t>(segments.size() + (with_symtab ? 1 : 0));
	w.u32(0xFEEDFACF).u32(cputype).u32(3).u32(filetype).u32(ncmds).u32(commands).u32(flags).u32(0);
	for (size_t i = 0; i < segments.size(); i++) {
		const MachoSegment &s = segments[i];
		uint64_t fileoff = s.sections.empty() ? 0 : offsets[i].front();
		// A segment's file range runs from its first section's bytes to the end of its last,
		// padding included; with no sections both values are 0.
		uint64_t filesize = s.sections.empty() ? 0 : offsets[i].back() + s.sections.back().data.size() - fileoff;
		w.u32(0x19).u32(72 + 80 * s.sections.size());
		name16(w, s.name);
		w.u64(s.vmaddr).u64(s.vmsize).u64(fileoff).u64(filesize);
		w.u32(7).u32(s.initprot).u32(s.sections.size()).u32(0);
		for (size_t k = 0; k < s.sections.size(); k++) {
			const MachoSection &sec = s.sections[k];
			name16(w, sec.sectname);
			// A section with an empty segname takes the enclosing segment's name.
			name16(w, sec.segname.empty() ? s.name : sec.segname);
			w.u64(sec.addr).u64(sec.data.size()).u32(offsets[i][k]).u32(sec.align);
			w.u32(0).u32(0).u32(0).u32(0).u32(0).u32(0);
		}
	}
	if (with_symtab)
		w.u32(2).u32(24).u32(symoff).u32(symbols.size()).u32(stroff).u32(strings.size());
	for (size_t i = 0; i < segments.size(); i++) {
		for (size_t k = 0; k < segments[i].sections.size(); k++) {
			// The offsets only increase, so resize only ever pads with zeros.
			w.b.resize(offsets[i][k], 0);
			w.raw(segments[i].sections[k].data);
		}
	}
	w.b.resize(symoff, 0);
	for (size_t i = 0; i < symbols.size(); i++)
		w.u32(strx[i]).u8(symbols[i].type).u8(symbols[i].sect).u16(0).u64(symbols[i].value);
	w.raw(strings);
	return w.b;
}

Bytes fat_file(const std::vector<FatSlice> &slices)
{
	auto be32 = [](Bytes &b, uint32_t v) {
		for (int s = 24; s >= 0; s -= 8)
			b.push_back(static_cast<uint8_t>(v >> s));
	};
	Bytes out;
	be32(out, 0xCAFEBABE);
	be32(out, static_cast<uint32_t>(slices.size()));
	uint64_t at = 4096;
	std::vector<uint64_t> offsets;
	for (const FatSlice &s : slices) {
		offsets.push_back(at);
		be32(out, s.cputype);
		be32(out, s.cputype == kMachoArm64 ? 0 : 3); // the "all" subtype
		be32(out, static_cast<uint32_t>(at));
		be32(out, static_cast<uint32_t>(s.image.size()));
		be32(out, 12);
		// Each slice starts on the next 4096-byte boundary after the previous one, so sizes 5000
		// and 100 place the slices at 4096 and 12288.
		at = align_to(at + s.image.size(), 4096);
	}
	for (size_t i = 0; i < slices.size(); i++) {
		out.resize(offsets[i], 0);
		out.insert(out.end(), slices[i].image.begin(), slices[i].image.end());
	}
	return out;
}

} // namespace vxi::test
