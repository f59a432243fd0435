// Windows of a file: a page or more is mapped read-only and private,
// smaller windows are read into the heap.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vx/cursor.h"
#include "vx/internal/bf.h"
#include "vx/internal/log.h"

size_t vx_bf_pread(struct vx_bf *bf, void *buffer, size_t length, uint64_t offset)
{
	// Both limits keep offset + done within off_t. Offset INT64_MAX - 10 with length 20 is refused
	// with 0.
	if (offset > static_cast<uint64_t>(INT64_MAX) || length > INT64_MAX - offset)
		return 0;
	size_t done = 0;
	auto *out = static_cast<uint8_t *>(buffer);
	while (done < length) {
		ssize_t n = pread(bf->fd, out + done, length - done, static_cast<off_t>(offset + done));
		// An interrupted read is retried. A real error returns 0 even after a partial read.
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return 0;
		// End of file stops the loop, so the result may be shorter than length.
		if (n == 0)
			break;
		done += static_cast<size_t>(n);
	}
	return done;
}

namespace {

void *map_pages(struct vx_bf_mmap *m, struct vx_bf *bf, size_t size, uint64_t offset)
{
	uint64_t page = vx_md_pagesize();
	// The page size is taken to be a power of two. With 4096, offset 0x1234 and size 0x2000 round
	// to a mapping at 0x1000 of length 0x2234, with data starting 0x234 into it.
	uint64_t rounded = offset & ~(page - 1);
	size_t length = static_cast<size_t>(offset + size - rounded);
	if (rounded != offset) {
		vx_log_debug_in("vx_bf_mmap", "Rounding mapping address from %#llx to %#llx",
		    static_cast<unsigned long long>(offset), static_cast<unsigned long long>(rounded));
		vx_log_debug_in("vx_bf_mmap", "Rounded mapping size from %zu to %zu", size, length);
	}
	void *region = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, bf->fd, static_cast<off_t>(rounded));
	if (region == MAP_FAILED)
		return nullptr;
	m->mmap.region = region;
	m->mmap.size = length;
	m->data.address = static_cast<uint8_t *>(region) + (offset - rounded);
	m->data.size = size;
	m->prot = PROT_READ;
	return m->data.address;
}

// The heap flag makes vx_bf_munmap free the buffer. The writable protection lets vx_bf_mmap_memcpy
// skip mprotect.
void *copy_in(struct vx_bf_mmap *m, struct vx_bf *bf, size_t size, uint64_t offset)
{
	// One byte at least, so that an empty window is a window too.
	void *buffer = malloc(size != 0 ? size : 1);
	if (buffer == nullptr)
		return nullptr;
	// A short read, as at end of file, fails the whole window.
	if (vx_bf_pread(bf, buffer, size, offset) != size) {
		free(buffer);
		return nullptr;
	}
	m->flags |= VX_BF_MMAP_F_HEAP;
	m->mmap.region = buffer;
	m->mmap.size = size;
	m->data.address = buffer;
	m->data.size = size;
	m->prot = PROT_READ | PROT_WRITE;
	return buffer;
}

} // namespace

void *vx_bf_mmap(struct vx_bf_mmap *m, struct vx_bf *bf, size_t size, uint64_t offset)
{
	*m = {};
	auto total = static_cast<uint64_t>(bf->st.st_size);
	// The window must lie wholly inside the file size recorded when the file was opened.
	if (!vxi::range_ok(offset, size, total)) {
		// The end is shown saturated: a crafted offset may wrap.
		uint64_t end = offset + size < offset ? UINT64_MAX : offset + size;
		vx_log_debug("Beyond file error: %ju > %ju", static_cast<uintmax_t>(end), static_cast<uintmax_t>(total));
		return nullptr;
	}
	// Windows of at least a page are mapped, and fall back to a heap copy if mmap fails. Smaller
	// windows are always copied.
	if (size >= vx_md_pagesize()) {
		void *address = map_pages(m, bf, size, offset);
		if (address != nullptr)
			return address;
	}
	return copy_in(m, bf, size, offset);
}

void *vx_bf_mmap_pages(struct vx_bf_mmap *m, struct vx_bf *bf, size_t size, uint64_t offset)
{
	*m = {};
	// Zero-sized windows are refused, and there is no heap fallback.
	if (size == 0 || !vxi::range_ok(offset, size, static_cast<uint64_t>(bf->st.st_size)))
		return nullptr;
	return map_pages(m, bf, size, offset);
}

// Offset counts from the window's data start, not from the file.
bool vx_bf_mmap_memcpy(struct vx_bf_mmap *m, uint64_t offset, const void *source, size_t length)
{
	vx_log_debug("Copying %zu bytes to offset %#llx in mapping %p", length,
	    static_cast<unsigned long long>(offset), m->data.address);
	if (m->data.address == nullptr || !vxi::range_ok(offset, length, m->data.size)) {
		vx_log_error("Relocation of size %zu to offset %#llx would overflow mapped region", length,
		    static_cast<unsigned long long>(offset));
		return false;
	}
	// A mapped window is made writable over its whole rounded region. Because the mapping is
	// private, writes never reach the file.
	if (!(m->flags & VX_BF_MMAP_F_HEAP) && !(m->prot & PROT_WRITE)) {
		int prot = m->prot | PROT_WRITE;
		vx_log_debug("Attempting to upgrade protections for region %p to %d", m->mmap.region, prot);
		if (mprotect(m->mmap.region, m->mmap.size, prot) != 0) {
			vx_log_error("Failed to upgrade permissions for region %p to %d", m->mmap.region, prot);
			vx_log_error("Region %p is not writable", m->mmap.region);
			return false;
		}
		m->prot = prot;
	}
	memcpy(static_cast<uint8_t *>(m->data.address) + offset, source, length);
	return true;
}

// The flag decides between free and munmap. Clearing afterwards makes a second call do nothing.
void vx_bf_munmap(struct vx_bf_mmap *m)
{
	if (m->mmap.region != nullptr) {
		if (m->flags & VX_BF_MMAP_F_HEAP)
			free(m->mmap.region);
		else
			munmap(m->mmap.region, m->mmap.size);
	}
	*m = {};
}
