/*
 * Builds little-endian 64-bit ELF core images in memory. core_head lays out the ELF header, one
 * program header per note segment plus an optional PT_LOAD, then the encoded notes, and build_core
 * or write_core add the zero-filled load contents. The payload helpers write the three USER_INFO
 * forms after a filler header whose size depends on the Layout: raw XML, tagged records with
 * length bytes, and NUL-terminated plain strings. sample_cores and bench_cores combine these into
 * ready-made cores for each encoding and layout.
 */
#include "console_core.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace ks::test {

namespace {

// Written after tag_offset filler bytes to start the encoded form; first_record depends on its
// size of 10.
constexpr uint8_t kTag[10] = {0x82, 0x00, 0x00, 0x01, 0xA5, 'S', 'C', 'E', 'F', 'D'};
// Starts every encoded record, before the key length.
constexpr uint8_t kMarker[4] = {0x83, 0x00, 0x02, 0x02};
constexpr uint8_t kFiller = '#';

constexpr size_t kEhdrSize = 64;
constexpr size_t kPhdrSize = 56;
constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kPtNote = 4;
constexpr uint64_t kLoadAlign = 0x1000;
constexpr uint64_t kLoadAddress = 0x400000;

// Appends the low width bytes of v, least significant first: put(out, 0x1234, 2) adds 34 12.
void put(Bytes &out, uint64_t v, size_t width)
{
	for (size_t i = 0; i < width; i++)
		out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Zero-fills out until its size is a multiple of alignment, and adds nothing when it already is.
void pad_to(Bytes &out, size_t alignment)
{
	while (out.size() % alignment != 0)
		out.push_back(0);
}

// Each note is a 12-byte header (name size, desc size, type), then the name, then the desc, with
// the name and the desc each padded to 4 bytes. The name size counts the NUL only when name_nul is
// set: "CORE" gives 5 and takes 8 bytes with its padding.
Bytes encode_notes(const std::vector<Note> &notes)
{
	Bytes out;
	for (const Note &n : notes) {
		put(out, n.name.size() + (n.name_nul ? 1 : 0), 4);
		put(out, n.desc.size(), 4);
		put(out, n.type, 4);
		append(out, n.name);
		if (n.name_nul)
			out.push_back(0);
		pad_to(out, 4);
		out.insert(out.end(), n.desc.begin(), n.desc.end());
		pad_to(out, 4);
	}
	return out;
}

// The fields of a 64-bit program header in the order put_phdr writes them; p_paddr has no field of
// its own and repeats vaddr.
struct Phdr {
	uint32_t type, flags;
	uint64_t offset, vaddr, filesz, memsz, align;
};

// Writes the 56 bytes of kPhdrSize: two 4-byte fields, then six 8-byte fields.
void put_phdr(Bytes &out, const Phdr &p)
{
	put(out, p.type, 4);
	put(out, p.flags, 4);
	put(out, p.offset, 8);
	put(out, p.vaddr, 8);
	put(out, p.vaddr, 8); // p_paddr
	put(out, p.filesz, 8);
	put(out, p.memsz, 8);
	put(out, p.align, 8);
}

// Writes the 64-byte header with the program headers right after it (e_phoff = 64). There is no
// section table, because e_shoff and e_shnum are zero.
void put_ehdr(Bytes &out, size_t phnum)
{
	const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 2 /* 64-bit */, 1 /* little-endian */, 1 /* version */};
	out.insert(out.end(), ident, ident + 16);
	put(out, 4, 2);  // ET_CORE
	put(out, 62, 2); // EM_X86_64
	put(out, 1, 4);  // e_version
	put(out, 0, 8);  // e_entry
	put(out, kEhdrSize, 8); // e_phoff
	put(out, 0, 8);  // e_shoff
	put(out, 0, 4);  // e_flags
	put(out, kEhdrSize, 2);
	put(out, kPhdrSize, 2);
	put(out, phnum, 2);
	put(out, 64, 2); // e_shentsize
	put(out, 0, 2);  // e_shnum
	put(out, 0, 2);  // e_shstrndx
}

// Everything before the PT_LOAD's contents: headers, then each note segment.
Bytes core_head(const Core &core, uint64_t &load_offset)
{
	std::vector<Bytes> segments;
	for (const Segment &s : core.segments)
		segments.push_back(encode_notes(s.notes));
	// The header count must be known first, because the first note segment starts right after all
	// the program headers.
	size_t phnum = segments.size() + (core.load_size != 0 ? 1 : 0);

	std::vector<Phdr> phdrs;
	uint64_t offset = kEhdrSize + phnum * kPhdrSize;
	for (size_t i = 0; i < segments.size(); i++) {
		uint64_t size = segments[i].size();
		// A cut shrinks only p_filesz, clamped at zero. The offset still moves by the full size,
		// so the cut bytes stay in the file and later segments keep their offsets.
		uint64_t filesz = size - std::min<uint64_t>(size, core.segments[i].cut);
		phdrs.push_back({kPtNote, 4 /* PF_R */, offset, 0, filesz, 0, 4});
		offset += size;
	}
	// Rounds up to the next 4096-byte boundary: notes ending at 300 put the load at 4096, and an
	// exact multiple stays where it is.
	load_offset = (offset + kLoadAlign - 1) / kLoadAlign * kLoadAlign;
	if (core.load_size != 0)
		phdrs.push_back({kPtLoad, 6 /* PF_R | PF_W */, load_offset, kLoadAddress, core.load_size, core.load_size,
		    kLoadAlign});

	Bytes out;
	put_ehdr(out, phnum);
	for (const Phdr &p : phdrs)
		put_phdr(out, p);
	for (const Bytes &s : segments)
		out.insert(out.end(), s.begin(), s.end());
	// Zero padding up to the load offset is written only when there is a load segment; without one
	// the file ends with the last note.
	if (core.load_size != 0)
		out.resize(load_offset, 0);
	return out;
}

} // namespace

// Standard payloads have a 20-byte header with the tag right after it. Prospero payloads have 128
// bytes, and 8 more filler bytes come before the tag at 136.
size_t header_size(Layout layout) { return layout == Layout::standard ? 20 : 128; }
size_t tag_offset(Layout layout) { return layout == Layout::standard ? 20 : 136; }
// 30 for the standard layout, 146 for prospero.
size_t first_record(Layout layout) { return tag_offset(layout) + sizeof(kTag); }

Bytes header(Layout layout) { return Bytes(header_size(layout), kFiller); }

Bytes encoded_start(Layout layout)
{
	Bytes out(tag_offset(layout), kFiller);
	out.insert(out.end(), kTag, kTag + sizeof(kTag));
	return out;
}

void append(Bytes &out, std::string_view bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// With shortest, 5 becomes the single byte A5, 31 becomes BF and 32 becomes D9 20; with d9 every
// length takes two bytes.
void append_length(Bytes &out, size_t n, LengthForm form)
{
	if (form == LengthForm::shortest && n < 32) {
		out.push_back(static_cast<uint8_t>(0xA0 + n));
	} else {
		out.push_back(0xD9);
		out.push_back(static_cast<uint8_t>(n));
	}
}

// A record is the marker, the key length, the key, the byte 03, the value length and the value;
// nothing separates one record from the next.
void append_record(Bytes &out, std::string_view key, std::string_view value, LengthForm form)
{
	out.insert(out.end(), kMarker, kMarker + sizeof(kMarker));
	append_length(out, key.size(), form);
	append(out, key);
	out.push_back(0x03);
	append_length(out, value.size(), form);
	append(out, value);
}

Bytes xml_payload(Layout layout, std::string_view xml)
{
	Bytes out = header(layout);
	append(out, xml);
	return out;
}

Bytes encoded_payload(Layout layout, const Pairs &pairs, LengthForm form)
{
	Bytes out = encoded_start(layout);
	for (const auto &[key, value] : pairs)
		append_record(out, key, value, form);
	return out;
}

// Each key and value follows the header as a NUL-terminated string, with no count and no end
// marker.
Bytes plain_payload(Layout layout, const Pairs &pairs)
{
	Bytes out = header(layout);
	for (const auto &[key, value] : pairs) {
		append(out, key);
		out.push_back(0);
		append(out, value);
		out.push_back(0);
	}
	return out;
}

Note user_info(Bytes payload) { return Note{"USER_INFO", kUserInfoType, std::move(payload)}; }

Core core_of(std::vector<Note> notes) { return Core{{Segment{std::move(notes)}}}; }

// The memory segment's contents are zeros, so write_core can leave them as
// a hole: a core of gigabytes costs no disk and no time to make.
Bytes build_core(const Core &core)
{
	uint64_t load_offset = 0;
	Bytes out = core_head(core, load_offset);
	if (core.load_size != 0)
		out.resize(load_offset + core.load_size, 0);
	return out;
}

// Writes only the head. The inner scope closes the stream before resize_file extends the file to
// its full size with zeros. Without a load segment ec stays clear and the result is true.
bool write_core(const std::filesystem::path &path, const Core &core)
{
	uint64_t load_offset = 0;
	Bytes head = core_head(core, load_offset);
	{
		std::ofstream out(path, std::ios::binary | std::ios::trunc);
		out.write(reinterpret_cast<const char *>(head.data()), static_cast<std::streamsize>(head.size()));
		if (!out)
			return false;
	}
	std::error_code ec;
	if (core.load_size != 0)
		std::filesystem::resize_file(path, load_offset + core.load_size, ec);
	return !ec;
}

// ---- samples ----

const Pairs &sample_pairs()
{
	// Built once on the first call; every caller shares this vector.
	static const Pairs pairs = {
	    {"user.name", "Ada Lovelace"},
	    {"user.account.id", "00012345"},
	    {"user.account.region", "eu"},
	    {"user.locale", "en-GB"},
	};
	return pairs;
}

// Decodes to sample_pairs(): keys are the element paths from the root.
std::string sample_xml()
{
	return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
	       "<user>\n"
	       "  <name>Ada Lovelace</name>\n"
	       "  <account>\n"
	       "    <id>00012345</id>\n"
	       "    <region>eu</region>\n"
	       "  </account>\n"
	       "  <locale>en-GB</locale>\n"
	       "</user>\n";
}

namespace {

// The notes a console core carries around its USER_INFO note; the walk must
// pass over all of them.
Core console_core(Bytes user_info_payload, Layout layout)
{
	// The neighbouring notes hold a plain payload in the same layout, and the core also gets a
	// 4096-byte memory segment.
	Bytes tty = plain_payload(layout, {{"tty", "console0"}});
	return Core{{Segment{{Note{"CORE", 1, Bytes(336, 0)}, Note{"TTY_INFO", 0x1001, tty},
	                         user_info(std::move(user_info_payload)), Note{"KERNEL_TTY_INFO", 0x1002, tty}}}},
	    kLoadAlign};
}

} // namespace

std::vector<std::pair<std::string, Core>> sample_cores()
{
	std::vector<std::pair<std::string, Core>> out;
	// Six cores: xml, encoded and plain for each layout, named for example "encoded.core" and
	// "plain-prospero.core".
	for (Layout layout : {Layout::standard, Layout::prospero}) {
		std::string suffix = layout == Layout::prospero ? "-prospero.core" : ".core";
		out.emplace_back("xml" + suffix, console_core(xml_payload(layout, sample_xml()), layout));
		out.emplace_back("encoded" + suffix, console_core(encoded_payload(layout, sample_pairs()), layout));
		out.emplace_back("plain" + suffix, console_core(plain_payload(layout, sample_pairs()), layout));
	}
	return out;
}

std::vector<std::pair<std::string, Core>> bench_cores(uint64_t load_mib)
{
	constexpr size_t kPairs = 100000;
	Pairs pairs;
	char key[32], value[48];
	for (size_t i = 0; i < kPairs; i++) {
		snprintf(key, sizeof key, "key.%06zu", i);
		snprintf(value, sizeof value, "value number %06zu", i);
		pairs.emplace_back(key, value);
	}
	std::string xml = "<?xml version=\"1.0\"?>\n<user>\n";
	// Appends whole entries until the text reaches 1 MiB, so it ends slightly above that size.
	for (size_t i = 0; xml.size() < (size_t(1) << 20); i++) {
		snprintf(value, sizeof value, "%06zu", i);
		xml += std::string("  <entry><id>") + value + "</id><text>some user text " + value + "</text></entry>\n";
	}
	xml += "</user>\n";

	const Layout l = Layout::standard;
	std::vector<Note> all = {user_info(xml_payload(l, xml)), user_info(encoded_payload(l, pairs)),
	    user_info(plain_payload(l, pairs))};
	std::vector<std::pair<std::string, Core>> out = {
	    {"bench-xml.core", core_of({all[0]})},
	    {"bench-encoded.core", core_of({all[1]})},
	    {"bench-plain.core", core_of({all[2]})},
	    {"bench-all.core", core_of(all)},
	};
	// Converts MiB to bytes: 64 gives 67,108,864, and 0 leaves every core without a load segment.
	for (auto &[name, core] : out)
		core.load_size = load_mib << 20;
	return out;
}

} // namespace ks::test
