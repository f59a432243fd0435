// The global-variable resolver: answers queries for global and thread-local
// variables of a process from the asset index or the mapped files' symbol
// tables, and keeps the variables it makes until it is released.
#pragma once

#include <cstdint>

#include "vx/array.h"
#include "vx/asset.h"
#include "vx/error.h"

struct vx_process;
struct vx_thread;
struct vx_variable;
struct vx_config_load;

struct vx_gv_resolver_entry {
	struct vx_variable *var;
	void *closure;
};

VX_ARRAY_DEFINE(gv_resolver, struct vx_gv_resolver_entry)

struct vx_gv_resolver {
	struct vx_array_gv_resolver *global;
	struct vx_array_gv_resolver *tls;
	uint32_t count; // entries of both after a successful resolution
};

enum vx_gv_result {
	VX_GV_SUCCESS = 0,
	VX_GV_FAILURE = 1,
};

// Iterator flags and states.
enum : uint32_t {
	VX_GV_ITER_GLOBAL = 1,
	VX_GV_ITER_TLS = 2,
};

struct vx_gv_resolver_iterator {
	struct vx_gv_resolver *resolver;
	struct vx_array_gv_resolver *items; // the array being walked
	uint32_t flags;
	uint32_t state;
	uint32_t ix;
};

enum vx_gv_result vx_gv_resolve(struct vx_gv_resolver *resolver, struct vx_process *process,
    struct vx_gv_query *queries, uint32_t n_query, uint32_t flags);
uint32_t vx_gv_resolve_count(const struct vx_gv_resolver *resolver);
// Makes the thread's instance of a thread-local variable: a copy in a thread
// context, unloaded, at the address plus the thread's TLS block base.
bool vx_gv_resolve_variable_tls(struct vx_variable *variable, struct vx_variable *thread_variable,
    struct vx_thread *thread, struct vx_error *error);
void vx_gv_resolver_iterator_init(struct vx_gv_resolver_iterator *it, struct vx_gv_resolver *resolver, uint32_t flags);
// 1 with the next variable (and its query's closure when asked), 0 at the end.
int vx_gv_resolver_iterator_next(struct vx_gv_resolver_iterator *it, struct vx_variable **variable, void **closure);
// Destroys every variable of both arrays and the arrays.
void vx_gv_resolver_deinit(struct vx_gv_resolver *resolver);
bool vx_gv_register(const struct vx_config_load *load);
