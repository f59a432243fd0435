// Searching for the asset files of an object (manual path, manual
// directory, the global directory, ".vx" beside the object) and loading
// their sections into the asset object.
#include <dirent.h>
#include <libgen.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vx/asset.h"
#include "vx/bf.h"
#include "vx/internal/log.h"
#include "vx/misc.h"

namespace {

const char *const kIter = "vx_asset_path_iterator_next";

// Makes the directory of the current stage, or false to skip the stage.
bool stage_dir(vx_asset_path_iterator *it)
{
	const vx_asset_key *key = it->key;
	for (;;) {
		it->dir_type = static_cast<vx_asset_dir_type>(it->dir_type + 1);
		it->file_type = VX_ASSET_FILE_BUILD_ID;
		it->suffix_index = 0;
		it->path_confirm = VX_ASSET_PATH_CONFIRM_NONE;
		int n = -1;
		switch (it->dir_type) {
		case VX_ASSET_DIR_MANUAL:
			if (key->bf == nullptr)
				return false;
			if (key->manual_dir[0] == '\0')
				continue;
			n = snprintf(it->dir, sizeof it->dir, "%s/", key->manual_dir);
			break;
		case VX_ASSET_DIR_GLOBAL:
			n = snprintf(it->dir, sizeof it->dir, "%s", "/var/vornatrix/asset/");
			break;
		case VX_ASSET_DIR_LOCAL: {
			// Beside a path that holds another file for the caller.
			if (key->bf->flags & VX_BF_F_FOREIGN)
				continue;
			char copy[VX_BF_PATH_MAX];
			vx_strncpy(copy, sizeof copy, key->bf->path);
			n = snprintf(it->dir, sizeof it->dir, "%s/.vx/", dirname(copy));
			break;
		}
		default:
			return false;
		}
		if (n < 0) {
			vx_log_error_in(kIter, "Failed to construct asset path.");
			continue;
		}
		if (static_cast<size_t>(n) >= sizeof it->dir) {
			vx_log_error_in(kIter, "Asset path exceeded maximum length.");
			continue;
		}
		return true;
	}
}

// Whether the current directory exists (made in read-write mode).
bool confirm(vx_asset_path_iterator *it)
{
	if (it->path_confirm != VX_ASSET_PATH_CONFIRM_NONE)
		return it->path_confirm == VX_ASSET_PATH_CONFIRM_SUCCESS;
	vx_log_debug_in(kIter, "Confirming directory %s", it->dir);
	it->path_confirm = VX_ASSET_PATH_CONFIRM_FAIL;
	if (DIR *d = opendir(it->dir)) {
		closedir(d);
		it->path_confirm = VX_ASSET_PATH_CONFIRM_SUCCESS;
	} else if (it->key->mode == VX_ASSET_MODE_READ_WRITE) {
		if (mkdir(it->dir, 0770) == 0)
			it->path_confirm = VX_ASSET_PATH_CONFIRM_SUCCESS;
		else
			vx_log_warning_in(kIter, "Failed to create directory %s for asset file: %s", it->dir, strerror(errno));
	}
	return it->path_confirm == VX_ASSET_PATH_CONFIRM_SUCCESS;
}

// The name part of the current file type.
const char *name_part(vx_asset_path_iterator *it, char *build)
{
	const vx_bf *bf = it->key->bf;
	switch (it->file_type) {
	case VX_ASSET_FILE_BUILD_ID:
		if (bf->build.length == 0)
			return nullptr;
		vx_bf_build_id_print(build, &bf->build);
		return build;
	case VX_ASSET_FILE_NAME_FULL:
		// A name another file has for the caller: only its build id
		// tells the two apart.
		if (bf->flags & VX_BF_F_FOREIGN)
			return nullptr;
		return bf->path;
	case VX_ASSET_FILE_NAME_BASE: {
		if (bf->flags & VX_BF_F_FOREIGN)
			return nullptr;
		const char *slash = strrchr(bf->path, '/');
		return slash != nullptr ? slash + 1 : bf->path;
	}
	default:
		return nullptr;
	}
}

} // namespace

void vx_asset_path_iterator_init(struct vx_asset_path_iterator *it, const struct vx_asset_key *key)
{
	*it = {};
	it->key = key;
	it->dir_type = VX_ASSET_DIR_MANUAL_PATH;
	it->file_type = VX_ASSET_FILE_NONE; // the manual path is not yet taken
}

bool vx_asset_path_iterator_next(struct vx_asset_path_iterator *it)
{
	const vx_asset_key *key = it->key;
	if (it->dir_type == VX_ASSET_DIR_MANUAL_PATH) {
		if (it->file_type == VX_ASSET_FILE_NONE && key->manual_path[0] != '\0') {
			it->file_type = VX_ASSET_FILE_BUILD_ID;
			vx_strncpy(it->path, sizeof it->path, key->manual_path);
			return true;
		}
		if (!stage_dir(it))
			return false;
	}
	uint32_t n_suffix = key->suffixes != nullptr ? vx_array_suffix_size(key->suffixes) : 0;
	for (;;) {
		if (it->dir_type >= VX_ASSET_DIR_NONE)
			return false;
		if (it->file_type > VX_ASSET_FILE_NONE) {
			vx_log_error_in(kIter, "Invalid asset path iterator state.");
			return false;
		}
		if (it->file_type == VX_ASSET_FILE_NONE || n_suffix == 0 || !confirm(it)) {
			if (!stage_dir(it))
				return false;
			continue;
		}
		if (it->suffix_index >= n_suffix) {
			it->suffix_index = 0;
			it->file_type = static_cast<vx_asset_file_type>(it->file_type + 1);
			continue;
		}
		char build[2 * VX_BF_BUILD_ID_MAX + 1];
		const char *name = name_part(it, build);
		const char *suffix = vx_array_suffix_data(key->suffixes)[it->suffix_index++];
		if (name == nullptr)
			continue;
		int n = snprintf(it->path, sizeof it->path, "%s%s.%s", it->dir, name, suffix);
		if (n < 0) {
			vx_log_error_in(kIter, "Failed to generate asset path.");
			continue;
		}
		if (static_cast<size_t>(n) >= sizeof it->path) {
			vx_log_error_in(kIter, "Asset path exceeded maximum length.");
			continue;
		}
		return true;
	}
}
