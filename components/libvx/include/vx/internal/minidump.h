// The minidump adapter's private data and the pieces its source files
// share.
#pragma once

#include "minidump/minidump.h"
#include "vx/bf.h"

struct minidump_object {
	struct vx_bf_mmap map; // the whole file
	struct minidump dump;  // loaded from map
};

static inline const struct minidump *minidump_of(const struct vx_bf *bf)
{
	return &static_cast<const struct minidump_object *>(bf->md)->dump;
}

// The library's iterator results in the binary-file layer's numbering.
static inline enum vx_bf_iterator_result minidump_bf_result(enum minidump_iterator_res r)
{
	return r == MINIDUMP_ITER_OK ? VX_BF_ITER_OK : r == MINIDUMP_ITER_DONE ? VX_BF_ITER_DONE : VX_BF_ITER_ERROR;
}

// Whether the dump's Linux maps stream has lines: its map then gives every
// mapping with its permissions.
bool minidump_has_maps(const struct vx_bf *bf);
bool minidump_map_iterator_init(struct vx_bf_map_iterator *it, struct vx_bf *bf, uint32_t *count);
enum vx_bf_iterator_result minidump_map_iterator_next(struct vx_bf_map_iterator *it, struct vx_bf_map *map);
void minidump_map_iterator_deinit(struct vx_bf_map_iterator *it);
bool minidump_note_iterator_init(struct vx_bf_note_iterator *it);
enum vx_bf_iterator_result minidump_note_iterator_next(struct vx_bf_note_iterator *it, struct vx_bf_note *note);
void minidump_note_iterator_deinit(struct vx_bf_note_iterator *it);
bool minidump_thr_iter_init(struct vx_bf_thr_iterator *it);
enum vx_bf_iterator_result minidump_thr_iter_next(struct vx_bf_thr_iterator *it, struct vx_bf_thread *thread);
void minidump_thr_iter_deinit(struct vx_bf_thr_iterator *it);
