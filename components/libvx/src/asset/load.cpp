// Loading asset files into the asset object: every candidate of the search
// is opened, checked and its sections attached.
#include <cstdlib>
#include <cstring>

#include "vx/asset.h"
#include "vx/bf.h"
#include "vx/internal/log.h"

namespace {

const char *const kLoad = "vx_asset_load";

vx_asset_file *file_new(vx_asset *asset, vx_asset_file_mode mode)
{
	auto &f = asset->files;
	// Only room is ensured here; vx_asset_load stores the file once it opens. Capacity doubles
	// from 16, so 16 becomes 32.
	if (f.n_file == f.file_capacity) {
		uint32_t capacity = f.file_capacity != 0 ? f.file_capacity * 2 : 16;
		void *grown = realloc(f.files, capacity * sizeof(vx_asset_file *));
		if (grown == nullptr)
			return nullptr;
		f.files = static_cast<vx_asset_file **>(grown);
		f.file_capacity = capacity;
	}
	auto *file = static_cast<vx_asset_file *>(calloc(1, sizeof(vx_asset_file)));
	if (file == nullptr)
		return nullptr;
	if (!vx_asset_file_prepare(file, mode)) {
		vx_log_error_in(kLoad, "Failed to initialize context list");
		free(file);
		return nullptr;
	}
	file->owner = asset;
	return file;
}

// True only when every listed object already has a record, which includes an empty list.
bool all_loaded(vx_asset *asset, const char **objects, uint32_t n)
{
	for (uint32_t i = 0; i < n; i++) {
		vx_asset_gv_record key{};
		// Only the object name is filled, as the key for the loaded set.
		key.object = const_cast<char *>(objects[i]);
		if (ck_hs_get(&asset->globals.loaded, CK_HS_HASH(&asset->globals.loaded, asset->globals.loaded.hf, &key),
		        &key) == nullptr)
			return false;
	}
	return true;
}

// Attaches one global-variable-cache section and records its objects.
bool load_gvc(vx_asset *asset, const vx_asset_file *file, const vx_asset_section_data &d)
{
	auto *cache = static_cast<vx_gvc_t *>(calloc(1, sizeof(vx_gvc_t)));
	if (cache == nullptr) {
		vx_log_error_in(kLoad, "Failed to create global variable cache.");
		return false;
	}
	if (!vx_gvc_init(cache, asset, d.data, d.length)) {
		vx_log_error_in(kLoad, "Failed to initialize global variable cache.");
		free(cache);
		return false;
	}
	cache->origin = file;
	// Offset of the section header within the mapped file, derived from where the section data
	// begins.
	cache->origin_offset = static_cast<uint64_t>(d.data - file->mmap) - VX_ASSET_SECTION_HEADER_SIZE;
	uint32_t n = 0;
	const char **objects = vx_gvc_object_list(cache, &n);
	if (objects == nullptr) {
		vx_log_error_in(kLoad, "Failed to retrieve object list from global variable cache.");
		vx_gvc_close(cache);
		free(cache);
		return false;
	}
	// A later file's cache is kept unless everything it lists is loaded
	// already: its globals must not be dropped, nor answered twice.
	if ((asset->loaded & VX_ASSET_SECTION_GV_CACHE) && all_loaded(asset, objects, n)) {
		vx_log_warning_in(kLoad, "Multiple asset sections with same code %lu", 2ul);
		free(objects);
		vx_gvc_close(cache);
		free(cache);
		return true;
	}
	// The cache array holds the only pointer that outlives this call; the records below point to
	// it.
	if (!vx_array_gvc_append(&asset->globals.caches, &cache)) {
		vx_log_error_in(kLoad, "Failed to store global variable cache.");
		free(objects);
		vx_gvc_close(cache);
		free(cache);
		return false;
	}
	for (uint32_t i = 0; i < n; i++) {
		vx_log_debug_in(kLoad, "Object %s contained in cache %p", objects[i], static_cast<void *>(cache));
		auto *r = static_cast<vx_asset_gv_record *>(calloc(1, sizeof(vx_asset_gv_record)));
		if (r == nullptr || (r->object = strdup(objects[i])) == nullptr) {
			vx_log_error_in(kLoad, "Failed to create global variable record.");
			free(r);
			free(objects);
			return false;
		}
		r->cache = cache;
		unsigned long h = CK_HS_HASH(&asset->globals.loaded, asset->globals.loaded.hf, r);
		// An object already recorded keeps its earlier cache and this record is dropped, so the
		// first cache listing an object answers for it.
		if (!ck_hs_put(&asset->globals.loaded, h, r)) {
			vx_log_debug_in(kLoad, "Object %s already processed.", objects[i]);
			free(r->object);
			free(r);
		}
	}
	free(objects);
	return true;
}

bool load_section(vx_asset *asset, const vx_asset_file *file, const vx_asset_section_data &d)
{
	uint64_t code = d.code;
	if (code == VX_ASSET_SECTION_TYPE_CACHE) {
		// A second type cache is ignored with a warning and counted as success; repeated global
		// variable caches are handled in load_gvc.
		if (asset->loaded & code) {
			vx_log_warning_in(kLoad, "Multiple asset sections with same code %lu", static_cast<unsigned long>(code));
			return true;
		}
		if (d.version != VX_TC_VERSION) {
			vx_log_error_in(kLoad, "Invalid type cache version %u", d.version);
			return false;
		}
		if (!vx_tc_init(&asset->type_cache, asset, d.data, d.length)) {
			vx_log_error_in(kLoad, "Failed to initialize type cache.");
			return false;
		}
		asset->tc_origin = file;
		asset->tc_origin_offset = static_cast<uint64_t>(d.data - file->mmap) - VX_ASSET_SECTION_HEADER_SIZE;
	} else if (code == VX_ASSET_SECTION_GV_CACHE) {
		if (d.version != VX_GVC_VERSION) {
			vx_log_error_in(kLoad, "Invalid global variable cache version %u", d.version);
			return false;
		}
		if (!load_gvc(asset, file, d)) {
			vx_log_error_in(kLoad, "Failed to load global variable cache.");
			return false;
		}
	} else {
		vx_log_error_in(kLoad, "Invalid asset section %lu", static_cast<unsigned long>(code));
		return false;
	}
	// Section codes are bits of the loaded mask, which load_section and load_gvc test to detect
	// repeats.
	asset->loaded |= code;
	return true;
}

} // namespace

bool vx_asset_load(struct vx_asset *asset, uint64_t codes, const struct vx_asset_key *key)
{
	// Read-write mode needs the key's object file before any path is tried.
	if (key->mode == VX_ASSET_MODE_READ_WRITE && key->bf == nullptr) {
		vx_log_error("Object file must be supplied when creating new asset file.");
		return false;
	}
	vx_asset_path_iterator it;
	vx_asset_path_iterator_init(&it, key);
	vx_asset_file *file = nullptr;
	bool ok = true;
	for (;;) {
		// A spare file object is prepared before each path and reused across candidates that fail
		// to open; the array room it secures is what the store below uses.
		if (file == nullptr && (file = file_new(asset, key->mode)) == nullptr) {
			vx_log_error("Failed to create asset files.");
			ok = false;
			break;
		}
		if (!vx_asset_path_iterator_next(&it))
			break;
		if (!vx_asset_file_open(file, key, it.path))
			continue;
		// Once stored, the asset owns the file, and a fresh spare is made on the next turn.
		asset->files.files[asset->files.n_file++] = file;
		vx_asset_file *accepted = file;
		file = nullptr;
		vx_am_file_iterator fi;
		vx_am_file_iterator_init(&fi, accepted, codes);
		vx_asset_section_data d;
		// Section loading stops at the first failure, which also ends the search.
		while (ok && vx_am_file_iterator_next(&fi, &d))
			ok = load_section(asset, accepted, d);
		// Read-write mode stops after the first file that opens.
		if (!ok || key->mode == VX_ASSET_MODE_READ_WRITE)
			break;
	}
	// The unused spare is released here.
	if (file != nullptr) {
		vx_asset_file_release(file);
		free(file);
	}
	// With ASSET_REQUIRED set in the environment, finding no file is a failure; otherwise it
	// counts as success.
	if (ok && asset->files.n_file == 0 && getenv("ASSET_REQUIRED") != nullptr) {
		vx_log_warning("Loaded 0 files from asset file.");
		return false;
	}
	return ok;
}
