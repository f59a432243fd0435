// Sections of an asset file: queuing and appending, removing, iterating.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vx/asset.h"
#include "vx/asset_file.h"
#include "vx/cursor.h"
#include "vx/internal/log.h"

namespace {

// Writes the section header fields at offsets 0, 4, 8 and 16 with memcpy, so the header may sit at
// any byte offset in the mapping; flags are always written as zero and the length field takes 8
// bytes.
void header_put(uint8_t *at, const vx_asset_section_context &c, uint64_t length)
{
	uint32_t code = static_cast<uint32_t>(c.code), flags = 0;
	memcpy(at, &code, 4);
	memcpy(at + 4, &c.version, 4);
	memcpy(at + 8, &length, 8);
	memcpy(at + 16, &flags, 4);
}

// The section header at offset, when it and its data lie inside the file.
bool header_get(const vx_asset_file *file, uint64_t offset, vx_asset_section_header *h)
{
	// The header has to fit before any field is read. The second check below then requires the
	// data length read from the file to fit as well, so a caller can walk to the next section
	// without going past the mapping.
	if (!vxi::range_ok(offset, VX_ASSET_SECTION_HEADER_SIZE, file->length))
		return false;
	const uint8_t *at = file->mmap + offset;
	memcpy(&h->code, at, 4);
	memcpy(&h->version, at + 4, 4);
	memcpy(&h->length, at + 8, 8);
	memcpy(&h->flags, at + 16, 4);
	return vxi::range_ok(offset + VX_ASSET_SECTION_HEADER_SIZE, h->length, file->length);
}

// Resizes the file and its mapping together; the mapping may move.
bool resize(vx_asset_file *file, size_t length, const char *who)
{
	// The file grows first and the mapping second. With MREMAP_MAYMOVE the mapping may land at a
	// new address, so any pointer taken into the old mapping is stale after a successful call.
	if (ftruncate(file->fd, static_cast<off_t>(length)) != 0) {
		vx_log_error_in(who, "Failed to resize asset file %s: %s", file->path, strerror(errno));
		return false;
	}
	void *m = mremap(file->mmap, file->length, length, MREMAP_MAYMOVE);
	// On failure the old mapping and file->length stay as they were, so the file is cut back to
	// match them.
	if (m == MAP_FAILED) {
		vx_log_error_in(who, "Failed to mmap asset file %s: %s", file->path, strerror(errno));
		// Keep the file no longer than what is mapped.
		if (ftruncate(file->fd, static_cast<off_t>(file->length)) != 0)
			vx_log_error_in(who, "Failed to resize asset file %s: %s", file->path, strerror(errno));
		return false;
	}
	file->mmap = static_cast<uint8_t *>(m);
	file->length = length;
	return true;
}

// Tells the owning asset, when there is one, that the mapping may have moved. removed and shift
// give the start and size of a range that was cut out; UINT64_MAX and 0 mean nothing was cut.
void reattach(vx_asset_file *file, uint64_t removed = UINT64_MAX, uint64_t shift = 0)
{
	if (file->owner != nullptr)
		vx_asset_file_moved(file->owner, file, removed, shift);
}

// Lays out the queued sections from offset old; false when a writer fails.
bool fill(vx_asset_file *file, size_t old, const std::vector<uint64_t> &sizes)
{
	// Sections are laid out one after another from the old end of the file. With old = 100, a
	// header size H and sizes {8, 0}, the first header goes at 100 and its data at 100+H, and the
	// second header goes at 108+H.
	size_t at = old;
	for (size_t i = 0; i < file->write.count; i++) {
		const vx_asset_section_context &c = file->write.contexts[i];
		header_put(file->mmap + at, c, sizes[i]);
		at += VX_ASSET_SECTION_HEADER_SIZE;
		if (!c.write(file->mmap + at, c.closure))
			return false;
		at += sizes[i];
	}
	// The whole mapping is flushed, not only the appended range.
	if (msync(file->mmap, file->length, MS_SYNC) != 0) {
		vx_log_error_in("vx_asset_file_write", "Failed to write asset data for file %s to disk: %s", file->path,
		    strerror(errno));
		return false;
	}
	return true;
}

} // namespace

// Capacity grows 0 → 16 → 32 → 64. The context is copied by value, but its closure pointer is kept
// as it is and must stay usable until vx_asset_file_write runs.
bool vx_asset_file_section_add(struct vx_asset_file *file, const struct vx_asset_section_context *context)
{
	if (file->write.count == file->write.capacity) {
		size_t capacity = file->write.capacity != 0 ? file->write.capacity * 2 : 16;
		void *grown = realloc(file->write.contexts, capacity * sizeof(vx_asset_section_context));
		if (grown == nullptr) {
			vx_log_error("Failed to resize context list.");
			return false;
		}
		file->write.contexts = static_cast<vx_asset_section_context *>(grown);
		file->write.capacity = capacity;
	}
	file->write.contexts[file->write.count++] = *context;
	return true;
}

// Queued sections are appended after the existing ones; with nothing queued this does nothing and
// reports success.
bool vx_asset_file_write(struct vx_asset_file *file)
{
	if (file->write.count == 0)
		return true;
	if (file->mode != VX_ASSET_MODE_READ_WRITE) {
		vx_log_error("Failed to write asset file %s because it is read-only.", file->path);
		return false;
	}
	std::vector<uint64_t> sizes;
	size_t old = file->length, length = old;
	try {
		sizes.reserve(file->write.count);
	} catch (...) {
		vx_log_error("Failed to calculate section sizes for asset file %s", file->path);
		return false;
	}
	// Each size is computed once and saved, so fill hands each writer exactly the space that was
	// reserved for it. The total is checked for overflow before the file grows.
	for (size_t i = 0; i < file->write.count; i++) {
		const vx_asset_section_context &c = file->write.contexts[i];
		uint64_t size = c.size(c.closure);
		sizes.push_back(size);
		if (__builtin_add_overflow(length, VX_ASSET_SECTION_HEADER_SIZE, &length) ||
		    __builtin_add_overflow(length, size, &length)) {
			vx_log_error("Failed to calculate section sizes for asset file %s", file->path);
			return false;
		}
	}
	if (!resize(file, length, "vx_asset_file_write"))
		return false;
	bool ok = fill(file, old, sizes);
	// On failure the file is cut back to its old length.
	if (!ok) {
		// Cut the half-written sections off again: a reader must never
		// take them for valid ones.
		if (!resize(file, old, "vx_asset_file_write"))
			vx_log_error("Failed to resize asset file %s: %s", file->path, "restore failed");
	}
	// Runs whether or not the write succeeded, because resize may have moved the mapping either
	// way.
	reattach(file);
	return ok;
}

// The cursor starts just past the file header. A codes value of zero selects every section.
void vx_am_file_iterator_init(struct vx_am_file_iterator *it, struct vx_asset_file *file, uint64_t codes)
{
	*it = {file, VX_ASSET_HEADER_SIZE, codes, false, false};
}

bool vx_am_file_iterator_next(struct vx_am_file_iterator *it, struct vx_asset_section_data *out)
{
	const vx_asset_file *file = it->file;
	vx_asset_section_header h;
	// The first call examines the section at the current offset. A call that follows a removal
	// stays put too, because the next section has slid into the removed one's place.
	if (!it->started) {
		it->started = true;
	} else if (it->section_removed) {
		it->section_removed = false;
	} else {
		if (!header_get(file, it->header, &h))
			return false;
		// In bounds by header_get, so the step cannot wrap.
		it->header += VX_ASSET_SECTION_HEADER_SIZE + h.length;
	}
	for (;;) {
		if (file->mmap == nullptr || !header_get(file, it->header, &h))
			return false;
		// codes is a bit mask tested against each section's code. Sections that do not match are
		// skipped in this loop.
		if (it->codes == 0 || (it->codes & h.code) != 0) {
			*out = {h.code, h.version, h.length, file->mmap + it->header + VX_ASSET_SECTION_HEADER_SIZE};
			return true;
		}
		it->header += VX_ASSET_SECTION_HEADER_SIZE + h.length;
	}
}

// Removes the current section by moving the tail of the file down over it. For example, with a
// 200-byte file and a 40-byte header-plus-data at offset 50, end is 90, 110 bytes move to offset
// 50, and the new length is 160.
bool vx_asset_file_section_remove(struct vx_am_file_iterator *it)
{
	vx_asset_file *file = it->file;
	vx_asset_section_header h;
	if (!header_get(file, it->header, &h))
		return false;
	size_t end = it->header + VX_ASSET_SECTION_HEADER_SIZE + h.length;
	size_t length = file->length - (end - it->header);
	if (end < file->length)
		memmove(file->mmap + it->header, file->mmap + end, file->length - end);
	it->section_removed = true;
	vx_log_debug("Resizing file %s from %zu to %zu bytes", file->path, file->length, length);
	if (ftruncate(file->fd, static_cast<off_t>(length)) != 0) {
		vx_log_error("Failed to resize file %s: %s", file->path, strerror(errno));
		return false;
	}
	// The mapping shrinks with the file: pages past the new end would
	// fault when touched.
	void *m = mremap(file->mmap, file->length, length, 0);
	// Without MREMAP_MAYMOVE the mapping can only shrink in place; if that fails, the old address
	// is kept.
	if (m != MAP_FAILED)
		file->mmap = static_cast<uint8_t *>(m);
	file->length = length;
	reattach(file, it->header, end - it->header);
	return true;
}

// Returns false when the asset has no files.
bool vx_am_iterator_init(struct vx_am_iterator *it, struct vx_asset *asset, uint64_t codes)
{
	*it = {};
	it->asset = asset;
	it->codes = codes;
	if (asset->files.n_file == 0)
		return false;
	vx_am_file_iterator_init(&it->file_iter, asset->files.files[0], codes);
	return true;
}

// Goes through the files in order, starting a fresh file cursor each time the previous file runs
// out of matching sections.
bool vx_am_iterator_next(struct vx_am_iterator *it, struct vx_asset_section_data *out)
{
	for (;;) {
		if (it->file_index >= it->asset->files.n_file)
			return false;
		if (vx_am_file_iterator_next(&it->file_iter, out))
			return true;
		if (++it->file_index >= it->asset->files.n_file)
			return false;
		vx_am_file_iterator_init(&it->file_iter, it->asset->files.files[it->file_index], it->codes);
	}
}

bool vx_asset_section_remove(struct vx_am_iterator *it)
{
	return vx_asset_file_section_remove(&it->file_iter);
}
