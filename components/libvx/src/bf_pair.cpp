// Finding a file's separate debug file: by its debug-link name next to it,
// in its ".debug" directory, under "/usr/lib/debug" by directory and by full
// path, and under "/usr/lib/debug/.build-id" by build id.
#include "vx/bf_pair.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "vx/bf.h"
#include "vx/internal/bf_pair.h"
#include "vx/internal/log.h"

namespace vxi {

namespace {

// Longest tail of the file's path kept in the full-path candidate, leaving
// room for the debug-tree prefix in the path buffer.
constexpr int k_tail_max = 4080;

void add_candidate(std::vector<std::string> &out, std::string candidate)
{
	if (candidate.empty() || candidate.size() >= VX_BF_PATH_MAX)
		return;
	out.push_back(std::move(candidate));
}

std::string build_id_candidate(const std::string &root, const vx_bf_build_id &build)
{
	// The stored length never exceeds the id field; clamp anyway so a
	// record filled by other means cannot make us read past it.
	size_t length = std::min<size_t>(build.length, VX_BF_BUILD_ID_MAX);
	char hex[3];
	std::string path = root + "usr/lib/debug/.build-id/";
	for (size_t i = 0; i < length; i++) {
		snprintf(hex, sizeof hex, "%.2x", build.id[i]);
		path += hex;
		if (i == 0)
			path += '/';
	}
	return path + ".debug";
}

} // namespace

std::vector<std::string> debug_file_candidates(const DebugFileQuery &q)
{
	std::string name = q.debug_link != nullptr ? std::string(q.debug_link) : std::string(q.basename) + ".debug";
	std::string root = q.root != nullptr && q.root[0] != '\0' ? q.root : "/";

	// The path below the root, keeping its leading "/".
	std::string_view tail = q.path;
	if (q.path.starts_with(root))
		tail = q.path.substr(root.size() - 1);
	size_t slash = tail.rfind('/');
	std::string dir(slash == std::string_view::npos ? std::string_view() : tail.substr(0, slash));

	std::vector<std::string> out;
	if (q.beside && name != q.basename)
		add_candidate(out, root + dir + "/" + name);
	if (q.beside && slash != std::string_view::npos)
		add_candidate(out, root + dir + "/.debug/" + name);
	add_candidate(out, root + "usr/lib/debug/" + dir + "/" + name);
	add_candidate(out, root + "usr/lib/debug/" + std::string(tail.substr(0, std::min<size_t>(tail.size(), k_tail_max))));
	if (q.build != nullptr && q.build->length > 0)
		add_candidate(out, build_id_candidate(root, *q.build));
	return out;
}

} // namespace vxi

struct vx_bf *bf_pair_gnu(struct vx_bf *bf, const char *root, uint32_t flags)
{
	// A sysroot is the caller's own: beside a file there is its choice too.
	bool sysroot = root != nullptr && root[0] != '\0' && strcmp(root, "/") != 0;
	vxi::DebugFileQuery query{bf->path, bf->basename != nullptr ? bf->basename : "", bf->debug_link, &bf->build,
	    root, sysroot || !(flags & VX_BF_F_CONTAINED)};
	if (bf->debug_link != nullptr)
		vx_log_debug("Debug link: %s", bf->debug_link);
	else
		vx_log_debug("Debug link: %s.debug", query.basename.data());

	for (const std::string &candidate : vxi::debug_file_candidates(query)) {
		vx_log_debug("Checking path %s", candidate.c_str());
		// A debug file is never paired in turn: a candidate that leads back
		// to itself (a symbolic link in the debug tree) would recurse forever.
		struct vx_bf *found = vx_bf_open(candidate.c_str(), flags & ~VX_BF_F_PAIR, 0);
		if (found == nullptr)
			continue;
		if (bf->build.length == 0 || vx_bf_build_id_equal(&bf->build, &found->build)) {
			vx_log_debug("Auxiliary: %s", candidate.c_str());
			return found;
		}
		vx_bf_close(found);
	}
	return nullptr;
}

struct vx_bf *vx_bf_pair_gnu(struct vx_bf *bf, uint32_t flags)
{
	// Candidates are full paths already: open them without the prefix.
	struct vx_bf *pair = bf_pair_gnu(bf, vx_sysroot, flags | VX_BF_F_NO_SYSROOT);
	if (pair == nullptr && vx_sysroot != nullptr && vx_sysroot_fallback)
		pair = bf_pair_gnu(bf, nullptr, flags | VX_BF_F_NO_SYSROOT);
	return pair;
}
