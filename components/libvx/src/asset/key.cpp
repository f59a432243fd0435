// The asset search key: which object, which file-name suffixes, which
// manual locations, which mode.
#include <cstdlib>
#include <cstring>

#include "vx/asset_file.h"
#include "vx/misc.h"

namespace {
constexpr uint32_t kSuffixCapacity = 16;
}

bool vx_asset_key_init(struct vx_asset_key *key)
{
	*key = {};
	// Keys default to read-only; vx_asset_load asks for an object file only in read-write mode.
	key->mode = VX_ASSET_MODE_READ_ONLY;
	return vx_array_suffix_create(&key->suffixes, kSuffixCapacity);
}

void vx_asset_key_destroy(struct vx_asset_key *key)
{
	// A second destroy returns at once because the array is nulled below.
	if (key->suffixes == nullptr)
		return;
	for (uint32_t i = 0; i < vx_array_suffix_size(key->suffixes); i++)
		free(vx_array_suffix_data(key->suffixes)[i]);
	vx_array_suffix_destroy(key->suffixes);
	key->suffixes = nullptr;
}

bool vx_asset_key_suffix_add(struct vx_asset_key *key, const char *suffix)
{
	// The array owns the copy from here on, and vx_asset_key_destroy frees it.
	char *copy = strdup(suffix);
	if (copy == nullptr)
		return false;
	if (!vx_array_suffix_append(&key->suffixes, &copy)) {
		free(copy);
		return false;
	}
	return true;
}

bool vx_asset_key_manual_dir_set(struct vx_asset_key *key, const char *dir)
{
	return vx_strncpy(key->manual_dir, sizeof(key->manual_dir), dir) < sizeof(key->manual_dir);
}

bool vx_asset_key_manual_path_set(struct vx_asset_key *key, const char *path)
{
	return vx_strncpy(key->manual_path, sizeof(key->manual_path), path) < sizeof(key->manual_path);
}

void vx_asset_key_bf_set(struct vx_asset_key *key, struct vx_bf *bf)
{
	// Only the pointer is stored; vx_asset_key_destroy does not release it.
	key->bf = bf;
}

void vx_asset_key_mode_set(struct vx_asset_key *key, enum vx_asset_file_mode mode)
{
	key->mode = mode;
}
