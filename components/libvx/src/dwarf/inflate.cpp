// Compressed debug sections: an ELF compression header or the older
// "ZLIB" + big-endian size prefix, holding one or more zlib streams.
#include <cstdlib>
#include <zlib.h>

#include "vx/internal/dwarf.h"
#include "vx/internal/log.h"

namespace {

// Deflate cannot expand its input more than 1032 times; a declared size
// beyond that is false and must not be allocated.
constexpr uint64_t kMaxInflateRatio = 1032;

// What compression_of fills in: where the zlib data starts within the section, the size it must
// inflate to, and an alignment that is only logged here.
struct Compression {
	uint64_t data_offset;
	uint64_t uncompressed_size;
	uint64_t alignment;
};

// Nulls all four pointers, so code that tests start against null treats a section that failed to
// inflate as missing.
void section_clear(vx_dwarf_section *section)
{
	section->start = section->cursor = section->end = section->u_end = nullptr;
}

// 1: compressed (filled), 0: stored as is, -1: unusable.
int compression_of(const vx_dwarf_section *section, const char *name, const vx_bf_section_chdr &chdr,
    Compression &out)
{
	// A big-endian reader for the older prefix: a 4-byte magic and then an 8-byte size, which is
	// why 12 bytes are needed and the data begins at offset 12.
	vxi::Cursor c(section->start, static_cast<size_t>(section->end - section->start), vxi::Endian::big);
	switch (chdr.compression) {
	case VX_BF_SECTION_C_ZLIB:
		// With an ELF compression header, the data offset, size and alignment come from that
		// header, and the section's own bytes are not checked.
		out = {chdr.data_offset, chdr.uncompressed_size, chdr.addralign};
		return 1;
	case VX_BF_SECTION_C_NONE: {
		uint32_t magic = 0;
		if (c.size() >= 12 && c.u32(magic) && magic == 0x5a4c4942 /* "ZLIB" */ &&
		    c.u64(out.uncompressed_size)) {
			out.data_offset = 12;
			out.alignment = 1;
			return 1;
		}
		vx_log_debug_in("vx_dwarf_bf_section", "Section %s is not compressed", name);
		return 0;
	}
	default:
		vx_log_debug_in("vx_dwarf_bf_section", "Section %s has unknown  compression scheme", name);
		return -1;
	}
}

// Inflates back-to-back zlib streams into exactly out_size bytes.
bool inflate_streams(vxi::Cursor input, uint8_t *out, size_t out_size)
{
	constexpr const char *kFn = "vx_dwarf_bf_section";
	z_stream zs{};
	zs.next_in = const_cast<Bytef *>(input.here());
	zs.avail_in = static_cast<uInt>(input.remaining());
	zs.avail_out = static_cast<uInt>(out_size);
	// inflateInit expects each stream to carry a zlib header, so raw deflate or gzip data fails at
	// the first inflate.
	if (inflateInit(&zs) != Z_OK) {
		vx_log_error_in(kFn, "Failed to initialize decompression: %s", zs.msg ? zs.msg : "");
		return false;
	}
	bool ok = true;
	// Each pass inflates one whole stream and then resets, so the next stream starts at the input
	// where the last one ended. For example, two streams of 100 and 50 bytes into 150: after the
	// first, avail_out is 50 and next_out is out+100.
	while (zs.avail_in > 0 && zs.avail_out > 0) {
		vx_log_debug_in(kFn, "avail_in=%llu, avail_out=%llu", static_cast<unsigned long long>(zs.avail_in),
		    static_cast<unsigned long long>(zs.avail_out));
		zs.next_out = out + (out_size - zs.avail_out);
		// Z_FINISH requires the stream to end within the remaining output. A stream that overruns
		// the declared size, or holds corrupt data, ends the loop as a failure.
		if (inflate(&zs, Z_FINISH) != Z_STREAM_END) {
			vx_log_error_in(kFn, "Failed to decompress data: %s", zs.msg ? zs.msg : "truncated stream");
			ok = false;
			break;
		}
		if (inflateReset(&zs) != Z_OK) {
			vx_log_error_in(kFn, "Failed to reset stream: %s", zs.msg ? zs.msg : "");
			ok = false;
			break;
		}
	}
	// A stream shorter than the declared size would leave bytes undefined.
	if (ok && zs.avail_out != 0) {
		vx_log_error_in(kFn, "Failed to decompress data: %s", "output shorter than declared");
		ok = false;
	}
	inflateEnd(&zs);
	return ok;
}

} // namespace

namespace vxi::dwarf {

bool section_inflate(vx_dwarf_section *section, const char *name, const vx_bf_section_chdr &chdr)
{
	// With this flag set, the section keeps its raw bytes and the call still succeeds.
	if (vx_global_config.flags & VX_DWARF_CONFIG_F_NO_INFLATE)
		return true;
	Compression z{};
	int kind = compression_of(section, name, chdr, z);
	if (kind == 0)
		return true;
	size_t size = static_cast<size_t>(section->end - section->start);
	vx_log_debug_in("vx_dwarf_bf_section", "Section %s is compressed (size=%zu, uncompressed_len=%lu, data_offset=%u, alignment=%lu)",
	    name, size, static_cast<unsigned long>(z.uncompressed_size), static_cast<unsigned>(z.data_offset),
	    static_cast<unsigned long>(z.alignment));
	// The checks below refuse data_offset past the end, sizes beyond zlib's 32-bit counts, and any
	// declared size above the expansion ratio. With 1000 bytes after the offset, anything above
	// 1,032,000 is refused.
	vxi::Cursor input(section->start, size);
	// zlib counts in 32 bits; larger sections are not handled.
	if (kind < 0 || !input.seek(z.data_offset) || z.uncompressed_size > UINT32_MAX ||
	    input.remaining() > UINT32_MAX || z.uncompressed_size > input.remaining() * kMaxInflateRatio) {
		vx_log_error_in("vx_dwarf_bf_section", "Failed to decompress section %s", name);
		section_clear(section);
		return false;
	}
	// Allocates at least one byte, so a declared size of 0 does not turn a malloc that may return
	// null into a false allocation failure.
	auto *buffer = static_cast<uint8_t *>(malloc(z.uncompressed_size ? z.uncompressed_size : 1));
	if (buffer == nullptr) {
		vx_log_error_in("vx_dwarf_bf_section", "Failed to allocate space for decompressing section %s", name);
		vx_log_error_in("vx_dwarf_bf_section", "Failed to decompress section %s", name);
		section_clear(section);
		return false;
	}
	if (!inflate_streams(input, buffer, static_cast<size_t>(z.uncompressed_size))) {
		free(buffer);
		vx_log_error_in("vx_dwarf_bf_section", "Failed to decompress section %s", name);
		section_clear(section);
		return false;
	}
	// The section now reads the inflated buffer in place of its original bytes; the flag records
	// that the section owns this buffer.
	section->start = section->cursor = buffer;
	section->end = section->u_end = buffer + z.uncompressed_size;
	section->flags |= VX_DWARF_SECTION_F_OWNED;
	vx_log_debug_in("vx_dwarf_bf_section", "Section %s is decompressed to %ju bytes", name,
	    static_cast<uintmax_t>(z.uncompressed_size));
	return true;
}

} // namespace vxi::dwarf
