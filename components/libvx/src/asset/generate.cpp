// Running a cache builder's per-file step over an object and its needed
// shared objects.
#include <cstring>

#include "vx/asset_gen.h"
#include "vx/bf.h"
#include "vx/internal/log.h"
#include "vx/so.h"

// The object is processed under its alias, then each needed shared object under a null alias. With
// levels 1 only the object itself is processed; otherwise the iterator gets levels minus one, for
// example 3 becomes 2, and 0 is passed on as 0.
bool vx_ac_bf(struct vx_bf *bf, const char *alias, struct vx_so_resolver *resolver, struct vx_array_cu *cu_list,
    vx_ac_bf_process_cb_t callback, void *closure)
{
	const char *who = "vx_ac_bf_impl";
	if (!callback(bf, alias, cu_list, closure)) {
		vx_log_debug_in(who, "callback failed %s", bf->path);
		return false;
	}
	if (resolver->levels == 1)
		return true;
	vx_so_needed_iterator it;
	if (!vx_so_needed_iterator_init(&it, &bf, 1, resolver, resolver->levels == 0 ? 0 : resolver->levels - 1))
		return false;
	bool ok = true;
	for (;;) {
		vx_so_needed_entry entry{};
		vx_error error{};
		vx_so_iterator_result r = vx_so_needed_iterator_next(&it, &entry, &error);
		if (r == VX_SO_ITER_DONE)
			break;
		// An iterator error ends the walk and fails the call.
		if (r == VX_SO_ITER_ERROR) {
			vx_log_error_in(who, "Failed to get shared objects: %s", vx_error_message(&error));
			ok = false;
			break;
		}
		// Objects that cannot be resolved or opened are skipped with a log and do not fail the
		// call. A failing callback does fail it, but the remaining objects are still processed.
		if (r == VX_SO_ITER_FAILED) {
			vx_log_debug_in(who, "Failed to resolve shared object: %s", entry.so_path);
			continue;
		}
		vx_log_debug_in(who, "Resolved object: %s", entry.so_path);
		vx_bf *lib = vx_bf_open(entry.so_path, 1, 0);
		if (lib == nullptr) {
			vx_log_warning_in(who, "failed to open: %s", entry.so_path);
			continue;
		}
		if (!callback(lib, nullptr, cu_list, closure)) {
			vx_log_debug_in(who, "callback failed  %s", entry.so_path);
			ok = false;
		}
		vx_bf_close(lib);
	}
	vx_so_needed_iterator_deinit(&it);
	return ok;
}

// A null or empty list accepts every unit. Otherwise an entry starting with '/' must equal the
// unit name, and any other entry need only occur inside it: "foo.c" matches "/src/foo.c".
bool vx_ac_cu_filter(const char *cu_name, void *closure)
{
	auto *list = static_cast<vx_array_cu *>(closure);
	if (list == nullptr || vx_array_cu_size(list) == 0)
		return true;
	if (cu_name == nullptr)
		return false;
	for (uint32_t i = 0; i < vx_array_cu_size(list); i++) {
		const char *p = vx_array_cu_data(list)[i];
		if (p == nullptr)
			continue;
		if (p[0] == '/' ? strcmp(p, cu_name) == 0 : strstr(cu_name, p) != nullptr)
			return true;
	}
	return false;
}
