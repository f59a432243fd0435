// A small generator of console ELF core files and USER_INFO payloads, shared
// by the tests, the fuzzers, the demo and the benchmarks. Its offsets are
// written down here on their own, not taken from the decoders, so that the
// two check each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ks::test {

using Bytes = std::vector<uint8_t>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

enum class Layout { standard, prospero };

size_t header_size(Layout layout);   // where the payload starts
size_t tag_offset(Layout layout);    // where the encoded form's tag lies
size_t first_record(Layout layout);  // where the encoded form's records start

// How a record length is written: the one-byte form 0xA0 + n when n < 32
// (else 0xD9 n), or always 0xD9 n.
enum class LengthForm { shortest, d9 };

// ---- payload pieces ----
Bytes header(Layout layout);         // the fixed header: header_size bytes of filler
Bytes encoded_start(Layout layout);  // filler up to the tag, then the tag
void append(Bytes &out, std::string_view bytes);
void append_length(Bytes &out, size_t n, LengthForm form);
void append_record(Bytes &out, std::string_view key, std::string_view value, LengthForm form);

// ---- whole payloads ----
Bytes xml_payload(Layout layout, std::string_view xml);
Bytes encoded_payload(Layout layout, const Pairs &pairs, LengthForm form = LengthForm::shortest);
Bytes plain_payload(Layout layout, const Pairs &pairs);

// ---- core files ----
struct Note {
	std::string name;        // written with a terminating NUL unless name_nul is false
	uint32_t type = 0;
	Bytes desc;
	bool name_nul = true;
};

struct Segment {
	std::vector<Note> notes;
	size_t cut = 0;           // bytes taken off the end of p_filesz
};

struct Core {
	std::vector<Segment> segments; // one PT_NOTE each, in this order
	uint64_t load_size = 0;        // a PT_LOAD of this many zero bytes when non-zero
};

inline constexpr uint32_t kUserInfoType = 0x1000;

Note user_info(Bytes payload);
// A core with one PT_NOTE segment holding these notes.
Core core_of(std::vector<Note> notes);

Bytes build_core(const Core &core);
// Same bytes as build_core; the PT_LOAD is left as a hole in the file.
bool write_core(const std::filesystem::path &path, const Core &core);

// ---- samples ----
// The pairs every sample core carries, and the cores themselves: one per
// encoding and layout, named "<encoding>[-prospero].core".
const Pairs &sample_pairs();
std::string sample_xml();
std::vector<std::pair<std::string, Core>> sample_cores();
// Larger cores for timing: a 1 MiB XML payload, 100,000 plain pairs,
// 100,000 records, and all three in one core; load_mib adds a (sparse)
// PT_LOAD of that many mebibytes.
std::vector<std::pair<std::string, Core>> bench_cores(uint64_t load_mib);

} // namespace ks::test
