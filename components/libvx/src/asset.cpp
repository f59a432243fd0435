// The process-wide asset object.
#include "vx/asset.h"

#include <cstdlib>
#include <cstring>

#include "vx/hash.h"
#include "vx/internal/log.h"
#include "vx/misc.h"

namespace {

// The one asset object handed out by vx_asset_monolithic_instance; as a zeroed static its
// files.files stays null until vx_asset_monolithic_init succeeds, which is how a repeated start-up
// is recognised.
struct vx_asset monolithic;

constexpr uint32_t kFileCapacity = 16;
constexpr uint32_t kCacheCapacity = 4;
constexpr unsigned long kLoadedCapacity = 64;

// Hashes a record by its object path only; a null path is hashed with length 0, matching
// record_equal, which treats null as the empty string.
unsigned long record_hash(const void *object, unsigned long seed)
{
	const char *path = static_cast<const vx_asset_gv_record *>(object)->object;
	size_t len = path != nullptr ? strlen(path) : 0;
	return vx_murmur64a(path, static_cast<uint32_t>(len), seed);
}

// Null and "" compare equal, so a record without an object name and one with an empty name occupy
// the same key of the loaded set.
bool record_equal(const void *a, const void *b)
{
	const char *pa = static_cast<const vx_asset_gv_record *>(a)->object;
	const char *pb = static_cast<const vx_asset_gv_record *>(b)->object;
	return strcmp(pa != nullptr ? pa : "", pb != nullptr ? pb : "") == 0;
}

// Frees only the first n_cu names, so a record left half-filled by vx_asset_gv_register is
// released without touching unset slots; a null record is ignored.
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

// Zeroes the asset first so every member not set here starts empty; a failed step undoes the
// earlier ones in reverse through the labels and zeroes the asset again.
bool vx_asset_init(struct vx_asset *asset)
{
	*asset = {};
	asset->files.files = static_cast<vx_asset_file **>(calloc(kFileCapacity, sizeof(vx_asset_file *)));
	if (asset->files.files == nullptr)
		return false;
	asset->files.file_capacity = kFileCapacity;
	if (!vx_array_gvc_create(&asset->globals.caches, kCacheCapacity))
		goto fail_files;
	// The loaded set is keyed through record_hash and record_equal; CK_HS_MODE_SPMC allows one
	// writer alongside concurrent readers.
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

namespace {

// Moves every record pointer of a reader from its old data to data.
template <typename Reader> void rebase(Reader &r, const uint8_t *data)
{
	// Keeps each pointer's distance from the old base: a string table at old data + 100 lands at
	// new data + 100. r.data is overwritten last because every move reads it.
	auto move = [&](const uint8_t *p) { return data + (p - r.data); };
	r.files.start = move(r.files.start);
	r.cus.start = move(r.cus.start);
	r.entries.start = move(r.entries.start);
	// Taken only for reader types that declare reverse_lookup; vx_tc has none.
	if constexpr (requires { r.reverse_lookup; })
		r.reverse_lookup.start = move(r.reverse_lookup.start);
	r.strtab.data = reinterpret_cast<const char *>(move(reinterpret_cast<const uint8_t *>(r.strtab.data)));
	r.data = data;
}

// The new header offset of a section after a removal; false when it was
// the removed one.
bool follow(uint64_t &offset, uint64_t removed, uint64_t shift)
{
	// UINT64_MAX means no section was removed. With removed 200 and shift 50, offset 100 stays,
	// 200 reports the section gone, and 300 becomes 250.
	if (removed == UINT64_MAX || offset < removed)
		return true;
	if (offset == removed)
		return false;
	offset -= shift;
	return true;
}

} // namespace

void vx_asset_file_moved(struct vx_asset *asset, struct vx_asset_file *file, uint64_t removed, uint64_t shift)
{
	// The reader starts past the section header, so its new base is the file's mapping plus the
	// section offset plus VX_ASSET_SECTION_HEADER_SIZE.
	if (asset->tc_origin == file && (asset->loaded & VX_ASSET_SECTION_TYPE_CACHE)) {
		if (follow(asset->tc_origin_offset, removed, shift)) {
			rebase(asset->type_cache, file->mmap + asset->tc_origin_offset + VX_ASSET_SECTION_HEADER_SIZE);
		} else {
			vx_tc_close(&asset->type_cache);
			asset->type_cache = {};
			asset->tc_origin = nullptr;
			asset->loaded &= ~uint64_t{VX_ASSET_SECTION_TYPE_CACHE};
		}
	}
	vx_array_gvc *caches = asset->globals.caches;
	for (uint32_t i = 0; i < vx_array_gvc_size(caches); i++) {
		vx_gvc_t *c = vx_array_gvc_data(caches)[i];
		if (c->origin != file)
			continue;
		if (follow(c->origin_offset, removed, shift)) {
			rebase(*c, file->mmap + c->origin_offset + VX_ASSET_SECTION_HEADER_SIZE);
		} else {
			// Its records are gone: it answers no query any more.
			vx_gvc_close(c);
			*c = {};
		}
	}
}

struct vx_tc *vx_asset_type_cache(struct vx_asset *asset)
{
	return (asset->loaded & 1) ? &asset->type_cache : nullptr;
}

bool vx_asset_gv_register(struct vx_asset *asset, const struct vx_config_load *load)
{
	// calloc leaves object, cus and n_cu zero, so record_free can run from any failure point
	// below.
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
			// Counted after each successful copy, so record_free frees exactly the names copied so
			// far.
			r->n_cu = i + 1;
		}
	}
	// Pushed on the front: pending lists records newest first.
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
	// Without an asset path the start-up ends after the load specifiers are registered.
	if (config->asset_path == nullptr)
		return true;
	vx_asset_key key;
	if (!vx_asset_key_init(&key)) {
		vx_log_error("Failed to initialize asset search key.");
		return false;
	}
	bool ok = vx_asset_key_manual_path_set(&key, config->asset_path);
	if (!ok) {
		vx_log_error("Failed to set asset search path.");
	} else {
		ok = vx_asset_load(&monolithic, 0, &key);
		if (!ok)
			vx_log_warning("Could not load asset from path %s", config->asset_path);
	}
	// The key is destroyed whether setting the path or loading failed or succeeded.
	vx_asset_key_destroy(&key);
	return ok;
}

void vx_asset_close(struct vx_asset *asset)
{
	// Each file is released before its own allocation is freed; afterwards the table is null with
	// zero count and capacity.
	for (uint32_t i = 0; i < asset->files.n_file; i++) {
		vx_asset_file_release(asset->files.files[i]);
		free(asset->files.files[i]);
	}
	free(asset->files.files);
	asset->files.files = nullptr;
	asset->files.n_file = 0;
	asset->files.file_capacity = 0;
}
