// The objects named by a debugged process's LD_PRELOAD, resolved by their
// last path component through the usual search.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vx/internal/log.h"
#include "vx/process.h"
#include "vx/so.h"

namespace {

constexpr size_t kPathMax = 4096;

} // namespace

bool vx_so_preloaded_iterator_init(struct vx_so_preloaded_iterator *iter, struct vx_process *process)
{
	memset(iter, 0, sizeof *iter);
	iter->process = process;
	// tmp holds the resolved path that entry->so_path points to, so each call overwrites the
	// previous entry's path.
	iter->tmp = static_cast<char *>(malloc(kPathMax));
	if (iter->tmp == nullptr)
		return false;
	if (!vx_so_resolver_init(&iter->resolver)) {
		free(iter->tmp);
		iter->tmp = nullptr;
		return false;
	}
	return true;
}

enum vx_so_iterator_result vx_so_preloaded_iterator_next(struct vx_so_preloaded_iterator *iter,
    struct vx_so_preloaded_entry *entry, struct vx_error *error)
{
	// On the first call LD_PRELOAD is read from the target process's environment and copied, and
	// cursor then walks the copy.
	if (iter->parse_string == nullptr) {
		const char *value = nullptr;
		if (!vx_process_environ_lookup(iter->process, "LD_PRELOAD", &value, error))
			return VX_SO_ITER_ERROR;
		if (value == nullptr) {
			vx_log_debug("LD_PRELOAD variable not found");
			return VX_SO_ITER_DONE;
		}
		iter->parse_string = strdup(value);
		if (iter->parse_string == nullptr) {
			vx_error_set(error, "failed to allocate memory", static_cast<uint64_t>(errno));
			return VX_SO_ITER_ERROR;
		}
		iter->cursor = iter->parse_string;
	}
	if (iter->cursor == nullptr)
		return VX_SO_ITER_DONE;
	char *item = iter->cursor;
	// Items are split on spaces or colons. For example, "a.so b.so" gives "a.so" and leaves cursor
	// at "b.so".
	size_t length = strcspn(item, " :");
	// After the last item cursor is null, so the following call returns DONE.
	iter->cursor = item[length] != '\0' ? item + length + 1 : nullptr;
	item[length] = '\0';
	if (length > kPathMax - 1) {
		vx_error_set(error, "path name exceeds PATH_MAX", length);
		return VX_SO_ITER_ERROR;
	}
	// Only the name counts: the linker searches for it, whatever directory
	// the item gives.
	if (const char *slash = strrchr(item, '/'))
		item = const_cast<char *>(slash + 1);
	// The search uses the resolver built at init, with its defaults and no custom paths.
	if (!vx_so_resolve(iter->tmp, &iter->resolver, item)) {
		vx_error_set(error, "cannot resolve path specified by LD_PRELOAD", 0);
		return VX_SO_ITER_ERROR;
	}
	entry->so_path = iter->tmp;
	// Counts the entries handed out.
	iter->index++;
	return VX_SO_ITER_OK;
}

void vx_so_preloaded_iterator_deinit(struct vx_so_preloaded_iterator *iter)
{
	free(iter->parse_string);
	free(iter->tmp);
	iter->parse_string = iter->tmp = nullptr;
	if (iter->resolver.custom_paths != nullptr)
		vx_so_resolver_destroy(&iter->resolver);
}

const char *vx_so_preloaded_path(const struct vx_so_preloaded_entry *entry)
{
	return entry->so_path;
}
