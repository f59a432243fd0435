// The global-variable cache: an asset section (also built in memory at run
// time) that indexes the global and static variables of a set of objects
// by qualified name, compilation unit and object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vx/array.h"

struct vx_asset;
struct vx_bf;
struct vx_dwarf;
struct vx_dwarf_cu;
struct vx_dwarf_die;
struct vx_so_resolver;

enum : uint32_t {
	VX_GVC_HEADER_SIZE = 16,
	VX_GVC_FILE_SIZE = 44,
	VX_GVC_CU_SIZE = 28,
	VX_GVC_ENTRY_SIZE = 16,
	VX_GVC_VERSION = 1,
};

struct vx_gvc_records {
	const uint8_t *start;
	uint32_t n_entry;
};

struct vx_gvc {
	const uint8_t *data;
	struct vx_gvc_records files;
	struct vx_gvc_records cus;
	struct vx_gvc_records entries;
	struct vx_gvc_records reverse_lookup; // 2 * n_entry + n_cu u32 indexes
	uint32_t cu_basename_offset;          // start of the by-base-name region
	struct {
		const char *data;
		uint32_t length;
	} strtab;
	struct vx_asset *asset;
	struct vx_bf **bfs; // per file: null, opened, or VX_GVC_BF_FAILED
	// The asset file and section-header offset the section was read from
	// (null for a cache built at run time).
	const struct vx_asset_file *origin;
	uint64_t origin_offset;
};
typedef struct vx_gvc vx_gvc_t;

#define VX_GVC_BF_FAILED (reinterpret_cast<struct vx_bf *>(~uintptr_t(0)))

// Records as read from the section.
struct vx_gvc_file {
	uint32_t path_offset;
	uint8_t build_id[23];
	uint8_t build_length;
	uint64_t build_time;
	uint32_t n_entry;
	uint32_t reverse_offset;
};
struct vx_gvc_cu {
	uint32_t file;
	uint32_t name_offset;
	uint32_t basename_offset;
	uint64_t offset;
	uint32_t n_entry;
	uint32_t reverse_offset;
};
struct vx_gvc_entry {
	uint32_t symbol_offset;
	uint32_t cu;
	uint64_t offset;
};

enum vx_gvc_iterator_type { VX_GVC_ITERATOR_NORMAL = 0, VX_GVC_ITERATOR_CU = 1, VX_GVC_ITERATOR_OBJECT = 2 };

enum : uint32_t {
	VX_GVC_ITER_F_LOAD = 1,     // load the file, CU and DIE of each result
	VX_GVC_ITER_F_BASENAME = 2, // CUs matched by base name
};

struct vx_gvc_iterator {
	vx_gvc_t *cache;
	char *symbol;
	enum vx_gvc_iterator_type type;
	uint32_t flags;
	uint32_t index;
	uint32_t end_index;
	uint32_t chunk_index;
	uint32_t chunk_end_index;
	char *obj_name;
};

enum : uint32_t {
	VX_GVC_ENTRY_F_LOADED = 1, // bf, dwarf, cu and die are set
};

struct vx_gvc_iterator_entry {
	uint32_t flags; // VX_GVC_ENTRY_F_*
	const char *symbol;
	const char *path;
	const char *cu_name;
	struct vx_bf *bf;
	struct vx_dwarf *dwarf;
	struct vx_dwarf_die *die;
	struct vx_dwarf_cu *cu;
};

struct vx_gvc_context;

enum : uint32_t {
	VX_GVC_CONTEXT_F_KEEP_CU = 1, // keep each unit loaded once it is indexed
};
struct vx_gvc_context *vx_gvc_context_create(uint32_t flags);
void vx_gvc_context_destroy(struct vx_gvc_context *context);
bool vx_gvc_bf(struct vx_gvc_context *context, struct vx_bf *bf, const char *alias, struct vx_so_resolver *resolver,
    struct vx_array_cu *cu_list);
size_t vx_gvc_size(void *context);
bool vx_gvc_write(void *data, void *context);

bool vx_gvc_init(vx_gvc_t *cache, struct vx_asset *asset, const void *data, size_t length);
void vx_gvc_close(vx_gvc_t *cache);
const char **vx_gvc_object_list(vx_gvc_t *cache, uint32_t *count);

bool vx_gvc_entry_get(const vx_gvc_t *cache, uint32_t index, struct vx_gvc_entry *out);
bool vx_gvc_cu_get(const vx_gvc_t *cache, uint32_t index, struct vx_gvc_cu *out);
bool vx_gvc_file_get(const vx_gvc_t *cache, uint32_t index, struct vx_gvc_file *out);
bool vx_gvc_reverse_entry_get(const vx_gvc_t *cache, uint32_t index, uint32_t *out);

bool vx_gvc_iterator_init(struct vx_gvc_iterator *it, vx_gvc_t *cache, const char *object, const char *cu,
    const char *symbol, uint32_t flags);
bool vx_gvc_iterator_next(struct vx_gvc_iterator *it, struct vx_gvc_iterator_entry *entry);
void vx_gvc_iterator_deinit(struct vx_gvc_iterator *it);
