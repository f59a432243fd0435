// Asset files: the on-disk cache of one object file. A 4156-byte header that
// names the object and its identity, then typed sections read in place from
// a shared mapping of the whole file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vx/array.h"

struct vx_bf;
struct vx_asset;

enum vx_asset_file_mode { VX_ASSET_MODE_READ_ONLY = 0, VX_ASSET_MODE_READ_WRITE = 1 };
enum vx_asset_endianness { VX_ASSET_ENDIAN_BIG = 0, VX_ASSET_ENDIAN_LITTLE = 1 };

enum : uint32_t {
	VX_ASSET_PATH_MAX = 4096,
	VX_ASSET_HEADER_SIZE = 4156,
	VX_ASSET_SECTION_HEADER_SIZE = 20,
	VX_ASSET_SECTION_TYPE_CACHE = 1,
	VX_ASSET_SECTION_GV_CACHE = 2,
};

// Field offsets of the file header.
enum : uint32_t {
	VX_ASSET_HDR_MAGIC = 0,
	VX_ASSET_HDR_VERSION = 8,
	VX_ASSET_HDR_MODIFIED = 12,
	VX_ASSET_HDR_FILE_SIZE = 20,
	VX_ASSET_HDR_BUILD = 28,
	VX_ASSET_HDR_ENDIAN = 52,
	VX_ASSET_HDR_PATH = 60,
};

struct vx_asset_section_header {
	uint32_t code;
	uint32_t version;
	uint64_t length;
	uint32_t flags;
};

typedef size_t (*vx_asset_section_size_fn_t)(void *closure);
typedef bool (*vx_asset_section_write_fn_t)(void *data, void *closure);

struct vx_asset_section_context {
	uint64_t code; // the low 32 bits are stored
	uint32_t version;
	vx_asset_section_size_fn_t size;
	vx_asset_section_write_fn_t write;
	void *closure;
};

struct vx_asset_file {
	char path[VX_ASSET_PATH_MAX];
	int fd;
	uint8_t *mmap;
	size_t length;
	enum vx_asset_file_mode mode;
	struct {
		struct vx_asset_section_context *contexts;
		size_t count;
		size_t capacity;
	} write;
	// The asset whose caches read this mapping: they are attached again
	// when the mapping moves or sections shift. May be null.
	struct vx_asset *owner;
};

struct vx_asset_section_data {
	uint32_t code;
	uint32_t version;
	uint64_t length;
	const uint8_t *data;
};

struct vx_am_file_iterator {
	struct vx_asset_file *file;
	uint64_t header; // offset of the current section header in the mapping
	uint64_t codes;
	bool section_removed;
	bool started;
};

struct vx_am_iterator {
	struct vx_asset *asset;
	uint32_t file_index;
	struct vx_am_file_iterator file_iter;
	uint64_t codes;
};

struct vx_asset_key {
	struct vx_bf *bf;
	struct vx_array_suffix *suffixes;
	char manual_dir[VX_ASSET_PATH_MAX];
	char manual_path[VX_ASSET_PATH_MAX];
	enum vx_asset_file_mode mode;
};

bool vx_asset_key_init(struct vx_asset_key *key);
void vx_asset_key_destroy(struct vx_asset_key *key);
bool vx_asset_key_suffix_add(struct vx_asset_key *key, const char *suffix);
bool vx_asset_key_manual_dir_set(struct vx_asset_key *key, const char *dir);
bool vx_asset_key_manual_path_set(struct vx_asset_key *key, const char *path);
void vx_asset_key_bf_set(struct vx_asset_key *key, struct vx_bf *bf);
void vx_asset_key_mode_set(struct vx_asset_key *key, enum vx_asset_file_mode mode);

// Prepares a record for a candidate in the key's mode (read-write: an empty
// write list of capacity 16).
bool vx_asset_file_prepare(struct vx_asset_file *file, enum vx_asset_file_mode mode);
// Opens, creates or verifies one candidate path; on failure the record is
// left closed and unmapped, ready for the next candidate.
bool vx_asset_file_open(struct vx_asset_file *file, const struct vx_asset_key *key, const char *path);
bool vx_asset_file_section_add(struct vx_asset_file *file, const struct vx_asset_section_context *context);
bool vx_asset_file_write(struct vx_asset_file *file);
void vx_asset_file_close(struct vx_asset_file *file);
// Also frees the write list and closes the descriptor.
void vx_asset_file_release(struct vx_asset_file *file);

void vx_am_file_iterator_init(struct vx_am_file_iterator *it, struct vx_asset_file *file, uint64_t codes);
bool vx_am_file_iterator_next(struct vx_am_file_iterator *it, struct vx_asset_section_data *out);
bool vx_asset_file_section_remove(struct vx_am_file_iterator *it);

bool vx_am_iterator_init(struct vx_am_iterator *it, struct vx_asset *asset, uint64_t codes);
bool vx_am_iterator_next(struct vx_am_iterator *it, struct vx_asset_section_data *out);
bool vx_asset_section_remove(struct vx_am_iterator *it);

const char *vx_asset_section_name(uint64_t code);
