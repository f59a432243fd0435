// The dwz alternate file named by .gnu_debugaltlink.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vx/internal/dwarf.h"
#include "vx/internal/log.h"

namespace vxi::dwarf {

bool alternate_path(std::string_view link, std::string &out)
{
	if (link.empty())
		return false;
	if (link.front() == '/') {
		out = link;
		return true;
	}
	size_t n = link.find_first_not_of("./");
	if (n == std::string_view::npos)
		n = link.size();
	if (n == 1) {
		vx_log_warning_in("vx_dwarf_link_init", "No valid path found for alternate section file.");
		return false;
	}
	std::string_view tail = link;
	if (n >= 2)
		tail = link.substr(link[n - 2] == '.' ? n - 2 : n - 1);
	out = "/usr/lib/debug/";
	out += tail;
	if (out.size() >= VX_BF_PATH_MAX) {
		vx_log_warning_in("vx_dwarf_link_init", "No valid path found for alternate section file.");
		return false;
	}
	return true;
}

} // namespace vxi::dwarf

namespace {

// The NUL-terminated path at the start of the section, bounded by it.
bool link_text(vx_bf *bf, vx_bf_section *section, std::string_view &out)
{
	size_t size = 0;
	vx_bf_section_chdr chdr{};
	const void *bytes = vx_bf_section_read(bf, section, &size, &chdr);
	if (bytes == nullptr)
		return false;
	vxi::Cursor c(bytes, size);
	return c.cstr(out) && !out.empty();
}

// A relative link names the file from the directory of the file that
// holds it (dwz -m without -M, and distributions' ../../.dwz/ paths). That
// file's path is real and already under the sysroot.
vx_bf *beside(const vx_bf *bf, std::string_view link)
{
	std::string_view holder = bf->path;
	size_t slash = holder.rfind('/');
	if (link.front() == '/' || slash == std::string_view::npos)
		return nullptr;
	std::string path(holder.substr(0, slash + 1));
	path += link;
	if (path.size() >= VX_BF_PATH_MAX)
		return nullptr;
	return vx_bf_open(path.c_str(), VX_BF_F_NO_SYSROOT, S_IFREG);
}

} // namespace

void vx_dwarf_link_init(struct vx_dwarf *dwarf, struct vx_bf *bf)
{
	vx_log_debug("Initialize alternate section from %s", bf->path);
	vx_bf_section *section = vx_bf_section_find(bf, ".gnu_debugaltlink", 0);
	if (section == nullptr) {
		vx_log_debug("File %s has no alternate section file.", bf->path);
		return;
	}
	std::string_view link;
	if (!link_text(bf, section, link)) {
		vx_log_debug("Empty debug information: %s", bf->path);
		return;
	}
	std::string text(link);
	vx_log_debug("Partial debug information: %s", text.c_str());
	vx_bf *alt = beside(bf, link);
	std::string path;
	if (alt == nullptr && !vxi::dwarf::alternate_path(link, path))
		return;
	if (alt == nullptr)
		alt = vx_bf_open(path.c_str(), 0, S_IFREG);
	if (alt == nullptr) {
		vx_log_warning("Failed to open alternate section  file: %s: %s", text.c_str(), vx_strerror(errno));
		return;
	}
	auto *object = static_cast<vx_dwarf *>(calloc(1, sizeof(vx_dwarf)));
	// The alternate's own link is not followed: dwz files have none, and
	// following it could loop.
	if (object == nullptr || !vxi::dwarf::bf_init(object, alt, false)) {
		vx_log_warning("Failed to read alternate section file: %s: %s", text.c_str(), vx_strerror(errno));
		if (object != nullptr) {
			vx_dwarf_destroy(object);
			free(object);
		}
		vx_bf_close(alt);
		return;
	}
	// A pair's link replaces the file's own.
	if (dwarf->alternate != nullptr) {
		vx_dwarf_destroy(dwarf->alternate);
		free(dwarf->alternate);
	}
	if (dwarf->alternate_bf != nullptr)
		vx_bf_close(dwarf->alternate_bf);
	dwarf->alternate = object;
	dwarf->alternate_bf = alt;
	vxi::dwarf::alternate_close = vx_bf_close;
	vx_log_debug("Paired alternate file: %s", alt->path);
}
