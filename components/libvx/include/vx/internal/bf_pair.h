// Candidate paths of the debug-file search, in the order they are tried.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct vx_bf_build_id;

namespace vxi {

struct DebugFileQuery {
	std::string_view path;       // the file's resolved path
	std::string_view basename;   // its last component
	const char *debug_link;      // the adapter's debug-link name, or null
	const vx_bf_build_id *build; // null or length 0: no build id
	const char *root;            // null: "/"; otherwise ends in "/"
	bool beside = true;          // also its directory and that directory's .debug
};

// Every candidate that fits a path buffer, first to try first.
std::vector<std::string> debug_file_candidates(const DebugFileQuery &query);

} // namespace vxi
