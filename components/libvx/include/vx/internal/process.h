// Pieces of the process object shared between its source files.
#pragma once

#include "vx/process.h"

namespace vxi::process {

// Read cache (set up by attach; its failure leaves the process without one).
bool read_cache_init(vx_process *process, vx_error *error);
void read_cache_release(vx_process *process);

// The per-process DWARF caches: units seen, type names, subprograms.
bool dwarf_caches_init(vx_process *process);
void dwarf_caches_release(vx_process *process);

// The environment cache, when created.
void environ_release(vx_process *process);

// The thread's TLS block of the module whose link map *link_map records
// (null: none). The linker's list, whose reading records link maps, is
// read first.
bool module_tls_base(vx_thread *thread, const uint64_t *link_map, uint64_t *base, vx_error *error);

} // namespace vxi::process

namespace vxi::process {

// The read cache's red-black tree of blocks by address.
vx_process_cache_block *tree_find(vx_process_cache_block *root, uintptr_t address);
void tree_insert(vx_process_cache_block *&root, vx_process_cache_block *block);
void tree_remove(vx_process_cache_block *&root, vx_process_cache_block *block);
// Black height of a valid subtree, or -1 when an invariant is broken.
int tree_check(const vx_process_cache_block *block, const vx_process_cache_block *parent);

} // namespace vxi::process
