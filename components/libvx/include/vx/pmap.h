// The process memory map: one entry per mapping, one reference-counted asset
// per mapped path that opens the path's file lazily.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <ck_ht.h>
}

#include "vx/error.h"
#include "vx/target.h"

struct vx_bf;
struct vx_bf_symbol;
struct vx_process;

typedef uint32_t vx_pmap_mode_t;

// Mapping mode bits.
enum : vx_pmap_mode_t {
	VX_PMAP_MODE_EXEC = 1,
	VX_PMAP_MODE_READ = 2,
	VX_PMAP_MODE_WRITE = 4,
	VX_PMAP_MODE_PRIVATE = 8,
	VX_PMAP_MODE_SHARED = 16,
	VX_PMAP_MODE_ANON = 32, // anonymous or a pseudo path such as [heap]
	VX_PMAP_MODE_STACK = 64,
	VX_PMAP_MODE_VVAR = 128,
	VX_PMAP_MODE_VDSO = 256,
	VX_PMAP_MODE_VSYSCALL = 512,
	// The permissions are not known: a core's mapping that no segment of
	// the core describes and no file found since does.
	VX_PMAP_MODE_UNKNOWN = 1024,
};

// Map flags.
enum : uint64_t {
	VX_PMAP_F_LINKER_LOADED = 1,
	VX_PMAP_F_LINKER_FAILED = 2,
	// The map gives every mapping with its real permissions (a live
	// process's maps, an ELF core's segments, a dump's maps lines): there a
	// mapping without execute permission holds no code.
	VX_PMAP_F_EXACT = 4,
	// An exact map that may leave mappings out (a core whose writer dropped
	// some): an address outside every mapping may still be code.
	VX_PMAP_F_UNLISTED = 8,
};

// Asset flags.
enum : uint32_t {
	VX_PMAP_ASSET_F_SYSROOT = 1,  // found under the sysroot: open without the prefix
	VX_PMAP_ASSET_F_UNUSABLE = 2, // not a regular file, or of another architecture
	VX_PMAP_ASSET_F_SYMB = 4,     // found as the ".symb" companion
};

struct vx_pmap;
struct vx_pmap_private;

struct vx_pmap_asset {
	struct vx_pmap *pmap;
	uint64_t base; // lowest base of the path's mappings
	uint64_t load; // where file offset 0 lies by that lowest mapping: the file's map
	uint32_t ref;  // one per entry and one per alias key
	uint32_t attempt;
	struct vx_bf *bf;
	vx_pmap_mode_t mode; // of the first mapping
	uint32_t flags;
	char *resolved_path; // null when equal to path or unresolved
	char path[];         // the mapped path
};

struct vx_pmap_entry {
	uint64_t base;
	uint64_t length;
	vx_pmap_mode_t mode;
	struct vx_pmap *map;
	struct vx_pmap_asset *asset;
	const char *basename; // into the asset's path
	uint64_t offset;
};

struct vx_pmap {
	struct vx_process *process;
	uint64_t flags;
	struct {
		struct vx_pmap_entry *address; // sorted by base once complete
		uint32_t address_length;
		uint32_t address_capacity;
		ck_ht_t file; // assets keyed by mapped path (and alias names)
	} cache;
	struct vx_pmap_private *priv; // alias keys, retired files, path lookups
};

enum : uint32_t {
	VX_PMAP_FILE = 1,
	VX_PMAP_ANON = 2,
	VX_PMAP_UNIQUE = 4,
	VX_PMAP_READ_CHUNK = 8,
};
typedef uint32_t vx_pmap_iter_type;

enum vx_pmap_iterator_result {
	VX_PMAP_ITER_OK = 0,
	VX_PMAP_ITER_DONE = 1,
	VX_PMAP_ITER_ERROR = 2,
};

struct vx_pmap_iterator {
	struct vx_process *process;
	struct vx_pmap *pmap;
	vx_pmap_iter_type type;
	ck_ht_iterator_t ht_iterator;
	ck_ht_t *cachefile;
	ck_ht_entry_t *ht_entry;
	size_t chunk_size;
	uint32_t index;
	uint32_t copy; // the unique pass's place among the copies of files mapped more than once
};

struct vx_pmap_iterator_entry {
	struct vx_bf *bf;
	void *chunk; // the caller's after the first allocation (free it)
	size_t chunk_size;
	const char *path;
	uint64_t base;
	uint64_t map_size;
	vx_pmap_mode_t mode;
};

enum : uint32_t { VX_PMAP_NAME_PARTIAL = 1 };

bool vx_pmap_init(struct vx_pmap *map, struct vx_process *process);
void vx_pmap_deinit(struct vx_pmap *map);
bool vx_pmap_map(struct vx_pmap *map, vx_pmap_mode_t mode, const char *path, uint64_t base, uint64_t length,
    uint64_t offset);
bool vx_pmap_const(struct vx_pmap *map);
struct vx_pmap *vx_pmap_get(struct vx_process *process, enum vx_pmap_type type);
struct vx_pmap_entry *vx_pmap_find(struct vx_pmap *map, uint64_t address);
// The lowest mapping that starts above the address, or null.
struct vx_pmap_entry *vx_pmap_find_above(struct vx_pmap *map, uint64_t address);
struct vx_bf *vx_pmap_bf_addr(struct vx_pmap *map, uint64_t address);
// The opened file of the asset keyed exactly by path, or null. resolved,
// when given, receives the asset's resolved path, else its mapped path.
struct vx_bf *vx_pmap_bf_path(struct vx_pmap *map, const char *path, const char **resolved);
struct vx_bf *vx_pmap_bf_name(struct vx_pmap *map, const char *name, uint32_t flags, const char **path);
struct vx_pmap_asset *vx_pmap_asset_name(struct vx_pmap *map, const char *name, uint32_t flags);
struct vx_pmap_asset *vx_pmap_asset_from_path(struct vx_pmap *map, const char *path);
struct vx_bf *vx_pmap_asset_bf(const struct vx_pmap_asset *asset);
struct vx_bf *vx_pmap_bf(struct vx_pmap_asset *asset);
const char *vx_pmap_entry_path(const struct vx_pmap_entry *entry);
// Makes every asset whose file is real_path (a canonical path) unusable,
// closing a file already opened for it.
void vx_pmap_asset_refuse(struct vx_pmap *map, const char *real_path);
const char *vx_pmap_pe_path(const struct vx_pmap_entry *entry);
struct vx_bf *vx_pmap_pe_bf(const struct vx_pmap_entry *entry);
bool vx_pmap_entry_readable(const struct vx_pmap_entry *entry);
bool vx_pmap_entry_anon(const struct vx_pmap_entry *entry);
// Whether the entry may hold code. In an exact map only an executable
// mapping (or the vDSO) does; elsewhere, and for an entry whose permissions
// are not known, any but writable data that is not executable, since a dump
// without a map of the process marks its code read-only. Null holds none.
bool vx_pmap_entry_code(const struct vx_pmap_entry *entry);
// Whether a return address of the map's process leads to no code, as an
// exact map tells: its call's last byte (address - 1) lies in a mapping
// without code, or outside every mapping of a map that lists them all.
// False for 0 (the outermost frame's mark) and for every address of a map
// that is not exact.
bool vx_pmap_returns_to_no_code(struct vx_pmap *map, uint64_t address);
struct vx_bf *vx_pmap_alias_bf(struct vx_pmap *map, const char *name);
bool vx_pmap_alias_set(struct vx_pmap *map, const char *name, const char *alias);
struct vx_bf_symbol *vx_pmap_symbol_name(struct vx_pmap *map, const char *object, const char *symbol,
    const char **object_path, struct vx_bf **host, uint64_t *address);
bool vx_pmap_linker_load(struct vx_pmap *map);
bool vx_pmap_iterator_init(struct vx_pmap_iterator *it, struct vx_process *process, size_t chunk_size,
    vx_pmap_iter_type type);
void vx_pmap_iterator_entry_init(struct vx_pmap_iterator_entry *entry);
enum vx_pmap_iterator_result vx_pmap_iterator_next(struct vx_pmap_iterator *it,
    struct vx_pmap_iterator_entry *entry, struct vx_error *error);
uint64_t vx_pmap_align_end_addr(uint64_t address);
bool vx_pmap_stack_boundaries(struct vx_process *process, uint64_t *low, uint64_t *high);
bool vx_pmap_exec_boundaries(struct vx_process *process, uint64_t *low, uint64_t *high);
// An alternative name for a mapped path; none on Linux.
const char *vx_os_pmap_alias(const char *path);
