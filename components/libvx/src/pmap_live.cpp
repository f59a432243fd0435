// The files of a live process: each is the very file the process maps,
// whatever the caller's own root and mount namespace hold at its path (a
// container, a private bind mount, a library replaced on disk since it was
// loaded). A file from anywhere but the process's own mapping is compared
// with what the process's memory holds before it is used.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vx/bf.h"
#include "vx/cursor.h"
#include "vx/internal/elf.h"
#include "vx/internal/log.h"
#include "vx/internal/pmap.h"
#include "vx/process.h"

namespace {

constexpr std::string_view kDeleted = " (deleted)";
constexpr const char kFn[] = "vx_pmap_bf";

std::string proc_path(const vx_pmap *map, const char *tail)
{
	return "/proc/" + std::to_string(map->process->pid) + "/" + tail;
}

// The text of a symbolic link, empty when it cannot be read.
std::string link_text(const std::string &link)
{
	char text[PATH_MAX];
	ssize_t n = readlink(link.c_str(), text, sizeof text);
	return n > 0 && static_cast<size_t>(n) < sizeof text ? std::string(text, static_cast<size_t>(n)) : std::string();
}

// How the caller sees the process's files, looked at once per map.
const vx_pmap_private::LiveView &view(vx_pmap *map)
{
	vx_pmap_private::LiveView &v = map->priv->live;
	if (v.known)
		return v;
	v.known = true;
	v.root = link_text(proc_path(map, "root"));
	std::string ns = link_text(proc_path(map, "ns/mnt"));
	v.same = v.root == "/" && !ns.empty() && ns == link_text("/proc/self/ns/mnt");
	v.executable = vxi::pmap::undeleted(link_text(proc_path(map, "exe")));
	return v;
}

// A mapping of the asset: its first one, or its first of file offset 0.
const vx_pmap_entry *mapping(const vx_pmap_asset *asset, bool head)
{
	const auto &c = asset->pmap->cache;
	for (uint32_t i = 0; i < c.address_length; i++)
		if (c.address[i].asset == asset && (!head || c.address[i].offset == 0))
			return &c.address[i];
	return nullptr;
}

// The file opened from source under the asset's path; marked foreign when
// the caller's own path holds another file or none.
struct vx_bf *open_named(const std::string &source, const vx_pmap_asset *asset, uint32_t flags)
{
	struct vx_bf *bf = vx_bf_open_as(source.c_str(), asset->path, flags | VX_BF_F_NO_SYSROOT, S_IFREG);
	if (bf == nullptr)
		return nullptr;
	struct stat st;
	if (stat(asset->path, &st) != 0 || st.st_dev != bf->st.st_dev || st.st_ino != bf->st.st_ino)
		bf->flags |= VX_BF_F_FOREIGN;
	return bf;
}

// The first page the process maps of the file; empty when unreadable.
std::vector<uint8_t> mapped_head(const vx_pmap_asset *asset)
{
	const vx_pmap_entry *e = mapping(asset, true);
	if (e == nullptr)
		return {};
	uint64_t page = vx_md_pagesize() != 0 ? vx_md_pagesize() : 4096;
	std::vector<uint8_t> head(static_cast<size_t>(std::min(e->length, page)));
	vx_error error{};
	ssize_t n = vx_process_read(asset->pmap->process, e->base, head.data(), head.size(), &error);
	head.resize(n > 0 ? static_cast<size_t>(n) : 0);
	return head;
}

// Whether the file's ELF header (what places it: type, machine, entry,
// program header table) and program headers are the ones in the page. The
// section header fields are left out: stripping a file changes them.
bool headers_equal(struct vx_bf *bf, std::span<const uint8_t> head)
{
	vxi::Cursor c(head);
	uint64_t phoff = 0;
	uint16_t phentsize = 0, phnum = 0;
	if (!c.seek(32) || !c.u64(phoff) || !c.seek(54) || !c.u16(phentsize) || !c.u16(phnum))
		return false;
	uint64_t table = uint64_t{phentsize} * phnum;
	if (!vxi::range_ok(phoff, table, head.size()))
		return false;
	std::vector<uint8_t> file(ELF_EHDR_SIZE), phdrs(static_cast<size_t>(table));
	if (vx_bf_pread(bf, file.data(), file.size(), 0) != file.size() ||
	    vx_bf_pread(bf, phdrs.data(), phdrs.size(), phoff) != phdrs.size())
		return false;
	return memcmp(file.data(), head.data(), 40) == 0 && memcmp(file.data() + 52, head.data() + 52, 8) == 0 &&
	    std::equal(phdrs.begin(), phdrs.end(), head.begin() + static_cast<std::ptrdiff_t>(phoff));
}

// Whether a candidate from source is the file the process maps: by build
// ids when both sides have one, else by the headers. A refusal is warned
// of; a process whose memory cannot be read has nothing to compare.
bool checked(const vx_pmap_asset *asset, struct vx_bf *bf, const std::string &source)
{
	std::vector<uint8_t> head = mapped_head(asset);
	if (head.empty()) {
		vx_log_debug_in(kFn, "%s: no mapped header to check %s against", asset->path, source.c_str());
		return true;
	}
	vx_bf_build_id held{};
	if (bf->build.length != 0 && elf_page_build_id(head, &held, kFn)) {
		if (vx_bf_build_id_equal(&held, &bf->build))
			return true;
		char in_process[2 * VX_BF_BUILD_ID_MAX + 1], in_file[2 * VX_BF_BUILD_ID_MAX + 1];
		vx_bf_build_id_print(in_process, &held);
		vx_bf_build_id_print(in_file, &bf->build);
		vx_log_warning_in(kFn, "%s: build id %s in the process, %s in %s: not the file it maps; not using it",
		    asset->path, in_process, in_file, source.c_str());
		return false;
	}
	if (headers_equal(bf, head))
		return true;
	vx_log_warning_in(kFn, "%s: ELF headers in the process differ from those of %s: not the file it maps; not using it",
	    asset->path, source.c_str());
	return false;
}

// A candidate from source, kept when it is the mapped file.
struct vx_bf *kept_if_mapped(const vx_pmap_asset *asset, struct vx_bf *bf, const std::string &source)
{
	if (bf != nullptr && !checked(asset, bf, source)) {
		vx_bf_close(bf);
		return nullptr;
	}
	return bf;
}

// A candidate opened by path (the sysroot's, the caller's own).
struct vx_bf *from_path(const vx_pmap_asset *asset, const std::string &path, uint32_t flags)
{
	return kept_if_mapped(asset, vx_bf_open(path.c_str(), flags | VX_BF_F_NO_SYSROOT, S_IFREG), path);
}

// The very file mapped, also when deleted, replaced or in another mount
// namespace. The kernel lets only the privileged open it (readlink proves
// nothing): a refusal leaves it to the other sources.
struct vx_bf *from_map_files(const vx_pmap_asset *asset, uint32_t flags)
{
	const vx_pmap_entry *e = mapping(asset, false);
	if (e == nullptr)
		return nullptr;
	char tail[64];
	// The kernel names them unpadded, unlike the maps text.
	snprintf(tail, sizeof tail, "map_files/%llx-%llx", static_cast<unsigned long long>(e->base),
	    static_cast<unsigned long long>(e->base + e->length));
	return open_named(proc_path(asset->pmap, tail), asset, flags);
}

// The path inside the process's own root, never escaping it (absolute
// symbolic links resolve inside). Maps paths are written from the caller's
// root where it reaches: a chrooted process's carry its root's path.
struct vx_bf *from_root(vx_pmap *map, const vx_pmap_asset *asset, uint32_t flags)
{
	const std::string &root = view(map).root;
	std::string_view path = asset->path;
	if (root.size() > 1 && path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/')
		path.remove_prefix(root.size());
	int dir = open(proc_path(map, "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (dir < 0)
		return nullptr;
	open_how how{};
	how.flags = O_RDONLY | O_CLOEXEC;
	how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
	std::string inside(path);
	int fd = static_cast<int>(syscall(SYS_openat2, dir, inside.c_str(), &how, sizeof how));
	int cause = errno;
	close(dir);
	if (fd < 0) {
		vx_log_debug_in(kFn, "%s in the process's root: %s", inside.c_str(), vx_strerror(cause));
		return nullptr;
	}
	struct vx_bf *bf = open_named("/proc/self/fd/" + std::to_string(fd), asset, flags);
	close(fd);
	return kept_if_mapped(asset, bf, proc_path(map, "root") + inside);
}

} // namespace

namespace vxi::pmap {

void live_set(vx_pmap *map)
{
	if (map->priv != nullptr && map->process != nullptr)
		map->priv->live.process = true;
}

bool live(const vx_pmap *map)
{
	return map->priv != nullptr && map->priv->live.process;
}

std::string undeleted(std::string_view path)
{
	if (path.ends_with(kDeleted))
		path.remove_suffix(kDeleted.size());
	return std::string(path);
}

struct vx_bf *live_open(vx_pmap_asset *asset, uint32_t flags)
{
	vx_pmap *map = asset->pmap;
	const vx_pmap_private::LiveView &v = view(map);
	if (v.executable == asset->path)
		return open_named(proc_path(map, "exe"), asset, flags);
	std::string sysroot = vx_sysroot != nullptr ? vx_sysroot : "";
	while (!sysroot.empty() && sysroot.back() == '/')
		sysroot.pop_back();
	if (!sysroot.empty()) {
		std::string candidate = sysroot + asset->path;
		if (access(candidate.c_str(), F_OK) == 0)
			if (struct vx_bf *bf = from_path(asset, candidate, flags))
				return bf;
	}
	if (struct vx_bf *bf = from_map_files(asset, flags))
		return bf;
	// Seen from the same root and namespace, the process's path is the
	// caller's own.
	if (!v.same)
		if (struct vx_bf *bf = from_root(map, asset, flags))
			return bf;
	if (sysroot.empty() || vx_sysroot_fallback)
		if (struct vx_bf *bf = from_path(asset, asset->path, flags))
			return bf;
	// A symb file stands in for an object no source holds.
	std::string symb = sysroot + asset->path + ".symb";
	if (sysroot.empty() || access(symb.c_str(), F_OK) != 0)
		symb = std::string(asset->path) + ".symb";
	if (access(symb.c_str(), F_OK) != 0)
		return nullptr;
	vx_log_debug_in(kFn, "Falling back to symb file %s", symb.c_str());
	asset->flags |= VX_PMAP_ASSET_F_SYMB;
	return vx_bf_open(symb.c_str(), flags | VX_BF_F_NO_SYSROOT, S_IFREG);
}

} // namespace vxi::pmap
