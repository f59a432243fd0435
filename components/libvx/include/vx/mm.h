// Segment memory map of a dead process: address ranges backed by a file,
// read from the file's bytes with zeros beyond the file's data.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "vx/bf.h"
#include "vx/error.h"

struct vx_pmap;

enum : uint64_t {
	VX_MM_ENTRY_F_FAILED = 1, // loading failed; not retried
};

struct vx_mm_entry {
	uint64_t start; // [start, end) in the process
	uint64_t end;
	size_t data_size; // bytes the file holds for the range, from offset on
	size_t offset;
	char path[VX_BF_PATH_MAX]; // set for entries made from a path
	struct vx_bf *bf;          // backing file; opened lazily for path entries
	struct vx_bf_mmap data;    // window of the data, mapped on first read
	uint64_t flags;
};

enum : uint64_t {
	VX_MM_F_SORTED = 1,
	VX_MM_F_WHOLE_TRIED = 2, // the whole-file mapping was attempted
};

struct vx_mm {
	struct vx_mm_entry *entries;
	uint32_t n_entry;
	uint32_t capacity;
	struct vx_pmap *pmap; // opens path entries' files
	uint64_t flags;
	// The file read first (a core: every segment entry's) is mapped once
	// whole; its entries' windows are views into that mapping.
	struct vx_bf *whole_bf;
	struct vx_bf_mmap whole;
};

bool vx_mm_init(struct vx_mm *mm, struct vx_pmap *pmap, uint32_t capacity);
// bf stays owned by the caller and must outlive the map.
bool vx_mm_insert_bf(struct vx_mm *mm, struct vx_bf *bf, uint64_t start, uint64_t end, size_t offset,
    size_t data_size, struct vx_error *error);
bool vx_mm_insert_path(struct vx_mm *mm, const char *path, uint64_t start, uint64_t end, size_t offset,
    size_t data_size, struct vx_error *error);
// Bytes read (always length) or -1; a read never crosses entries.
ssize_t vx_mm_read(struct vx_mm *mm, uint64_t address, void *buffer, size_t length, struct vx_error *error);
// Releases the entries and the windows mapped by reads; files stay with
// their owners.
void vx_mm_deinit(struct vx_mm *mm);
