// Shared by the fuzz targets that open their input as a file: the input is
// written to a file of the process's own, and every byte handed back is
// touched, so a range past the data is caught.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace {

const char *input_path()
{
	static char path[64];
	if (path[0] == '\0')
		snprintf(path, sizeof(path), "/tmp/bf_fuzz.%d", getpid());
	return path;
}

bool write_input(const uint8_t *data, size_t size)
{
	FILE *f = fopen(input_path(), "wb");
	if (f == nullptr)
		return false;
	bool ok = fwrite(data, 1, size, f) == size;
	return fclose(f) == 0 && ok;
}

uint32_t touch(const void *data, size_t size)
{
	uint32_t sum = 0;
	for (size_t i = 0; i < size; i++)
		sum += static_cast<const uint8_t *>(data)[i];
	return sum;
}

} // namespace
