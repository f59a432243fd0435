// NUL-terminated strings of the debugged process at a variable's address.
// Reads never cross a page boundary, so a string that ends just before an
// unmapped page reads like any other.
#include <algorithm>
#include <cstring>

#include "vx/internal/log.h"
#include "vx/process.h"
#include "vx/variable.h"
#include "vx/vx.h"

namespace {

// strnchr reads in windows of this size aligned to it, independent of vx_md_pagesize used by
// strncpy.
constexpr uint64_t kChunk = 4096;

// The variable's address, else the address it was made at; 0 when neither.
uint64_t string_address(const vx_variable *v)
{
	return v->address != 0 ? v->address : v->reference;
}

vx_process *process_of(vx_variable *v)
{
	// A variable without an unwind cursor has no process to read from.
	vx_unwind_cursor *cursor = vx_variable_cursor(v);
	return cursor != nullptr ? cursor->process : nullptr;
}

} // namespace

// Copies at most limit-1 bytes and returns the string's length. The buffer is NUL-terminated
// whenever the result is 0 or more, except when limit is 0, when nothing is written.
ssize_t vx_variable_strncpy(char *buffer, struct vx_variable *v, size_t limit)
{
	uint64_t address = string_address(v);
	if (address == 0) {
		vx_log_debug("Attempted to dereference variable not in memory: %#llx / %#llx", 0ULL,
		    static_cast<unsigned long long>(v->value.type));
		return -1;
	}
	if (limit == 0)
		return 0;
	vx_process *process = process_of(v);
	if (process == nullptr)
		return -1;
	uint64_t page = vx_md_pagesize();
	// One byte of limit is kept for the terminator.
	size_t done = 0, room = limit - 1;
	while (done < room) {
		uint64_t at = address + done;
		// Each read stops at a page end. For example, with 4096-byte pages, at 0x1ff0 and 100
		// bytes left, the piece is 16 and the next read starts at 0x2000.
		size_t piece = static_cast<size_t>(std::min<uint64_t>(room - done, page - at % page));
		vx_error error{};
		ssize_t n = vx_process_read(process, at, buffer + done, piece, &error);
		// A failed read after some bytes keeps them, and they are returned terminated as a shorter
		// string.
		if (n <= 0) {
			// Nothing readable at the start: no string at all.
			if (done == 0)
				return -1;
			break;
		}
		// The NUL was copied too, so the buffer is already terminated; its index is the length.
		if (const void *nul = memchr(buffer + done, 0, static_cast<size_t>(n)))
			return static_cast<const char *>(nul) - buffer;
		done += static_cast<size_t>(n);
		if (static_cast<size_t>(n) < piece)
			break;
	}
	buffer[done] = '\0';
	return static_cast<ssize_t>(done);
}

// On success, *match is the offset of the first c found before the string's NUL and within limit
// bytes. Because the search stops short of the NUL, c == 0 never matches.
bool vx_variable_strnchr(struct vx_variable *v, size_t limit, int c, size_t *match)
{
	uint64_t address = string_address(v);
	if (address == 0) {
		vx_log_warning("Attempted to dereference variable not in memory: %#llx / %#llx", 0ULL,
		    static_cast<unsigned long long>(v->value.type));
		return false;
	}
	vx_process *process = process_of(v);
	if (process == nullptr)
		return false;
	uint8_t chunk[kChunk];
	size_t scanned = 0;
	// The first window reaches only to the next 4096 boundary. For example, address 0x1ffa with
	// limit 100 reads 6 bytes, then 94.
	size_t length = static_cast<size_t>(std::min<uint64_t>(kChunk - address % kChunk, limit));
	while (length != 0) {
		vx_error error{};
		// Unlike strncpy, any short read returns false.
		if (vx_process_read(process, address + scanned, chunk, length, &error) != static_cast<ssize_t>(length))
			return false;
		const void *nul = memchr(chunk, 0, length);
		size_t searched = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - chunk) : length;
		if (const void *hit = memchr(chunk, c, searched)) {
			*match = scanned + static_cast<size_t>(static_cast<const uint8_t *>(hit) - chunk);
			return true;
		}
		if (nul != nullptr)
			return false;
		scanned += length;
		if (scanned >= limit)
			return false;
		length = static_cast<size_t>(std::min<uint64_t>(kChunk, limit - scanned));
	}
	return false;
}
