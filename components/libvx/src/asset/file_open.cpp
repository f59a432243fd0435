// Opening one candidate asset file: "~" expansion, open, stat, create or map,
// then the header checks that tie the file to its object.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vx/asset_file.h"
#include "vx/bf.h"
#include "vx/internal/log.h"
#include "vx/misc.h"

namespace {

// Number of zeroed section contexts that vx_asset_file_prepare allocates for a read-write file;
// read-only files get none.
constexpr uint32_t kContextCapacity = 16;
// Four bytes with no terminator, written by header_write and compared byte for byte by verify.
constexpr char kMagic[4] = {'V', 'X', 'A', 'F'};

// Nanosecond modification time: 2 s plus 5 ns gives 2000000005. Stored in the header and compared
// again in verify when neither side has a build id.
uint64_t mtime_ns(const struct stat &st)
{
	return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
}

// Goes through memcpy so a header field at any offset can be written without alignment concerns.
template <typename T> void put(uint8_t *at, T value)
{
	memcpy(at, &value, sizeof value);
}

template <typename T> T get(const uint8_t *at)
{
	T value;
	memcpy(&value, at, sizeof value);
	return value;
}

// The header of a new (or cleared) file, from its object.
void header_write(uint8_t *map, const vx_bf *bf)
{
	// The whole header is zeroed first, so fields not set below, including the unused tail of the
	// path, read back as zero.
	memset(map, 0, VX_ASSET_HEADER_SIZE);
	memcpy(map + VX_ASSET_HDR_MAGIC, kMagic, sizeof kMagic);
	put<uint32_t>(map + VX_ASSET_HDR_VERSION, 1);
	put<uint64_t>(map + VX_ASSET_HDR_MODIFIED, mtime_ns(bf->st));
	put<uint64_t>(map + VX_ASSET_HDR_FILE_SIZE, static_cast<uint64_t>(bf->st.st_size));
	memcpy(map + VX_ASSET_HDR_BUILD, &bf->build, sizeof bf->build);
	map[VX_ASSET_HDR_ENDIAN] = VX_ASSET_ENDIAN_LITTLE;
	vx_strncpy(reinterpret_cast<char *>(map + VX_ASSET_HDR_PATH), VX_ASSET_PATH_MAX, bf->path);
}

// Resets the pointer and length even when munmap fails, so a later close or release does not try
// to unmap the same range again.
void unmap(vx_asset_file *file)
{
	if (file->mmap != nullptr && munmap(file->mmap, file->length) != 0)
		vx_log_error_in("vx_asset_file_close", "Failed to unmap asset file %s: %s", file->path, strerror(errno));
	file->mmap = nullptr;
	file->length = 0;
}

// A descriptor is released by close even when it reports EINTR, so it is
// never closed twice.
void close_fd(vx_asset_file *file)
{
	if (file->fd >= 0)
		close(file->fd);
	file->fd = -1;
}

// "~" at the start stands for $HOME.
bool expand_home(const char *path, char *out)
{
	// Only a leading "~" is replaced, by the whole of $HOME, and the rest is kept as is. Other
	// paths are copied unchanged.
	if (path[0] != '~') {
		vx_strncpy(out, VX_ASSET_PATH_MAX, path);
		return true;
	}
	const char *home = getenv("HOME");
	if (home == nullptr) {
		vx_log_error_in("vx_asset_file_open", "Unable to determine home directory for path %s", path);
		return false;
	}
	size_t hl = strlen(home), rl = strlen(path + 1);
	// The sum must stay below the limit to leave room for the terminator. HOME="/home/u" (7) and
	// "~/x" (rest 2) need 10 bytes.
	if (hl + rl >= VX_ASSET_PATH_MAX) {
		vx_log_error_in("vx_asset_file_open", "Failed to expand home directory in path %s", path);
		return false;
	}
	memcpy(out, home, hl);
	// rl + 1 also copies the terminating NUL of the rest of the path.
	memcpy(out + hl, path + 1, rl + 1);
	vx_log_debug_in("vx_asset_file_open", "Expanded path %s to %s", path, out);
	return true;
}

// Header checks of an existing file. Read-write mode clears a stale file.
bool verify(vx_asset_file *file, const vx_asset_key *key)
{
	uint8_t header[VX_ASSET_HEADER_SIZE];
	// Works on a local copy, so hpath stays valid after the mapping below is moved or shrunk and
	// its header rewritten.
	memcpy(header, file->mmap, sizeof header);
	if (memcmp(header + VX_ASSET_HDR_MAGIC, kMagic, sizeof kMagic) != 0) {
		vx_log_error_in("vx_asset_file_verify", "Asset file %s has incorrect magic number.", file->path);
		return false;
	}
	const char *hpath = reinterpret_cast<const char *>(header + VX_ASSET_HDR_PATH);
	vx_bf *bf = key->bf;
	vx_bf *opened = nullptr;
	// A key without an object: the object is opened from the path recorded in the header and
	// closed again at the end.
	if (bf == nullptr) {
		// The stored path is used as a C string, so a NUL must lie inside the field.
		if (memchr(hpath, 0, VX_ASSET_PATH_MAX) == nullptr) {
			vx_log_error_in("vx_asset_file_verify", "Object path for asset file %s exceeded maximum length.",
			    file->path);
			return false;
		}
		if ((bf = opened = vx_bf_open(hpath, 0, 0)) == nullptr) {
			vx_log_error_in("vx_asset_file_verify", "Failed to load object file %s for asset file %s", hpath,
			    file->path);
			return false;
		}
	}
	bool ok = true;
	if (strncmp(hpath, bf->path, VX_ASSET_PATH_MAX) != 0) {
		vx_log_error_in("vx_asset_file_verify", "Asset file %s has mismatched binary path %s", file->path,
		    std::string(hpath, strnlen(hpath, VX_ASSET_PATH_MAX)).c_str());
		ok = false;
	}
	if (ok) {
		vx_bf_build_id id;
		memcpy(&id, header + VX_ASSET_HDR_BUILD, sizeof id);
		// If either side has a build id, the ids decide. Only when both ids are empty do the
		// stored time and size have to match the object's.
		bool same = (id.length != 0 || bf->build.length != 0)
		    ? vx_bf_build_id_equal(&id, &bf->build)
		    : get<uint64_t>(header + VX_ASSET_HDR_MODIFIED) == mtime_ns(bf->st) &&
		        get<uint64_t>(header + VX_ASSET_HDR_FILE_SIZE) == static_cast<uint64_t>(bf->st.st_size);
		// A read-only file cannot be rewritten, so a stale one is an error. In read-write mode the
		// file is cut back to a bare header for the current object.
		if (!same && file->mode == VX_ASSET_MODE_READ_ONLY) {
			vx_log_error_in("vx_asset_file_verify",
			    "Object file %s has been modified. Its asset file %s must be regenerated.", bf->path, file->path);
			ok = false;
		} else if (!same) {
			vx_log_debug_in("vx_asset_file_verify", "Object file %s has been modified.  Clearing asset file",
			    bf->path);
			// Shrink the mapping with the file so nothing reads past the new end.
			void *m = file->length == VX_ASSET_HEADER_SIZE
			    ? file->mmap
			    : mremap(file->mmap, file->length, VX_ASSET_HEADER_SIZE, 0);
			// The mapping is replaced and the header rewritten only when both the truncation and
			// the remap succeed.
			if (ftruncate(file->fd, VX_ASSET_HEADER_SIZE) != 0 || m == MAP_FAILED) {
				vx_log_error_in("vx_asset_file_verify", "Failed to clear asset file %s", file->path);
				ok = false;
			} else {
				file->mmap = static_cast<uint8_t *>(m);
				file->length = VX_ASSET_HEADER_SIZE;
				header_write(file->mmap, bf);
			}
		}
	}
	// Only an object opened here is closed. The key's object belongs to the caller.
	if (opened != nullptr)
		vx_bf_close(opened);
	if (!ok)
		vx_log_error_in("vx_asset_file_verify", "Failed to load asset file %s", file->path);
	return ok;
}

// Stat, create and map the open descriptor; then verify an existing file.
bool map_and_check(vx_asset_file *file, const vx_asset_key *key)
{
	struct stat st;
	if (fstat(file->fd, &st) != 0) {
		vx_log_error_in("vx_asset_file_fd", "Failed to stat asset file %s: %s", file->path, strerror(errno));
		return false;
	}
	// Only regular files: a link or device planted in a shared directory
	// must not receive the library's writes.
	if (!S_ISREG(st.st_mode)) {
		vx_log_error_in("vx_asset_file_fd", "Failed to stat asset file %s: %s", file->path, "not a regular file");
		return false;
	}
	// An empty file is new. Only read-write mode may give it a header; read-only mode rejects it.
	bool fresh = st.st_size == 0;
	bool rw = file->mode == VX_ASSET_MODE_READ_WRITE;
	if (fresh && !rw) {
		vx_log_error_in("vx_asset_file_fd", "Asset file %s is empty.", file->path);
		return false;
	}
	// The file is grown to the header size before mapping, because touching a mapped page past end
	// of file raises SIGBUS.
	if (fresh && ftruncate(file->fd, VX_ASSET_HEADER_SIZE) != 0) {
		vx_log_error_in("vx_asset_file_fd", "Failed to initialize header for asset file %s: %s", file->path,
		    strerror(errno));
		return false;
	}
	// A non-empty file shorter than the header cannot hold the fields that verify reads.
	if (!fresh && st.st_size < VX_ASSET_HEADER_SIZE) {
		vx_log_error_in("vx_asset_file_fd", "Asset file %s has incomplete header.", file->path);
		return false;
	}
	size_t length = fresh ? size_t{VX_ASSET_HEADER_SIZE} : static_cast<size_t>(st.st_size);
	int prot = rw ? PROT_READ | PROT_WRITE : PROT_READ;
	// MAP_SHARED is used so that header_write and later writes in read-write mode reach the file
	// itself.
	void *m = mmap(nullptr, length, prot, MAP_SHARED, file->fd, 0);
	if (m == MAP_FAILED) {
		vx_log_error_in("vx_asset_file_fd", "Failed to map asset file %s: %s", file->path, strerror(errno));
		return false;
	}
	file->mmap = static_cast<uint8_t *>(m);
	file->length = length;
	// A new file exists only in read-write mode, and vx_asset_file_open has already refused that
	// mode when key->bf is null.
	if (fresh) {
		header_write(file->mmap, key->bf);
		return true;
	}
	return verify(file, key);
}

} // namespace

// Resets the whole struct, marks it as holding no descriptor, and gives only read-write files a
// context array. Returns false only when that allocation fails.
bool vx_asset_file_prepare(struct vx_asset_file *file, enum vx_asset_file_mode mode)
{
	*file = {};
	file->fd = -1;
	file->mode = mode;
	if (mode != VX_ASSET_MODE_READ_WRITE)
		return true;
	file->write.contexts =
	    static_cast<vx_asset_section_context *>(calloc(kContextCapacity, sizeof(vx_asset_section_context)));
	if (file->write.contexts == nullptr)
		return false;
	file->write.capacity = kContextCapacity;
	return true;
}

bool vx_asset_file_open(struct vx_asset_file *file, const struct vx_asset_key *key, const char *path)
{
	// file->path holds the expanded path from here on and is what every later log message names.
	if (!expand_home(path, file->path))
		return false;
	bool rw = file->mode == VX_ASSET_MODE_READ_WRITE;
	if (rw && key->bf == nullptr)
		return false;
	// Read-write mode creates the file with mode 0600 and refuses a symbolic link as the last path
	// part. O_NONBLOCK keeps open from waiting on a FIFO, which map_and_check then rejects.
	int flags = rw ? (O_RDWR | O_CREAT | O_NOFOLLOW) : O_RDONLY;
	file->fd = open(file->path, flags | O_CLOEXEC | O_NONBLOCK, 0600);
	if (file->fd < 0) {
		// The working directory is logged because a relative asset path resolves against it.
		char cwd[VX_ASSET_PATH_MAX];
		vx_log_warning_in("vx_asset_file_open", "failed to access asset path %s from %s: %s", file->path,
		    getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?", strerror(errno));
		return false;
	}
	if (!map_and_check(file, key)) {
		vx_log_error_in("vx_asset_file_fd", "Failed to initialize asset file %s", file->path);
		// Any failure after open leaves the file with no descriptor and no mapping, ready for
		// another candidate path.
		close_fd(file);
		unmap(file);
		return false;
	}
	vx_log_debug_in("vx_asset_file_open", "using asset path %s", file->path);
	return true;
}

// Drops only the mapping. The descriptor and the context array stay until vx_asset_file_release.
void vx_asset_file_close(struct vx_asset_file *file)
{
	unmap(file);
}

// Frees everything vx_asset_file_prepare and vx_asset_file_open set up. free of a null context
// array, as in read-only mode, does nothing.
void vx_asset_file_release(struct vx_asset_file *file)
{
	unmap(file);
	close_fd(file);
	free(file->write.contexts);
	file->write = {};
}

// Display name for a section code; any code not listed gives "Unknown".
const char *vx_asset_section_name(uint64_t code)
{
	switch (code) {
	case VX_ASSET_SECTION_TYPE_CACHE:
		return "Type cache";
	case VX_ASSET_SECTION_GV_CACHE:
		return "Global variable cache";
	default:
		return "Unknown";
	}
}
