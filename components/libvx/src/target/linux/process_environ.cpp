// The live process's environment block, split into key/value entries.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vx/internal/log.h"
#include "vx/process.h"
#include "vx/target_process.h"

namespace {

constexpr const char kFn[] = "vx_target_process_environ";

// Opens the main thread's task environ file first and falls back to /proc/<pid>/environ; returns
// -1 when both opens fail.
int environ_open(pid_t pid)
{
	char path[96];
	snprintf(path, sizeof path, "/proc/%ju/task/%ju/environ", static_cast<uintmax_t>(pid),
	    static_cast<uintmax_t>(pid));
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd >= 0)
		return fd;
	// The process-wide file holds the same block when the task's is gone.
	snprintf(path, sizeof path, "/proc/%ju/environ", static_cast<uintmax_t>(pid));
	return open(path, O_RDONLY | O_CLOEXEC);
}

// The raw block followed by a NUL; null on failure.
char *block_read(pid_t pid, size_t &size, struct vx_error *error)
{
	int fd = environ_open(pid);
	if (fd < 0) {
		vx_error_set(error, "failed to open environ file", static_cast<uint64_t>(errno));
		return nullptr;
	}
	// The buffer grows in 4096-byte steps and always keeps one byte past capacity for the closing
	// NUL: after the first 4096 bytes it is reallocated to 8193.
	size_t capacity = 4096;
	size = 0;
	char *buffer = static_cast<char *>(malloc(capacity + 1));
	while (buffer != nullptr) {
		ssize_t n = read(fd, buffer + size, capacity - size);
		// A read interrupted by a signal is retried; end of file or any other error ends the loop
		// and keeps what was read so far.
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		size += static_cast<size_t>(n);
		if (size == capacity) {
			char *grown = static_cast<char *>(realloc(buffer, capacity + 4096 + 1));
			if (grown == nullptr) {
				vx_error_set(error, "failed to reallocate environ", 0);
				free(buffer);
				buffer = nullptr;
				break;
			}
			buffer = grown;
			capacity += 4096;
		}
	}
	close(fd);
	if (buffer != nullptr)
		buffer[size] = '\0';
	return buffer;
}

void entries_free(vx_process_environ_entry *entries, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		free(entries[i].key);
		free(entries[i].value);
	}
	free(entries);
}

} // namespace

struct vx_process_environ_entry *vx_target_process_environ(struct vx_process *process, size_t *count,
    struct vx_error *error)
{
	size_t size = 0;
	// The read's own error is kept apart so that only its errno detail is passed on under this
	// function's message.
	struct vx_error read_error = {};
	char *block = block_read(process->pid, size, &read_error);
	if (block == nullptr) {
		vx_error_set(error, "failed to retrieve environment data", read_error.error);
		return nullptr;
	}
	vx_log_debug_in(kFn, "read %lu bytes from environ source", static_cast<unsigned long>(size));
	size_t n = 0;
	// Counts the NUL-separated strings, stopping at the end or at an empty string: "A=1\0B=2\0"
	// (size 8) steps i through 0, 4 and 8, giving n=2.
	for (size_t i = 0; i < size && block[i] != '\0'; i += strlen(block + i) + 1)
		n++;
	// calloc zeroes every entry, leaving entry n as an all-null terminator and unfilled keys and
	// values null for entries_free.
	auto *entries = static_cast<vx_process_environ_entry *>(calloc(n + 1, sizeof(vx_process_environ_entry)));
	if (entries == nullptr) {
		free(block);
		vx_error_set(error, "failed to allocate memory", 0);
		return nullptr;
	}
	size_t k = 0;
	for (size_t i = 0; i < size && block[i] != '\0'; i += strlen(block + i) + 1, k++) {
		const char *s = block + i;
		const char *eq = strchr(s, '=');
		// A string without '=' fails the whole call, like a failed copy.
		if (eq == nullptr || (entries[k].key = strndup(s, static_cast<size_t>(eq - s))) == nullptr ||
		    (entries[k].value = strdup(eq + 1)) == nullptr) {
			// Entry k may already hold its key, so k+1 entries are freed.
			entries_free(entries, k + 1);
			free(block);
			vx_error_set(error, "failed to build environ entry", 0);
			return nullptr;
		}
	}
	free(block);
	*count = n;
	return entries;
}
