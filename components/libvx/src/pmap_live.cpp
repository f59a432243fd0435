// The files of a live process: each is the very file the process maps,
// whatever the caller's own root and mount namespace hold at its path (a
// container, a private bind mount, a library replaced on disk since it was
// loaded). A file from anywhere but the process's own mapping is compared
// with what the process's memory holds before it is used, and a path inside
// a root the caller does not share is looked for inside it only. A
// candidate is taken without opening it first: no FIFO or device the
// process put at a path is ever opened.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "vx/bf.h"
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

// Whether both paths lead to one file (false when either cannot).
bool same_file(const std::string &a, const char *b)
{
	struct stat sa, sb;
	return stat(a.c_str(), &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// How the caller sees the process's files, looked at once per map. The
// root is compared as a directory: its link reads "/" also for a
// pivot_root container's.
const vx_pmap_private::LiveView &view(vx_pmap *map)
{
	vx_pmap_private::LiveView &v = map->priv->live;
	if (v.known)
		return v;
	v.known = true;
	v.root = link_text(proc_path(map, "root"));
	v.same_namespace = same_file(proc_path(map, "ns/mnt"), "/proc/self/ns/mnt");
	v.same = v.same_namespace && same_file(proc_path(map, "root"), "/");
	v.executable = vxi::pmap::undeleted(link_text(proc_path(map, "exe")));
	return v;
}

// Whether path, as the caller sees it, lies under root followed by '/'.
bool under(std::string_view path, const std::string &root)
{
	return root.size() > 1 && path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/';
}

// Whether the process's path lies inside a root the caller does not
// share: every path of another mount namespace; in the caller's, one under
// the root (all of them when the root's place cannot be told).
bool contained(vx_pmap *map, std::string_view path)
{
	const vx_pmap_private::LiveView &v = view(map);
	if (v.same)
		return false;
	return !v.same_namespace || v.root.size() <= 1 || under(path, v.root);
}

// A mapping of the asset: its first one.
const vx_pmap_entry *mapping(const vx_pmap_asset *asset)
{
	const auto &c = asset->pmap->cache;
	for (uint32_t i = 0; i < c.address_length; i++)
		if (c.address[i].asset == asset)
			return &c.address[i];
	return nullptr;
}

// Every name the maps text of the asset's path can stand for, as written
// first: the kernel writes a newline as "\012" (and a backslash as itself),
// and adds " (deleted)", which the map's path has lost, to a file gone from
// its path.
std::vector<std::string> names_of(const vx_pmap_asset *asset)
{
	const char *path = asset->path;
	std::string written = path, newline;
	for (size_t i = 0; i < written.size(); i++) {
		bool escape = written.compare(i, 4, "\\012") == 0;
		newline += escape ? '\n' : written[i];
		i += escape ? 3 : 0;
	}
	std::vector<std::string> out = {written};
	if (newline != written)
		out.push_back(newline);
	if (asset->pmap->priv->live.marked.contains(path))
		for (size_t i = 0, n = out.size(); i < n; i++)
			out.push_back(out[i] + std::string(kDeleted));
	return out;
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

// A candidate from source, kept when it is the mapped file.
struct vx_bf *kept_if_mapped(const vx_pmap_asset *asset, struct vx_bf *bf, const std::string &source)
{
	if (bf != nullptr && !vxi::pmap::live_checked(asset, bf, source)) {
		vx_bf_close(bf);
		return nullptr;
	}
	return bf;
}

// A candidate opened by path (the sysroot's, the caller's own), under each
// name the path can stand for.
struct vx_bf *from_path(const vx_pmap_asset *asset, const std::string &prefix, uint32_t flags)
{
	for (const std::string &name : names_of(asset)) {
		std::string path = prefix + name;
		if (access(path.c_str(), F_OK) != 0)
			continue;
		if (struct vx_bf *bf = kept_if_mapped(asset, vx_bf_open(path.c_str(), flags | VX_BF_F_NO_SYSROOT, S_IFREG), path))
			return bf;
	}
	return nullptr;
}

// The very file mapped, also when deleted, replaced or in another mount
// namespace. The kernel lets only the privileged open it (readlink proves
// nothing): a refusal leaves it to the other sources.
struct vx_bf *from_map_files(const vx_pmap_asset *asset, uint32_t flags)
{
	const vx_pmap_entry *e = mapping(asset);
	if (e == nullptr)
		return nullptr;
	char tail[64];
	// The kernel names them unpadded, unlike the maps text.
	snprintf(tail, sizeof tail, "map_files/%llx-%llx", static_cast<unsigned long long>(e->base),
	    static_cast<unsigned long long>(e->base + e->length));
	return open_named(proc_path(asset->pmap, tail), asset, flags);
}

// The file at inside, taken without opening it (neither waiting on a FIFO
// nor starting a device) and never escaping the root at dir (absolute
// symbolic links resolve inside); only a regular file is then opened.
struct vx_bf *from_root_as(int dir, const vx_pmap_asset *asset, const std::string &inside, uint32_t flags)
{
	open_how how{};
	how.flags = O_PATH | O_CLOEXEC;
	how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
	int fd = static_cast<int>(syscall(SYS_openat2, dir, inside.c_str(), &how, sizeof how));
	if (fd < 0) {
		vx_log_debug_in(kFn, "%s in the process's root: %s", inside.c_str(), vx_strerror(errno));
		return nullptr;
	}
	struct stat st;
	struct vx_bf *bf = nullptr;
	if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode))
		vx_log_warning_in(kFn, "%s: %s in the process's root is not a regular file; not opening it", asset->path,
		    inside.c_str());
	else
		bf = open_named("/proc/self/fd/" + std::to_string(fd), asset, flags);
	close(fd);
	return kept_if_mapped(asset, bf, proc_path(asset->pmap, "root") + inside);
}

// The path inside the process's own root, under each name it can stand
// for. Maps paths are written from the caller's root where it reaches: a
// chrooted process's carry its root's path.
struct vx_bf *from_root(vx_pmap *map, const vx_pmap_asset *asset, uint32_t flags)
{
	const std::string &root = view(map).root;
	int dir = open(proc_path(map, "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (dir < 0)
		return nullptr;
	struct vx_bf *bf = nullptr;
	for (const std::string &name : names_of(asset)) {
		std::string_view path = name;
		if (under(path, root))
			path.remove_prefix(root.size());
		if ((bf = from_root_as(dir, asset, std::string(path), flags)) != nullptr)
			break;
	}
	close(dir);
	return bf;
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

void mark_deleted(vx_pmap *map, const std::string &path)
{
	if (map->priv != nullptr)
		map->priv->live.marked.insert(path);
}

struct vx_bf *live_open(vx_pmap_asset *asset, uint32_t flags)
{
	vx_pmap *map = asset->pmap;
	const vx_pmap_private::LiveView &v = view(map);
	bool inside = contained(map, asset->path);
	// Named by the process's path: beside it lies what the process put there.
	uint32_t named = inside ? flags | VX_BF_F_CONTAINED : flags;
	if (v.executable == asset->path)
		return open_named(proc_path(map, "exe"), asset, named);
	std::string sysroot = vx_sysroot != nullptr ? vx_sysroot : "";
	while (!sysroot.empty() && sysroot.back() == '/')
		sysroot.pop_back();
	if (!sysroot.empty())
		if (struct vx_bf *bf = from_path(asset, sysroot, flags))
			return bf;
	if (struct vx_bf *bf = from_map_files(asset, named))
		return bf;
	// Seen from the same root and namespace, the process's path is the
	// caller's own; inside a root the caller does not share it is not.
	if (!v.same)
		if (struct vx_bf *bf = from_root(map, asset, named))
			return bf;
	if (!inside && (sysroot.empty() || vx_sysroot_fallback))
		if (struct vx_bf *bf = from_path(asset, "", flags))
			return bf;
	// A symb file stands in for an object no source holds.
	std::string symb = sysroot + asset->path + ".symb";
	if (sysroot.empty() || access(symb.c_str(), F_OK) != 0) {
		if (inside)
			return nullptr;
		symb = std::string(asset->path) + ".symb";
	}
	if (access(symb.c_str(), F_OK) != 0)
		return nullptr;
	vx_log_debug_in(kFn, "Falling back to symb file %s", symb.c_str());
	asset->flags |= VX_PMAP_ASSET_F_SYMB;
	return vx_bf_open(symb.c_str(), flags | VX_BF_F_NO_SYSROOT, S_IFREG);
}

} // namespace vxi::pmap
