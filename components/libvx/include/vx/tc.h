// The type cache: an asset section that maps the signature of a class,
// structure, union or enumeration to the file, unit and DIE that define it,
// so that declarations can be completed across files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vx/array.h"

struct vx_asset;
struct vx_bf;
struct vx_dwarf_die;
struct vx_so_resolver;

enum : uint32_t {
	VX_TC_HEADER_SIZE = 16,
	VX_TC_FILE_SIZE = 36,
	VX_TC_CU_SIZE = 12,
	VX_TC_ENTRY_SIZE = 16,
	VX_TC_VERSION = 1,
};

struct vx_tc_records {
	const uint8_t *start;
	uint32_t n_entry;
};

// A reader over one section in memory; records are read in place.
struct vx_tc {
	const uint8_t *data;
	struct vx_tc_records files;
	struct vx_tc_records cus;
	struct vx_tc_records entries;
	struct {
		const char *data;
		uint32_t length;
	} strtab;
	struct vx_asset *asset;
	struct vx_bf **bfs; // per file: null, opened, or VX_TC_BF_FAILED
};
typedef struct vx_tc vx_tc_t;

#define VX_TC_BF_FAILED (reinterpret_cast<struct vx_bf *>(~uintptr_t(0)))

struct vx_tc_iterator {
	const vx_tc_t *cache;
	uint32_t index;
};

struct vx_tc_iterator_entry {
	const char *signature;
	const char *path;
	uint64_t cu_offset;
	uint64_t offset;
};

struct vx_tc_context;

struct vx_tc_context *vx_tc_context_init(void);
void vx_tc_context_destroy(struct vx_tc_context *context);
bool vx_tc_bf(struct vx_tc_context *context, struct vx_bf *bf, const char *alias, struct vx_so_resolver *resolver,
    struct vx_array_cu *cu_list);
size_t vx_tc_size(void *context);
bool vx_tc_write(void *data, void *context);

bool vx_tc_init(vx_tc_t *tc, struct vx_asset *asset, const void *data, size_t length);
void vx_tc_close(vx_tc_t *tc);
bool vx_tc_lookup(vx_tc_t *tc, struct vx_dwarf_die *die);
void vx_tc_iterator_init(struct vx_tc_iterator *it, const vx_tc_t *tc);
bool vx_tc_iterator_next(struct vx_tc_iterator *it, struct vx_tc_iterator_entry *entry);

// The signature of a type DIE (its kind letter, enclosing scopes innermost
// first each ended by 0x1E, its name and a NUL) into out; false for a tag
// that cannot be cached. who names the function raising messages.
bool vx_tc_signature(struct vx_dwarf_die *die, char **buffer, size_t *capacity, size_t *length, const char *who);
