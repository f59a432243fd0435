// The process-wide asset object.
#include "vx/asset.h"

#include <cstdlib>
#include <cstring>

#include "vx/hash.h"
#include "vx/internal/log.h"
#include "vx/misc.h"

namespace {

struct vx_asset monolithic;

constexpr uint32_t kFileCapacity = 16;
constexpr uint32_t kCacheCapacity = 4;
constexpr unsigned long kLoadedCapacity = 64;

unsigned long record_hash(const void *object, unsigned long seed)
{
	const char *path = static_cast<const vx_asset_gv_record *>(object)->object;
	size_t len = path != nullptr ? strlen(path) : 0;
	return vx_murmur64a(path, static_cast<uint32_t>(len), seed);
}

bool record_equal(const void *a, const void *b)
{
	const char *pa = static_cast<const vx_asset_gv_record *>(a)->object;
	const char *pb = static_cast<const vx_asset_gv_record *>(b)->object;
	return strcmp(pa != nullptr ? pa : "", pb != nullptr ? pb : "") == 0;
}

void record_free(vx_asset_gv_record *r)
{
	if (r == nullptr)
		return;
	for (uint32_t i = 0; i < r->n_cu; i++)
		free(r->cus[i]);
	free(r->cus);
	free(r->object);
	free(r);
}

} // namespace

bool vx_asset_init(struct vx_asset *asset)
{
	*asset = {};
	asset->files.files = static_cast<vx_asset_file **>(calloc(kFileCapacity, sizeof(vx_asset_file *)));
	if (asset->files.files == nullptr)
		return false;
	asset->files.file_capacity = kFileCapacity;
	if (!vx_array_gvc_create(&asset->globals.caches, kCacheCapacity))
		goto fail_files;
	if (!vx_ck_hs_init_capacity(&asset->globals.loaded, CK_HS_MODE_OBJECT | CK_HS_MODE_SPMC,
		record_hash, record_equal, kLoadedCapacity))
		goto fail_caches;
	return true;

fail_caches:
	vx_array_gvc_destroy(asset->globals.caches);
fail_files:
	free(asset->files.files);
	*asset = {};
	return false;
}

struct vx_asset *vx_asset_monolithic_instance(void)
{
	return &monolithic;
}

void vx_asset_process(struct vx_asset *asset, struct vx_process *process)
{
	asset->process = process;
}

void vx_asset_file_moved(struct vx_asset *, struct vx_asset_file *)
{
	// No cache reads a file yet.
}

struct vx_tc *vx_asset_type_cache(struct vx_asset *asset)
{
	return (asset->loaded & 1) ? &asset->type_cache : nullptr;
}

bool vx_asset_gv_register(struct vx_asset *asset, const struct vx_config_load *load)
{
	auto *r = static_cast<vx_asset_gv_record *>(calloc(1, sizeof(vx_asset_gv_record)));
	if (r == nullptr)
		return false;
	vx_log_debug("load specifier %s (%u CUs)", load->object_name ? load->object_name : "(null)", load->n_cu);
	if (load->object_name != nullptr && (r->object = strdup(load->object_name)) == nullptr)
		goto fail;
	if (load->n_cu > 0) {
		r->cus = static_cast<char **>(calloc(load->n_cu, sizeof(char *)));
		if (r->cus == nullptr)
			goto fail;
		for (uint32_t i = 0; i < load->n_cu; i++) {
			if ((r->cus[i] = strdup(load->cu_names[i])) == nullptr)
				goto fail;
			r->n_cu = i + 1;
		}
	}
	r->next = asset->globals.pending;
	asset->globals.pending = r;
	return true;
fail:
	record_free(r);
	return false;
}

bool vx_asset_monolithic_init(const struct vx_config *config)
{
	// A repeated start-up keeps the object the first one made.
	if (monolithic.files.files != nullptr)
		return true;
	if (!vx_asset_init(&monolithic))
		return false;
	for (uint32_t i = 0; i < config->map.n_load; i++) {
		if (!vx_asset_gv_register(&monolithic, &config->map.load[i])) {
			vx_log_error("Failed to create pending load list.");
			return false;
		}
	}
	if (config->asset_path == nullptr)
		return true;
	// Reading asset files comes with the asset-file format; until then a
	// configured path cannot be loaded.
	vx_log_warning("Could not load asset from path %s", config->asset_path);
	return false;
}
