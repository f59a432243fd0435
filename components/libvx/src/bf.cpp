// Binary-file objects: the adapter registry, opening and closing.
#include "vx/bf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "vx/internal/bf.h"
#include "vx/internal/log.h"
#include "vx/os.h"

const char *vx_sysroot;
bool vx_sysroot_fallback;

namespace {

struct vx_bf_adapter *adapters;

// The path to open: the sysroot prefixed unless the caller opted out.
// False when it does not fit a path buffer; a cut path is never opened.
bool form_path(char (&out)[VX_BF_PATH_MAX], const char *path, uint32_t flags, bool *retry)
{
	int n;
	*retry = false;
	if (vx_sysroot != nullptr && !(flags & VX_BF_F_NO_SYSROOT)) {
		n = snprintf(out, sizeof out, "%s%s%s", vx_sysroot, path[0] == '/' ? "" : "/", path);
		*retry = vx_sysroot_fallback;
	} else {
		n = snprintf(out, sizeof out, "%s", path);
	}
	if (n < 0 || n >= VX_BF_PATH_MAX) {
		vx_log_error_in("vx_bf_open_md", "Map override path exceeded: %s", path);
		return false;
	}
	return true;
}

// Takes the file without opening it (O_PATH: a FIFO is not waited on, a
// device not started), checks the status of that very file, and only a
// regular one is opened for reading, through its own descriptor.
int open_checked(const char *path, uint32_t mode_mask, struct stat *st)
{
	int held = open(path, O_PATH | O_CLOEXEC);
	if (held < 0) {
		vx_log_debug_in("vx_bf_open_md", "[%s] %s", path, vx_strerror(errno));
		return -1;
	}
	int fd = -1;
	if (fstat(held, st) != 0) {
		vx_log_debug_in("vx_bf_open_md", "[%s] Failed to stat: %s", path, vx_strerror(errno));
	} else if (mode_mask != 0 && (st->st_mode & mode_mask) == 0) {
		vx_log_debug_in("vx_bf_open_md", "[%s] does not meet requirements", path);
	} else if (!S_ISREG(st->st_mode)) {
		vx_log_debug_in("vx_bf_open_md", "[%s] is not a regular file", path);
	} else {
		char self[40];
		snprintf(self, sizeof self, "/proc/self/fd/%d", held);
		fd = open(self, O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			vx_log_debug_in("vx_bf_open_md", "[%s] %s", path, vx_strerror(errno));
	}
	close(held);
	return fd;
}

void release_sections(struct vx_bf *bf)
{
	for (uint32_t i = 0; i < bf->sections.capacity; i++)
		vx_bf_free(bf->sections.value[i], 0, false);
	vx_lut_deinit(&bf->sections);
}

// Releases exactly what an open made so far: each part is released only
// when it exists.
void discard(struct vx_bf *bf)
{
	if (bf->adapter != nullptr && bf->adapter->destroy != nullptr)
		bf->adapter->destroy(bf);
	vx_bf_name_table_deinit(&bf->section_cache);
	vx_bf_symbol_cache_deinit(bf, &bf->symbol_cache);
	if (bf->sections.value != nullptr)
		release_sections(bf);
	if (bf->fd >= 0)
		close(bf->fd);
	vx_bf_free(bf, 0, false);
}

// known_as, when given, is the file's name instead of path's real path.
struct vx_bf *create(const char *path, int fd, const struct stat &st, uint32_t flags, const char *known_as)
{
	auto *bf = static_cast<struct vx_bf *>(vx_bf_malloc(sizeof(struct vx_bf)));
	if (bf == nullptr) {
		vx_log_error_in("vx_bf_open_md", "[%s] Failed to allocate memory.", path);
		close(fd);
		return nullptr;
	}
	memset(bf, 0, sizeof *bf);
	bf->fd = fd;
	vx_bf_class_set(bf, VX_BF_CLASS_NATIVE);
	bf->st = st;
	bf->flags = flags;
	bf->ref = 1;
	if (!vx_lut_init(&bf->sections, 8)) {
		vx_log_error_in("vx_bf_open_md", "[%s] Failed to allocate array.", path);
		discard(bf);
		return nullptr;
	}
	bool named = known_as != nullptr
	                 ? snprintf(bf->path, sizeof bf->path, "%s", known_as) < static_cast<int>(sizeof bf->path)
	                 : realpath(path, bf->path) != nullptr;
	if (!named) {
		vx_log_error_in("vx_bf_open_md", "[%s] Failed to resolve path.", path);
		discard(bf);
		return nullptr;
	}
	const char *slash = strrchr(bf->path, '/');
	bf->basename = slash != nullptr ? slash + 1 : bf->path;
	return bf;
}

// Asks each adapter from the head of the list; the first that accepts
// the file is its adapter.
bool probe(struct vx_bf *bf, const char *path, struct vx_bf_header_md *header, bool *recognised)
{
	bool seen = false;
	for (struct vx_bf_adapter *a = adapters; a != nullptr; a = a->_linkage) {
		bool local = false;
		bool accepted = a->open(bf, &bf->md, header, &local);
		seen = seen || local;
		if (accepted) {
			bf->adapter = a;
			break;
		}
	}
	if (header != nullptr && recognised != nullptr && seen)
		*recognised = true;
	if (bf->adapter == nullptr) {
		vx_log_debug_in("vx_bf_open_md", "[%s] did not match any file formats.", path);
		return false;
	}
	return true;
}

bool make_caches(struct vx_bf *bf, const char *path)
{
	struct vx_bf_symbol_cache *sc = &bf->symbol_cache;
	if (!vx_bf_name_table_init(&sc->name)) {
		sc->name.map = nullptr;
		vx_log_error_in("vx_bf_open_md", "[%s] Failed to initialize symbol cache.", path);
		return false;
	}
	sc->address.symbol =
	    static_cast<struct vx_bf_symbol **>(vx_bf_malloc(16 * sizeof(struct vx_bf_symbol *)));
	if (sc->address.symbol == nullptr) {
		vx_log_error_in("vx_bf_open_md", "[%s] Failed to initialize symbol cache.", path);
		return false;
	}
	sc->address.capacity = 16;
	if (!vx_bf_name_table_init(&bf->section_cache)) {
		bf->section_cache.map = nullptr;
		vx_log_error_in("vx_bf_open_md", "[%s] Failed to initialize section cache.", path);
		return false;
	}
	return true;
}

void pair_up(struct vx_bf *bf, uint32_t flags)
{
	if (bf->adapter->pair != nullptr)
		bf->pair = bf->adapter->pair(bf);
	if (bf->pair == nullptr) {
		if (bf->adapter->get_debug_link != nullptr)
			bf->debug_link = bf->adapter->get_debug_link(bf);
		if (bf->debug_link != nullptr)
			vx_log_debug_in("vx_bf_open_md", "File %s has debug name %s", bf->path, bf->debug_link);
		bf->pair = vx_os_bf_pair(bf, flags & ~VX_BF_F_PAIR);
	}
	if (bf->pair != nullptr)
		vx_log_debug_in("vx_bf_open_md", "%s paired with %s", bf->path, bf->pair->path);
}

// Opens the file at full and finds its adapter; null, with everything
// made so far released, when any step fails.
struct vx_bf *attempt(const char *full, uint32_t flags, uint32_t mode_mask,
    struct vx_bf_header_md *header, bool *recognised, const char *known_as = nullptr)
{
	vx_log_debug_in("vx_bf_open_md", "Attempting to open [%s]", full);
	struct stat st;
	int fd = open_checked(full, mode_mask, &st);
	if (fd < 0)
		return nullptr;
	struct vx_bf *bf = create(full, fd, st, flags, known_as);
	if (bf == nullptr)
		return nullptr;
	if (!probe(bf, full, header, recognised) || !make_caches(bf, full)) {
		discard(bf);
		return nullptr;
	}
	return bf;
}

// Reads an opened file and pairs it when asked.
struct vx_bf *finish(struct vx_bf *bf, const char *full, uint32_t flags)
{
	if (!bf->adapter->read(bf)) {
		vx_log_error_in("vx_bf_open_md", "[%s] Failed to read file", full);
		vx_bf_close(bf);
		return nullptr;
	}
	if (flags & VX_BF_F_PAIR)
		pair_up(bf, flags);
	return bf;
}

} // namespace

bool vx_bf_adapter_register(struct vx_bf_adapter *adapter)
{
	// The tables are static: pushing one twice would link it to itself and
	// make every open probe forever.
	for (const vx_bf_adapter *a = adapters; a != nullptr; a = a->_linkage) {
		if (a == adapter)
			return true;
	}
	adapter->_linkage = adapters;
	adapters = adapter;
	return true;
}

bool vx_bf_init(void)
{
	// Each registration goes to the head of the list, so opening probes
	// in the reverse order: Mach-O, symb, minidump, then ELF.
	return vx_elf_init() && vx_minidump_init() && vx_symb_init() && vx_macho_init();
}

struct vx_bf *vx_bf_open(const char *path, uint32_t flags, uint32_t mode_mask)
{
	return vx_bf_open_md(path, flags, mode_mask, nullptr, nullptr);
}

struct vx_bf *vx_bf_open_md(const char *path, uint32_t flags, uint32_t mode_mask,
    struct vx_bf_header_md *header, bool *recognised)
{
	char full[VX_BF_PATH_MAX];
	bool retry = false;
	if (recognised != nullptr)
		*recognised = false;
	struct vx_bf *bf = nullptr;
	if (form_path(full, path, flags, &retry))
		bf = attempt(full, flags, mode_mask, header, recognised);
	if (bf == nullptr) {
		if (retry)
			return vx_bf_open_md(path, flags | VX_BF_F_NO_SYSROOT, mode_mask, header, recognised);
		return nullptr;
	}
	// From here on a failure is final: no retry without the sysroot.
	return finish(bf, full, flags);
}

struct vx_bf *vx_bf_open_as(const char *source, const char *path, uint32_t flags, uint32_t mode_mask)
{
	struct vx_bf *bf = attempt(source, flags, mode_mask, nullptr, nullptr, path);
	return bf != nullptr ? finish(bf, source, flags) : nullptr;
}

void vx_bf_close(struct vx_bf *bf)
{
	if (bf == nullptr)
		return;
	if (bf->ref > 1) {
		bf->ref--;
		return;
	}
	if (bf->pair != nullptr)
		vx_bf_close(bf->pair);
	bf->pair = nullptr;
	vx_bf_lazy_release(bf);
	discard(bf);
}
