// Linux answers to the library's operating-system questions.
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "vx/os.h"

namespace {

const char *const lib_paths[] = {"/lib", "/lib64", "/usr/lib", "/usr/lib64"};

// glibc's r_debug and link_map on x86-64.
constexpr vx_ld_link_offsets ld_link_offsets = {
	.entry_size = 40,
	.map_offset = 8,
	.map_l_addr_offset = 0,
	.map_name_offset = 8,
	.map_ld_offset = 16,
	.map_next_offset = 24,
};

} // namespace

const char *const *vx_os_lib_paths(size_t *count)
{
	*count = sizeof lib_paths / sizeof lib_paths[0];
	return lib_paths;
}

bool vx_os_readexec(pid_t pid, char *buffer, size_t size, struct vx_error *error)
{
	char link[64];
	snprintf(link, sizeof link, "/proc/%ju/exe", static_cast<uintmax_t>(pid));
	ssize_t length = readlink(link, buffer, size);
	if (length < 0) {
		vx_error_set(error, "failed to follow executable link", static_cast<uint64_t>(errno));
		return false;
	}
	// readlink fills the whole buffer when the target may have been cut;
	// room is needed for the NUL as well.
	if (static_cast<size_t>(length) >= size) {
		vx_error_set(error, "linked path exceeds maximum length", static_cast<uint64_t>(length));
		return false;
	}
	buffer[length] = '\0';
	return true;
}

const struct vx_ld_link_offsets *vx_os_ld_link_offsets(void)
{
	return &ld_link_offsets;
}

bool vx_os_tls_adjust(uint64_t, uint64_t *)
{
	return true;
}
