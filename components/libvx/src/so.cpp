// Finding the file of a needed library the way the dynamic linker would on
// this host, checking each candidate's ELF class. Directory listings are
// kept per resolver, so repeated misses never walk a large tree again.
#include "vx/so.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vx/internal/log.h"
#include "vx/internal/so.h"
#include "vx/os.h"

namespace {

// Every path is kept under this length, counting its terminating NUL. Both vx_so_resolve and
// resolve_directory copy a whole path into the caller's buffer, so that buffer must hold at least
// kPathMax bytes.
constexpr size_t kPathMax = 4096;
// Starting capacity of custom_dirs. vx_so_resolver_custom_dir_add grows the table once
// n_custom_dir reaches it.
constexpr uint32_t kCustomDirCapacity = 32;
constexpr const char kResolve[] = "vx_so_resolve";
constexpr const char kDirectory[] = "vx_so_resolve_directory";

using Replacements = std::unordered_map<std::string, std::string>;

// Only file and link entries can match a name, and only directory entries are descended into. A
// symlink to a directory is therefore never walked.
enum class Kind : unsigned char { file, link, directory, other };

struct Entry {
	std::string name;
	Kind kind;
};

// A listing is cached even when opendir fails. It then stays empty with opened false, so that
// directory counts as missing and is not reopened for the life of the resolver.
struct Listing {
	bool opened = false;
	bool complete = true; // false: an entry could not be examined, the rest is dropped
	std::vector<Entry> entries;
};

using Listings = std::unordered_map<std::string, Listing>;

// custom_paths holds the name-to-path replacement map. It is null after destroy or after init
// failed.
Replacements *replacements(vx_so_resolver *r)
{
	return static_cast<Replacements *>(r->custom_paths);
}

// DT_UNKNOWN falls through to other here; listing then uses lstat to find the real kind.
Kind kind_of(unsigned char type)
{
	switch (type) {
	case DT_REG:
		return Kind::file;
	case DT_LNK:
		return Kind::link;
	case DT_DIR:
		return Kind::directory;
	default:
		return Kind::other;
	}
}

// The directory's entries in the order the system gives them, read once.
const Listing &listing(vx_so_resolver *r, const std::string &dir)
{
	// The cache is created on first use and freed only by vx_so_resolver_destroy.
	if (r->listings == nullptr)
		r->listings = new Listings;
	auto &all = *static_cast<Listings *>(r->listings);
	auto [it, inserted] = all.try_emplace(dir);
	Listing &l = it->second;
	// Already listed, or already failed: the directory is not read again.
	if (!inserted)
		return l;
	DIR *d = opendir(dir.c_str());
	if (d == nullptr) {
		vx_log_debug_in(kDirectory, "Failed to open directory %s: %s", dir.c_str(), strerror(errno));
		return l;
	}
	l.opened = true;
	for (struct dirent *e; (e = readdir(d)) != nullptr;) {
		// Entries named debug are neither matched nor descended into.
		if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 || strcmp(e->d_name, "debug") == 0)
			continue;
		// The joined path must fit in kPathMax with its NUL. For example, a 4090-byte dir plus "/"
		// plus a 5-byte name gives 4096, which stops the listing and marks it incomplete.
		if (dir.size() + 1 + strlen(e->d_name) >= kPathMax) {
			vx_log_error_in(kDirectory, "Directory entry %s/%s exceeds maximum length", dir.c_str(), e->d_name);
			l.complete = false;
			break;
		}
		Kind kind = kind_of(e->d_type);
		// lstat rather than stat, so a link is recorded as a link and not as the kind of its
		// target.
		if (e->d_type == DT_UNKNOWN) {
			std::string path = dir + "/" + e->d_name;
			struct stat st;
			if (lstat(path.c_str(), &st) != 0) {
				vx_log_error_in(kDirectory, "Failed to stat directory entry %s: %s", path.c_str(),
				    strerror(errno));
				l.complete = false;
				break;
			}
			kind = S_ISREG(st.st_mode) ? Kind::file : S_ISLNK(st.st_mode) ? Kind::link :
			    S_ISDIR(st.st_mode) ? Kind::directory : Kind::other;
		}
		l.entries.push_back({e->d_name, kind});
	}
	closedir(d);
	return l;
}

// The ELF class from the identification bytes alone.
bool class_matches(const vx_so_resolver *r, const char *path)
{
	// Reads the four magic bytes and the class byte. The class byte must be 1 or 2 and is compared
	// with linking_class as a vx_bf_class directly. A missing, short or non-ELF file counts as a
	// mismatch.
	unsigned char ident[5] = {};
	// O_NONBLOCK keeps open from waiting on a FIFO that bears the library's name.
	int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	ssize_t n = fd < 0 ? -1 : pread(fd, ident, sizeof ident, 0);
	if (fd >= 0)
		close(fd);
	if (n != static_cast<ssize_t>(sizeof ident) || memcmp(ident, "\177ELF", 4) != 0 || ident[4] < 1 || ident[4] > 2) {
		vx_log_warning_in(kDirectory, "Unable to accurately validate the binary class of %s, bf: %p", path,
		    static_cast<void *>(nullptr));
		return false;
	}
	return static_cast<vx_bf_class>(ident[4]) == r->linking_class;
}

// missing means not in this tree, so the caller goes on to the next directory. stop means an error
// ended the search.
enum class Search { found, missing, stop };

// A link's canonical target, or stop.
Search link_target(const std::string &dir, const std::string &path, std::string &out)
{
	char target[kPathMax];
	ssize_t n = readlink(path.c_str(), target, sizeof target);
	if (n < 0) {
		vx_log_error_in(kDirectory, "Failed to read link %s: %s", path.c_str(), strerror(errno));
		return Search::stop;
	}
	if (static_cast<size_t>(n) >= sizeof target) {
		vx_log_error_in(kDirectory, "Failed to read link %s: path exceeded maximum length", path.c_str());
		return Search::stop;
	}
	std::string joined(target, static_cast<size_t>(n));
	// A relative target is taken from the link's own directory. For example, /opt/lib/libz.so
	// pointing to ../x/libz.so becomes /opt/lib/../x/libz.so before realpath.
	if (joined.empty() || joined[0] != '/')
		joined = dir + "/" + joined;
	if (joined.size() >= kPathMax) {
		vx_log_error_in(kDirectory, "Failed to expand link %s: path exceeded maximum length", path.c_str());
		return Search::stop;
	}
	char canonical[PATH_MAX];
	// realpath also resolves any further links and .. parts, and it fails if the final target does
	// not exist.
	if (realpath(joined.c_str(), canonical) == nullptr) {
		vx_log_error_in(kDirectory, "Failed to expand link %s: %s", path.c_str(), strerror(errno));
		return Search::stop;
	}
	out = canonical;
	return Search::found;
}

// The directory's own entries first, then its subdirectories depth first:
// a copy of the library in a subdirectory never shadows the one searched.
Search search(char *buffer, vx_so_resolver *r, const std::string &dir, std::string_view name)
{
	const Listing &l = listing(r, dir);
	for (const Entry &e : l.entries) {
		// Names in a directory are unique, so at most one entry matches. If its class is wrong,
		// the search falls through to the subdirectories.
		if ((e.kind != Kind::file && e.kind != Kind::link) || e.name != name)
			continue;
		std::string path = dir + "/" + e.name, found = path;
		// An unreadable link returns stop for this directory at once.
		if (e.kind == Kind::link && link_target(dir, path, found) == Search::stop)
			return Search::stop;
		if (found.size() >= kPathMax || !class_matches(r, found.c_str()))
			continue;
		// found is shorter than kPathMax, so the copy and its NUL fit the buffer.
		memcpy(buffer, found.c_str(), found.size() + 1);
		return Search::found;
	}
	for (const Entry &e : l.entries) {
		if (e.kind != Kind::directory)
			continue;
		// Only found ends the walk. A subdirectory that returns stop or missing is passed over,
		// and its siblings are still searched.
		if (search(buffer, r, dir + "/" + e.name, name) == Search::found)
			return Search::found;
	}
	// A listing cut short turns a miss into stop, since the dropped entries might have held the
	// name.
	return l.complete ? Search::missing : Search::stop;
}

bool search_list(char *buffer, vx_so_resolver *r, const char *list, const char *name)
{
	if (list == nullptr)
		return false;
	// Colon-separated, with empty items skipped. For example, "/a::/b:" searches /a and then /b.
	std::string_view rest(list);
	while (!rest.empty()) {
		size_t colon = rest.find(':');
		std::string_view item = rest.substr(0, colon);
		rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
		if (!item.empty() && vxi::so::resolve_directory(buffer, r, std::string(item).c_str(), name))
			return true;
	}
	return false;
}


} // namespace

namespace vxi::so {

bool resolve_directory(char *buffer, vx_so_resolver *resolver, const char *dir, const char *name)
{
	vx_log_debug_in(kDirectory, "Searching directory %s for object %s", dir, name);
	if (strlen(dir) >= kPathMax) {
		vx_log_error_in(kDirectory, "Directory path %s exceeds maximum length", dir);
		return false;
	}
	std::string d(dir);
	// Trailing slashes are trimmed so cache keys and joined paths agree: "/usr/lib//" becomes
	// "/usr/lib". A lone "/" is kept as it is.
	while (d.size() > 1 && d.back() == '/')
		d.pop_back();
	return search(buffer, resolver, d, name) == Search::found;
}

bool resolver_copy(vx_so_resolver *to, const vx_so_resolver *from)
{
	// Init zeroes the target first, so the copy starts with no listing cache, no rpath or runpath
	// and no ownership flags.
	if (!vx_so_resolver_init(to))
		return false;
	to->linking_class = from->linking_class;
	to->linking_type = from->linking_type;
	to->levels = from->levels;
	if (from->custom_paths != nullptr)
		*replacements(to) = *static_cast<const Replacements *>(from->custom_paths);
	for (uint32_t i = 0; i < from->n_custom_dir; i++) {
		// A failed add destroys the half-built copy, so the caller has nothing to release.
		if (!vx_so_resolver_custom_dir_add(to, static_cast<const char *>(from->custom_dirs.value[i]))) {
			vx_so_resolver_destroy(to);
			return false;
		}
	}
	return true;
}

void paths_clear(vx_so_resolver *r)
{
	// Only strings whose ownership flag is set are freed. Borrowed ones are just dropped.
	if (r->flag & VX_SO_F_RPATH_OWNED)
		free(r->rpath);
	if (r->flag & VX_SO_F_RUNPATH_OWNED)
		free(r->runpath);
	r->rpath = r->runpath = nullptr;
	r->flag &= ~uint32_t{VX_SO_F_RPATH_OWNED | VX_SO_F_RUNPATH_OWNED};
}

} // namespace vxi::so

bool vx_so_resolver_init(struct vx_so_resolver *resolver)
{
	// Zeroing first leaves listings, rpath, runpath and n_custom_dir empty for the rest of the
	// setup.
	memset(resolver, 0, sizeof *resolver);
	resolver->linking_class = VX_BF_CLASS_64;
	resolver->linking_type = VX_SO_DYNAMIC;
	resolver->levels = 2;
	try {
		resolver->custom_paths = new Replacements;
	} catch (const std::bad_alloc &) {
		return false;
	}
	if (!vx_lut_init(&resolver->custom_dirs, kCustomDirCapacity)) {
		delete replacements(resolver);
		resolver->custom_paths = nullptr;
		return false;
	}
	return true;
}

bool vx_so_resolver_set_class(struct vx_so_resolver *resolver, int class_)
{
	switch (class_) {
	case VX_BF_CLASS_NATIVE:
		// Native is taken as the 64-bit class.
		resolver->linking_class = VX_BF_CLASS_64;
		return true;
	case VX_BF_CLASS_32:
	case VX_BF_CLASS_64:
		resolver->linking_class = static_cast<vx_bf_class>(class_);
		return true;
	default:
		vx_log_debug("unknown class type: %d", class_);
		return false;
	}
}

bool vx_so_resolver_custom_dir_add(struct vx_so_resolver *resolver, const char *path)
{
	if (strlen(path) >= kPathMax) {
		vx_log_error("Path %s exceeds maximum length", path);
		return false;
	}
	uint32_t i = resolver->n_custom_dir;
	if (i >= resolver->custom_dirs.capacity && !vx_lut_grow(&resolver->custom_dirs, i))
		return false;
	// The resolver keeps its own copy of each directory, freed in vx_so_resolver_destroy.
	char *copy = strdup(path);
	if (copy == nullptr)
		return false;
	resolver->custom_dirs.value[i] = copy;
	resolver->n_custom_dir++;
	return true;
}

bool vx_so_resolver_custom_path_add(struct vx_so_resolver *resolver, const char *name, const char *path)
{
	for (const char *s : {name, path}) {
		if (strlen(s) >= kPathMax) {
			vx_log_error("Path %s exceeded maximum length", s);
			return false;
		}
	}
	try {
		// If the name is already mapped, the first path is kept and false is returned.
		return replacements(resolver)->try_emplace(name, path).second;
	} catch (const std::bad_alloc &) {
		return false;
	}
}

void vx_so_resolver_destroy(struct vx_so_resolver *resolver)
{
	delete replacements(resolver);
	delete static_cast<Listings *>(resolver->listings);
	for (uint32_t i = 0; i < resolver->n_custom_dir; i++)
		free(resolver->custom_dirs.value[i]);
	vx_lut_deinit(&resolver->custom_dirs);
	vxi::so::paths_clear(resolver);
	resolver->custom_paths = nullptr;
	resolver->listings = nullptr;
	resolver->n_custom_dir = 0;
}

bool vx_so_resolve(char *buffer, struct vx_so_resolver *resolver, const char *name)
{
	vx_log_debug("resolving object %s", name);
	// An absolute name is only checked for existence. No class check or search is done.
	if (name[0] == '/') {
		size_t n = strlen(name);
		if (n >= kPathMax) {
			vx_log_error_in(kResolve, "Object path %s exceeds maximum length", name);
			return false;
		}
		if (access(name, F_OK) != 0)
			return false;
		memcpy(buffer, name, n + 1);
		return true;
	}
	// A replacement is handed out as given, without checking that it exists or what its class is.
	if (Replacements *map = replacements(resolver); map != nullptr) {
		auto it = map->find(name);
		if (it != map->end()) {
			vx_log_debug("Using replacement %s for %s", it->second.c_str(), name);
			memcpy(buffer, it->second.c_str(), it->second.size() + 1);
			return true;
		}
	}
	for (uint32_t i = 0; i < resolver->n_custom_dir; i++)
		if (vxi::so::resolve_directory(buffer, resolver, static_cast<const char *>(resolver->custom_dirs.value[i]), name))
			return true;
	// rpath counts only when there is no runpath, and it is searched before LD_LIBRARY_PATH;
	// runpath comes after it. Custom directories precede all three.
	if (resolver->runpath == nullptr && search_list(buffer, resolver, resolver->rpath, name))
		return true;
	// getenv reads the environment of this process.
	if (search_list(buffer, resolver, getenv("LD_LIBRARY_PATH"), name))
		return true;
	if (search_list(buffer, resolver, resolver->runpath, name))
		return true;
	size_t count = 0;
	// The operating system's default library directories are tried last.
	const char *const *dirs = vx_os_lib_paths(&count);
	for (size_t i = 0; i < count; i++)
		if (vxi::so::resolve_directory(buffer, resolver, dirs[i], name))
			return true;
	return false;
}

